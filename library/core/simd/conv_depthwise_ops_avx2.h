// The eight-lane operations of the depthwise bodies (conv_depthwise_body.h): the
// AVX2 core's, and those of the AVX-512 core's register row forms that run on
// 256-bit vectors (its RowOps; the row load serves its wide tile too). Include
// only from conv_depthwise_avx2.cpp and conv_depthwise_avx512.cpp: the struct
// lives in an anonymous namespace, so each unit keeps its own copy, compiled
// with that unit's instruction set.
#pragma once

#include <immintrin.h>

#include "core/simd/conv_depthwise_body.h"
#include "core/simd/float_ops_avx2.h"
#include "core/simd/load_partial_avx2.h"
#include "core/simd/transpose_avx2.h"

namespace nodra::core::simd {
namespace {

// src[q x sw] for q = 0 to 7. Stride 2 reads src[0] to src[14] only: evens of
// [0, 8) and of [7, 15) are paired and put in order.
inline __m256 depthwiseLoadRowAvx2(const float* src, int32_t sw, __m256i offsets) {
    if (sw == 1) return _mm256_loadu_ps(src);
    if (sw == 2) {
        const __m256 a = _mm256_loadu_ps(src);      // 0..7
        const __m256 b = _mm256_loadu_ps(src + 7);  // 7..14
        // [0 2 8 10 | 4 6 12 14] -> [0 2 4 6 8 10 12 14]
        const __m256 mixed = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 2, 0));
        return _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return _mm256_i32gather_ps(src, offsets, 4);
}

// The wide tile of a 3x3 kernel with dilation 1 whose rows all lie inside the
// input, unrolled: the taps in the generic order (kernel row, then column), one
// chain per output row.
template <int32_t SW>
inline void depthwiseWide3x3Avx2(const DepthwiseJob& j, const float* plane, int64_t row0,
                                 int64_t col0, const float* taps, float* tile) {
    const __m256i offsets = _mm256_setzero_si256();  // unused for strides 1 and 2
    __m256 a0 = _mm256_setzero_ps();
    __m256 a1 = _mm256_setzero_ps();
    const float* s0 = plane + row0 * j.inRow + col0;
    const float* s1 = s0 + j.sh * j.inRow;
    for (int32_t ky = 0; ky < 3; ++ky, s0 += j.inRow, s1 += j.inRow) {
        const __m256 w0 = _mm256_broadcast_ss(taps + 3 * ky);
        const __m256 w1 = _mm256_broadcast_ss(taps + 3 * ky + 1);
        const __m256 w2 = _mm256_broadcast_ss(taps + 3 * ky + 2);
        a0 = _mm256_fmadd_ps(depthwiseLoadRowAvx2(s0, SW, offsets), w0, a0);
        a1 = _mm256_fmadd_ps(depthwiseLoadRowAvx2(s1, SW, offsets), w0, a1);
        a0 = _mm256_fmadd_ps(depthwiseLoadRowAvx2(s0 + 1, SW, offsets), w1, a0);
        a1 = _mm256_fmadd_ps(depthwiseLoadRowAvx2(s1 + 1, SW, offsets), w1, a1);
        a0 = _mm256_fmadd_ps(depthwiseLoadRowAvx2(s0 + 2, SW, offsets), w2, a0);
        a1 = _mm256_fmadd_ps(depthwiseLoadRowAvx2(s1 + 2, SW, offsets), w2, a1);
    }
    _mm256_storeu_ps(tile, a0);
    _mm256_storeu_ps(tile + 8, a1);
}

// Lane t of entry b all ones where bit t of b is set, else zero: the flat
// form's masks of eight lanes, one load each.
struct DepthwiseBitsMasksAvx2 {
    alignas(32) int32_t lanes[256][8];
};

constexpr DepthwiseBitsMasksAvx2 depthwiseMakeBitsMasksAvx2() {
    DepthwiseBitsMasksAvx2 t{};
    for (int32_t b = 0; b < 256; ++b) {
        for (int32_t l = 0; l < 8; ++l) t.lanes[b][l] = (b >> l) & 1 ? -1 : 0;
    }
    return t;
}

inline constexpr DepthwiseBitsMasksAvx2 kDepthwiseBitsMasksAvx2 = depthwiseMakeBitsMasksAvx2();

struct DepthwiseOpsAvx2 {
    // Flat form of 3x3 kernels at stride 1 (conv_depthwise_body.h): the AVX2
    // core's own (the AVX-512 core runs its sixteen-lane one).
    static constexpr bool kFlat3x3 = true;
    static constexpr int32_t kFlatBlock = 8;       // vectors computed at once
    static constexpr bool kFlatShifts = false;     // no windows across two vectors
    static constexpr bool kFlatHardSwish = false;  // HardSwish as the planes' pass
    // Row form of 3x3 kernels at stride 2 (conv_depthwise_body.h), the columns
    // split by in-lane shuffles (evens, odds, restore).
    static constexpr bool kStride2Rows = true;
    static constexpr bool kStride2InLane = true;
    // Register row form of 3x3 kernels (conv_depthwise_body.h).
    static constexpr bool kRows3x3 = true;
    using RowOps = DepthwiseOpsAvx2;
    using NarrowOps = DepthwiseOpsAvx2;
    // Its narrow form at stride 2 takes rows of half a vector two planes to
    // a vector (pairTaps, loadHalves, storeHalves).
    static constexpr bool kNarrow2Pairs = true;
    // Band form of 3x3 kernels (conv_depthwise_body.h).
    static constexpr bool kBands3x3 = true;
    // Channel form of 3x3 kernels (conv_depthwise_body.h).
    static constexpr bool kChannelLanes = true;
    // Padded plane form of larger kernels (conv_depthwise_body.h), kPaddedBlock
    // vectors computed at once.
    static constexpr bool kPaddedPlanes = true;
    static constexpr int32_t kPaddedBlock = 8;
    using Vec = __m256;
    static constexpr int32_t kLanes = 8;
    static constexpr bool kMaskedTails = false;  // storeTail as fast as store
    static Vec zero() { return _mm256_setzero_ps(); }
    static Vec set1(float x) { return _mm256_set1_ps(x); }
    static Vec load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, Vec v) { _mm256_storeu_ps(p, v); }
    static Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
    static Vec madd(Vec x, Vec w, Vec acc) { return _mm256_fmadd_ps(x, w, acc); }
    static Vec clamp(Vec v, Vec lo, Vec hi) { return FloatOpsAvx2::clamp(v, lo, hi); }
    // clamp(v, 0, +inf) bit for bit: the maximum gives its second operand, 0, for
    // NaN, and no number is above +inf; the zero is made in a register, not read.
    static Vec relu(Vec v) { return FloatOpsAvx2::max(v, _mm256_setzero_ps()); }
    static Vec leakyRelu(Vec v, Vec slope) { return FloatOpsAvx2::leakyRelu(v, slope); }
    static Vec hardSwish(Vec v) { return FloatOpsAvx2::hardSwish(v); }
    // Tails in 128-bit pieces (load_partial_avx2.h).
    static inline NODRA_DEPTHWISE_FORCE_INLINE Vec loadTail(const float* p, int32_t n) {
        return loadPartialFloat8(p, n);
    }
    static inline NODRA_DEPTHWISE_FORCE_INLINE void storeTail(float* p, Vec v, int32_t n) {
        storePartialFloat8(p, v, n);
    }
    using Mask = __m256i;
    static Mask rangeMask(int32_t lo, int32_t hi) {
        alignas(32) static const int32_t ones[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                     0,  0,  0,  0,  0,  0,  0,  0};
        const __m256i below = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ones + 8 - lo));
        const __m256i upTo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ones + 8 - hi));
        return _mm256_andnot_si256(below, upTo);
    }
    // Masked-off lanes are not read, also where they lie outside the input.
    static Vec loadMasked(const float* src, int64_t from, Mask mask) {
        return _mm256_maskload_ps(src + from, mask);
    }
    static Vec keepLanes(Vec v, Mask mask) { return _mm256_and_ps(v, _mm256_castsi256_ps(mask)); }
    // acc + src[from, from + 8) x w in the mask's lanes, acc in the others: the
    // lanes outside the mask read as zero; the whole vector must lie in readable
    // memory.
    static Vec maddMasked(const float* src, int64_t from, Vec w, Vec acc, Mask mask) {
        return _mm256_fmadd_ps(keepLanes(_mm256_loadu_ps(src + from), mask), w, acc);
    }
    static Mask bitsMask(uint32_t bits) {
        return _mm256_load_si256(
            reinterpret_cast<const __m256i*>(kDepthwiseBitsMasksAvx2.lanes[bits & 255u]));
    }
    // Half a vector from each of two places: lanes [0, 4) from lo, [4, 8) from hi.
    static Vec loadHalves(const float* lo, const float* hi) { return _mm256_loadu2_m128(hi, lo); }
    static void storeHalves(float* lo, float* hi, Vec v) {
        _mm_storeu_ps(lo, _mm256_castps256_ps128(v));
        _mm_storeu_ps(hi, _mm256_extractf128_ps(v, 1));
    }
    // The nine taps of two planes' slots (12 floats each) in the lanes of
    // evens(set1(a[k]), set1(b[k])): a's in lanes 0, 1, 4, 5, b's in the
    // others. Four taps of each slot a load, each tap one in-lane shuffle.
    static void pairTaps(const float* a, const float* b, Vec* w) {
        for (int32_t q = 0; q < 3; ++q) {
            const __m256 x = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(a + 4 * q));
            const __m256 y = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b + 4 * q));
            w[4 * q] = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(0, 0, 0, 0));
            if (q == 2) break;
            w[4 * q + 1] = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(1, 1, 1, 1));
            w[4 * q + 2] = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 2, 2, 2));
            w[4 * q + 3] = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 3, 3, 3));
        }
    }
    // evens(set1(*a), set1(*b)) from two broadcasts and one in-lane shuffle
    // (left to the compiler, two adjacent floats went through the stack).
    static Vec pairValues(const float* a, const float* b) {
        return _mm256_shuffle_ps(_mm256_broadcast_ss(a), _mm256_broadcast_ss(b),
                                 _MM_SHUFFLE(0, 0, 0, 0));
    }
    // Even floats of a then b in the lane order 0 1 4 5 | 2 3 6 7 (in-lane shuffles
    // only); restore crosses the lanes once per output vector.
    static Vec evens(Vec a, Vec b) { return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static Vec odds(Vec a, Vec b) { return _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
    static Vec restore(Vec v) {
        return _mm256_castpd_ps(
            _mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    // 8 x 8 block: afterwards v[i] holds lane i of the eight inputs.
    static void transpose(Vec* v) {
        transpose_avx2::transpose8(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    }
    // The first 4 columns: rows q and q + 4 side by side, then 4 x 4 blocks in
    // each 128-bit lane.
    static void transposeHalf(Vec* v) {
        __m256 z[4];
        for (int32_t q = 0; q < 4; ++q) {
            z[q] = _mm256_insertf128_ps(v[q], _mm256_castps256_ps128(v[q + 4]), 1);
        }
        const __m256 t0 = _mm256_unpacklo_ps(z[0], z[1]);
        const __m256 t1 = _mm256_unpackhi_ps(z[0], z[1]);
        const __m256 t2 = _mm256_unpacklo_ps(z[2], z[3]);
        const __m256 t3 = _mm256_unpackhi_ps(z[2], z[3]);
        v[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        v[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        v[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        v[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    }

    // One accumulator per output row.
    static void wide(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                     const float* taps, bool checkRows, float* tile) {
        if (!checkRows && j.kh == 3 && j.kw == 3 && j.dh == 1 && j.dw == 1) {
            if (j.sw == 1) return depthwiseWide3x3Avx2<1>(j, plane, row0, col0, taps, tile);
            if (j.sw == 2) return depthwiseWide3x3Avx2<2>(j, plane, row0, col0, taps, tile);
        }
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        const __m256i offsets =
            _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(j.sw));
        for (int32_t ky = 0; ky < j.kh; ++ky) {
            const int64_t r0 = row0 + static_cast<int64_t>(ky) * j.dh;
            const int64_t r1 = r0 + j.sh;
            const bool in0 = !checkRows || (r0 >= 0 && r0 < j.hin);
            const bool in1 = !checkRows || (r1 >= 0 && r1 < j.hin);
            const float* s0 = in0 ? plane + r0 * j.inRow + col0 : nullptr;
            const float* s1 = in1 ? plane + r1 * j.inRow + col0 : nullptr;
            for (int32_t kx = 0; kx < j.kw; ++kx) {
                const __m256 w = _mm256_broadcast_ss(taps + ky * j.kw + kx);
                const int64_t dx = static_cast<int64_t>(kx) * j.dw;
                if (in0) a0 = _mm256_fmadd_ps(depthwiseLoadRowAvx2(s0 + dx, j.sw, offsets), w, a0);
                if (in1) a1 = _mm256_fmadd_ps(depthwiseLoadRowAvx2(s1 + dx, j.sw, offsets), w, a1);
            }
        }
        _mm256_storeu_ps(tile, a0);
        _mm256_storeu_ps(tile + 8, a1);
    }

    // One accumulator: lanes 0-3 row oy, 4-7 row oy + 1. The gathered inputs are
    // put together in registers: a vector load of 8 floats just stored one by one
    // would wait on the stores.
    static void narrow(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                       const float* taps, float* tile) {
        float v[8];
        __m256 a = _mm256_setzero_ps();
        for (int32_t ky = 0; ky < j.kh; ++ky) {
            for (int32_t kx = 0; kx < j.kw; ++kx) {
                narrowInputs(j, plane, row0, col0, ky, kx, v);
                const __m256 x = _mm256_setr_ps(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
                a = _mm256_fmadd_ps(x, _mm256_broadcast_ss(taps + ky * j.kw + kx), a);
            }
        }
        _mm256_storeu_ps(tile, a);
    }
};

}  // namespace
}  // namespace nodra::core::simd
