// The Softmax group of the CUDA module (ops/softmax.h).
#include "dnn/cuda/ops/softmax.h"

#include "dnn/cuda/kernels/softmax.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Combined masks such as 3, and 0, are refused, which softmaxRows relies on: its last branch takes
// every value other than 1, 2 and 4 as axis 3.
bool isSoftmaxAxis(int32_t axisBit) {
    return axisBit == 1 || axisBit == 2 || axisBit == 4 || axisBit == 8;
}

// With dims W=5, H=4, C=3, N=2 and axisBit 4, axis is 2 and inner is 5 * 4 = 20, so the rows are
// {3, 20}: three elements, 20 apart. The legacy form folds the inner axes into the row and gives
// {60, 1}, contiguous rows of 60. For axisBit 1 the loop doesn't run, inner stays 1 and both forms
// agree.
SoftmaxRows softmaxRows(const std::array<uint32_t, 4>& dims, int32_t axisBit, bool legacy) {
    const uint32_t axis = axisBit == 1 ? 0 : axisBit == 2 ? 1 : axisBit == 4 ? 2 : 3;
    uint64_t inner = 1;
    for (uint32_t k = 0; k < axis; ++k) inner *= dims[k];
    if (legacy) return {dims[axis] * inner, 1};
    return {dims[axis], inner};
}

// stats is null when creation allocated no workspace, as for an output without elements.
SoftmaxHandle::~SoftmaxHandle() {
    if (stats != nullptr) api_.free(stats);
}

// Only the mode and the axis decide; the shapes and the legacy flag are ignored.
// createSoftmaxHandle throws on exactly the requests refused here.
template <typename T>
bool CudaModule<T>::isSoftmaxSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                       int32_t mode, int32_t axisMask, bool) {
    return (mode == 0 || mode == 1) && isSoftmaxAxis(axisMask);
}

template <typename T>
DnnHandleRef CudaModule<T>::createSoftmaxHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                int32_t mode, int32_t axisMask, bool legacy) {
    if ((mode != 0 && mode != 1) || !isSoftmaxAxis(axisMask))
        throw util::exceptions::NodraDnnError("Cuda error. Unsupported softmax.");
    const auto out = lockMemory(output);
    // A null input selects the in-place form, in which the output's own contents are the source.
    const auto in = std::static_pointer_cast<CudaMemory<T>>(input.lock());
    // The output is written in NCHW order; in place, its contents are turned first.
    if (in)
        out->setLayout(kLayoutNchw);
    else if (out->layout() != kLayoutNchw)
        out->convertLayout();
    const SoftmaxRows rows = softmaxRows(out->logicalDims(), axisMask, legacy);
    auto handle = std::make_shared<SoftmaxHandle>(api_, mode, rows);
    handle->inPlace = !in;
    // An output of 120 elements with extent 3 has 40 rows and so gets a workspace of 80 elements.
    // The test for extent 0 avoids a division by zero.
    const uint64_t rowCount =
        handle->rows.extent == 0 ? 0 : out->elementCount() / handle->rows.extent;
    handle->statsBytes = rowCount * 2 * sizeof(KernelElement<T>);
    if (handle->statsBytes != 0) {
        const DeviceScope scope(api_, device_);
        // The handle already owns the field, so the workspace is freed by its destructor if a
        // later step throws.
        checkCudaError(api_, api_.malloc(&handle->stats, handle->statsBytes));
    }
    // Binding comes after the layout step because bind records the output's current layout;
    // recorded earlier, a former layout would make updateSoftmaxHandle refuse the handle. The
    // order also fixes the indices runSoftmax uses, 0 for the output and 1 for the input.
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

// A handle that is gone gives false rather than an exception. One built in place with an empty
// input reference matches only when the input is empty again.
template <typename T>
bool CudaModule<T>::updateSoftmaxHandle(DnnHandleRef handle, DnnMemoryRef output,
                                        DnnMemoryRef input) {
    const auto held = lockHandle<SoftmaxHandle>(handle);
    return held && held->isBoundTo<T>({output, input});
}

// Geometry, mode and workspace come from the handle, while the memories are locked afresh for each
// run. A destroyed handle is a logic error here, whereas a vanished memory raises NodraDnnError
// from lockBound.
template <typename T>
void CudaModule<T>::runSoftmax(DnnHandleRef handle) {
    const auto held = lockHandle<SoftmaxHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->inPlace ? nullptr : held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    // The layout is set again on each run, since the output may have changed layout after the
    // handle was created.
    if (input)
        output->setLayout(kLayoutNchw);
    else if (output->layout() != kLayoutNchw)
        output->convertLayout();
    // In place, source and destination are the same buffer.
    const CudaMemory<T>& source = input ? input->getInLayout(kLayoutNchw) : *output;
    checkCudaError(
        api_, kernels::launchSoftmax(output->elementCount(), source.kernelData(), held->rows.inner,
                                     held->rows.extent, uint32_t(warpSize_),
                                     static_cast<KernelElement<T>*>(held->stats),
                                     output->kernelData(), held->mode));
    // Device work is queued on a stream, so only profiling waits for it to finish; otherwise the
    // status checked above is that of the launch.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_SOFTMAX_GROUP(T)                                                               \
    template bool CudaModule<T>::isSoftmaxSupported(                                              \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, int32_t, bool);            \
    template DnnHandleRef CudaModule<T>::createSoftmaxHandle(DnnMemoryRef, DnnMemoryRef, int32_t, \
                                                             int32_t, bool);                      \
    template bool CudaModule<T>::updateSoftmaxHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef);   \
    template void CudaModule<T>::runSoftmax(DnnHandleRef);
// The member templates are defined in this source file, so both element types must be instantiated
// here for other files to link against them.
NODRA_CUDA_SOFTMAX_GROUP(float)
NODRA_CUDA_SOFTMAX_GROUP(CudaHalf)
#undef NODRA_CUDA_SOFTMAX_GROUP

}  // namespace nodra::dnn::cuda
