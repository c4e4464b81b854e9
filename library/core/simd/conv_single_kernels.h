// What the single-position convolution hands its instruction-set cores.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

class ActivationNormal;

// Packed weights: blocks of 16 output channels, each Cin rows of 16 floats (row k
// holds the block's weights for input channel k; lanes past Cout are 0). Packed
// bias: blocks x 16 floats. Unit u = n x blocks + b. Work buffer: 16 floats.
struct SingleJob {
    int32_t cin, cout, blocks;
    int64_t inBatch, outBatch;
    const float* input;
    float* output;
    const float* weights;
    const float* bias;  // null: no bias
    const ActivationNormal* normal;
    const float* addend;  // null: no addend
    int64_t addBatch, addChannel;  // 0 where broadcast
};

#define NODRA_SINGLE_CORE_FUNCTIONS \
    void runJob(const SingleJob& job, int32_t begin, int32_t end, void* work);

namespace single_nosimd {
NODRA_SINGLE_CORE_FUNCTIONS
}
namespace single_sse2 {
NODRA_SINGLE_CORE_FUNCTIONS
}
namespace single_avx2 {
NODRA_SINGLE_CORE_FUNCTIONS
}
namespace single_avx512 {
NODRA_SINGLE_CORE_FUNCTIONS
}

#undef NODRA_SINGLE_CORE_FUNCTIONS

}  // namespace nodra::core::simd
