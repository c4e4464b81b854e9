// The AVX2 grouped direct core: tiles of 4 output channels by up to 3 vectors of 8
// positions (12 accumulators), one broadcast weight per channel and tap against
// the tile's vectors, fused multiply-adds.
#include <immintrin.h>

#include "core/simd/conv_grouped_direct_body.h"
#include "core/simd/stride2_copy_avx2.h"

namespace nodra::core::simd::grouped_direct_avx2 {
namespace {

struct Ops {
    static constexpr int32_t kBlock = grouped_direct_avx2::kBlock;
    static void copyStride2(float* dst, const float* src, int32_t n) {
        copyStride2Avx2(dst, src, n);
    }
    static constexpr int32_t kLanes = grouped_direct_avx2::kLanes;

    // Vector v's first lanes[v] lanes of the tile's channels.
    static void storeVector(const GroupedDirectTile& t, int v, __m256 r0, __m256 r1, __m256 r2,
                            __m256 r3) {
        const __m256 rows[kBlock] = {r0, r1, r2, r3};
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(t.lanes[v]),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        for (int32_t j = 0; j < t.channels; ++j) {
            float* o = t.out[v] + j * t.outChannel;
            if (t.lanes[v] == kLanes) {
                _mm256_storeu_ps(o, rows[j]);
            } else {
                _mm256_maskstore_ps(o, mask, rows[j]);
            }
        }
    }

    template <int V>
    static void tileOf(const GroupedDirectTile& t) {
        const __m256 b0 = t.bias != nullptr ? _mm256_broadcast_ss(t.bias + 0) : _mm256_setzero_ps();
        const __m256 b1 = t.bias != nullptr ? _mm256_broadcast_ss(t.bias + 1) : _mm256_setzero_ps();
        const __m256 b2 = t.bias != nullptr ? _mm256_broadcast_ss(t.bias + 2) : _mm256_setzero_ps();
        const __m256 b3 = t.bias != nullptr ? _mm256_broadcast_ss(t.bias + 3) : _mm256_setzero_ps();
        __m256 a00 = b0, a01 = b0, a02 = b0;
        __m256 a10 = b1, a11 = b1, a12 = b1;
        __m256 a20 = b2, a21 = b2, a22 = b2;
        __m256 a30 = b3, a31 = b3, a32 = b3;
        const float* w = t.weights;
        for (int32_t c = 0; c < t.cg; ++c) {
            const float* in0 = t.in[0] + c * t.inChannel;
            const float* in1 = V > 1 ? t.in[1] + c * t.inChannel : in0;
            const float* in2 = V > 2 ? t.in[2] + c * t.inChannel : in0;
            for (int32_t i = 0; i < t.taps; ++i, w += kBlock) {
                const int32_t off = t.offsets[i];
                const __m256 x0 = _mm256_loadu_ps(in0 + off);
                const __m256 x1 = V > 1 ? _mm256_loadu_ps(in1 + off) : x0;
                const __m256 x2 = V > 2 ? _mm256_loadu_ps(in2 + off) : x0;
                __m256 wj;
                wj = _mm256_broadcast_ss(w + 0);
                a00 = _mm256_fmadd_ps(x0, wj, a00);
                if (V > 1) a01 = _mm256_fmadd_ps(x1, wj, a01);
                if (V > 2) a02 = _mm256_fmadd_ps(x2, wj, a02);
                wj = _mm256_broadcast_ss(w + 1);
                a10 = _mm256_fmadd_ps(x0, wj, a10);
                if (V > 1) a11 = _mm256_fmadd_ps(x1, wj, a11);
                if (V > 2) a12 = _mm256_fmadd_ps(x2, wj, a12);
                wj = _mm256_broadcast_ss(w + 2);
                a20 = _mm256_fmadd_ps(x0, wj, a20);
                if (V > 1) a21 = _mm256_fmadd_ps(x1, wj, a21);
                if (V > 2) a22 = _mm256_fmadd_ps(x2, wj, a22);
                wj = _mm256_broadcast_ss(w + 3);
                a30 = _mm256_fmadd_ps(x0, wj, a30);
                if (V > 1) a31 = _mm256_fmadd_ps(x1, wj, a31);
                if (V > 2) a32 = _mm256_fmadd_ps(x2, wj, a32);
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

}  // namespace nodra::core::simd::grouped_direct_avx2
