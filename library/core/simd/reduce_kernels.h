// Inside of the reduce family: the flat plan a kernel works from and the ten
// operation tags of each core (reduce_avx2.cpp, reduce_sse2.cpp,
// reduce_nosimd.cpp), each with its two kernels. The plan holds plain pointers and
// counts only, so the instruction-set units instantiate no shared template code.
#pragma once

#include <cstdint>

namespace nodra::core::simd::ReduceCore {

// One axis of an index walk: the index's coordinate on the axis is
// index / groupStride (the index then continues modulo groupStride), and that
// coordinate advances the element offset by stride.
struct ReduceAxisWalk {
    uint32_t groupStride;
    uint64_t stride;
};

// Output c reduces the elements at keptOffset(c) + rowOffset(j) + k * step for
// the rows j in [0, rows) and k in [0, extent), in this order (rows ascending,
// then k): the row-major order of the reduced coordinates.
struct ReducePlan {
    const float* input = nullptr;
    float* output = nullptr;
    uint32_t reducedCount = 0;  // R = rows * extent, at least 1
    uint32_t extent = 0;        // dim of the last reduced axis, at least 1
    uint32_t step = 0;          // input stride of the last reduced axis (1: contiguous layout)
    uint32_t rows = 0;          // reducedCount / extent
    // The kept axes, outermost first; their group strides make the output index.
    const ReduceAxisWalk* keptAxes = nullptr;
    uint32_t keptAxisCount = 0;
    // The reduced axes before the last reduced one; their group strides make the row index.
    const ReduceAxisWalk* rowAxes = nullptr;
    uint32_t rowAxisCount = 0;
};

// Writes output[c] for c in [begin, end) and nothing else.
using ReduceRangeKernel = void (*)(const ReducePlan& plan, int32_t begin, int32_t end);

namespace {

inline uint64_t walkOffset(const ReduceAxisWalk* axes, uint32_t count, uint32_t index) {
    uint64_t offset = 0;
    for (uint32_t a = 0; a < count; ++a) {
        offset += static_cast<uint64_t>(index / axes[a].groupStride) * axes[a].stride;
        index %= axes[a].groupStride;
    }
    return offset;
}

// Element offset of the first element of output c.
inline uint64_t keptOffset(const ReducePlan& plan, uint32_t c) {
    return walkOffset(plan.keptAxes, plan.keptAxisCount, c);
}

// Element offset of row j relative to its output's first element.
inline uint64_t rowOffset(const ReducePlan& plan, uint32_t j) {
    return walkOffset(plan.rowAxes, plan.rowAxisCount, j);
}

}  // namespace

// reduceContiguous runs when plan.step is 1, reduceStrided otherwise. Only call a
// vector core's kernels when the processor admits its level.
#define NODRA_REDUCE_TAG(Name)                                                       \
    struct Name {                                                                    \
        static void reduceContiguous(const ReducePlan& plan, int32_t begin, int32_t end); \
        static void reduceStrided(const ReducePlan& plan, int32_t begin, int32_t end);    \
    };
#define NODRA_REDUCE_TAGS  \
    NODRA_REDUCE_TAG(MIN)  \
    NODRA_REDUCE_TAG(MAX)  \
    NODRA_REDUCE_TAG(MEAN) \
    NODRA_REDUCE_TAG(PROD) \
    NODRA_REDUCE_TAG(SUM)  \
    NODRA_REDUCE_TAG(SUMSQ) \
    NODRA_REDUCE_TAG(L1)   \
    NODRA_REDUCE_TAG(L2)   \
    NODRA_REDUCE_TAG(LOGSUM) \
    NODRA_REDUCE_TAG(LOGSUMEXP)

namespace ReduceCoreAVX2 {
NODRA_REDUCE_TAGS
}
namespace ReduceCoreSSE2 {
NODRA_REDUCE_TAGS
}
namespace ReduceCoreNOSIMD {
NODRA_REDUCE_TAGS
}

#undef NODRA_REDUCE_TAGS
#undef NODRA_REDUCE_TAG

}  // namespace nodra::core::simd::ReduceCore
