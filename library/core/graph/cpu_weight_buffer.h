// The weights of a constant blob as they lie in the model's data source. The values
// are used in place when the source is permanent and addressable and no conversion
// is needed; otherwise they are converted once into a 64-byte aligned block of the
// stored type (float32, or the source type when the creator keeps it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/blob_buffer.h"

namespace nodra::util::protobuf_model {
class BlobDataSourceView;
}

namespace nodra::core::blob {

// Storage formats: the weight encodings (0 Raw, 1 VarInt, 2 Compressed) and 3, raw
// elements that may be used in place.
constexpr int32_t kWeightFormatRaw = 0;
constexpr int32_t kWeightFormatVarInt = 1;
constexpr int32_t kWeightFormatCompressed = 2;
constexpr int32_t kWeightFormatInPlace = 3;

class CpuWeightBuffer : public Buffer {
public:
    using Window = std::shared_ptr<util::protobuf_model::BlobDataSourceView>;

    // Byte size: the window's length (the bytes as stored in the model).
    CpuWeightBuffer(Window window, int32_t format, int32_t sourceType, uint64_t elementCount,
                    bool keepType);
    ~CpuWeightBuffer() override;

    // The buffer as a CpuWeightBuffer, or null when it is none (or null).
    static CpuWeightBuffer* of(Buffer* buffer) {
        return buffer != nullptr && buffer->holdsModelWeights()
                   ? static_cast<CpuWeightBuffer*>(buffer)
                   : nullptr;
    }
    static const CpuWeightBuffer* of(const Buffer* buffer) {
        return of(const_cast<Buffer*>(buffer));
    }

    std::string toString() const override;

    // The data in the stored type: the window itself when it can be used in place,
    // else the converted block (made on first call). Never hands out undefined
    // content: a source that no longer holds its data raises NodraInvalidState
    // "cannot get data from data_source", a window shorter than the element count
    // raises NodraBroken "Weight data is shorter than its shape.".
    const void* getData();
    // Writes the data, converted to the stored type, into a caller's block of
    // `length` bytes (at most the element count); false when it wrote nothing
    // (in-place data, or no readable source).
    bool convertInto(void* destination, uint64_t length);
    // From the converted block when it exists, else convertInto.
    bool copyTo(void* destination, uint64_t length);
    // The first `count` (at most the element count) int64 source values exactly as
    // the model stores them, without the float32 conversion; false when the source
    // is not int64 data in the raw or varint format, or is gone.
    bool readInt64Source(int64_t* destination, uint64_t count);

    // Element count x size of the stored type.
    uint64_t elementByteSize() const;
    bool isConverted() const;
    bool isInPlace() const;
    bool isTransient() const;
    void convertIfNeeded();
    void releaseConverted();
    // For a reader that keeps its own form of the data (packed weights): frees the
    // converted block and lets the window's pages leave resident memory, when the
    // source stays addressable so that getData can make the data again, bit for bit.
    // False (nothing done) for any other source.
    bool releaseReadCopy();

    int32_t format() const { return format_; }
    int32_t sourceType() const { return sourceType_; }
    int32_t storedType() const { return storedType_; }
    uint64_t elementCount() const { return elementCount_; }
    const Window& window() const { return window_; }
    bool hasConvertedData() const { return converted_ != nullptr; }

private:
    bool sourceInMemory() const;  // permanent and addressable
    bool usableInPlace() const;

    Window window_;
    int32_t format_;
    int32_t sourceType_;
    uint64_t elementCount_;
    int32_t storedType_;
    std::shared_ptr<void> converted_;
};

}  // namespace nodra::core::blob
