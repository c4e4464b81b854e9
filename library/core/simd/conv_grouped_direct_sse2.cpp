// The SSE2 grouped direct core: tiles of 4 output channels by up to 3 vectors of 4
// positions (12 accumulators), a multiply then an add per product; row tails
// stored lane by lane.
#include <emmintrin.h>

#include "core/simd/conv_grouped_direct_body.h"

namespace nodra::core::simd::grouped_direct_sse2 {
namespace {

struct Ops {
    static constexpr int32_t kBlock = grouped_direct_sse2::kBlock;
    static void copyStride2(float* dst, const float* src, int32_t n) {
        groupedDirectCopyStride2(dst, src, n);
    }
    static constexpr int32_t kLanes = grouped_direct_sse2::kLanes;

    // Vector v's first lanes[v] lanes of the tile's channels.
    static void storeVector(const GroupedDirectTile& t, int v, __m128 r0, __m128 r1, __m128 r2,
                            __m128 r3) {
        alignas(16) float rows[kBlock][kLanes];
        _mm_store_ps(rows[0], r0);
        _mm_store_ps(rows[1], r1);
        _mm_store_ps(rows[2], r2);
        _mm_store_ps(rows[3], r3);
        for (int32_t j = 0; j < t.channels; ++j) {
            float* o = t.out[v] + j * t.outChannel;
            for (int32_t l = 0; l < t.lanes[v]; ++l) o[l] = rows[j][l];
        }
    }

    template <int V>
    static void tileOf(const GroupedDirectTile& t) {
        const __m128 b0 = t.bias != nullptr ? _mm_set1_ps(*(t.bias + 0)) : _mm_setzero_ps();
        const __m128 b1 = t.bias != nullptr ? _mm_set1_ps(*(t.bias + 1)) : _mm_setzero_ps();
        const __m128 b2 = t.bias != nullptr ? _mm_set1_ps(*(t.bias + 2)) : _mm_setzero_ps();
        const __m128 b3 = t.bias != nullptr ? _mm_set1_ps(*(t.bias + 3)) : _mm_setzero_ps();
        __m128 a00 = b0, a01 = b0, a02 = b0;
        __m128 a10 = b1, a11 = b1, a12 = b1;
        __m128 a20 = b2, a21 = b2, a22 = b2;
        __m128 a30 = b3, a31 = b3, a32 = b3;
        const float* w = t.weights;
        for (int32_t c = 0; c < t.cg; ++c) {
            const float* in0 = t.in[0] + c * t.inChannel;
            const float* in1 = V > 1 ? t.in[1] + c * t.inChannel : in0;
            const float* in2 = V > 2 ? t.in[2] + c * t.inChannel : in0;
            for (int32_t i = 0; i < t.taps; ++i, w += kBlock) {
                const int32_t off = t.offsets[i];
                const __m128 x0 = _mm_loadu_ps(in0 + off);
                const __m128 x1 = V > 1 ? _mm_loadu_ps(in1 + off) : x0;
                const __m128 x2 = V > 2 ? _mm_loadu_ps(in2 + off) : x0;
                __m128 wj;
                wj = _mm_set1_ps(*(w + 0));
                a00 = _mm_add_ps(a00, _mm_mul_ps(x0, wj));
                if (V > 1) a01 = _mm_add_ps(a01, _mm_mul_ps(x1, wj));
                if (V > 2) a02 = _mm_add_ps(a02, _mm_mul_ps(x2, wj));
                wj = _mm_set1_ps(*(w + 1));
                a10 = _mm_add_ps(a10, _mm_mul_ps(x0, wj));
                if (V > 1) a11 = _mm_add_ps(a11, _mm_mul_ps(x1, wj));
                if (V > 2) a12 = _mm_add_ps(a12, _mm_mul_ps(x2, wj));
                wj = _mm_set1_ps(*(w + 2));
                a20 = _mm_add_ps(a20, _mm_mul_ps(x0, wj));
                if (V > 1) a21 = _mm_add_ps(a21, _mm_mul_ps(x1, wj));
                if (V > 2) a22 = _mm_add_ps(a22, _mm_mul_ps(x2, wj));
                wj = _mm_set1_ps(*(w + 3));
                a30 = _mm_add_ps(a30, _mm_mul_ps(x0, wj));
                if (V > 1) a31 = _mm_add_ps(a31, _mm_mul_ps(x1, wj));
                if (V > 2) a32 = _mm_add_ps(a32, _mm_mul_ps(x2, wj));
            }
        }
        storeVector(t, 0, a00, a10, a20, a30);
        if (V > 1) storeVector(t, 1, a01, a11, a21, a31);
        if (V > 2) storeVector(t, 2, a02, a12, a22, a32);
    }

    static void tile(const GroupedDirectTile& t) {
        if (t.vectors == 3) {
            tileOf<3>(t);
        } else if (t.vectors == 2) {
            tileOf<2>(t);
        } else {
            tileOf<1>(t);
        }
    }
};

}  // namespace

void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work) {
    groupedDirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::grouped_direct_sse2
