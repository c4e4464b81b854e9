// Resize kernels: which cases they take, and the per-axis coordinate tables
// against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/resize.h"
#include "core/simd/resize_internal.h"

namespace nodra::core::simd {
namespace resize_tables_test {
namespace {

using namespace resize_code;
using resize::buildLinearTable;
using resize::buildNearestTable;
using resize::ColumnPattern;

// Checks the resize kernels at two levels. The support tests give the same settings to
// Resize::isSupported and Resize::create and expect both to agree on which are taken. The table
// tests call the builders for one axis at a time and compare entries with reference functions that
// compute the source coordinate, and for nearest its rounding, in double precision. Fixed examples
// then pin exact results that the tolerant comparisons leave open. Loops over modes run through
// the constants as integers, so they cover every mode only while those values stay contiguous.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ResizeSupport, Table) {
    struct Case {
        const char* name;
        int32_t mode;
        int32_t coordinateMode;
        // Ordered from the innermost axis outwards, the reverse of the shapes: {1.5, 0.5} takes
        // Shape(6, 4) to Shape(3, 6), because 4 * 1.5 = 6 and 6 * 0.5 = 3.
        std::vector<float> scales;
        Shape out;
        Shape in;
        // Expected from both entry points: true means isSupported says yes and create returns a
        // kernel, false means no and null.
        bool served;
    };
    // The served nearest rows all double the two inner axes and leave the outer ones alone, at
    // ranks 2, 4 and 5. The served linear rows take other ratios and cropping too, at ranks 2 to
    // 4. Most refused rows stay close to a served one, so a failure points at one condition, such
    // as the scale 1.999, which must not be treated as 2.
    const Case cases[] = {
        {"nearest 2x rank 4", kModeNearest, kHalfPixel, {2, 2, 1, 1},
         Shape(1, 3, 8, 10), Shape(1, 3, 4, 5), true},
        {"nearest 2x rank 2", kModeNearest, kAsymmetric, {2, 2}, Shape(6, 4), Shape(3, 2), true},
        {"nearest 2x rank 5", kModeNearest, kAlignCorners, {2, 2, 1, 1, 1},
         Shape(std::vector<int32_t>{2, 1, 3, 4, 4}), Shape(std::vector<int32_t>{2, 1, 3, 2, 2}),
         true},
        {"nearest crop", kModeNearest, kTfCropAndResize, {2, 2, 1, 1},
         Shape(1, 3, 8, 10), Shape(1, 3, 4, 5), false},
        {"nearest rank 1", kModeNearest, kHalfPixel, {2}, Shape(8u), Shape(4u), false},
        {"nearest channel scale 2", kModeNearest, kHalfPixel, {2, 2, 1, 2},
         Shape(2, 3, 8, 10), Shape(1, 3, 4, 5), false},
        {"nearest scale 3", kModeNearest, kHalfPixel, {3, 2, 1, 1},
         Shape(1, 3, 8, 15), Shape(1, 3, 4, 5), false},
        {"nearest scale 1.999", kModeNearest, kHalfPixel, {2, 1.999f, 1, 1},
         Shape(1, 3, 7, 10), Shape(1, 3, 4, 5), false},
        {"nearest NaN scale", kModeNearest, kHalfPixel, {2, kNaN, 1, 1},
         Shape(1, 3, 8, 10), Shape(1, 3, 4, 5), false},
        {"nearest too few scales", kModeNearest, kHalfPixel, {2, 2},
         Shape(1, 3, 8, 10), Shape(1, 3, 4, 5), false},
        {"nearest channels differ", kModeNearest, kHalfPixel, {2, 2, 1, 1},
         Shape(1, 4, 8, 10), Shape(1, 3, 4, 5), false},
        {"linear rank 2", kModeLinear, kHalfPixel, {1.5f, 0.5f}, Shape(3, 6), Shape(6, 4), true},
        {"linear rank 3", kModeLinear, kAlignCorners, {2, 2, 1}, Shape(3, 8, 8), Shape(3, 4, 4),
         true},
        {"linear rank 4", kModeLinear, kAsymmetric, {3, 3, 1, 1}, Shape(2, 3, 12, 12),
         Shape(2, 3, 4, 4), true},
        {"linear crop", kModeLinear, kTfCropAndResize, {2, 2, 1, 1}, Shape(2, 3, 8, 8),
         Shape(2, 3, 4, 4), true},
        {"linear rank 5", kModeLinear, kHalfPixel, {2, 2, 1, 1, 1},
         Shape(std::vector<int32_t>{1, 1, 3, 8, 8}), Shape(std::vector<int32_t>{1, 1, 3, 4, 4}),
         false},
        {"linear rank 1", kModeLinear, kHalfPixel, {2}, Shape(8u), Shape(4u), false},
        {"linear channels differ", kModeLinear, kHalfPixel, {2, 2, 2, 1}, Shape(1, 6, 8, 8),
         Shape(1, 3, 4, 4), false},
        {"linear batch differs", kModeLinear, kHalfPixel, {2, 2, 1, 2}, Shape(2, 3, 8, 8),
         Shape(1, 3, 4, 4), false},
        {"linear rank 3 leading differs", kModeLinear, kHalfPixel, {2, 2, 2}, Shape(6, 8, 8),
         Shape(3, 4, 4), false},
        {"linear ranks differ", kModeLinear, kHalfPixel, {2, 2, 1}, Shape(1, 8, 8), Shape(8, 8),
         false},
        {"linear one scale", kModeLinear, kHalfPixel, {2}, Shape(8, 8), Shape(4, 8), false},
        {"linear unknown coordinate mode", kModeLinear, -1, {2, 2}, Shape(8, 8), Shape(4, 4),
         false},
        {"cubic", kModeCubic, kHalfPixel, {2, 2, 1, 1}, Shape(1, 3, 8, 8), Shape(1, 3, 4, 4),
         false},
        {"unknown mode", -1, kHalfPixel, {2, 2}, Shape(8, 8), Shape(4, 4), false},
    };
    auto instance = std::make_shared<NodraInstance>(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Resize::isSupported(c.mode, c.coordinateMode, c.scales, c.out, c.in), c.served);
        // One crop entry per scale, spanning 0 to 1, which is the whole input. The crop rows thus
        // have the two entries they need, and a null kernel can't be blamed on short crop lists.
        const std::vector<float> roiStart(c.scales.size(), 0.0f);
        const std::vector<float> roiEnd(c.scales.size(), 1.0f);
        const auto kernel = Resize::create(kernelContextOf(instance), c.mode,
                                           kNearestRoundPreferFloor, c.coordinateMode, -0.75f,
                                           false, 0.0f, c.scales, roiStart, roiEnd, c.out, c.in);
        // Keeps create in step with isSupported: a case refused by the query must also come back
        // as null, not as a kernel that fails later.
        EXPECT_EQ(kernel != nullptr, c.served);
    }
}

TEST(ResizeSupport, CropWithoutTwoCropEntriesIsLeftToTheLayer) {
    auto instance = std::make_shared<NodraInstance>(1);
    const std::vector<float> scales = {2, 2};
    // Only the start list is short here, while the end list has its two entries, so both lengths
    // have to be checked.
    EXPECT_EQ(Resize::create(kernelContextOf(instance), kModeLinear, 0, kTfCropAndResize, -0.75f,
                             false, 0.0f, scales, {0.0f}, {1.0f, 1.0f}, Shape(8, 8), Shape(4, 4)),
              nullptr);
    // The same call with the missing start entry supplied must succeed, which shows that the null
    // above came from the list length and not from another argument.
    EXPECT_NE(
        Resize::create(kernelContextOf(instance), kModeLinear, 0, kTfCropAndResize, -0.75f, false,
                       0.0f, scales, {0.0f, 0.0f}, {1.0f, 1.0f}, Shape(8, 8), Shape(4, 4)),
        nullptr);
}

// The source coordinate in double precision, straight from the definitions.
double referenceCoordinate(int32_t mode, uint32_t o, uint32_t nOut, uint32_t nIn, double scale,
                           double r0, double r1) {
    // The result is not clamped: half-pixel output 0 at scale 2 gives 0.5 / 2 - 0.5 = -0.25.
    // Callers clamp it themselves, since the outside flag has to be judged on the raw value.
    const double last = static_cast<double>(nIn) - 1.0;
    switch (mode) {
        case kHalfPixel: return (o + 0.5) / scale - 0.5;
        // A single output is pinned to 0 here, while plain half-pixel still applies its formula:
        // at scale 0.2 it gives 2.0.
        case kPytorchHalfPixel: return nOut < 2 ? 0.0 : (o + 0.5) / scale - 0.5;
        // The first and last outputs land on the first and last inputs. With one output the
        // divisor nOut - 1 would be 0, hence the separate case.
        case kAlignCorners: return nOut < 2 ? 0.0 : double(o) * last / (nOut - 1.0);
        case kAsymmetric: return o / scale;
        case kTfHalfPixelForNearest: return (o + 0.5) / scale;
        case kTfCropAndResize:
            // The crop bounds are fractions of last, not of nIn. A single output takes the middle
            // of the crop, which also avoids dividing by zero.
            return nOut < 2 ? (r0 + r1) * 0.5 * last : r0 * last + o * (r1 - r0) * last / (nOut - 1.0);
    }
    return 0.0;
}

// One axis to resize. r0 and r1 are the crop start and end, and the reference reads them only in
// crop mode.
struct AxisCase {
    uint32_t nOut;
    uint32_t nIn;
    float scale;
    float r0;
    float r1;
};

// Every table entry against the reference: the position it interpolates at,
// index + (1 - weight), is the reference coordinate kept inside [0, nIn - 1];
// a fractional weight always has index + 1 inside the input; crop entries are
// outside exactly when the reference coordinate is (up to rounding at the edges).
TEST(ResizeTables, LinearEntriesMatchDoubleReferenceInEveryMode) {
    // Beyond ordinary ratios, these cover a single output, a single input (last is 0, so no
    // fractional weight is allowed), a crop reaching past both ends (-0.2 to 1.3) and a reversed
    // crop (0.9 to 0.1). The scale 1.0001 stays off the identity rule for exactly 1.0. With 13
    // inputs and scale 3, 40 outputs are one more than 39, so the sizes and the scale disagree.
    const AxisCase axes[] = {
        {6, 3, 2.0f, 0.0f, 1.0f},        {13, 7, 13.0f / 7.0f, 0.1f, 0.9f},
        {5, 11, 5.0f / 11.0f, 0.0f, 1.0f}, {1, 9, 1.0f / 9.0f, 0.25f, 0.75f},
        {31, 2, 15.5f, -0.2f, 1.3f},     {9, 1, 9.0f, 0.0f, 1.0f},
        {17, 17, 1.0001f, 0.3f, 0.6f},   {40, 13, 3.0f, 0.5f, 1.5f},
        {7, 64, 0.109375f, 0.9f, 0.1f},
    };
    for (int32_t mode = kHalfPixel; mode <= kTfCropAndResize; ++mode) {
        for (const AxisCase& a : axes) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " " << a.nIn << " -> " << a.nOut
                                            << " scale " << a.scale);
            std::vector<CropInterpEntry> table;
            buildLinearTable(table, mode, a.nOut, a.nIn, a.scale, a.r0, a.r1);
            // Stops the test on a wrong size, because the loop below indexes the table up to nOut.
            ASSERT_EQ(table.size(), a.nOut);
            const double last = a.nIn - 1.0;
            for (uint32_t o = 0; o < a.nOut; ++o) {
                const CropInterpEntry& e = table[o];
                const double x = referenceCoordinate(mode, o, a.nOut, a.nIn, a.scale, a.r0, a.r1);
                ASSERT_LT(e.index, a.nIn) << "at " << o;
                ASSERT_GT(e.weight, 0.0f) << "at " << o;
                ASSERT_LE(e.weight, 1.0f) << "at " << o;
                // A weight of 1 gives the next element no share, so index may be the last one. Any
                // other weight blends in index + 1, which then has to exist.
                if (e.weight != 1.0f) {
                    ASSERT_LT(e.index + 1, a.nIn) << "at " << o;
                }
                // The weight belongs to index and the remainder to index + 1: index 1 with weight
                // 0.25 means position 1.75.
                const double position = e.index + (1.0 - e.weight);
                const double want = std::min(std::max(x, 0.0), last);
                // The tolerance grows with the coordinate because single-precision error does:
                // about 1e-5 near 0, but 6.1e-4 at x = 60.
                EXPECT_NEAR(position, want, 1e-5 * (1.0 + std::fabs(x))) << "at " << o;
                const double edge = 1e-5 * (1.0 + std::fabs(x));
                // The flag is checked in every mode, not just for crops, so a half-pixel
                // coordinate of -0.25 must be marked too. Within the narrow band around 0 and last
                // neither answer is asserted, as rounding may put the coordinate on either side.
                if (x < -edge || x > last + edge) {
                    EXPECT_TRUE(e.outside) << "at " << o;
                } else if (x > edge && x < last - edge) {
                    EXPECT_FALSE(e.outside) << "at " << o;
                }
            }
        }
    }
}

TEST(ResizeTables, LinearSpecialCases) {
    // Reused by all the calls below, so each build has to replace the previous contents. The size
    // checks would catch leftovers.
    std::vector<CropInterpEntry> t;
    // Half-pixel upsampling of 3 columns by 2: x = -0.25, 0.25, ..., 2.25.
    buildLinearTable(t, kHalfPixel, 6, 3, 2.0f, 0.0f, 0.0f);
    const std::vector<std::pair<uint32_t, float>> halfPixel = {
        {0, 1.0f}, {0, 0.75f}, {0, 0.25f}, {1, 0.75f}, {1, 0.25f}, {2, 1.0f}};
    ASSERT_EQ(t.size(), halfPixel.size());
    for (size_t o = 0; o < t.size(); ++o) {
        EXPECT_EQ(t[o].index, halfPixel[o].first) << o;
        // Exact comparison works because quarters are exact in binary. The end coordinates -0.25
        // and 2.25 are clamped to 0 and 2, which gives weight 1.
        EXPECT_EQ(t[o].weight, halfPixel[o].second) << o;
    }

    // Crop 0.5 .. 1.5 of 3 inputs to 4 outputs: x = 1, 1.667, 2.333, 3.
    buildLinearTable(t, kTfCropAndResize, 4, 3, 4.0f / 3.0f, 0.5f, 1.5f);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].index, 1u);
    EXPECT_EQ(t[0].weight, 1.0f);
    EXPECT_FALSE(t[0].outside);
    EXPECT_EQ(t[1].index, 1u);
    // x = 1 + 2/3, so input 1 keeps 1/3. That has no exact float, hence the tolerance.
    EXPECT_NEAR(t[1].weight, 1.0 / 3.0, 1e-6);
    EXPECT_FALSE(t[1].outside);
    EXPECT_EQ(t[2].weight, 1.0f);
    EXPECT_TRUE(t[2].outside);
    EXPECT_EQ(t[3].weight, 1.0f);
    EXPECT_TRUE(t[3].outside);
    // Outside entries past the input never point past it.
    EXPECT_EQ(t[2].index, 2u);
    EXPECT_EQ(t[3].index, 2u);

    // One output: half_pixel takes 0.5 / s - 0.5, the others their fixed points.
    struct Single {
        int32_t mode;
        float scale;
        float r0, r1;
        uint32_t index;
        float weight;
    };
    // All rows produce one output from 5 inputs, so last is 4. Scale 0.2 would put half-pixel at
    // 2, while the next two modes ignore it and stay at 0.
    const Single singles[] = {
        {kHalfPixel, 0.2f, 0, 0, 2, 1.0f},  // x = 2.0 on 5 inputs
        {kPytorchHalfPixel, 0.2f, 0, 0, 0, 1.0f},
        {kAlignCorners, 0.2f, 0, 0, 0, 1.0f},
        {kTfCropAndResize, 0.2f, 0.25f, 0.5f, 1, 0.5f},  // (0.25 + 0.5) / 2 * 4 = 1.5
    };
    for (const Single& s : singles) {
        buildLinearTable(t, s.mode, 1, 5, s.scale, s.r0, s.r1);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].index, s.index) << s.mode;
        EXPECT_EQ(t[0].weight, s.weight) << s.mode;
    }

    // Scale exactly 1.0: the identity whatever the mode (crop bounds ignored),
    // kept inside the input when the output is longer.
    for (int32_t mode = kHalfPixel; mode <= kTfCropAndResize; ++mode) {
        buildLinearTable(t, mode, 6, 4, 1.0f, 0.7f, 0.2f);
        ASSERT_EQ(t.size(), 6u);
        for (uint32_t o = 0; o < 6; ++o) {
            // Outputs 0 to 5 give indices 0 1 2 3 3 3.
            EXPECT_EQ(t[o].index, std::min(o, 3u)) << mode;
            EXPECT_EQ(t[o].weight, 1.0f) << mode;
            // Outputs 4 and 5 are clamped yet not marked outside, unlike clamped coordinates at
            // other scales.
            EXPECT_FALSE(t[o].outside) << mode;
        }
    }

    // No output: an empty table.
    buildLinearTable(t, kHalfPixel, 0, 4, 0.5f, 0, 0);
    EXPECT_TRUE(t.empty());
}

// Scales that do not fit the sizes (the layer may pass any float) never give an
// index outside the input or a fractional weight at the last index.
TEST(ResizeTables, HostileScalesAndCropBoundsStayInsideTheInput) {
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {0.0f, -2.0f, kNaN, inf, -inf, 1e-30f, 1e30f, 0.01f, 7.0f};
    std::vector<CropInterpEntry> t;
    for (int32_t mode = kHalfPixel; mode <= kTfCropAndResize; ++mode) {
        for (float v : values) {
            for (float w : values) {
                // v serves as both the scale and the crop end, w as the crop start. This brings in
                // division by zero, infinities and NaN, none of which may reach the conversion to
                // an integer index unchecked.
                buildLinearTable(t, mode, 9, 5, v, w, v);
                for (const CropInterpEntry& e : t) {
                    ASSERT_LT(e.index, 5u) << mode << " " << v << " " << w;
                    // A NaN weight fails as well, since it compares false with everything here.
                    ASSERT_TRUE(e.weight == 1.0f || (e.index + 1 < 5 && e.weight > 0.0f &&
                                                     e.weight < 1.0f))
                        << mode << " " << v << " " << w;
                }
            }
        }
    }
    // Align-corners products past 2^32 are exact in 64 bits.
    const float x =
        resize::sourceCoordinate(kAlignCorners, 70000, 70001, 70001, 1.0f, 1.0, 0.0f, 0.0f);
    // 70000 * 70000 is 4.9e9; wrapped to 32 bits it would be 605032704 and the result about 8643.
    // Floats near 70000 are 1/128 apart, so 0.05 leaves room for a few rounding steps.
    EXPECT_NEAR(x, 70000.0, 0.05);
}

// The layer's nearest rounding in double precision.
double referenceNearest(int32_t nearestMode, double x, double scale) {
    switch (nearestMode) {
        // The direction depends on the scale: up when shrinking, towards zero otherwise. The test
        // below passes 2.0, so there it truncates.
        case kNearestSimple: return scale < 1.0 ? std::ceil(x) : std::trunc(x);
        // Halves go down: 1.5 gives ceil(1.0) = 1. The next mode rounds halves away from zero, so
        // 1.5 gives 2.
        case kNearestRoundPreferFloor: return std::ceil(x - 0.5);
        case kNearestRoundPreferCeil: return std::round(x);
        case kNearestFloor: return std::floor(x);
        case kNearestCeil: return std::ceil(x);
    }
    return 0.0;
}

// Nearest tables for 2x against the reference rounding of the double coordinate.
// Where the coordinate lies within rounding of a boundary (align_corners), either
// neighbour is accepted.
TEST(ResizeTables, NearestEntriesMatchDoubleReference) {
    for (int32_t coordinate = kHalfPixel; coordinate <= kTfHalfPixelForNearest; ++coordinate) {
        for (int32_t nearest = kNearestSimple; nearest <= kNearestCeil; ++nearest) {
            for (uint32_t nIn : {1u, 2u, 3u, 6u, 9u, 31u, 55u}) {
                SCOPED_TRACE(testing::Message() << "coordinate " << coordinate << " nearest "
                                                << nearest << " nIn " << nIn);
                const uint32_t nOut = 2 * nIn;
                std::vector<uint32_t> table;
                buildNearestTable(table, coordinate, nearest, nOut, nIn, 2.0f);
                ASSERT_EQ(table.size(), nOut);
                for (uint32_t o = 0; o < nOut; ++o) {
                    const double x = referenceCoordinate(coordinate, o, nOut, nIn, 2.0, 0, 0);
                    std::set<double> accepted;
                    // Rounds x and a point slightly to each side of it. Away from a boundary all
                    // three agree; on one, two neighbours are accepted. For align_corners from 3
                    // to 6, the last x is 2, and floor accepts both 1 and 2. Whole asymmetric
                    // coordinates get the same slack, so the exact patterns are left to
                    // NearestPatternsPerSetting.
                    for (double d : {-1e-5, 0.0, 1e-5}) {
                        const double r = referenceNearest(nearest, x + d * (1 + std::fabs(x)), 2.0);
                        // Clamping comes after rounding, since a rounded value can leave the input
                        // at either end: floor(-0.25) is -1 and becomes 0.
                        accepted.insert(std::min(std::max(r, 0.0), nIn - 1.0));
                    }
                    EXPECT_TRUE(accepted.count(table[o]) == 1) << "at " << o << " got " << table[o];
                }
            }
        }
    }
}

// Which copy pattern each setting gives for 2x upsampling; the patterns are
// those of the layer's own rounding.
TEST(ResizeTables, NearestPatternsPerSetting) {
    // Columns for 2x: A is 0 0 1 1 2 2, B starts 0 1 1 2 2, C starts 0 0 0 1 1. G stands for any
    // other order, which has to be looked up entry by entry.
    const auto A = ColumnPattern::Duplicate;
    const auto B = ColumnPattern::ShiftedUp;
    const auto C = ColumnPattern::ShiftedDown;
    const auto G = ColumnPattern::Gather;
    struct Case {
        int32_t coordinate;
        int32_t nearest;
        ColumnPattern pattern;
    };
    // For example, half-pixel coordinates are -0.25, 0.25, 0.75, 1.25: floor then clamp gives 0 0
    // 0 1 (C), ceil gives 0 1 1 2 (B). The last row fixes the result for an unknown nearest mode
    // as plain duplication.
    const Case cases[] = {
        {kAsymmetric, kNearestSimple, A},          {kAsymmetric, kNearestRoundPreferFloor, A},
        {kAsymmetric, kNearestRoundPreferCeil, B}, {kAsymmetric, kNearestFloor, A},
        {kAsymmetric, kNearestCeil, B},            {kHalfPixel, kNearestRoundPreferFloor, A},
        {kHalfPixel, kNearestRoundPreferCeil, A},  {kHalfPixel, kNearestFloor, C},
        {kHalfPixel, kNearestCeil, B},             {kPytorchHalfPixel, kNearestFloor, C},
        {kAlignCorners, kNearestRoundPreferFloor, A},
        {kTfHalfPixelForNearest, kNearestRoundPreferFloor, B},
        {kTfHalfPixelForNearest, kNearestFloor, A},
        {kTfHalfPixelForNearest, kNearestCeil, G},  // a1 a1 a2 a2 ...: no copy pattern
        {kHalfPixel, -1, A},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> table;
        buildNearestTable(table, c.coordinate, c.nearest, 12, 6, 2.0f);
        EXPECT_EQ(resize::classifyColumns(table, 6), c.pattern)
            << "coordinate " << c.coordinate << " nearest " << c.nearest;
    }
    // Pattern B on 6 inputs: a0 a1 a1 a2 a2 a3 a3 a4 a4 a5 a5 a5.
    std::vector<uint32_t> table;
    buildNearestTable(table, kAsymmetric, kNearestCeil, 12, 6, 2.0f);
    // The last coordinate is 5.5, whose ceiling 6 is clamped to 5, so input 5 appears three times.
    EXPECT_EQ(table, (std::vector<uint32_t>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5}));
    // Pattern C on 2 inputs: 0 0 0 1.
    buildNearestTable(table, kHalfPixel, kNearestFloor, 4, 2, 2.0f);
    EXPECT_EQ(table, (std::vector<uint32_t>{0, 0, 0, 1}));
    // One input: two equal outputs under every pattern.
    for (int32_t nearest = kNearestSimple; nearest <= kNearestCeil; ++nearest) {
        buildNearestTable(table, kHalfPixel, nearest, 2, 1, 2.0f);
        EXPECT_EQ(table, (std::vector<uint32_t>{0, 0}));
    }
    // Not twice the input: gathered.
    buildNearestTable(table, kHalfPixel, kNearestFloor, 5, 3, 2.0f);
    // The table is 0 0 0 1 1, which begins like C, but a copy pattern needs 6 outputs for 3
    // inputs. The length has to be tested as well as the entries.
    EXPECT_EQ(resize::classifyColumns(table, 3), G);
}

}  // namespace
}  // namespace resize_tables_test
}  // namespace nodra::core::simd
