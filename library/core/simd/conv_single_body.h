// The single-position job body over a core's block product. Ops provides
//   block16(acc, w, x, cin)  acc[j] += w[16k + j] x x[k] for k ascending (16 lanes)
// and kBlocksAtOnce: where more than 1, also blocks16<B>(acc, w, stride, x, cin),
// the same for B consecutive blocks at once (block i's weights at w + i x stride,
// its sums at acc + 16 i), B = 2 or 4: the blocks' weights are read as B streams
// and their chains of multiply-adds run side by side instead of one after the
// other, each element's sum in the same order as alone: a layer on a 1x1 map reads
// its weights once, often from memory, and one stream at a time leaves the reads
// waiting. Case: MobileNet-v3-large's squeeze-excite 960 <-> 240 (nodra_run --profile).
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/activation.h"
#include "core/simd/conv_single_kernels.h"

namespace nodra::core::simd {
namespace {

template <typename Ops>
void singleRunJob(const SingleJob& p, int32_t begin, int32_t end, void* work) {
    float* single = static_cast<float*>(work);
    const size_t stride = static_cast<size_t>(p.cin) * 16;
    // Bias, the product of `count` blocks from block b of image n on, then per block
    // the addend, the activation and the store.
    const auto blocks = [&](int64_t n, int32_t b, int32_t count, float* acc) {
        for (int32_t j = 0; j < 16 * count; ++j) {
            acc[j] = p.bias != nullptr ? p.bias[b * 16 + j] : 0.0f;
        }
        const float* w = p.weights + static_cast<size_t>(b) * stride;
        const float* x = p.input + n * p.inBatch;
        if constexpr (Ops::kBlocksAtOnce >= 4) {
            if (count == 4) Ops::template blocks16<4>(acc, w, stride, x, p.cin);
        }
        if constexpr (Ops::kBlocksAtOnce >= 2) {
            if (count == 2) Ops::template blocks16<2>(acc, w, stride, x, p.cin);
        }
        if (count == 1) Ops::block16(acc, w, x, p.cin);
        for (int32_t i = 0; i < count; ++i) {
            const int32_t c0 = (b + i) * 16;
            float* sums = acc + 16 * i;
            const int32_t valid = p.cout - c0 < 16 ? p.cout - c0 : 16;
            if (p.addend != nullptr) {
                const float* a = p.addend + n * p.addBatch + c0 * p.addChannel;
                for (int32_t j = 0; j < valid; ++j) sums[j] += a[j * p.addChannel];
            }
            if (p.normal != nullptr) p.normal->apply(sums, valid);
            float* out = p.output + n * p.outBatch + c0;
            for (int32_t j = 0; j < valid; ++j) out[j] = sums[j];
        }
    };
    for (int64_t u = begin; u < end;) {
        const int64_t n = u / p.blocks;
        const int32_t b = static_cast<int32_t>(u % p.blocks);
        // The blocks left in this job and image, in steps of 4, 2 or 1.
        const int64_t left = end - u < p.blocks - b ? end - u : p.blocks - b;
        int32_t count = 1;
        if constexpr (Ops::kBlocksAtOnce > 1) {
            count = left >= 4 && Ops::kBlocksAtOnce >= 4 ? 4 : left >= 2 ? 2 : 1;
        }
        if (count == 1) {
            blocks(n, b, 1, single);
        } else {
            alignas(64) float acc[64];
            blocks(n, b, count, acc);
        }
        u += count;
    }
}

}  // namespace
}  // namespace nodra::core::simd
