// Nearest-neighbour conversion of host images into network input values, and the
// export nodraFormatConvert.
#include "api/image_convert.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "api/api_guard.h"
#include "util/exceptions.h"

namespace nodra::image {

namespace {

using util::exceptions::NodraInvalidArgument;

bool isSrcImageFormat(uint32_t srcFormat) {
    return srcFormat <= NODRA_SRC_IMAGE_BGR || srcFormat == NODRA_SRC_IMAGE_RGBA_BOTTOM_UP ||
           srcFormat == NODRA_SRC_IMAGE_BGRA_BOTTOM_UP;
}

// Format, channel code, range code and channel count fit together.
bool isSupportedConversion(uint32_t dstChannels, const NetworkImageCodes& codes) {
    if (codes.format == NODRA_IMAGE_FORMAT_GREY ||
        codes.format == NODRA_IMAGE_FORMAT_GREY_EQUALIZED) {
        if (dstChannels != 1) return false;
    } else if (codes.format == NODRA_IMAGE_FORMAT_BGR || codes.format == NODRA_IMAGE_FORMAT_RGB) {
        if (dstChannels <= 2) return false;
    } else {
        return false;
    }
    return codes.channel <= NODRA_IMAGE_CHANNEL_INTERLEAVED &&
           codes.range <= NODRA_IMAGE_RANGE_STANDARDIZED;
}

// The nearest-neighbour sampling of a source image at a destination size: the
// source row of destination row i is (i x height) / dst_height and the pixel of
// column j (j x width) / dst_width, in unsigned integer division.
class NearestGrid {
public:
    NearestGrid(uint32_t dstWidth, uint32_t dstHeight, const HostImage& src, uint32_t range)
        : bytes(sourceColourBytes(src.format)),
          so(getRangeScaleOffset(range)),
          columns(dstWidth),
          rows_(sourceRows(src)),
          srcHeight_(src.height),
          dstHeight_(dstHeight) {
        const uint32_t bytesPerPixel = getSrcImageBytesPerPixel(src.format);
        for (uint32_t j = 0; j < dstWidth; ++j) {
            columns[j] =
                static_cast<uint32_t>((uint64_t{j} * src.width) / dstWidth) * bytesPerPixel;
        }
    }

    const uint8_t* row(uint32_t i) const {
        const auto row = static_cast<std::ptrdiff_t>((uint64_t{i} * srcHeight_) / dstHeight_);
        return rows_.first + row * rows_.step;
    }

    const SourceColourBytes bytes;
    const RangeScaleOffset so;
    std::vector<uint32_t> columns;  // byte offset of each sampled pixel in its row

private:
    SourceRows rows_;
    uint32_t srcHeight_;
    uint32_t dstHeight_;
};

void convertColour(float* dst, uint32_t dstWidth, uint32_t dstHeight, const HostImage& src,
                   const NetworkImageCodes& codes) {
    const NearestGrid grid(dstWidth, dstHeight, src, codes.range);
    // Copies: the float stores below could otherwise alias the scales and offsets.
    const SourceColourBytes bytes = grid.bytes;
    const RangeScaleOffset so = grid.so;
    const uint32_t* columns = grid.columns.data();
    // Destination position of red, green and blue: plane or place within a pixel.
    const bool rgb = codes.format == NODRA_IMAGE_FORMAT_RGB;
    const size_t redAt = rgb ? 0 : 2;
    const size_t blueAt = rgb ? 2 : 0;
    const bool planar = codes.channel == NODRA_IMAGE_CHANNEL_PLANAR;
    const size_t plane = planar ? size_t{dstWidth} * dstHeight : 1;
    const size_t pixelStep = planar ? 1 : 3;
    for (uint32_t i = 0; i < dstHeight; ++i) {
        const uint8_t* row = grid.row(i);
        float* out = dst + size_t{i} * dstWidth * pixelStep;
        for (uint32_t j = 0; j < dstWidth; ++j, out += pixelStep) {
            const uint8_t* pixel = row + columns[j];
            out[redAt * plane] = float(pixel[bytes.red]) * so.scale[0] + so.offset[0];
            out[plane] = float(pixel[bytes.green]) * so.scale[1] + so.offset[1];
            out[blueAt * plane] = float(pixel[bytes.blue]) * so.scale[2] + so.offset[2];
        }
    }
}

void convertGrey(float* dst, uint32_t dstWidth, uint32_t dstHeight, const HostImage& src,
                 const NetworkImageCodes& codes) {
    const NearestGrid grid(dstWidth, dstHeight, src, codes.range);
    // Copies: the float stores below could otherwise alias the scales and offsets.
    const SourceColourBytes bytes = grid.bytes;
    const RangeScaleOffset so = grid.so;
    const uint32_t* columns = grid.columns.data();
    const double scale = so.scale[1];
    const double offset = so.offset[1];
    for (uint32_t i = 0; i < dstHeight; ++i) {
        const uint8_t* row = grid.row(i);
        float* out = dst + size_t{i} * dstWidth;
        for (uint32_t j = 0; j < dstWidth; ++j) {
            const uint8_t* pixel = row + columns[j];
            const double grey =
                0.3 * pixel[bytes.red] + 0.59 * pixel[bytes.green] + 0.11 * pixel[bytes.blue];
            out[j] = static_cast<float>(grey * scale + offset);
        }
    }
}

// Histogram equalisation over the sampled grid: the darkest occurring level maps to
// offset, the brightest to 255 x scale + offset. An image of one level maps to
// offset throughout (the equalisation's divisor is then 0).
void convertEqualized(float* dst, uint32_t dstWidth, uint32_t dstHeight, const HostImage& src,
                      const NetworkImageCodes& codes) {
    const size_t count = size_t{dstWidth} * dstHeight;
    if (count == 0) return;
    const NearestGrid grid(dstWidth, dstHeight, src, codes.range);
    // Copies: the float stores below could otherwise alias the scales and offsets.
    const SourceColourBytes bytes = grid.bytes;
    const RangeScaleOffset so = grid.so;
    const uint32_t* columns = grid.columns.data();
    std::vector<uint8_t> grey(count);
    uint64_t histogram[256] = {};
    for (uint32_t i = 0; i < dstHeight; ++i) {
        const uint8_t* row = grid.row(i);
        for (uint32_t j = 0; j < dstWidth; ++j) {
            const uint8_t* pixel = row + columns[j];
            const double value =
                0.59 * pixel[bytes.green] + 0.3 * pixel[bytes.red] + 0.11 * pixel[bytes.blue];
            const double level = std::clamp(std::round(value), 0.0, 255.0);
            grey[size_t{i} * dstWidth + j] = static_cast<uint8_t>(level);
            ++histogram[static_cast<uint8_t>(level)];
        }
    }
    uint32_t lowest = 0;
    while (histogram[lowest] == 0) ++lowest;
    const uint64_t lowestCount = histogram[lowest];
    const float span = 255.0f * so.scale[1];
    const float divisor = static_cast<float>(count - lowestCount);
    float table[256] = {};
    uint64_t cumulative = 0;
    for (uint32_t k = lowest; k < 256; ++k) {
        cumulative += histogram[k];
        const float rank = static_cast<float>(cumulative - lowestCount);
        table[k] = (divisor == 0.0f ? 0.0f : rank * span / divisor) + so.offset[1];
    }
    for (size_t p = 0; p < count; ++p) dst[p] = table[grey[p]];
}

}  // namespace

void checkSrcImageFormat(uint32_t srcFormat) {
    if (!isSrcImageFormat(srcFormat)) throw NodraInvalidArgument("Invalid src image format.");
}

uint32_t getSrcImageBytesPerPixel(uint32_t srcFormat) {
    switch (srcFormat) {
        case NODRA_SRC_IMAGE_RGBA:
        case NODRA_SRC_IMAGE_BGRA:
        case NODRA_SRC_IMAGE_RGBA_BOTTOM_UP:
        case NODRA_SRC_IMAGE_BGRA_BOTTOM_UP:
            return 4;
        case NODRA_SRC_IMAGE_RGB:
        case NODRA_SRC_IMAGE_BGR:
            return 3;
        default:
            return 0;
    }
}

RangeScaleOffset getRangeScaleOffset(uint32_t range) {
    switch (range) {
        case NODRA_IMAGE_RANGE_0_255:
            return {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
        case NODRA_IMAGE_RANGE_SIGNED_128:
            return {{1.0f, 1.0f, 1.0f}, {-128.0f, -128.0f, -128.0f}};
        case NODRA_IMAGE_RANGE_MINUS1_1:
            return {{0.007843138f, 0.007843138f, 0.007843138f}, {-1.0f, -1.0f, -1.0f}};
        case NODRA_IMAGE_RANGE_STANDARDIZED:
            // Means 0.485, 0.456, 0.406 and deviations 0.229, 0.224, 0.225 of the 0-to-1
            // value; these are the stored constants (two differ in the last bit from a
            // fresh single-precision evaluation).
            return {{0.017124753f, 0.017507002f, 0.017429194f},
                    {-2.1179039f, -2.0357141f, -1.8044444f}};
        default:
            return {{0.003921569f, 0.003921569f, 0.003921569f}, {0.0f, 0.0f, 0.0f}};
    }
}

bool isReadableImage(const HostImage& image) {
    const uint32_t bytesPerPixel = getSrcImageBytesPerPixel(image.format);
    return image.pixels && bytesPerPixel != 0 && image.width != 0 && image.height != 0 &&
           image.stride != 0 && uint64_t{image.stride} >= uint64_t{image.width} * bytesPerPixel;
}

SourceColourBytes sourceColourBytes(uint32_t srcFormat) {
    const bool bgr = srcFormat == NODRA_SRC_IMAGE_BGRA || srcFormat == NODRA_SRC_IMAGE_BGR ||
                     srcFormat == NODRA_SRC_IMAGE_BGRA_BOTTOM_UP;
    return bgr ? SourceColourBytes{2, 1, 0} : SourceColourBytes{0, 1, 2};
}

SourceRows sourceRows(const HostImage& image) {
    const auto stride = static_cast<std::ptrdiff_t>(image.stride);
    if (image.format == NODRA_SRC_IMAGE_RGBA_BOTTOM_UP ||
        image.format == NODRA_SRC_IMAGE_BGRA_BOTTOM_UP) {
        return {image.pixels + stride * (static_cast<std::ptrdiff_t>(image.height) - 1), -stride};
    }
    return {image.pixels, stride};
}

ImageExtent imageExtentOfShape(const NODRAShape& shape, uint32_t channel) {
    if (channel == NODRA_IMAGE_CHANNEL_INTERLEAVED) return {shape.y, shape.z, shape.x};
    return {shape.x, shape.y, shape.z};
}

int32_t convertImage(float* dst, uint32_t dstWidth, uint32_t dstHeight, uint32_t dstChannels,
                     const HostImage& src, const NetworkImageCodes& codes) {
    if (!dst || !isReadableImage(src) || !isSupportedConversion(dstChannels, codes)) {
        return kImageRefused;
    }
    switch (codes.format) {
        case NODRA_IMAGE_FORMAT_GREY:
            convertGrey(dst, dstWidth, dstHeight, src, codes);
            break;
        case NODRA_IMAGE_FORMAT_GREY_EQUALIZED:
            convertEqualized(dst, dstWidth, dstHeight, src, codes);
            break;
        default:
            convertColour(dst, dstWidth, dstHeight, src, codes);
            break;
    }
    return 0;
}

int32_t convertImageToShape(float* dst, const NODRAShape& shape, const HostImage& src,
                            const NetworkImageCodes& codes) {
    const ImageExtent extent = imageExtentOfShape(shape, codes.channel);
    return convertImage(dst, extent.width, extent.height, extent.channels, src, codes);
}

int32_t formatConvert(float* dst, uint32_t dstWidth, uint32_t dstHeight,
                      const NetworkImageCodes& codes, const HostImage& src) {
    if (!dst || !src.pixels) return kImageRefused;
    uint32_t channels = 0;
    if (codes.format == NODRA_IMAGE_FORMAT_BGR || codes.format == NODRA_IMAGE_FORMAT_RGB) {
        channels = 3;
    } else if (codes.format == NODRA_IMAGE_FORMAT_GREY ||
               codes.format == NODRA_IMAGE_FORMAT_GREY_EQUALIZED) {
        channels = 1;
    } else {
        throw NodraInvalidArgument("Unknown dst channel format was passed.");
    }
    return convertImage(dst, dstWidth, dstHeight, channels, src, codes);
}

}  // namespace nodra::image

NODRA_API int nodraFormatConvert(float* dst, int dst_width, int dst_height, int dst_format,
                                 int dst_channel, int dst_range, const void* src, int src_stride,
                                 int src_width, int src_height, int src_format) {
    using namespace nodra::image;
    return nodra::guardedCall(nullptr, [&] {
        if (dst_width < 0 || dst_height < 0 || src_stride < 0 || src_width < 0 || src_height < 0) {
            return int32_t{-1};
        }
        const NetworkImageCodes codes{static_cast<uint32_t>(dst_format),
                                      static_cast<uint32_t>(dst_channel),
                                      static_cast<uint32_t>(dst_range)};
        const HostImage image{static_cast<const uint8_t*>(src), static_cast<uint32_t>(src_stride),
                              static_cast<uint32_t>(src_width), static_cast<uint32_t>(src_height),
                              static_cast<uint32_t>(src_format)};
        return formatConvert(dst, static_cast<uint32_t>(dst_width),
                             static_cast<uint32_t>(dst_height), codes, image);
    });
}
