// Element type codes (numbered as the ONNX TensorProto data types), their sizes and
// names, the buffer conversion between the two compute types, and the choice of the
// type a layer computes in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nodra::util {

class ThreadPool;

constexpr int32_t kDatatypeUndefined = 0;
constexpr int32_t kDatatypeFloat32 = 1;
constexpr int32_t kDatatypeUint8 = 2;
constexpr int32_t kDatatypeInt8 = 3;
constexpr int32_t kDatatypeUint16 = 4;
constexpr int32_t kDatatypeInt16 = 5;
constexpr int32_t kDatatypeInt32 = 6;
constexpr int32_t kDatatypeInt64 = 7;
constexpr int32_t kDatatypeString = 8;
constexpr int32_t kDatatypeBool = 9;
constexpr int32_t kDatatypeFloat16 = 10;
constexpr int32_t kDatatypeFloat64 = 11;
constexpr int32_t kDatatypeUint32 = 12;
constexpr int32_t kDatatypeUint64 = 13;
constexpr int32_t kDatatypeComplex64 = 14;
constexpr int32_t kDatatypeComplex128 = 15;
constexpr int32_t kDatatypeBfloat16 = 16;

// Bytes per element: 4 for 1, 6, 12; 1 for 2, 3, 9; 2 for 4, 5, 10, 16; 8 for 7,
// 11, 13; 0 for every other code (string, complex, unknown).
uint32_t datatypeByteSize(int32_t code);

// "float32", "int64", ...; "undefined" for 0; "unknown(<code>)" for codes without a
// name (8, 14, 15 and anything outside 0..16).
std::string datatypeName(int32_t code);

// Copies or converts min(srcBytes / size(srcType), dstBytes / size(dstType))
// elements; destination bytes past them are left alone. Supported: float32 and
// float16 on both sides. Any other source type throws NodraUnimplemented
// "cannot convert datatype: src<name>", any other destination type
// "cannot convert datatype: dst<name>"; nothing is written then. Conversions run
// on the pool in grains of 65536 elements (on the caller alone without a pool).
void convertDataType(void* dst, uint64_t dstBytes, int32_t dstType, const void* src,
                     uint64_t srcBytes, int32_t srcType, const std::shared_ptr<ThreadPool>& pool);

// The type a layer computes in when it would like `requested`: float16 only where
// the processor has NEON FP16 arithmetic (never on x86), float32 otherwise.
int32_t selectComputeDataType(int32_t requested);
// True when selectComputeDataType keeps the type.
bool isComputeDataType(int32_t type);

}  // namespace nodra::util
