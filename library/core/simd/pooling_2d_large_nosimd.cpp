// Two-dimensional Large element loops in portable code: every window is clipped to
// the input and combined row by row, left to right, into one running value. The
// validity table is not used.
#include <cmath>
#include <cstdint>

#include "core/simd/pooling_2d_large_kernels.h"
#include "core/simd/pooling_2d_large_walk.h"

namespace nodra::core::simd::nosimd {

namespace {

constexpr float kLowest = -3.40282347e38f;

struct MaxKind {
    static float neutral() { return kLowest; }
    // The running maximum is replaced only when it is less than the value.
    static float add(float acc, float v) { return acc < v ? v : acc; }
    static float finish(float acc, float /*factor*/) { return acc; }
};

struct AverageKind {
    static float neutral() { return 0.0f; }
    static float add(float acc, float v) { return acc + v; }
    static float finish(float acc, float factor) { return acc * factor; }
};

struct AbsSumKind {
    static float neutral() { return 0.0f; }
    static float add(float acc, float v) { return acc + std::fabs(v); }
    static float finish(float acc, float /*factor*/) { return acc; }
};

struct RootSumSquaresKind {
    static float neutral() { return 0.0f; }
    static float add(float acc, float v) { return acc + v * v; }
    static float finish(float acc, float /*factor*/) { return std::sqrt(acc); }
};

template <typename Kind>
void element(const Pool2DLargePlan& p, const LargeWindow& w) {
    const ClippedWindow c = clipLargeWindow(p, w);
    float acc = Kind::neutral();
    if (c.first != nullptr) {
        const float* row = c.first;
        for (int64_t r = 0; r < c.rows; ++r, row += p.inputWidth) {
            int64_t k = 0;
            for (; k + 4 <= c.cols; k += 4) {
                acc = Kind::add(acc, row[k]);
                acc = Kind::add(acc, row[k + 1]);
                acc = Kind::add(acc, row[k + 2]);
                acc = Kind::add(acc, row[k + 3]);
            }
            for (; k < c.cols; ++k) {
                acc = Kind::add(acc, row[k]);
            }
        }
    }
    *w.out = Kind::finish(acc, w.factor);
}

template <typename Kind>
void rangeOfKind(const Pool2DLargePlan& p, int32_t begin, int32_t end) {
    walkLargeElements(p, begin, end, [&](const LargeWindow& w) { element<Kind>(p, w); });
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

}  // namespace nodra::core::simd::nosimd
