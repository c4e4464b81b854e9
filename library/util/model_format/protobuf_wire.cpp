/*
 * Walks protobuf binary data field by field, either handing each field to a subclass through
 * onField (parse) or writing it out again, with length-delimited payloads passed through
 * rewriteField (rewrite). parse counts down a byte budget and needs a seekable stream, because it
 * jumps past each fixed-width or length-delimited payload; rewrite reads strictly forward until
 * its input ends, so it also works on a membuf. Both share a per-thread depth counter, which
 * bounds messages nested through handlers that call back into them. The low-level readers mostly
 * report a short stream through stream state or a count, and their callers turn that into
 * exceptions.
 */
#include "util/model_format/protobuf_wire.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::util::protobuf_model {

using exceptions::NodraBroken;
using exceptions::NodraErrorFileAPI;

namespace {

constexpr uint64_t kCopyBlock = 1024;

// Counts the messages being parsed or rewritten on this thread, so that hostile input
// cannot recurse without bound.
thread_local int messageDepth = 0;

// Holds one level of nesting for the lifetime of a parse or rewrite call. Because release happens
// in the destructor, the counter also returns to its old value when a handler throws, so the
// thread can go on to read another model.
class DepthGuard {
public:
    DepthGuard() {
        // The test comes before the increment because a constructor that throws never gets its
        // destructor run; counting first would leave the counter one too high. With the limit at
        // 64, the 64th nested message is accepted and the 65th throws.
        if (messageDepth >= kMaxMessageDepth) {
            throw NodraBroken(concatMessage("Protobuf messages are nested deeper than ",
                                            kMaxMessageDepth, "."));
        }
        ++messageDepth;
    }
    ~DepthGuard() { --messageDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

[[noreturn]] void throwWireType(uint32_t wireType) {
    throw NodraBroken(concatMessage("Unexpected protobuf data type(", wireType, ")."));
}

// Field number 0 is never valid: a stream of zero bytes (or other non-protobuf data)
// is refused at its first key instead of being read to its end as empty fields.
void checkFieldNumber(std::istream& stream, uint64_t key, uint64_t keyBytes) {
    if (fieldNumberOf(key) != 0) return;
    // The stream already stands behind the key, so its length is subtracted to report where the
    // key began: a one-byte key at offset 12 leaves the position at 13, and 13 - 1 gives 12. A
    // buffer that cannot seek, such as membuf, yields -1 and gets the message without an offset.
    const std::streamoff after = stream.tellg();
    if (after < 0) throw NodraBroken("Invalid protobuf field number 0.");
    throw NodraBroken(concatMessage("Invalid protobuf field number 0 at offset ",
                                    static_cast<uint64_t>(after) - keyBytes, "."));
}

[[noreturn]] void throwTruncated() { throw NodraBroken("Protobuf message is truncated."); }

[[noreturn]] void throwTooLong() {
    throw NodraBroken("Protobuf field is longer than its message.");
}

void throwIfFailed(const std::istream& stream) {
    if (stream.fail()) throw NodraErrorFileAPI("File read failed.");
}

// After a handler ran: a read that met the end of the stream inside the payload means
// the message is shorter than declared.
void checkAfterHandler(const std::istream& stream) {
    // End-of-file alone is not an error here: a handler may have looked ahead at the end of the
    // stream without missing a byte. Only a read that came up short also sets the fail state.
    if (!stream.fail()) return;
    if (stream.eof()) throwTruncated();
    throw NodraErrorFileAPI("File read failed.");
}

// Moves the stream to `position + length`; both lie inside the parsed message.
void seekPast(std::istream& stream, std::streamoff position, uint64_t length) {
    if (position < 0) throw NodraErrorFileAPI("File read failed.");
    // Compares against the room left above position instead of adding first, since a signed sum
    // beyond the streamoff range would be undefined behaviour.
    if (length > static_cast<uint64_t>(std::numeric_limits<std::streamoff>::max() - position)) {
        throwTooLong();
    }
    stream.seekg(position + static_cast<std::streamoff>(length), std::ios_base::beg);
}

// Reads exactly n bytes, growing the buffer only as bytes arrive; a short stream is a
// truncated message.
std::vector<char> readPayload(std::istream& in, uint64_t n) {
    std::vector<char> bytes;
    // The length is only a claim made by the input, so at most one chunk is reserved up front. A
    // field that declares terabytes in a tiny file fails on its first short chunk. For n = 150000
    // the reads are 65536, 65536 and 18928 bytes.
    bytes.reserve(static_cast<size_t>(std::min(n, kReadChunk)));
    while (bytes.size() < n) {
        const uint64_t chunk = std::min<uint64_t>(n - bytes.size(), kReadChunk);
        const size_t old = bytes.size();
        bytes.resize(old + static_cast<size_t>(chunk));
        in.read(bytes.data() + old, static_cast<std::streamsize>(chunk));
        if (static_cast<uint64_t>(in.gcount()) != chunk) throwTruncated();
    }
    return bytes;
}

void throwIfWriteFailed(const std::ostream& out) {
    if (!out) throw NodraErrorFileAPI("File write failed.");
}

template <typename T>
uint64_t readFixed32(T* dst, uint64_t capacity, std::istream& stream, uint64_t length) {
    static_assert(sizeof(T) == 4, "4-byte elements");
    // Division drops an incomplete last element: a length of 10 gives 2 values and leaves 2 bytes
    // unread, which parse skips when it seeks past the payload.
    const uint64_t n = std::min(length / 4, capacity);
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char bytes[4];
        if (!stream.read(reinterpret_cast<char*>(bytes), 4)) return i;
        // Building the word from shifted bytes gives the same result on any host byte order: 00 00
        // 80 3F becomes 0x3F800000, which is 1.0f for a float destination. The memcpy then moves
        // the bits without a numeric conversion or an aliasing violation.
        const uint32_t bits = static_cast<uint32_t>(bytes[0]) |
                              (static_cast<uint32_t>(bytes[1]) << 8) |
                              (static_cast<uint32_t>(bytes[2]) << 16) |
                              (static_cast<uint32_t>(bytes[3]) << 24);
        std::memcpy(&dst[i], &bits, 4);
    }
    return n;
}

}  // namespace

ProtoBufSerializable::~ProtoBufSerializable() = default;

uint64_t ProtoBufSerializable::rewriteField(std::ostream& out, std::istream& in, uint64_t key,
                                            uint64_t length, RewriteOptions) {
    if (copyStreamBytes(out, in, length) != length) throwTruncated();
    return key;
}

// Keeps remaining equal to the message bytes not yet accounted for. For 08 96 01 with length 3,
// the key takes 1 byte (field 1, varint), the value 150 takes 2, and the loop ends at 0. A length
// of 0 reads nothing, so an empty message is valid.
void ProtoBufSerializable::parse(std::istream& stream, uint64_t length) {
    DepthGuard guard;
    uint64_t remaining = length;
    while (remaining > 0) {
        // Bytes of the message are still due: a stream that ended is a truncated message.
        if (stream.eof()) throwTruncated();
        throwIfFailed(stream);

        uint64_t used = 0;
        const uint64_t key = readVarint(stream, &used);
        // readVarint returns normally at the end of the stream, as if it had read a zero byte, so
        // eof has to be tested before the key is used.
        if (stream.eof()) throwTruncated();
        // Each size is compared with remaining before it is subtracted; remaining is unsigned and
        // would otherwise wrap to a huge budget.
        if (used > remaining) throwTooLong();
        // A key that is the message's last byte carries no value: the message ends.
        if (used == remaining) return;
        checkFieldNumber(stream, key, used);
        remaining -= used;
        throwIfFailed(stream);

        const uint32_t wireType = wireTypeOf(key);
        switch (wireType) {
        case WireVarint: {
            const uint64_t value = readVarint(stream, &used);
            if (stream.eof()) throwTruncated();
            if (used > remaining) throwTooLong();
            remaining -= used;
            // No seek follows in this case, so a handler must leave the stream where it is for a
            // varint field; the value has already been consumed.
            onField(stream, key, 0, value);
            checkAfterHandler(stream);
            break;
        }
        case WireFixed64:
        case WireFixed32: {
            const uint64_t width = wireType == WireFixed64 ? 8 : 4;
            if (width > remaining) throwTooLong();
            // Taken before the handler runs, so the next field is found from the declared width
            // and not from how much the handler read. A handler can therefore ignore unknown
            // fields.
            const std::streamoff position = stream.tellg();
            onField(stream, key, width, 0);
            checkAfterHandler(stream);
            seekPast(stream, position, width);
            checkAfterHandler(stream);
            remaining -= width;
            break;
        }
        case WireLengthDelimited: {
            const uint64_t payload = readVarint(stream, &used);
            if (stream.eof()) throwTruncated();
            if (used > remaining) throwTooLong();
            remaining -= used;
            if (payload > remaining) throwTooLong();
            const std::streamoff position = stream.tellg();
            onField(stream, key, payload, 0);
            // Has to precede the seek: seekg does nothing on a stream in the fail state, and the
            // second check then covers the seek itself.
            checkAfterHandler(stream);
            seekPast(stream, position, payload);
            checkAfterHandler(stream);
            remaining -= payload;
            break;
        }
        default:
            throwWireType(wireType);
        }
    }
}

// Has no length argument, so only the end of the input closes the message. Fields keep their
// order; fixed-width fields are copied without reaching onField, and length-delimited ones go to
// rewriteField instead.
void ProtoBufSerializable::rewrite(std::ostream& out, std::istream& in, RewriteOptions& options) {
    DepthGuard guard;
    using Traits = std::istream::traits_type;
    while (!Traits::eq_int_type(in.peek(), Traits::eof())) {
        throwIfFailed(in);
        uint64_t used = 0;
        const uint64_t key = readVarint(in, &used);
        if (in.eof()) throwTruncated();
        checkFieldNumber(in, key, used);
        const uint32_t wireType = wireTypeOf(key);
        switch (wireType) {
        case WireVarint: {
            const uint64_t value = readVarint(in);
            if (in.eof()) throwTruncated();
            // Lets the subclass record scalar fields that a later rewriteField may depend on. The
            // value itself is written back unchanged, though in minimal form: a padded 80 00 comes
            // out as the single byte 00.
            onField(in, key, 0, value);
            writeVarint(out, key);
            writeVarint(out, value);
            break;
        }
        case WireFixed64:
        case WireFixed32: {
            const uint64_t width = wireType == WireFixed64 ? 8 : 4;
            writeVarint(out, key);
            if (copyStreamBytes(out, in, width) != width) throwTruncated();
            break;
        }
        case WireLengthDelimited: {
            const uint64_t length = readVarint(in);
            if (in.eof()) throwTruncated();
            // The payload is isolated in its own stream so that a nested rewrite, which runs to
            // the end of its input, stops at the end of this field.
            const std::vector<char> payload = readPayload(in, length);
            membuf buffer(payload.data(), payload.data() + payload.size());
            std::istream payloadStream(&buffer);
            // The result is buffered because its length must be written before its content and is
            // not known until the transformation is done.
            std::ostringstream transformed;
            const uint64_t newKey =
                rewriteField(transformed, payloadStream, key, length, options);
            throwIfWriteFailed(transformed);
            const std::string content = transformed.str();
            writeVarint(out, newKey);
            writeVarint(out, content.size());
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            break;
        }
        default:
            throwWireType(wireType);
        }
        throwIfWriteFailed(out);
    }
}

void ProtoBufSerializable::parseAll(std::istream& stream) {
    stream.seekg(0, std::ios_base::end);
    const std::streamoff end = stream.tellg();
    // tellg returns -1 for a failed or unseekable stream; cast to unsigned, that would become an
    // enormous message length.
    if (end < 0) throw NodraErrorFileAPI("File read failed.");
    stream.seekg(0, std::ios_base::beg);
    parse(stream, static_cast<uint64_t>(end));
}

// Gathers seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. At the end
// of the stream ch stays 0 and ends the loop like a final byte, and the failed read is still
// counted, so callers must test the stream before trusting the result or the count.
uint64_t readVarint(std::istream& stream, uint64_t* count) {
    if (count) *count = 0;
    uint64_t result = 0;
    unsigned shift = 0;
    for (;;) {
        char ch = 0;
        stream.get(ch);
        if (count) ++*count;
        const uint8_t byte = static_cast<uint8_t>(ch);
        if ((byte & 0x80) == 0) return result | (static_cast<uint64_t>(byte) << shift);
        result |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        // Shift is 63 for the tenth byte and 70 after it, so this throws only when a tenth byte
        // still asks for another; the loop never shifts by 64 or more.
        if (shift > 64) throw exceptions::NodraBroken("varint overflow.");
    }
}

uint64_t readVarintFromMemory(const uint8_t* data, uint64_t length, uint64_t* count) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (uint64_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        if ((byte & 0x80) == 0) {
            if (count) *count = i + 1;
            return result | (static_cast<uint64_t>(byte) << shift);
        }
        result |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        if (shift > 64) throw exceptions::NodraBroken("varint overflow.");
    }
    // A count of 0 is the only sign of a cut-off varint, since a genuine value of 0 also returns 0
    // but reports 1 byte used.
    if (count) *count = 0;
    return 0;
}

void writeVarint(std::ostream& stream, uint64_t value) {
    // Ten bytes are enough for 64 bits at seven per byte. 300 is written as AC 02, and 0 still
    // produces one byte.
    char bytes[10];
    int n = 0;
    while (value >= 0x80) {
        bytes[n++] = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    bytes[n++] = static_cast<char>(value);
    stream.write(bytes, n);
}

uint64_t copyStreamBytes(std::ostream& out, std::istream& in, uint64_t n) {
    char block[kCopyBlock];
    uint64_t copied = 0;
    while (copied < n) {
        const uint64_t chunk = std::min(n - copied, kCopyBlock);
        in.read(block, static_cast<std::streamsize>(chunk));
        // gcount tells how much of a short last block arrived, so those bytes are still written
        // and counted. A failed write does not change the result; it shows only in the state of
        // out.
        const auto got = static_cast<uint64_t>(in.gcount());
        out.write(block, static_cast<std::streamsize>(got));
        copied += got;
        if (got != chunk) break;
    }
    return copied;
}

std::string readString(std::istream& stream, uint64_t n) {
    std::string text;
    text.reserve(static_cast<size_t>(std::min(n, kReadChunk)));
    char block[4096];
    while (text.size() < n) {
        const uint64_t chunk = std::min<uint64_t>(n - text.size(), sizeof(block));
        stream.read(block, static_cast<std::streamsize>(chunk));
        const auto got = static_cast<size_t>(stream.gcount());
        text.append(block, got);
        if (got != chunk) break;
    }
    return text;
}

uint64_t readFixed32Array(float* dst, uint64_t capacity, std::istream& stream, uint64_t length) {
    return readFixed32(dst, capacity, stream, length);
}

uint64_t readFixed32Array(int32_t* dst, uint64_t capacity, std::istream& stream,
                          uint64_t length) {
    return readFixed32(dst, capacity, stream, length);
}

uint64_t readFixed32Array(uint32_t* dst, uint64_t capacity, std::istream& stream,
                          uint64_t length) {
    return readFixed32(dst, capacity, stream, length);
}

uint64_t readVarintArray(uint64_t* dst, uint64_t capacity, std::istream& stream, uint64_t length) {
    uint64_t stored = 0;
    uint64_t consumed = 0;
    while (stored < capacity && !stream.eof() && consumed < length) {
        uint64_t used = 0;
        const uint64_t value = readVarint(stream, &used);
        // Drops a varint that the end of the stream cut off, so that its partial value is never
        // stored.
        if (stream.fail()) break;
        consumed += used;
        dst[stored++] = value;
    }
    return stored;
}

std::vector<uint64_t> readPackedVarints(std::istream& stream, uint64_t length) {
    std::vector<uint64_t> values;
    uint64_t consumed = 0;
    while (consumed < length) {
        uint64_t used = 0;
        const uint64_t value = readVarint(stream, &used);
        if (stream.eof()) throwTruncated();
        // Cannot wrap, because the loop condition keeps consumed below length. The bytes AC 02 05
        // with length 3 give 300 and 5; with length 1 the first varint uses 2 bytes and is
        // refused.
        if (used > length - consumed) throwTooLong();
        consumed += used;
        values.push_back(value);
    }
    return values;
}

membuf::membuf(const char* begin, const char* end) {
    char* first = const_cast<char*>(begin);
    // setg takes non-const pointers, hence the casts; no put area is set, so the stream offers no
    // way to write into the block. An empty range reports the end at the first read, which is how
    // an empty payload rewrites to nothing.
    setg(first, first, const_cast<char*>(end));
}

membuf::~membuf() = default;

}  // namespace nodra::util::protobuf_model
