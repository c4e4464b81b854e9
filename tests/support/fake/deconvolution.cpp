// The fake accelerator module's deconvolution operations, computed on the host; the
// stubs in fake_accelerator_module.cpp count each call and raise the faults asked for
// before they get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

// Copies the arguments into a record and answers from the options alone, so no shape or parameter
// is judged here. A null pointer is reported as misuse before anything is read or recorded.
bool FakeAcceleratorModule::isDeconvolution2dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias,
    const int32_t* padsBegin, const int32_t* padsEnd, const int32_t* outputPadding,
    const int32_t* strides, int32_t group) {
    if (!output || !input || !weight || !bias || !padsBegin || !padsEnd || !outputPadding ||
        !strides) {
        throw FakeModuleMisuse("isDeconvolution2dSupported: null argument");
    }
    DeconvolutionCall call;
    call.spatial = 2;
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    // Each of the four arrays must hold two entries, one per spatial axis.
    call.padsBegin.assign(padsBegin, padsBegin + 2);
    call.padsEnd.assign(padsEnd, padsEnd + 2);
    call.outputPadding.assign(outputPadding, outputPadding + 2);
    call.strides.assign(strides, strides + 2);
    call.group = group;
    deconvolutionQueries.push_back(call);
    return options_.operatorsSupported;
}

// Uses the same record as the 2D query, with spatial set to 1 and each scalar as a list of one
// entry, so both kinds of query land in one list in call order.
bool FakeAcceleratorModule::isDeconvolution1dSupportedOnHost(
    const dnn::DnnShapeDescriptor* output, const dnn::DnnShapeDescriptor* input,
    const dnn::DnnShapeDescriptor* weight, const dnn::DnnShapeDescriptor* bias, int32_t padBegin,
    int32_t padEnd, int32_t outputPadding, int32_t stride, int32_t group) {
    if (!output || !input || !weight || !bias) {
        throw FakeModuleMisuse("isDeconvolution1dSupported: no record");
    }
    DeconvolutionCall call;
    call.spatial = 1;
    call.output = *output;
    call.input = *input;
    call.weight = *weight;
    call.bias = *bias;
    call.padsBegin = {padBegin};
    call.padsEnd = {padEnd};
    call.outputPadding = {outputPadding};
    call.strides = {stride};
    call.group = group;
    deconvolutionQueries.push_back(call);
    return options_.operatorsSupported;
}

// Shared by the 1D and 2D creations. It fills in the descriptors from the memories, records the
// call and packs the parameters into the general operator record that the run reads. padsEnd stays
// empty, as neither creation takes it.
dnn::DnnHandleRef FakeAcceleratorModule::createDeconvolutionHandle(DeconvolutionCall call,
                                                                   dnn::DnnMemoryRef output,
                                                                   dnn::DnnMemoryRef input,
                                                                   dnn::DnnMemoryRef weight,
                                                                   dnn::DnnMemoryRef bias) {
    call.output = describe(output, "createDeconvolutionHandle(output)");
    call.input = describe(input, "createDeconvolutionHandle(input)");
    call.weight = describe(weight, "createDeconvolutionHandle(weight)");
    call.bias = describe(bias, "createDeconvolutionHandle(bias)");
    deconvolutionCreations.push_back(call);
    FakeOperatorCall record;
    record.mode = call.spatial;
    record.axisMask = call.group;
    // Packs begin pads, output padding and strides one after another. In 2D, pads {1, 1}, output
    // padding {0, 0} and strides {2, 2} become {1, 1, 0, 0, 2, 2}; the run finds the entries by
    // fixed index, so this order must not change alone.
    record.masks = call.padsBegin;
    record.masks.insert(record.masks.end(), call.outputPadding.begin(), call.outputPadding.end());
    record.masks.insert(record.masks.end(), call.strides.begin(), call.strides.end());
    return makeOperatorHandle(OperatorKind::Deconvolution, {output, input, weight, bias}, record);
}

dnn::DnnHandleRef FakeAcceleratorModule::createDeconvolution2dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, int32_t padBeginH, int32_t padBeginW, int32_t outputPaddingH,
    int32_t outputPaddingW, int32_t strideH, int32_t strideW, int32_t group) {
    DeconvolutionCall call;
    call.spatial = 2;
    // Height goes before width in each pair, which the run relies on when it pairs entry 0 with y
    // and entry 1 with x.
    call.padsBegin = {padBeginH, padBeginW};
    call.outputPadding = {outputPaddingH, outputPaddingW};
    call.strides = {strideH, strideW};
    call.group = group;
    return createDeconvolutionHandle(std::move(call), output, input, weight, bias);
}

dnn::DnnHandleRef FakeAcceleratorModule::createDeconvolution1dHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, dnn::DnnMemoryRef weight,
    dnn::DnnMemoryRef bias, int32_t padBegin, int32_t outputPadding, int32_t stride,
    int32_t group) {
    DeconvolutionCall call;
    call.spatial = 1;
    call.padsBegin = {padBegin};
    call.outputPadding = {outputPadding};
    call.strides = {stride};
    call.group = group;
    return createDeconvolutionHandle(std::move(call), output, input, weight, bias);
}

// Replaces the memories and keeps pads, strides and group. The shapes are not compared here; the
// run checks sizes. Accepted updates alone are counted.
bool FakeAcceleratorModule::updateDeconvolutionHandleOnHost(dnn::DnnHandleRef handle,
                                                            dnn::DnnMemoryRef output,
                                                            dnn::DnnMemoryRef input,
                                                            dnn::DnnMemoryRef weight,
                                                            dnn::DnnMemoryRef bias) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Deconvolution, "updateDeconvolutionHandle");
    if (!h || !options_.updateAccepts) return false;
    h->memories = {output, input, weight, bias};
    ++deconvolutionUpdates;
    return true;
}

// Computes a transposed convolution by spreading: each input element is multiplied by the whole
// kernel and added into the output at its stride position. 1D is run as 2D with a leading axis of
// extent 1, stride 1 and pad 0.
void FakeAcceleratorModule::runDeconvolutionOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<Handle> h =
        operatorHandle(handle, OperatorKind::Deconvolution, "runDeconvolution");
    if (!h) throw FakeModuleMisuse("runDeconvolution: no deconvolution handle");
    const int spatial = h->call.mode;
    const int32_t group = h->call.axisMask;
    const std::vector<int32_t>& m = h->call.masks;  // pads, output padding, strides
    const dnn::DimXYZW is = lockMemory(h->memories[1], "runDeconvolution(input)")->shape;
    const dnn::DimXYZW ws = lockMemory(h->memories[2], "runDeconvolution(weight)")->shape;
    const dnn::DimXYZW os = lockMemory(h->memories[0], "runDeconvolution(output)")->shape;
    // Two spatial axes, the missing leading one of extent 1.
    int64_t n = 0, ch = 0, mg = 0, inSp[2] = {1, 1}, kSp[2] = {1, 1}, outSp[2] = {1, 1};
    int64_t pad[2] = {0, 0}, stride[2] = {1, 1};
    if (spatial == 1) {
        // In 1D the batch, channels and length are in z, y and x. The weight's y is the number of
        // output channels per group.
        n = is.z, ch = is.y, mg = ws.y;
        inSp[1] = is.x, kSp[1] = ws.x, outSp[1] = os.x;
        // The packed list is {pad, output padding, stride} here, so the stride is entry 2.
        pad[1] = m[0], stride[1] = m[2];
    } else {
        n = is.w, ch = is.z, mg = ws.z;
        inSp[0] = is.y, inSp[1] = is.x, kSp[0] = ws.y, kSp[1] = ws.x;
        outSp[0] = os.y, outSp[1] = os.x;
        // With two entries per parameter the strides start at entry 4. Output padding is not read,
        // since the output's extents come from its memory.
        pad[0] = m[0], pad[1] = m[1], stride[0] = m[4], stride[1] = m[5];
    }
    // Must come before the division by group below. The short circuit also keeps a group of 0 out
    // of the remainder.
    if (group < 1 || ch % group != 0) throw FakeModuleMisuse("runDeconvolution: bad group");
    // With 4 input channels, 2 groups and 3 output channels per group, cg is 2 and cout is 6.
    const int64_t cg = ch / group, cout = mg * group;
    const std::vector<float> x = readMemory(h->memories[1]);
    const std::vector<float> w = readMemory(h->memories[2]);
    // The bias is optional: an expired reference gives an empty vector, which skips both the size
    // check and the fill below.
    const std::vector<float> b =
        h->memories[3].expired() ? std::vector<float>() : readMemory(h->memories[3]);
    const int64_t inPlane = inSp[0] * inSp[1], kPlane = kSp[0] * kSp[1];
    const int64_t outPlane = outSp[0] * outSp[1];
    if (static_cast<int64_t>(x.size()) != n * ch * inPlane ||
        static_cast<int64_t>(w.size()) != ch * mg * kPlane ||
        (!b.empty() && static_cast<int64_t>(b.size()) != cout) ||
        static_cast<int64_t>(lockMemory(h->memories[0], "runDeconvolution")->count()) !=
            n * cout * outPlane) {
        throw FakeModuleMisuse("runDeconvolution: memory sizes do not match");
    }
    // Sums are kept in double and narrowed to float once at the end, so rounding does not build up
    // over the many additions.
    std::vector<double> y(static_cast<size_t>(n * cout * outPlane), 0.0);
    for (int64_t bi = 0; bi < n; ++bi) {
        for (int64_t co = 0; co < cout; ++co) {
            double* out = &y[static_cast<size_t>((bi * cout + co) * outPlane)];
            // The bias sets the starting value of the plane, so it must come before the products
            // are added.
            if (!b.empty()) std::fill(out, out + outPlane, double(b[static_cast<size_t>(co)]));
            // With mg = 3 and cg = 2, output channel 4 is channel 1 of group 1 and takes input
            // channels 2 and 3.
            const int64_t g = co / mg, mm = co % mg;
            for (int64_t ci = g * cg; ci < (g + 1) * cg; ++ci) {
                for (int64_t i = 0; i < inPlane; ++i) {
                    const int64_t i0 = i / inSp[1], i1 = i % inSp[1];
                    for (int64_t k = 0; k < kPlane; ++k) {
                        // With stride 2 and pad 1 on an axis, input 1 and kernel entry 2 land at 1
                        // * 2 + 2 - 1 = 3, while input 0 and kernel entry 0 land at -1.
                        const int64_t o0 = i0 * stride[0] + k / kSp[1] - pad[0];
                        const int64_t o1 = i1 * stride[1] + k % kSp[1] - pad[1];
                        // Dropping positions outside the output is how the pads crop the result.
                        // The end pad needs no value of its own, as the output's extent already
                        // sets where the plane stops.
                        if (o0 < 0 || o0 >= outSp[0] || o1 < 0 || o1 >= outSp[1]) continue;
                        // The weight is laid out by input channel, then by output channel within
                        // the group, then by kernel position.
                        out[o0 * outSp[1] + o1] +=
                            double(x[static_cast<size_t>((bi * ch + ci) * inPlane + i)]) *
                            w[static_cast<size_t>((ci * mg + mm) * kPlane + k)];
                    }
                }
            }
        }
    }
    writeMemory(h->memories[0], std::vector<float>(y.begin(), y.end()));
}

}  // namespace nodra::test
