/*
 * Converts tensor elements between their stored datatype and float32 or int64, on raw buffers and
 * on blobs. The raw converters switch on the runtime datatype and hand most types to small
 * templates that copy element by element; a type without a case ends in an exception. The blob
 * readers first find the datatype the blob currently holds, then either request a float32 tensor
 * or request the held type and convert here. Conversions from floating point to integer share one
 * saturating rule, so NaN and out-of-range values have defined results.
 */
#include "core/graph/layer/element_types.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/graph/blob.h"
#include "core/graph/cpu_weight_buffer.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace nodra::core {

namespace {

[[noreturn]] void unsupported(int32_t datatype) {
    throw util::exceptions::NodraInvalidArgument(util::concatMessage(
        "Element type ", util::datatypeName(datatype), " cannot be computed in float32."));
}

// Converts to an integer type by truncating toward zero and clamping to the range of T. For
// uint8_t, 2.9 gives 2, -3 gives 0 and 300.7 gives 255.
template <typename T>
T saturate(double d) {
    // NaN has to be caught first: both range comparisons are false for it, and casting it to an
    // integer is undefined behaviour.
    if (std::isnan(d)) return T(0);
    // Compared in double: the limits of the 32- and 64-bit types are not floats.
    if (d <= static_cast<double>(std::numeric_limits<T>::lowest())) {
        return std::numeric_limits<T>::lowest();
    }
    // The comparison must include equality. The int64_t maximum, 2^63 - 1, rounds up to 2^63 as a
    // double, so an input of exactly 2^63 has to be clamped here; the cast below would overflow.
    if (d >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(d);
}

// Widens or rounds each element to the nearest representable float32. Integers beyond 2^24 can
// lose low bits: 16777217 becomes 16777216.
template <typename T>
void load(const void* src, size_t count, float* dst) {
    for (size_t i = 0; i < count; ++i) {
        T v;
        // Copying the bytes rather than dereferencing a T pointer lets src have any alignment.
        std::memcpy(&v, static_cast<const uint8_t*>(src) + i * sizeof(T), sizeof(T));
        dst[i] = static_cast<float>(v);
    }
}

// Counterpart of load for integer targets: each float widens exactly to double, is saturated to T,
// and is written bytewise, so dst may be unaligned.
template <typename T>
void store(const float* src, size_t count, void* dst) {
    for (size_t i = 0; i < count; ++i) {
        const T v = saturate<T>(src[i]);
        std::memcpy(static_cast<uint8_t*>(dst) + i * sizeof(T), &v, sizeof(T));
    }
}

// Integer to integer path that never goes through float, so large values keep all their bits.
template <typename T>
void loadInt64(const void* src, size_t count, int64_t* dst) {
    for (size_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, static_cast<const uint8_t*>(src) + i * sizeof(T), sizeof(T));
        // Of the types used here, only uint64_t can exceed the int64_t range. Its upper half is
        // clamped, so 2^63 becomes 2^63 - 1 instead of turning negative.
        if constexpr (std::is_same_v<T, uint64_t>) {
            dst[i] = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                         ? std::numeric_limits<int64_t>::max()
                         : static_cast<int64_t>(v);
        } else {
            dst[i] = static_cast<int64_t>(v);
        }
    }
}

}  // namespace

// Datatypes for which the blob readers below request a float32 tensor directly; for others they
// request the held type and convert it themselves.
bool isViewConvertible(int32_t datatype) {
    return datatype == util::kDatatypeFloat32 || datatype == util::kDatatypeFloat16;
}

// Must list the same types as the switch in toFloats, because elementAsFloat relies on it to
// reject a type before computing a byte offset.
bool isFloatConvertible(int32_t datatype) {
    switch (datatype) {
        case util::kDatatypeFloat32:
        case util::kDatatypeFloat16:
        case util::kDatatypeFloat64:
        case util::kDatatypeUint8:
        case util::kDatatypeInt8:
        case util::kDatatypeUint16:
        case util::kDatatypeInt16:
        case util::kDatatypeInt32:
        case util::kDatatypeInt64:
        case util::kDatatypeUint32:
        case util::kDatatypeUint64:
        case util::kDatatypeBool:
            return true;
        default:
            return false;
    }
}

bool isIndexType(int32_t datatype) {
    return datatype == util::kDatatypeInt32 || datatype == util::kDatatypeInt64;
}

// Bool is not counted as an integer here, although the conversions read its storage as uint8_t.
bool isIntegerType(int32_t datatype) {
    switch (datatype) {
        case util::kDatatypeUint8:
        case util::kDatatypeInt8:
        case util::kDatatypeUint16:
        case util::kDatatypeInt16:
        case util::kDatatypeInt32:
        case util::kDatatypeInt64:
        case util::kDatatypeUint32:
        case util::kDatatypeUint64:
            return true;
        default:
            return false;
    }
}

// The buffers must not overlap, and dst needs room for count floats. An unsupported datatype
// throws even when count is 0.
void toFloats(const void* src, int32_t datatype, size_t count, float* dst) {
    switch (datatype) {
        case util::kDatatypeFloat32: std::memcpy(dst, src, count * sizeof(float)); return;
        case util::kDatatypeFloat16:
            util::convertHalfToFloat(dst, static_cast<const uint16_t*>(src), count);
            return;
        case util::kDatatypeFloat64: load<double>(src, count, dst); return;
        case util::kDatatypeUint8: load<uint8_t>(src, count, dst); return;
        case util::kDatatypeInt8: load<int8_t>(src, count, dst); return;
        case util::kDatatypeUint16: load<uint16_t>(src, count, dst); return;
        case util::kDatatypeInt16: load<int16_t>(src, count, dst); return;
        case util::kDatatypeInt32: load<int32_t>(src, count, dst); return;
        case util::kDatatypeInt64: load<int64_t>(src, count, dst); return;
        case util::kDatatypeUint32: load<uint32_t>(src, count, dst); return;
        case util::kDatatypeUint64: load<uint64_t>(src, count, dst); return;
        // Bool bytes are loaded as their numeric value, not normalised to 0 or 1.
        case util::kDatatypeBool: load<uint8_t>(src, count, dst); return;
        default: unsupported(datatype);
    }
}

// Integer targets saturate and truncate through store, while float64 is an exact widening that
// keeps NaN and infinities.
void fromFloats(const float* src, size_t count, int32_t datatype, void* dst) {
    switch (datatype) {
        case util::kDatatypeFloat32: std::memcpy(dst, src, count * sizeof(float)); return;
        case util::kDatatypeFloat16:
            util::convertFloatToHalf(static_cast<uint16_t*>(dst), src, count);
            return;
        case util::kDatatypeFloat64:
            for (size_t i = 0; i < count; ++i) static_cast<double*>(dst)[i] = src[i];
            return;
        case util::kDatatypeUint8: store<uint8_t>(src, count, dst); return;
        case util::kDatatypeInt8: store<int8_t>(src, count, dst); return;
        case util::kDatatypeUint16: store<uint16_t>(src, count, dst); return;
        case util::kDatatypeInt16: store<int16_t>(src, count, dst); return;
        case util::kDatatypeInt32: store<int32_t>(src, count, dst); return;
        case util::kDatatypeInt64: store<int64_t>(src, count, dst); return;
        case util::kDatatypeUint32: store<uint32_t>(src, count, dst); return;
        case util::kDatatypeUint64: store<uint64_t>(src, count, dst); return;
        // Bool cannot share the uint8 path: truncation would turn 0.5 into 0, whereas here it
        // counts as true.
        case util::kDatatypeBool:
            // Non-zero is true; NaN becomes 0 like in every integer conversion.
            for (size_t i = 0; i < count; ++i) {
                static_cast<uint8_t*>(dst)[i] = src[i] != 0.0f && !std::isnan(src[i]) ? 1 : 0;
            }
            return;
        default: unsupported(datatype);
    }
}

// Reads one element without converting the rest; index counts elements, so index 3 of an int16
// buffer reads at byte 6. The caller must keep index within the buffer, as no length is known
// here.
float elementAsFloat(const void* data, int32_t datatype, size_t index) {
    if (!isFloatConvertible(datatype)) unsupported(datatype);
    const uint32_t size = util::datatypeByteSize(datatype);
    float value = 0.0f;
    toFloats(static_cast<const uint8_t*>(data) + index * size, datatype, 1, &value);
    return value;
}

// Falls back to float32 when the CPU view is not in use or carries no datatype (0), so the readers
// always have a concrete type to request.
int32_t heldDatatype(const Blob& blob) {
    const blob::CpuView& view = blob.getCpuView();
    return view.isInUse() && view.datatype() != 0 ? view.datatype() : util::kDatatypeFloat32;
}

std::vector<float> readAsFloats(Blob& blob) {
    const auto count = static_cast<size_t>(blob.getShape().elementCount());
    std::vector<float> values(count);
    // An empty blob returns here, before any tensor is requested from it.
    if (count == 0) return values;
    const int32_t held = heldDatatype(blob);
    if (isViewConvertible(held)) {
        std::memcpy(values.data(), blob.getTensorForRead(util::kDatatypeFloat32)->getData(),
                    count * sizeof(float));
    } else {
        toFloats(blob.getTensorForRead(held)->getData(), held, count, values.data());
    }
    return values;
}

// Unlike readAsFloats, which returns an empty vector, this throws on an empty blob because there
// is no value to return.
float readFirstAsFloat(Blob& blob) {
    if (blob.getShape().elementCount() == 0) {
        throw util::exceptions::NodraInvalidState(
            util::concatMessage("Blob(", blob.getName(), "): no element to read."));
    }
    const int32_t held = heldDatatype(blob);
    if (isViewConvertible(held)) {
        return *blob.getTensorForRead(util::kDatatypeFloat32)->getDataAs<float>();
    }
    return elementAsFloat(blob.getTensorForRead(held)->getData(), held, 0);
}

// Picks the most exact source available: the int64 source of a constant, then the held type
// itself, with float32 used only for blobs held as float32 or float16.
std::vector<int64_t> readAsInt64s(Blob& blob) {
    const auto count = static_cast<size_t>(blob.getShape().elementCount());
    std::vector<int64_t> values(count);
    if (count == 0) return values;
    // Model constants keep their int64 source: read it rather than its float32 copy.
    const blob::CpuView& view = blob.getCpuView();
    // The source is read from its start, as the call takes a count but no offset, so a view that
    // begins further into the buffer must not use it. When the cast yields null or the read
    // reports false, control falls through and the code below fills the whole vector.
    if (auto* weights = dynamic_cast<blob::CpuWeightBuffer*>(view.getReadonlyBuffer().get());
        weights != nullptr && blob.isConstant() && view.elementOffset() == 0 &&
        weights->readInt64Source(values.data(), count)) {
        return values;
    }
    const int32_t held = heldDatatype(blob);
    if (isViewConvertible(held)) {
        const std::vector<float> floats = readAsFloats(blob);
        // Saturation matters for huge values: an int64 maximum stored as float32 has become 2^63,
        // and comes back as 2^63 - 1.
        for (size_t i = 0; i < count; ++i) values[i] = saturate<int64_t>(floats[i]);
        return values;
    }
    if (held == util::kDatatypeFloat64) {
        // Truncated from the double itself, not from a float32 rounding of it.
        const auto* d = static_cast<const double*>(blob.getTensorForRead(held)->getData());
        for (size_t i = 0; i < count; ++i) values[i] = saturate<int64_t>(d[i]);
        return values;
    }
    // From here on the held type is an integer or bool, read in its own type so that no rounding
    // occurs; anything else throws in the default case.
    const void* data = blob.getTensorForRead(held)->getData();
    switch (held) {
        case util::kDatatypeUint8:
            loadInt64<uint8_t>(data, count, values.data());
            break;
        case util::kDatatypeInt8:
            loadInt64<int8_t>(data, count, values.data());
            break;
        case util::kDatatypeUint16:
            loadInt64<uint16_t>(data, count, values.data());
            break;
        case util::kDatatypeInt16:
            loadInt64<int16_t>(data, count, values.data());
            break;
        case util::kDatatypeInt32:
            loadInt64<int32_t>(data, count, values.data());
            break;
        case util::kDatatypeInt64:
            loadInt64<int64_t>(data, count, values.data());
            break;
        case util::kDatatypeUint32:
            loadInt64<uint32_t>(data, count, values.data());
            break;
        case util::kDatatypeUint64:
            loadInt64<uint64_t>(data, count, values.data());
            break;
        case util::kDatatypeBool:
            loadInt64<uint8_t>(data, count, values.data());
            break;
        default:
            unsupported(held);
    }
    return values;
}

}  // namespace nodra::core
