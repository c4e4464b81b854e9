// The portable large-kernel core: one output channel per pass, 32 scalar
// accumulators, a multiply then an add per product.
#include "core/simd/conv_large_kernel_tiles_body.h"

namespace nodra::core::simd::large_kernel_nosimd {
namespace {

struct Ops {
    static constexpr int32_t kGroup = large_kernel_nosimd::kGroup;
    static void sums(float* dst, int64_t rs, int64_t /*cs*/, const float* bias, const float* patch,
                     const float* w, const LargeKernelJob& p) {
        float acc[32];
        for (int32_t i = 0; i < 32; ++i) acc[i] = 0.0f;
        const size_t rw = static_cast<size_t>(p.rowWidth);
        for (int32_t ci = 0; ci < p.cin; ++ci) {
            for (int32_t kx = 0; kx < p.kw; ++kx, w += p.kh) {
                const float* col = patch + static_cast<size_t>(ci) * p.channelFloats + kx;
                for (int32_t ky = 0; ky < p.kh; ++ky) {
                    const float wv = w[ky];
                    for (int32_t r = 0; r < 4; ++r) {
                        const float* row = col + (ky + r) * rw;
                        for (int32_t c = 0; c < 8; ++c) acc[r * 8 + c] += row[c] * wv;
                    }
                }
            }
        }
        if (bias != nullptr) {
            for (int32_t i = 0; i < 32; ++i) acc[i] += bias[0];
        }
        if (p.clamp) {
            // As the packed maximum and minimum: the bound when either is NaN.
            for (float& v : acc) {
                v = v > p.lo ? v : p.lo;
                v = v < p.hi ? v : p.hi;
            }
        }
        for (int32_t r = 0; r < 4; ++r) {
            for (int32_t c = 0; c < 8; ++c) dst[r * rs + c] = acc[r * 8 + c];
        }
    }
};

}  // namespace

void runJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work) {
    largeKernelRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::large_kernel_nosimd
