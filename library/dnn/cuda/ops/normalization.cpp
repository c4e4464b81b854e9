// The batch, layer and root-mean-square normalization groups of the CUDA module
// (ops/normalization.h).
#include "dnn/cuda/ops/normalization.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dnn/cuda/kernels/copy.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

namespace {

// Any value other than 1, 2 or 4 lands on index 3, so this doesn't validate anything. Callers have
// to run isAxisBit first, otherwise a combined mask such as 3 would be taken as the outermost
// axis.
uint32_t axisIndex(uint32_t bit) { return bit == 1 ? 0 : bit == 2 ? 1 : bit == 4 ? 2 : 3; }

// The cast of the first factor makes the whole product 64-bit, so 65536 x 65536 x 1 x 1 gives 2^32
// and is refused, where 32-bit arithmetic would wrap to 0. An empty shape has product 0 and
// passes.
bool isCounted(const DnnShapeDescriptor* d) {
    return int64_t(d->dims.x) * d->dims.y * d->dims.z * d->dims.w < (int64_t{1} << 32);
}

}  // namespace

// The stride is the product of the dims stored inside the channel axis, so a stored element e
// belongs to channel (e / stride) % count. For W, H, C, N = 5, 4, 3, 2 and bit 4, NCHW gives
// stride 5 * 4 = 20 and NHWC stride 1, both with count 3. Bit 1 in NHWC gives stride 3, as only
// the channels lie inside W.
ChannelRun channelRun(const std::array<uint32_t, 4>& logicalDims, uint32_t layout, uint32_t bit) {
    // The stored position of each logical axis (W, H, C, N).
    static constexpr uint32_t kNchw[4] = {0, 1, 2, 3}, kNhwc[4] = {1, 2, 0, 3};
    // A layout code other than kLayoutNhwc is read as NCHW.
    const uint32_t* position = layout == kLayoutNhwc ? kNhwc : kNchw;
    const uint32_t axis = axisIndex(bit);
    uint32_t stride = 1;
    // The loop runs over logical axes but compares stored positions, so the channel axis itself
    // and anything outside it leave the stride alone.
    for (uint32_t a = 0; a < 4; ++a)
        if (position[a] < position[axis]) stride *= logicalDims[a];
    return {stride, logicalDims[axis]};
}

// Splits the elements into contiguous NCHW rows: the given axis and those inside it make up a row,
// the outer axes count the rows. Dims 5, 4, 3, 2 with bit 2 give length 5 * 4 = 20 and count 3 * 2
// = 6. With bit 8 the whole tensor is one row. The split only holds for NCHW storage, which is why
// the run converts its input.
LayerNormRows layerNormRows(const std::array<uint32_t, 4>& dims, uint32_t bit) {
    const uint32_t axis = axisIndex(bit);
    uint64_t length = 1, count = 1;
    // The conditional selects which of the two variables is multiplied. Both are 64-bit, so the
    // dims are widened before the product is taken.
    for (uint32_t a = 0; a < 4; ++a) (a <= axis ? length : count) *= dims[a];
    return {count, length};
}

// ---- batch normalization

// The channel axis of ranks 2 to 5 (1, 2, 4 or 8); any other code is refused. Rank 5
// (code 8) folds the batch and the channels into w, the channels its inner factor:
// their count is the mean's, which has to divide w.
template <typename T>
bool CudaModule<T>::isBatchNormalizationSupported(const DnnShapeDescriptor* output,
                                                  const DnnShapeDescriptor*,
                                                  const DnnShapeDescriptor* mean,
                                                  const DnnShapeDescriptor*,
                                                  const DnnShapeDescriptor*, int32_t rankCode) {
    // The element limit is put on the output because its elementCount is what the run gives the
    // kernel.
    if (!isAxisBit(uint32_t(rankCode)) || !isCounted(output)) return false;
    if (rankCode != 8) return true;
    // The mean's shape matters for code 8 alone: in the other cases the channel count is read
    // straight off the channel axis.
    if (mean == nullptr || mean->absent != 0) return false;
    const DimXYZW& m = mean->dims;
    const int64_t channels = int64_t(m.x) * m.y * m.z * m.w;
    // The test for positive channels comes first and also keeps the modulo from dividing by zero.
    // With w = 12 and a mean of 3 elements the batch is 4 and the layer is accepted; w = 10 leaves
    // a remainder and is refused.
    return channels > 0 && output->dims.w > 0 && output->dims.w % channels == 0;
}

// An expired input reference asks for an in-place run, where the output memory is also the source,
// and an expired bias means the layer has none. Both answers are stored in the handle, because the
// update and the run have to interpret their arguments in the same way.
template <typename T>
DnnHandleRef CudaModule<T>::createBatchNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                           DnnMemoryRef mean, DnnMemoryRef factor,
                                                           DnnMemoryRef bias, int32_t rankCode) {
    if (!isAxisBit(uint32_t(rankCode)))
        throw util::exceptions::NodraUnsupportedDnnLayer("BatchNormalization",
                                                         "Unsupported channel axis.");
    const bool inPlace = input.expired(), hasBias = !bias.expired();
    auto handle = std::make_shared<BatchNormalizationHandle>(uint32_t(rankCode), inPlace, hasBias);
    // Outputs are relabelled at creation as the runs leave them, so that the update
    // still finds them of the layout they were bound with.
    if (!inPlace) lockMemory(output)->setLayout(lockMemory(input)->layout());
    // The position in this list is the index the run passes to lockBound: 0 output, 1 input, 2
    // mean, 3 factor, 4 bias. Absent memories are bound as empty references instead of being left
    // out, so that the later indices don't shift.
    handle->bind<T>(
        {output, inPlace ? DnnMemoryRef() : input, mean, factor, hasBias ? bias : DnnMemoryRef()});
    return registerHandle(handle);
}

// Rebinds nothing: it reports whether the handle still exists and is bound to these memories. The
// input of an in-place handle and the bias of one created without it are replaced by empty
// references, exactly as at creation, so whatever is passed there has no influence on the answer.
template <typename T>
bool CudaModule<T>::updateBatchNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                   DnnMemoryRef input, DnnMemoryRef mean,
                                                   DnnMemoryRef factor, DnnMemoryRef bias) {
    const auto held = lockHandle<BatchNormalizationHandle>(handle);
    return held && held->isBoundTo<T>({output, held->inPlace ? DnnMemoryRef() : input, mean, factor,
                                       held->hasBias ? bias : DnnMemoryRef()});
}

template <typename T>
void CudaModule<T>::runBatchNormalization(DnnHandleRef handle) {
    const auto held = lockHandle<BatchNormalizationHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    // In place, slot 1 was bound empty, so the source is taken from slot 0.
    const auto input = held->inPlace ? output : held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    const auto mean = held->lockBound<T>(2), factor = held->lockBound<T>(3);
    const auto bias = held->hasBias ? held->lockBound<T>(4) : nullptr;
    // The run is worked out here and not at creation since the input is read in whatever layout it
    // has now. This spares a conversion of the data; the small parameter tensors are converted to
    // NCHW instead.
    ChannelRun run = channelRun(input->logicalDims(), input->layout(), held->channelAxis);
    // Rank 5: w, outermost in either layout, is the batch times the mean's channels.
    if (held->channelAxis == 8) run.count = uint32_t(mean->elementCount());
    // The kernel gets a single stride and count for both tensors, so the output must carry the
    // input's layout for its elements to land at matching positions. In place they are the same
    // memory and there is nothing to relabel.
    if (!held->inPlace) output->setLayout(input->layout());
    checkCudaError(api_, kernels::launchBatchNormalizationForward(
                             output->elementCount(), input->kernelData(),
                             mean->getInLayout(kLayoutNchw).kernelData(),
                             factor->getInLayout(kLayoutNchw).kernelData(),
                             bias ? bias->getInLayout(kLayoutNchw).kernelData() : nullptr,
                             run.stride, run.count, output->kernelData()));
    // Profile mode waits for the stream, so that the run doesn't return before the device has
    // finished the launched work.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// ---- layer normalization

template <typename T>
bool CudaModule<T>::isLayerNormalizationSupported(
    const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,
    const DnnShapeDescriptor* input, const DnnShapeDescriptor*, const DnnShapeDescriptor*,
    uint8_t axisCode, float, int32_t) {
    // The axis code must be a single bit, unlike the axis masks of the RMS and Normalize layers.
    // The element limit is put on the input, whose dims are the ones split into rows.
    return isAxisBit(axisCode) && isCounted(input);
}

template <typename T>
DnnHandleRef CudaModule<T>::createLayerNormalizationHandle(DnnMemoryRef output, DnnMemoryRef mean,
                                                           DnnMemoryRef invStdDev,
                                                           DnnMemoryRef input, DnnMemoryRef scale,
                                                           DnnMemoryRef bias, uint8_t axisCode,
                                                           float epsilon, int32_t) {
    if (!isAxisBit(axisCode))
        throw util::exceptions::NodraUnsupportedDnnLayer("LayerNormalization", "Unsupported axis.");
    const auto in = lockMemory(input);
    // The row split is fixed here from the input's logical dims, and the run reuses it without
    // looking at the shape again. It therefore depends on the dims only, not on the layout the
    // input has at this moment.
    const LayerNormRows rows = layerNormRows(in->logicalDims(), axisCode);
    auto handle = std::make_shared<LayerNormalizationHandle>(rows, epsilon);
    lockMemory(output)->setLayout(kLayoutNchw);
    // The two statistics outputs are optional, and an empty reference must be skipped before
    // locking. Those present are relabelled like the main output, to match what the run does to
    // them.
    for (const DnnMemoryRef& statistic : {mean, invStdDev})
        if (!isEmptyReference(statistic)) lockMemory(statistic)->setLayout(kLayoutNchw);
    // Slots 0 to 5 in this order are what runLayerNormalization locks; the update has to list the
    // memories in the same order.
    handle->bind<T>({output, mean, invStdDev, input, scale, bias});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateLayerNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                   DnnMemoryRef mean, DnnMemoryRef invStdDev,
                                                   DnnMemoryRef input, DnnMemoryRef scale,
                                                   DnnMemoryRef bias) {
    const auto held = lockHandle<LayerNormalizationHandle>(handle);
    return held && held->isBoundTo<T>({output, mean, invStdDev, input, scale, bias});
}

template <typename T>
void CudaModule<T>::runLayerNormalization(DnnHandleRef handle) {
    const auto held = lockHandle<LayerNormalizationHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    // These two and the bias may come back null when the layer was created without them, so their
    // uses below are all guarded. The output, input and scale are dereferenced without a test and
    // have to be present.
    const auto mean = held->lockBound<T>(1), invStdDev = held->lockBound<T>(2);
    const auto input = held->lockBound<T>(3), scale = held->lockBound<T>(4);
    const auto bias = held->lockBound<T>(5);
    const DeviceScope scope(api_, device_);
    // The outputs are relabelled, not converted: their old contents are about to be overwritten.
    // The input, scale and bias hold data that is needed and go through getInLayout instead.
    output->setLayout(kLayoutNchw);
    if (mean) mean->setLayout(kLayoutNchw);
    if (invStdDev) invStdDev->setLayout(kLayoutNchw);
    // The row length is narrowed to 32 bits here, which relies on the element limit of
    // isLayerNormalizationSupported: a row can't be longer than a nonempty input as a whole.
    checkCudaError(api_, kernels::launchLayerNormalizationForward(
                             held->rows.count, uint32_t(held->rows.length), held->epsilon,
                             output->kernelData(), mean ? mean->kernelData() : nullptr,
                             invStdDev ? invStdDev->kernelData() : nullptr,
                             input->getInLayout(kLayoutNchw).kernelData(),
                             scale->getInLayout(kLayoutNchw).kernelData(),
                             bias ? bias->getInLayout(kLayoutNchw).kernelData() : nullptr));
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
    // A statistic that was requested has been written by the same launch, so it has to be marked
    // along with the main output.
    if (mean) mean->markWritten(false);
    if (invStdDev) invStdDev->markWritten(false);
}

// ---- root-mean-square normalization

template <typename T>
DnnHandleRef CudaModule<T>::createRootMeanSquareNormalizationHandle(DnnMemoryRef output,
                                                                    DnnMemoryRef input,
                                                                    uint32_t mask, float epsilon) {
    // The mask may combine axes freely, so the valid range is 1 to 15. An empty mask would leave
    // nothing to average over, and bits above the fourth name no axis.
    if (mask == 0 || mask > 15)
        throw util::exceptions::NodraUnsupportedDnnLayer("RootMeanSquareNormalization",
                                                         "Unsupported axes.");
    const auto in = lockMemory(input);
    // The slots are derived once from the input's logical dims and kept in the handle; the run
    // passes them to the kernel unchanged.
    const kernels::RmsSlots slots = kernels::rmsSlots(in->logicalDims(), mask);
    auto handle = std::make_shared<RmsNormalizationHandle>(slots, epsilon);
    lockMemory(output)->setLayout(kLayoutNchw);
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateRootMeanSquareNormalizationHandle(DnnHandleRef handle,
                                                            DnnMemoryRef output,
                                                            DnnMemoryRef input) {
    const auto held = lockHandle<RmsNormalizationHandle>(handle);
    return held && held->isBoundTo<T>({output, input});
}

template <typename T>
void CudaModule<T>::runRootMeanSquareNormalization(DnnHandleRef handle) {
    const auto held = lockHandle<RmsNormalizationHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    output->setLayout(kLayoutNchw);
    // A reference into the handle, whose members are passed by address below. The shared pointer
    // in held keeps them alive until the launch has returned.
    const kernels::RmsSlots& s = held->slots;
    checkCudaError(api_, kernels::launchRootMeanSquareNormalizationForward(
                             output->kernelData(), input->getInLayout(kLayoutNchw).kernelData(),
                             &s.kept, &s.strides, &s.norm, held->epsilon));
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// ---- instance normalization

double instanceNormEpsilon(float epsilon) {
    // Raises the epsilon to at least 2^-23: 0 becomes about 1.19e-07, while 1e-5 stays as it is.
    // That floor is exactly representable as a float, so narrowing the result again for the
    // channel-last kernel loses nothing. A NaN is passed through, because std::max returns its
    // first argument when the comparison is false.
    return double(float(std::max(double(epsilon), 1.1920928955078125e-07)));
}

// The tests for 0 and null let a handle that was only partly built be destroyed. When creation
// throws halfway, the last shared pointer goes away and whatever had been allocated until then is
// released here.
InstanceNormalizationHandle::~InstanceNormalizationHandle() {
    if (xDescriptor != 0) api_.cudnnDestroyTensorDescriptor(xDescriptor);
    if (yDescriptor != 0) api_.cudnnDestroyTensorDescriptor(yDescriptor);
    if (parameterDescriptor != 0) api_.cudnnDestroyTensorDescriptor(parameterDescriptor);
    if (scaleAsFloat != nullptr) api_.free(scaleAsFloat);
    if (biasAsFloat != nullptr) api_.free(biasAsFloat);
    if (work != nullptr) api_.free(work);
}

namespace {

void checkInstanceNormRank(uint32_t rank) {
    if (rank != 3 && rank != 4)
        throw util::exceptions::NodraUnsupportedDnnLayer(
            "Instancenormalization", "Dimension of destination tensors should be 3 or 4 but " +
                                         std::to_string(rank) + " is input.");
}

// The instances of logical dims (W, H, C, N) of rank 3 ([N, C, L]: W = L, H = C, C = N)
// or 4, and the elements of one.
struct Instances {
    uint32_t count, channels;
    uint64_t elements;
};
// Dims 8, 3, 2, 1 at rank 3 give 2 instances of 3 channels and 8 * 3 = 24 elements; dims 5, 4, 3,
// 2 at rank 4 give 2 instances of 3 channels and 60 elements. Any rank but 3 falls into the second
// case, so the rank has to be checked beforehand.
Instances instancesOf(const std::array<uint32_t, 4>& d, uint32_t rank) {
    if (rank == 3) return {d[2], d[1], uint64_t(d[0]) * d[1]};
    return {d[3], d[2], uint64_t(d[0]) * d[1] * d[2]};
}

}  // namespace

template <typename T>
bool CudaModule<T>::isInstanceNormalizationSupported(const DnnShapeDescriptor*,
                                                     const DnnShapeDescriptor* input,
                                                     const DnnShapeDescriptor*,
                                                     const DnnShapeDescriptor*, float) {
    // Answers false for the ranks on which checkInstanceNormRank would throw, so that a caller can
    // ask before creating.
    return (input->dims.rank == 3 || input->dims.rank == 4) && isCounted(input);
}

template <typename T>
DnnHandleRef CudaModule<T>::createInstanceNormalizationHandle(DnnMemoryRef output,
                                                              DnnMemoryRef input,
                                                              DnnMemoryRef scale, DnnMemoryRef bias,
                                                              float epsilon) {
    const auto in = lockMemory(input), out = lockMemory(output);
    checkInstanceNormRank(out->rank());
    // The handle owns what is allocated from here on. Buffers and descriptors are written directly
    // into its members, so a failing status below leaks nothing that was already created.
    auto handle = std::make_shared<InstanceNormalizationHandle>(api_, epsilon);
    handle->rank = out->rank();
    // The half module's channel-last inputs stay channel-last; the rest runs NCHW.
    out->setLayout(!std::is_same_v<T, float> && in->layout() == kLayoutNhwc ? kLayoutNhwc
                                                                            : kLayoutNchw);
    const std::array<uint32_t, 4> d = in->logicalDims();
    const Instances instances = instancesOf(d, handle->rank);
    {
        const DeviceScope scope(api_, device_);
        const size_t pairs = size_t(instances.count) * instances.channels;
        // Two floats per pair of instance and channel: 2 instances of 3 channels need 12 floats.
        // This is the scratch space of the channel-last kernel; the cuDNN path doesn't touch it.
        checkCudaError(
            api_, api_.malloc(reinterpret_cast<void**>(&handle->work), 2 * pairs * sizeof(float)));
        // These two buffers take the widened scale and bias of the half module, one float per
        // channel. They are sized at creation but filled anew on each NCHW run, as the parameters
        // may have changed in between.
        checkCudaError(api_, api_.malloc(reinterpret_cast<void**>(&handle->scaleAsFloat),
                                         instances.channels * sizeof(float)));
        checkCudaError(api_, api_.malloc(reinterpret_cast<void**>(&handle->biasAsFloat),
                                         instances.channels * sizeof(float)));
    }
    for (LibraryObject* descriptor :
         {&handle->xDescriptor, &handle->yDescriptor, &handle->parameterDescriptor})
        checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(descriptor));
    // One instance: 1 x C x 1 x L (rank 3) or 1 x C x H x W.
    const int c = int(instances.channels), h = handle->rank == 3 ? 1 : int(d[1]), w = int(d[0]);
    // The batch size is 1 on purpose: batch normalization over a batch of one instance takes its
    // statistics from that instance alone, which is instance normalization. The run then repeats
    // the call per instance.
    for (const LibraryObject descriptor : {handle->xDescriptor, handle->yDescriptor})
        checkCudnnError(
            api_, api_.cudnnSetTensor4dDescriptor(descriptor, kLayoutNchw, kDataType, 1, c, h, w));
    // Derived from xDescriptor, so it must come after that descriptor has received its dims.
    checkCudnnError(
        api_, api_.cudnnDeriveBNTensorDescriptor(handle->parameterDescriptor, handle->xDescriptor,
                                                 kCudnnBatchNormSpatial));
    handle->bind<T>({output, input, scale, bias});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateInstanceNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                      DnnMemoryRef input, DnnMemoryRef scale,
                                                      DnnMemoryRef bias) {
    const auto held = lockHandle<InstanceNormalizationHandle>(handle);
    return held && held->isBoundTo<T>({output, input, scale, bias});
}

template <typename T>
void CudaModule<T>::runInstanceNormalization(DnnHandleRef handle) {
    using E = KernelElement<T>;
    const auto held = lockHandle<InstanceNormalizationHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1);
    const auto scale = held->lockBound<T>(2), bias = held->lockBound<T>(3);
    const DeviceScope scope(api_, device_);
    // Both pointers are taken in NCHW before the paths split, since the channel-last kernel and
    // cuDNN need them alike.
    const E* gamma = scale->getInLayout(kLayoutNchw).kernelData();
    const E* beta = bias->getInLayout(kLayoutNchw).kernelData();
    const double epsilon = instanceNormEpsilon(held->epsilon);
    const uint32_t channels = instancesOf(input->logicalDims(), held->rank).channels;
    if constexpr (!std::is_same_v<T, float>) {
        // Channel-last half inputs are handled by one kernel launch covering all instances,
        // without converting the input. The float module never compiles this branch and converts
        // such inputs to NCHW below.
        if (input->layout() == kLayoutNhwc) {
            output->setLayout(kLayoutNhwc);
            const std::array<uint32_t, 4>& s = input->storedDims();
            const uint4 S = {s[0], s[1], s[2], s[3]};
            // The bias goes before the scale in this argument list, the reverse of the cuDNN call.
            // The two pointers have the same type, so the compiler wouldn't notice a swap.
            checkCudaError(api_, kernels::launchInstanceNormalizationNHWC(
                                     input->elementCount(), output->kernelData(),
                                     input->kernelData(), beta, gamma, &S, int(held->rank),
                                     uint32_t(warpSize_), float(epsilon), held->work));
            if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
            output->markWritten(false);
            return;
        }
        // cuDNN's batch normalization expects float scale and bias even when the data is half. The
        // widening launches come before the normalization calls that read their results.
        checkCudaError(api_, kernels::launchHalf2Float(channels, gamma, held->scaleAsFloat));
        checkCudaError(api_, kernels::launchHalf2Float(channels, beta, held->biasAsFloat));
    }
    checkInstanceNormRank(output->rank());
    const CudaMemory<T>& source = input->getInLayout(kLayoutNchw);
    output->setLayout(kLayoutNchw);
    // The instances are counted on the output, with the rank stored at creation deciding which
    // axis holds the channels.
    const Instances instances = instancesOf(output->logicalDims(), held->rank);
    const void* scaleData = gamma;
    const void* biasData = beta;
    // The float module hands the bound parameters over directly; the half module must switch to
    // the widened copies, as the original pointers refer to half elements.
    if constexpr (!std::is_same_v<T, float>)
        scaleData = held->scaleAsFloat, biasData = held->biasAsFloat;
    const float one = 1.0f, zero = 0.0f;
    // One cuDNN call per instance, all using the same descriptors and parameters. The offsets
    // count elements, not bytes: with 24 elements per instance the second one starts at element
    // 24. The blend factors 1 and 0 replace the old output instead of adding to it, and the
    // training variant takes the statistics from the data itself.
    for (uint32_t i = 0; i < instances.count; ++i) {
        checkCudnnError(api_, api_.cudnnBatchNormalizationForwardTraining(
                                  cudnn_.get(), kCudnnBatchNormSpatial, &one, &zero,
                                  held->xDescriptor, source.kernelData() + i * instances.elements,
                                  held->yDescriptor, output->kernelData() + i * instances.elements,
                                  held->parameterDescriptor, scaleData, biasData, 1.0, epsilon));
    }
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// ---- Normalize

kernels::NormalizeRecord normalizeRecord(const std::array<uint32_t, 4>& dims, uint32_t mask,
                                         uint32_t mode) {
    // An unused run keeps extent 1 and stride 0, so it adds neither elements nor an offset. Two
    // slots per kind suffice, because four axes can change kind at most three times.
    kernels::NormalizeRecord r{mode, {1, 1}, {0, 0}, {1, 1}, {0, 0}};
    int runs[2] = {-1, -1};  // the current run of each kind (0 kept, 1 reduced)
    int previous = -1;
    uint32_t stride = 1;
    for (uint32_t a = 0; a < 4; ++a) {
        const int kind = (mask >> a) & 1u ? 1 : 0;
        uint32_t* extent = kind ? r.reduceExtent : r.keptExtent;
        uint32_t* strides = kind ? r.reduceStride : r.keptStride;
        if (kind != previous) {
            ++runs[kind];
            extent[runs[kind]] = dims[a];
            strides[runs[kind]] = stride;
        } else {
            // Extending a run leaves its stride alone: adjacent axes are contiguous in NCHW, so
            // the merged run is still walked with the stride of its innermost axis.
            extent[runs[kind]] *= dims[a];
        }
        previous = kind;
        // The stride grows over kept and reduced axes alike, as it measures distance in the whole
        // tensor.
        stride *= dims[a];
    }
    return r;
}

// Tries to view the tensor as outer x kept x inner, with the kept axes in one unbroken block. Dims
// 5, 4, 3, 2 with mask 11 give inner 20, kept 3, outer 2; mask 15 gives inner 120 and 1 for the
// others. Mask 5 fails, because a kept axis follows after the outer normalized one.
NormalizeCudnnPlan normalizeCudnnPlan(const std::array<uint32_t, 4>& dims, uint32_t mask,
                                      uint32_t mode, uint32_t rank) {
    NormalizeCudnnPlan plan{false, 1, 1, 1, false};
    if (mode != 2) return plan;
    int phase = 0;  // 0 inner normalized axes, 1 kept axes, 2 outer normalized axes
    for (uint32_t a = 0; a < 4; ++a) {
        const bool normalized = (mask >> a) & 1u;
        // A second kept block doesn't fit the three-part view. The plan is returned with use still
        // false and its products only partly filled, so callers have to test use before reading
        // them.
        if (!normalized && phase == 2) return plan;
        if (!normalized) phase = 1;
        if (normalized && phase == 1) phase = 2;
        (phase == 0 ? plan.inner : phase == 1 ? plan.kept : plan.outer) *= dims[a];
    }
    plan.use = true;
    const uint32_t low = mask & 7u;
    // The input's own layout is kept only where the view holds in both layouts: masks 8 and 11 at
    // rank 4, and mask 3 as well at other ranks. There W, H and C are all kept, or W and H are
    // normalized with C kept. A mask such as 1 or 7 splits the axes differently and needs NCHW.
    plan.convertToNchw = (rank == 4 && (mask & 8u) == 0) || (low != 0 && low != 3);
    return plan;
}

// Which members are set depends on the path taken at creation: stats for the kernel, the rest for
// cuDNN. The tests skip those that were never filled, including a workspace or reserve of size
// zero.
NormalizeHandle::~NormalizeHandle() {
    if (stats != nullptr) api_.free(stats);
    for (const LibraryObject d : {xDescriptor, yDescriptor, scaleBiasDescriptor, meanVarDescriptor})
        if (d != 0) api_.cudnnDestroyTensorDescriptor(d);
    for (void* buffer : {static_cast<void*>(scale), static_cast<void*>(bias), workspace, reserve})
        if (buffer != nullptr) api_.free(buffer);
}

// L1, L2 and mean-variance (modes 0 to 2) over any nonempty set of the four axes.
template <typename T>
bool CudaModule<T>::isNormalizationSupported(const DnnShapeDescriptor* output,
                                             const DnnShapeDescriptor*, int32_t axisBits,
                                             int32_t mode) {
    return mode >= 0 && mode <= 2 && axisBits > 0 && axisBits < 16 && isCounted(output);
}

template <typename T>
DnnHandleRef CudaModule<T>::createNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                      int32_t axisBits, int32_t mode) {
    if (mode < 0 || mode > 2 || axisBits <= 0 || axisBits >= 16)
        throw util::exceptions::NodraUnsupportedDnnLayer("Normalization", "Unsupported axes.");
    const auto out = lockMemory(output);
    // The record is built for both paths, and from the output's dims.
    const kernels::NormalizeRecord record =
        normalizeRecord(out->logicalDims(), uint32_t(axisBits), uint32_t(mode));
    auto handle = std::make_shared<NormalizeHandle>(api_, record);
    const NormalizeCudnnPlan plan =
        normalizeCudnnPlan(out->logicalDims(), uint32_t(axisBits), uint32_t(mode), out->rank());
    const DeviceScope scope(api_, device_);
    if (!plan.use) {
        out->setLayout(kLayoutNchw);
        // Two floats of scratch per group for the kernel, allocated once and reused by the runs of
        // this handle.
        checkCudaError(api_, api_.malloc(reinterpret_cast<void**>(&handle->stats),
                                         size_t(2 * handle->groups()) * sizeof(float)));
    } else {
        handle->useCudnn = true;
        // The layout is settled at creation and written into the descriptors. If the input arrives
        // in another one later, the run converts it to this format, so the descriptors stay valid.
        handle->format = plan.convertToNchw ? kLayoutNchw : lockMemory(input)->layout();
        out->setLayout(handle->format);
        for (LibraryObject* d : {&handle->xDescriptor, &handle->yDescriptor,
                                 &handle->scaleBiasDescriptor, &handle->meanVarDescriptor})
            checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(d));
        // The three-part view is passed as N = outer, C = kept, H = inner, W = 1, so cuDNN
        // normalizes over N and H for each kept index.
        for (const LibraryObject d : {handle->xDescriptor, handle->yDescriptor})
            checkCudnnError(api_, api_.cudnnSetTensor4dDescriptor(d, int(handle->format), kDataType,
                                                                  int(plan.outer), int(plan.kept),
                                                                  int(plan.inner), 1));
        checkCudnnError(
            api_, api_.cudnnDeriveNormTensorDescriptor(
                      handle->scaleBiasDescriptor, handle->meanVarDescriptor, handle->xDescriptor));
        // cuDNN applies a scale and a bias after normalizing, which this layer doesn't have. Ones
        // and zeros, one per kept index, make that step an identity.
        const std::vector<float> ones(plan.kept, 1.0f), zeros(plan.kept, 0.0f);
        const std::pair<float**, const std::vector<float>*> parameters[] = {
            {&handle->scale, &ones}, {&handle->bias, &zeros}};
        for (const auto& [buffer, values] : parameters) {
            checkCudaError(
                api_, api_.malloc(reinterpret_cast<void**>(buffer), plan.kept * sizeof(float)));
            checkCudaError(api_,
                           api_.memcpyAsync(*buffer, values->data(), plan.kept * sizeof(float),
                                            kCudaMemcpyHostToDevice));
        }
        // The copies above are asynchronous and read from the host vectors, so they must have
        // finished before ones and zeros go out of scope at the end of this block.
        checkCudaError(api_, api_.streamSynchronize());
        // Both size queries read the descriptors, so they have to follow the set and derive calls
        // above.
        checkCudnnError(api_, api_.cudnnGetNormalizationForwardTrainingWorkspaceSize(
                                  cudnn_.get(), handle->xDescriptor, handle->yDescriptor,
                                  handle->scaleBiasDescriptor, handle->meanVarDescriptor,
                                  &handle->workspaceBytes));
        checkCudnnError(api_, api_.cudnnGetNormalizationTrainingReserveSpaceSize(
                                  cudnn_.get(), handle->xDescriptor, &handle->reserveBytes));
        // A size of zero leaves the pointer null, and the run passes it on together with that zero
        // size.
        if (handle->workspaceBytes != 0)
            checkCudaError(api_, api_.malloc(&handle->workspace, handle->workspaceBytes));
        if (handle->reserveBytes != 0)
            checkCudaError(api_, api_.malloc(&handle->reserve, handle->reserveBytes));
    }
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateNormalizationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                              DnnMemoryRef input) {
    const auto held = lockHandle<NormalizeHandle>(handle);
    return held && held->isBoundTo<T>({output, input});
}

template <typename T>
void CudaModule<T>::runNormalization(DnnHandleRef handle) {
    const auto held = lockHandle<NormalizeHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    if (held->useCudnn) {
        // cuDNN adds an epsilon; a constant group still gives 0.
        const float one = 1.0f, zero = 0.0f;
        // Converts only when the input isn't already in the format the descriptors were built
        // with.
        const CudaMemory<T>& source = input->getInLayout(held->format);
        output->setLayout(held->format);
        checkCudnnError(
            api_, api_.cudnnNormalizationForwardTraining(
                      cudnn_.get(), &one, &zero, held->xDescriptor, source.device(),
                      held->scaleBiasDescriptor, held->scale, held->bias, held->meanVarDescriptor,
                      1e-10, held->yDescriptor, output->device(), held->workspace,
                      held->workspaceBytes, held->reserve, held->reserveBytes));
        if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
        output->markWritten(false);
        return;
    }
    output->setLayout(kLayoutNchw);
    // The kernel path always works in NCHW, because the strides in the record were computed for
    // that order.
    checkCudaError(
        api_, kernels::launchNormalizeForward(
                  held->groups(), held->size(), uint32_t(warpSize_), &held->record,
                  input->getInLayout(kLayoutNchw).kernelData(), output->kernelData(), held->stats));
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The groups' members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_NORMALIZATION_GROUPS(T)                                                        \
    template bool CudaModule<T>::isBatchNormalizationSupported(                                   \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t);                           \
    template DnnHandleRef CudaModule<T>::createBatchNormalizationHandle(                          \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t);           \
    template bool CudaModule<T>::updateBatchNormalizationHandle(                                  \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef);      \
    template void CudaModule<T>::runBatchNormalization(DnnHandleRef);                             \
    template bool CudaModule<T>::isLayerNormalizationSupported(                                   \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, uint8_t, \
        float, int32_t);                                                                          \
    template DnnHandleRef CudaModule<T>::createLayerNormalizationHandle(                          \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,       \
        uint8_t, float, int32_t);                                                                 \
    template bool CudaModule<T>::updateLayerNormalizationHandle(                                  \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,       \
        DnnMemoryRef);                                                                            \
    template void CudaModule<T>::runLayerNormalization(DnnHandleRef);                             \
    template DnnHandleRef CudaModule<T>::createRootMeanSquareNormalizationHandle(                 \
        DnnMemoryRef, DnnMemoryRef, uint32_t, float);                                             \
    template bool CudaModule<T>::updateRootMeanSquareNormalizationHandle(                         \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef);                                                \
    template void CudaModule<T>::runRootMeanSquareNormalization(DnnHandleRef);                    \
    template bool CudaModule<T>::isInstanceNormalizationSupported(                                \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, float);                                                        \
    template DnnHandleRef CudaModule<T>::createInstanceNormalizationHandle(                       \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, float);                           \
    template bool CudaModule<T>::updateInstanceNormalizationHandle(                               \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef);                    \
    template void CudaModule<T>::runInstanceNormalization(DnnHandleRef);                          \
    template bool CudaModule<T>::isNormalizationSupported(                                        \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, int32_t);                  \
    template DnnHandleRef CudaModule<T>::createNormalizationHandle(DnnMemoryRef, DnnMemoryRef,    \
                                                                   int32_t, int32_t);             \
    template bool CudaModule<T>::updateNormalizationHandle(DnnHandleRef, DnnMemoryRef,            \
                                                           DnnMemoryRef);                         \
    template void CudaModule<T>::runNormalization(DnnHandleRef);
// The member templates are defined in this source file, so other translation units can link only
// against what is instantiated here. A member added to these groups needs an entry in the macro,
// and a changed signature must be changed there too.
NODRA_CUDA_NORMALIZATION_GROUPS(float)
NODRA_CUDA_NORMALIZATION_GROUPS(CudaHalf)
#undef NODRA_CUDA_NORMALIZATION_GROUPS

}  // namespace nodra::dnn::cuda
