// Two-dimensional Large element loops with one 8-float accumulator per window.
// Windows are clipped to the input row- and column-wise; each window row is read
// in blocks of eight and one masked load for a tail of 1 to 7 columns (masked-off
// lanes take the kind's neutral value). Four-wide windows read one 4-float vector
// per row and, on column borders, mask it with the 32-bit validity entries.
// Squares accumulate with fused multiply-add; the lanes are summed as upper half
// onto lower half, then (l0 + l1) + (l2 + l3).
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "core/simd/pooling_2d_large_kernels.h"
#include "core/simd/pooling_2d_large_walk.h"

namespace nodra::core::simd::avx2 {

namespace {

constexpr float kLowest = -3.40282347e38f;

// Address arithmetic for positions that may lie before the row (column borders):
// done on integers, the result is only dereferenced through masked loads.
inline const float* at(const float* base, int64_t offset) {
    return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(base) +
                                          static_cast<uintptr_t>(offset) * sizeof(float));
}

inline __m128 maxLanes4(__m128 m) {
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_max_ss(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1)));
}

inline __m128 sumLanes4(__m128 s) {
    s = _mm_hadd_ps(s, s);  // l0 + l1, l2 + l3
    return _mm_hadd_ps(s, s);
}

// Kind rules for both widths: acc folds values in, reduce8 / reduce4 combine the
// lanes, finish turns the window value into the output.
struct MaxKind {
    static float neutral() { return kLowest; }
    static __m256 acc(__m256 a, __m256 v) { return _mm256_max_ps(a, v); }
    static __m128 acc(__m128 a, __m128 v) { return _mm_max_ps(a, v); }
    static float reduce4(__m128 a) { return _mm_cvtss_f32(maxLanes4(a)); }
    static float reduce8(__m256 a) {
        return reduce4(_mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1)));
    }
    static float finish(float v, float /*factor*/) { return v; }
};

struct SumReduce {
    static float reduce4(__m128 a) { return _mm_cvtss_f32(sumLanes4(a)); }
    static float reduce8(__m256 a) {
        return reduce4(_mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1)));
    }
};

struct AverageKind : SumReduce {
    static float neutral() { return 0.0f; }
    static __m256 acc(__m256 a, __m256 v) { return _mm256_add_ps(a, v); }
    static __m128 acc(__m128 a, __m128 v) { return _mm_add_ps(a, v); }
    static float finish(float v, float factor) { return v * factor; }
};

struct AbsSumKind : SumReduce {
    static float neutral() { return 0.0f; }
    static __m256 acc(__m256 a, __m256 v) {
        const __m256 noSign = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
        return _mm256_add_ps(a, _mm256_and_ps(v, noSign));
    }
    static __m128 acc(__m128 a, __m128 v) {
        return _mm_add_ps(a, _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF))));
    }
    static float finish(float v, float /*factor*/) { return v; }
};

struct RootSumSquaresKind : SumReduce {
    static float neutral() { return 0.0f; }
    static __m256 acc(__m256 a, __m256 v) { return _mm256_fmadd_ps(v, v, a); }
    static __m128 acc(__m128 a, __m128 v) { return _mm_fmadd_ps(v, v, a); }
    static float finish(float v, float /*factor*/) { return std::sqrt(v); }
};

// Any window: clipped rows and columns, blocks of eight and a masked tail.
template <typename Kind>
void elementGeneral(const Pool2DLargePlan& p, const LargeWindow& w) {
    const ClippedWindow c = clipLargeWindow(p, w);
    const __m256 fill = _mm256_set1_ps(Kind::neutral());
    __m256 acc = fill;
    if (c.first != nullptr) {
        const int64_t full = c.cols & ~int64_t(7);
        const auto tail = static_cast<int32_t>(c.cols - full);
        const __m256i tailMask = _mm256_cmpgt_epi32(_mm256_set1_epi32(tail),
                                                    _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const float* row = c.first;
        for (int64_t r = 0; r < c.rows; ++r, row += p.inputWidth) {
            for (int64_t k = 0; k < full; k += 8) {
                acc = Kind::acc(acc, _mm256_loadu_ps(row + k));
            }
            if (tail != 0) {
                const __m256 v = _mm256_blendv_ps(fill, _mm256_maskload_ps(row + full, tailMask),
                                                  _mm256_castsi256_ps(tailMask));
                acc = Kind::acc(acc, v);
            }
        }
    }
    *w.out = Kind::finish(Kind::reduce8(acc), w.factor);
}

// Windows four columns wide: one vector per window row; on column borders the
// four validity entries of the window are the load mask.
template <typename Kind>
void elementFourWide(const Pool2DLargePlan& p, const LargeWindow& w, const int32_t* valid) {
    const int64_t r0 = w.rowStart < 0 ? 0 : w.rowStart;
    const int64_t r1 =
        w.rowStart + p.kernelH < p.inputHeight ? w.rowStart + p.kernelH : p.inputHeight;
    const __m128 fill = _mm_set1_ps(Kind::neutral());
    __m128 acc = fill;
    if (w.colsPartial) {
        const __m128i mask =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(valid + w.validIndex));
        for (int64_t r = r0; r < r1; ++r) {
            const __m128 v = _mm_maskload_ps(at(w.plane, r * p.inputWidth + w.colStart), mask);
            acc = Kind::acc(acc, _mm_blendv_ps(fill, v, _mm_castsi128_ps(mask)));
        }
    } else {
        const float* row = w.plane + w.colStart;
        for (int64_t r = r0; r < r1; ++r) {
            acc = Kind::acc(acc, _mm_loadu_ps(row + r * p.inputWidth));
        }
    }
    *w.out = Kind::finish(Kind::reduce4(acc), w.factor);
}

template <typename Kind>
void rangeOfKind(const Pool2DLargePlan& p, int32_t begin, int32_t end) {
    if (p.kernelW == 4) {
        const auto* valid = static_cast<const int32_t*>(p.columnValid);
        walkLargeElements(p, begin, end,
                          [&](const LargeWindow& w) { elementFourWide<Kind>(p, w, valid); });
    } else {
        walkLargeElements(p, begin, end,
                          [&](const LargeWindow& w) { elementGeneral<Kind>(p, w); });
    }
}

}  // namespace

void pool2DLargeRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
    switch (plan.kind) {
        case 0: rangeOfKind<MaxKind>(plan, begin, end); break;
        case 1: rangeOfKind<AverageKind>(plan, begin, end); break;
        case 2: rangeOfKind<AbsSumKind>(plan, begin, end); break;
        case 3: rangeOfKind<RootSumSquaresKind>(plan, begin, end); break;
        default: break;
    }
}

}  // namespace nodra::core::simd::avx2
