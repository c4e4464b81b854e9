// The items of the scatter family, shared by the device kernels (scatter.cu) and the
// host launchers (host/scatter.cpp): the output element that an update of ScatterND
// lands on, and the reductions in the element type (0 store, 1 add, 2 multiply).
// ScatterElements finds its targets as GatherElements finds its sources
// (axisElementOffset of gather_items.h, the index wrapped into its axis); a ScatterND
// tuple with a coordinate outside [-extent, extent) is skipped. The output holds the
// data before the launch. Index arithmetic is 32-bit.
#pragma once

#include <cstdint>

#include "dnn/cuda/kernels/gather_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

enum ScatterReduction : int32_t { kScatterNone = 0, kScatterAdd = 1, kScatterMul = 2 };

// ScatterND records: the extents and strides of the K outermost output axes (entry k
// the k-th outermost), K, and the updates per tuple.
struct ScatterNDRecords {
    uint4 extents;
    uint4 strides;
    uint32_t tupleLength;
    uint32_t sliceSize;
};

// The output element of update i, or false when its tuple leaves the output.
template <typename E>
NODRA_HD inline bool scatterNDTarget(uint32_t i, const E* indices, const ScatterNDRecords& r,
                                     uint32_t* target) {
    uint32_t base = 0;
    if (!tupleOffset(i / r.sliceSize, indices, r.extents, r.strides, r.tupleLength, &base))
        return false;
    *target = base + i % r.sliceSize;
    return true;
}

// The reduction of update u into output value o, rounded once to the element type
// (a half sum is exact in double, a half product in float).
template <int32_t R>
NODRA_HD inline float combineScatter(float o, float u) {
    return R == kScatterAdd ? o + u : R == kScatterMul ? o * u : u;
}
template <int32_t R>
NODRA_HD inline __half combineScatter(__half o, __half u) {
    if (R == kScatterAdd) return __double2half(double(__half2float(o)) + double(__half2float(u)));
    if (R == kScatterMul) return __float2half_rn(__half2float(o) * __half2float(u));
    return u;
}

}  // namespace nodra::dnn::cuda::kernels
