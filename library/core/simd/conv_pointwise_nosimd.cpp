// The portable pointwise core: plain C++, every product and sum rounded on its own.
#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_nosimd {
namespace {

// Runs jobs through the shared driver with three tile kernels that differ only in row width; their
// one loop adds a 4-channel group's products onto what the tile already holds, bias or earlier
// partial sums.
template <int32_t W>
inline void accumulate(float* tile, const float* in, const float* w, int32_t count) {
    // Ascending k gives a pixel the same order of additions at every W.
    for (int32_t k = 0; k < count; ++k) {
        const float* row = in + static_cast<size_t>(k) * W;
        const float* wk = w + static_cast<size_t>(k) * 4;
        for (int32_t i = 0; i < 4; ++i) {
            const float weight = wk[i];
            // With W = 8, k = 2, i = 1 and j = 3, this adds w[9] * in[19] to tile[11].
            for (int32_t j = 0; j < W; ++j) tile[i * W + j] += weight * row[j];
        }
    }
}

struct Ops {
    static constexpr bool kOwnTiles = true;
    // The 64-pixel step calls this four times, once per 4 x 16 sub-tile.
    static void acc16(float* t, const float* in, const float* w, int32_t count) {
        accumulate<16>(t, in, w, count);
    }
    static void acc8(float* t, const float* in, const float* w, int32_t count) {
        accumulate<8>(t, in, w, count);
    }
    static void acc4(float* t, const float* in, const float* w, int32_t count) {
        accumulate<4>(t, in, w, count);
    }
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_nosimd
