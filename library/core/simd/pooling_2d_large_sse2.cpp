// Two-dimensional Large element loops with one 4-float accumulator per window.
// Windows are clipped to the input row- and column-wise; each window row is read
// in blocks of four and a tail of 1 to 3 columns whose other lanes hold the kind's
// neutral value. Four-wide windows read one vector per row and, on column borders,
// take only the lanes whose validity byte is 1. Squares are multiplied, then added
// (no fused multiply-add); the lanes are summed as (l0 + l2) + (l1 + l3).
#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "core/simd/load_partial.h"
#include "core/simd/pooling_2d_large_kernels.h"
#include "core/simd/pooling_2d_large_walk.h"
#include "core/simd/pooling_partial.h"

namespace nodra::core::simd::sse2 {

namespace {

constexpr float kLowest = -3.40282347e38f;

inline __m128 absPs(__m128 v) {
    return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

// Address arithmetic for positions that may lie before the row (column borders):
// done on integers; only the lanes whose validity byte is set are dereferenced.
inline const float* at(const float* base, int64_t offset) {
    return reinterpret_cast<const float*>(reinterpret_cast<uintptr_t>(base) +
                                          static_cast<uintptr_t>(offset) * sizeof(float));
}

// Kind rules: acc folds four values in, reduce combines the lanes ((l0 + l2) +
// (l1 + l3) for sums), finish turns the window value into the output.
struct MaxKind {
    static float neutral() { return kLowest; }
    static __m128 acc(__m128 a, __m128 v) { return _mm_max_ps(a, v); }
    static float reduce(__m128 a) {
        const __m128 h = _mm_max_ps(a, _mm_movehl_ps(a, a));
        return _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(1, 1, 1, 1))));
    }
    static float finish(float v, float /*factor*/) { return v; }
};

inline float sumLanes(__m128 a) {
    const __m128 h = _mm_add_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(1, 1, 1, 1))));
}

struct AverageKind {
    static float neutral() { return 0.0f; }
    static __m128 acc(__m128 a, __m128 v) { return _mm_add_ps(a, v); }
    static float reduce(__m128 a) { return sumLanes(a); }
    static float finish(float v, float factor) { return v * factor; }
};

struct AbsSumKind {
    static float neutral() { return 0.0f; }
    static __m128 acc(__m128 a, __m128 v) { return _mm_add_ps(a, absPs(v)); }
    static float reduce(__m128 a) { return sumLanes(a); }
    static float finish(float v, float /*factor*/) { return v; }
};

struct RootSumSquaresKind {
    static float neutral() { return 0.0f; }
    static __m128 acc(__m128 a, __m128 v) { return _mm_add_ps(a, _mm_mul_ps(v, v)); }
    static float reduce(__m128 a) { return sumLanes(a); }
    static float finish(float v, float /*factor*/) { return std::sqrt(v); }
};

// Any window: clipped rows and columns, blocks of four and a partial tail.
template <typename Kind>
void elementGeneral(const Pool2DLargePlan& p, const LargeWindow& w) {
    const ClippedWindow c = clipLargeWindow(p, w);
    __m128 acc = _mm_set1_ps(Kind::neutral());
    if (c.first != nullptr) {
        const int64_t full = c.cols & ~int64_t(3);
        const auto tail = static_cast<int32_t>(c.cols - full);
        const float* row = c.first;
        for (int64_t r = 0; r < c.rows; ++r, row += p.inputWidth) {
            for (int64_t k = 0; k < full; k += 4) {
                acc = Kind::acc(acc, _mm_loadu_ps(row + k));
            }
            if (tail != 0) {
                acc = Kind::acc(acc, loadPartialFloat4(row + full, tail, Kind::neutral()));
            }
        }
    }
    *w.out = Kind::finish(Kind::reduce(acc), w.factor);
}

// Windows four columns wide: one vector per window row, rows clipped first.
template <typename Kind>
void elementFourWide(const Pool2DLargePlan& p, const LargeWindow& w, const uint8_t* valid) {
    const int64_t r0 = w.rowStart < 0 ? 0 : w.rowStart;
    const int64_t r1 =
        w.rowStart + p.kernelH < p.inputHeight ? w.rowStart + p.kernelH : p.inputHeight;
    __m128 acc = _mm_set1_ps(Kind::neutral());
    if (w.colsPartial) {
        const uint8_t* mask = valid + w.validIndex;
        for (int64_t r = r0; r < r1; ++r) {
            acc = Kind::acc(acc, loadMaskedFloat4(at(w.plane, r * p.inputWidth + w.colStart),
                                                  mask, Kind::neutral()));
        }
    } else {
        const float* row = w.plane + w.colStart;
        int64_t r = r0;
        for (; r + 4 <= r1; r += 4) {
            acc = Kind::acc(acc, _mm_loadu_ps(row + r * p.inputWidth));
            acc = Kind::acc(acc, _mm_loadu_ps(row + (r + 1) * p.inputWidth));
            acc = Kind::acc(acc, _mm_loadu_ps(row + (r + 2) * p.inputWidth));
            acc = Kind::acc(acc, _mm_loadu_ps(row + (r + 3) * p.inputWidth));
        }
        for (; r < r1; ++r) {
            acc = Kind::acc(acc, _mm_loadu_ps(row + r * p.inputWidth));
        }
    }
    *w.out = Kind::finish(Kind::reduce(acc), w.factor);
}

template <typename Kind>
void rangeOfKind(const Pool2DLargePlan& p, int32_t begin, int32_t end) {
    if (p.kernelW == 4) {
        const auto* valid = static_cast<const uint8_t*>(p.columnValid);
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

}  // namespace nodra::core::simd::sse2
