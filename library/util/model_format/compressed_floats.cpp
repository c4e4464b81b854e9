/*
 * Turns float arrays into a compact checksummed byte form and back, and re-encodes a payload from
 * one form to the other. Encoding takes two passes: the first finds the range of the values that
 * are kept, the second writes each of them as a code within that range and gathers zeros into
 * runs. Decoding checks the header, the section length and both checksums before it allocates the
 * result, then expands the tokens and insists on exactly the claimed number of values. The stream
 * overload gathers bytes and hands them to the memory overload, which holds the format checks.
 */
#include "util/model_format/compressed_floats.h"

#include <algorithm>
#include <boost/crc.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/model_format/protobuf_wire.h"

namespace nodra::util::protobuf_model {

using exceptions::NodraBroken;
using exceptions::NodraInvalidArgument;

namespace {

constexpr char kId[4] = {'N', 'C', 'F', 'T'};
constexpr uint8_t kCodeSectionId = 'C';
constexpr uint64_t kHeaderBytes = 25;       // id, count, bits, base, step, checksum
constexpr uint64_t kSectionHeadBytes = 9;   // section id, code byte count
constexpr uint64_t kCrcBytes = 4;
constexpr uint64_t kMaxTokenBytes = 4;      // 2 * (2^24 - 1) fits in four varint bytes

uint32_t crc32(const uint8_t* data, uint64_t length) {
    boost::crc_32_type crc;
    crc.process_bytes(data, static_cast<size_t>(length));
    return crc.checksum();
}

// Builds the number byte by byte, so neither the host's byte order nor the alignment of p matters.
// The bytes 2C 01 00 00 give 300.
template <typename T>
T loadLE(const uint8_t* p) {
    static_assert(std::is_unsigned<T>::value, "unsigned load");
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(p[i]) << (8 * i);
    return value;
}

float loadFloat(const uint8_t* p) {
    const uint32_t bits = loadLE<uint32_t>(p);
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

template <typename T>
void storeLE(std::string& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void storeFloat(std::string& out, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    storeLE(out, bits);
}

// Emits seven bits at a time, lowest first, and sets the high bit on every byte but the last.
// Token 300 becomes AC 02.
void storeToken(std::string& out, uint64_t token) {
    while (token >= 0x80) {
        out.push_back(static_cast<char>((token & 0x7F) | 0x80));
        token >>= 7;
    }
    out.push_back(static_cast<char>(token));
}

[[noreturn]] void invalidSize() { throw NodraBroken("Invalid data size."); }

// The product of a 24-bit code and a float step is exact in double, so rounding to float happens
// once, at the end.
float codeValue(float base, float step, uint64_t code) {
    return static_cast<float>(static_cast<double>(base) +
                              static_cast<double>(code) * static_cast<double>(step));
}

// NaN fails every comparison and 0 is not below a threshold of 0, so both need their own test.
// Both encoder passes ask this function; if they disagreed, the range would not fit the values
// that get codes.
bool encodedAsZero(float value, float zeroThreshold) {
    return std::isnan(value) || value == 0.0f || std::fabs(value) < zeroThreshold;
}

}  // namespace

std::shared_ptr<float[]> decodeCompressedFloats(const uint8_t* data, uint64_t byteLength,
                                                uint64_t& count, uint64_t maxCount) {
    // Cleared first, so a caller that catches an exception does not see an old count.
    count = 0;
    if (byteLength < sizeof(kId)) invalidSize();
    if (std::memcmp(data, kId, sizeof(kId)) != 0) throw NodraBroken("Unexpected id.");
    // Also keeps the subtraction for `available` below from wrapping. The smallest accepted input
    // is 25 + 9 + 4 = 38 bytes, a stream with an empty code section.
    if (byteLength < kHeaderBytes + kSectionHeadBytes + kCrcBytes) invalidSize();
    if (crc32(data, kHeaderBytes - kCrcBytes) != loadLE<uint32_t>(data + kHeaderBytes - kCrcBytes)) {
        throw NodraBroken("Checksum error.");
    }
    const uint64_t elements = loadLE<uint64_t>(data + 4);
    const uint32_t bits = data[12];
    const float base = loadFloat(data + 13);
    const float step = loadFloat(data + 17);
    if (bits < kCompressedMinBits || bits > kCompressedMaxBits) invalidSize();

    const uint8_t* section = data + kHeaderBytes;
    if (section[0] != kCodeSectionId) throw NodraBroken("Unexpect id.");
    const uint64_t codeBytes = loadLE<uint64_t>(section + 1);
    const uint64_t available = byteLength - kHeaderBytes - kSectionHeadBytes - kCrcBytes;
    // Equality refuses both a cut section and trailing bytes, and comparing with a difference
    // avoids a sum that a huge codeBytes could overflow.
    if (codeBytes != available) invalidSize();
    const uint8_t* codes = section + kSectionHeadBytes;
    if (crc32(codes, codeBytes) != loadLE<uint32_t>(codes + codeBytes)) {
        throw NodraBroken("Unexpected code crc.");
    }
    // Every code byte stands for at most kCompressedMaxZeroRun values.
    if (elements > maxCount ||
        codeBytes > std::numeric_limits<uint64_t>::max() / kCompressedMaxZeroRun ||
        elements > codeBytes * kCompressedMaxZeroRun ||
        elements > std::numeric_limits<size_t>::max() / sizeof(float)) {
        invalidSize();
    }

    // At least one element is allocated, so an empty tensor still yields a non-null pointer. The
    // array starts uninitialised; the final check on `produced` ensures that every claimed value
    // was written.
    std::shared_ptr<float[]> values(new float[static_cast<size_t>(std::max<uint64_t>(elements, 1))]);
    const uint64_t maxCode = (uint64_t{1} << bits) - 1;
    uint64_t produced = 0;
    uint64_t pos = 0;
    while (pos < codeBytes) {
        uint64_t token = 0;
        uint64_t used = 0;
        for (;;) {
            // A token may neither run past the section nor exceed four bytes, which also keeps the
            // shift below within 21 bits.
            if (pos + used >= codeBytes || used >= kMaxTokenBytes) invalidSize();
            const uint8_t byte = codes[pos + used];
            token |= static_cast<uint64_t>(byte & 0x7F) << (7 * used);
            ++used;
            if ((byte & 0x80) == 0) break;
        }
        pos += used;
        // The low bit selects the kind: byte 05 is a run of (5 >> 1) + 1 = 3 zeros, byte 06 is the
        // single value with code 3.
        if (token & 1) {
            const uint64_t run = (token >> 1) + 1;
            // Since produced never exceeds elements, the difference cannot wrap and the fill stays
            // inside the array.
            if (run > kCompressedMaxZeroRun || run > elements - produced) {
                throw NodraBroken("Invalid zrun.");
            }
            std::fill(values.get() + produced, values.get() + produced + run, 0.0f);
            produced += run;
        } else {
            const uint64_t code = token >> 1;
            if (code > maxCode || produced >= elements) invalidSize();
            values[produced++] = codeValue(base, step, code);
        }
    }
    if (produced != elements) invalidSize();
    count = elements;
    return values;
}

std::shared_ptr<float[]> decodeCompressedFloats(std::istream& in, uint64_t byteLength,
                                                uint64_t& count, uint64_t maxCount) {
    // The bytes are gathered as they arrive, so a length that the stream cannot back
    // allocates no more than what the stream holds.
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(std::min(byteLength, kReadChunk)));
    while (bytes.size() < byteLength) {
        const uint64_t chunk = std::min<uint64_t>(byteLength - bytes.size(), kReadChunk);
        const size_t old = bytes.size();
        bytes.resize(old + static_cast<size_t>(chunk));
        in.read(reinterpret_cast<char*>(bytes.data() + old), static_cast<std::streamsize>(chunk));
        // A short read ends here, before the memory overload could reset count, so count is
        // cleared by hand.
        if (static_cast<uint64_t>(in.gcount()) != chunk) {
            count = 0;
            invalidSize();
        }
    }
    return decodeCompressedFloats(bytes.data(), bytes.size(), count, maxCount);
}

void encodeCompressedFloats(std::ostream& out, const float* values, uint64_t count, int32_t bits,
                            float zeroThreshold) {
    if (bits < kCompressedMinBits || bits > kCompressedMaxBits) {
        throw NodraInvalidArgument("Invalid bits of the compressed float encoding.");
    }
    // When no finite value is kept, lo and hi stay 0 and the step becomes 0.
    float lo = 0.0f;
    float hi = 0.0f;
    bool any = false;
    for (uint64_t i = 0; i < count; ++i) {
        const float v = values[i];
        // An infinity would make the range, and with it the step, infinite. It is left out here
        // but still gets a code in the second pass.
        if (encodedAsZero(v, zeroThreshold) || std::isinf(v)) continue;
        lo = any ? std::min(lo, v) : v;
        hi = any ? std::max(hi, v) : v;
        any = true;
    }
    const uint64_t levels = (uint64_t{1} << bits) - 1;
    double stepWide = (static_cast<double>(hi) - static_cast<double>(lo)) / static_cast<double>(levels);
    // With one bit, a range from -3e38 to 3e38 gives a step of 6e38, more than a float can hold,
    // so it is capped before the conversion.
    stepWide = std::min(stepWide, static_cast<double>(std::numeric_limits<float>::max()));
    const float step = static_cast<float>(stepWide);

    std::string codes;
    uint64_t zeros = 0;
    // Writes the pending zeros as runs of at most 65536: 70000 zeros become runs of 65536 and
    // 4464, as tokens 131071 and 8927. It must run before each value and once after the loop, or
    // zeros would change place or be lost at the end.
    auto flushZeros = [&] {
        while (zeros > 0) {
            const uint64_t run = std::min(zeros, kCompressedMaxZeroRun);
            storeToken(codes, ((run - 1) << 1) | 1);
            zeros -= run;
        }
    };
    for (uint64_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (encodedAsZero(v, zeroThreshold)) {
            ++zeros;
            continue;
        }
        flushZeros();
        uint64_t code = 0;
        // The step is 0 when all kept values are equal; code 0 then decodes to base, and the
        // division is avoided. Otherwise, with lo 1, hi 4 and 2 bits, the step is 1, so 2.4 gets
        // code 1 and reads back as 2.
        if (step > 0.0f) {
            const double scaled = (static_cast<double>(v) - static_cast<double>(lo)) /
                                  static_cast<double>(step);
            // Infinities and values beyond the range saturate to the end codes.
            const double clamped = std::min(std::max(std::nearbyint(scaled), 0.0),
                                            static_cast<double>(levels));
            code = static_cast<uint64_t>(clamped);
        }
        storeToken(codes, code << 1);
    }
    flushZeros();

    std::string header;
    header.append(kId, sizeof(kId));
    storeLE<uint64_t>(header, count);
    header.push_back(static_cast<char>(bits));
    storeFloat(header, lo);
    storeFloat(header, step);
    // The checksum is computed before it is appended, so it covers exactly the 21 bytes written so
    // far.
    storeLE<uint32_t>(header, crc32(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
    header.push_back(static_cast<char>(kCodeSectionId));
    // The codes were collected in memory because their length precedes them; the output therefore
    // need not be seekable.
    storeLE<uint64_t>(header, codes.size());
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(codes.data(), static_cast<std::streamsize>(codes.size()));
    std::string tail;
    storeLE<uint32_t>(tail, crc32(reinterpret_cast<const uint8_t*>(codes.data()), codes.size()));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

bool transcodeFloatPayload(std::ostream& out, std::istream& in, uint64_t length,
                           bool compressedInput, const RewriteOptions& options) {
    std::shared_ptr<float[]> values;
    uint64_t count = 0;
    if (compressedInput) {
        values = decodeCompressedFloats(in, length, count);
    } else {
        // The payload lies in memory already, so its size bounds this allocation.
        count = length / 4;
        values.reset(new float[static_cast<size_t>(std::max<uint64_t>(count, 1))]);
        if (readFixed32Array(values.get(), count, in, length) != count) {
            throw NodraBroken("Protobuf message is truncated.");
        }
    }
    // Precision 32 means plain floats, written through storeFloat so that the bytes are
    // little-endian on every host. Other values go to the encoder, which throws for those outside
    // its range.
    if (options.bits == 32) {
        std::string bytes;
        bytes.reserve(static_cast<size_t>(count) * 4);
        for (uint64_t i = 0; i < count; ++i) storeFloat(bytes, values[i]);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return false;
    }
    encodeCompressedFloats(out, values.get(), count, options.bits, options.zeroThreshold);
    return true;
}

}  // namespace nodra::util::protobuf_model
