// The single-position job body over a core's block product. Ops provides
//   block16(acc, w, x, cin)  acc[j] += w[16k + j] x x[k] for k ascending (16 lanes)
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
    float* acc = static_cast<float*>(work);
    for (int64_t u = begin; u < end; ++u) {
        const int64_t n = u / p.blocks;
        const int32_t b = static_cast<int32_t>(u % p.blocks);
        const int32_t c0 = b * 16;
        for (int32_t j = 0; j < 16; ++j) acc[j] = p.bias != nullptr ? p.bias[c0 + j] : 0.0f;
        Ops::block16(acc, p.weights + static_cast<size_t>(b) * p.cin * 16,
                     p.input + n * p.inBatch, p.cin);
        const int32_t count = p.cout - c0 < 16 ? p.cout - c0 : 16;
        if (p.addend != nullptr) {
            const float* a = p.addend + n * p.addBatch + c0 * p.addChannel;
            for (int32_t j = 0; j < count; ++j) acc[j] += a[j * p.addChannel];
        }
        if (p.normal != nullptr) p.normal->apply(acc, count);
        float* out = p.output + n * p.outBatch + c0;
        for (int32_t j = 0; j < count; ++j) out[j] = acc[j];
    }
}

}  // namespace
}  // namespace nodra::core::simd
