// The items of the gather family, shared by the device kernels (gather.cu) and the
// host launchers (host/gather.cpp): Gather (whole runs along one axis, and the scalar
// form of one index with nothing before the axis), GatherElements and GatherND on
// tensors of up to four axes. Index tensors hold values of the element type; an
// index is rounded to the nearest integer (ties to even), saturated to 32 bits, NaN
// read as 0. Elements move unchanged (the half build copies 16-bit patterns); index
// arithmetic is 32-bit.
#pragma once

#include <cmath>
#include <cstdint>

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

NODRA_HD inline int32_t indexValue(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0f) return 2147483647;
    if (v <= -2147483648.0f) return -2147483647 - 1;
    return int32_t(rintf(v));
}

// The position of index v on an axis of extent d >= 1: (v + d) mod d, the sum in
// 32-bit two's complement and the remainder unsigned, so every value lands inside.
NODRA_HD inline uint32_t wrapIndex(int32_t v, uint32_t d) { return (uint32_t(v) + d) % d; }

// Gather records (uint3, innermost first): dataStrides {1, inner, inner * axis
// length}, counts {inner, index count, outer}.
// GatherForward item i = (outer position, index): the run of `inner` elements.
template <typename E>
NODRA_HD inline void gatherRun(uint32_t i, const E* data, E* output, const E* indices,
                               uint32_t axisLength, const uint3& dataStrides, const uint3& counts) {
    const uint32_t inner = counts.x;
    if (inner == 0) return;
    const uint32_t j = i % counts.y, q = i / counts.y;
    const uint32_t w = wrapIndex(indexValue(float(indices[j])), axisLength);
    const uint32_t s = q * dataStrides.z + w * dataStrides.y, t = i * inner;
    for (uint32_t k = 0; k < inner; ++k) output[t + k] = data[s + k];
}

// GatherForwardScalar: one index, outer 1; item i is output element i.
template <typename E>
NODRA_HD inline void gatherScalar(uint32_t i, const E* data, E* output, const E* indices,
                                  uint32_t axisLength, const uint3& dataStrides) {
    const uint32_t w = wrapIndex(indexValue(float(indices[0])), axisLength);
    output[i] = data[i + w * dataStrides.y];
}

// Records of the element-wise indexing along one axis that GatherElements and
// ScatterElements share (entry 0 the outermost axis, entries past the rank extent 1
// and stride 0): the strides of the indexed tensor (data, or the scatter's output)
// with the axis's entry 0, the extents and strides of the walked tensor (the
// gather's output, or the updates; the indices have its shape), and the indexed
// tensor's extent and stride along the axis.
struct AxisElementRecords {
    uint4 indexedStrides;
    uint4 walkedExtents;
    uint4 walkedStrides;
    uint32_t axisLength;
    uint32_t axisStride;
};

NODRA_HD inline uint32_t recordEntry(const uint4& r, int e) {
    return e == 0 ? r.x : e == 1 ? r.y : e == 2 ? r.z : r.w;
}

// The element of the indexed tensor that walked element i names: its coordinates,
// the one along the axis the index's. An entry of extent 1 adds nothing and is
// skipped.
template <typename E>
NODRA_HD inline uint32_t axisElementOffset(uint32_t i, const E* indices,
                                           const AxisElementRecords& r) {
    uint32_t s = wrapIndex(indexValue(float(indices[i])), r.axisLength) * r.axisStride;
    for (int e = 0; e < 4; ++e) {
        const uint32_t extent = recordEntry(r.walkedExtents, e);
        if (extent > 1)
            s += recordEntry(r.indexedStrides, e) * (i / recordEntry(r.walkedStrides, e) % extent);
    }
    return s;
}

template <typename E>
NODRA_HD inline void gatherElement(uint32_t i, const E* data, E* output, const E* indices,
                                   const AxisElementRecords& r) {
    output[i] = data[axisElementOffset(i, indices, r)];
}

// GatherND records: the extents and strides of the K indexed data axes (entry k the
// axis batchDims + k), the data elements per batch item, the elements per tuple and
// the tuples per batch item.
struct GatherNDRecords {
    uint4 indexedExtents;
    uint4 indexedStrides;
    uint32_t batchStride;
    uint32_t sliceSize;
    uint32_t tupleCount;
    uint32_t tupleLength;
};

// The offset of tuple q of k coordinates (indices[q * k ..]) along axes of these
// extents and strides (entry j for coordinate j), or false when a coordinate lies
// outside [-extent, extent) of its axis. Shared with ScatterND.
template <typename E>
NODRA_HD inline bool tupleOffset(uint32_t q, const E* indices, const uint4& extents,
                                 const uint4& strides, uint32_t k, uint32_t* offset) {
    uint32_t s = 0;
    for (uint32_t j = 0; j < k; ++j) {
        const int64_t extent = recordEntry(extents, int(j));
        int64_t c = indexValue(float(indices[q * k + j]));
        if (c < 0) c += extent;
        if (c < 0 || c >= extent) return false;
        s += recordEntry(strides, int(j)) * uint32_t(c);
    }
    *offset = s;
    return true;
}

// The data element of output element i, or false when a coordinate of its tuple
// lies outside [-extent, extent) of its axis (the element is then left as it was).
template <typename E>
NODRA_HD inline bool gatherNDSource(uint32_t i, const E* indices, const GatherNDRecords& r,
                                    uint32_t* source) {
    const uint32_t q = i / r.sliceSize, batch = q / r.tupleCount;
    uint32_t s = 0;
    if (!tupleOffset(q, indices, r.indexedExtents, r.indexedStrides, r.tupleLength, &s))
        return false;
    *source = batch * r.batchStride + i % r.sliceSize + s;
    return true;
}

template <typename E>
NODRA_HD inline void gatherNDElement(uint32_t i, const E* data, E* output, const E* indices,
                                     const GatherNDRecords& r) {
    uint32_t s = 0;
    if (gatherNDSource(i, indices, r, &s)) output[i] = data[s];
}

}  // namespace nodra::dnn::cuda::kernels
