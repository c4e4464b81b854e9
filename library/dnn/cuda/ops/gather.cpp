// The Gather, GatherElements and GatherND groups of the CUDA module (ops/gather.h).
#include "dnn/cuda/ops/gather.h"

#include "dnn/cuda/kernels/gather.h"
#include "dnn/cuda/ops/nchw_run.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

namespace {

// Half precision has 11 significant bits: it holds 2047 and 2048 exactly, but 2049 rounds to 2048
// and would select a different element. The float module passes for every extent.
bool halfExact(bool half, uint32_t extent) { return !half || extent <= kHalfExactIndexExtent; }

}  // namespace

// The four axes fold into three: those inside the indexed axis, the axis itself and those outside
// it. Data {4, 3, 2, 1} at position 1 with 5 indices gives inner 4, outer 2 and axis length 3, so
// data strides {1, 4, 12}, counts {4, 5, 2}, output strides {1, 4, 20} and 10 items, each standing
// for a run of 4 elements.
GatherPlan gatherPlan(const Dims4& data, uint64_t indexCount, int position) {
    uint32_t inner = 1, outer = 1;
    for (int a = 0; a < 4; ++a) {
        if (a < position) inner *= data[a];
        if (a > position) outer *= data[a];
    }
    // The index count is narrowed to 32 bits, which loses nothing for indices that passed
    // isGatherSupported, since that bounds them below 2^31 elements.
    const uint32_t axisLength = data[position], m = uint32_t(indexCount);
    GatherPlan p;
    p.dataStrides = {1, inner, inner * axisLength};
    p.counts = {inner, m, outer};
    p.outputStrides = {1, inner, inner * m};
    p.axisLength = axisLength;
    // With one index and nothing outside the axis, the usual count would be a single item covering
    // all the inner elements. Counting the inner elements instead spreads the work: data {1000, 8,
    // 1, 1} at position 1 gives 1000 items rather than 1.
    p.scalar = m == 1 && outer == 1;
    p.items = p.scalar ? uint64_t(inner) : uint64_t(outer) * m;
    return p;
}

kernels::AxisElementRecords axisElementPlan(const Dims4& indexed, const Dims4& walked,
                                            uint32_t rank, int position) {
    OnnxDims d = onnxDims(indexed, rank);
    const OnnxDims w = onnxDims(walked, rank);
    // Positions count from the innermost axis and ONNX entries from the outermost, hence the
    // reversal. The position must be below the rank, or this unsigned subtraction wraps and
    // indexes past the arrays.
    const uint32_t a = rank - 1 - uint32_t(position);
    kernels::AxisElementRecords r{};
    r.axisLength = d.extent[a];
    r.axisStride = d.stride[a];
    // The axis stride is saved before it is cleared. Clearing it keeps the walked coordinate along
    // the axis out of the element's offset, where the index value times axisStride takes its
    // place. Indexed dims {4, 3, 2, 1} of rank 3 at position 1 have strides {12, 4, 1, 0}; the
    // record gets axisStride 4 and indexedStrides {12, 0, 1, 0}.
    d.stride[a] = 0;
    r.indexedStrides = recordOf(d.stride);
    r.walkedExtents = recordOf(w.extent);
    r.walkedStrides = recordOf(w.stride);
    return r;
}

// Axes split into batch axes, then tupleLength indexed axes, then the slice copied whole. Data {5,
// 4, 3, 2} of rank 4 with tuples of 2 at position 2 has one batch axis: batchSize 2, batchStride
// 60, slice 5, indexed extents {3, 4, 1, 1} and strides {20, 5, 0, 0}. An output of 70 elements
// then means 70 / (2 * 5) = 7 tuples per batch.
GatherNDPlan gatherNDPlan(const Dims4& data, uint32_t rank, uint32_t tupleLength, int position,
                          uint64_t outputCount) {
    const OnnxDims d = onnxDims(data, rank);
    const uint32_t b = rank - 1 - uint32_t(position);
    GatherNDPlan p{};
    p.batchDims = b;
    p.batchSize = 1;
    uint32_t batchStride = 1, slice = 1;
    for (uint32_t j = 0; j < rank; ++j) {
        if (j < b)
            p.batchSize *= d.extent[j];
        else
            batchStride *= d.extent[j];
        if (j >= b + tupleLength) slice *= d.extent[j];
    }
    uint32_t extents[4] = {1, 1, 1, 1}, strides[4] = {0, 0, 0, 0};
    // Unused entries keep extent 1 and stride 0, so they add nothing to an offset. The second
    // condition keeps the reads inside the four-entry arrays.
    for (uint32_t k = 0; k < tupleLength && b + k < 4; ++k) {
        extents[k] = d.extent[b + k];
        strides[k] = d.stride[b + k];
    }
    kernels::GatherNDRecords& r = p.records;
    r.indexedExtents = recordOf(extents);
    r.indexedStrides = recordOf(strides);
    r.batchStride = batchStride;
    r.sliceSize = slice;
    const uint64_t perTuple = uint64_t(p.batchSize) * slice;
    // A zero extent in a batch or slice axis makes the divisor zero; the tuple count is then 0
    // instead of a division by zero.
    r.tupleCount = perTuple == 0 ? 0 : uint32_t(outputCount / perTuple);
    r.tupleLength = tupleLength;
    return p;
}

// ---- Gather: an axis bit inside the data's rank, an axis of at least one element
// (at most 2048 in the half module), records below 2^31 elements.
template <typename T>
bool CudaModule<T>::isGatherSupported(const DnnShapeDescriptor* output,
                                      const DnnShapeDescriptor* data,
                                      const DnnShapeDescriptor* indices, int32_t axis) {
    const int position = axisPositionOfBit(axis);
    // The negative test has to come first, because -1 cast to unsigned would be a huge position.
    // Passing it also makes the position a valid subscript for the dims below.
    if (position < 0 || uint32_t(position) >= rankOf(data->dims)) return false;
    if (!fitsKernelIndex(output->dims) || !fitsKernelIndex(data->dims) ||
        !fitsKernelIndex(indices->dims))
        return false;
    return halfExact(sizeof(T) == 2, dimsOf(data->dims)[size_t(position)]);
}

template <typename T>
DnnHandleRef CudaModule<T>::createGatherHandle(DnnMemoryRef output, DnnMemoryRef data,
                                               DnnMemoryRef indices, int32_t axis) {
    const auto d = lockMemory(data);
    const auto ix = lockMemory(indices);
    lockMemory(output)->setLayout(kLayoutNchw);
    const int position = axisPositionOfBit(axis);
    if (position < 0) return {};
    // The plan is const in the handle and comes from the shapes at this moment, so a later change
    // of shape does not reach the launch; it takes a new handle.
    const std::shared_ptr<GatherHandle> handle =
        std::make_shared<GatherHandle>(gatherPlan(d->logicalDims(), ix->elementCount(), position));
    handle->bind<T>({output, data, indices});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateGatherHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef data,
                                       DnnMemoryRef indices) {
    const auto held = lockHandle<GatherHandle>(handle);
    return held && held->isBoundTo<T>({output, data, indices});
}

template <typename T>
void CudaModule<T>::runGather(DnnHandleRef handle) {
    // The input list keeps the slot numbers of bind: in[1] is the data and in[2] the indices. The
    // lambda returns the launch's status to runNchw. The scalar kernel takes no counts, as its
    // item number already is the inner element.
    runNchw<GatherHandle>(handle, [](const GatherHandle& held, CudaMemory<T>& output,
                                     const std::vector<const CudaMemory<T>*>& in) {
        const GatherPlan& p = held.plan;
        return p.scalar ? kernels::launchGatherForwardScalar(
                              p.items, in[1]->kernelData(), output.kernelData(),
                              in[2]->kernelData(), p.axisLength, &p.dataStrides)
                        : kernels::launchGatherForward(p.items, in[1]->kernelData(),
                                                       output.kernelData(), in[2]->kernelData(),
                                                       p.axisLength, &p.dataStrides, &p.counts);
    });
}

// ---- GatherElements: data and indices of one rank, the axis inside it.
template <typename T>
bool CudaModule<T>::isGatherElementsSupported(const DnnShapeDescriptor* output,
                                              const DnnShapeDescriptor* data,
                                              const DnnShapeDescriptor* indices, int32_t axis) {
    const int position = axisPositionOfBit(axis);
    const uint32_t rank = rankOf(data->dims);
    // All three ranks must agree because creation puts data and output into ONNX order with one
    // shared rank; with different ranks their axes would be paired wrongly.
    if (position < 0 || uint32_t(position) >= rank || rankOf(indices->dims) != rank ||
        rankOf(output->dims) != rank)
        return false;
    if (!fitsKernelIndex(output->dims) || !fitsKernelIndex(data->dims) ||
        !fitsKernelIndex(indices->dims))
        return false;
    return halfExact(sizeof(T) == 2, dimsOf(data->dims)[size_t(position)]);
}

template <typename T>
DnnHandleRef CudaModule<T>::createGatherElementsHandle(DnnMemoryRef output, DnnMemoryRef data,
                                                       DnnMemoryRef indices, int32_t axis) {
    const auto d = lockMemory(data);
    const auto o = lockMemory(output);
    lockMemory(indices);
    o->setLayout(kLayoutNchw);
    const int position = axisPositionOfBit(axis);
    const uint32_t rank = o->rank() < 1 ? 1 : o->rank();
    if (position < 0 || uint32_t(position) >= rank) return {};
    const std::shared_ptr<GatherElementsHandle> handle = std::make_shared<GatherElementsHandle>(
        axisElementPlan(d->logicalDims(), o->logicalDims(), rank, position));
    handle->bind<T>({output, data, indices});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateGatherElementsHandle(DnnHandleRef handle, DnnMemoryRef output,
                                               DnnMemoryRef data, DnnMemoryRef indices) {
    const auto held = lockHandle<GatherElementsHandle>(handle);
    return held && held->isBoundTo<T>({output, data, indices});
}

template <typename T>
void CudaModule<T>::runGatherElements(DnnHandleRef handle) {
    runNchw<GatherElementsHandle>(
        handle, [](const GatherElementsHandle& held, CudaMemory<T>& output,
                   const std::vector<const CudaMemory<T>*>& in) {
            // One item per output element: the walked extents in the records turn the item number
            // into coordinates, so the count has to match the output the records were built from.
            return kernels::launchGatherElementsForward(output.elementCount(), in[1]->kernelData(),
                                                        output.kernelData(), in[2]->kernelData(),
                                                        &held.records);
        });
}

// ---- GatherND: tuples of 1 to (rank - batch axes) coordinates, each indexed axis at
// most 2048 long in the half module.
template <typename T>
bool CudaModule<T>::isGatherNDSupported(const DnnShapeDescriptor* output,
                                        const DnnShapeDescriptor* data,
                                        const DnnShapeDescriptor* indices, int32_t axis) {
    const int position = axisPositionOfBit(axis);
    const uint32_t rank = rankOf(data->dims);
    if (position < 0 || uint32_t(position) >= rank) return false;
    if (!fitsKernelIndex(output->dims) || !fitsKernelIndex(data->dims) ||
        !fitsKernelIndex(indices->dims))
        return false;
    // The innermost extent of the indices is the tuple length. From the axis at the position
    // inward there are position + 1 axes, so position 2 allows 1 to 3 coordinates.
    const uint32_t k = uint32_t(indices->dims.x);
    if (k < 1 || k > uint32_t(position) + 1) return false;
    const Dims4 dims = dimsOf(data->dims);
    // Indexed axes run inward from the position: with position 2 and tuples of 2 these are dims[2]
    // and dims[1]. The bound on k above keeps the subscript from going below 0.
    for (uint32_t j = 0; j < k; ++j)
        if (!halfExact(sizeof(T) == 2, dims[size_t(position) - j])) return false;
    return true;
}

template <typename T>
DnnHandleRef CudaModule<T>::createGatherNDHandle(DnnMemoryRef output, DnnMemoryRef data,
                                                 DnnMemoryRef indices, int32_t axis) {
    const auto d = lockMemory(data);
    const auto o = lockMemory(output);
    const auto ix = lockMemory(indices);
    o->setLayout(kLayoutNchw);
    const int position = axisPositionOfBit(axis);
    const uint32_t rank = d->rank() < 1 ? 1 : d->rank(), k = ix->logicalDims()[0];
    // The same limits as in the support check, applied to the memories' own shapes, because
    // gatherNDPlan subtracts and indexes without testing. A failure gives an empty handle.
    if (position < 0 || uint32_t(position) >= rank || k < 1 || k > uint32_t(position) + 1)
        return {};
    const std::shared_ptr<GatherNDHandle> handle = std::make_shared<GatherNDHandle>(
        gatherNDPlan(d->logicalDims(), rank, k, position, o->elementCount()));
    handle->bind<T>({output, data, indices});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateGatherNDHandle(DnnHandleRef handle, DnnMemoryRef output,
                                         DnnMemoryRef data, DnnMemoryRef indices) {
    const auto held = lockHandle<GatherNDHandle>(handle);
    return held && held->isBoundTo<T>({output, data, indices});
}

template <typename T>
void CudaModule<T>::runGatherND(DnnHandleRef handle) {
    runNchw<GatherNDHandle>(handle, [](const GatherNDHandle& held, CudaMemory<T>& output,
                                       const std::vector<const CudaMemory<T>*>& in) {
        // Only the records go to the kernel; batchSize and batchDims stay behind in the plan.
        return kernels::launchGatherNDForward(output.elementCount(), in[1]->kernelData(),
                                              output.kernelData(), in[2]->kernelData(),
                                              &held.plan.records);
    });
}

// The groups' members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_GATHER_GROUP(T, Name)                                                           \
    template bool CudaModule<T>::is##Name##Supported(                                              \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t); \
    template DnnHandleRef CudaModule<T>::create##Name##Handle(DnnMemoryRef, DnnMemoryRef,          \
                                                              DnnMemoryRef, int32_t);              \
    template bool CudaModule<T>::update##Name##Handle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef,    \
                                                      DnnMemoryRef);                               \
    template void CudaModule<T>::run##Name(DnnHandleRef);
#define NODRA_CUDA_GATHER_GROUPS(T)            \
    NODRA_CUDA_GATHER_GROUP(T, Gather)         \
    NODRA_CUDA_GATHER_GROUP(T, GatherElements) \
    NODRA_CUDA_GATHER_GROUP(T, GatherND)
// Each line instantiates support check, creation, update and run for the three operations of one
// module; a signature changed above must be changed in the macro too.
NODRA_CUDA_GATHER_GROUPS(float)
NODRA_CUDA_GATHER_GROUPS(CudaHalf)
#undef NODRA_CUDA_GATHER_GROUPS
#undef NODRA_CUDA_GATHER_GROUP

}  // namespace nodra::dnn::cuda
