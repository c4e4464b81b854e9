// AVX-512 on processors without it: included ahead of an instruction-set unit
// (*_avx512.cpp), this puts SIMDe's lane-by-lane emulation (libsimde-dev) where
// <immintrin.h> would be, so the unit's very source compiles for any x86-64 and
// runs its core in a test (cmake/NodraAvx512Emulation.cmake). The forms this SIMDe
// version lacks are written below after the instructions' definitions; the masked
// forms touch only the lanes of their mask, so AddressSanitizer sees every element
// a lane really reads or writes.
//
// Tolerance: on a processor with AVX2 and FMA the units are compiled with that set
// (cmake/NodraAvx512Emulation.cmake) and SIMDe's fused multiply-add is the native
// one, rounded once as on AVX-512 hardware. Without FMA, and since the build forbids
// contraction, it rounds the product and then the sum, as the SSE2 and portable
// cores do; the kernel tests' comparison with the double reference already allows
// that for those cores and needs nothing more here. Results then differ from
// AVX-512 hardware only in those last bits; comparisons between runs of the same
// code stay exact either way.
#pragma once

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cstdint>
#include <cstring>

typedef simde__mmask8 __mmask8;
typedef simde__mmask16 __mmask16;

namespace nodra_avx512_emulation {

// VMOVUPS zmm{k}{z}, m512 (and the 256-bit form): lanes of the mask from memory,
// zeros elsewhere.
template <typename Vector, int kLanes, typename Mask>
inline Vector maskzLoadu(Mask mask, const void* p) {
    float lanes[kLanes] = {};
    const auto* src = static_cast<const float*>(p);
    for (int i = 0; i < kLanes; ++i) {
        if ((mask >> i) & 1u) lanes[i] = src[i];
    }
    Vector v;
    std::memcpy(&v, lanes, sizeof lanes);
    return v;
}

// VMOVUPS m512{k}, zmm (and the 256-bit form): lanes of the mask to memory,
// nothing else written.
template <typename Vector, int kLanes, typename Mask>
inline void maskStoreu(void* p, Mask mask, Vector v) {
    float lanes[kLanes];
    std::memcpy(lanes, &v, sizeof lanes);
    auto* dst = static_cast<float*>(p);
    for (int i = 0; i < kLanes; ++i) {
        if ((mask >> i) & 1u) dst[i] = lanes[i];
    }
}

// VFMADD231PS zmm{k}: a x b + c in the lanes of the mask, c elsewhere.
inline simde__m512 mask3FmaddPs(simde__m512 a, simde__m512 b, simde__m512 c,
                                simde__mmask16 mask) {
    return simde_mm512_mask_mov_ps(c, mask, simde_mm512_fmadd_ps(a, b, c));
}

// VEXTRACTF32X8: the lower (imm 0) or upper (imm 1) eight lanes.
inline simde__m256 extractf32x8Ps(simde__m512 a, int imm) {
    float lanes[16];
    std::memcpy(lanes, &a, sizeof lanes);
    simde__m256 half;
    std::memcpy(&half, lanes + ((imm & 1) != 0 ? 8 : 0), sizeof half);
    return half;
}

}  // namespace nodra_avx512_emulation

#define _mm512_maskz_loadu_ps(mask, p) \
    (nodra_avx512_emulation::maskzLoadu<simde__m512, 16, simde__mmask16>(mask, p))
#define _mm512_mask_storeu_ps(p, mask, v) \
    (nodra_avx512_emulation::maskStoreu<simde__m512, 16, simde__mmask16>(p, mask, v))
#define _mm256_maskz_loadu_ps(mask, p) \
    (nodra_avx512_emulation::maskzLoadu<simde__m256, 8, simde__mmask8>(mask, p))
#define _mm256_mask_storeu_ps(p, mask, v) \
    (nodra_avx512_emulation::maskStoreu<simde__m256, 8, simde__mmask8>(p, mask, v))
#define _mm512_mask3_fmadd_ps(a, b, c, mask) nodra_avx512_emulation::mask3FmaddPs(a, b, c, mask)
// Unoptimised, GCC's own headers (which SIMDe includes for the native AVX2 set)
// define the immediate forms as macros.
#undef _mm512_extractf32x8_ps
#undef _mm512_shuffle_f32x4
#define _mm512_extractf32x8_ps(a, imm) nodra_avx512_emulation::extractf32x8Ps(a, imm)
#define _mm512_shuffle_f32x4(a, b, imm) simde_mm512_shuffle_f32x4(a, b, imm)

// The unit includes <immintrin.h>; the emulation above stands in for it.
#define _IMMINTRIN_H_INCLUDED
