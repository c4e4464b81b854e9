// The engine's own reader of the protobuf binary wire format. Every message class of
// the model readers derives from ProtoBufSerializable and handles only its own fields;
// the wire loop, the checks on lengths and nesting, and re-serialisation live here.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace nodra::util::protobuf_model {

// Deepest nesting of messages that parse or rewrite accept; deeper input is refused.
constexpr int kMaxMessageDepth = 64;

// Largest block read or reserved at once for data whose size comes from the input.
constexpr uint64_t kReadChunk = 65536;

// Wire types the decoder accepts (groups, 3 and 4, are not supported).
enum WireType : uint32_t { WireVarint = 0, WireFixed64 = 1, WireLengthDelimited = 2, WireFixed32 = 5 };

constexpr uint64_t makeKey(uint64_t fieldNumber, uint32_t wireType) {
    return (fieldNumber << 3) | wireType;
}
constexpr uint64_t fieldNumberOf(uint64_t key) { return key >> 3; }
constexpr uint32_t wireTypeOf(uint64_t key) { return static_cast<uint32_t>(key & 7); }

// Options of rewrite: how float tensor payloads are written.
struct RewriteOptions {
    // 32: plain float32; any other value: the compressed float encoding with this
    // precision.
    int32_t bits = 32;
    // Values whose magnitude is below this are encoded as 0 by the compressed encoding.
    float zeroThreshold = 0.0f;
    // Tensor payloads not longer than this are copied unchanged.
    int32_t minBytes = 0;
};

class ProtoBufSerializable {
public:
    // Handles one field. length is the payload size for wire types 1, 2 and 5 (8, the
    // byte count, 4) and 0 for a varint; value is the varint's value for wire type 0.
    // For wire types 1, 2 and 5 the stream stands at the first payload byte, and the
    // loop moves past the payload afterwards whatever the handler read.
    virtual void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) = 0;

    // Transforms one length-delimited payload during rewrite: `in` holds exactly the
    // payload; what is written to `out` becomes the new payload and the returned key is
    // written in place of the old one. The base copies the payload unchanged.
    virtual uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key,
                                  uint64_t length, RewriteOptions options);

    virtual ~ProtoBufSerializable();

    // Reads the fields of one message that occupies the next `length` bytes of a
    // seekable stream.
    virtual void parse(std::istream& stream, uint64_t length);

    // Re-serialises the message read from `in` (up to its end) into `out`.
    virtual void rewrite(std::ostream& out, std::istream& in, RewriteOptions& options);

    // Parses the whole stream from offset 0, whatever its position.
    void parseAll(std::istream& stream);
};

// Reads one varint; count (when given) receives the number of one-byte reads made.
// Ten bytes that all continue throw NodraBroken "varint overflow." (a broken file).
uint64_t readVarint(std::istream& stream, uint64_t* count = nullptr);

// The same over bytes in memory; count receives the bytes used, or 0 (and the result
// is 0) when the range ends before the varint does.
uint64_t readVarintFromMemory(const uint8_t* data, uint64_t length, uint64_t* count = nullptr);

// Writes the minimal encoding of value.
void writeVarint(std::ostream& stream, uint64_t value);

// Copies up to n bytes from in to out; returns the number of bytes copied, which is
// smaller than n when in ended first.
uint64_t copyStreamBytes(std::ostream& out, std::istream& in, uint64_t n);

// Reads up to n bytes; fewer when the stream ends first.
std::string readString(std::istream& stream, uint64_t n);

// Reads min(length / 4, capacity) little-endian 4-byte values; returns the number read
// before the stream ended.
uint64_t readFixed32Array(float* dst, uint64_t capacity, std::istream& stream, uint64_t length);
uint64_t readFixed32Array(int32_t* dst, uint64_t capacity, std::istream& stream, uint64_t length);
uint64_t readFixed32Array(uint32_t* dst, uint64_t capacity, std::istream& stream, uint64_t length);

// Reads varints while fewer than capacity are stored, the stream has not ended and
// fewer than length bytes were consumed; returns the number stored.
uint64_t readVarintArray(uint64_t* dst, uint64_t capacity, std::istream& stream, uint64_t length);

// Reads a packed run of varints that fills exactly `length` payload bytes; a varint
// that runs past the payload raises NodraBroken.
std::vector<uint64_t> readPackedVarints(std::istream& stream, uint64_t length);

// A read-only stream buffer over a caller's memory block; it cannot seek, and the
// block must outlive it.
class membuf : public std::streambuf {
public:
    membuf(const char* begin, const char* end);
    membuf(const membuf&) = delete;
    membuf& operator=(const membuf&) = delete;
    ~membuf() override;
};

}  // namespace nodra::util::protobuf_model
