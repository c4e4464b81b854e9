// The Slice and Pad groups of the CUDA module (ops/slice_pad.h).
#include "dnn/cuda/ops/slice_pad.h"

#include "dnn/cuda/kernels/slice_pad.h"
#include "dnn/cuda/ops/nchw_run.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

namespace {

// Strides in elements with W innermost: dims {4, 3, 2, 1} give {1, 4, 12, 24}. The extent of N
// enters no stride.
uint4 stridesOf(const Dims4& d) { return {1, d[0], d[0] * d[1], d[0] * d[1] * d[2]}; }
// The cast to signed keeps the values for extents below 2^31, which the support check's size limit
// provides for nonempty shapes.
int4 extentsOf(const Dims4& d) {
    return {int32_t(d[0]), int32_t(d[1]), int32_t(d[2]), int32_t(d[3])};
}

}  // namespace

// `starts` and `steps` hold `rank` entries each, outermost axis first, while the dims run from W
// outwards. `plan` is written only on success. Starts are taken as they are: a negative one, which
// ONNX counts from the end, has to be resolved by the caller.
bool slicePlan(const Dims4& output, const Dims4& input, uint32_t rank, const int32_t* starts,
               const int32_t* steps, SlicePlan* plan) {
    // Axes beyond the rank keep start 0 and step 1. The rank test guards the four-entry arrays
    // against the loop below.
    int32_t s[4] = {0, 0, 0, 0}, t[4] = {1, 1, 1, 1};
    if (rank > 4) return false;
    for (uint32_t k = 0; k < rank; ++k) {
        // Reverses the order: rank 3 with starts {5, 6, 7} gives s = {7, 6, 5, 0}.
        s[k] = starts[rank - 1 - k];
        t[k] = steps[rank - 1 - k];
    }
    for (int k = 0; k < 4; ++k) {
        // Coordinates along an axis run in one direction, so if the first and the last lie inside
        // the input, those between do too. With start 9, step -3 and input extent 10, an output
        // extent of 4 ends at 0 and passes, while 5 ends at -3 and fails. The 64-bit arithmetic
        // keeps step times extent from overflowing.
        const int64_t first = s[k], last = s[k] + int64_t(t[k]) * (int64_t(output[size_t(k)]) - 1);
        const int64_t extent = input[size_t(k)];
        if (output[size_t(k)] == 0 || first < 0 || first >= extent || last < 0 || last >= extent)
            return false;
    }
    *plan = {{s[0], s[1], s[2], s[3]}, {t[0], t[1], t[2], t[3]}};
    return true;
}

// ---- Slice: a window inside the input, records below 2^31 elements.
template <typename T>
bool CudaModule<T>::isSliceSupported(const DnnShapeDescriptor* output,
                                     const DnnShapeDescriptor* input, const int32_t* starts,
                                     const int32_t* steps) {
    // The plan is computed only for its verdict and dropped; createSliceHandle works it out again
    // from the memories.
    SlicePlan plan;
    return fitsKernelIndex(output->dims) && fitsKernelIndex(input->dims) &&
           slicePlan(dimsOf(output->dims), dimsOf(input->dims), rankOf(output->dims), starts, steps,
                     &plan);
}

template <typename T>
DnnHandleRef CudaModule<T>::createSliceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                              const int32_t* starts, const int32_t* steps) {
    const auto o = lockMemory(output);
    const auto in = lockMemory(input);
    o->setLayout(kLayoutNchw);
    SlicePlan plan;
    // The same window test as in the support check, so a window outside the input gives an empty
    // reference instead of a handle. A scalar counts as rank 1, so one start and one step are read
    // even then. The plan holds copies, and the caller's arrays may go after the call.
    if (!slicePlan(o->logicalDims(), in->logicalDims(), o->rank() < 1 ? 1 : o->rank(), starts,
                   steps, &plan))
        return {};
    auto handle = std::make_shared<SliceHandle>(plan);
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

// Starts and steps are not compared: a different window over the same memories needs a new handle.
template <typename T>
bool CudaModule<T>::updateSliceHandle(DnnHandleRef handle, DnnMemoryRef output,
                                      DnnMemoryRef input) {
    const auto held = lockHandle<SliceHandle>(handle);
    return held && held->isBoundTo<T>({output, input});
}

template <typename T>
void CudaModule<T>::runSlice(DnnHandleRef handle) {
    runNchw<SliceHandle>(handle, [](const SliceHandle& held, CudaMemory<T>& output,
                                    const std::vector<const CudaMemory<T>*>& in) {
        // The strides come from the memories at each run, while the window comes from the plan
        // fixed at creation.
        const uint4 inStrides = stridesOf(in[1]->logicalDims());
        const uint4 outStrides = stridesOf(output.logicalDims());
        return kernels::launchSliceForward(output.elementCount(), in[1]->kernelData(),
                                           output.kernelData(), &inStrides, &outStrides,
                                           &held.plan.starts, &held.plan.steps);
    });
}

// ---- Pad: modes 0 to 2, up to four padded axes (an even pads count of at most 8),
// a fill value in constant mode, records below 2^31 elements.
template <typename T>
bool CudaModule<T>::isPadSupported(const DnnShapeDescriptor* output,
                                   const DnnShapeDescriptor* input, const DnnShapeDescriptor* pads,
                                   const DnnShapeDescriptor* value, int32_t mode) {
    if (mode != kernels::kPadConstant && mode != kernels::kPadReflect && mode != kernels::kPadEdge)
        return false;
    // ONNX pads hold a begin and an end for each axis, so the count is even and 8 entries cover
    // four axes. A count of 0 passes and pads no axis. The amounts lie in the pads memory and are
    // not examined here.
    if (pads->absent || pads->dims.count % 2 != 0 || pads->dims.count > 8) return false;
    // Only constant mode reads a fill value; the other two take their elements from the input, so
    // for them it may be absent.
    if (mode == kernels::kPadConstant && (value->absent || value->dims.count < 1)) return false;
    return fitsKernelIndex(output->dims) && fitsKernelIndex(input->dims);
}

// The fill value is bound without being locked, as it may be absent; it then reaches runPad as a
// null in[3].
template <typename T>
DnnHandleRef CudaModule<T>::createPadHandle(DnnMemoryRef output, DnnMemoryRef input,
                                            DnnMemoryRef pads, DnnMemoryRef value, int32_t mode) {
    lockMemory(input);
    lockMemory(pads);
    lockMemory(output)->setLayout(kLayoutNchw);
    auto handle = std::make_shared<PadHandle>(mode);
    handle->bind<T>({output, input, pads, value});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updatePadHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef input,
                                    DnnMemoryRef pads, DnnMemoryRef value) {
    const auto held = lockHandle<PadHandle>(handle);
    return held && held->isBoundTo<T>({output, input, pads, value});
}

template <typename T>
void CudaModule<T>::runPad(DnnHandleRef handle) {
    runNchw<PadHandle>(handle, [](const PadHandle& held, CudaMemory<T>& output,
                                  const std::vector<const CudaMemory<T>*>& in) {
        const uint64_t pairs = in[2] ? in[2]->elementCount() / 2 : 0;
        // Creation tests neither the pads count nor the fill value, so the run does it before the
        // kernel reads them. Six pads make 3 pairs and pass; ten make 5 and throw.
        if (!in[2] || pairs > 4 || (held.mode == kernels::kPadConstant && !in[3]))
            throw util::exceptions::NodraDnnError(
                "The pad handle's pads or fill value are missing.");
        const int4 inExtents = extentsOf(in[1]->logicalDims());
        const int4 outExtents = extentsOf(output.logicalDims());
        // The pads go to the kernel as a memory, so their contents can change between runs without
        // a new handle; only the number of pairs is worked out here.
        return kernels::launchPadForward(held.mode, output.elementCount(), in[1]->kernelData(),
                                         output.kernelData(), in[2]->kernelData(),
                                         in[3] ? in[3]->kernelData() : nullptr, &inExtents,
                                         &outExtents, int32_t(pairs));
    });
}

// The groups' members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_SLICE_PAD_GROUPS(T)                                                             \
    template bool CudaModule<T>::isSliceSupported(                                                 \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const int32_t*, const int32_t*);     \
    template DnnHandleRef CudaModule<T>::createSliceHandle(DnnMemoryRef, DnnMemoryRef,             \
                                                           const int32_t*, const int32_t*);        \
    template bool CudaModule<T>::updateSliceHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef);      \
    template void CudaModule<T>::runSlice(DnnHandleRef);                                           \
    template bool CudaModule<T>::isPadSupported(                                                   \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, int32_t);                                                       \
    template DnnHandleRef CudaModule<T>::createPadHandle(DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, \
                                                         DnnMemoryRef, int32_t);                   \
    template bool CudaModule<T>::updatePadHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef,         \
                                                 DnnMemoryRef, DnnMemoryRef);                      \
    template void CudaModule<T>::runPad(DnnHandleRef);
// Both element types are needed, as the definitions above are visible in this source file alone; a
// member missing from the macro would show up as an unresolved symbol at link time.
NODRA_CUDA_SLICE_PAD_GROUPS(float)
NODRA_CUDA_SLICE_PAD_GROUPS(CudaHalf)
#undef NODRA_CUDA_SLICE_PAD_GROUPS

}  // namespace nodra::dnn::cuda
