/*
 * Serves a constant blob's weights either straight from their window into the model data or from a
 * block converted on first use. getData chooses between the two: it returns the window when
 * neither format, type nor location stands in the way, else allocates a block and has convertInto
 * fill it. copyTo reuses that block if it exists and otherwise converts directly into the caller's
 * memory. Once made, the block takes precedence over the window until releaseConverted or
 * releaseReadCopy drops it.
 */
#include "core/graph/cpu_weight_buffer.h"

#include <algorithm>
#include <cstring>

#include "util/aligned_buffer.h"
#include "util/blob_data_source.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/model_format/weight_readers.h"

namespace nodra::core::blob {

using util::exceptions::NodraBroken;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidState;
using util::protobuf_model::WeightEncoding;

namespace {

constexpr const char* kShortWindow = "Weight data is shorter than its shape.";
constexpr const char* kNoSource = "cannot get data from data_source";

bool rawToFloatAccepted(int32_t type) {
    switch (type) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 7:
        case 9: case 10: case 11: case 12: case 13:
            return true;
        default:
            return false;
    }
}

// Narrower than the raw list: 1 and 11 are accepted there but not here. A refused type makes
// convertInto throw before anything is written.
bool varIntToFloatAccepted(int32_t type) {
    switch (type) {
        case 2: case 3: case 4: case 5: case 6: case 7:
        case 9: case 10: case 12: case 13:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The base is initialised before window_ takes over the pointer, so the length is read while the
// parameter still holds it.
CpuWeightBuffer::CpuWeightBuffer(Window window, int32_t format, int32_t sourceType,
                                 uint64_t elementCount, bool keepType)
    : Buffer(window ? window->length : 0, ModelWeights{}),
      window_(std::move(window)),
      format_(format),
      sourceType_(sourceType),
      elementCount_(elementCount),
      storedType_(keepType ? sourceType : util::kDatatypeFloat32) {}

CpuWeightBuffer::~CpuWeightBuffer() = default;

std::string CpuWeightBuffer::toString() const { return "CpuWeightBuffer<" + baseText() + ">"; }

// Dereferences window_ unchecked, so callers test for a null window first.
bool CpuWeightBuffer::sourceInMemory() const {
    return window_->isPermanent() && window_->hasBuffer();
}

bool CpuWeightBuffer::usableInPlace() const {
    return format_ == kWeightFormatInPlace && storedType_ == sourceType_;
}

uint64_t CpuWeightBuffer::elementByteSize() const {
    uint64_t bytes = 0;
    // 2^62 float32 elements would need 2^64 bytes, which wraps to 0 and would let a window of any
    // length pass the check in getData.
    if (__builtin_mul_overflow(elementCount_, uint64_t{util::datatypeByteSize(storedType_)},
                               &bytes)) {
        throw NodraBroken(kShortWindow);  // no window can hold that many elements
    }
    return bytes;
}

bool CpuWeightBuffer::isConverted() const { return !usableInPlace(); }

// Tells where the data is now, not whether its format suits: a permanent source that needs
// conversion still counts as in place until getData has built the block.
bool CpuWeightBuffer::isInPlace() const {
    return !converted_ && (!window_ || sourceInMemory());
}

bool CpuWeightBuffer::isTransient() const { return window_ && !sourceInMemory(); }

void CpuWeightBuffer::convertIfNeeded() {
    // For a transient source getData always builds the block, so the values no longer depend on
    // the source afterwards.
    if (isTransient()) getData();
}

void CpuWeightBuffer::releaseConverted() {
    // A transient source may not be readable again, so its block is kept. Otherwise pointers that
    // getData returned into the block become invalid here.
    if (!window_ || sourceInMemory()) converted_.reset();
}

bool CpuWeightBuffer::releaseReadCopy() {
    if (!window_ || !sourceInMemory() || !window_->isValid()) return false;
    converted_.reset();
    window_->dropResidentPages();
    return true;
}

const void* CpuWeightBuffer::getData() {
    if (converted_) return converted_.get();
    const uint64_t bytes = elementByteSize();
    if (usableInPlace() && window_ && sourceInMemory()) {
        if (!window_->isValid()) throw NodraInvalidState(kNoSource);
        if (window_->length < bytes) throw NodraBroken(kShortWindow);
        return window_->data();
    }
    std::shared_ptr<void> block = util::allocateWeightBuffer(bytes);
    if (!convertInto(block.get(), bytes)) {
        // Nothing was written: the source is gone (or there never was one).
        throw NodraInvalidState(kNoSource);
    }
    // Stored only after a complete conversion: if convertInto throws, the block is freed and the
    // next call starts again.
    converted_ = std::move(block);
    return converted_.get();
}

bool CpuWeightBuffer::convertInto(void* destination, uint64_t length) {
    if (usableInPlace() && (!window_ || sourceInMemory())) return false;
    if (!window_ || !window_->isValid()) return false;

    if (storedType_ == util::kDatatypeFloat16) {
        const uint64_t n = std::min(length / 2, elementCount_);
        auto* target = static_cast<uint16_t*>(destination);
        if (format_ == kWeightFormatRaw) {
            if (sourceType_ != util::kDatatypeFloat16) {
                throw NodraInternalLogicError("Cannot convert Raw file format for FP16.");
            }
            util::protobuf_model::readAllElements(target, n, window_, WeightEncoding::Raw,
                                                 sourceType_);
        } else if (format_ == kWeightFormatVarInt) {
            if (sourceType_ != util::kDatatypeFloat16) {
                throw NodraInternalLogicError("Cannot convert VarInt file format for FP16.");
            }
            util::protobuf_model::readAllElements(target, n, window_, WeightEncoding::VarInt,
                                                 sourceType_);
        } else {
            throw NodraInternalLogicError("Cannot convert Fp16 with unsupported file format.");
        }
        return true;
    }
    // A kept type other than float32 or float16 has no conversion, so it can be served only in
    // place or, for int64, through readInt64Source.
    if (storedType_ != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Cannot convert to unsupported datatype.");
    }

    // Only whole elements that fit are written: a length of 10 bytes with 5 elements gives min(2,
    // 5) = 2 floats.
    const uint64_t n = std::min(length / 4, elementCount_);
    auto* target = static_cast<float*>(destination);
    switch (format_) {
        case kWeightFormatRaw:
            if (!rawToFloatAccepted(sourceType_)) {
                throw NodraInternalLogicError("Cannot convert Raw file format.");
            }
            util::protobuf_model::readAllElements(target, n, window_, WeightEncoding::Raw,
                                                 sourceType_);
            break;
        case kWeightFormatVarInt:
            if (!varIntToFloatAccepted(sourceType_)) {
                throw NodraInternalLogicError("Cannot convert VarInt file format.");
            }
            util::protobuf_model::readAllElements(target, n, window_, WeightEncoding::VarInt,
                                                 sourceType_);
            break;
        case kWeightFormatCompressed: {
            util::protobuf_model::DecodedFloats decoded =
                util::protobuf_model::readCompressedFloats(window_);
            // The number of values is known only after decoding, so a short stream is detected
            // here and not by the reader call.
            if (decoded.count < n) throw NodraBroken(kShortWindow);
            const uint64_t bytes = std::min(decoded.count, length / 4) * 4;
            if (bytes != 0) std::memcpy(destination, decoded.values.get(), bytes);
            break;
        }
        default:
            throw NodraInternalLogicError("Cannot convert with unknown file format.");
    }
    return true;
}

bool CpuWeightBuffer::readInt64Source(int64_t* destination, uint64_t count) {
    if (sourceType_ != util::kDatatypeInt64 || !window_ || !window_->isValid()) return false;
    if (format_ != kWeightFormatRaw && format_ != kWeightFormatVarInt &&
        format_ != kWeightFormatInPlace) {
        return false;
    }
    // In-place data consists of raw elements, so it is read as Raw. Going round float32 matters
    // for large values: 16777217 would become 16777216.
    const WeightEncoding encoding =
        format_ == kWeightFormatVarInt ? WeightEncoding::VarInt : WeightEncoding::Raw;
    util::protobuf_model::readAllElements(destination, std::min(count, elementCount_), window_,
                                          encoding, sourceType_);
    return true;
}

bool CpuWeightBuffer::copyTo(void* destination, uint64_t length) {
    if (converted_) {
        const uint64_t bytes = std::min(length, elementByteSize());
        if (bytes != 0) std::memcpy(destination, converted_.get(), bytes);
        return true;
    }
    // A false result for in-place data means nothing was copied; the caller then has to take the
    // values from getData.
    return convertInto(destination, length);
}

}  // namespace nodra::core::blob
