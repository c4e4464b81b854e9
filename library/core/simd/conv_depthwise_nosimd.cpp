// The portable depthwise core: scalar float arithmetic, every product rounded and
// then added.
#include "core/simd/conv_depthwise_body.h"

namespace nodra::core::simd::depthwise_nosimd {
namespace {

struct Ops {
    static constexpr bool kFlat3x3 = false;      // no flat form of 3x3 kernels
    static constexpr bool kFlatShifts = false;   // nor its windows in registers
    static constexpr bool kStride2Rows = false;  // no row form of 3x3 kernels at stride 2
    static constexpr bool kRows3x3 = false;      // no register row form of 3x3 kernels
    static constexpr bool kBands3x3 = false;
    static constexpr bool kChannelLanes = false;  // channel form not built here
    static constexpr bool kPaddedPlanes = false;  // no padded plane form
    static void wide(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                     const float* taps, bool checkRows, float* tile) {
        for (int32_t i = 0; i < 16; ++i) tile[i] = 0.0f;
        for (int32_t ky = 0; ky < j.kh; ++ky) {
            for (int32_t kx = 0; kx < j.kw; ++kx) {
                const float w = taps[ky * j.kw + kx];
                const int64_t col = col0 + static_cast<int64_t>(kx) * j.dw;
                for (int32_t t = 0; t < 2; ++t) {
                    const int64_t r = row0 + static_cast<int64_t>(ky) * j.dh + t * j.sh;
                    if (checkRows && (r < 0 || r >= j.hin)) continue;
                    const float* src = plane + r * j.inRow + col;
                    for (int32_t q = 0; q < 8; ++q) {
                        const float product = src[q * static_cast<int64_t>(j.sw)] * w;
                        tile[t * 8 + q] += product;
                    }
                }
            }
        }
    }

    static void narrow(const DepthwiseJob& j, const float* plane, int64_t row0, int64_t col0,
                       const float* taps, float* tile) {
        float v[8];
        for (int32_t i = 0; i < 8; ++i) tile[i] = 0.0f;
        for (int32_t ky = 0; ky < j.kh; ++ky) {
            for (int32_t kx = 0; kx < j.kw; ++kx) {
                const float w = taps[ky * j.kw + kx];
                narrowInputs(j, plane, row0, col0, ky, kx, v);
                for (int32_t i = 0; i < 8; ++i) {
                    const float product = v[i] * w;
                    tile[i] += product;
                }
            }
        }
    }
};

}  // namespace

void runJob(const DepthwiseJob& job, int32_t begin, int32_t end, float* work) {
    depthwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::depthwise_nosimd
