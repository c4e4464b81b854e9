// The raw activation loops behind the kernel classes, one set per instruction-set
// level: activation_avx2:: (8 lanes, fused multiply-add; *_avx2.cpp units),
// activation_sse2:: (4 lanes; *_sse2.cpp units) and activation_nosimd:: (portable
// C++). Each loop overwrites count floats
// at data in place; data needs no alignment and a count of 0 or less touches
// nothing. Only plain declarations and constants here, so the header is safe to include
// from any instruction-set unit.
#pragma once

#include <cmath>
#include <cstddef>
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

// Gelu's error function at the AVX2 and AVX-512 levels: erf(u) = u P(u^2) / Q(u^2)
// on u clamped to [-4, 4] (beyond it erf is +-1 in float), P of degree 6 and Q of
// degree 4, highest coefficient first; absolute error below 1e-7 before rounding.
// No exponential: about two thirds of the arithmetic of the exponential form
// (activation_bench BM_Gelu_L2).
inline constexpr float kGeluErfClamp = 4.0f;
inline constexpr float kGeluErfP[] = {
    -2.72614225801306e-10f, 2.77068142495902e-08f,  -2.10102402082508e-06f, -5.69250639462346e-05f,
    -7.34990630326855e-04f, -2.95459980854025e-03f, -1.60960333262415e-02f};
inline constexpr float kGeluErfQ[] = {-1.45660718464996e-05f, -2.13374055278905e-04f,
                                      -1.68282697438203e-03f, -7.37332916720468e-03f,
                                      -1.42647390514189e-02f};

// Gelu of one value with the bits of the AVX2 and AVX-512 levels (FloatOpsAvx2::gelu,
// FloatOpsAvx512::gelu): the same operations one value at a time, the clamp giving
// its operand for NaN as the packed minimum and maximum do, each multiply-add one
// rounding (std::fma).
inline float geluRationalScalar(float x) {
    float u = x * 0.70710677f;
    u = kGeluErfClamp < u ? kGeluErfClamp : u;
    u = -kGeluErfClamp > u ? -kGeluErfClamp : u;
    const float z = u * u;
    float p = kGeluErfP[0];
    for (size_t i = 1; i < sizeof(kGeluErfP) / sizeof(kGeluErfP[0]); ++i)
        p = std::fma(p, z, kGeluErfP[i]);
    float q = kGeluErfQ[0];
    for (size_t i = 1; i < sizeof(kGeluErfQ) / sizeof(kGeluErfQ[0]); ++i)
        q = std::fma(q, z, kGeluErfQ[i]);
    const float e = (p * u) / q;
    const float h = 0.5f * x;
    return std::fma(e, h, h);
}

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
// AVX-512 (F): Gelu (activation_gelu_avx512.cpp), Sigmoid, Swish and Tanh
// (activation_exponential_avx512.cpp).
namespace activation_avx512 {
void applyGelu(float* data, int32_t count);
void applySigmoid(float* data, int32_t count);
void applySwish(float* data, int32_t count);
void applyTanh(float* data, int32_t count);
}

#undef NODRA_DECLARE_ACTIVATION_KERNELS

}  // namespace nodra::core::simd
