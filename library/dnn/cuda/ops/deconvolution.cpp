// The deconvolution group of the CUDA module (ops/deconvolution.h).
#include "dnn/cuda/ops/deconvolution.h"

#include <limits>
#include <vector>

#include "dnn/cuda/ops/convolution.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "dnn/cuda/runtime/saved_algorithms.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Runs transposed convolutions as cuDNN's backward-data pass. The support queries look only at the
// padding. Creation describes the tensors to cuDNN, takes a saved algorithm choice or measures
// one, and binds the memories in the order output, input, weight, bias. The run finds those
// memories again by the same indices and adds the bias in a second step. The handle owns its
// descriptors, and 0 marks one that was never made, so a handle dropped halfway through creation
// destroys only what it got.
DeconvolutionHandle::~DeconvolutionHandle() {
    if (convDesc != 0) api_.cudnnDestroyConvolutionDescriptor(convDesc);
    if (filterDesc != 0) api_.cudnnDestroyFilterDescriptor(filterDesc);
    if (inputDesc != 0) api_.cudnnDestroyTensorDescriptor(inputDesc);
    if (outputDesc != 0) api_.cudnnDestroyTensorDescriptor(outputDesc);
    if (biasDesc != 0) api_.cudnnDestroyTensorDescriptor(biasDesc);
}

// For example, with a workspace of 100 bytes: a result needing 200 bytes is skipped, a Winograd
// result is skipped at any speed, one with time 3 and 50 bytes is taken, and a later one with time
// 3 and 80 bytes loses because 3 < 3 is false. On a tie the earlier result stays.
void chooseBackwardData(const ConvolutionAlgorithmResult* results, int count, size_t workspaceBytes,
                        int* algorithm, int* mathType) {
    *algorithm = 0;
    *mathType = 1;
    // Starting at infinity lets the first acceptable result win whatever its finite time.
    float best = std::numeric_limits<float>::infinity();
    for (int i = 0; i < count; ++i) {
        const ConvolutionAlgorithmResult& r = results[i];
        // The memory test uses the size that the run later hands to cuDNN, so a faster algorithm
        // that needs more scratch space must not be chosen.
        if (r.status != 0 || r.memory > workspaceBytes || r.algorithm == kBwdDataWinograd ||
            r.algorithm == kBwdDataWinogradNonfused)
            continue;
        if (r.time < best) {
            best = r.time;
            *algorithm = r.algorithm;
            *mathType = r.mathType;
        }
    }
}

template <typename T>
bool CudaModule<T>::isDeconvolution2dSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                               const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                               const int32_t* padsBegin, const int32_t* padsEnd,
                                               const int32_t*, const int32_t*, int32_t) {
    // The convolution descriptor holds one padding value per axis for both sides, so begin and end
    // must agree. Begins {1, 0} with ends {1, 0} pass; ends {2, 0} are refused.
    return padsBegin[0] == padsEnd[0] && padsBegin[1] == padsEnd[1];
}

template <typename T>
bool CudaModule<T>::isDeconvolution1dSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                               const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                               int32_t padBegin, int32_t padEnd, int32_t, int32_t,
                                               int32_t) {
    return padBegin == padEnd;
}

// The shapes, padding, strides and algorithm are fixed in the handle here. A run only supplies the
// buffers, so a change of shape needs a new handle.
template <typename T>
DnnHandleRef CudaModule<T>::createDeconvolution2dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                        DnnMemoryRef weight, DnnMemoryRef bias,
                                                        int32_t padH, int32_t padW, int32_t,
                                                        int32_t, int32_t strideH, int32_t strideW,
                                                        int32_t group) {
    const DeviceScope scope(api_, device_);
    auto handle = std::make_shared<DeconvolutionHandle>(api_);
    const auto in = lockMemory(input), out = lockMemory(output), w = lockMemory(weight);
    // The bias is optional: locking an empty or expired reference gives null, and the cast keeps
    // it null. The other three memories are dereferenced without such a test.
    const auto b = std::static_pointer_cast<CudaMemory<T>>(bias.lock());
    if (in->layout() != kLayoutNchw) in->ensureShadow();
    CudaMemory<T>& weights = w->getInLayout(kLayoutNchw);
    out->setLayout(kLayoutNchw);
    const bool four = out->rank() == 4;
    // Index 0 is the innermost extent. An NCHW tensor of 1x8x16x32 arrives as {32, 16, 8, 1},
    // which is why the calls below pass the indices in falling order.
    const std::array<uint32_t, 4> x = in->logicalDims(), y = out->logicalDims(),
                                  k = weights.logicalDims();
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&handle->inputDesc));
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&handle->outputDesc));
    checkCudnnError(api_, api_.cudnnCreateFilterDescriptor(&handle->filterDesc));
    checkCudnnError(api_, api_.cudnnCreateConvolutionDescriptor(&handle->convDesc));
    // Rank 4: (N, C, H, W); otherwise (N, C, L, 1) of the logical (z, y, x).
    const auto describe = [&](LibraryObject descriptor, const std::array<uint32_t, 4>& d) {
        checkCudnnError(
            api_,
            four ? api_.cudnnSetTensor4dDescriptor(descriptor, 0, kDataType, d[3], d[2], d[1], d[0])
                 : api_.cudnnSetTensor4dDescriptor(descriptor, 0, kDataType, d[2], d[1], d[0], 1));
    };
    // The roles are those of the gradient pass: the deconvolution's input stands where cuDNN
    // expects the gradient of the convolution's output, and the deconvolution's output where it
    // expects the gradient of the convolution's input.
    describe(handle->inputDesc, x);
    describe(handle->outputDesc, y);
    if (b) {
        handle->hasBias = true;
        checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&handle->biasDesc));
        // The element count of the bias becomes the channel extent: 8 values are described as (1,
        // 8, 1, 1), which cudnnAddTensor broadcasts over batch and positions.
        checkCudnnError(api_, api_.cudnnSetTensor4dDescriptor(
                                  handle->biasDesc, 0, kDataType, 1,
                                  int(b->getInLayout(kLayoutNchw).elementCount()), 1, 1));
    }
    checkCudnnError(api_, four ? api_.cudnnSetFilter4dDescriptor(handle->filterDesc, kDataType, 0,
                                                                 k[3], k[2], k[1], k[0])
                               : api_.cudnnSetFilter4dDescriptor(handle->filterDesc, kDataType, 0,
                                                                 k[2], k[1], k[0], 1));
    // Dilation is fixed at 1. The output padding needs no argument because the output descriptor
    // settles the size: with input height 4, kernel 3, stride 2 and padding 1, output heights 7
    // and 8 both convolve back to 4.
    checkCudnnError(
        api_, api_.cudnnSetConvolution2dDescriptor(handle->convDesc, padH, padW, strideH, strideW,
                                                   1, 1, kCudnnCrossCorrelation, kDataType));
    // A new convolution descriptor already has a group count of 1, so the call is needed only for
    // more.
    if (group > 1)
        checkCudnnError(api_, api_.cudnnSetConvolutionGroupCount(handle->convDesc, group));
    // Called for its effect alone. C++ leaves the order of argument evaluation open, so
    // workspace() has to have run before any call that passes both its result and workspaceBytes_.
    workspace();
    // The ranks belong to the key: extents {10, 4, 2, 1} mean a different tensor at rank 3 than at
    // rank 4, and without the rank both would share one entry.
    const std::string key = makeConvolutionAlgorithmKey(
        {x[0], x[1], x[2], x[3], in->rank()}, {k[0], k[1], k[2], k[3], weights.rank()},
        {uint32_t(padH), uint32_t(padW), uint32_t(strideH), uint32_t(strideW), 1, 1, kDataType,
         uint32_t(group)});
    const std::shared_ptr<CudaResource> resource = registry();
    // Without a registry the lookup counts as a miss: the algorithm is measured for this handle
    // and not saved.
    const auto saved = resource ? resource->savedAlgorithms().findBackwardData(key) : std::nullopt;
    int algorithm = 0, mathType = 1;
    if (saved) {
        algorithm = saved->algorithm;
        mathType = saved->mathType;
    } else {
        checkCudnnError(api_,
                        api_.cudnnSetConvolutionMathType(handle->convDesc, kDataType == 2 ? 1 : 2));
        int count = 0;
        checkCudnnError(
            api_, api_.cudnnGetConvolutionBackwardDataAlgorithmMaxCount(cudnn_.get(), &count));
        // A negative count is clamped to 0, since the cast to size_t would otherwise turn it into
        // a huge allocation.
        std::vector<ConvolutionAlgorithmResult> results(size_t(count > 0 ? count : 0));
        int returned = 0;
        // The search times the candidate algorithms on the buffers passed here, so creation does
        // real device work and may overwrite the output memory and the workspace.
        checkCudnnError(
            api_, api_.cudnnFindConvolutionBackwardDataAlgorithmEx(
                      cudnn_.get(), handle->filterDesc, weights.device(), handle->inputDesc,
                      in->device(), handle->convDesc, handle->outputDesc, out->device(), count,
                      &returned, results.data(), workspace(), workspaceBytes_));
        // Only the first returned entries were filled in, so that number is the limit here and not
        // count.
        chooseBackwardData(results.data(), returned, workspaceBytes_, &algorithm, &mathType);
        if (resource) resource->savedAlgorithms().saveBackwardData(key, {algorithm, mathType});
    }
    handle->algorithm = algorithm;
    // Replaces the math type set for the search, and is the only place that sets it when the
    // choice was saved. Algorithm and math type were measured as a pair and must stay together.
    checkCudnnError(api_, api_.cudnnSetConvolutionMathType(handle->convDesc, mathType));
    bindConvolutionMemories<T>(*handle, {output, input, weight, bias});
    return registerHandle(handle);
}

template <typename T>
DnnHandleRef CudaModule<T>::createDeconvolution1dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                        DnnMemoryRef weight, DnnMemoryRef bias,
                                                        int32_t pad, int32_t outputPadding,
                                                        int32_t stride, int32_t group) {
    // The length was described as the height with width 1, so the padding, output padding and
    // stride go to the height axis, and the width gets padding 0 and stride 1.
    return createDeconvolution2dHandle(output, input, weight, bias, pad, 0, outputPadding, 0,
                                       stride, 1, group);
}

template <typename T>
bool CudaModule<T>::updateDeconvolutionHandle(DnnHandleRef handle, DnnMemoryRef output,
                                              DnnMemoryRef input, DnnMemoryRef weight,
                                              DnnMemoryRef bias) {
    const auto held = lockHandle<DeconvolutionHandle>(handle);
    if (!held) return false;
    // True only if the handle still exists and is bound to these same memories in creation order.
    // Nothing is rebound or measured again.
    return isBoundToConvolutionMemories<T>(*held, {output, input, weight, bias});
}

template <typename T>
void CudaModule<T>::runDeconvolution(DnnHandleRef handle) {
    const auto held = lockHandle<DeconvolutionHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto out = held->lockBound<T>(0), in = held->lockBound<T>(1), w = held->lockBound<T>(2);
    // Slot 3 is locked only when creation found a bias; hasBias and biasDesc are set together
    // there.
    const auto b = held->hasBias ? held->lockBound<T>(3) : nullptr;
    const DeviceScope scope(api_, device_);
    CudaMemory<T>& x = in->getInLayout(kLayoutNchw);
    out->setLayout(kLayoutNchw);
    CudaMemory<T>& weights = w->getInLayout(kLayoutNchw);
    // cuDNN takes the scale factors by pointer. The zero makes the convolution overwrite the
    // output instead of adding to its old contents.
    const float one = 1.0f, zero = 0.0f;
    checkCudnnError(
        api_, api_.cudnnConvolutionBackwardData(
                  cudnn_.get(), &one, held->filterDesc, weights.device(), held->inputDesc,
                  x.device(), held->convDesc, held->algorithm, workspace(), workspaceBytes_, &zero,
                  held->outputDesc, out->device()));
    // Must follow the convolution, which discards whatever the output held. Both factors are 1, so
    // the result is output plus bias, in place.
    if (b)
        checkCudnnError(api_, api_.cudnnAddTensor(cudnn_.get(), &one, held->biasDesc,
                                                  b->getInLayout(kLayoutNchw).device(), &one,
                                                  held->outputDesc, out->device()));
    // Device work is launched asynchronously; waiting here lets a time taken around the run
    // include it.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    out->markWritten(false);
}

#define NODRA_CUDA_DECONVOLUTION_GROUP(T)                                                          \
    template bool CudaModule<T>::isDeconvolution2dSupported(                                       \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, \
        int32_t);                                                                                  \
    template bool CudaModule<T>::isDeconvolution1dSupported(                                       \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, int32_t, int32_t);                   \
    template DnnHandleRef CudaModule<T>::createDeconvolution2dHandle(                              \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,         \
        int32_t, int32_t, int32_t, int32_t);                                                       \
    template DnnHandleRef CudaModule<T>::createDeconvolution1dHandle(                              \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,         \
        int32_t);                                                                                  \
    template bool CudaModule<T>::updateDeconvolutionHandle(                                        \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef);                     \
    template void CudaModule<T>::runDeconvolution(DnnHandleRef);
// The member templates are defined in this source file, so other translation units can link to
// them only through these instantiations. A new member of the group needs a line in the macro.
NODRA_CUDA_DECONVOLUTION_GROUP(float)
NODRA_CUDA_DECONVOLUTION_GROUP(CudaHalf)
#undef NODRA_CUDA_DECONVOLUTION_GROUP

}  // namespace nodra::dnn::cuda
