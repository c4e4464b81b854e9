// Typed readers of weight windows: each reads the elements of one window of a data
// source, stored in a given element type and encoding, and converts them to the
// caller's element type. Windows of a streamed source are read through a stream
// context; others straight from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/blob_data_source.h"
#include "util/weight_blob.h"

namespace nodra::util::protobuf_model {

// Reads min(capacity, elements in the window) elements of storedType in the given
// encoding into dst and returns how many were written. A window whose last element
// is cut off by its end (or by the end of the stream) yields the whole elements
// before it. A view that is neither a stream nor in memory throws NodraInvalidState
// "cannot get data from data_source"; a stored type or encoding that cannot be read
// as the target throws NodraUnimplemented.
//
// A Compressed window that holds more than capacity values raises NodraBroken
// "Invalid data size." (the data is longer than its tensor).
//
// Readable combinations (R = Raw, V = VarInt, C = Compressed):
//   float:      1 R C; 2 3 4 5 6 7 9 10 12 13 R V; 11 R
//   float16:    10 R V (dst holds float16 bit patterns)
//   int32:      2 3 4 5 6 9 R V
//   int64, uint64: 7 12 13 R V (uint32 zero-extended, 64-bit values bit-copied)
//   double:     11 R
// VarInt elements keep the low bits that fit the stored type (all bits for bool,
// where any non-zero value is 1).
uint64_t readElements(float* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType);
uint64_t readElements(uint16_t* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType);
uint64_t readElements(int32_t* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType);
uint64_t readElements(int64_t* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType);
uint64_t readElements(uint64_t* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType);
uint64_t readElements(double* dst, uint64_t capacity, std::shared_ptr<BlobDataSourceView> view,
                      WeightEncoding encoding, int32_t storedType);

// Reads exactly count elements; a window that holds fewer throws NodraBroken
// "Weight data is shorter than its shape.".
template <typename Target>
void readAllElements(Target* dst, uint64_t count, std::shared_ptr<BlobDataSourceView> view,
                     WeightEncoding encoding, int32_t storedType);

// The most elements of storedType that a window of `length` bytes can hold in the
// encoding: callers check an element count against it before they allocate.
uint64_t maxElementsInWindow(uint64_t length, WeightEncoding encoding, int32_t storedType);

struct DecodedFloats {
    std::shared_ptr<float[]> values;
    uint64_t count = 0;
};

// Decodes a window of the compressed float codec; a window that holds more than
// maxCount values raises NodraBroken "Invalid data size." before it is decoded.
DecodedFloats readCompressedFloats(std::shared_ptr<BlobDataSourceView> view,
                                   uint64_t maxCount = UINT64_MAX);

// The window's bytes (fewer when a stream ends inside the window).
std::string readBytesAsString(std::shared_ptr<BlobDataSourceView> view);

// Converts min(byteLength / stored size, capacity) raw little-endian elements of
// storedType (1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12 or 13; others throw
// NodraUnimplemented) into floats; returns the count.
uint64_t convertRawToFloat(float* dst, uint64_t capacity, const uint8_t* src, uint64_t byteLength,
                           int32_t storedType);

}  // namespace nodra::util::protobuf_model
