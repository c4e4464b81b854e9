// The portable grouped direct core: tiles of 4 output channels by up to 3 groups of
// 4 positions, a multiply then an add per product.
#include "core/simd/conv_grouped_direct_body.h"

namespace nodra::core::simd::grouped_direct_nosimd {
namespace {

struct Ops {
    static constexpr int32_t kBlock = grouped_direct_nosimd::kBlock;
    static void copyStride2(float* dst, const float* src, int32_t n) {
        groupedDirectCopyStride2(dst, src, n);
    }
    static constexpr int32_t kLanes = grouped_direct_nosimd::kLanes;

    static void tile(const GroupedDirectTile& t) {
        float acc[kBlock][kGroupedDirectVectors][kLanes];
        for (int j = 0; j < kBlock; ++j) {
            const float b = t.bias != nullptr ? t.bias[j] : 0.0f;
            for (int v = 0; v < kGroupedDirectVectors; ++v) {
                for (int l = 0; l < kLanes; ++l) acc[j][v][l] = b;
            }
        }
        const float* w = t.weights;
        for (int32_t c = 0; c < t.cg; ++c) {
            for (int32_t i = 0; i < t.taps; ++i, w += kBlock) {
                for (int32_t v = 0; v < t.vectors; ++v) {
                    const float* x = t.in[v] + c * t.inChannel + t.offsets[i];
                    for (int j = 0; j < kBlock; ++j) {
                        for (int l = 0; l < kLanes; ++l) acc[j][v][l] += x[l] * w[j];
                    }
                }
            }
        }
        for (int32_t v = 0; v < t.vectors; ++v) {
            for (int32_t j = 0; j < t.channels; ++j) {
                float* o = t.out[v] + j * t.outChannel;
                for (int32_t l = 0; l < t.lanes[v]; ++l) o[l] = acc[j][v][l];
            }
        }
    }
};

}  // namespace

void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work) {
    groupedDirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::grouped_direct_nosimd
