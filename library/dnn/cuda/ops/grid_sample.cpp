// The GridSample group of the CUDA module (ops/grid_sample.h).
#include "dnn/cuda/ops/grid_sample.h"

#include "dnn/cuda/kernels/grid_sample.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Serves grid sampling through a handle that is filled once and then run many times. Creation
// copies extents and attributes into the handle and binds the three memories; the update only
// compares bindings, and a run passes the stored values with fresh device pointers to the kernel
// launch. The support query and creation test the same predicate, so a combination the query
// refuses also makes creation throw. Creation, update and run must agree on the binding order
// output, input, grid, which the run reads back as slots 0, 1 and 2.
bool isGridSampleSupportedBy(int32_t spatialRank, int32_t mode) {
    return spatialRank == 2 || (spatialRank == 3 && mode != 2);
}

// Only the spatial rank and the mode decide; the shapes and the other attributes are ignored. Rank
// 2 with mode 2 is accepted, rank 3 with mode 2 is not.
template <typename T>
bool CudaModule<T>::isGridSampleSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                          const DnnShapeDescriptor*, int32_t, int32_t,
                                          int32_t spatialRank, int32_t, int32_t mode, int32_t) {
    return isGridSampleSupportedBy(spatialRank, mode);
}

template <typename T>
DnnHandleRef CudaModule<T>::createGridSampleHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                   DnnMemoryRef grid, int32_t n, int32_t c,
                                                   int32_t spatialRank, const int32_t* outputDims,
                                                   const int32_t* inputDims, int32_t alignCorners,
                                                   int32_t mode, int32_t paddingMode) {
    // Tested before the output's layout is touched or a handle is made, so a refused call changes
    // nothing.
    if (!isGridSampleSupportedBy(spatialRank, mode))
        throw util::exceptions::NodraDnnError("Cuda error. Unsupported grid sample.");
    lockMemory(output)->setLayout(kLayoutNchw);
    auto handle = std::make_shared<GridSampleHandle>();
    handle->batch = n;
    handle->channels = c;
    handle->spatialRank = uint32_t(spatialRank);
    // Copies the extents, so the caller's arrays need not outlive the call. Both must hold at
    // least spatialRank entries.
    handle->outputSpatial.assign(outputDims, outputDims + spatialRank);
    handle->inputSpatial.assign(inputDims, inputDims + spatialRank);
    handle->alignCorners = alignCorners;
    handle->mode = mode;
    handle->paddingMode = paddingMode;
    handle->bind<T>({output, input, grid});
    return registerHandle(handle);
}

// An expired handle gives false here, where the run throws. Extents and attributes are not
// compared, only the memories.
template <typename T>
bool CudaModule<T>::updateGridSampleHandle(DnnHandleRef handle, DnnMemoryRef output,
                                           DnnMemoryRef input, DnnMemoryRef grid) {
    const auto held = lockHandle<GridSampleHandle>(handle);
    return held && held->isBoundTo<T>({output, input, grid});
}

template <typename T>
void CudaModule<T>::runGridSample(DnnHandleRef handle) {
    const auto held = lockHandle<GridSampleHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1), grid = held->lockBound<T>(2);
    const DeviceScope scope(api_, device_);
    // Set before kernelData() is taken below, so the pointer belongs to the layout the kernel
    // writes.
    output->setLayout(kLayoutNchw);
    const CudaMemory<T>& g = grid->getInLayout(kLayoutNchw);
    const CudaMemory<T>& x = input->getInLayout(kLayoutNchw);
    const GridSampleHandle& h = *held;
    checkCudaError(api_, kernels::launchGridSampleForward(
                             output->kernelData(), x.kernelData(), g.kernelData(), h.batch,
                             h.channels, int(h.spatialRank), h.outputSpatial.data(),
                             h.inputSpatial.data(), h.alignCorners, h.mode, h.paddingMode));
    // The launch is asynchronous; without profiling the run returns while the kernel may still be
    // working.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_GRID_SAMPLE_GROUP(T)                                                           \
    template bool CudaModule<T>::isGridSampleSupported(                                           \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, \
        int32_t, int32_t, int32_t, int32_t, int32_t);                                             \
    template DnnHandleRef CudaModule<T>::createGridSampleHandle(                                  \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t, const int32_t*,      \
        const int32_t*, int32_t, int32_t, int32_t);                                               \
    template bool CudaModule<T>::updateGridSampleHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef, \
                                                        DnnMemoryRef);                            \
    template void CudaModule<T>::runGridSample(DnnHandleRef);
// The member templates are defined in this source file, so other translation units link against
// these instantiations. A changed signature has to be changed in the macro too.
NODRA_CUDA_GRID_SAMPLE_GROUP(float)
NODRA_CUDA_GRID_SAMPLE_GROUP(CudaHalf)
#undef NODRA_CUDA_GRID_SAMPLE_GROUP

}  // namespace nodra::dnn::cuda
