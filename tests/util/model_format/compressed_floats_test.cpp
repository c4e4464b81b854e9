/*
 * Checks the float codec from both ends. Encoder output goes straight into the decoder through the
 * encode and decode helpers, so the round-trip tests need no stored data. The Stream builder
 * assembles the same layout by hand, which fixes the byte format on its own and lets one part be
 * damaged while the rest stays valid. The malformed cases then tie each kind of damage to the
 * exact error text the decoder raises.
 */
#include "util/model_format/compressed_floats.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include "support/proto_bytes.h"
#include "util/exceptions.h"

namespace compressed_floats_test {

using namespace nodra::util::protobuf_model;
namespace ex = nodra::util::exceptions;

namespace {

std::string encode(const std::vector<float>& values, int32_t bits, float threshold) {
    std::ostringstream out;
    encodeCompressedFloats(out, values.data(), values.size(), bits, threshold);
    return out.str();
}

// The decoder reports the number of values through count, and the vector is built from that, so a
// wrong count shows up as a wrong size in the caller.
std::vector<float> decode(const std::string& bytes) {
    std::istringstream in(bytes);
    uint64_t count = 0;
    auto values = decodeCompressedFloats(in, bytes.size(), count);
    return std::vector<float>(values.get(), values.get() + count);
}

// The step sits after the id (4 bytes), the count (8), the bits (1) and the base (4), which makes
// offset 17. A change of the header layout must change this offset too.
float stepOf(const std::string& bytes) {
    float step;
    std::memcpy(&step, bytes.data() + 17, 4);
    return step;
}

TEST(CompressedFloats, RoundTripGivesTheQuantisedValues) {
    // The fixed seed makes every run test the same values.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-3.0f, 5.0f);
    for (int32_t bits : {1, 4, 8, 12, 24}) {
        SCOPED_TRACE(bits);
        std::vector<float> values(5000);
        for (auto& v : values) v = dist(rng);
        // Indices 10 and 11, set below, are not multiples of 7, so these zeros and the two small
        // values do not overwrite each other.
        for (size_t i = 0; i < values.size(); i += 7) values[i] = 0.0f;
        values[10] = 0.004f;   // below the threshold
        values[11] = -0.009f;  // below the threshold
        const float threshold = 0.01f;
        const std::string bytes = encode(values, bits, threshold);
        const std::vector<float> decoded = decode(bytes);
        ASSERT_EQ(decoded.size(), values.size());
        const float step = stepOf(bytes);
        for (size_t i = 0; i < values.size(); ++i) {
            if (std::fabs(values[i]) < threshold) {
                ASSERT_EQ(decoded[i], 0.0f) << i;
            } else {
                // Rounding to the nearest level is off by at most half a step; the factor and the
                // small addend leave room for float rounding. At 1 bit the step is nearly 8, so
                // errors close to 4 pass, while at 24 bits the bound is tiny.
                ASSERT_LE(std::fabs(decoded[i] - values[i]), step * 0.5f * 1.0001f + 1e-6f) << i;
            }
        }
    }
}

TEST(CompressedFloats, GridValuesRoundTripExactly) {
    // Two bits give four levels. From -1 to 0.5 that is a step of 1.5 / 3 = 0.5, so each input
    // lies on a level and must come back unchanged.
    const std::vector<float> values = {-1.0f, -0.5f, 0.0f, 0.5f, 0.0f, 0.0f, -1.0f, -0.5f};
    EXPECT_EQ(decode(encode(values, 2, 0.0f)), values);
}

TEST(CompressedFloats, LongZeroRunsAndEdgeInputs) {
    std::vector<float> zeros(200000, 0.0f);
    zeros[150000] = 2.0f;
    const std::string bytes = encode(zeros, 8, 0.0f);
    // Everything around the codes takes 38 bytes, so fewer than 26 are left for 200000 values.
    // This holds only if zeros are stored as runs. A run token covers at most 65536 zeros, so the
    // first 150000 need three tokens.
    EXPECT_LT(bytes.size(), 64u);
    EXPECT_EQ(decode(bytes), zeros);

    EXPECT_TRUE(decode(encode({}, 8, 0.0f)).empty());

    // NaN becomes 0; infinities saturate to the ends of the finite range.
    const float inf = std::numeric_limits<float>::infinity();
    // The finite values here span 1 to 3, so -inf becomes 1 and not 0: the NaN that decodes to 0
    // does not widen the range.
    const std::vector<float> odd = {std::nanf(""), inf, -inf, 1.0f, 3.0f};
    const std::vector<float> expected = {0.0f, 3.0f, 1.0f, 1.0f, 3.0f};
    EXPECT_EQ(decode(encode(odd, 4, 0.0f)), expected);
}

TEST(CompressedFloats, EncoderRefusesBitsOutOfRange) {
    const float v = 1.0f;
    std::ostringstream out;
    // 0 and 25 lie just outside the accepted range; the round-trip test uses both of its ends, 1
    // and 24.
    EXPECT_THROW(encodeCompressedFloats(out, &v, 1, 0, 0.0f), ex::NodraInvalidArgument);
    EXPECT_THROW(encodeCompressedFloats(out, &v, 1, 25, 0.0f), ex::NodraInvalidArgument);
}

// Assembles a codec stream from its parts with valid checksums unless told otherwise.
struct Stream {
    std::string id = "NCFT";
    uint64_t count = 0;
    uint8_t bits = 8;
    float base = 0.0f;
    float step = 1.0f;
    char section = 'C';
    std::string codes;

    std::string build() const {
        std::string header = id;
        appendLE(header, count, 8);
        header.push_back(static_cast<char>(bits));
        appendFloat(header, base);
        appendFloat(header, step);
        // The checksum covers the 21 bytes appended so far. The section letter and the code length
        // come after it, so changing those does not raise a header checksum error.
        appendLE(header, crc(header), 4);
        header.push_back(section);
        appendLE(header, codes.size(), 8);
        std::string out = header + codes;
        appendLE(out, crc(codes), 4);
        return out;
    }
    static uint32_t crc(const std::string& bytes) {
        boost::crc_32_type c;
        c.process_bytes(bytes.data(), bytes.size());
        return c.checksum();
    }
    static void appendLE(std::string& out, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    static void appendFloat(std::string& out, float f) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        appendLE(out, b, 4);
    }
};

std::string token(uint64_t t) { return nodra::test::varintBytes(t); }

TEST(CompressedFloats, HandBuiltStreamDecodes) {
    Stream s;
    s.count = 5;
    s.base = -1.0f;
    s.step = 0.5f;
    // An even token 2 * c is one value, base + c * step: c = 4 gives -1 + 4 * 0.5 = 1. An odd
    // token 2 * r + 1 is a run of r + 1 zeros, so r = 2 gives three.
    s.codes = token(0) + token(2 * 4) + token(2 * 2 + 1) + token(2 * 1);  // -1, 1, 0, 0, 0, -0.5
    s.count = 6;
    EXPECT_EQ(decode(s.build()), (std::vector<float>{-1.0f, 1.0f, 0.0f, 0.0f, 0.0f, -0.5f}));
}

TEST(CompressedFloats, MalformedStreamsRaiseTheirText) {
    Stream good;
    good.count = 3;
    // One value of 1 followed by a run of two zeros, which matches the count of 3.
    good.codes = token(2) + token(2 * 1 + 1);
    ASSERT_EQ(decode(good.build()).size(), 3u);

    // Changes a copy and builds it afterwards, so the checksums fit the changed fields and the
    // decoder has to reject the field itself.
    auto with = [&](auto change) {
        Stream s = good;
        change(s);
        return s.build();
    };
    std::string flippedHeader = good.build();
    // Byte 5 belongs to the count. It is flipped after building, so the stored header checksum no
    // longer matches.
    flippedHeader[5] ^= 1;
    std::string flippedCode = good.build();
    // Byte 34 is the first code byte: 25 bytes of header with checksum, 1 of section letter and 8
    // of length come before it.
    flippedCode[34] ^= 4;
    const std::string full = good.build();

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"wrong id", with([](Stream& s) { s.id = "XCFT"; }), "Unexpected id."},
        {"header changed", flippedHeader, "Checksum error."},
        {"wrong section id", with([](Stream& s) { s.section = 'D'; }), "Unexpect id."},
        {"code bytes cut", full.substr(0, full.size() - 1), "Invalid data size."},
        {"too short for a header", full.substr(0, 20), "Invalid data size."},
        {"too short for an id", full.substr(0, 3), "Invalid data size."},
        {"code changed", flippedCode, "Unexpected code crc."},
        {"zero run past the count", with([](Stream& s) { s.codes = token(2) + token(2 * 5 + 1); }),
         "Invalid zrun."},
        {"zero run above the limit",
         with([](Stream& s) {
             // The count leaves room for the 65537 zeros of this token, so only the run limit can
             // refuse it.
             s.count = 70000;
             s.codes = token(2 * 65536 + 1);
         }),
         "Invalid zrun."},
        {"fewer values than the count", with([](Stream& s) { s.codes = token(2); }),
         "Invalid data size."},
        {"more values than the count", with([](Stream& s) { s.codes += token(2); }),
         "Invalid data size."},
        {"code beyond the bits", with([](Stream& s) { s.bits = 2; s.codes = token(2 * 4) + token(3); }),
         "Invalid data size."},
        {"bits zero", with([](Stream& s) { s.bits = 0; }), "Invalid data size."},
        {"token cut off", with([](Stream& s) { s.codes = token(2) + "\x80"; }), "Invalid data size."},
        {"huge count in a few bytes",
         with([](Stream& s) {
             // The run is 65536 zeros, the longest allowed, so the refusal comes from the count of
             // 2^40 that the codes cannot fill.
             s.count = uint64_t{1} << 40;
             s.codes = token(2 * 65535 + 1);
         }),
         "Invalid data size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bytes);
        uint64_t count = 99;
        try {
            decodeCompressedFloats(in, c.bytes.size(), count);
            FAIL() << "accepted";
        } catch (const ex::NodraBroken& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // More values than the caller's tensor holds.
    {
        // The stream holds three values: a limit of 2 must refuse it and a limit of exactly 3 must
        // accept it.
        const std::string bytes = good.build();
        std::istringstream in(bytes);
        uint64_t count = 0;
        EXPECT_THROW(decodeCompressedFloats(in, bytes.size(), count, 2), ex::NodraBroken);
        std::istringstream again(bytes);
        EXPECT_NE(decodeCompressedFloats(again, bytes.size(), count, 3), nullptr);
    }
    // A length the stream cannot back.
    std::istringstream in(full);
    uint64_t count = 0;
    EXPECT_THROW(decodeCompressedFloats(in, uint64_t{1} << 40, count), ex::NodraBroken);
}

}  // namespace
}  // namespace compressed_floats_test
