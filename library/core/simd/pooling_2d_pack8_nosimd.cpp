// Two-dimensional Pack8 block loops in portable code: eight scalar lanes, each
// combining its own window row by row, left to right. Rows are tested on every
// path; on column borders an element is read only when its validity byte is 1.
// Averages always use the factor table.
#include <cmath>
#include <cstdint>

#include "core/simd/pooling_2d_pack8_kernels.h"
#include "core/simd/pooling_2d_pack8_walk.h"

namespace nodra::core::simd::nosimd {

namespace {

constexpr float kLowest = -3.40282347e38f;

struct MaxKind {
    static float neutral() { return kLowest; }
    // The running maximum is replaced only when it is less than the value.
    static float add(float acc, float v) { return acc < v ? v : acc; }
    static float finish(float acc, const float* /*factor*/) { return acc; }
};

struct AverageKind {
    static float neutral() { return 0.0f; }
    static float add(float acc, float v) { return acc + v; }
    static float finish(float acc, const float* factor) { return acc * *factor; }
};

struct AbsSumKind {
    static float neutral() { return 0.0f; }
    static float add(float acc, float v) { return acc + std::fabs(v); }
    static float finish(float acc, const float* /*factor*/) { return acc; }
};

struct RootSumSquaresKind {
    static float neutral() { return 0.0f; }
    static float add(float acc, float v) { return acc + v * v; }
    static float finish(float acc, const float* /*factor*/) { return std::sqrt(acc); }
};

template <typename Kind>
void block(const Pool2DPack8Plan& p, const Pack8Block& b, const uint8_t* valid) {
    int64_t first = b.rowStart < 0 ? 0 : b.rowStart;
    int64_t last = b.rowStart + p.kernelH;
    if (last > p.inputHeight) last = p.inputHeight;
    for (int32_t lane = 0; lane < b.validLanes; ++lane) {
        const int64_t laneStart = b.colStart + lane * p.strideW;
        const uint8_t* laneValid = valid + b.validIndex + lane * p.strideW;
        float acc = Kind::neutral();
        for (int64_t r = first; r < last; ++r) {
            const float* row = b.plane + r * p.inputWidth;
            for (int64_t k = 0; k < p.kernelW; ++k) {
                if (b.colsPartial && laneValid[k] == 0) continue;
                acc = Kind::add(acc, row[laneStart + k]);
            }
        }
        b.out[lane] = Kind::finish(acc, b.factors != nullptr ? b.factors + lane : nullptr);
    }
}

template <typename Kind>
void rangeOfKind(const Pool2DPack8Plan& p, int32_t begin, int32_t end) {
    if (p.windowCase < 1 || p.windowCase > 3) return;
    const auto* valid = static_cast<const uint8_t*>(p.columnValid);
    walkPack8Blocks(p, begin, end, [&](const Pack8Block& b) { block<Kind>(p, b, valid); });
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

}  // namespace nodra::core::simd::nosimd
