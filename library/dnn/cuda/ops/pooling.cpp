// The pooling group of the CUDA module (ops/pooling.h).
#include "dnn/cuda/ops/pooling.h"

#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Maps the pooling modes onto cuDNN, answers whether a pooling can run there, and makes, checks
// and runs its handles. Creation fixes the layout, both tensor descriptors and the window
// geometry, and binds the output as slot 0 and the input as slot 1. A run takes those two memories
// back from the handle and brings them to the stored layout, because the descriptors are not
// rebuilt. An update only tells whether the handle still fits the given memories.
int cudnnPoolingMode(int32_t mode, bool countIncludePad) {
    switch (mode) {
        case 0:
            return kCudnnPoolingMax;
        case 1:
            // The count rule matters for averages only. A 3x3 window at a corner with pad 1 covers
            // four real cells: the sum is divided by 9 with the padding counted, by 4 without.
            return countIncludePad ? kCudnnPoolingAverageIncludePadding
                                   : kCudnnPoolingAverageExcludePadding;
        default:
            throw util::exceptions::NodraInternalLogicError("Invalid dnn pooling mode.");
    }
}

// A handle dropped halfway through creation holds only some of the descriptors, hence the test of
// each against 0.
PoolingHandle::~PoolingHandle() {
    if (poolingDesc != 0) api_.cudnnDestroyPoolingDescriptor(poolingDesc);
    if (inputDesc != 0) api_.cudnnDestroyTensorDescriptor(inputDesc);
    if (outputDesc != 0) api_.cudnnDestroyTensorDescriptor(outputDesc);
}

namespace {
// The output extent cuDNN computes for an axis (the floor rule), -1 for none.
int64_t pooledExtent(int64_t extent, int64_t pad, int64_t window, int64_t stride) {
    const int64_t padded = extent + 2 * pad;
    // The window test must come before the division, which truncates towards zero: padded 2,
    // window 3 and stride 2 would give -1 / 2 + 1 = 1, an output for a window that does not fit.
    if (stride < 1 || window < 1 || padded < window) return -1;
    // Extent 6, pad 0, window 3, stride 2 gives 3 / 2 + 1 = 2. The ceiling rule would give 3, so
    // such an output is refused by isPoolingSupported.
    return (padded - window) / stride + 1;
}
}  // namespace

// The mode and the count rule are ignored here, so an unknown mode is not refused until
// createPoolingHandle throws on it.
template <typename T>
bool CudaModule<T>::isPoolingSupported(const DnnShapeDescriptor* output,
                                       const DnnShapeDescriptor* input, int32_t, int32_t kernelH,
                                       int32_t kernelW, const int32_t* padsH, const int32_t* padsW,
                                       int32_t strideH, int32_t strideW, bool) {
    // createPoolingHandle passes only the first pad of each axis on, so the two sides have to be
    // equal.
    if (padsH[0] != padsH[1] || padsW[0] != padsW[1]) return false;
    // An output of the ceiling rule has windows cuDNN does not make.
    return output->dims.x == pooledExtent(input->dims.x, padsW[0], kernelW, strideW) &&
           output->dims.y == pooledExtent(input->dims.y, padsH[0], kernelH, strideH);
}

template <typename T>
DnnHandleRef CudaModule<T>::createPoolingHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                int32_t mode, int32_t kernelH, int32_t kernelW,
                                                const int32_t* padsH, const int32_t* padsW,
                                                int32_t strideH, int32_t strideW,
                                                bool countIncludePad) {
    const DeviceScope scope(api_, device_);
    // The handle exists before its descriptors, so a throw further down (an unknown mode, for one)
    // releases what was already made through the destructor, still inside the device scope.
    auto handle = std::make_shared<PoolingHandle>(api_);
    const auto in = lockMemory(input), out = lockMemory(output);
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&handle->inputDesc));
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&handle->outputDesc));
    checkCudnnError(api_, api_.cudnnCreatePoolingDescriptor(&handle->poolingDesc));
    handle->layout = in->layout();
    // The output is relabelled before its descriptor is filled from it, so that both descriptors
    // are made for one layout.
    out->setLayout(handle->layout);
    setTensorDescriptor(handle->inputDesc, *in);
    setTensorDescriptor(handle->outputDesc, *out);
    const int poolingMode = cudnnPoolingMode(mode, countIncludePad);
    checkCudnnError(api_, api_.cudnnSetPooling2dDescriptor(handle->poolingDesc, poolingMode,
                                                           kCudnnNotPropagateNan, kernelH, kernelW,
                                                           padsH[0], padsW[0], strideH, strideW));
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updatePoolingHandle(DnnHandleRef handle, DnnMemoryRef output,
                                        DnnMemoryRef input) {
    const auto held = lockHandle<PoolingHandle>(handle);
    // Nothing is rebuilt: false means the caller needs a new handle. The order of the memories
    // must match the bind call.
    return held && held->isBoundTo<T>({output, input});
}

template <typename T>
void CudaModule<T>::runPooling(DnnHandleRef handle) {
    const auto held = lockHandle<PoolingHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto out = held->lockBound<T>(0), in = held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    CudaMemory<T>& x = in->getInLayout(held->layout);
    // The output may have been relabelled since creation, while its descriptor still stands for
    // the stored layout.
    out->setLayout(held->layout);
    const float one = 1.0f, zero = 0.0f;
    checkCudnnError(api_,
                    api_.cudnnPoolingForward(cudnn_.get(), held->poolingDesc, &one, held->inputDesc,
                                             x.device(), &zero, held->outputDesc, out->device()));
    // The forward call only queues work on the stream. In profile mode the run waits for it to
    // finish, so a time taken around the call includes the GPU work.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    out->markWritten(false);
}

#define NODRA_CUDA_POOLING_GROUP(T)                                                             \
    template bool CudaModule<T>::isPoolingSupported(                                            \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, int32_t, int32_t,        \
        const int32_t*, const int32_t*, int32_t, int32_t, bool);                                \
    template DnnHandleRef CudaModule<T>::createPoolingHandle(                                   \
        DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t, const int32_t*, const int32_t*,  \
        int32_t, int32_t, bool);                                                                \
    template bool CudaModule<T>::updatePoolingHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef); \
    template void CudaModule<T>::runPooling(DnnHandleRef);
// The member templates are defined in a .cpp, so other sources can link only to the instantiations
// listed in the macro. A new member of the group has to be added there.
NODRA_CUDA_POOLING_GROUP(float)
NODRA_CUDA_POOLING_GROUP(CudaHalf)
#undef NODRA_CUDA_POOLING_GROUP

}  // namespace nodra::dnn::cuda
