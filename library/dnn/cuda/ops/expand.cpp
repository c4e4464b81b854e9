// The Expand group of the CUDA module (ops/expand.h).
#include "dnn/cuda/ops/expand.h"

#include "dnn/cuda/kernels/broadcast.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// An input that broadcasts to the output, below 2^31 elements.
template <typename T>
bool CudaModule<T>::isExpandSupported(const DnnShapeDescriptor* output,
                                      const DnnShapeDescriptor* input) {
    // The input stands for both operands of a two-input sum, so the eltwise check alone decides
    // which shapes are accepted and there is no second set of broadcasting rules to keep in step.
    const DnnShapeDescriptor inputs[] = {*input, *input};
    return isEltwiseSupported(output, 2, inputs, kDnnEltwiseSum);
}

template <typename T>
DnnHandleRef CudaModule<T>::createExpandHandle(DnnMemoryRef output, DnnMemoryRef input) {
    auto handle = std::make_shared<ExpandHandle>();
    // Slot 0 is the output and slot 1 the input; runExpand locks them by these numbers, and
    // updateExpandHandle has to list them in the same order.
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateExpandHandle(DnnHandleRef handle, DnnMemoryRef output,
                                       DnnMemoryRef input) {
    const auto held = lockHandle<ExpandHandle>(handle);
    return held && held->isBoundTo<T>({output, input});
}

template <typename T>
void CudaModule<T>::runExpand(DnnHandleRef handle) {
    const auto held = lockHandle<ExpandHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    output->setLayout(kLayoutNchw);
    const std::array<uint32_t, 4> o = output->logicalDims(), s = input->logicalDims();
    // Entry 0 is the innermost axis. With an input of {1, 3, 1, 1} and an output of {4, 3, 1, 1},
    // each of the 3 source elements fills 4 neighbouring output elements.
    const uint4 out = {o[0], o[1], o[2], o[3]}, src = {s[0], s[1], s[2], s[3]};
    const CudaMemory<T>& source = input->getInLayout(kLayoutNchw);
    checkCudaError(api_, kernels::launchExpandForward(output->elementCount(), output->kernelData(),
                                                      source.kernelData(), &out, &src));
    // The wait happens in profile mode only; otherwise the run returns with the kernel queued on
    // the stream.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_EXPAND_GROUP(T)                                                             \
    template bool CudaModule<T>::isExpandSupported(const DnnShapeDescriptor*,                  \
                                                   const DnnShapeDescriptor*);                 \
    template DnnHandleRef CudaModule<T>::createExpandHandle(DnnMemoryRef, DnnMemoryRef);       \
    template bool CudaModule<T>::updateExpandHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef); \
    template void CudaModule<T>::runExpand(DnnHandleRef);
// The templates are defined in this source file, so other files can link only to the members
// instantiated here; a new member of the group needs a line in the macro.
NODRA_CUDA_EXPAND_GROUP(float)
NODRA_CUDA_EXPAND_GROUP(CudaHalf)
#undef NODRA_CUDA_EXPAND_GROUP

}  // namespace nodra::dnn::cuda
