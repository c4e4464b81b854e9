// The portable Winograd core: four tiles per step, a multiply then an add per
// product.
#include "core/simd/conv_winograd_body.h"

namespace nodra::core::simd::winograd_nosimd {
namespace {

struct Ops {
    static constexpr int32_t kLanes = winograd_nosimd::kLanes;
    static constexpr bool kWriteRequests = false;
    static constexpr bool kLaneProducts = false;
    static constexpr bool kVectorTransforms = false;
    // The call adds to prod, which must already hold zeros or the sums of earlier channels. u has
    // 16 values per channel, shared by the lanes, while v and prod have kLanes values per element:
    // with 4 lanes, channel 1, element 2, lane 3 adds u[18] * v[75] to prod[11].
    static void products(float* prod, const float* u, const float* v, int32_t n) {
        for (int32_t c = 0; c < n; ++c) {
            const float* uc = u + static_cast<size_t>(c) * 16;
            const float* vc = v + static_cast<size_t>(c) * 16 * kLanes;
            for (int32_t e = 0; e < 16; ++e) {
                for (int32_t l = 0; l < kLanes; ++l) {
                    prod[e * kLanes + l] += uc[e] * vc[e * kLanes + l];
                }
            }
        }
    }
};

}  // namespace

void runJob(const WinogradJob& job, int32_t begin, int32_t end, void* work) {
    winogradRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::winograd_nosimd
