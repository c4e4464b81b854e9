// The portable single-position core: a multiply then an add per product.
#include "core/simd/conv_single_body.h"

namespace nodra::core::simd::single_nosimd {
namespace {

struct Ops {
    static constexpr int32_t kBlocksAtOnce = 1;
    static void block16(float* acc, const float* w, const float* x, int32_t cin) {
        for (int32_t k = 0; k < cin; ++k) {
            const float v = x[k];
            const float* wk = w + static_cast<size_t>(k) * 16;
            for (int32_t j = 0; j < 16; ++j) acc[j] += wk[j] * v;
        }
    }
};

}  // namespace

void runJob(const SingleJob& job, int32_t begin, int32_t end, void* work) {
    singleRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::single_nosimd
