// The gather family's launchers on the host: loops over the items, in both element
// types.
#include "dnn/cuda/kernels/gather.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// The loop only numbers the calls; gatherRun finds the positions and writes the output from the
// strides and counts, which stay the same for every call.
template <typename E>
cudaError_t gather(uint64_t n, const E* data, E* output, const E* indices, uint32_t axisLength,
                   const uint3& dataStrides, const uint3& counts) {
    // The call number is narrowed to 32 bits here, as in the other loops below, so n must not
    // exceed 2^32.
    for (uint64_t i = 0; i < n; ++i)
        gatherRun(uint32_t(i), data, output, indices, axisLength, dataStrides, counts);
    return cudaSuccess;
}

// Takes no counts, unlike gather: gatherScalar has only the axis length and the data strides to
// work from.
template <typename E>
cudaError_t gatherScalarLoop(uint64_t n, const E* data, E* output, const E* indices,
                             uint32_t axisLength, const uint3& dataStrides) {
    for (uint64_t i = 0; i < n; ++i)
        gatherScalar(uint32_t(i), data, output, indices, axisLength, dataStrides);
    return cudaSuccess;
}

// The geometry travels as one record, passed by reference and shared unchanged by all items, so
// the loop needs no separate strides or counts.
template <typename E>
cudaError_t gatherElements(uint64_t n, const E* data, E* output, const E* indices,
                           const AxisElementRecords& r) {
    for (uint64_t i = 0; i < n; ++i) gatherElement(uint32_t(i), data, output, indices, r);
    return cudaSuccess;
}

// Has the same shape as gatherElements but takes its own record type; the two records are not
// interchangeable.
template <typename E>
cudaError_t gatherND(uint64_t n, const E* data, E* output, const E* indices,
                     const GatherNDRecords& r) {
    for (uint64_t i = 0; i < n; ++i) gatherNDElement(uint32_t(i), data, output, indices, r);
    return cudaSuccess;
}

}  // namespace

// The launchers take their records by pointer and dereference them before any loop starts, so
// these must be valid even when n is 0.
cudaError_t launchGatherForward(uint64_t n, const float* data, float* output, const float* indices,
                                uint32_t axisLength, const uint3* dataStrides,
                                const uint3* counts) {
    return gather(n, data, output, indices, axisLength, *dataStrides, *counts);
}
// The indices have the element type of the data. A __half holds every integer exactly only up to
// 2048, so an index of 2049 cannot be stored as such; in float the same limit is 16777216.
cudaError_t launchGatherForward(uint64_t n, const __half* data, __half* output,
                                const __half* indices, uint32_t axisLength,
                                const uint3* dataStrides, const uint3* counts) {
    return gather(n, data, output, indices, axisLength, *dataStrides, *counts);
}
cudaError_t launchGatherForwardScalar(uint64_t n, const float* data, float* output,
                                      const float* indices, uint32_t axisLength,
                                      const uint3* dataStrides) {
    return gatherScalarLoop(n, data, output, indices, axisLength, *dataStrides);
}
// Without a counts argument this overload set stays apart from launchGatherForward, and the caller
// decides which of the two to use; nothing here tests whether the index is a scalar.
cudaError_t launchGatherForwardScalar(uint64_t n, const __half* data, __half* output,
                                      const __half* indices, uint32_t axisLength,
                                      const uint3* dataStrides) {
    return gatherScalarLoop(n, data, output, indices, axisLength, *dataStrides);
}
cudaError_t launchGatherElementsForward(uint64_t n, const float* data, float* output,
                                        const float* indices, const AxisElementRecords* r) {
    return gatherElements(n, data, output, indices, *r);
}
cudaError_t launchGatherElementsForward(uint64_t n, const __half* data, __half* output,
                                        const __half* indices, const AxisElementRecords* r) {
    return gatherElements(n, data, output, indices, *r);
}
// The record is passed through untouched, so whoever fills it must make it match the shapes behind
// data, indices and output; the loop compares nothing.
cudaError_t launchGatherNDForward(uint64_t n, const float* data, float* output,
                                  const float* indices, const GatherNDRecords* r) {
    return gatherND(n, data, output, indices, *r);
}
cudaError_t launchGatherNDForward(uint64_t n, const __half* data, __half* output,
                                  const __half* indices, const GatherNDRecords* r) {
    return gatherND(n, data, output, indices, *r);
}

}  // namespace nodra::dnn::cuda::kernels
