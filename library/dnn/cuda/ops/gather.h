// The Gather, GatherElements and GatherND handles: the kernels' records worked out
// from the memories' shapes at creation (the plan functions, shared with the tests),
// the output relabelled NCHW and data and indices read in NCHW order at each run.
// The records travel by value, so creation allocates and copies nothing on the device.
//
// Index values are elements of the module's type: the half module refuses an indexed
// axis longer than 2048, past which half precision no longer holds every integer.
// Gather and GatherElements wrap an index into its axis; a GatherND tuple with a
// coordinate outside [-extent, extent) leaves its output elements unwritten.
#pragma once

#include <array>
#include <cstdint>

#include "dnn/cuda/kernels/gather_items.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// Logical dims, innermost first (x, y, z, w).
using Dims4 = std::array<uint32_t, 4>;

// The longest indexed axis of the half module.
constexpr uint32_t kHalfExactIndexExtent = 2048;

// Whether a record's elements (x * y * z * w, at least one) fit the kernels' 32-bit
// signed index range.
inline bool fitsKernelIndex(const DimXYZW& d) {
    const int64_t count = int64_t(d.x) * d.y * d.z * d.w;
    return d.x > 0 && d.y > 0 && d.z > 0 && d.w > 0 && count < (int64_t{1} << 31);
}

// The record's dims, innermost first, and its rank (at least 1).
inline Dims4 dimsOf(const DimXYZW& d) {
    return {uint32_t(d.x), uint32_t(d.y), uint32_t(d.z), uint32_t(d.w)};
}
inline uint32_t rankOf(const DimXYZW& d) { return d.rank < 1 ? 1u : uint32_t(d.rank); }

// The position (0 for x to 3 for w) of an axis bit 1, 2, 4 or 8; -1 for another value.
inline int axisPositionOfBit(int32_t bit) {
    switch (bit) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 4:
            return 2;
        case 8:
            return 3;
        default:
            return -1;
    }
}

// Dims in ONNX order (entry 0 the outermost of `rank` <= 4) and their row-major
// strides; entries from the rank on hold extent 1 and stride 0.
struct OnnxDims {
    uint32_t extent[4] = {1, 1, 1, 1};
    uint32_t stride[4] = {0, 0, 0, 0};
};
inline OnnxDims onnxDims(const Dims4& dims, uint32_t rank) {
    OnnxDims o;
    for (uint32_t j = 0; j < rank; ++j) o.extent[j] = dims[rank - 1 - j];
    uint32_t s = 1;
    for (uint32_t j = rank; j-- > 0;) {
        o.stride[j] = s;
        s *= o.extent[j];
    }
    return o;
}
inline uint4 recordOf(const uint32_t (&v)[4]) { return {v[0], v[1], v[2], v[3]}; }

struct GatherPlan {
    uint3 dataStrides;    // {1, inner, inner * axisLength}
    uint3 counts;         // {inner, index count, outer}
    uint3 outputStrides;  // {1, inner, inner * index count}
    uint32_t axisLength;
    bool scalar;     // one index and outer 1: one item per output element
    uint64_t items;  // the launch's item count
};
// The plan along the axis at `position` (a valid bit's position).
GatherPlan gatherPlan(const Dims4& data, uint64_t indexCount, int position);

// GatherElements (indexed: the data, walked: the output) and ScatterElements
// (indexed: the output, walked: the updates) of `rank` axes, along the axis at
// `position` (counted from the innermost).
kernels::AxisElementRecords axisElementPlan(const Dims4& indexed, const Dims4& walked,
                                            uint32_t rank, int position);

struct GatherNDPlan {
    kernels::GatherNDRecords records;
    uint32_t batchSize;
    uint32_t batchDims;
};
// Data of `rank` axes, tuples of `tupleLength` coordinates, batch axes before the
// axis at `position` (counted from the innermost).
GatherNDPlan gatherNDPlan(const Dims4& data, uint32_t rank, uint32_t tupleLength, int position,
                          uint64_t outputCount);

class GatherHandle final : public Handle {
public:
    explicit GatherHandle(const GatherPlan& plan) : plan(plan) {}
    const GatherPlan plan;
};

class GatherElementsHandle final : public Handle {
public:
    explicit GatherElementsHandle(const kernels::AxisElementRecords& records) : records(records) {}
    const kernels::AxisElementRecords records;
};

class GatherNDHandle final : public Handle {
public:
    explicit GatherNDHandle(const GatherNDPlan& plan) : plan(plan) {}
    const GatherNDPlan plan;
};

}  // namespace nodra::dnn::cuda
