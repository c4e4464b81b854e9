// The Cast group of the CUDA module (ops/cast.h).
#include "dnn/cuda/ops/cast.h"

#include "dnn/cuda/kernels/cast.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// The nine integer and boolean targets and the float and float16 ones (a float to
// float Cast is a copy on the module rather than a trip through the CPU), below 2^31
// elements (the kernels index in 32 bits).
template <typename T>
bool CudaModule<T>::isCastSupported(const DnnShapeDescriptor* output, const DnnShapeDescriptor*,
                                    int32_t targetType) {
    const DimXYZW& d = output->dims;
    return kernels::isCastTarget(targetType) && int64_t(d.x) * d.y * d.z * d.w < (int64_t{1} << 31);
}

template <typename T>
DnnHandleRef CudaModule<T>::createCastHandle(DnnMemoryRef output, DnnMemoryRef input,
                                             int32_t targetType) {
    auto handle = std::make_shared<CastHandle>(targetType);
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateCastHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input) {
    const auto held = lockHandle<CastHandle>(handle);
    return held && held->isBoundTo<T>({output, input});
}

template <typename T>
void CudaModule<T>::runCast(DnnHandleRef handle) {
    const auto held = lockHandle<CastHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    checkCudaError(api_, kernels::launchCastForward(output->elementCount(), output->kernelData(),
                                                    input->kernelData(), held->target));
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_CAST_GROUP(T)                                                                \
    template bool CudaModule<T>::isCastSupported(const DnnShapeDescriptor*,                     \
                                                 const DnnShapeDescriptor*, int32_t);           \
    template DnnHandleRef CudaModule<T>::createCastHandle(DnnMemoryRef, DnnMemoryRef, int32_t); \
    template bool CudaModule<T>::updateCastHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef);    \
    template void CudaModule<T>::runCast(DnnHandleRef);
NODRA_CUDA_CAST_GROUP(float)
NODRA_CUDA_CAST_GROUP(CudaHalf)
#undef NODRA_CUDA_CAST_GROUP

}  // namespace nodra::dnn::cuda
