// The large-kernel channel-lanes job body over a core's lane sums: for each unit,
// from the padded image of its item (job.laneImages), per segment of up to
// kLaneSegment columns the sums of the unit's 32 channels with their bias, then
// addend, activation and the store. Ops provides
//   laneSums(width, dst, channelStride, count, bias, patch, w, job)
//               the sums of the block's channels 0 to count - 1 at the segment's
//               width positions (1 to kLaneSegment) from the block's lane weights
//               w, each summed over ci, kx, ky in increasing order (the tiles'
//               order, so the same bits), plus bias[j] for channel j when bias is
//               not null, clamped to [job.lo, job.hi] when job.clamp, written as
//               channel j's positions at dst + j x channelStride
// With nothing fused but the bias and a clamp the core writes straight into the
// output; else into the segment block of the work buffer (rows of 16 floats, one
// per channel) for the addend, the activation and the store.
// Everything here has internal linkage and uses no library templates (each
// instruction-set unit compiles its own copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_large_kernel_kernels.h"

namespace nodra::core::simd {
namespace {

// Addend and activation on `count` channel rows of 16 floats (bias included) at
// the `width` positions from (y, x0) of item n, channel c0 on, then the store.
inline void largeKernelFinishSegment(const LargeKernelJob& p, float* seg, int32_t count, int64_t n,
                                     int32_t c0, int64_t y, int64_t x0, int32_t width) {
    if (p.addend != nullptr) {
        for (int32_t k = 0; k < count; ++k) {
            const float* a =
                p.addend + n * p.addBatch + (c0 + k) * p.addChannel + y * p.addRow + x0;
            float* s = seg + static_cast<size_t>(k) * 16;
            for (int32_t c = 0; c < width; ++c) s[c] += a[c];
        }
    }
    if (p.positional != nullptr) {
        p.positional->applySpan16(seg, count, static_cast<int32_t>(n), c0, static_cast<int32_t>(y),
                                  static_cast<int32_t>(x0), static_cast<int32_t>(p.outW));
    } else if (p.normal != nullptr) {
        p.normal->apply(seg, count * 16);
    }
    for (int32_t k = 0; k < count; ++k) {
        float* out = p.output + n * p.outBatch + (c0 + k) * p.outChannel + y * p.outRow + x0;
        std::memcpy(out, seg + static_cast<size_t>(k) * 16, static_cast<size_t>(width) * 4);
    }
}

template <typename Ops>
void largeKernelRunLanesJob(const LargeKernelJob& p, int32_t begin, int32_t end, void* work) {
    float* seg = static_cast<float*>(work);
    const size_t blockWeights = static_cast<size_t>(p.cin) * p.kw * p.kh * kLaneBlock;
    const bool direct = p.addend == nullptr && p.positional == nullptr && p.normal == nullptr;
    const int64_t rows = p.laneRows;
    for (int64_t u = begin; u < end; ++u) {
        const int32_t b = static_cast<int32_t>(u / rows);
        const int64_t n = u % rows / p.outH;
        const int64_t y = u % p.outH;
        const float* patch = p.laneImages + static_cast<size_t>(n) * p.lanePatchFloats;
        const int32_t c0 = b * kLaneBlock;
        const int32_t count = p.cout - c0 < kLaneBlock ? p.cout - c0 : kLaneBlock;
        const float* w = p.laneWeights + static_cast<size_t>(b) * blockWeights;
        const float* bias = p.laneBias != nullptr ? p.laneBias + c0 : nullptr;
        for (int64_t x0 = 0; x0 < p.outW; x0 += kLaneSegment) {
            const int32_t width =
                static_cast<int32_t>(p.outW - x0 < kLaneSegment ? p.outW - x0 : kLaneSegment);
            const float* segPatch = patch + y * p.laneRowWidth + x0;
            if (direct) {
                float* out = p.output + n * p.outBatch + c0 * p.outChannel + y * p.outRow + x0;
                Ops::laneSums(width, out, p.outChannel, count, bias, segPatch, w, p);
            } else {
                Ops::laneSums(width, seg, 16, count, bias, segPatch, w, p);
                largeKernelFinishSegment(p, seg, count, n, c0, y, x0, width);
            }
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
