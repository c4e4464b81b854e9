/*
 * Reads the elements of a stored weight window into a caller's array of a chosen numeric type.
 * Each readElements overload goes to dispatch, which maps the stored type code to a C++ type;
 * readTyped then picks raw or varint decoding, and readWindow picks the stream or the in-memory
 * bytes. These loops stop at the array's capacity or at the end of the data, whichever comes
 * first, and return the number of elements written. Short data is therefore no error by itself;
 * readAllElements is the layer that turns a shortfall into an exception. Combinations of stored
 * type, encoding and target that dispatch does not list raise NodraUnimplemented.
 */
#include "util/model_format/weight_readers.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <stdexcept>
#include <type_traits>

#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/half.h"
#include "util/model_format/compressed_floats.h"
#include "util/model_format/protobuf_wire.h"

namespace nodra::util::protobuf_model {

using exceptions::NodraBroken;
using exceptions::NodraInvalidState;
using exceptions::NodraUnimplemented;

namespace {

// loadRaw and fromVarint copy stored bytes straight into C++ values; on a big-endian machine the
// same copies would give wrong numbers.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored elements are little-endian");

// Stored element kinds that need more than a plain C++ type.
struct Half {
    // Wrapped in a type of its own so that convertElement decodes it as a half float; a plain
    // uint16_t is converted as an integer.
    uint16_t bits;
};
struct Bool {
    // Holds the full varint. Cut to one byte, a stored 256 would turn from true into false.
    uint64_t value;
};

// Size of one element in raw data. Bool is the exception: it takes one byte there, although the
// struct is eight bytes wide.
template <typename S>
constexpr size_t storedSize() {
    if constexpr (std::is_same_v<S, Bool>) return 1;
    else return sizeof(S);
}

// The bytes may lie at any address, so they are copied with memcpy; reading through a cast pointer
// would need alignment.
template <typename S>
S loadRaw(const uint8_t* p) {
    if constexpr (std::is_same_v<S, Bool>) {
        return Bool{p[0]};
    } else {
        S value;
        std::memcpy(&value, p, sizeof(S));
        return value;
    }
}

// A varint element keeps the low bits that fit the stored type; bool keeps them all.
template <typename S>
S fromVarint(uint64_t v) {
    if constexpr (std::is_same_v<S, Bool>) {
        return Bool{v};
    } else {
        // A negative int32 written as a sign-extended 64-bit varint comes back right, because its
        // low four bytes are the int32 itself. For int8_t a stored 300 (0x12C) keeps 0x2C, which
        // is 44.
        S value;
        std::memcpy(&value, &v, sizeof(S));  // little-endian: the low bytes
        return value;
    }
}

// Converts one stored element to the target type. Plain types follow the rules of static_cast, so
// a large integer read as float is rounded: 16777217 becomes 16777216.
template <typename T, typename S>
T convertElement(S s) {
    if constexpr (std::is_same_v<S, Bool>) {
        return s.value != 0 ? T(1) : T(0);
    } else if constexpr (std::is_same_v<S, Half>) {
        // A uint16_t target receives the half float's bit pattern, not its numeric value.
        if constexpr (std::is_same_v<T, uint16_t>) return s.bits;
        else return static_cast<T>(halfToFloat(s.bits));
    } else {
        return static_cast<T>(s);
    }
}

template <typename S, typename T>
uint64_t rawFromMemory(T* dst, uint64_t capacity, const uint8_t* p, uint64_t length) {
    constexpr size_t size = storedSize<S>();
    // A trailing piece shorter than one element is ignored, and surplus elements are left alone:
    // 10 bytes of float32 with capacity 5 give 2 elements.
    const uint64_t n = std::min(length / size, capacity);
    if constexpr (std::is_same_v<S, Half> && std::is_same_v<T, float>) {
        // Bulk conversion through an aligned scratch block (the bytes may be unaligned).
        constexpr uint64_t kBlock = 1024;
        uint16_t scratch[kBlock];
        for (uint64_t done = 0; done < n;) {
            // For 2500 elements the chunks are 1024, 1024 and 452.
            const uint64_t chunk = std::min(kBlock, n - done);
            std::memcpy(scratch, p + done * 2, static_cast<size_t>(chunk) * 2);
            convertHalfToFloat(dst + done, scratch, static_cast<size_t>(chunk));
            done += chunk;
        }
    } else {
        for (uint64_t i = 0; i < n; ++i) dst[i] = convertElement<T>(loadRaw<S>(p + i * size));
    }
    return n;
}

// Stream counterpart of rawFromMemory with the same element count rule. It asks the stream for no
// more than the n elements it will store, so surplus bytes of the window stay unread.
template <typename S, typename T>
uint64_t rawFromStream(T* dst, uint64_t capacity, std::istream& in, uint64_t length) {
    constexpr size_t size = storedSize<S>();
    constexpr uint64_t kBlock = 4096;
    // Lives on the stack, at most 32 KiB, for the 8-byte element types.
    uint8_t block[kBlock * size];
    const uint64_t n = std::min(length / size, capacity);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t chunk = std::min(kBlock, n - done);
        in.read(reinterpret_cast<char*>(block), static_cast<std::streamsize>(chunk * size));
        // gcount tells how much arrived even when the read failed at the end of the stream. If 10
        // bytes came for 4-byte elements, 2 are whole and the last 2 bytes are dropped.
        const uint64_t whole = static_cast<uint64_t>(in.gcount()) / size;
        for (uint64_t i = 0; i < whole; ++i) {
            dst[done + i] = convertElement<T>(loadRaw<S>(block + i * size));
        }
        done += whole;
        // An incomplete block means the stream has no more to give. Without this exit, a stream
        // that delivers nothing would keep the loop running forever.
        if (whole != chunk) break;
    }
    return done;
}

// Varints have no fixed width, so the element count is known only after decoding. The loop ends at
// the capacity, at the end of the window, or at a varint that cannot be completed.
template <typename S, typename T>
uint64_t varintFromMemory(T* dst, uint64_t capacity, const uint8_t* p, uint64_t length) {
    uint64_t stored = 0;
    uint64_t position = 0;
    while (stored < capacity && position < length) {
        uint64_t used = 0;
        const uint64_t value = readVarintFromMemory(p + position, length - position, &used);
        // Nothing consumed means there is no further element; going on would read the same
        // position again.
        if (used == 0) break;
        position += used;
        dst[stored++] = convertElement<T>(fromVarint<S>(value));
    }
    return stored;
}

// Reads one varint of at most `budget` bytes; false when the window or the stream
// ends inside it, as the memory path stops on a varint cut off by the window's end.
bool readWindowVarint(std::istream& in, uint64_t budget, uint64_t& value, uint64_t& used) {
    value = 0;
    used = 0;
    unsigned shift = 0;
    // The low 7 bits of each byte are added from the least significant group up. For the bytes AC
    // 02 the first gives 0x2C and a shift of 7, the second gives 2 << 7 = 256, in total 300.
    while (used < budget) {
        char ch;
        if (!in.get(ch)) return false;
        ++used;
        const uint8_t byte = static_cast<uint8_t>(ch);
        if ((byte & 0x80) == 0) {
            value |= static_cast<uint64_t>(byte) << shift;
            return true;
        }
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
        // Nine continuation bytes bring the shift to 63, so a tenth byte is still read and adds
        // its lowest bit. If that one continues too, the shift reaches 70 and the varint is
        // refused before a shift wider than the value could happen.
        if (shift > 64) throw exceptions::NodraBroken("varint overflow.");
    }
    // The budget ran out while the last byte still announced another one.
    return false;
}

template <typename S, typename T>
uint64_t varintFromStream(T* dst, uint64_t capacity, std::istream& in, uint64_t length) {
    uint64_t stored = 0;
    uint64_t consumed = 0;
    while (stored < capacity && consumed < length) {
        uint64_t value = 0;
        uint64_t used = 0;
        // The budget is what remains of the window, so a varint cut off at its end never takes
        // bytes that lie behind the window.
        if (!readWindowVarint(in, length - consumed, value, used)) break;
        consumed += used;
        dst[stored++] = convertElement<T>(fromVarint<S>(value));
    }
    return stored;
}

// The reference points into the object held by the caller's shared_ptr, which has to stay alive
// while it is used.
const BlobDataSourceView& checkedView(const std::shared_ptr<BlobDataSourceView>& view) {
    if (!view) throw NodraInvalidState("cannot get data from data_source");
    return *view;
}

// Runs `fromStream` on the window's stream or `fromMemory` on its bytes.
template <typename StreamRead, typename MemoryRead>
auto readWindow(const std::shared_ptr<BlobDataSourceView>& viewPtr, StreamRead fromStream,
                MemoryRead fromMemory) {
    // Both callables must return the same type, since the return type is deduced from the two
    // return statements.
    const BlobDataSourceView& view = checkedView(viewPtr);
    if (view.isStream()) {
        // The context stays in scope until fromStream has returned, because the stream is reached
        // through it.
        std::unique_ptr<StreamContext> context = view.openStream();
        return fromStream(context->stream(), view.length);
    }
    if (!view.hasBuffer()) throw NodraInvalidState("cannot get data from data_source");
    return fromMemory(view.data(), view.length);
}

// S, the stored type, is named by the caller, while T follows from dst. Any encoding other than
// VarInt is read as raw here, so dispatch calls this only for Raw and VarInt.
template <typename S, typename T>
uint64_t readTyped(T* dst, uint64_t capacity, const std::shared_ptr<BlobDataSourceView>& view,
                   WeightEncoding encoding) {
    if (encoding == WeightEncoding::VarInt) {
        return readWindow(
            view,
            [&](std::istream& in, uint64_t length) {
                return varintFromStream<S>(dst, capacity, in, length);
            },
            [&](const uint8_t* p, uint64_t length) {
                return varintFromMemory<S>(dst, capacity, p, length);
            });
    }
    return readWindow(
        view,
        [&](std::istream& in, uint64_t length) { return rawFromStream<S>(dst, capacity, in, length); },
        [&](const uint8_t* p, uint64_t length) { return rawFromMemory<S>(dst, capacity, p, length); });
}

template <typename T>
const char* targetName() {
    // The names describe what the target array holds: uint16_t is reported as float16 because that
    // target carries half-float bits.
    if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, uint16_t>) return "float16";
    else if constexpr (std::is_same_v<T, int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    else return "float64";
}

const char* encodingName(WeightEncoding encoding) {
    switch (encoding) {
    case WeightEncoding::Raw: return "raw";
    case WeightEncoding::VarInt: return "varint";
    case WeightEncoding::Compressed: return "compressed";
    }
    // Reached only by a value that matches none of the enumerators.
    return "unknown";
}

// Declared noreturn, so functions with a result can end in a call to it without a return
// statement.
template <typename T>
[[noreturn]] void unsupported(int32_t storedType, WeightEncoding encoding) {
    throw NodraUnimplemented(concatMessage("cannot read ", encodingName(encoding), " ",
                                           datatypeName(storedType), " elements as ",
                                           targetName<T>()));
}

// Selects the reader for a stored type and target. The branch on T is made at compile time, so
// each target gets code only for the stored types listed under it; a listed type with an
// unsuitable encoding breaks out of its switch and reaches unsupported at the end.
template <typename T>
uint64_t dispatch(T* dst, uint64_t capacity, const std::shared_ptr<BlobDataSourceView>& view,
                  WeightEncoding encoding, int32_t storedType) {
    const bool raw = encoding == WeightEncoding::Raw;
    const bool rawOrVarint = raw || encoding == WeightEncoding::VarInt;
    if constexpr (std::is_same_v<T, float>) {
        // Compressed data is accepted for this one pairing, float32 stored and float wanted. With
        // any other stored type or target it ends in unsupported.
        if (encoding == WeightEncoding::Compressed && storedType == kDatatypeFloat32) {
            // The capacity goes in as the element limit, because the copy below writes
            // decoded.count values to dst.
            const DecodedFloats decoded = readCompressedFloats(view, capacity);
            std::copy(decoded.values.get(), decoded.values.get() + decoded.count, dst);
            return decoded.count;
        }
        switch (storedType) {
            case kDatatypeFloat32:
                // Stored float32 and float64 are read in raw form only; a varint encoding of them
                // is refused.
                if (raw) return readTyped<float>(dst, capacity, view, encoding);
                break;
            case kDatatypeFloat64:
                if (raw) return readTyped<double>(dst, capacity, view, encoding);
                break;
            case kDatatypeUint8:
                if (rawOrVarint) return readTyped<uint8_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeInt8:
                if (rawOrVarint) return readTyped<int8_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeUint16:
                if (rawOrVarint) return readTyped<uint16_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeInt16:
                if (rawOrVarint) return readTyped<int16_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeInt32:
                if (rawOrVarint) return readTyped<int32_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeInt64:
                if (rawOrVarint) return readTyped<int64_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeBool:
                if (rawOrVarint) return readTyped<Bool>(dst, capacity, view, encoding);
                break;
            case kDatatypeFloat16:
                // In varint form the low 16 bits of each value are the half float's bits.
                if (rawOrVarint) return readTyped<Half>(dst, capacity, view, encoding);
                break;
            case kDatatypeUint32:
                if (rawOrVarint) return readTyped<uint32_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeUint64:
                if (rawOrVarint) return readTyped<uint64_t>(dst, capacity, view, encoding);
                break;
            default:
                break;
        }
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        if (storedType == kDatatypeFloat16 && rawOrVarint)
            return readTyped<Half>(dst, capacity, view, encoding);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        // The types accepted here are those whose whole range fits an int32. Stored uint32 and the
        // 64-bit types are refused rather than narrowed.
        switch (storedType) {
            case kDatatypeUint8:
                if (rawOrVarint) return readTyped<uint8_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeInt8:
                if (rawOrVarint) return readTyped<int8_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeUint16:
                if (rawOrVarint) return readTyped<uint16_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeInt16:
                if (rawOrVarint) return readTyped<int16_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeInt32:
                if (rawOrVarint) return readTyped<int32_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeBool:
                if (rawOrVarint) return readTyped<Bool>(dst, capacity, view, encoding);
                break;
            default:
                break;
        }
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
        // Signed and unsigned 64-bit targets share this table. A stored int64 of -1 read as uint64
        // becomes 18446744073709551615, while uint32 values are widened unchanged.
        switch (storedType) {
            case kDatatypeInt64:
                if (rawOrVarint) return readTyped<int64_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeUint64:
                if (rawOrVarint) return readTyped<uint64_t>(dst, capacity, view, encoding);
                break;
            case kDatatypeUint32:
                if (rawOrVarint) return readTyped<uint32_t>(dst, capacity, view, encoding);
                break;
            default:
                break;
        }
    } else {
        // A new target type without a branch of its own stops the build here.
        static_assert(std::is_same_v<T, double>, "target types");
        if (storedType == kDatatypeFloat64 && raw)
            return readTyped<double>(dst, capacity, view, encoding);
    }
    // Every combination that did not return above arrives here.
    unsupported<T>(storedType, encoding);
}

}  // namespace

// The pointer type of dst chooses the target. The result may be smaller than the capacity, and
// elements past it are left as they were.
uint64_t readElements(float* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType) {
    return dispatch(dst, capacity, view, encoding, storedType);
}

// Accepts stored float16 only and delivers the bit patterns; no integer type is read through this
// overload.
uint64_t readElements(uint16_t* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType) {
    return dispatch(dst, capacity, view, encoding, storedType);
}

uint64_t readElements(int32_t* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType) {
    return dispatch(dst, capacity, view, encoding, storedType);
}

uint64_t readElements(int64_t* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType) {
    return dispatch(dst, capacity, view, encoding, storedType);
}

uint64_t readElements(uint64_t* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType) {
    return dispatch(dst, capacity, view, encoding, storedType);
}

// Accepts raw float64 only; other numeric types are not widened to double.
uint64_t readElements(double* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType) {
    return dispatch(dst, capacity, view, encoding, storedType);
}

// Data beyond count elements is ignored. When this throws for short data, the elements that were
// present have already been written to dst. A count of zero still checks the view and the type
// combination.
template <typename Target>
void readAllElements(Target* dst, uint64_t count, std::shared_ptr<BlobDataSourceView> view,
                     WeightEncoding encoding, int32_t storedType) {
    if (readElements(dst, count, std::move(view), encoding, storedType) != count) {
        throw NodraBroken("Weight data is shorter than its shape.");
    }
}

// The template body is visible only in this source file, so other files can link only to the
// targets instantiated here. A new target needs a readElements overload and a line in this list.
template void readAllElements(float*, uint64_t, std::shared_ptr<BlobDataSourceView>,
                              WeightEncoding, int32_t);
template void readAllElements(uint16_t*, uint64_t, std::shared_ptr<BlobDataSourceView>,
                              WeightEncoding, int32_t);
template void readAllElements(int32_t*, uint64_t, std::shared_ptr<BlobDataSourceView>,
                              WeightEncoding, int32_t);
template void readAllElements(int64_t*, uint64_t, std::shared_ptr<BlobDataSourceView>,
                              WeightEncoding, int32_t);
template void readAllElements(uint64_t*, uint64_t, std::shared_ptr<BlobDataSourceView>,
                              WeightEncoding, int32_t);
template void readAllElements(double*, uint64_t, std::shared_ptr<BlobDataSourceView>,
                              WeightEncoding, int32_t);

// Upper bound on how many elements a window of this byte length can hold, found without reading
// it. The real count may be lower, for instance when varints take several bytes.
uint64_t maxElementsInWindow(uint64_t length, WeightEncoding encoding, int32_t storedType) {
    switch (encoding) {
    case WeightEncoding::VarInt: return length;  // at least one byte per element
    case WeightEncoding::Compressed:
        // Compared by division, since the product itself could wrap around to a small number; a
        // result that does not fit is reported as UINT64_MAX.
        return length > UINT64_MAX / kCompressedMaxZeroRun ? UINT64_MAX
                                                           : length * kCompressedMaxZeroRun;
    case WeightEncoding::Raw: break;
    }
    const uint64_t size = datatypeByteSize(storedType);
    // A type without a byte size yields no elements and must not reach the division.
    if (size == 0) return 0;
    // Rounded down like the raw readers: 10 bytes of a 4-byte type hold 2 elements.
    return length / size;
}

DecodedFloats readCompressedFloats(std::shared_ptr<BlobDataSourceView> view, uint64_t maxCount) {
    DecodedFloats decoded;
    // The decoder returns the values and sets decoded.count through the captured reference, so
    // both members are filled once this statement is done.
    decoded.values = readWindow(
        view,
        [&](std::istream& in, uint64_t length) {
            return decodeCompressedFloats(in, length, decoded.count, maxCount);
        },
        [&](const uint8_t* p, uint64_t length) {
            return decodeCompressedFloats(p, length, decoded.count, maxCount);
        });
    return decoded;
}

std::string readBytesAsString(std::shared_ptr<BlobDataSourceView> view) {
    return readWindow(
        view, [](std::istream& in, uint64_t length) { return readString(in, length); },
        [](const uint8_t* p, uint64_t length) {
            // Built with an explicit length, so zero bytes inside the data are kept and no
            // terminator is needed.
            return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
        });
}

// Converts raw bytes the caller already holds, with no view involved. src needs no alignment; the
// result is the number of floats written, limited by capacity and by the whole elements in
// byteLength. Four bytes of float16 give 2.
uint64_t convertRawToFloat(float* dst, uint64_t capacity, const uint8_t* src, uint64_t byteLength,
                           int32_t storedType) {
    switch (storedType) {
        case kDatatypeFloat32:
            return rawFromMemory<float>(dst, capacity, src, byteLength);
        case kDatatypeFloat64:
            return rawFromMemory<double>(dst, capacity, src, byteLength);
        case kDatatypeUint8:
            return rawFromMemory<uint8_t>(dst, capacity, src, byteLength);
        case kDatatypeInt8:
            return rawFromMemory<int8_t>(dst, capacity, src, byteLength);
        case kDatatypeUint16:
            return rawFromMemory<uint16_t>(dst, capacity, src, byteLength);
        case kDatatypeInt16:
            return rawFromMemory<int16_t>(dst, capacity, src, byteLength);
        case kDatatypeInt32:
            return rawFromMemory<int32_t>(dst, capacity, src, byteLength);
        case kDatatypeInt64:
            return rawFromMemory<int64_t>(dst, capacity, src, byteLength);
        case kDatatypeBool:
            // Each byte is one element, and any nonzero byte becomes 1.0.
            return rawFromMemory<Bool>(dst, capacity, src, byteLength);
        case kDatatypeFloat16:
            return rawFromMemory<Half>(dst, capacity, src, byteLength);
        case kDatatypeUint32:
            return rawFromMemory<uint32_t>(dst, capacity, src, byteLength);
        case kDatatypeUint64:
            return rawFromMemory<uint64_t>(dst, capacity, src, byteLength);
        default:
            break;
    }
    // Only type codes without a case above get here, and the message names the raw encoding.
    unsupported<float>(storedType, WeightEncoding::Raw);
}

}  // namespace nodra::util::protobuf_model
