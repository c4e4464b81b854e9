// The AVX-512 operations of the Pack8 pooling loops, shared by the two- and
// N-dimensional bodies (see pooling_2d_pack8_body.h for what Ops provides).
// Block loops with one 16-float vector per block of sixteen
// output columns. Column borders turn the 32-bit validity entries into a lane mask
// for the loads (masked-off lanes are not read and take the kind's neutral value)
// and partial blocks are stored under a mask; squares accumulate with fused
// multiply-add. The stride-2 windows pick even and odd columns from the two
// vectors of a window row with two-source permutes.
#pragma once

// GCC's AVX-512 intrinsics fill the lanes they leave undefined from a
// self-initialised variable (_mm512_undefined_ps), which the uninitialised-use
// warnings report at every inlined use; those lanes are never read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>

#include "core/simd/pooling_2d_pack8_kernels.h"

namespace nodra::core::simd::pooling_2d_pack8_avx512 {
namespace {

struct Ops {
    using V = __m512;
    using ValidEntry = pooling_2d_pack8_avx512::ValidEntry;
    static constexpr int32_t kWidth = pooling_2d_pack8_avx512::kBlockWidth;
    // Row requests for every input, as at AVX2: a map the convolution before wrote
    // is mostly past L2 by the time it is pooled, whatever its size, and without
    // requests each block waits for its lines (narrow rows of one partial block
    // most of all); over an input in the caches the requests cost a little. Case:
    // pooling_2d_pack8_bench BM_MaxPool2x2Stride2Narrow and ...NarrowFromMemory,
    // large_kernel_block's pools.
    static constexpr int64_t kPrefetchRowsFrom = 0;
    static constexpr bool kLanewise = false;

    static V set1(float f) { return _mm512_set1_ps(f); }
    static V loadu(const float* p) { return _mm512_loadu_ps(p); }
    static V loadValid(const float* src, const int32_t* valid, float fill) {
        const __mmask16 mask = _mm512_movepi32_mask(_mm512_loadu_si512(valid));
        return _mm512_mask_blend_ps(mask, _mm512_set1_ps(fill), _mm512_maskz_loadu_ps(mask, src));
    }
    static void store(float* out, V r, int32_t lanes) {
        if (lanes >= 16) {
            _mm512_storeu_ps(out, r);
        } else {
            _mm512_mask_storeu_ps(out, static_cast<__mmask16>((1u << lanes) - 1u), r);
        }
    }
    static V max(V a, V v) { return _mm512_max_ps(a, v); }
    static bool anyNaN(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_UNORD_Q) != 0; }
    static V add(V a, V v) { return _mm512_add_ps(a, v); }
    static V mul(V a, V v) { return _mm512_mul_ps(a, v); }
    static V sqrt(V v) { return _mm512_sqrt_ps(v); }
    static V abs(V v) { return _mm512_abs_ps(v); }
    static V addSquare(V a, V v) { return _mm512_fmadd_ps(v, v, a); }
    static V evenColumns(V lo, V hi) {
        return _mm512_permutex2var_ps(
            lo, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), hi);
    }
    static V oddColumns(V lo, V hi) {
        return _mm512_permutex2var_ps(
            lo, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), hi);
    }
    static V shiftedEvenColumns(V even, float last) {
        return _mm512_permutex2var_ps(
            even, _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16),
            _mm512_set1_ps(last));
    }
};

}  // namespace
}  // namespace nodra::core::simd::pooling_2d_pack8_avx512
