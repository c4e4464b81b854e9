// Two-dimensional Pack8 block loops with one 8-float vector per block. Column
// borders use the 32-bit validity entries as load masks (masked-off lanes take the
// kind's neutral value); rows outside the input contribute neutral values. The
// stride-2 windows read 16 (or 17) contiguous columns per row, combine the rows
// first and then separate even and odd columns by shuffles.
#include <immintrin.h>

#include <cstdint>

#include "core/simd/pooling_2d_pack8_kernels.h"
#include "core/simd/pooling_2d_pack8_walk.h"

namespace nodra::core::simd::avx2 {

namespace {

constexpr float kLowest = -3.40282347e38f;

inline __m256 absPs(__m256 v) {
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}

// Address arithmetic for positions that may lie before the row (column borders):
// done on integers, the result is only dereferenced through masked loads.
inline const float* at(const float* base, int64_t offset) {
    return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(base) +
                                          static_cast<uintptr_t>(offset) * sizeof(float));
}

// Kind rules. acc: the running combination of unit-stride windows. firstRow and
// nextRow: the per-column combination of the rows of a stride-2 window (the S
// forms for the scalar 17th column). cols: the combination of two columns.
struct MaxKind {
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = false;
    static __m256 neutral() { return _mm256_set1_ps(kLowest); }
    static float neutralS() { return kLowest; }
    static __m256 acc(__m256 a, __m256 v) { return _mm256_max_ps(a, v); }
    static __m256 firstRow(__m256 v) { return v; }
    static __m256 nextRow(__m256 c, __m256 v) { return _mm256_max_ps(c, v); }
    static float firstRowS(float v) { return v; }
    static float nextRowS(float c, float v) {
        return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(c), _mm_set_ss(v)));
    }
    static __m256 cols(__m256 even, __m256 odd) { return _mm256_max_ps(odd, even); }
};

struct AverageKind {
    static constexpr bool kAverage = true;
    static constexpr bool kRoot = false;
    static __m256 neutral() { return _mm256_setzero_ps(); }
    static float neutralS() { return 0.0f; }
    static __m256 acc(__m256 a, __m256 v) { return _mm256_add_ps(a, v); }
    static __m256 firstRow(__m256 v) { return v; }
    static __m256 nextRow(__m256 c, __m256 v) { return _mm256_add_ps(c, v); }
    static float firstRowS(float v) { return v; }
    static float nextRowS(float c, float v) { return c + v; }
    static __m256 cols(__m256 even, __m256 odd) { return _mm256_add_ps(even, odd); }
};

struct AbsSumKind {
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = false;
    static __m256 neutral() { return _mm256_setzero_ps(); }
    static float neutralS() { return 0.0f; }
    static __m256 acc(__m256 a, __m256 v) { return _mm256_add_ps(a, absPs(v)); }
    static __m256 firstRow(__m256 v) { return absPs(v); }
    static __m256 nextRow(__m256 c, __m256 v) { return _mm256_add_ps(c, absPs(v)); }
    static float firstRowS(float v) { return __builtin_fabsf(v); }
    static float nextRowS(float c, float v) { return c + __builtin_fabsf(v); }
    static __m256 cols(__m256 even, __m256 odd) { return _mm256_add_ps(even, odd); }
};

struct RootSumSquaresKind {
    static constexpr bool kAverage = false;
    static constexpr bool kRoot = true;
    static __m256 neutral() { return _mm256_setzero_ps(); }
    static float neutralS() { return 0.0f; }
    static __m256 acc(__m256 a, __m256 v) { return _mm256_fmadd_ps(v, v, a); }
    static __m256 firstRow(__m256 v) { return _mm256_mul_ps(v, v); }
    static __m256 nextRow(__m256 c, __m256 v) { return _mm256_fmadd_ps(v, v, c); }
    // The 17th column: separate products, added in row order.
    static float firstRowS(float v) { return v * v; }
    static float nextRowS(float c, float v) { return c + v * v; }
    static __m256 cols(__m256 even, __m256 odd) { return _mm256_add_ps(even, odd); }
};

// Eight floats from src; lanes whose validity entry is 0 are not read and take fill.
inline __m256 loadValid(const float* src, const int32_t* valid, __m256 fill) {
    const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(valid));
    return _mm256_blendv_ps(fill, _mm256_maskload_ps(src, mask), _mm256_castsi256_ps(mask));
}

// Columns 0, 2, .. 14 and 1, 3, .. 15 of the 16 columns in lo (0..7) and hi (8..15).
inline __m256 evenColumns(__m256 lo, __m256 hi) {
    const __m256 mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
}
inline __m256 oddColumns(__m256 lo, __m256 hi) {
    const __m256 mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
}
// Columns 2, 4, .. 16: the even columns moved down one lane, column 16 in lane 7.
inline __m256 shiftedEvenColumns(__m256 even, float last) {
    const __m256 moved = _mm256_permutevar8x32_ps(even, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7));
    return _mm256_blend_ps(moved, _mm256_set1_ps(last), 0x80);
}

template <typename Kind>
inline void finishAndStore(const Pack8Block& b, __m256 r, __m256 factor) {
    if (Kind::kAverage) r = _mm256_mul_ps(r, factor);
    if (Kind::kRoot) r = _mm256_sqrt_ps(r);
    if (b.validLanes >= 8) {
        _mm256_storeu_ps(b.out, r);
    } else {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(b.validLanes),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(b.out, lanes, r);
    }
}

template <typename Kind>
inline __m256 tableFactor(const Pack8Block& b) {
    return Kind::kAverage ? _mm256_loadu_ps(b.factors) : _mm256_setzero_ps();
}

// Unit strides, any window: running combination, row by row, column by column.
template <typename Kind>
void blockUnitStride(const Pool2DPack8Plan& p, const Pack8Block& b, const int32_t* valid) {
    int64_t first = 0;
    int64_t last = 0;
    clipWindowRows(p, b.rowStart, first, last);
    __m256 acc = Kind::neutral();
    if (b.colsPartial) {
        const __m256 fill = Kind::neutral();
        for (int64_t r = first; r < last; ++r) {
            const int64_t rowOffset = r * p.inputWidth + b.colStart;
            for (int64_t k = 0; k < p.kernelW; ++k) {
                acc = Kind::acc(acc, loadValid(at(b.plane, rowOffset + k),
                                               valid + b.validIndex + k, fill));
            }
        }
    } else {
        for (int64_t r = first; r < last; ++r) {
            const float* row = b.plane + r * p.inputWidth + b.colStart;
            for (int64_t k = 0; k < p.kernelW; ++k) {
                acc = Kind::acc(acc, _mm256_loadu_ps(row + k));
            }
        }
    }
    finishAndStore<Kind>(b, acc, tableFactor<Kind>(b));
}

// Columns 0..15 of window row r of the block: lo, hi.
template <typename Kind>
inline void loadRow16(const Pool2DPack8Plan& p, const Pack8Block& b, const int32_t* valid,
                      int64_t r, __m256& lo, __m256& hi) {
    if (r < 0 || r >= p.inputHeight) {
        lo = Kind::neutral();
        hi = lo;
    } else if (b.colsPartial) {
        const int64_t rowOffset = r * p.inputWidth + b.colStart;
        lo = loadValid(at(b.plane, rowOffset), valid + b.validIndex, Kind::neutral());
        hi = loadValid(at(b.plane, rowOffset + 8), valid + b.validIndex + 8, Kind::neutral());
    } else {
        const float* row = b.plane + r * p.inputWidth + b.colStart;
        lo = _mm256_loadu_ps(row);
        hi = _mm256_loadu_ps(row + 8);
    }
}

// Column 16 of window row r of the block.
template <typename Kind>
inline float loadColumn16(const Pool2DPack8Plan& p, const Pack8Block& b, const int32_t* valid,
                          int64_t r) {
    if (r < 0 || r >= p.inputHeight) return Kind::neutralS();
    if (b.colsPartial && valid[b.validIndex + 16] == 0) return Kind::neutralS();
    return b.plane[r * p.inputWidth + b.colStart + 16];
}

// 2 x 2 window, both strides 2.
template <typename Kind>
void blockWindow2(const Pool2DPack8Plan& p, const Pack8Block& b, const int32_t* valid) {
    __m256 lo0, hi0, lo1, hi1;
    loadRow16<Kind>(p, b, valid, b.rowStart, lo0, hi0);
    loadRow16<Kind>(p, b, valid, b.rowStart + 1, lo1, hi1);
    const __m256 lo = Kind::nextRow(Kind::firstRow(lo0), lo1);
    const __m256 hi = Kind::nextRow(Kind::firstRow(hi0), hi1);
    const __m256 r = Kind::cols(evenColumns(lo, hi), oddColumns(lo, hi));
    const bool interior = !b.colsPartial && !b.rowsPartial;
    finishAndStore<Kind>(b, r, interior ? _mm256_set1_ps(0.25f) : tableFactor<Kind>(b));
}

// 3 x 3 window, both strides 2: lane i covers columns 2i .. 2i + 2 of 17.
template <typename Kind>
void blockWindow3(const Pool2DPack8Plan& p, const Pack8Block& b, const int32_t* valid) {
    __m256 lo0, hi0, lo1, hi1, lo2, hi2;
    loadRow16<Kind>(p, b, valid, b.rowStart, lo0, hi0);
    loadRow16<Kind>(p, b, valid, b.rowStart + 1, lo1, hi1);
    loadRow16<Kind>(p, b, valid, b.rowStart + 2, lo2, hi2);
    const float c0 = loadColumn16<Kind>(p, b, valid, b.rowStart);
    const float c1 = loadColumn16<Kind>(p, b, valid, b.rowStart + 1);
    const float c2 = loadColumn16<Kind>(p, b, valid, b.rowStart + 2);
    const __m256 lo = Kind::nextRow(Kind::nextRow(Kind::firstRow(lo0), lo1), lo2);
    const __m256 hi = Kind::nextRow(Kind::nextRow(Kind::firstRow(hi0), hi1), hi2);
    const float last = Kind::nextRowS(Kind::nextRowS(Kind::firstRowS(c0), c1), c2);
    const __m256 even = evenColumns(lo, hi);
    const __m256 r = Kind::cols(Kind::cols(even, oddColumns(lo, hi)),
                                shiftedEvenColumns(even, last));
    const bool interior = !b.colsPartial && !b.rowsPartial;
    // 0x3DE38E39, the float nearest 1/9: the table's factor of a window inside the input.
    finishAndStore<Kind>(b, r, interior ? _mm256_set1_ps(1.0f / 9.0f) : tableFactor<Kind>(b));
}

template <typename Kind>
void rangeOfKind(const Pool2DPack8Plan& p, int32_t begin, int32_t end) {
    const auto* valid = static_cast<const int32_t*>(p.columnValid);
    switch (p.windowCase) {
        case 1:
            walkPack8Blocks(p, begin, end,
                            [&](const Pack8Block& b) { blockUnitStride<Kind>(p, b, valid); });
            break;
        case 2:
            walkPack8Blocks(p, begin, end,
                            [&](const Pack8Block& b) { blockWindow2<Kind>(p, b, valid); });
            break;
        case 3:
            walkPack8Blocks(p, begin, end,
                            [&](const Pack8Block& b) { blockWindow3<Kind>(p, b, valid); });
            break;
        default:
            break;
    }
}

}  // namespace

void pool2DPack8Range(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
    switch (plan.kind) {
        case 0: rangeOfKind<MaxKind>(plan, begin, end); break;
        case 1: rangeOfKind<AverageKind>(plan, begin, end); break;
        case 2: rangeOfKind<AbsSumKind>(plan, begin, end); break;
        case 3: rangeOfKind<RootSumSquaresKind>(plan, begin, end); break;
        default: break;
    }
}

}  // namespace nodra::core::simd::avx2
