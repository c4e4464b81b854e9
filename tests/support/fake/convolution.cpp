// The fake accelerator module's convolution operations, computed on the host; the stubs
// in fake_accelerator_module.cpp count each call and raise the faults asked for before
// they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

namespace {

// Copies the parameters out of the caller's array, which must hold at least count values. The
// record can then outlive the call that passed the pointer.
std::vector<int32_t> listOf(const int32_t* values, int count) {
    if (values == nullptr) throw FakeModuleMisuse("convolution: null parameter list");
    return std::vector<int32_t>(values, values + count);
}

// Collects what queries and creations of each dimensionality have in common. The caller fills in
// the descriptors or the explicit dimensions afterwards where it has them.
FakeConvolutionCall makeCall(int spatial, const int32_t* padsBegin, const int32_t* padsEnd,
                             const int32_t* strides, const int32_t* dilations, int32_t group,
                             const dnn::DnnActivationArgsRef& args) {
    FakeConvolutionCall call;
    call.spatial = spatial;
    call.padsBegin = listOf(padsBegin, spatial);
    call.padsEnd = listOf(padsEnd, spatial);
    call.strides = listOf(strides, spatial);
    call.dilations = listOf(dilations, spatial);
    call.group = group;
    // Only the presence of the arguments is noted; their content is resolved by convolutionArgs
    // when a handle is created or updated.
    call.hasArgs = !args.expired();
    return call;
}

}  // namespace

// Resolves an activation argument reference to a copy of its values, so a handle does not depend
// on the argument object after creation or update.
FakeAcceleratorModule::ActivationArgs FakeAcceleratorModule::convolutionArgs(
    const dnn::DnnActivationArgsRef& args, const char* what) const {
    // Empty arguments are legitimate and give a default value; a reference that is set but not
    // known to the module is misuse.
    if (args.expired()) return {};
    std::shared_ptr<ArgsObject> object = findArgs(args);
    if (!object) throw FakeModuleMisuse(std::string(what) + ": unknown argument object");
    return object->args;
}

bool FakeAcceleratorModule::answerConvolutionQuery(FakeConvolutionCall call) {
    // Recorded whatever the answer, so tests can see the parameters of a declined query.
    convQueries_.push_back(std::move(call));
    return options_.convolution;
}

// The end of all three create methods. The dimensionality is already inside the call, so nothing
// here depends on it.
dnn::DnnHandleRef FakeAcceleratorModule::makeConvolutionHandle(
    const FakeConvolutionCall& call, dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
    dnn::DnnMemoryRef weight, dnn::DnnMemoryRef bias, dnn::DnnActivationArgsRef args) {
    // The results are dropped; the calls are made for lockMemory's own check, so that a bad
    // output, input or weight shows up at creation and the message names its role.
    lockMemory(output, "createConvolutionHandle(output)");
    lockMemory(input, "createConvolutionHandle(input)");
    lockMemory(weight, "createConvolutionHandle(weight)");
    const bool biasEmpty = bias.expired();
    // Bias is optional, so it is checked only when one was given.
    if (!biasEmpty) lockMemory(bias, "createConvolutionHandle(bias)");
    auto handle = std::make_shared<Handle>();
    handle->convolution = true;
    handle->convCall = call;
    handle->convCall.biasMemoryEmpty = biasEmpty;
    // Convolution handles keep their memories in named fields, not in the indexed list of the
    // other operations.
    handle->output = output;
    handle->input = input;
    handle->weight = weight;
    handle->bias = bias;
    // Comes before the record and the registration, so an unknown argument object throws without
    // leaving either behind.
    handle->args = convolutionArgs(args, "createConvolutionHandle");
    convCreations_.push_back(handle->convCall);
    // Registered by address, which is how update and run recognise a live handle. The map owns the
    // object, since the returned reference does not.
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::isConvolution2dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias,
    const int32_t* padsBegin, const int32_t* padsEnd, const int32_t* strides,
    const int32_t* dilations, int32_t group, dnn::DnnActivationArgsRef args) {
    FakeConvolutionCall call = makeCall(2, padsBegin, padsEnd, strides, dilations, group, args);
    // The descriptors are copied for the record, so the four pointers must not be null, even for a
    // convolution without bias.
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    return answerConvolutionQuery(std::move(call));
}

bool FakeAcceleratorModule::isConvolution1dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias, int32_t padBegin,
    int32_t padEnd, int32_t stride, int32_t dilation, int32_t group,
    dnn::DnnActivationArgsRef args) {
    // The single values are passed as lists of one by address. That is sound because makeCall
    // copies them before the parameters go out of scope.
    FakeConvolutionCall call = makeCall(1, &padBegin, &padEnd, &stride, &dilation, group, args);
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    return answerConvolutionQuery(std::move(call));
}

bool FakeAcceleratorModule::isConvolution3dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias, int32_t inputDim0,
    int32_t inputDim1, int32_t outputChannels, const int32_t* padsBegin, const int32_t* padsEnd,
    const int32_t* strides, const int32_t* dilations, int32_t group,
    dnn::DnnActivationArgsRef args) {
    FakeConvolutionCall call = makeCall(3, padsBegin, padsEnd, strides, dilations, group, args);
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    // The batch, input channel and output channel counts are passed separately, since three
    // spatial axes leave just one of a record's four for them.
    call.inputDim0 = inputDim0;
    call.inputDim1 = inputDim1;
    call.outputChannels = outputChannels;
    return answerConvolutionQuery(std::move(call));
}

dnn::DnnHandleRef FakeAcceleratorModule::createConvolution2dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, const int32_t* padsBegin, const int32_t* padsEnd,
    const int32_t* strides, const int32_t* dilations, int32_t group,
    dnn::DnnActivationArgsRef args) {
    // The creation record carries no descriptors; shapes are read from the memories themselves at
    // the run.
    return makeConvolutionHandle(makeCall(2, padsBegin, padsEnd, strides, dilations, group, args),
                                 output, input, weight, bias, args);
}

dnn::DnnHandleRef FakeAcceleratorModule::createConvolution1dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, int32_t padBegin, int32_t padEnd, int32_t stride, int32_t dilation,
    int32_t group, dnn::DnnActivationArgsRef args) {
    return makeConvolutionHandle(makeCall(1, &padBegin, &padEnd, &stride, &dilation, group, args),
                                 output, input, weight, bias, args);
}

dnn::DnnHandleRef FakeAcceleratorModule::createConvolution3dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, int32_t inputDim0, int32_t inputDim1, int32_t outputChannels,
    const int32_t* padsBegin, const int32_t* padsEnd, const int32_t* strides,
    const int32_t* dilations, int32_t group, dnn::DnnActivationArgsRef args) {
    FakeConvolutionCall call = makeCall(3, padsBegin, padsEnd, strides, dilations, group, args);
    // These must be in the call before the handle is made, because the run has no other source for
    // batch and channels in three dimensions.
    call.inputDim0 = inputDim0;
    call.inputDim1 = inputDim1;
    call.outputChannels = outputChannels;
    return makeConvolutionHandle(call, output, input, weight, bias, args);
}

bool FakeAcceleratorModule::updateConvolutionHandleOnHost(
    dnn::DnnHandleRef handle, dnn::DnnMemoryRef output, dnn::DnnMemoryRef input,
    dnn::DnnMemoryRef weight, dnn::DnnMemoryRef bias, dnn::DnnActivationArgsRef args) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    // The locked pointer is held so that the address stays valid during the lookup; an expired
    // handle goes straight to the not-found case.
    auto found = locked ? handles_.find(locked.get()) : handles_.end();
    const bool live = found != handles_.end() && found->second->convolution;
    // One entry per attempt, true when a live convolution handle was given, even if the options
    // then refuse the update.
    convUpdates_.push_back(live);
    if (!live || !options_.updateConvolution) return false;
    Handle& h = *found->second;
    // Pads, strides, dilations and group in convCall are not changed; an update can supply
    // memories and activation arguments alone.
    h.output = output;
    h.input = input;
    h.weight = weight;
    h.bias = bias;
    h.args = convolutionArgs(args, "updateConvolutionHandle");
    return true;
}

void FakeAcceleratorModule::runConvolutionOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    auto found = locked ? handles_.find(locked.get()) : handles_.end();
    if (found == handles_.end() || !found->second->convolution) {
        throw FakeModuleMisuse("runConvolution: not a live convolution handle");
    }
    const Handle& h = *found->second;
    const FakeConvolutionCall& c = h.convCall;
    std::shared_ptr<Memory> out = lockMemory(h.output, "runConvolution(output)");
    std::shared_ptr<Memory> in = lockMemory(h.input, "runConvolution(input)");
    std::shared_ptr<Memory> w = lockMemory(h.weight, "runConvolution(weight)");
    // Null means no bias. This is decided from the handle's current memory, not from the flag
    // recorded at creation, so an update can add or remove a bias.
    std::shared_ptr<Memory> b = h.bias.expired() ? nullptr : lockMemory(h.bias, "runConvolution");

    // Three spatial axes, the missing leading ones of extent 1.
    const dnn::DimXYZW& is = in->shape;
    const dnn::DimXYZW& ws = w->shape;
    const dnn::DimXYZW& os = out->shape;
    // Batch size, input channels and output channels. Together with the extents below they let one
    // loop serve one, two and three dimensions.
    int64_t n = 0, ch = 0, m = 0;
    int64_t inSp[3] = {1, 1, 1}, kSp[3] = {1, 1, 1}, outSp[3] = {1, 1, 1};
    if (c.spatial == 1) {
        // In one dimension the record is read as z batch, y channels, x length, and the weight's z
        // is the number of output channels.
        n = is.z, ch = is.y, m = ws.z;
        inSp[2] = is.x, kSp[2] = ws.x, outSp[2] = os.x;
    } else if (c.spatial == 2) {
        // In two dimensions the batch and channels move out to w and z, and the weight's w is the
        // number of output channels.
        n = is.w, ch = is.z, m = ws.w;
        inSp[1] = is.y, inSp[2] = is.x, kSp[1] = ws.y, kSp[2] = ws.x;
        outSp[1] = os.y, outSp[2] = os.x;
    } else {
        // All of z, y and x are spatial here, so the counts come from the call.
        n = c.inputDim0, ch = c.inputDim1, m = c.outputChannels;
        inSp[0] = is.z, inSp[1] = is.y, inSp[2] = is.x;
        kSp[0] = ws.z, kSp[1] = ws.y, kSp[2] = ws.x;
        outSp[0] = os.z, outSp[1] = os.y, outSp[2] = os.x;
    }
    // The defaults leave an unused leading axis neutral: no padding, step 1, dilation 1. Only the
    // leading pads are needed, because the number of positions comes from the output's shape.
    int64_t pad[3] = {0, 0, 0}, stride[3] = {1, 1, 1}, dil[3] = {1, 1, 1};
    for (int i = 0; i < c.spatial; ++i) {
        // Aligns the lists to the end of the three axes. With two spatial axes, entry 0 goes to
        // axis 1 and entry 1 to axis 2.
        const int axis = 3 - c.spatial + i;
        pad[axis] = c.padsBegin[i];
        stride[axis] = c.strides[i];
        dil[axis] = c.dilations[i];
    }
    // The group is tested for being positive first, as the remainders would divide by it.
    if (c.group < 1 || ch % c.group != 0 || m % c.group != 0) {
        throw FakeModuleMisuse("runConvolution: bad group");
    }
    // Channels per group on each side. With 4 input channels, 6 output channels and 2 groups they
    // are 2 and 3: outputs 0 to 2 read inputs 0 and 1, outputs 3 to 5 read inputs 2 and 3.
    const int64_t cg = ch / c.group, mg = m / c.group;
    std::vector<float> x(in->count()), k(w->count()), bias(b ? b->count() : 0), y(out->count());
    load(*in, 0, x.data(), x.size());
    load(*w, 0, k.data(), k.size());
    if (b) load(*b, 0, bias.data(), bias.size());
    const int64_t inPlane = inSp[0] * inSp[1] * inSp[2];
    const int64_t kPlane = kSp[0] * kSp[1] * kSp[2];
    const int64_t outPlane = outSp[0] * outSp[1] * outSp[2];
    // Each output channel has weights for the input channels of its own group, so the weight holds
    // m * cg planes and not m * ch.
    if (static_cast<int64_t>(x.size()) != n * ch * inPlane ||
        static_cast<int64_t>(k.size()) != m * cg * kPlane ||
        static_cast<int64_t>(y.size()) != n * m * outPlane) {
        throw FakeModuleMisuse("runConvolution: memory sizes do not match");
    }
    for (int64_t bi = 0; bi < n; ++bi) {
        for (int64_t oc = 0; oc < m; ++oc) {
            const int64_t g = oc / mg;
            for (int64_t o = 0; o < outPlane; ++o) {
                // Splits a flat position into three coordinates, the last one fastest. For an
                // output of 1 by 2 by 3, position 4 becomes 0, 1, 1.
                const int64_t o0 = o / (outSp[1] * outSp[2]);
                const int64_t o1 = (o / outSp[2]) % outSp[1];
                const int64_t o2 = o % outSp[2];
                double sum = b ? bias[static_cast<size_t>(oc)] : 0.0;
                for (int64_t ic = 0; ic < cg; ++ic) {
                    for (int64_t kk = 0; kk < kPlane; ++kk) {
                        const int64_t k0 = kk / (kSp[1] * kSp[2]);
                        const int64_t k1 = (kk / kSp[2]) % kSp[1];
                        const int64_t k2 = kk % kSp[2];
                        // Maps an output position and a kernel position to an input coordinate;
                        // the kernel is not flipped. With stride 2, pad 1 and dilation 1, output 1
                        // and kernel 0 give 2 - 1 + 0 = 1, while output 0 and kernel 0 give -1,
                        // which lies in the padding.
                        const int64_t i0 = o0 * stride[0] - pad[0] + k0 * dil[0];
                        const int64_t i1 = o1 * stride[1] - pad[1] + k1 * dil[1];
                        const int64_t i2 = o2 * stride[2] - pad[2] + k2 * dil[2];
                        // Padding counts as zeros, so a position outside the input adds nothing.
                        // The test also keeps the index below within the input.
                        if (i0 < 0 || i0 >= inSp[0] || i1 < 0 || i1 >= inSp[1] || i2 < 0 ||
                            i2 >= inSp[2]) {
                            continue;
                        }
                        // The channel part skips whole groups by g * cg before adding the channel
                        // within the group; depth, row and column follow in that order.
                        const int64_t xi =
                            ((bi * ch + g * cg + ic) * inSp[0] + i0) * inSp[1] * inSp[2] +
                            i1 * inSp[2] + i2;
                        // Weights are ordered by output channel, then by channel within the group,
                        // then by kernel position, so no group offset is needed here.
                        sum += static_cast<double>(x[static_cast<size_t>(xi)]) *
                               k[static_cast<size_t>((oc * cg + ic) * kPlane + kk)];
                    }
                }
                y[static_cast<size_t>((bi * m + oc) * outPlane + o)] = static_cast<float>(sum);
            }
        }
    }
    // Applied once the whole output is summed, and given the output's shape with it. An empty kind
    // means no activation was asked for.
    if (!h.args.kind.empty()) applyActivation(h.args, os, y);
    // The single write, after all reading is done; a run that throws earlier leaves the output
    // memory unchanged.
    store(*out, 0, y.data(), y.size());
}

}  // namespace nodra::test
