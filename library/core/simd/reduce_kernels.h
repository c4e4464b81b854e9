// Inside of the reduce family: the flat plan a kernel works from and the kernels
// each instruction-set core (reduce_avx2.cpp, reduce_sse2.cpp, reduce_nosimd.cpp)
// hands out per operation. The plan holds plain pointers and counts only, so the
// instruction-set units share no template code with the generic ones.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// The reduce layer's mode numbering; 8 and 9 (arg min and arg max) are not
// computed by this family.
struct ReduceOperation {
    enum Code : int32_t {
        MIN = 0,
        MAX = 1,
        MEAN = 2,
        PROD = 3,
        SUM = 4,
        SUMSQ = 5,
        L1 = 6,
        L2 = 7,
        ARGMIN = 8,
        ARGMAX = 9,
        LOGSUM = 10,
        LOGSUMEXP = 11,
    };
};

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

// The two kernels of one operation: contiguous runs when plan.step is 1, strided
// otherwise. Both null for a code the family does not compute.
struct ReduceKernels {
    ReduceRangeKernel contiguous;
    ReduceRangeKernel strided;
};

// The kernels of each core for an operation code. Only run a vector core's
// kernels when the processor admits its level.
namespace reduce_avx2 {
ReduceKernels kernelsFor(int32_t code);
}
namespace reduce_sse2 {
ReduceKernels kernelsFor(int32_t code);
}
namespace reduce_nosimd {
ReduceKernels kernelsFor(int32_t code);
}

}  // namespace nodra::core::simd
