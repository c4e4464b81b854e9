// The cubic plane resampler of the pose estimator against a plain double-precision
// Catmull-Rom reference (corner-aligned positions, clamped borders) on random
// planes, its split of the planes over threads, and equal results for one and
// several threads (the thread count set through the test seam). The same file runs
// under ThreadSanitizer (pose.plane_resampler_tsan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pose/plane_resampler.h"
#include "support/random_values.h"

namespace plane_resampler_test {
namespace {

using nodra::pose::PlaneRun;

// The Catmull-Rom weights of fraction t and the clamped index of g + k - 1.
double cubicWeight(double t, int k) {
    // The four weights add up to 1 for any t, so a constant plane stays constant. At t = 0 they
    // are 0, 1, 0, 0 and the sample itself comes back; at t = 0.5 they are -1/16, 9/16, 9/16,
    // -1/16, so results can overshoot the source range.
    const double t2 = t * t, t3 = t2 * t;
    switch (k) {
        case 0:
            return (-t3 + 2 * t2 - t) / 2;
        case 1:
            return (3 * t3 - 5 * t2 + 2) / 2;
        case 2:
            return (-3 * t3 + 4 * t2 + t) / 2;
        default:
            return (t3 - t2) / 2;
    }
}

// Taps beyond an edge repeat the border sample: with length 4, index -1 gives 0 and 5 gives 3. The
// length must be at least 1.
int clampedIndex(int index, int length) { return std::min(std::max(index, 0), length - 1); }

// Resamples every plane in double precision: vertical taps, then horizontal.
std::vector<double> reference(const std::vector<float>& src, uint32_t planes, uint32_t srcW,
                              uint32_t srcH, uint32_t dstW, uint32_t dstH, bool inputForm) {
    // Multiplying before dividing lands the last output exactly on src - 1. For 4 to 8, output 3
    // sits at 3 * 3 / 7 = 9/7, which is source index 1 and fraction 2/7. A single output takes
    // position 0, as the division would otherwise be by zero.
    auto position = [](uint32_t i, uint32_t src, uint32_t dst) {
        return dst > 1 ? double(i) * (double(src) - 1) / (double(dst) - 1) : 0.0;
    };
    // Widening the first factor keeps the whole product in size_t instead of 32 bits.
    std::vector<double> dst(size_t{planes} * dstW * dstH);
    for (uint32_t p = 0; p < planes; ++p) {
        const float* s = src.data() + size_t{p} * srcW * srcH;
        for (uint32_t r = 0; r < dstH; ++r) {
            const double py = position(r, srcH, dstH);
            const int gy = static_cast<int>(std::floor(py));
            for (uint32_t c = 0; c < dstW; ++c) {
                const double px = position(c, srcW, dstW);
                const int gx = static_cast<int>(std::floor(px));
                double sum = 0;
                for (int ky = 0; ky < 4; ++ky) {
                    const int y = clampedIndex(gy + ky - 1, int(srcH));
                    for (int kx = 0; kx < 4; ++kx) {
                        const int x = clampedIndex(gx + kx - 1, int(srcW));
                        sum += cubicWeight(py - gy, ky) * cubicWeight(px - gx, kx) *
                               s[size_t(y) * srcW + x];
                    }
                }
                // The input form is applied after the interpolation; because the weights add up to
                // 1, mapping the source values first would differ only by rounding.
                dst[(size_t{p} * dstH + r) * dstW + c] = inputForm ? sum / 256 - 0.5 : sum;
            }
        }
    }
    return dst;
}

std::vector<float> resize(const std::vector<float>& src, uint32_t planes, uint32_t srcW,
                          uint32_t srcH, uint32_t dstW, uint32_t dstH, bool inputForm) {
    const NODRAShape shape{srcW, srcH, planes, 1, 4};
    // The fill value lies outside what the random sources can reach even with overshoot, so an
    // output value left unwritten fails the comparison with the reference.
    std::vector<float> dst(size_t{planes} * dstW * dstH, -7.0f);
    if (inputForm) {
        nodra::pose::resizeInputPlanes(shape, src.data(), dst.data(), dstW, dstH);
    } else {
        nodra::pose::resizeMapPlanes(shape, src.data(), dst.data(), dstW, dstH);
    }
    return dst;
}

// Restores the platform's thread count after a test that set one.
class PlaneResampler : public ::testing::Test {
protected:
    // TearDown also runs after a failed ASSERT, so a count set in one test does not carry over
    // into the next.
    void TearDown() override { nodra::pose::setResamplerThreadCountForTesting(0); }
};

struct SizeCase {
    const char* what;
    uint32_t planes, srcW, srcH, dstW, dstH;
};

// The down and up case shrinks the width while it grows the height, so mixed-up axes show. The
// cases of length 1 reach the clamping of all four taps and the single output position.
constexpr SizeCase kSizes[] = {
    {"same size", 3, 7, 5, 7, 5},       {"4 to 8", 2, 4, 4, 8, 8},
    {"source length 1", 2, 1, 1, 6, 5}, {"destination length 1", 2, 9, 6, 1, 1},
    {"down and up", 5, 23, 9, 10, 31},  {"heat map to network size", 19, 46, 46, 92, 92},
};

TEST_F(PlaneResampler, MatchesTheDoubleReferenceAtOneAndSeveralThreads) {
    // Eight threads outnumber the planes in every case but the one with 19.
    for (const uint32_t threads : {1u, 3u, 8u}) {
        nodra::pose::setResamplerThreadCountForTesting(threads);
        for (const SizeCase& c : kSizes) {
            for (const bool inputForm : {false, true}) {
                const size_t count = size_t{c.planes} * c.srcW * c.srcH;
                // Byte-sized sources are divided by 256 on the way out, so both forms give values
                // of about unit size and can share one absolute tolerance.
                const std::vector<float> src =
                    inputForm ? nodra::test::randomFloats(count, 11, 0.0f, 255.0f)
                              : nodra::test::randomFloats(count, 12, -1.0f, 1.0f);
                const std::vector<float> got =
                    resize(src, c.planes, c.srcW, c.srcH, c.dstW, c.dstH, inputForm);
                const std::vector<double> want =
                    reference(src, c.planes, c.srcW, c.srcH, c.dstW, c.dstH, inputForm);
                // Single-precision positions, weights and sums against double ones.
                const double tolerance = 2e-5;
                for (size_t i = 0; i < want.size(); ++i) {
                    ASSERT_NEAR(got[i], want[i], tolerance)
                        << c.what << (inputForm ? " (input form)" : "") << ", " << threads
                        << " threads, value " << i;
                }
            }
        }
    }
}

TEST_F(PlaneResampler, SameSizeCopiesAndTheInputFormMapsBytesToHalfUnits) {
    const std::vector<float> src = {0.0f, 255.0f, 128.0f, 1.0f, 17.5f, -3.0f};
    // Equality is exact because every position is a whole number with weights 0, 1, 0, 0. The
    // values 17.5 and -3 show that nothing is rounded or clamped to bytes.
    EXPECT_EQ(resize(src, 1, 3, 2, 3, 2, false), src);
    const std::vector<float> input = resize(src, 1, 3, 2, 3, 2, true);
    EXPECT_EQ(input[0], -0.5f);
    EXPECT_EQ(input[1], 0.49609375f);
    // The factor is 1/256, a power of two, so these products are exact in single precision: 17.5
    // gives 0.068359375 - 0.5 = -0.431640625.
    for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(input[i], src[i] * 0.00390625f - 0.5f);
}

TEST_F(PlaneResampler, TapsPutTheCornersOnTheSourceCorners) {
    // The destination length comes first, then the source length.
    const std::vector<nodra::pose::CubicTap> taps = nodra::pose::buildCubicTaps(8, 4);
    ASSERT_EQ(taps.size(), 8u);
    for (const size_t i : {size_t{0}, size_t{7}}) {  // output 0 -> source 0, 7 -> 3
        // A position just under 3 would floor to index 2 with a fraction near 1, and fail both the
        // weights and the index.
        EXPECT_EQ(taps[i].w[0], 0.0f);
        EXPECT_EQ(taps[i].w[1], 1.0f);
        EXPECT_EQ(taps[i].w[2], 0.0f);
        EXPECT_EQ(taps[i].w[3], 0.0f);
        EXPECT_EQ(taps[i].i[1], i == 0 ? 0 : 3);
    }
    EXPECT_EQ(taps[0].i[0], 0);  // clamped below
    EXPECT_EQ(taps[7].i[2], 3);  // and above
    EXPECT_EQ(taps[7].i[3], 3);
    const std::vector<nodra::pose::CubicTap> one = nodra::pose::buildCubicTaps(1, 9);
    EXPECT_EQ(one[0].i[1], 0);  // a destination of length 1 takes source position 0
    EXPECT_EQ(one[0].w[1], 1.0f);
    const std::vector<nodra::pose::CubicTap> single = nodra::pose::buildCubicTaps(5, 1);
    for (const nodra::pose::CubicTap& tap : single) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(tap.i[k], 0);
    }
}

TEST_F(PlaneResampler, PlanesAreSplitInRunsOfWholePlanesTheCallerTakingTheLast) {
    struct Case {
        uint32_t planes, threads;
        std::vector<PlaneRun> runs;
    };
    // A run holds planes / threads rounded up and the last one the rest: 38 over 8 gives seven
    // runs of 5 and one of 3. There are no more runs than planes, zero threads count as one, and
    // zero planes still give one empty run.
    const Case cases[] = {
        {38, 8, {{0, 5}, {5, 5}, {10, 5}, {15, 5}, {20, 5}, {25, 5}, {30, 5}, {35, 3}}},
        {3, 8, {{0, 1}, {1, 1}, {2, 1}}},
        {57, 1, {{0, 57}}},
        {57, 0, {{0, 57}}},
        {40, 8, {{0, 5}, {5, 5}, {10, 5}, {15, 5}, {20, 5}, {25, 5}, {30, 5}, {35, 5}}},
        {10, 4, {{0, 3}, {3, 3}, {6, 3}, {9, 1}}},
        {0, 8, {{0, 0}}},
    };
    for (const Case& c : cases) {
        const std::vector<PlaneRun> runs = nodra::pose::planPlaneRuns(c.planes, c.threads);
        // The sizes must agree before the loop, which indexes both lists.
        ASSERT_EQ(runs.size(), c.runs.size()) << c.planes << " over " << c.threads;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, c.runs[i].first) << c.planes << " over " << c.threads;
            EXPECT_EQ(runs[i].count, c.runs[i].count) << c.planes << " over " << c.threads;
        }
    }
}

TEST_F(PlaneResampler, OneAndSeveralThreadsGiveEqualResults) {
    const std::vector<float> src = nodra::test::randomFloats(size_t{38} * 13 * 11, 13, -2.0f, 2.0f);
    nodra::pose::setResamplerThreadCountForTesting(1);
    const std::vector<float> alone = resize(src, 38, 13, 11, 29, 17, false);
    for (const uint32_t threads : {2u, 8u, 64u}) {
        nodra::pose::setResamplerThreadCountForTesting(threads);
        // Bitwise-like equality is fair here, since a split falls between whole planes and leaves
        // the arithmetic within each unchanged. With 64 threads, each of the 38 planes is a run of
        // its own.
        EXPECT_EQ(resize(src, 38, 13, 11, 29, 17, false), alone) << threads;
    }
}

}  // namespace
}  // namespace plane_resampler_test
