// The portable indirect N-D core: 4 points x 16, 8 or 4 lanes in a local array,
// each product rounded and then added.
#include "core/simd/conv_indirect_body.h"

namespace nodra::core::simd::indirect_nosimd {
namespace {

// Computes the tile rows in plain C++, with one template serving all three widths, and plugs them
// with the plain transposer into the shared job body. Taps and channels are summed in the order
// the weights are packed, in a local array that is copied to the accumulator tile at the end.
template <int kLanes>
void row(float* acc, const float* patch, const float* w, int32_t taps, int32_t cg,
         const int32_t* tapOffsets, const int32_t* pts) {
    float local[4][kLanes] = {};
    for (int32_t t = 0; t < taps; ++t) {
        const float* base = patch + tapOffsets[t];
        for (int32_t c = 0; c < cg; ++c) {
            const float x[4] = {base[pts[0] + c], base[pts[1] + c], base[pts[2] + c],
                                base[pts[3] + c]};
            // Each weight is read once and applied to all 4 points before the next lane.
            for (int32_t l = 0; l < kLanes; ++l) {
                const float wl = w[l];
                for (int32_t q = 0; q < 4; ++q) local[q][l] = x[q] * wl + local[q][l];
            }
            // A narrow row still steps over a full packed row: with 4 lanes it uses floats 0 to 3
            // and skips the other 12.
            w += 16;
        }
    }
    for (int32_t q = 0; q < 4; ++q) {
        // Point 2, lane 3 lands at 2 x 16 + 3 = 35; lanes from kLanes up are not written.
        for (int32_t l = 0; l < kLanes; ++l) acc[q * 16 + l] = local[q][l];
    }
}

struct Ops {
    static void row16(float* a, const float* p, const float* w, int32_t k, int32_t cg,
                      const int32_t* t, const int32_t* pts) {
        row<16>(a, p, w, k, cg, t, pts);
    }
    static void row8(float* a, const float* p, const float* w, int32_t k, int32_t cg,
                     const int32_t* t, const int32_t* pts) {
        row<8>(a, p, w, k, cg, t, pts);
    }
    static void row4(float* a, const float* p, const float* w, int32_t k, int32_t cg,
                     const int32_t* t, const int32_t* pts) {
        row<4>(a, p, w, k, cg, t, pts);
    }
    static void transposeBlock(float* d, const float* s, int64_t step, int64_t stride, int32_t rows,
                               int32_t columns) {
        indirectTransposePlain(d, s, step, stride, rows, columns);
    }
};

}  // namespace

void runJob(const IndirectJob& job, int32_t begin, int32_t end, void* work) {
    indirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::indirect_nosimd
