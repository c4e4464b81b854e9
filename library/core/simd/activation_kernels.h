// The raw activation loops behind the kernel classes, one set per instruction-set
// level: activation_avx2:: (8 lanes, fused multiply-add; *_avx2.cpp units),
// activation_sse2:: (4 lanes; *_sse2.cpp units) and activation_nosimd:: (portable
// C++). Each loop overwrites count floats
// at data in place; data needs no alignment and a count of 0 or less touches
// nothing. Only plain declarations here, so the header is safe to include from any
// instruction-set unit.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

// The slope of a positional PRelu as captured by prepare: the slope value of
// position (n, c, y, x) is slopeData[n*pitchN + c*pitchC + y*pitchH + x*pitchW],
// for positions with (slopeHeight == 1 || y < slopeHeight) and
// (slopeWidth == 1 || x < slopeWidth). Blocks of a batch index or channel beyond
// the slope's own batch count or channel count (when above 1) are left alone.
struct PReluLayout {
    const float* slopeData = nullptr;
    uint32_t pitchN = 0;
    uint32_t pitchC = 0;
    uint32_t pitchH = 0;
    uint32_t pitchW = 0;
    int32_t slopeHeight = 0;
    int32_t slopeWidth = 0;
    int32_t slopeBatch = 0;
    int32_t slopeChannels = 0;
};

// A run of count blocks of consecutive channels c, c+1, ... of batch n.
struct PReluBlocks {
    float* data;
    int32_t count;
    int32_t n;
    int32_t c;
};

#define NODRA_DECLARE_ACTIVATION_KERNELS                                                   \
    void applyRelu(float* data, int32_t count);                                            \
    void applyLeakyRelu(float* data, int32_t count, float alpha);                          \
    void applyThresholdedRelu(float* data, int32_t count, float alpha);                    \
    void applyClip(float* data, int32_t count, float minValue, float maxValue);            \
    void applyHardSigmoid(float* data, int32_t count, float alpha, float beta);            \
    void applyHardSwish(float* data, int32_t count);                                       \
    void applyShrink(float* data, int32_t count, float bias, float lambd);                 \
    void applySoftsign(float* data, int32_t count);                                        \
    void applyCelu(float* data, int32_t count, float alpha);                               \
    void applyElu(float* data, int32_t count, float alpha);                                \
    void applySelu(float* data, int32_t count, float gamma, float alphaGamma);             \
    void applySigmoid(float* data, int32_t count);                                         \
    void applySwish(float* data, int32_t count);                                           \
    void applyTanh(float* data, int32_t count);                                            \
    void applySoftplus(float* data, int32_t count);                                        \
    void applyMish(float* data, int32_t count);                                            \
    void applyErf(float* data, int32_t count);                                             \
    void applyGelu(float* data, int32_t count);

namespace activation_avx2 {
NODRA_DECLARE_ACTIVATION_KERNELS
}
namespace activation_sse2 {
NODRA_DECLARE_ACTIVATION_KERNELS
}
namespace activation_nosimd {
NODRA_DECLARE_ACTIVATION_KERNELS
}
// AVX-512 (F): Gelu only (activation_gelu_avx512.cpp).
namespace activation_avx512 {
void applyGelu(float* data, int32_t count);
}

#undef NODRA_DECLARE_ACTIVATION_KERNELS

}  // namespace nodra::core::simd
