/*
 * Tests the readers that turn stored weight bytes into typed arrays. The value tests lay out a
 * window of bytes in Sources, which offers the same bytes through memory, a string stream, a file
 * stream and a mapped file, and each source must give the same result. Their tables state the
 * stored type as a number and the input as 64-bit patterns, which windowBytes writes either at the
 * stored width or as varints. Other tests cover short data, refused type combinations, compressed
 * floats and convertRawToFloat.
 */
#include "util/model_format/weight_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#include "support/proto_bytes.h"
#include "support/temp_dir.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/model_format/compressed_floats.h"
#include "util/model_format/model_stream.h"

namespace weight_readers_test {

using namespace nodra::util::protobuf_model;
using nodra::test::TempDir;
using nodra::test::varintBytes;
namespace ex = nodra::util::exceptions;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kAll = ~uint64_t{0};
// An offset of 5 is not a multiple of 2, 4 or 8, so multi-byte elements start off their natural
// position in the data, and a reader that ignores the view's offset gets the filler bytes.
constexpr size_t kPrefix = 5;

uint64_t floatBits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
uint64_t doubleBits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// The window's bytes: each value in the stored width (Raw) or as a varint.
std::string windowBytes(int32_t type, WeightEncoding encoding, const std::vector<uint64_t>& values) {
    std::string out;
    for (uint64_t v : values) {
        if (encoding == WeightEncoding::VarInt) {
            out += varintBytes(v);
        } else {
            // Lowest byte first, and only as many bytes as the type is wide: 0x8000 for type 5
            // gives 00 80. Varints above keep all 64 bits, so a varint case can carry bits beyond
            // the stored type.
            for (size_t i = 0; i < nodra::util::datatypeByteSize(type); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    }
    return out;
}

// The window between bytes that would be read as continued varints if a reader
// overran it.
struct Sources {
    explicit Sources(const std::string& window) : bytes(std::string(kPrefix, '\xEE') + window + std::string(7, '\xEE')) {
        owned = std::make_shared<std::string>(bytes);
        file = dir.write("w.bin", bytes);
        // The file has to be written before the last two sources open it. The order here must
        // match the names in sourceName.
        sources = {makeMemoryDataSource(owned->data(), owned->size(), owned),
                   makeStreamDataSource(std::make_shared<std::istringstream>(bytes)),
                   makeStreamDataSource(openModelFile(file)),
                   makeMappedDataSource(file, true)};
        length = window.size();
    }
    std::shared_ptr<BlobDataSourceView> view(size_t i) const { return sources[i]->createView(kPrefix, length); }

    // Members are destroyed in reverse order, so dir goes last, after the sources that use the
    // file.
    TempDir dir;
    std::string bytes;
    std::shared_ptr<std::string> owned;
    fs::path file;
    std::vector<std::shared_ptr<BlobDataSource>> sources;
    uint64_t length;
};

const char* sourceName(size_t i) {
    static const char* names[] = {"memory", "string stream", "file stream", "mapped file"};
    return names[i];
}

template <typename T>
std::vector<T> readFrom(const Sources& s, size_t i, int32_t type, WeightEncoding encoding,
                        size_t capacity) {
    std::vector<T> out(capacity, T(0));
    const uint64_t n = readElements(out.data(), capacity, s.view(i), encoding, type);
    out.resize(static_cast<size_t>(n));
    return out;
}

struct ReadCase {
    int32_t type;
    WeightEncoding encoding;
    std::vector<uint64_t> values;
    std::vector<double> expected;  // float, int32 and double targets
};

constexpr WeightEncoding R = WeightEncoding::Raw;
constexpr WeightEncoding V = WeightEncoding::VarInt;

// The destination has room for two more elements than the window holds, so a reader that runs past
// the window returns too many and fails the size check. That check is an ASSERT because the loop
// after it indexes expected by position.
template <typename T>
void checkCases(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.encoding == V ? " varint" : " raw"));
        Sources s(windowBytes(c.type, c.encoding, c.values));
        for (size_t i = 0; i < s.sources.size(); ++i) {
            SCOPED_TRACE(sourceName(i));
            const auto got = readFrom<T>(s, i, c.type, c.encoding, c.values.size() + 2);
            ASSERT_EQ(got.size(), c.expected.size());
            for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], static_cast<T>(c.expected[k])) << k;
        }
    }
}

// A varint is first cut to the stored width and then read with that type's sign: for type 2, 0x1FF
// becomes 255 and 256 becomes 0; for type 3, 0x17F becomes 127. Type 9 gives 1 for any nonzero
// varint, so 256 is not cut to 0 there. Large integers round to the nearest float: 16777217 is
// 2^24 + 1 and becomes 16777216.
TEST(WeightReaders, ToFloatFromEveryStoredType) {
    checkCases<float>({
        {1, R, {floatBits(1.5f), floatBits(-2.25f)}, {1.5, -2.25}},
        {2, R, {0, 255}, {0, 255}},
        {2, V, {255, 256, 0x1FF}, {255, 0, 255}},
        {3, R, {0x80, 0x7F}, {-128, 127}},
        {3, V, {255, 0x17F}, {-1, 127}},
        {4, R, {0xFFFF}, {65535}},
        {4, V, {0x1FFFF}, {65535}},
        {5, R, {0x8000}, {-32768}},
        {5, V, {0xFFFF}, {-1}},
        {6, R, {0xFFFFFFFF, 16777217}, {-1, 16777216}},
        {6, V, {kAll, 0x100000005}, {-1, 5}},
        {7, R, {uint64_t{1} << 63}, {-9223372036854775808.0}},
        {7, V, {kAll}, {-1}},
        {9, R, {0, 2, 1}, {0, 1, 1}},
        {9, V, {0, 2, 1, 256}, {0, 1, 1, 1}},
        {10, R, {0x3C00, 0xC000}, {1.0, -2.0}},
        {10, V, {0x13C00}, {1.0}},
        {11, R, {doubleBits(0.1)}, {static_cast<double>(0.1f)}},
        {12, R, {0xFFFFFFFF}, {4294967296.0}},
        {12, V, {0x1FFFFFFFF}, {4294967296.0}},
        {13, R, {kAll}, {18446744073709551616.0}},
        {13, V, {kAll}, {18446744073709551616.0}},
    });
}

// The same cut applies for integer targets: 300 - 256 = 44 for type 2, and 0x18000 becomes 0x8000
// for type 5, which is -32768 as a signed 16-bit value.
TEST(WeightReaders, ToInt32AndDouble) {
    checkCases<int32_t>({
        {2, R, {200}, {200}},
        {2, V, {300}, {44}},
        {3, R, {0xFF}, {-1}},
        {3, V, {0x80}, {-128}},
        {4, R, {0xFFFF}, {65535}},
        {4, V, {0x10002}, {2}},
        {5, R, {0xFFFF}, {-1}},
        {5, V, {0x18000}, {-32768}},
        {6, R, {0x80000000}, {-2147483648.0}},
        {6, V, {kAll}, {-1}},
        {9, R, {0, 5}, {0, 1}},
        {9, V, {0, 7}, {0, 1}},
    });
    checkCases<double>({{11, R, {doubleBits(0.1), doubleBits(-1e300)}, {0.1, -1e300}}});
}

// Expected values are 64-bit patterns here because a double cannot hold every 64-bit integer: 2^64
// - 1 would round to 2^64.
struct BitsCase {
    int32_t type;
    WeightEncoding encoding;
    std::vector<uint64_t> values;
    std::vector<uint64_t> expected;
};

template <typename T>
void checkBits(const std::vector<BitsCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.encoding == V ? " varint" : " raw"));
        Sources s(windowBytes(c.type, c.encoding, c.values));
        for (size_t i = 0; i < s.sources.size(); ++i) {
            SCOPED_TRACE(sourceName(i));
            const auto got = readFrom<T>(s, i, c.type, c.encoding, c.values.size() + 2);
            ASSERT_EQ(got.size(), c.expected.size());
            for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(static_cast<uint64_t>(got[k]), c.expected[k]);
        }
    }
}

// Type 12 is unsigned: 0xFFFFFFFF stays 4294967295 in an int64_t and is not sign-extended to -1.
// Half values arrive as bits with no conversion; 0x7E01 is a NaN, and comparing bits works where
// comparing NaNs would fail.
TEST(WeightReaders, ToSixtyFourBitsAndHalfBits) {
    const std::vector<BitsCase> wide = {
        {7, R, {kAll, 5}, {kAll, 5}},
        {7, V, {uint64_t{1} << 63}, {uint64_t{1} << 63}},
        {12, R, {0xFFFFFFFF}, {0xFFFFFFFF}},
        {12, V, {0x1FFFFFFFF}, {0xFFFFFFFF}},
        {13, R, {kAll}, {kAll}},
        {13, V, {kAll}, {kAll}},
    };
    checkBits<int64_t>(wide);
    checkBits<uint64_t>(wide);
    checkBits<uint16_t>({{10, R, {0x3C00, 0x7E01}, {0x3C00, 0x7E01}}, {10, V, {0x13C00}, {0x3C00}}});
}

TEST(WeightReaders, UnsupportedCombinationsAreRefused) {
    // The window has bytes to read, so the refusals below come from the pairing of target,
    // encoding and stored type, not from missing data.
    Sources s(std::string(16, '\0'));
    const auto view = s.view(0);
    float f[4];
    int32_t i32[4];
    double d[4];
    uint16_t h[4];
    int64_t i64[4];
    EXPECT_THROW(readElements(f, 4, view, V, 1), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(f, 4, view, V, 11), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(f, 4, view, R, 16), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(f, 4, view, R, 8), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(i32, 4, view, R, 1), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(i32, 4, view, R, 12), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(d, 4, view, R, 1), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(h, 4, view, R, 1), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(i64, 4, view, R, 6), ex::NodraUnimplemented);
    EXPECT_THROW(readElements(i64, 4, view, WeightEncoding::Compressed, 7), ex::NodraUnimplemented);
}

TEST(WeightReaders, CountsFollowTheWindowAndTheCapacity) {
    Sources raw(std::string(10, '\x01'));  // 2.5 int32 values
    // 300 is the two bytes AC 02. Only AC is in the window, and its top bit asks for another byte,
    // so a reader has to drop the value rather than take the next byte from outside the window.
    Sources cut(varintBytes(1) + varintBytes(300).substr(0, 1));  // the second varint is cut off
    for (size_t i = 0; i < raw.sources.size(); ++i) {
        SCOPED_TRACE(sourceName(i));
        EXPECT_EQ(readFrom<int32_t>(raw, i, 6, R, 8).size(), 2u);
        EXPECT_EQ(readFrom<int32_t>(raw, i, 6, R, 1).size(), 1u);
        EXPECT_EQ(readFrom<float>(raw, i, 6, R, 0).size(), 0u);
        const auto values = readFrom<float>(cut, i, 6, V, 8);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0], 1.0f);
    }
}

TEST(WeightReaders, ReadAllElementsRefusesShortData) {
    Sources s(windowBytes(6, R, {1, 2, 3}));
    int32_t out[4];
    readAllElements(out, 3, s.view(0), R, 6);
    EXPECT_EQ(out[2], 3);
    try {
        // Four elements are asked for where three are stored. readElements reports such a
        // shortfall through its count; readAllElements turns it into an exception.
        readAllElements(out, 4, s.view(1), R, 6);
        FAIL();
    } catch (const ex::NodraBroken& e) {
        EXPECT_EQ(e.message(), "Weight data is shorter than its shape.");
    }
    EXPECT_EQ(maxElementsInWindow(10, R, 6), 2u);
    EXPECT_EQ(maxElementsInWindow(10, R, 10), 5u);
    // A varint takes at least one byte, so 10 bytes hold at most 10 values. On the next line, raw
    // type 8 yields 0 instead of an exception.
    EXPECT_EQ(maxElementsInWindow(10, V, 7), 10u);
    EXPECT_EQ(maxElementsInWindow(10, R, 8), 0u);
}

TEST(WeightReaders, StreamEndingInsideTheWindow) {
    TempDir dir;
    const fs::path file = dir.write("w.bin", windowBytes(6, R, {1, 2, 3, 4}));
    auto source = makeStreamDataSource(openModelFile(file));
    const auto view = source->createView(0, 16);
    // The view is made while the file still has 16 bytes, then the file shrinks under it. The 10
    // bytes left are two whole 4-byte elements and half of a third, so the count is 2 and there is
    // no exception.
    fs::resize_file(file, 10);
    int32_t out[4] = {};
    EXPECT_EQ(readElements(out, 4, view, R, 6), 2u);
    EXPECT_EQ(out[1], 2);
}

TEST(WeightReaders, SourcesWithoutDataRaise) {
    Sources s(windowBytes(6, R, {1, 2}));
    const auto view = s.view(1);
    // The view was created before release(), so it outlives the data. Reading it raises instead of
    // returning zero elements.
    s.sources[1]->release();
    int32_t out[2];
    try {
        readElements(out, 2, view, R, 6);
        FAIL();
    } catch (const ex::NodraInvalidState& e) {
        EXPECT_EQ(e.message(), "cannot get data from data_source");
        EXPECT_EQ(e.status(), -7);
    }
    EXPECT_THROW(readBytesAsString(view), ex::NodraInvalidState);
    EXPECT_THROW(readCompressedFloats(nullptr), ex::NodraInvalidState);
}

TEST(WeightReaders, CompressedWindowsAndBytes) {
    const std::vector<float> values = {0.0f, 2.0f, -2.0f, 4.0f, 0.0f, 0.0f};
    std::ostringstream encoded;
    encodeCompressedFloats(encoded, values.data(), values.size(), 2, 0.0f);
    Sources s(encoded.str());
    for (size_t i = 0; i < s.sources.size(); ++i) {
        SCOPED_TRACE(sourceName(i));
        const DecodedFloats decoded = readCompressedFloats(s.view(i));
        EXPECT_EQ(std::vector<float>(decoded.values.get(), decoded.values.get() + decoded.count), values);
        EXPECT_EQ(readFrom<float>(s, i, 1, WeightEncoding::Compressed, 6), values);
        // More values than the destination holds: the data is longer than its tensor.
        EXPECT_THROW(readFrom<float>(s, i, 1, WeightEncoding::Compressed, 4), ex::NodraBroken);
        // The second argument caps the decoded count: six values do not fit a limit of 5.
        EXPECT_THROW(readCompressedFloats(s.view(i), 5), ex::NodraBroken);
        EXPECT_EQ(readBytesAsString(s.view(i)), encoded.str());
    }
}

// The raw bits are read by the rules of the stored type: 0xFE as type 3 is 254 - 256 = -2, and
// 0x8001 as type 10 is the negative half closest to zero, -2^-24.
TEST(WeightReaders, ConvertRawToFloat) {
    struct Case {
        int32_t type;
        std::vector<uint64_t> values;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {1, {floatBits(2.5f)}, {2.5f}},      {11, {doubleBits(-0.25)}, {-0.25f}},
        {2, {250}, {250.0f}},                {3, {0xFE}, {-2.0f}},
        {4, {0xFFFE}, {65534.0f}},           {5, {0xFFFE}, {-2.0f}},
        {6, {0xFFFFFFFE}, {-2.0f}},          {12, {0xFFFFFFFE}, {4294967294.0f}},
        {7, {kAll - 1}, {-2.0f}},            {13, {kAll}, {18446744073709551616.0f}},
        {9, {0, 3}, {0.0f, 1.0f}},           {10, {0x3C00, 0x8001}, {1.0f, -std::ldexp(1.0f, -24)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // One byte in front so that the elements are unaligned.
        const std::string bytes = "x" + windowBytes(c.type, R, c.values) + "y";
        // One spare slot, so the returned count has to come from the source size; the slot is
        // dropped before the comparison.
        std::vector<float> out(c.values.size() + 1, 99.0f);
        const auto* src = reinterpret_cast<const uint8_t*>(bytes.data()) + 1;
        EXPECT_EQ(convertRawToFloat(out.data(), out.size(), src, bytes.size() - 2, c.type), c.values.size());
        out.resize(c.values.size());
        EXPECT_EQ(out, c.expected);
    }
    float out[1];
    const uint8_t bytes[8] = {};
    // Eight bytes hold two floats, but the destination has room for one, so the count stops at 1.
    EXPECT_EQ(convertRawToFloat(out, 1, bytes, 8, 1), 1u);
    EXPECT_THROW(convertRawToFloat(out, 1, bytes, 8, 16), ex::NodraUnimplemented);
}

}  // namespace
}  // namespace weight_readers_test
