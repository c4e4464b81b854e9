// The SSE2 pointwise core: 4-lane vectors, a multiply then an add per product. The
// 16-pixel tile runs as two slices of 8 pixels with eight accumulators each.
#include <emmintrin.h>

#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_sse2 {
namespace {

// Rows of `pitch` floats in the tile and `inPitch` floats in the input; pixels
// [col, col + 8) of each.
inline void slice8(float* tile, int32_t pitch, const float* in, int32_t inPitch, const float* w,
                   int32_t count) {
    // Row i of the tile is held in a[2 * i] (pixels 0 to 3) and a[2 * i + 1] (pixels 4 to 7). The
    // sums start from what the tile already holds, so a count of 0 leaves it unchanged.
    __m128 a[8];
    for (int32_t i = 0; i < 4; ++i) {
        a[2 * i] = _mm_loadu_ps(tile + i * pitch);
        a[2 * i + 1] = _mm_loadu_ps(tile + i * pitch + 4);
    }
    for (int32_t k = 0; k < count; ++k) {
        const __m128 wv = _mm_loadu_ps(w + static_cast<size_t>(k) * 4);
        const __m128 x0 = _mm_loadu_ps(in + static_cast<size_t>(k) * inPitch);
        const __m128 x1 = _mm_loadu_ps(in + static_cast<size_t>(k) * inPitch + 4);
        // Weights come four per k, one for each tile row, and each is spread over a whole vector:
        // at k = 2, row 1 takes w[9] and adds w[9] x in[2 x inPitch + j] to its pixel j.
        const __m128 w0 = _mm_shuffle_ps(wv, wv, 0x00);
        const __m128 w1 = _mm_shuffle_ps(wv, wv, 0x55);
        const __m128 w2 = _mm_shuffle_ps(wv, wv, 0xAA);
        const __m128 w3 = _mm_shuffle_ps(wv, wv, 0xFF);
        a[0] = _mm_add_ps(a[0], _mm_mul_ps(w0, x0));
        a[1] = _mm_add_ps(a[1], _mm_mul_ps(w0, x1));
        a[2] = _mm_add_ps(a[2], _mm_mul_ps(w1, x0));
        a[3] = _mm_add_ps(a[3], _mm_mul_ps(w1, x1));
        a[4] = _mm_add_ps(a[4], _mm_mul_ps(w2, x0));
        a[5] = _mm_add_ps(a[5], _mm_mul_ps(w2, x1));
        a[6] = _mm_add_ps(a[6], _mm_mul_ps(w3, x0));
        a[7] = _mm_add_ps(a[7], _mm_mul_ps(w3, x1));
    }
    for (int32_t i = 0; i < 4; ++i) {
        _mm_storeu_ps(tile + i * pitch, a[2 * i]);
        _mm_storeu_ps(tile + i * pitch + 4, a[2 * i + 1]);
    }
}

// Each accN adds count input rows of N pixels, weighted, into a 4 x N tile whose rows lie N floats
// apart, as the input's do.
struct Ops {
    static constexpr bool kOwnTiles = true;
    static void acc16(float* t, const float* in, const float* w, int32_t count) {
        slice8(t, 16, in, 16, w, count);
        // The right half reads the same weights again. Sixteen accumulators at once would fill all
        // sixteen vector registers of x86-64, with none left for operands.
        slice8(t + 8, 16, in + 8, 16, w, count);
    }
    static void acc8(float* t, const float* in, const float* w, int32_t count) {
        slice8(t, 8, in, 8, w, count);
    }
    static void acc4(float* t, const float* in, const float* w, int32_t count) {
        // At four pixels a row is one vector, so four accumulators hold the tile.
        __m128 a0 = _mm_loadu_ps(t), a1 = _mm_loadu_ps(t + 4);
        __m128 a2 = _mm_loadu_ps(t + 8), a3 = _mm_loadu_ps(t + 12);
        for (int32_t k = 0; k < count; ++k) {
            const __m128 wv = _mm_loadu_ps(w + static_cast<size_t>(k) * 4);
            const __m128 x = _mm_loadu_ps(in + static_cast<size_t>(k) * 4);
            a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_shuffle_ps(wv, wv, 0x00), x));
            a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_shuffle_ps(wv, wv, 0x55), x));
            a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_shuffle_ps(wv, wv, 0xAA), x));
            a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_shuffle_ps(wv, wv, 0xFF), x));
        }
        _mm_storeu_ps(t, a0);
        _mm_storeu_ps(t + 4, a1);
        _mm_storeu_ps(t + 8, a2);
        _mm_storeu_ps(t + 12, a3);
    }
};

}  // namespace

// Ops is in an unnamed namespace, so this instantiation stays local to this source file and the
// linker can't merge it with one made for another Ops.
void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_sse2
