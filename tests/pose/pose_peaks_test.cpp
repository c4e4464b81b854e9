// The multi-person stages before assembly on hand-made maps: the 25 x 25 mirrored
// box smoothing against a double-precision reference (maps narrower than the
// window included), the peak rules and cap, and the limb scoring rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pose/pose_multi_person.h"
#include "support/random_values.h"

namespace pose_peaks_test {
namespace {

using nodra::pose::PosePairLists;
using nodra::pose::PosePeak;
using nodra::pose::PosePeakLists;
using nodra::pose::PoseEstimatorThresholds;

// Reflects across the edges, again and again, until the index is inside.
int64_t reflect(int64_t i, int64_t n) {
    if (n == 1) return 0;
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - i - 2;
    return i;
}

TEST(PoseBlur, MirroredBoxAverageMatchesADoubleReference) {
    struct Case {
        uint32_t width, height, planes;
    };
    const Case cases[] = {{8, 8, 2}, {13, 13, 1}, {40, 31, 3}, {1, 20, 1}, {27, 2, 1}};
    for (const Case& c : cases) {
        const size_t planeSize = size_t{c.width} * c.height;
        const std::vector<float> src =
            nodra::test::randomFloats(planeSize * c.planes, 7 + c.width, -1.0f, 1.0f);
        std::vector<float> dst(src.size(), 99.0f);
        nodra::pose::blurPlanes(src.data(), dst.data(), c.planes, c.width, c.height);
        for (uint32_t p = 0; p < c.planes; ++p) {
            const float* s = src.data() + p * planeSize;
            for (int64_t y = 0; y < c.height; ++y) {
                for (int64_t x = 0; x < c.width; ++x) {
                    double sum = 0;
                    for (int64_t ky = -12; ky <= 12; ++ky) {
                        for (int64_t kx = -12; kx <= 12; ++kx) {
                            sum +=
                                s[reflect(y + ky, c.height) * c.width + reflect(x + kx, c.width)];
                        }
                    }
                    ASSERT_NEAR(dst[p * planeSize + y * c.width + x], sum / 625, 2e-6)
                        << c.width << "x" << c.height << " plane " << p << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(PoseBlur, MirrorIndexReflectsUntilInside) {
    struct Case {
        int64_t i, n, expected;
    };
    const Case cases[] = {{-1, 5, 1},  {5, 5, 3},  {-12, 8, 2}, {19, 8, 5},
                          {-12, 2, 0}, {13, 2, 1}, {-7, 1, 0},  {3, 5, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(nodra::pose::mirrorIndex(c.i, c.n), c.expected) << c.i << " in " << c.n;
        EXPECT_EQ(reflect(c.i, c.n), c.expected);
    }
}

// 19 heat planes of width x height, zero but for the values set.
struct HeatPlanes {
    HeatPlanes(uint32_t w, uint32_t h) : width(w), height(h), values(size_t{19} * w * h) {}
    float& at(uint32_t part, uint32_t x, uint32_t y) {
        return values[(size_t{part} * height + y) * width + x];
    }
    uint32_t width, height;
    std::vector<float> values;
};

std::vector<std::pair<int32_t, int32_t>> positions(const std::vector<PosePeak>& peaks) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const PosePeak& p : peaks) out.emplace_back(p.x, p.y);
    return out;
}

TEST(PosePeaks, ThresholdPlateausAndCornersInScanOrder) {
    HeatPlanes heat(6, 5);
    heat.at(0, 2, 2) = 0.0999f;  // below the threshold
    heat.at(1, 2, 2) = 0.1f;     // at it
    heat.at(2, 1, 1) = 0.5f;     // a plateau of two equal points
    heat.at(2, 2, 1) = 0.5f;
    heat.at(3, 0, 0) = 0.3f;  // corners against their two neighbours
    heat.at(3, 5, 4) = 0.3f;
    heat.at(3, 4, 4) = 0.29f;
    heat.at(3, 5, 0) = 0.3f;
    heat.at(3, 4, 0) = 0.31f;  // beats the corner at (5, 0)
    heat.at(4, 3, 3) = 0.4f;   // a lower neighbour above the threshold stays no peak
    heat.at(4, 3, 2) = 0.2f;
    HeatPlanes score = heat;
    for (float& v : score.values) v *= 2.0f;
    const PosePeakLists peaks = nodra::pose::findPeaks(heat.values.data(), score.values.data(), 6,
                                                       5, PoseEstimatorThresholds{});
    ASSERT_EQ(peaks.size(), 18u);
    using P = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(positions(peaks[0]), P{});
    EXPECT_EQ(positions(peaks[1]), (P{{2, 2}}));
    EXPECT_EQ(positions(peaks[2]), (P{{1, 1}, {2, 1}}));
    EXPECT_EQ(positions(peaks[3]), (P{{0, 0}, {4, 0}, {5, 4}}));
    EXPECT_EQ(positions(peaks[4]), (P{{3, 3}}));
    // Ids over all parts in the order found; scores from the score planes.
    std::vector<int32_t> ids;
    for (const auto& part : peaks) {
        for (const PosePeak& p : part) ids.push_back(p.id);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_FLOAT_EQ(peaks[2][1].score, 1.0f);
}

TEST(PosePeaks, AFlatPlaneAtThresholdZeroKeepsTheStrongestUpToTheLimit) {
    const uint32_t w = 50, h = 40;  // 2000 peaks of every part on zero planes
    HeatPlanes heat(w, h), score(w, h);
    score.at(5, 49, 39) = 0.7f;  // the strongest, last in scan order
    score.at(5, 10, 30) = 0.6f;
    PoseEstimatorThresholds zero;
    zero.peakThreshold = 0.0f;
    const PosePeakLists peaks =
        nodra::pose::findPeaks(heat.values.data(), score.values.data(), w, h, zero);
    const size_t limit = NODRA_POSE_PEAK_LIMIT;
    for (const auto& part : peaks) ASSERT_EQ(part.size(), limit);
    // Equal scores in scan order: part 0 keeps the first rows.
    EXPECT_EQ(peaks[0].back().x + peaks[0].back().y * int32_t(w), int32_t(limit) - 1);
    // Part 5 keeps its two strong points, in scan order among the rest.
    const std::vector<PosePeak>& five = peaks[5];
    EXPECT_EQ(five[limit - 1].x, 49);
    EXPECT_EQ(five[limit - 1].y, 39);
    EXPECT_EQ(five[limit - 2].x, 10);
    EXPECT_EQ(five[limit - 2].y, 30);
    EXPECT_EQ(five[limit - 3].x + five[limit - 3].y * int32_t(w), int32_t(limit) - 3);
    EXPECT_EQ(five.front().id, int32_t(5 * limit));
}

// 38 part-affinity planes of width x height.
struct Field {
    Field(uint32_t w, uint32_t h) : width(w), height(h), values(size_t{38} * w * h) {}
    float& at(uint32_t plane, uint32_t x, uint32_t y) {
        return values[(size_t{plane} * height + y) * width + x];
    }
    void fill(uint32_t plane, float v) {
        std::fill(values.begin() + plane * size_t{width} * height,
                  values.begin() + (plane + 1) * size_t{width} * height, v);
    }
    uint32_t width, height;
    std::vector<float> values;
};

PosePeakLists peakLists(const std::vector<std::pair<int32_t, PosePeak>>& byPart) {
    PosePeakLists lists(18);
    for (const auto& entry : byPart) lists[size_t(entry.first)].push_back(entry.second);
    return lists;
}

PosePairLists score(Field& field, const PosePeakLists& peaks) {
    return nodra::pose::scoreLimbPairs(field.values.data(), field.width, field.height, peaks,
                                       PoseEstimatorThresholds{});
}

TEST(PoseLimbs, SamplesAlongTheLimbCountMissesAndPenaliseLongLimbs) {
    // Limb 0 (part 1 to part 2, field planes 12 and 13) from (0, 0) to (10, 0):
    // samples at columns 0 to 9 of row 0.
    struct Case {
        const char* what;
        uint32_t width, height;
        int32_t length;
        std::vector<uint32_t> missColumns;
        float expected;  // < 0: no pair
    };
    const Case cases[] = {
        {"one miss of ten", 20, 20, 10, {3}, 0.9f},
        {"two misses", 20, 20, 10, {3, 7}, -1.0f},
        {"the end point is never sampled", 20, 20, 10, {10}, 1.0f},
        {"length 200 on a map 368 high", 210, 368, 200, {}, 0.92f},
        {"length 150", 210, 368, 150, {}, 1.0f},
    };
    for (const Case& c : cases) {
        Field field(c.width, c.height);
        field.fill(12, 1.0f);
        for (uint32_t x : c.missColumns) field.at(12, x, 0) = 0.04f;
        if (c.missColumns.size() == 1) field.at(12, c.missColumns[0], 0) = 0.0f;
        const PosePeakLists peaks = peakLists({{1, {0, 0, 0, 0.5f}}, {2, {1, c.length, 0, 0.5f}}});
        const PosePairLists pairs = score(field, peaks);
        if (c.expected < 0) {
            EXPECT_TRUE(pairs[0].empty()) << c.what;
            continue;
        }
        ASSERT_EQ(pairs[0].size(), 1u) << c.what;
        EXPECT_NEAR(pairs[0][0].score, c.expected, 1e-6) << c.what;
        EXPECT_EQ(pairs[0][0].pairId, 0);
        EXPECT_EQ(pairs[0][0].limb, 0);
    }
}

TEST(PoseLimbs, SelectionOfPairsPerLimb) {
    Field field(40, 40);
    for (uint32_t plane : {12u, 20u}) field.fill(plane, 1.0f);  // limbs 0 and 1 point right
    {
        // Peaks of the same position never pair.
        const PosePairLists pairs =
            score(field, peakLists({{1, {0, 5, 5, 0.5f}}, {2, {1, 5, 5, 0.5f}}}));
        EXPECT_TRUE(pairs[0].empty());
    }
    {
        // Two from-peaks, three to-peaks: two pairs, each end once, best first.
        const PosePairLists pairs = score(field, peakLists({{1, {0, 0, 0, 0.5f}},
                                                            {1, {1, 0, 2, 0.5f}},
                                                            {2, {2, 10, 0, 0.5f}},
                                                            {2, {3, 10, 2, 0.5f}},
                                                            {2, {4, 12, 20, 0.5f}}}));
        ASSERT_EQ(pairs[0].size(), 2u);
        EXPECT_NE(pairs[0][0].a.id, pairs[0][1].a.id);
        EXPECT_NE(pairs[0][0].b.id, pairs[0][1].b.id);
        EXPECT_GE(pairs[0][0].score, pairs[0][1].score);
        for (const auto& pair : pairs[0]) EXPECT_NE(pair.b.id, 4);  // the slanted one loses
    }
    {
        // A neck that ends a pair of limb 0 starts one of limb 1 as well; pair ids
        // count over the limbs.
        const PosePairLists pairs = score(
            field, peakLists({{1, {0, 0, 0, 0.5f}}, {2, {1, 10, 0, 0.5f}}, {5, {2, 8, 0, 0.5f}}}));
        ASSERT_EQ(pairs[0].size(), 1u);
        ASSERT_EQ(pairs[1].size(), 1u);
        EXPECT_EQ(pairs[0][0].a.id, 0);
        EXPECT_EQ(pairs[1][0].a.id, 0);
        EXPECT_EQ(pairs[1][0].b.id, 2);
        EXPECT_EQ(pairs[0][0].pairId, 0);
        EXPECT_EQ(pairs[1][0].pairId, 1);
    }
    {
        // A field pointing the other way scores below zero: no pair.
        Field back(40, 40);
        back.fill(12, -1.0f);
        const PosePairLists pairs =
            score(back, peakLists({{1, {0, 0, 0, 0.5f}}, {2, {1, 10, 0, 0.5f}}}));
        EXPECT_TRUE(pairs[0].empty());
    }
}

}  // namespace
}  // namespace pose_peaks_test
