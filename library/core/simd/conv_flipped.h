// What the convolution families that flip their products on narrow planes share:
// positions x channels = input^T x W^T on the sgemm's pre-packed B, then the
// result transposed into the output planes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nodra::core::simd {
namespace {

// The len x channels block of a flipped product (row t: position t's channels)
// into the output planes, channel j's positions at out + j x pitch. Blocks of 8
// positions x 64 channels keep the reads and writes within a few lines each.
inline void convUnflip(const float* flipped, int32_t len, int32_t channels, float* out,
                       int64_t pitch) {
    for (int32_t j0 = 0; j0 < channels; j0 += 64) {
        const int32_t j1 = channels - j0 < 64 ? channels : j0 + 64;
        for (int32_t t0 = 0; t0 < len; t0 += 8) {
            const int32_t t1 = len - t0 < 8 ? len : t0 + 8;
            for (int32_t j = j0; j < j1; ++j) {
                float* o = out + j * pitch;
                for (int32_t t = t0; t < t1; ++t) {
                    o[t] = flipped[static_cast<size_t>(t) * channels + j];
                }
            }
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
