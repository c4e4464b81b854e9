// Aspect-preserving conversion of a host image into a network input (letterbox):
// the image is scaled to fit inside the input, placed centred or in the top-left
// corner, and the rest is filled with mid grey. Resampling is fixed-point with 1024
// as the unit weight: an area-average reduction when the image shrinks, a bilinear
// enlargement otherwise (whose unit weights make an axis of equal size a copy). The
// codes and the scale/offset table are those of api/image_convert.h.
#pragma once

#include <cstdint>

#include "api/image_convert.h"

namespace nodra::image {

// Where the scaled image sits inside the destination.
struct LetterboxPlacement {
    uint32_t xOffset = 0;
    uint32_t yOffset = 0;
    uint32_t width = 0;   // scaled width
    uint32_t height = 0;  // scaled height
};

// The placement of a src_width x src_height image in a dst_width x dst_height input;
// the side whose ratio is smaller limits. False when a scaled side would be 0.
bool letterboxPlacement(uint32_t dstWidth, uint32_t dstHeight, uint32_t srcWidth,
                        uint32_t srcHeight, bool centre, LetterboxPlacement& placement);

// Writes dst (the whole network input: dst_width x dst_height x dst_channels floats);
// 0, or -1 with nothing written for an unreadable image, an unsupported combination
// of codes and channel count (formats 0 and 1 need 3 channels, 2 and 3 one), or a
// scaled side of 0. Formats 2 and 3 both write plain grey.
int32_t letterboxImage(float* dst, uint32_t dstWidth, uint32_t dstHeight, uint32_t dstChannels,
                       const HostImage& src, const NetworkImageCodes& codes, bool centre);

// letterboxImage with the resampling passes. SSE2 forms (true) or their portable forms,
// whatever the processor reports; both give the same values.
int32_t letterboxImageWith(bool sse2, float* dst, uint32_t dstWidth, uint32_t dstHeight,
                           uint32_t dstChannels, const HostImage& src,
                           const NetworkImageCodes& codes, bool centre);

}  // namespace nodra::image
