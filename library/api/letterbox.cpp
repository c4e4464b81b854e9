// Letterbox conversion: placement, mid-grey fill, the fixed-point area reduction
// (portable passes here, SSE2 passes in letterbox_passes_sse2.cpp) and bilinear
// enlargement, and the mapping of the resampled bytes into the network's layout.
#include "api/letterbox.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "api/letterbox_passes.h"
#include "util/cpu_info.h"

namespace nodra::image {

namespace {

constexpr uint32_t kUnit = 1024;

bool processorHasSse2() {
    static bool sse2 = false;
    static std::once_flag once;
    std::call_once(once, [] { sse2 = util::CPUInfo::getInstance().hasSse2Level(); });
    return sse2;
}

bool isSupportedLetterbox(uint32_t dstChannels, const NetworkImageCodes& codes) {
    switch (codes.format) {
        case NODRA_IMAGE_FORMAT_BGR:
        case NODRA_IMAGE_FORMAT_RGB:
            if (dstChannels != 3) return false;
            break;
        case NODRA_IMAGE_FORMAT_GREY:
        case NODRA_IMAGE_FORMAT_GREY_EQUALIZED:
            if (dstChannels != 1) return false;
            break;
        default:
            return false;
    }
    return codes.channel <= NODRA_IMAGE_CHANNEL_INTERLEAVED &&
           codes.range <= NODRA_IMAGE_RANGE_STANDARDIZED;
}

// Writes resampled pixels (bpp bytes each) into the destination layout.
class PixelWriter {
public:
    PixelWriter(float* dst, uint32_t dstWidth, uint32_t dstHeight, const HostImage& src,
                const NetworkImageCodes& codes, const LetterboxPlacement& placement)
        : dst_(dst),
          dstWidth_(dstWidth),
          bytes_(sourceColourBytes(src.format)),
          so_(getRangeScaleOffset(codes.range)),
          grey_(codes.format >= NODRA_IMAGE_FORMAT_GREY),
          placement_(placement) {
        const bool planar = codes.channel == NODRA_IMAGE_CHANNEL_PLANAR;
        pixelStep_ = grey_ || planar ? 1 : 3;
        plane_ = planar ? size_t{dstWidth} * dstHeight : 1;
        const bool rgb = codes.format == NODRA_IMAGE_FORMAT_RGB;
        redAt_ = (rgb ? 0 : 2) * plane_;
        blueAt_ = (rgb ? 2 : 0) * plane_;
        // v x scale + offset of every byte, per colour: the same single-precision
        // values as computing them per pixel.
        for (uint32_t v = 0; v < 256; ++v) {
            for (int c = 0; c < 3; ++c) values_[c][v] = float(v) * so_.scale[c] + so_.offset[c];
        }
    }

    // Sets every value outside the placed image to 128 of its colour (the image's own
    // values are written by the resampler).
    void fillMidGrey(uint32_t dstHeight) const {
        const size_t width = dstWidth_;
        const size_t top = placement_.yOffset;
        const size_t bottom = top + placement_.height;
        fillPixels(0, top * width);
        fillPixels(bottom * width, (dstHeight - bottom) * width);
        const size_t right = placement_.xOffset + placement_.width;
        for (size_t row = top; row < bottom; ++row) {
            fillPixels(row * width, placement_.xOffset);
            fillPixels(row * width + right, width - right);
        }
    }

    // Row i of the scaled image: width x bpp resampled bytes.
    void writeRow(uint32_t i, const uint8_t* pixels, uint32_t bpp) const {
        float* out =
            dst_ + (size_t{placement_.yOffset + i} * dstWidth_ + placement_.xOffset) * pixelStep_;
        if (grey_) {
            for (uint32_t j = 0; j < placement_.width; ++j, pixels += bpp) {
                const float grey =
                    (0.59f * float(pixels[bytes_.green]) + 0.3f * float(pixels[bytes_.red])) +
                    0.11f * float(pixels[bytes_.blue]);
                out[j] = grey * so_.scale[1] + so_.offset[1];
            }
            return;
        }
        if (pixelStep_ == 1) {  // planar: one contiguous run per plane
            const struct {
                size_t at;
                uint32_t byte;
                const float* values;
            } planes[3] = {{redAt_, bytes_.red, values_[0]},
                           {plane_, bytes_.green, values_[1]},
                           {blueAt_, bytes_.blue, values_[2]}};
            for (const auto& plane : planes) {
                float* row = out + plane.at;
                const uint8_t* in = pixels + plane.byte;
                for (uint32_t j = 0; j < placement_.width; ++j) row[j] = plane.values[in[j * bpp]];
            }
            return;
        }
        for (uint32_t j = 0; j < placement_.width; ++j, pixels += bpp, out += pixelStep_) {
            out[redAt_] = values_[0][pixels[bytes_.red]];
            out[plane_] = values_[1][pixels[bytes_.green]];
            out[blueAt_] = values_[2][pixels[bytes_.blue]];
        }
    }

    // Row i of the scaled image as one byte plane per colour (width bytes each).
    void writePlanes(uint32_t i, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                     bool sse2) const {
        float* out =
            dst_ + (size_t{placement_.yOffset + i} * dstWidth_ + placement_.xOffset) * pixelStep_;
        const uint32_t width = placement_.width;
        if (grey_) {
            for (uint32_t j = 0; j < width; ++j) {
                const float grey =
                    (0.59f * float(green[j]) + 0.3f * float(red[j])) + 0.11f * float(blue[j]);
                out[j] = grey * so_.scale[1] + so_.offset[1];
            }
            return;
        }
        const struct {
            size_t at;
            const uint8_t* bytes;
            int colour;
        } planes[3] = {{redAt_, red, 0}, {plane_, green, 1}, {blueAt_, blue, 2}};
        for (const auto& plane : planes) {
            float* at = out + plane.at;
            const int c = plane.colour;
            if (pixelStep_ == 1) {
                (sse2 ? bytesToFloatSse2 : bytesToFloatPortable)(plane.bytes, width, so_.scale[c],
                                                                 so_.offset[c], at);
            } else {
                for (uint32_t j = 0; j < width; ++j)
                    at[j * pixelStep_] = values_[c][plane.bytes[j]];
            }
        }
    }

private:
    // 128 of each colour into `count` destination pixels from pixel `first` on.
    void fillPixels(size_t first, size_t count) const {
        if (count == 0) return;
        if (grey_) {
            std::fill(dst_ + first, dst_ + first + count, 128.0f * so_.scale[1] + so_.offset[1]);
            return;
        }
        const float red = 128.0f * so_.scale[0] + so_.offset[0];
        const float green = 128.0f * so_.scale[1] + so_.offset[1];
        const float blue = 128.0f * so_.scale[2] + so_.offset[2];
        if (pixelStep_ == 1) {
            std::fill(dst_ + redAt_ + first, dst_ + redAt_ + first + count, red);
            std::fill(dst_ + plane_ + first, dst_ + plane_ + first + count, green);
            std::fill(dst_ + blueAt_ + first, dst_ + blueAt_ + first + count, blue);
            return;
        }
        for (size_t p = first; p < first + count; ++p) {
            float* out = dst_ + p * pixelStep_;
            out[redAt_] = red;
            out[plane_] = green;
            out[blueAt_] = blue;
        }
    }

    float* dst_;
    uint32_t dstWidth_;
    SourceColourBytes bytes_;
    RangeScaleOffset so_;
    bool grey_;
    LetterboxPlacement placement_;
    size_t pixelStep_ = 1;
    size_t plane_ = 1;
    size_t redAt_ = 0;
    size_t blueAt_ = 0;
    float values_[3][256];
};

// Coverage of destination position j of `scaled` over `source` pixels; unit =
// source x 1024 / scaled.
AreaSpan areaSpan(uint32_t j, uint32_t scaled, uint32_t source, uint32_t unit) {
    AreaSpan span{};
    if (j + 1 < scaled) {
        const uint64_t at = uint64_t{j} * source;
        span.start = static_cast<uint32_t>(at / scaled);
        const auto r = static_cast<uint32_t>(at % scaled);
        span.first = r != 0 ? static_cast<uint32_t>((uint64_t{scaled - r} * kUnit) / scaled) : 0;
        const uint32_t rest = unit - span.first;
        span.whole = rest / kUnit;
        span.last = rest % kUnit;
    } else {
        span.whole = unit / kUnit;
        span.first = unit % kUnit;
        span.last = 0;
        span.start = source - span.whole - (span.first != 0 ? 1 : 0);
    }
    return span;
}

void reduceByArea(bool sse2, const HostImage& src, const LetterboxPlacement& placement,
                  const PixelWriter& writer) {
    const uint32_t bpp = getSrcImageBytesPerPixel(src.format);
    const uint32_t w = placement.width;
    const uint32_t h = placement.height;
    const auto c = static_cast<uint32_t>((uint64_t{src.width} * kUnit) / w);
    const auto d = static_cast<uint32_t>((uint64_t{src.height} * kUnit) / h);
    const uint32_t nh = (1u << 24) / c;
    const uint32_t nv = (1u << 24) / d;
    std::vector<AreaSpan> columns(w);
    for (uint32_t j = 0; j < w; ++j) columns[j] = areaSpan(j, w, src.width, c);
    const SourceRows rows = sourceRows(src);
    const uint32_t length = src.width * bpp;
    std::vector<uint16_t> t(size_t{src.width + 1} * bpp, 0);
    std::vector<uint8_t> pixels(size_t{w} * bpp + 4);
    std::vector<WeightedRow> covered;
    for (uint32_t i = 0; i < h; ++i) {
        const AreaSpan span = areaSpan(i, h, src.height, d);
        covered.clear();
        uint32_t row = span.start;
        auto rowAt = [&](uint32_t r) {
            return rows.first + static_cast<std::ptrdiff_t>(r) * rows.step;
        };
        if (span.first != 0) covered.push_back({rowAt(row++), span.first});
        for (uint32_t k = 0; k < span.whole; ++k) covered.push_back({rowAt(row++), kUnit});
        if (span.last != 0) covered.push_back({rowAt(row), span.last});
        const auto count = static_cast<uint32_t>(covered.size());
        if (sse2) {
            areaVerticalSse2(covered.data(), count, length, nv, t.data());
            areaHorizontalSse2(t.data(), columns.data(), w, bpp, nh, pixels.data());
        } else {
            areaVerticalPortable(covered.data(), count, length, nv, t.data());
            areaHorizontalPortable(t.data(), columns.data(), w, bpp, nh, pixels.data());
        }
        writer.writeRow(i, pixels.data(), bpp);
    }
}

// Bilinear source position of a destination column or row: the pixel at `index` has
// `weight`, the pixel after it 1024 - weight; a weight of 1024 leaves it unread.
struct BilinearTap {
    uint32_t index;
    uint32_t weight;
};

BilinearTap bilinearTap(uint32_t j, uint32_t scaled, uint32_t source) {
    const int64_t n = (2 * int64_t{j} + 1) * source - scaled;
    if (n < 0) return {0, kUnit};
    const int64_t twice = 2 * int64_t{scaled};
    const auto index = static_cast<uint32_t>(n / twice);
    if (index + 1 >= source) return {source - 1, kUnit};
    return {index, static_cast<uint32_t>(((twice - n % twice) * kUnit) / twice)};
}

// Columns first: h = left x wx + right x (1024 - wx) per colour of a source row,
// then (top h x wy + bottom h x (1024 - wy) + 2^19) >> 20 per destination byte. The
// sum is exact in either order, so this equals rows-first blending and each of the
// four cases of the enlargement's formula (a unit weight makes its factor exact);
// the neighbour of a unit weight is never read. Each source row's column sums are
// made once and kept while destination rows still blend it.
void enlargeBilinear(bool sse2, const HostImage& src, const LetterboxPlacement& placement,
                     const PixelWriter& writer) {
    const uint32_t bpp = getSrcImageBytesPerPixel(src.format);
    const uint32_t w = placement.width;
    const SourceColourBytes bytes = sourceColourBytes(src.format);
    struct ColumnTap {
        uint32_t left;   // byte offset of the left pixel in the row
        uint32_t right;  // of the right pixel (the left one's under a unit weight)
        uint32_t weight;
    };
    std::vector<ColumnTap> columns(w);
    for (uint32_t j = 0; j < w; ++j) {
        const BilinearTap tap = bilinearTap(j, w, src.width);
        const uint32_t left = tap.index * bpp;
        columns[j] = {left, tap.weight == kUnit ? left : left + bpp, tap.weight};
    }
    const SourceRows rows = sourceRows(src);
    // Two slots of column sums (red, green, blue planes of w each) and the source row
    // each holds.
    std::vector<uint32_t> sums(size_t{6} * w);
    uint32_t held[2] = {UINT32_MAX, UINT32_MAX};
    auto columnSums = [&](uint32_t row, uint32_t keep) {
        for (int slot = 0; slot < 2; ++slot) {
            if (held[slot] == row) return sums.data() + size_t{3} * w * slot;
        }
        const int slot = held[0] == keep ? 1 : 0;
        held[slot] = row;
        uint32_t* red = sums.data() + size_t{3} * w * slot;
        uint32_t* green = red + w;
        uint32_t* blue = green + w;
        const uint8_t* in = rows.first + static_cast<std::ptrdiff_t>(row) * rows.step;
        for (uint32_t j = 0; j < w; ++j) {
            const ColumnTap& tap = columns[j];
            const uint8_t* l = in + tap.left;
            const uint8_t* r = in + tap.right;
            // left x wx + right x (1024 - wx) as right x 1024 + (left - right) x wx.
            const auto wx = static_cast<int32_t>(tap.weight);
            auto blend = [&](uint32_t b) {
                const int32_t right = r[b];
                return static_cast<uint32_t>(right * 1024 + (int32_t{l[b]} - right) * wx);
            };
            red[j] = blend(bytes.red);
            green[j] = blend(bytes.green);
            blue[j] = blend(bytes.blue);
        }
        return red;
    };
    std::vector<uint8_t> planes(size_t{3} * w);
    for (uint32_t i = 0; i < placement.height; ++i) {
        const BilinearTap v = bilinearTap(i, placement.height, src.height);
        const uint32_t below = v.weight == kUnit ? v.index : v.index + 1;
        const uint32_t* top = columnSums(v.index, below);
        const uint32_t* bottom = columnSums(below, v.index);
        for (uint32_t c = 0; c < 3; ++c) {
            const size_t at = size_t{c} * w;
            if (sse2) {
                bilinearBlendSse2(top + at, bottom + at, v.weight, w, planes.data() + at);
            } else {
                bilinearBlendPortable(top + at, bottom + at, v.weight, w, planes.data() + at);
            }
        }
        writer.writePlanes(i, planes.data(), planes.data() + w, planes.data() + 2 * w, sse2);
    }
}

}  // namespace

bool letterboxPlacement(uint32_t dstWidth, uint32_t dstHeight, uint32_t srcWidth,
                        uint32_t srcHeight, bool centre, LetterboxPlacement& placement) {
    if (srcWidth == 0 || srcHeight == 0) return false;
    LetterboxPlacement p;
    if (float(dstHeight) / float(srcHeight) > float(dstWidth) / float(srcWidth)) {
        p.width = dstWidth;
        p.height = static_cast<uint32_t>(uint64_t{dstWidth} * srcHeight / srcWidth);
    } else {
        p.width = static_cast<uint32_t>(uint64_t{dstHeight} * srcWidth / srcHeight);
        p.height = dstHeight;
    }
    if (p.width == 0 || p.height == 0) return false;
    if (centre) {
        p.xOffset = (dstWidth - p.width) / 2;
        p.yOffset = (dstHeight - p.height) / 2;
    }
    placement = p;
    return true;
}

int32_t letterboxImageWith(bool sse2, float* dst, uint32_t dstWidth, uint32_t dstHeight,
                           uint32_t dstChannels, const HostImage& src,
                           const NetworkImageCodes& codes, bool centre) {
    LetterboxPlacement placement;
    if (!dst || !isReadableImage(src) || !isSupportedLetterbox(dstChannels, codes) ||
        !letterboxPlacement(dstWidth, dstHeight, src.width, src.height, centre, placement)) {
        return kImageRefused;
    }
    const PixelWriter writer(dst, dstWidth, dstHeight, src, codes, placement);
    if (placement.width != dstWidth || placement.height != dstHeight) writer.fillMidGrey(dstHeight);
    // A width below the source's comes with a height below it (the scale is shared),
    // and the reverse; equal sides are copies under the enlargement's unit weights.
    if (placement.width < src.width) {
        reduceByArea(sse2, src, placement, writer);
    } else {
        enlargeBilinear(sse2, src, placement, writer);
    }
    return 0;
}

int32_t letterboxImage(float* dst, uint32_t dstWidth, uint32_t dstHeight, uint32_t dstChannels,
                       const HostImage& src, const NetworkImageCodes& codes, bool centre) {
    return letterboxImageWith(processorHasSse2(), dst, dstWidth, dstHeight, dstChannels, src, codes,
                              centre);
}

void areaVerticalPortable(const WeightedRow* rows, uint32_t count, uint32_t length, uint32_t nv,
                          uint16_t* t) {
    for (uint32_t k = 0; k < length; ++k) {
        uint32_t acc = 0;
        for (uint32_t r = 0; r < count; ++r) acc += rows[r].weight * rows[r].row[k];
        t[k] = static_cast<uint16_t>((nv * (acc >> 10) + ((nv * (acc & 1023)) >> 10) + 2048) >> 12);
    }
}

void areaHorizontalPortable(const uint16_t* t, const AreaSpan* columns, uint32_t width,
                            uint32_t bpp, uint32_t nh, uint8_t* out) {
    for (uint32_t j = 0; j < width; ++j) {
        const AreaSpan& span = columns[j];
        const uint32_t wholeStart = span.start + (span.first != 0 ? 1 : 0);
        const uint32_t lastAt = wholeStart + span.whole;
        for (uint32_t b = 0; b < bpp; ++b) {
            uint32_t s = 0;
            for (uint32_t k = 0; k < span.whole; ++k) s += t[(wholeStart + k) * bpp + b];
            uint32_t p = 0;
            if (span.first != 0) p += span.first * t[span.start * bpp + b];
            if (span.last != 0) p += span.last * t[lastAt * bpp + b];
            out[j * bpp + b] = static_cast<uint8_t>(
                (nh * (s + (p >> 10)) + ((nh * (p & 1023)) >> 10) + 32768) >> 16);
        }
    }
}

void bilinearBlendPortable(const uint32_t* top, const uint32_t* bottom, uint32_t wy, uint32_t width,
                           uint8_t* out) {
    // top x wy + bottom x (1024 - wy) as bottom x 1024 + (top - bottom) x wy: one
    // product, exact modulo 2^32 and so exact (the sum is below 2^28).
    for (uint32_t j = 0; j < width; ++j) {
        out[j] =
            static_cast<uint8_t>((bottom[j] * kUnit + (top[j] - bottom[j]) * wy + 524288) >> 20);
    }
}

void bytesToFloatPortable(const uint8_t* bytes, uint32_t count, float scale, float offset,
                          float* out) {
    for (uint32_t j = 0; j < count; ++j) out[j] = float(bytes[j]) * scale + offset;
}

}  // namespace nodra::image
