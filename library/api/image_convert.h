// Conversion of a host image (8-bit pixels) into the float values of a network
// input: the pixel-format codes, nearest-neighbour sampling to the destination
// size, and the mapping of each byte into the value range the network expects.
// The task interfaces and nodraFormatConvert share it; the aspect-preserving road
// is api/letterbox.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nodra/nodra.h"

namespace nodra::image {

// What a conversion returns for an image or codes it refuses (nothing written).
constexpr int32_t kImageRefused = -1;

// A host image as the caller describes it: `stride` bytes from one row to the next
// as stored (bottom-up formats too), width and height in pixels.
struct HostImage {
    const uint8_t* pixels = nullptr;
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;  // NODRA_SRC_IMAGE_*
};

// The network side of a conversion, as the task objects keep it.
struct NetworkImageCodes {
    uint32_t format = 0;   // NODRA_IMAGE_FORMAT_*
    uint32_t channel = 0;  // NODRA_IMAGE_CHANNEL_*
    uint32_t range = 0;    // NODRA_IMAGE_RANGE_*
};

// Scales and offsets by source colour (R, G, B); a grey value uses the G entry.
struct RangeScaleOffset {
    float scale[3];
    float offset[3];
};

// Raises NodraInvalidArgument "Invalid src image format." unless the code is one of
// the source formats.
void checkSrcImageFormat(uint32_t srcFormat);
// 4 or 3 for a valid source format, 0 for any other code.
uint32_t getSrcImageBytesPerPixel(uint32_t srcFormat);
// The stored constants of a range code; codes outside 0, 1, 3, 4 answer as 2.
RangeScaleOffset getRangeScaleOffset(uint32_t range);
// True for an image that can be read whole: pixels non-null, a valid format, non-zero
// width, height and stride, and a stride of at least width x bytes per pixel.
bool isReadableImage(const HostImage& image);

// Byte positions of the colours inside a source pixel.
struct SourceColourBytes {
    uint32_t red;
    uint32_t green;
    uint32_t blue;
};
SourceColourBytes sourceColourBytes(uint32_t srcFormat);

// The address of the row that destination row 0 samples and the signed step between
// rows: bottom-up formats start at the last row in memory and step back.
struct SourceRows {
    const uint8_t* first;
    std::ptrdiff_t step;
};
SourceRows sourceRows(const HostImage& image);

// The destination width, height and channel count a shape record gives for a
// channel code: (x, y, z) is (width, height, channels) for a planar code and
// (channels, width, height) for an interleaved one.
struct ImageExtent {
    uint32_t width;
    uint32_t height;
    uint32_t channels;
};
ImageExtent imageExtentOfShape(const NODRAShape& shape, uint32_t channel);

// Writes dst (dst_width x dst_height x dst_channels floats, sized by the caller) by
// nearest-neighbour sampling; 0, or -1 with nothing written for an unreadable image
// or an unsupported combination of codes and channel count.
int32_t convertImage(float* dst, uint32_t dstWidth, uint32_t dstHeight, uint32_t dstChannels,
                     const HostImage& src, const NetworkImageCodes& codes);
// convertImage with the destination size read from a shape record.
int32_t convertImageToShape(float* dst, const NODRAShape& shape, const HostImage& src,
                            const NetworkImageCodes& codes);

// The body of nodraFormatConvert: raises NodraInvalidArgument "Unknown dst channel
// format was passed." for a destination format outside 0-3 before src is read.
int32_t formatConvert(float* dst, uint32_t dstWidth, uint32_t dstHeight,
                      const NetworkImageCodes& codes, const HostImage& src);

}  // namespace nodra::image
