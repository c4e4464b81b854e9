// The Resize group of the CUDA module (ops/resize.h).
#include "dnn/cuda/ops/resize.h"

#include "dnn/cuda/kernels/resize.h"
#include "dnn/cuda/ops/gather.h"
#include "dnn/cuda/ops/nchw_run.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

namespace {

// The engine's nearest rounding codes the table takes.
constexpr int32_t kNearestUpsample = 0, kNearestFloor = 3, kNearestCeil = 4;

}  // namespace

// A rank-2 shape with x == 4 is read as four bytes per factor, so y is the count: a 3 x 4 scales
// memory gives 3, not its 12 elements. Any other shape, a rank-1 one of length 4 included, gives
// one factor per element. `bytes` is written on every call and must not be null.
uint32_t resizeFactorCount(const DimXYZW& scale, bool* bytes) {
    *bytes = scale.rank == 2 && scale.x == 4;
    return uint32_t(*bytes ? scale.y : scale.count);
}

// Drops the bytes flag and does not check the factor count. That is why runResize asks
// resizeFactorCount for the flag itself and tests the range before it launches.
ResizeKernel resizeKernel(const DimXYZW& scale, int32_t mode, int32_t coordinateMode) {
    bool bytes = false;
    return {resizeFactorCount(scale, &bytes), mode, int32_t(kLayoutNchw), coordinateMode};
}

bool resizeSupported(const DimXYZW& output, const DimXYZW& input, const DimXYZW& scale,
                     int32_t mode, int32_t nearestMode, int32_t coordinateMode) {
    bool bytes = false;
    const uint32_t factors = resizeFactorCount(scale, &bytes);
    if (factors < 1 || factors > 4 || !fitsKernelIndex(output) || !fitsKernelIndex(input))
        return false;
    // A closed range over the coordinate codes, so it depends on their numeric order. It stands
    // before the linear shortcut because that one looks at no coordinate mode.
    if (coordinateMode < kernels::kResizeHalfPixel ||
        coordinateMode > kernels::kResizeTfHalfPixelForNn)
        return false;
    if (mode == kernels::kResizeLinear) return true;
    if (mode != kernels::kResizeNearest || coordinateMode != kernels::kResizeAsymmetric)
        return false;
    // Both tests include equality, so an unchanged shape counts as growing and as shrinking. 4 x 8
    // to 8 x 4 is neither, which leaves the Upsample rounding alone.
    const bool grows =
        output.x >= input.x && output.y >= input.y && output.z >= input.z && output.w >= input.w;
    const bool shrinks =
        output.x <= input.x && output.y <= input.y && output.z <= input.z && output.w <= input.w;
    return nearestMode == kNearestUpsample || (nearestMode == kNearestFloor && grows) ||
           (nearestMode == kNearestCeil && shrinks);
}

template <typename T>
bool CudaModule<T>::isResizeSupported(const DnnShapeDescriptor* output,
                                      const DnnShapeDescriptor* input,
                                      const DnnShapeDescriptor* scale, int32_t mode,
                                      int32_t nearestMode, int32_t coordinateMode) {
    return resizeSupported(output->dims, input->dims, scale->dims, mode, nearestMode,
                           coordinateMode);
}

// Does not consult the support table. The rounding code arrives as the unnamed parameter and is
// not kept, so isResizeSupported is where it has its effect. The bind order output, input, scale
// fixes the indices 0, 1 and 2 that runResize reads.
template <typename T>
DnnHandleRef CudaModule<T>::createResizeHandle(DnnMemoryRef output, DnnMemoryRef input,
                                               DnnMemoryRef scale, int32_t mode, int32_t,
                                               int32_t coordinateMode) {
    lockMemory(input);
    lockMemory(scale);
    lockMemory(output)->setLayout(kLayoutNchw);
    auto handle = std::make_shared<ResizeHandle>(mode, coordinateMode);
    handle->bind<T>({output, input, scale});
    return registerHandle(handle);
}

// Changes nothing: it answers whether the handle can be kept for these memories. The modes are not
// compared, so new ones need a new handle.
template <typename T>
bool CudaModule<T>::updateResizeHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                       DnnMemoryRef scale) {
    const auto held = lockHandle<ResizeHandle>(handle);
    return held && held->isBoundTo<T>({output, input, scale});
}

template <typename T>
void CudaModule<T>::runResize(DnnHandleRef handle) {
    runNchw<ResizeHandle>(handle, [](const ResizeHandle& held, CudaMemory<T>& output,
                                     const std::vector<const CudaMemory<T>*>& in) {
        const CudaMemory<T>& s = *in[2];
        const Dims4 sd = s.logicalDims();
        // Rebuilds the shape from the bound memory, so that the run counts factors by the same
        // rule as the support check.
        const DimXYZW scaleShape = {int32_t(sd[0]),
                                    int32_t(sd[1]),
                                    int32_t(sd[2]),
                                    int32_t(sd[3]),
                                    int32_t(s.elementCount()),
                                    int32_t(s.rank())};
        bool bytes = false;
        resizeFactorCount(scaleShape, &bytes);
        const ResizeKernel k = resizeKernel(scaleShape, held.mode, held.coordinateMode);
        // The kernel records hold at most four factors, and creation lets any count through, so
        // the range is enforced here before the launch.
        if (k.scaleCount < 1 || k.scaleCount > 4)
            throw util::exceptions::NodraDnnError("The resize's scales hold 1 to 4 factors.");
        const Dims4 i = in[1]->logicalDims(), o = output.logicalDims();
        const kernels::ResizeRecords r = {
            {i[0], i[1], i[2], i[3]}, {o[0], o[1], o[2], o[3]}, k.scaleCount, bytes ? 1u : 0u};
        return kernels::launchResizeForward(output.elementCount(), in[1]->kernelData(),
                                            s.kernelData(), output.kernelData(), &r, k.mode,
                                            k.coordinateMode);
    });
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_RESIZE_GROUP(T)                                                                \
    template bool CudaModule<T>::isResizeSupported(                                               \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, \
        int32_t, int32_t);                                                                        \
    template DnnHandleRef CudaModule<T>::createResizeHandle(                                      \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t);                     \
    template bool CudaModule<T>::updateResizeHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef,     \
                                                    DnnMemoryRef);                                \
    template void CudaModule<T>::runResize(DnnHandleRef);
// The member templates are defined in this source file, so other translation units can link only
// to what is instantiated here. A member added to the group needs its line in the macro.
NODRA_CUDA_RESIZE_GROUP(float)
NODRA_CUDA_RESIZE_GROUP(CudaHalf)
#undef NODRA_CUDA_RESIZE_GROUP

}  // namespace nodra::dnn::cuda
