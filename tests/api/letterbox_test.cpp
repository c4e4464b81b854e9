// Letterbox conversion: placement and mid-grey fill, the fixed-point area reduction
// and bilinear enlargement on small images worked by hand, the enlargement against
// a per-pixel sum on random images, the SSE2 and portable passes bit for bit, reads
// kept inside the image, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/letterbox.h"
#include "nodra/nodra.h"
#include "support/fenced_floats.h"

namespace letterbox_test {
namespace {

using nodra::image::HostImage;
using nodra::image::letterboxImage;
using nodra::image::letterboxImageWith;
using nodra::image::NetworkImageCodes;
using nodra::test::FencedFloats;

// With the 0 to 255 range the floats are the resampled bytes themselves, so expected values can be
// written as whole numbers.
constexpr NetworkImageCodes kRgbPlanarBytes{NODRA_IMAGE_FORMAT_RGB, NODRA_IMAGE_CHANNEL_PLANAR,
                                            NODRA_IMAGE_RANGE_0_255};

// An RGB image of one colour.
std::vector<uint8_t> uniformRgb(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> pixels;
    pixels.reserve(size_t{width} * height * 3);
    for (size_t p = 0; p < size_t{width} * height; ++p) pixels.insert(pixels.end(), {r, g, b});
    return pixels;
}

// The same n and seed give the same bytes, so a failing round can be repeated. The distribution
// draws int because the standard does not define it for 8-bit types.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& v : bytes) v = static_cast<uint8_t>(byte(gen));
    return bytes;
}

// The result only points into pixels, which must outlive it, and assumes packed rows of width x 3
// bytes.
HostImage rgbImage(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
    return {pixels.data(), width * 3, width, height, NODRA_SRC_IMAGE_RGB};
}

TEST(Letterbox, PlacesAWideImageCentredOrTopLeftAndFillsTheRestWithMidGrey) {
    // Halving 832x416 gives 416x208 and leaves 208 rows over. Centred, 104 of them go above, so
    // the image covers rows 104 to 311; otherwise it covers rows 0 to 207.
    const std::vector<uint8_t> src = uniformRgb(832, 416, 10, 20, 30);
    for (const bool centre : {true, false}) {
        SCOPED_TRACE(centre ? "centred" : "top-left");
        std::vector<float> dst(416 * 416 * 3);
        ASSERT_EQ(letterboxImage(dst.data(), 416, 416, 3, rgbImage(src, 832, 416), kRgbPlanarBytes,
                                 centre),
                  0);
        const uint32_t first = centre ? 104 : 0;  // image rows: first .. first + 207
        for (uint32_t row = 0; row < 416; ++row) {
            const bool image = row >= first && row < first + 208;
            for (uint32_t plane = 0; plane < 3; ++plane) {
                // The source colours 10, 20 and 30 are 10 x (plane + 1), and averaging equal
                // pixels must return them without rounding error.
                const float expected = image ? 10.0f * (plane + 1) : 128.0f;
                for (uint32_t col = 0; col < 416; ++col) {
                    ASSERT_EQ(dst[(plane * 416 + row) * 416 + col], expected)
                        << "row " << row << " plane " << plane << " column " << col;
                }
            }
        }
    }
}

TEST(Letterbox, ResamplesTheWorkedExamplesExactly) {
    // In the enlargement, the second column lies a quarter of the way from 0 to 255: weights 768
    // and 256 of 1024 give 63.75, rounded to 64. The third gives 191.25, rounded to 191, and the
    // outer columns take the edge pixels. The reduction averages 2x2 blocks: (10 + 20 + 10 + 20) /
    // 4 = 15.
    struct Case {
        const char* what;
        uint32_t srcWidth, srcHeight, dstWidth, dstHeight;
        std::vector<uint8_t> red;        // red bytes of the source, row by row
        std::vector<float> expectedRed;  // red plane of the destination
    } const cases[] = {
        {"2x1 enlarged into 4x2", 2, 1, 4, 2, {0, 255}, {0, 64, 191, 255, 0, 64, 191, 255}},
        {"4x2 reduced into 2x1", 4, 2, 2, 1, {10, 20, 30, 40, 10, 20, 30, 40}, {15, 35}},
        {"3x2 copied", 3, 2, 3, 2, {1, 2, 3, 250, 251, 252}, {1, 2, 3, 250, 251, 252}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> src;
        for (uint8_t r : c.red) src.insert(src.end(), {r, 7, 200});
        // The fill of -1 is no possible result in this range, so a value left unwritten shows up
        // as a mismatch.
        std::vector<float> dst(c.expectedRed.size() * 3, -1.0f);
        ASSERT_EQ(letterboxImage(dst.data(), c.dstWidth, c.dstHeight, 3,
                                 rgbImage(src, c.srcWidth, c.srcHeight), kRgbPlanarBytes, true),
                  0);
        const std::vector<float> red(dst.begin(), dst.begin() + c.expectedRed.size());
        EXPECT_EQ(red, c.expectedRed);
        // Green and blue are uniform: every resampler keeps them.
        for (size_t i = 0; i < c.expectedRed.size(); ++i) {
            EXPECT_EQ(dst[c.expectedRed.size() + i], 7.0f);
            EXPECT_EQ(dst[2 * c.expectedRed.size() + i], 200.0f);
        }
    }
}

TEST(Letterbox, MapsGreyAndInterleavedLayoutsAndRangesLikeTheConversion) {
    // One pixel copied into a 1x1 input: grey is (0.59 G + 0.3 R) + 0.11 B in
    // single precision; interleaved BGR puts blue first.
    const std::vector<uint8_t> src = {40, 100, 220};
    const HostImage image = rgbImage(src, 1, 1);
    float grey = 0.0f;
    ASSERT_EQ(letterboxImage(&grey, 1, 1, 1, image,
                             {NODRA_IMAGE_FORMAT_GREY, 0, NODRA_IMAGE_RANGE_0_1}, false),
              0);
    // 59 + 12 + 24.2 = 95.2, scaled to about 0.373. The order of the additions and the f suffixes
    // must match the conversion, because the comparison is exact.
    EXPECT_EQ(grey, ((0.59f * 100.0f + 0.3f * 40.0f) + 0.11f * 220.0f) * 0.003921569f);
    float bgr[3] = {};
    ASSERT_EQ(letterboxImage(bgr, 1, 1, 3, image,
                             {NODRA_IMAGE_FORMAT_BGR, NODRA_IMAGE_CHANNEL_INTERLEAVED,
                              NODRA_IMAGE_RANGE_SIGNED_128},
                             false),
              0);
    // Source red 40 and blue 220 change places: the expected values are 92, -28 and -88.
    EXPECT_EQ(bgr[0], 220.0f - 128.0f);
    EXPECT_EQ(bgr[1], 100.0f - 128.0f);
    EXPECT_EQ(bgr[2], 40.0f - 128.0f);
}

TEST(Letterbox, Sse2AndPortablePassesAgreeBitForBit) {
    std::mt19937 gen(125);
    std::uniform_int_distribution<uint32_t> side(9, 105);
    int reduced = 0, enlarged = 0;
    for (int round = 0; round < 80; ++round) {
        // Inputs from a sixth to twice the image's sides: reductions and enlargements.
        const uint32_t srcWidth = side(gen), srcHeight = side(gen);
        // A side of 60 gives 10 to 129. The smallest side, 9, still gives at least 1, so the
        // destination is not empty.
        const uint32_t dstWidth = srcWidth / 6 + gen() % (2 * srcWidth);
        const uint32_t dstHeight = srcHeight / 6 + gen() % (2 * srcHeight);
        nodra::image::LetterboxPlacement placement;
        // Long thin shapes can scale to a side of 0 pixels, which has no placement. Such rounds
        // are skipped before they are counted.
        if (!nodra::image::letterboxPlacement(dstWidth, dstHeight, srcWidth, srcHeight, true,
                                              placement)) {
            continue;
        }
        // Both sides share one scale, so comparing widths is enough to tell the kinds apart. An
        // equal width counts as enlarged.
        ++(placement.width < srcWidth ? reduced : enlarged);
        const uint32_t srcFormat = round % 2 ? NODRA_SRC_IMAGE_BGRA : NODRA_SRC_IMAGE_BGR;
        const uint32_t bpp = srcFormat == NODRA_SRC_IMAGE_BGR ? 3 : 4;
        // Up to 4 bytes of padding per row, so code that steps by width x bpp instead of the
        // stride goes wrong. The periods 2, 3 and 5 for source format, grey and padding have no
        // common factor, so they mix in all combinations over 30 rounds.
        const uint32_t stride = srcWidth * bpp + round % 5;
        SCOPED_TRACE(std::to_string(srcWidth) + "x" + std::to_string(srcHeight) + " into " +
                     std::to_string(dstWidth) + "x" + std::to_string(dstHeight));
        const std::vector<uint8_t> src = randomBytes(size_t{stride} * srcHeight, round);
        const HostImage image{src.data(), stride, srcWidth, srcHeight, srcFormat};
        const NetworkImageCodes codes{
            round % 3 == 2 ? NODRA_IMAGE_FORMAT_GREY : NODRA_IMAGE_FORMAT_RGB,
            NODRA_IMAGE_CHANNEL_PLANAR, NODRA_IMAGE_RANGE_0_255};
        const uint32_t channels = codes.format == NODRA_IMAGE_FORMAT_GREY ? 1 : 3;
        std::vector<float> sse2(size_t{dstWidth} * dstHeight * channels);
        std::vector<float> portable(sse2.size());
        ASSERT_EQ(letterboxImageWith(true, sse2.data(), dstWidth, dstHeight, channels, image, codes,
                                     true),
                  0);
        ASSERT_EQ(letterboxImageWith(false, portable.data(), dstWidth, dstHeight, channels, image,
                                     codes, true),
                  0);
        // Compares the bits and not the values, so even 0.0 against -0.0 would count as a
        // difference. The grey fill is compared as well.
        ASSERT_EQ(std::memcmp(sse2.data(), portable.data(), sse2.size() * sizeof(float)), 0);
    }
    // Guards the test itself: if the random sizes or the skipped rounds left too few of one kind,
    // agreement would prove little about that resampler.
    EXPECT_GE(reduced, 20);
    EXPECT_GE(enlarged, 20);
}

// The enlargement's source position of destination index j of `scaled`: the pixel at
// `index` weighs `weight` / 1024, the next one the rest.
struct Tap {
    uint32_t index;
    // From 0 to 1024. At 1024 the next pixel has no share, which is how both edges are expressed.
    uint32_t weight;
};
// Maps the centre of destination pixel j back to the source: the position is n / (2 x scaled),
// kept as a fraction of integers so nothing is rounded early. For j = 1, scaled 4 and source 2, n
// = 3 x 2 - 4 = 2 over 8, giving index 0 and weight 6 x 1024 / 8 = 768.
Tap referenceTap(uint32_t j, uint32_t scaled, uint32_t source) {
    // Signed 64-bit arithmetic is needed because n is negative when the centre falls left of the
    // first source pixel's centre, as for j = 0 in an enlargement.
    const int64_t n = (2 * int64_t{j} + 1) * source - scaled;
    if (n < 0) return {0, 1024};
    const int64_t twice = 2 * int64_t{scaled};
    const auto index = static_cast<uint32_t>(n / twice);
    // At or beyond the last pixel there is no next one, so the last pixel takes the full weight.
    if (index + 1 >= source) return {source - 1, 1024};
    // The division truncates. The neighbour's weight is taken as 1024 minus this one, so the two
    // still add up to exactly 1024.
    return {index, static_cast<uint32_t>(((twice - n % twice) * 1024) / twice)};
}

TEST(Letterbox, EnlargementEqualsTheFourPixelSumOnRandomImages) {
    // Each destination byte is (sum of the four pixels x wx x wy + 2^19) >> 20, summed
    // here pixel by pixel in 64 bits; interleaved bytes keep every colour visible.
    std::mt19937 gen(31);
    // Three bytes against four, red first against blue first, and one format stored from the
    // bottom up.
    const uint32_t formats[] = {NODRA_SRC_IMAGE_BGR, NODRA_SRC_IMAGE_RGBA,
                                NODRA_SRC_IMAGE_BGRA_BOTTOM_UP};
    for (int round = 0; round < 30; ++round) {
        const uint32_t srcWidth = 1 + gen() % 40, srcHeight = 1 + gen() % 40;
        // Neither side is smaller than the source's, so the scale is at least 1 and a placement
        // exists in every round. A source side of 10 gives 10 to 41.
        const uint32_t dstWidth = srcWidth + gen() % (3 * srcWidth + 2);
        const uint32_t dstHeight = srcHeight + gen() % (3 * srcHeight + 2);
        const uint32_t srcFormat = formats[round % 3];
        const uint32_t bpp = srcFormat == NODRA_SRC_IMAGE_BGR ? 3 : 4;
        const uint32_t stride = srcWidth * bpp + round % 3;
        SCOPED_TRACE(std::to_string(srcWidth) + "x" + std::to_string(srcHeight) + " into " +
                     std::to_string(dstWidth) + "x" + std::to_string(dstHeight));
        const std::vector<uint8_t> src = randomBytes(size_t{stride} * srcHeight, round + 100);
        const HostImage image{src.data(), stride, srcWidth, srcHeight, srcFormat};
        nodra::image::LetterboxPlacement placement;
        ASSERT_TRUE(nodra::image::letterboxPlacement(dstWidth, dstHeight, srcWidth, srcHeight, true,
                                                     placement));
        const bool bottomUp = srcFormat == NODRA_SRC_IMAGE_BGRA_BOTTOM_UP;
        const uint32_t red = srcFormat == NODRA_SRC_IMAGE_RGBA ? 0 : 2;
        // Reads by position in the picture: y counts from the top, and colour is 0 for red, 1 for
        // green and 2 for blue, whatever the storage order. Red sits at offset 0 or 2, so blue is
        // at 2 - red.
        auto byteAt = [&](uint32_t x, uint32_t y, uint32_t colour) {
            const uint32_t row = bottomUp ? srcHeight - 1 - y : y;
            const uint32_t b = colour == 1 ? 1 : (colour == 0 ? red : 2 - red);
            return uint64_t{src[size_t{row} * stride + x * bpp + b]};
        };
        for (const bool sse2 : {true, false}) {
            std::vector<float> dst(size_t{dstWidth} * dstHeight * 3);
            ASSERT_EQ(letterboxImageWith(sse2, dst.data(), dstWidth, dstHeight, 3, image,
                                         {NODRA_IMAGE_FORMAT_RGB, NODRA_IMAGE_CHANNEL_INTERLEAVED,
                                          NODRA_IMAGE_RANGE_0_255},
                                         true),
                      0);
            for (uint32_t i = 0; i < placement.height; ++i) {
                const Tap v = referenceTap(i, placement.height, srcHeight);
                // At the last row the weight is already 1024 and this neighbour counts for
                // nothing, but it is still read below, so its index must stay inside the image.
                const uint32_t below = std::min(v.index + 1, srcHeight - 1);
                for (uint32_t j = 0; j < placement.width; ++j) {
                    const Tap h = referenceTap(j, placement.width, srcWidth);
                    const uint32_t right = std::min(h.index + 1, srcWidth - 1);
                    // Steps over the fill to the left and above. Only the pixels of the placed
                    // image are compared in this test.
                    const size_t at =
                        (size_t{placement.yOffset + i} * dstWidth + placement.xOffset + j) * 3;
                    for (uint32_t c = 0; c < 3; ++c) {
                        // Nothing is rounded between the horizontal and the vertical step. The
                        // four weights add up to 2^20, so four pixels of 255 give 255 again and no
                        // clamping is needed.
                        const uint64_t sum =
                            v.weight * (h.weight * byteAt(h.index, v.index, c) +
                                        (1024 - h.weight) * byteAt(right, v.index, c)) +
                            (1024 - v.weight) * (h.weight * byteAt(h.index, below, c) +
                                                 (1024 - h.weight) * byteAt(right, below, c));
                        // Adding 524288, half of 2^20, rounds to the nearest byte. A resampler
                        // that rounded after its horizontal pass would differ here for some
                        // pixels.
                        ASSERT_EQ(dst[at + c], float((sum + 524288) >> 20))
                            << (sse2 ? "SSE2" : "portable") << " row " << i << " column " << j
                            << " colour " << c;
                    }
                }
            }
        }
    }
}

// The height allows a factor of 401 / 400 = 1.0025, less than the width's 301 / 300. The scaled
// width is 300.75, cut to 300. Rows are therefore interpolated while columns are copied, a mix
// that is easily missed when choosing between copying and enlarging.
TEST(Letterbox, AHeightLimitedPlacementOfEqualWidthReadsOnlyInsideTheImage) {
    // 300x400 into 301x401: the scaled width equals the source's, the scaled height
    // is one row more. The image ends at a protected page (top-down rows) or starts
    // right after one (bottom-up rows, read from the last row back).
    for (const uint32_t srcFormat : {NODRA_SRC_IMAGE_RGBA, NODRA_SRC_IMAGE_RGBA_BOTTOM_UP}) {
        SCOPED_TRACE("source format " + std::to_string(srcFormat));
        const size_t bytes = 300 * 4 * 400;
        const bool bottomUp = srcFormat == NODRA_SRC_IMAGE_RGBA_BOTTOM_UP;
        // The fence goes where reading past the last picture row would land: after the buffer for
        // top-down rows, before it for bottom-up rows, whose last picture row is stored first.
        FencedFloats fenced(bytes / 4,
                            bottomUp ? FencedFloats::Flush::Start : FencedFloats::Flush::End);
        auto* pixels = reinterpret_cast<uint8_t*>(fenced.data());
        const std::vector<uint8_t> random = randomBytes(bytes, 7);
        std::copy(random.begin(), random.end(), pixels);
        std::vector<float> dst(301 * 401 * 3);
        ASSERT_EQ(letterboxImage(dst.data(), 301, 401, 3, {pixels, 1200, 300, 400, srcFormat},
                                 kRgbPlanarBytes, false),
                  0);
        // Column 300 is fill; the last destination row repeats the image's last row.
        const uint8_t* lastRow = bottomUp ? pixels : pixels + 399 * 1200;
        // For destination row 400 the source position is (801 x 400 - 401) / 802, just past row
        // 399, so the last row gets full weight and its bytes must come through unchanged. Only
        // the red plane is checked, from byte 0 of each RGBA pixel.
        for (uint32_t col = 0; col < 300; ++col) {
            ASSERT_EQ(dst[400 * 301 + col], float(lastRow[col * 4])) << "column " << col;
        }
        EXPECT_EQ(dst[300], 128.0f);
    }
}

TEST(Letterbox, BottomUpFormatEqualsTheMirroredTopDownImage) {
    const uint32_t width = 23, height = 17, stride = width * 4;
    const std::vector<uint8_t> topDown = randomBytes(size_t{stride} * height, 3);
    std::vector<uint8_t> mirrored(topDown.size());
    for (uint32_t row = 0; row < height; ++row) {
        std::memcpy(&mirrored[row * stride], &topDown[(height - 1 - row) * stride], stride);
    }
    // 11x9 takes the reduction and 40x31 the enlargement, so both resamplers are tried with rows
    // read backwards.
    for (const auto& [dstWidth, dstHeight] : {std::pair{11u, 9u}, {40u, 31u}}) {
        std::vector<float> a(dstWidth * dstHeight * 3), b(a.size());
        ASSERT_EQ(
            letterboxImage(a.data(), dstWidth, dstHeight, 3,
                           {topDown.data(), stride, width, height, NODRA_SRC_IMAGE_BGRA_BOTTOM_UP},
                           kRgbPlanarBytes, true),
            0);
        ASSERT_EQ(letterboxImage(b.data(), dstWidth, dstHeight, 3,
                                 {mirrored.data(), stride, width, height, NODRA_SRC_IMAGE_BGRA},
                                 kRgbPlanarBytes, true),
                  0);
        EXPECT_EQ(a, b);
    }
}

TEST(Letterbox, RefusesWithNothingWritten) {
    const std::vector<uint8_t> src = uniformRgb(8, 4, 1, 2, 3);
    // The defaults form an accepted call: an 8x4 packed RGB image into a 4x4 planar input. In the
    // last two rows only the shape is wrong: 8x1 into 4x4 scales the height to 0.5 and 1x4 into
    // 1x1 scales the width to 0.25, both cut to 0.
    struct Case {
        const char* what;
        uint32_t srcWidth = 8, srcHeight = 4, srcFormat = NODRA_SRC_IMAGE_RGB, stride = 24;
        uint32_t format = NODRA_IMAGE_FORMAT_RGB, channel = 0, range = 0, channels = 3;
        uint32_t dstWidth = 4, dstHeight = 4;
    } const cases[] = {
        {"source format 5", 8, 4, 5},
        {"zero stride", 8, 4, NODRA_SRC_IMAGE_RGB, 0},
        {"stride below the row", 8, 4, NODRA_SRC_IMAGE_RGB, 23},
        {"zero height", 8, 0},
        {"colour into 1 channel", 8, 4, NODRA_SRC_IMAGE_RGB, 24, NODRA_IMAGE_FORMAT_BGR, 0, 0, 1},
        {"colour into 4 channels", 8, 4, NODRA_SRC_IMAGE_RGB, 24, NODRA_IMAGE_FORMAT_RGB, 0, 0, 4},
        {"grey into 3 channels", 8, 4, NODRA_SRC_IMAGE_RGB, 24, NODRA_IMAGE_FORMAT_GREY, 0, 0, 3},
        {"format 4", 8, 4, NODRA_SRC_IMAGE_RGB, 24, 4},
        {"channel code 2", 8, 4, NODRA_SRC_IMAGE_RGB, 24, NODRA_IMAGE_FORMAT_RGB, 2},
        {"range code 5", 8, 4, NODRA_SRC_IMAGE_RGB, 24, NODRA_IMAGE_FORMAT_RGB, 0, 5},
        {"scaled height 0", 8, 1, NODRA_SRC_IMAGE_RGB, 24, NODRA_IMAGE_FORMAT_RGB, 0, 0, 3, 4, 4},
        {"scaled width 0", 1, 4, NODRA_SRC_IMAGE_RGB, 3, NODRA_IMAGE_FORMAT_RGB, 0, 0, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Room for 4x4 pixels with 4 channels, the largest count in the table, so a mistaken write
        // would land in the buffer and be noticed. This includes the fill, which must not be laid
        // down before the checks are done.
        std::vector<float> dst(4 * 4 * 4, -7.0f);
        const HostImage image{src.data(), c.stride, c.srcWidth, c.srcHeight, c.srcFormat};
        const int32_t status = letterboxImage(dst.data(), c.dstWidth, c.dstHeight, c.channels,
                                              image, {c.format, c.channel, c.range}, true);
        EXPECT_EQ(status, -1);
        for (float v : dst) ASSERT_EQ(v, -7.0f);
    }
}

}  // namespace
}  // namespace letterbox_test
