// Host-image conversion through nodraFormatConvert: every combination of source
// format, network image format, channel code and range against the values that
// tools/make_image_convert_fixtures.py computes with numpy, the properties the
// conversion promises, and the refusals (codes, sizes) that leave dst untouched and
// the image unread.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/image_convert.h"
#include "nodra/nodra.h"
#include "support/guarded_floats.h"
#include "util/exceptions.h"

namespace image_convert_test {
namespace {

// Marks floats that a call must leave alone. It lies outside the fixed output ranges used here,
// and as a whole number it is exact in a float, so == finds it again.
constexpr float kUntouched = -12345.0f;

struct FixtureCase {
    // The order matters: readFixtureCases copies nine 32-bit words from the file straight over
    // these members, starting at srcFormat. A member added, moved or widened here needs the same
    // change in the fixture's layout.
    uint32_t srcFormat, format, channel, range, srcWidth, srcHeight, stride, dstWidth, dstHeight;
    std::vector<uint8_t> src;
    std::vector<float> expected;
};

// The file is four magic bytes and a 32-bit count, then for each case the nine header words,
// stride x srcHeight source bytes and the expected floats. The sizes come from the header just
// read, so the order of the takes is fixed. Numbers are read in the machine's own byte order.
std::vector<FixtureCase> readFixtureCases() {
    std::ifstream in(std::string(NODRA_TEST_DATA_DIR) + "/image/convert_cases.bin",
                     std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    size_t at = 0;
    auto take = [&](void* out, size_t n) {
        // Checked before the copy, so a truncated file ends the test with an exception instead of
        // reading past the buffer. A file that can't be opened leaves the buffer empty and fails
        // here on the first take.
        if (at + n > bytes.size()) throw std::runtime_error("short fixture");
        std::memcpy(out, bytes.data() + at, n);
        at += n;
    };
    char magic[4];
    uint32_t count = 0;
    take(magic, 4);
    take(&count, 4);
    std::vector<FixtureCase> cases(count);
    for (FixtureCase& c : cases) {
        take(&c.srcFormat, 9 * sizeof(uint32_t));
        // The stored image includes the padding at the end of its rows, hence stride and not width
        // x bytes per pixel. Widening to size_t first keeps the product from wrapping in 32 bits.
        c.src.resize(size_t{c.stride} * c.srcHeight);
        take(c.src.data(), c.src.size());
        // Relies on the numbering of the format codes: the colour formats are the ones up to
        // NODRA_IMAGE_FORMAT_RGB, and the two grey formats above it give one value per pixel.
        const size_t channels = c.format <= NODRA_IMAGE_FORMAT_RGB ? 3 : 1;
        c.expected.resize(size_t{c.dstWidth} * c.dstHeight * channels);
        take(c.expected.data(), c.expected.size() * sizeof(float));
    }
    // Bytes left over mean that the reader and the generator disagree about the layout, even if
    // the cases seemed to load.
    EXPECT_EQ(at, bytes.size());
    return cases;
}

// Passes the vectors' pointers on without checking their sizes, so the caller must size dst for
// width x height x channels and src for stride x srcHeight.
int convert(std::vector<float>& dst, uint32_t dstWidth, uint32_t dstHeight, uint32_t format,
            uint32_t channel, uint32_t range, const std::vector<uint8_t>& src, uint32_t stride,
            uint32_t srcWidth, uint32_t srcHeight, uint32_t srcFormat) {
    return nodraFormatConvert(dst.data(), dstWidth, dstHeight, format, channel, range, src.data(),
                              stride, srcWidth, srcHeight, srcFormat);
}

TEST(FormatConvert, MatchesTheNumpyReferenceForEveryCodeCombination) {
    const std::vector<FixtureCase> cases = readFixtureCases();
    // Six source formats, four network formats, two channel codes and five ranges: 240 cases. A
    // fixture file generated with fewer would otherwise pass unnoticed.
    ASSERT_EQ(cases.size(), 6u * 4 * 2 * 5);
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE("src format " + std::to_string(c.srcFormat) + ", format " +
                     std::to_string(c.format) + ", channel " + std::to_string(c.channel) +
                     ", range " + std::to_string(c.range) + ", " + std::to_string(c.srcWidth) +
                     "x" + std::to_string(c.srcHeight) + " into " + std::to_string(c.dstWidth) +
                     "x" + std::to_string(c.dstHeight));
        // One value more than the destination holds: it must stay untouched.
        std::vector<float> dst(c.expected.size() + 1, kUntouched);
        ASSERT_EQ(convert(dst, c.dstWidth, c.dstHeight, c.format, c.channel, c.range, c.src,
                          c.stride, c.srcWidth, c.srcHeight, c.srcFormat),
                  0);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // The comparison is exact, so a change in the order or precision of the arithmetic
            // fails here even when the result is only one rounding step away.
            ASSERT_EQ(dst[i], c.expected[i]) << "at " << i;
        }
        EXPECT_EQ(dst.back(), kUntouched);
    }
}

// A 4x2 BGR image: row 0 bytes 0, 255 and a mid grey; row 1 a ramp.
std::vector<uint8_t> smallBgr() {
    // Rows are 12 bytes with no padding. Pixel 2 is B 10, G 20, R 30 and the last pixel is B 160,
    // G 170, R 180; the grey checks use these two.
    return {0,  0,  0,  255, 255, 255, 10,  20,  30,  40,  50,  60,  //
            70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180};
}

TEST(FormatConvert, MapsRangeEndsAndGreyByTheirFormulas) {
    const std::vector<uint8_t> src = smallBgr();
    std::vector<float> dst(4 * 2 * 3);
    // The 0 to 1 end is written as a product because the comparison is exact and the float product
    // need not be 1.0f.
    struct Case {
        uint32_t range;
        float zero, full;  // values of byte 0 and byte 255
    } const cases[] = {{NODRA_IMAGE_RANGE_0_255, 0.0f, 255.0f},
                       {NODRA_IMAGE_RANGE_SIGNED_128, -128.0f, 127.0f},
                       {NODRA_IMAGE_RANGE_0_1, 0.0f, 255.0f * 0.003921569f},
                       {NODRA_IMAGE_RANGE_MINUS1_1, -1.0f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE("range " + std::to_string(c.range));
        ASSERT_EQ(convert(dst, 4, 2, NODRA_IMAGE_FORMAT_RGB, NODRA_IMAGE_CHANNEL_PLANAR, c.range,
                          src, 12, 4, 2, NODRA_SRC_IMAGE_BGR),
                  0);
        for (int plane = 0; plane < 3; ++plane) {
            // Planar 4x2 output has 8 values per plane, so plane x 8 is its first pixel. Pixels 0
            // and 1 are black and white, which makes all three planes agree whatever the colour
            // order.
            EXPECT_EQ(dst[plane * 8 + 0], c.zero);
            EXPECT_EQ(dst[plane * 8 + 1], c.full);
        }
    }
    // Grey: 0.3 R + 0.59 G + 0.11 B of the BGR bytes (R is the third byte).
    ASSERT_EQ(convert(dst, 4, 2, NODRA_IMAGE_FORMAT_GREY, NODRA_IMAGE_CHANNEL_PLANAR,
                      NODRA_IMAGE_RANGE_0_255, src, 12, 4, 2, NODRA_SRC_IMAGE_BGR),
              0);
    // The constants are doubles, so the sum is rounded to float once, at the end: 9 + 11.8 + 1.1 =
    // 21.9. Summing in floats could differ in the last bit.
    EXPECT_EQ(dst[2], static_cast<float>(0.3 * 30 + 0.59 * 20 + 0.11 * 10));
    EXPECT_EQ(dst[7], static_cast<float>(0.3 * 180 + 0.59 * 170 + 0.11 * 160));
}

TEST(FormatConvert, EqualizationSpansTheRangeWhateverTheContrast) {
    // Greys between 100 and 103 only: the darkest maps to 0, the brightest to 1.
    std::vector<uint8_t> src;
    // Equal red, green and blue make the grey equal to v, since the weights add up to 1. The
    // second row starts with 103, the brightest pixel, at index 3.
    for (uint8_t v : {100, 101, 102, 103, 101, 100}) src.insert(src.end(), {v, v, v});
    std::vector<float> dst(6);
    ASSERT_EQ(convert(dst, 3, 2, NODRA_IMAGE_FORMAT_GREY_EQUALIZED, NODRA_IMAGE_CHANNEL_PLANAR,
                      NODRA_IMAGE_RANGE_0_1, src, 9, 3, 2, NODRA_SRC_IMAGE_RGB),
              0);
    EXPECT_EQ(dst[0], 0.0f);
    EXPECT_EQ(dst[5], 0.0f);
    EXPECT_FLOAT_EQ(dst[3], 1.0f);
    // The levels between the ends are only bounded, so the exact curve of the equalization is not
    // fixed by this test.
    EXPECT_GT(dst[1], 0.0f);
    EXPECT_LT(dst[2], 1.0f);
    // A single grey level has nothing to spread: it maps to the range's low end.
    const std::vector<uint8_t> flat(9 * 2, 77);
    ASSERT_EQ(convert(dst, 3, 2, NODRA_IMAGE_FORMAT_GREY_EQUALIZED, NODRA_IMAGE_CHANNEL_PLANAR,
                      NODRA_IMAGE_RANGE_MINUS1_1, flat, 9, 3, 2, NODRA_SRC_IMAGE_RGB),
              0);
    // With one level the spread is zero, and dividing by it would give NaN or infinity; either
    // fails this comparison.
    for (float v : dst) EXPECT_EQ(v, -1.0f);
}

TEST(FormatConvert, HalvingSamplesEvenRowsAndColumns) {
    // Each pixel's red byte is 10 x row + column.
    std::vector<uint8_t> src;
    for (int row = 0; row < 6; ++row) {
        for (int col = 0; col < 8; ++col) src.insert(src.end(), {uint8_t(10 * row + col), 0, 0});
    }
    std::vector<float> dst(4 * 3 * 3);
    ASSERT_EQ(convert(dst, 4, 3, NODRA_IMAGE_FORMAT_RGB, NODRA_IMAGE_CHANNEL_INTERLEAVED,
                      NODRA_IMAGE_RANGE_0_255, src, 24, 8, 6, NODRA_SRC_IMAGE_RGB),
              0);
    for (int i = 0; i < 3; ++i) {
        // Destination (2, 3) must be source row 4, column 6: 10 x 4 + 6 = 46. Averaging 2x2 blocks
        // would give 5.5 instead of 0 for the first pixel, so this pins plain sampling.
        for (int j = 0; j < 4; ++j) EXPECT_EQ(dst[(i * 4 + j) * 3], 10 * (2 * i) + 2 * j);
    }
}

TEST(FormatConvert, BottomUpFormatsEqualTheMirroredTopDownImage) {
    std::vector<uint8_t> topDown(5 * 4 * 4);
    // 37 is odd, so the 80 bytes are all different and a row or channel taken from the wrong place
    // changes the result.
    for (size_t i = 0; i < topDown.size(); ++i) topDown[i] = uint8_t(i * 37 + 11);
    std::vector<uint8_t> mirrored(topDown.size());
    for (int row = 0; row < 4; ++row) {
        std::memcpy(&mirrored[row * 20], &topDown[(3 - row) * 20], 20);
    }
    for (const auto& [bottomUp, topDownFormat] :
         {std::pair{NODRA_SRC_IMAGE_RGBA_BOTTOM_UP, NODRA_SRC_IMAGE_RGBA},
          {NODRA_SRC_IMAGE_BGRA_BOTTOM_UP, NODRA_SRC_IMAGE_BGRA}}) {
        for (uint32_t format = 0; format < 4; ++format) {
            SCOPED_TRACE("format " + std::to_string(bottomUp) + ", network format " +
                         std::to_string(format));
            // The 7x3 result is wider and lower than the 5x4 source, so columns repeat while rows
            // are skipped.
            const size_t n = format <= NODRA_IMAGE_FORMAT_RGB ? 3 * 7 * 3 : 7 * 3;
            std::vector<float> a(n), b(n);
            ASSERT_EQ(convert(a, 7, 3, format, 0, NODRA_IMAGE_RANGE_STANDARDIZED, topDown, 20, 5, 4,
                              bottomUp),
                      0);
            ASSERT_EQ(convert(b, 7, 3, format, 0, NODRA_IMAGE_RANGE_STANDARDIZED, mirrored, 20, 5,
                              4, topDownFormat),
                      0);
            EXPECT_EQ(a, b);
        }
    }
}

// The address of a protected page: any read of the image faults.
const uint8_t* unreadable(nodra::test::GuardedFloats& guard) {
    // One past the last float is where the protected page begins. The pointer may be passed around
    // but not read, and the guard must outlive its use.
    return reinterpret_cast<const uint8_t*>(guard.data() + guard.size());
}

TEST(FormatConvert, UnknownDestinationFormatIsRefusedBeforeTheImageIsRead) {
    nodra::test::GuardedFloats guard(1);
    float dst[12] = {};
    // The stride of 12 is also too short for 4 RGBA pixels, which need 16 bytes. The text expected
    // below therefore also pins the order of the checks: destination format first.
    const nodra::image::HostImage image{unreadable(guard), 12, 4, 1, NODRA_SRC_IMAGE_RGBA};
    try {
        nodra::image::formatConvert(dst, 4, 1, {4, 0, 0}, image);
        FAIL() << "no exception";
    } catch (const nodra::util::exceptions::NodraException& error) {
        EXPECT_EQ(error.status(), NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_STREQ(error.text(), "Unknown dst channel format was passed.");
    }
    // The same refusal through the C interface: the exception must arrive as a returned status.
    EXPECT_EQ(nodraFormatConvert(dst, 4, 1, 4, 0, 0, image.pixels, 12, 4, 1, 0),
              NODRA_STATUS_INVALID_ARGUMENT);
}

TEST(FormatConvert, RefusesBadCodesAndSizesWithNothingWrittenOrRead) {
    const std::vector<uint8_t> src = smallBgr();
    nodra::test::GuardedFloats guard(1);
    // The defaults describe a valid conversion of smallBgr's 4x2 image. A row lists values only up
    // to the one that is wrong, so new members belong at the end, with valid defaults.
    struct Case {
        const char* what;
        int format = 1, channel = 0, range = 0, stride = 12, width = 4, height = 2, srcFormat = 3;
        int dstWidth = 4;
        bool readable = true;  // false: the image is a protected page
    } const cases[] = {
        {"source format 4", 1, 0, 0, 12, 4, 2, 4},
        {"source format 15", 1, 0, 0, 12, 4, 2, 15},
        {"source format 18", 1, 0, 0, 12, 4, 2, 18},
        {"channel code 2", 1, 2},
        {"range code 5", 1, 0, 5},
        {"grey, range code 7", 2, 0, 7},
        {"negative destination width", 1, 0, 0, 12, 4, 2, 3, -4},
        {"zero width", 1, 0, 0, 12, 0, 2, 3, 4, false},
        {"zero height", 1, 0, 0, 12, 4, 0, 3, 4, false},
        {"zero stride", 1, 0, 0, 0, 4, 2, 3, 4, false},
        {"stride below width x 3", 1, 0, 0, 11, 4, 2, 3, 4, false},
        {"stride below width x 4", 1, 0, 0, 15, 4, 2, 0, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> dst(4 * 2 * 3, kUntouched);
        // Bad sizes must be refused before the first read, or the protected page faults. The rows
        // with bad codes use a real image, so they only prove that dst stays untouched.
        const void* pixels = c.readable ? static_cast<const void*>(src.data()) : unreadable(guard);
        EXPECT_EQ(nodraFormatConvert(dst.data(), c.dstWidth, 2, c.format, c.channel, c.range,
                                     pixels, c.stride, c.width, c.height, c.srcFormat),
                  NODRA_STATUS_INVALID_ARGUMENT);
        for (float v : dst) ASSERT_EQ(v, kUntouched);
    }
    std::vector<float> dst(24);
    // The other arguments are the valid defaults from above, which leaves the null pointer as the
    // only reason to refuse.
    EXPECT_EQ(nodraFormatConvert(nullptr, 4, 2, 1, 0, 0, src.data(), 12, 4, 2, 3),
              NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nodraFormatConvert(dst.data(), 4, 2, 1, 0, 0, nullptr, 12, 4, 2, 3),
              NODRA_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace image_convert_test
