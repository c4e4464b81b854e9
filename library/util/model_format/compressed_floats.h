// The compressed float-tensor codec: field 31 of the ONNX tensor and Caffe blob
// messages holds float data in this form.
//
// Layout (all numbers little-endian):
//   offset  size  content
//        0     4  id "NCFT"
//        4     8  element count
//       12     1  bits: precision of the codes, 1 to 24
//       13     4  float32 base: the value of code 0
//       17     4  float32 step: the distance between neighbouring codes
//       21     4  CRC-32 of bytes 0 to 20
//       25     1  section id 'C'
//       26     8  byte count N of the code section
//       34     N  codes
//     34+N     4  CRC-32 of the N code bytes
// The code section is a run of varint tokens: an even token 2q is one value,
// base + q * step (q < 2^bits); an odd token 2r + 1 is a run of r + 1 zeros
// (r < 65536). Values whose magnitude is below the zero threshold, zeros and NaN are
// encoded as zeros. Because one code byte stands for at most 65536 elements, a
// stream that claims more elements than that is refused before anything is
// allocated.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

#include "util/model_format/protobuf_wire.h"

namespace nodra::util::protobuf_model {

constexpr uint64_t kCompressedMaxZeroRun = 65536;
constexpr int32_t kCompressedMinBits = 1;
constexpr int32_t kCompressedMaxBits = 24;

// Reads byteLength bytes of the codec from the stream and decodes them; count receives
// the number of values. Malformed data throws NodraBroken with one of "Unexpected id.",
// "Unexpect id.", "Checksum error.", "Invalid data size.", "Unexpected code crc.",
// "Invalid zrun.". A stream that holds more than maxCount values is refused with
// "Invalid data size." before anything is allocated for them: callers that know how
// many values the tensor has pass that number.
std::shared_ptr<float[]> decodeCompressedFloats(std::istream& in, uint64_t byteLength,
                                                uint64_t& count,
                                                uint64_t maxCount = UINT64_MAX);

// The same over bytes in memory.
std::shared_ptr<float[]> decodeCompressedFloats(const uint8_t* data, uint64_t byteLength,
                                                uint64_t& count,
                                                uint64_t maxCount = UINT64_MAX);

// Writes the codec stream of count values. bits (1 to 24, else NodraInvalidArgument) is
// the precision of the codes; values whose magnitude is below zeroThreshold become 0.
void encodeCompressedFloats(std::ostream& out, const float* values, uint64_t count, int32_t bits,
                            float zeroThreshold);

// Re-encodes one float tensor payload during a rewrite: reads `length` bytes of plain
// little-endian float32 values, or of the codec when `compressedInput`, and writes them
// as plain float32 when options.bits is 32, else in the codec with options.bits and
// options.zeroThreshold. Returns true when the output is in the codec.
bool transcodeFloatPayload(std::ostream& out, std::istream& in, uint64_t length,
                           bool compressedInput, const RewriteOptions& options);

}  // namespace nodra::util::protobuf_model
