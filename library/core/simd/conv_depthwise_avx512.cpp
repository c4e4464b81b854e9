// The AVX-512 depthwise core: a wide tile is one sixteen-lane register (lanes 0-7
// output row oy, 8-15 row oy + 1) with fused multiply-add; rows outside the plane
// are zeroed by lane masks, strided columns are gathered.
#include <immintrin.h>

#include "core/simd/conv_depthwise_body.h"
#include "core/simd/conv_depthwise_ops_avx2.h"
#include "core/simd/float_ops_avx512.h"
#include "core/simd/transpose_avx512.h"

namespace nodra::core::simd::depthwise_avx512 {
namespace {

struct Ops {
    // Band form and channel form of 3x3 kernels (conv_depthwise_body.h): sixteen
    // lanes, tails by lane masks.
    static constexpr bool kBands3x3 = true;
    static constexpr bool kChannelLanes = true;
    // Padded plane form of larger kernels (conv_depthwise_body.h), kPaddedBlock
    // vectors computed at once.
    static constexpr bool kPaddedPlanes = true;
    static constexpr int32_t kPaddedBlock = 8;
    // Flat form of 3x3 kernels at stride 1 (conv_depthwise_body.h).
    static constexpr bool kFlat3x3 = true;
    static constexpr int32_t kFlatBlock = 8;  // vectors computed at once
    // The flat form's taps cut from the plane's vectors by two-source permutes
    // (flat_shifts, conv_depthwise_body.h).
    static constexpr bool kFlatShifts = true;
    // The flat form applies HardSwish in its registers (the text recogniser's
    // layers on 8 x 80 to 2 x 80 planes).
    static constexpr bool kFlatHardSwish = true;
    // Row form of 3x3 kernels at stride 2 (conv_depthwise_body.h).
    static constexpr bool kStride2Rows = true;
    static constexpr bool kStride2InLane = false;  // columns split by two-source permutes
    // Register row forms of 3x3 kernels (conv_depthwise_body.h): the narrow
    // row form at stride 1 on sixteen lanes (keepLanes), also on eight where
    // rows of at most eight columns leave half a vector empty, the others on
    // eight lanes: the AVX2 core's operations, compiled here with AVX-512VL.
    static constexpr bool kRows3x3 = true;
    using RowOps = DepthwiseOpsAvx2;
    using NarrowOps = Ops;
    using Vec = __m512;
    static constexpr int32_t kLanes = 16;
    static constexpr bool kMaskedTails = true;  // storeTail as fast as store
    static Vec zero() { return _mm512_setzero_ps(); }
    static Vec set1(float x) { return _mm512_set1_ps(x); }
    static Vec load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm512_storeu_ps(p, v); }
    static Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
    static Vec madd(Vec x, Vec w, Vec acc) { return _mm512_fmadd_ps(x, w, acc); }
    static __mmask16 tail(int32_t n) { return static_cast<__mmask16>((1u << n) - 1u); }
    static Vec loadTail(const float* p, int32_t n) { return _mm512_maskz_loadu_ps(tail(n), p); }
    static void storeTail(float* p, Vec v, int32_t n) { _mm512_mask_storeu_ps(p, tail(n), v); }
    using Mask = __mmask16;
    static Mask rangeMask(int32_t lo, int32_t hi) {
        return static_cast<__mmask16>(tail(hi) & ~tail(lo));
    }
    // Masked-off lanes are not read, also where they lie outside the input.
    static Vec loadMasked(const float* src, int64_t from, Mask mask) {
        return _mm512_maskz_loadu_ps(mask, src + from);
    }
    static void storeMasked(float* p, Vec v, Mask mask) { _mm512_mask_storeu_ps(p, mask, v); }
    static Vec keepLanes(Vec v, Mask mask) { return _mm512_maskz_mov_ps(mask, v); }
    // acc + src[from, from + L) x w in the mask's lanes, acc in the others (one
    // multiply-add reading memory); the whole vector must lie in readable memory.
    static Vec maddMasked(const float* src, int64_t from, Vec w, Vec acc, Mask mask) {
        return _mm512_mask3_fmadd_ps(_mm512_loadu_ps(src + from), w, acc, mask);
    }
    static Mask bitsMask(uint32_t bits) { return static_cast<__mmask16>(bits); }
    // The flat_shifts form's windows: lane t of window(a, b, windowIndex(d)) is lane
    // t + d of a then b, for -16 <= d < 0 from a = the vector before, b = this one,
    // for 0 <= d <= 16 from a = this one, b = the vector after.
    using Index = __m512i;
    static Index windowIndex(int32_t d) {
        return _mm512_add_epi32(
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
            _mm512_set1_epi32(d < 0 ? 16 + d : d));
    }
    static Vec window(Vec a, Vec b, Index index) { return _mm512_permutex2var_ps(a, index, b); }
    // The same in the mask's lanes, zero in the others.
    static Vec windowMasked(Vec a, Vec b, Index index, Mask mask) {
        return _mm512_maskz_permutex2var_ps(mask, a, index, b);
    }
    static Vec clamp(Vec v, Vec lo, Vec hi) { return FloatOpsAvx512::clamp(v, lo, hi); }
    static Vec leakyRelu(Vec v, Vec slope) { return FloatOpsAvx512::leakyRelu(v, slope); }
    static Vec hardSwish(Vec v) { return FloatOpsAvx512::hardSwish(v); }
    // Even floats of a then b in the order of the 128-bit shuffles (per 128-bit
    // lane q: a[4q], a[4q + 2], b[4q], b[4q + 2]); restore puts them in order.
    static Vec evens(Vec a, Vec b) { return _mm512_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static Vec odds(Vec a, Vec b) { return _mm512_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
    static Vec restore(Vec v) {
        // Lane 4q + t holds column 2q + t (t < 2) or 8 + 2q + t - 2 (t >= 2).
        const __m512i from =
            _mm512_setr_epi32(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
        return _mm512_permutex2var_ps(v, from, v);
    }
    // Lane t: float 2t + k of a then b (k = 0 or 1), in order.
    static Vec stride2Columns(Vec a, Vec b, int32_t k) {
        const __m512i evens =
            _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odds =
            _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        return _mm512_permutex2var_ps(a, k == 0 ? evens : odds, b);
    }
    // Lanes 0-14: lanes 1-15 of v; lane 15: src[from] where the mask's lane 0 is
    // set, else 0 (nothing else read).
    static Vec stride2Shift(Vec v, const float* src, int64_t from, Mask mask) {
        const __m512i from1 =
            _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
        const __m512 last = _mm512_maskz_loadu_ps(static_cast<__mmask16>(mask & 1u), src + from);
        return _mm512_permutex2var_ps(v, from1, last);
    }
    // Lanes 0-14: lanes 1-15 of v; lane 15: *next.
    static Vec stride2ShiftIn(Vec v, const float* next) {
        const __m512i from1 =
            _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
        return _mm512_permutex2var_ps(v, from1, _mm512_set1_ps(*next));
    }
    // Lanes 0-14: lanes 1-15 of v; lane 15: 0.
    static Vec stride2Shift(Vec v) {
        const __m512i from1 =
            _mm512_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
        return _mm512_permutex2var_ps(v, from1, _mm512_setzero_ps());
    }
    // Lanes 0-7: a, lanes 8-15: b.
    static Vec halves(float a, float b) {
        return _mm512_insertf32x8(_mm512_set1_ps(a), _mm256_set1_ps(b), 1);
    }
    // Four planes to a vector (the stride-2 row form's quads): lanes 0-7
    // a[from + t] where lo has lane t, lanes 8-15 b[from + t - 8] where hi has
    // it, zero elsewhere.
    static Vec halvesMasked(const float* a, const float* b, int64_t from, Mask lo, Mask hi) {
        const __m512 x = _mm512_maskz_loadu_ps(lo, a + from);
        const __m512 y = _mm512_maskz_loadu_ps(hi, b + (from - 8));
        return _mm512_mask_blend_ps(hi, x, y);
    }
    // Lane 4q + t: lane 4q + t + 1 of v for t < 3, zero for t = 3.
    static Vec quarterShift(Vec v) {
        const __m512i from1 =
            _mm512_setr_epi32(1, 2, 3, 0, 5, 6, 7, 0, 9, 10, 11, 0, 13, 14, 15, 0);
        return _mm512_maskz_permutexvar_ps(0x7777, from1, v);
    }
    // Lanes 4q to 4q + 3: p[q][at] to p[q][at + 3].
    static Vec quarterBlocks(const float* const* p, int64_t at) {
        __m512 v = _mm512_insertf32x4(_mm512_setzero_ps(), _mm_loadu_ps(p[0] + at), 0);
        v = _mm512_insertf32x4(v, _mm_loadu_ps(p[1] + at), 1);
        v = _mm512_insertf32x4(v, _mm_loadu_ps(p[2] + at), 2);
        return _mm512_insertf32x4(v, _mm_loadu_ps(p[3] + at), 3);
    }
    // Lanes 4q to 4q + 3: lane 4q + K of v.
    template <int K>
    static Vec quarterSpread(Vec v) {
        return _mm512_shuffle_ps(v, v, K * 0x55);
    }
    // Lanes 4q to 4q + 3: the q-th value.
    static Vec quarters(float a, float b, float c, float d) {
        __m512 v = _mm512_broadcastss_ps(_mm_set_ss(a));
        v = _mm512_insertf32x4(v, _mm_set1_ps(b), 1);
        v = _mm512_insertf32x4(v, _mm_set1_ps(c), 2);
        return _mm512_insertf32x4(v, _mm_set1_ps(d), 3);
    }
    // Lanes 0-7: lanes 8-15 of v (lanes 8-15 too).
    static Vec upperHalf(Vec v) { return _mm512_shuffle_f32x4(v, v, _MM_SHUFFLE(3, 2, 3, 2)); }
    // 16 x 16 block: afterwards v[i] holds lane i of the sixteen inputs.
    static void transpose(Vec* v) { transpose_avx512::transpose16(v); }
    // The first 8 columns: rows q and q + 8 side by side, then 8 x 8 blocks in
    // each 256-bit half, their 128-bit lanes put together by one permute.
    static void transposeHalf(Vec* v) {
        __m512 z[8], t[8], u[8];
#pragma GCC unroll 8
        for (int32_t q = 0; q < 8; ++q) {
            z[q] = _mm512_insertf32x8(v[q], _mm512_castps512_ps256(v[q + 8]), 1);
        }
#pragma GCC unroll 4
        for (int32_t q = 0; q < 4; ++q) {
            t[2 * q] = _mm512_unpacklo_ps(z[2 * q], z[2 * q + 1]);
            t[2 * q + 1] = _mm512_unpackhi_ps(z[2 * q], z[2 * q + 1]);
        }
        // u[4 h + k], 128-bit lanes: column k of rows 4 h to 4 h + 3 (of each
        // half), then column k + 4.
#pragma GCC unroll 2
        for (int32_t h = 0; h < 2; ++h) transpose_avx512::blocksOf4(t + 4 * h, u + 4 * h);
        const __m512i low =
            _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
        const __m512i high =
            _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
#pragma GCC unroll 4
        for (int32_t k = 0; k < 4; ++k) {
            v[k] = _mm512_permutex2var_ps(u[k], low, u[4 + k]);
            v[4 + k] = _mm512_permutex2var_ps(u[k], high, u[4 + k]);
        }
    }

    static void wide(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                     const float* taps, bool checkRows, float* tile) {
        __m512 a = _mm512_setzero_ps();
        const __m256i offsets =
            _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(j.sw));
        for (int32_t ky = 0; ky < j.kh; ++ky) {
            const int64_t r0 = row0 + static_cast<int64_t>(ky) * j.dh;
            const int64_t r1 = r0 + j.sh;
            const bool in0 = !checkRows || (r0 >= 0 && r0 < j.hin);
            const bool in1 = !checkRows || (r1 >= 0 && r1 < j.hin);
            if (!in0 && !in1) continue;
            const __mmask16 mask =
                static_cast<__mmask16>((in0 ? 0x00FFu : 0u) | (in1 ? 0xFF00u : 0u));
            const float* s0 = in0 ? plane + r0 * j.inRow + col0 : nullptr;
            const float* s1 = in1 ? plane + r1 * j.inRow + col0 : nullptr;
            for (int32_t kx = 0; kx < j.kw; ++kx) {
                const int64_t dx = static_cast<int64_t>(kx) * j.dw;
                const __m256 lo =
                    in0 ? depthwiseLoadRowAvx2(s0 + dx, j.sw, offsets) : _mm256_setzero_ps();
                const __m256 hi =
                    in1 ? depthwiseLoadRowAvx2(s1 + dx, j.sw, offsets) : _mm256_setzero_ps();
                const __m512 v = _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
                // Lanes of a row outside the plane keep the accumulator.
                a = _mm512_mask3_fmadd_ps(v, _mm512_set1_ps(taps[ky * j.kw + kx]), a, mask);
            }
        }
        _mm512_storeu_ps(tile, a);
    }

    static void narrow(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                       const float* taps, float* tile) {
        alignas(32) float v[8];
        __m256 a = _mm256_setzero_ps();
        for (int32_t ky = 0; ky < j.kh; ++ky) {
            for (int32_t kx = 0; kx < j.kw; ++kx) {
                narrowInputs(j, plane, row0, col0, ky, kx, v);
                a = _mm256_fmadd_ps(_mm256_load_ps(v), _mm256_set1_ps(taps[ky * j.kw + kx]), a);
            }
        }
        _mm256_storeu_ps(tile, a);
    }
};

}  // namespace

void runJob(const DepthwiseJob& job, int32_t begin, int32_t end, float* work) {
    depthwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::depthwise_avx512
