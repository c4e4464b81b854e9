// The ScatterElements and ScatterND groups of the CUDA module (ops/scatter.h).
#include "dnn/cuda/ops/scatter.h"

#include "dnn/cuda/kernels/copy.h"
#include "dnn/cuda/kernels/scatter.h"
#include "dnn/cuda/ops/nchw_run.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// The value initialization leaves any field not set below at zero. Neither k nor sliceSize is
// checked against the shape here; isScatterNDSupported does that, and creation tests only their
// ranges.
kernels::ScatterNDRecords scatterNDPlan(const Dims4& output, uint32_t rank, uint32_t k,
                                        uint32_t sliceSize) {
    const OnnxDims o = onnxDims(output, rank);
    kernels::ScatterNDRecords r{};
    r.extents = recordOf(o.extent);
    r.strides = recordOf(o.stride);
    r.tupleLength = k;
    r.sliceSize = sliceSize;
    return r;
}

namespace {

// The one list of accepted combinations, asked by the support checks and again at creation, so a
// new reduction has to be admitted here as well as in the kernels.
bool isReduction(int32_t reduction) {
    return reduction == kernels::kScatterNone || reduction == kernels::kScatterAdd ||
           reduction == kernels::kScatterMul;
}

// Compares the four extents but not the rank or the count, so shapes that differ only in their
// recorded rank pass as equal.
bool sameDims(const DimXYZW& a, const DimXYZW& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

}  // namespace

// Copies the data (its NCHW view; none without a data memory) into the output unless
// both share one storage.
template <typename T>
cudaError_t CudaModule<T>::copyScatterData(CudaMemory<T>& output, const CudaMemory<T>* data) {
    // The null test must come first, as the second test reads through `data`. In both cases the
    // output stays as it is, and the updates are combined into what it already holds.
    if (!data || data->kernelData() == output.kernelData()) return cudaSuccess;
    // The copy is flat, so equal element counts are what it needs to stay within both buffers; the
    // shapes themselves are compared in the support checks.
    if (data->elementCount() != output.elementCount())
        throw util::exceptions::NodraDnnError("The scatter's data and output differ in size.");
    return kernels::launchMemcpy(output.elementCount(), data->kernelData(), output.kernelData());
}

// ---- ScatterElements: updates and indices of one shape within the output's rank,
// the axis inside it (at most 2048 long in the half module), records below 2^31.
template <typename T>
bool CudaModule<T>::isScatterElementsSupported(const DnnShapeDescriptor* output,
                                               const DnnShapeDescriptor* data,
                                               const DnnShapeDescriptor* updates,
                                               const DnnShapeDescriptor* indices, int32_t reduction,
                                               int32_t axis) {
    // `axis` is an axis bit, not an index; a negative position means that it names no axis. The
    // sign is tested before the cast to unsigned, and a position at or past the output's rank is
    // refused.
    const int position = axisPositionOfBit(axis);
    const uint32_t rank = rankOf(output->dims);
    if (!isReduction(reduction) || position < 0 || uint32_t(position) >= rank) return false;
    // The indices need no size test of their own because they must have the updates' extents. Data
    // may be absent, but if present it has to match the output, since it is copied over whole.
    if (!fitsKernelIndex(output->dims) || !fitsKernelIndex(updates->dims) ||
        !sameDims(updates->dims, indices->dims) ||
        (!data->absent && !sameDims(data->dims, output->dims)))
        return false;
    const Dims4 o = dimsOf(output->dims), u = dimsOf(updates->dims);
    // The scatter axis is exempt, since the indices choose the target there and may repeat it. For
    // an output of W 3 and H 4 scattered along H, updates of W 3 and H 6 pass, while W 4 and H 6
    // fail because 4 > 3.
    for (size_t a = 0; a < 4; ++a)
        if (int(a) != position && u[a] > o[a]) return false;
    // The indices are stored in the module's element type. A half represents every integer exactly
    // only up to 2048, so on a longer axis neighbouring indices would merge: 2049 has no half
    // value of its own.
    return sizeof(T) == 4 || o[size_t(position)] <= kHalfExactIndexExtent;
}

// Retests only the reduction and the axis, and returns an empty reference if either is refused;
// the extents are left to isScatterElementsSupported. The data memory is optional, so it is bound
// without being locked first.
template <typename T>
DnnHandleRef CudaModule<T>::createScatterElementsHandle(DnnMemoryRef output, DnnMemoryRef data,
                                                        DnnMemoryRef updates, DnnMemoryRef indices,
                                                        int32_t reduction, int32_t axis) {
    const auto o = lockMemory(output);
    const auto u = lockMemory(updates);
    lockMemory(indices);
    o->setLayout(kLayoutNchw);
    const int position = axisPositionOfBit(axis);
    // A rank of 0 is treated as 1, so a scalar output still has one axis to scatter along.
    const uint32_t rank = o->rank() < 1 ? 1 : o->rank();
    if (!isReduction(reduction) || position < 0 || uint32_t(position) >= rank) return {};
    // The records are constant in the handle, so they describe the shapes seen at creation.
    // Another axis or reduction needs another handle, and updateScatterElementsHandle compares
    // neither.
    const std::shared_ptr<ScatterElementsHandle> handle = std::make_shared<ScatterElementsHandle>(
        axisElementPlan(o->logicalDims(), u->logicalDims(), rank, position), reduction);
    handle->bind<T>({output, data, updates, indices});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateScatterElementsHandle(DnnHandleRef handle, DnnMemoryRef output,
                                                DnnMemoryRef data, DnnMemoryRef updates,
                                                DnnMemoryRef indices) {
    const auto held = lockHandle<ScatterElementsHandle>(handle);
    return held && held->isBoundTo<T>({output, data, updates, indices});
}

template <typename T>
void CudaModule<T>::runScatterElements(DnnHandleRef handle) {
    runNchw<ScatterElementsHandle>(
        handle, [this](const ScatterElementsHandle& held, CudaMemory<T>& output,
                       const std::vector<const CudaMemory<T>*>& in) {
            // The copy has to be issued before the scatter, or it would overwrite the combined
            // updates. Its status is checked here because the lambda returns only that of the
            // scatter launch.
            checkCudaError(api_, copyScatterData(output, in[1]));
            // The launch size is the number of updates, not of output elements: output elements
            // that no index names keep the copied data.
            return kernels::launchScatterElementsForward(in[2]->elementCount(), output.kernelData(),
                                                         in[2]->kernelData(), in[3]->kernelData(),
                                                         &held.records, held.reduction);
        });
}

// ---- ScatterND: tuples of 1 to rank coordinates whose counts match the indices and
// the updates, each indexed axis at most 2048 long in the half module.
template <typename T>
bool CudaModule<T>::isScatterNDSupported(const DnnShapeDescriptor* output,
                                         const DnnShapeDescriptor* data,
                                         const DnnShapeDescriptor* updates,
                                         const DnnShapeDescriptor* indices, int32_t reduction,
                                         int32_t k, int32_t tupleCount, int32_t sliceSize) {
    const uint32_t rank = rankOf(output->dims);
    // With k bounded by the rank, the extents read below stay inside the output's axes. A tuple
    // count below 1 is refused, so an empty scatter is not supported.
    if (!isReduction(reduction) || k < 1 || uint32_t(k) > rank || tupleCount < 1) return false;
    if (!fitsKernelIndex(output->dims) || !fitsKernelIndex(updates->dims) ||
        !fitsKernelIndex(indices->dims) || (!data->absent && !sameDims(data->dims, output->dims)))
        return false;
    const OnnxDims o = onnxDims(dimsOf(output->dims), rank);
    // The tuple covers the first k axes in ONNX order and the slice is the product of the rest. An
    // output of 2 x 3 x 4 with k = 1 gives 3 * 4 = 12; with k = 3 the loop does not run and the
    // slice is one element.
    int64_t slice = 1;
    for (uint32_t j = uint32_t(k); j < rank; ++j) slice *= o.extent[j];
    // Widened to 64 bits before multiplying, so that large counts cannot wrap into a false match.
    // With the 2 x 3 x 4 output, k = 1 and 2 tuples, the indices must hold 2 elements and the
    // updates 2 * 12 = 24.
    if (slice != sliceSize || int64_t(k) * tupleCount != int64_t(indices->dims.count) ||
        int64_t(tupleCount) * sliceSize != int64_t(updates->dims.count))
        return false;
    // Only the k indexed axes are limited, since only their coordinates are read from
    // half-precision indices. An axis inside the slice may be longer than 2048.
    for (uint32_t j = 0; j < uint32_t(k); ++j)
        if (sizeof(T) == 2 && o.extent[j] > kHalfExactIndexExtent) return false;
    return true;
}

// The tuple count is not stored, as the run takes its size from the updates memory. The slice size
// is tested for being positive but is not compared with the output's extents again.
template <typename T>
DnnHandleRef CudaModule<T>::createScatterNDHandle(DnnMemoryRef output, DnnMemoryRef data,
                                                  DnnMemoryRef updates, DnnMemoryRef indices,
                                                  int32_t reduction, int32_t k, int32_t tupleCount,
                                                  int32_t sliceSize) {
    const auto o = lockMemory(output);
    lockMemory(updates);
    lockMemory(indices);
    o->setLayout(kLayoutNchw);
    const uint32_t rank = o->rank() < 1 ? 1 : o->rank();
    if (!isReduction(reduction) || k < 1 || uint32_t(k) > rank || sliceSize < 1) return {};
    const std::shared_ptr<ScatterNDHandle> handle = std::make_shared<ScatterNDHandle>(
        scatterNDPlan(o->logicalDims(), rank, uint32_t(k), uint32_t(sliceSize)), reduction);
    handle->bind<T>({output, data, updates, indices});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateScatterNDHandle(DnnHandleRef handle, DnnMemoryRef output,
                                          DnnMemoryRef data, DnnMemoryRef updates,
                                          DnnMemoryRef indices) {
    const auto held = lockHandle<ScatterNDHandle>(handle);
    return held && held->isBoundTo<T>({output, data, updates, indices});
}

template <typename T>
void CudaModule<T>::runScatterND(DnnHandleRef handle) {
    runNchw<ScatterNDHandle>(handle, [this](const ScatterNDHandle& held, CudaMemory<T>& output,
                                            const std::vector<const CudaMemory<T>*>& in) {
        // As for ScatterElements, the data must be in place before the updates are combined. in[1]
        // may be null here, which copyScatterData accepts.
        checkCudaError(api_, copyScatterData(output, in[1]));
        return kernels::launchScatterNDForward(in[2]->elementCount(), output.kernelData(),
                                               in[2]->kernelData(), in[3]->kernelData(),
                                               &held.records, held.reduction);
    });
}

// The groups' members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_SCATTER_GROUPS(T)                                                             \
    template cudaError_t CudaModule<T>::copyScatterData(CudaMemory<T>&, const CudaMemory<T>*);   \
    template bool CudaModule<T>::isScatterElementsSupported(                                     \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,         \
        const DnnShapeDescriptor*, int32_t, int32_t);                                            \
    template DnnHandleRef CudaModule<T>::createScatterElementsHandle(                            \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t);               \
    template bool CudaModule<T>::updateScatterElementsHandle(                                    \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef);                   \
    template void CudaModule<T>::runScatterElements(DnnHandleRef);                               \
    template bool CudaModule<T>::isScatterNDSupported(                                           \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,         \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, int32_t);                          \
    template DnnHandleRef CudaModule<T>::createScatterNDHandle(                                  \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,       \
        int32_t);                                                                                \
    template bool CudaModule<T>::updateScatterNDHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef, \
                                                       DnnMemoryRef, DnnMemoryRef);              \
    template void CudaModule<T>::runScatterND(DnnHandleRef);
// copyScatterData is in the list too, although it serves only the two runs: both instantiate it
// for the same element type.
NODRA_CUDA_SCATTER_GROUPS(float)
NODRA_CUDA_SCATTER_GROUPS(CudaHalf)
#undef NODRA_CUDA_SCATTER_GROUPS

}  // namespace nodra::dnn::cuda
