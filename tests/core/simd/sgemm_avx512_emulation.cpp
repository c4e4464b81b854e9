// The AVX-512 sgemm kernels built for processors without AVX-512: the very
// source of library/core/simd/sgemm_avx512.cpp, its instructions emulated lane by
// lane by SIMDe (plus the masked load and store forms that this SIMDe version
// lacks, written below after the instructions' definitions). A test executable
// that links this file ahead of the engine's archive runs the AVX-512 drivers on
// these kernels, so that their packing, masking and edge handling are checked on
// any x86-64 machine. The masked forms touch only the lanes of their mask, so
// AddressSanitizer sees every element a lane really reads or writes.
//
// The emulated fused multiply-add rounds twice (the build forbids contraction), so
// results differ from the hardware's in the last bits; the tests compare with a
// tolerance and between runs of the same code.
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cstdint>
#include <cstring>

typedef simde__mmask16 __mmask16;
#define _mm512_shuffle_f32x4(a, b, imm) simde_mm512_shuffle_f32x4(a, b, imm)

namespace {

// VMOVUPS zmm{k}{z}, m512: lanes of the mask from memory, zeros elsewhere.
inline simde__m512 emulatedMaskzLoaduPs(simde__mmask16 mask, const void* p) {
    float lanes[16];
    const auto* src = static_cast<const float*>(p);
    for (int i = 0; i < 16; ++i) lanes[i] = (mask >> i) & 1u ? src[i] : 0.0f;
    return simde_mm512_loadu_ps(lanes);
}

// VMOVUPS m512{k}, zmm: lanes of the mask to memory, nothing else written.
inline void emulatedMaskStoreuPs(void* p, simde__mmask16 mask, simde__m512 v) {
    float lanes[16];
    simde_mm512_storeu_ps(lanes, v);
    auto* dst = static_cast<float*>(p);
    for (int i = 0; i < 16; ++i) {
        if ((mask >> i) & 1u) dst[i] = lanes[i];
    }
}

}  // namespace

#define _mm512_maskz_loadu_ps(mask, p) emulatedMaskzLoaduPs(mask, p)
#define _mm512_mask_storeu_ps(p, mask, v) emulatedMaskStoreuPs(p, mask, v)

// The kernels include <immintrin.h>; the emulation above stands in for it.
#define _IMMINTRIN_H_INCLUDED
#include "core/simd/sgemm_avx512.cpp"
