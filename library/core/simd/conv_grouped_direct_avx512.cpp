// The AVX-512 grouped direct core: tiles of 8 output channels by up to 3 vectors of
// 16 positions (24 of the 32 registers as accumulators), one broadcast weight per
// channel and tap against the tile's vectors, fused multiply-adds, masked stores
// of the row tails.
#include <immintrin.h>

#include "core/simd/conv_grouped_direct_body.h"
#include "core/simd/stride2_copy_avx512.h"

namespace nodra::core::simd::grouped_direct_avx512 {
namespace {

struct Ops {
    static constexpr int32_t kBlock = grouped_direct_avx512::kBlock;
    static void copyStride2(float* dst, const float* src, int32_t n) {
        copyStride2Avx512(dst, src, n);
    }
    static constexpr int32_t kLanes = grouped_direct_avx512::kLanes;

    // Vector v's first lanes[v] lanes of the tile's channels.
    static void storeVector(const GroupedDirectTile& t, int v, __m512 r0, __m512 r1, __m512 r2,
                            __m512 r3, __m512 r4, __m512 r5, __m512 r6, __m512 r7) {
        const __m512 rows[kBlock] = {r0, r1, r2, r3, r4, r5, r6, r7};
        const __mmask16 mask = static_cast<__mmask16>((1u << t.lanes[v]) - 1u);
        for (int32_t j = 0; j < t.channels; ++j) {
            _mm512_mask_storeu_ps(t.out[v] + j * t.outChannel, mask, rows[j]);
        }
    }

    template <int V>
    static void tileOf(const GroupedDirectTile& t) {
        const __m512 b0 = t.bias != nullptr ? _mm512_set1_ps(*(t.bias + 0)) : _mm512_setzero_ps();
        const __m512 b1 = t.bias != nullptr ? _mm512_set1_ps(*(t.bias + 1)) : _mm512_setzero_ps();
        const __m512 b2 = t.bias != nullptr ? _mm512_set1_ps(*(t.bias + 2)) : _mm512_setzero_ps();
        const __m512 b3 = t.bias != nullptr ? _mm512_set1_ps(*(t.bias + 3)) : _mm512_setzero_ps();
        const __m512 b4 = t.bias != nullptr ? _mm512_set1_ps(*(t.bias + 4)) : _mm512_setzero_ps();
        const __m512 b5 = t.bias != nullptr ? _mm512_set1_ps(*(t.bias + 5)) : _mm512_setzero_ps();
        const __m512 b6 = t.bias != nullptr ? _mm512_set1_ps(*(t.bias + 6)) : _mm512_setzero_ps();
        const __m512 b7 = t.bias != nullptr ? _mm512_set1_ps(*(t.bias + 7)) : _mm512_setzero_ps();
        __m512 a00 = b0, a01 = b0, a02 = b0;
        __m512 a10 = b1, a11 = b1, a12 = b1;
        __m512 a20 = b2, a21 = b2, a22 = b2;
        __m512 a30 = b3, a31 = b3, a32 = b3;
        __m512 a40 = b4, a41 = b4, a42 = b4;
        __m512 a50 = b5, a51 = b5, a52 = b5;
        __m512 a60 = b6, a61 = b6, a62 = b6;
        __m512 a70 = b7, a71 = b7, a72 = b7;
        const float* w = t.weights;
        for (int32_t c = 0; c < t.cg; ++c) {
            const float* in0 = t.in[0] + c * t.inChannel;
            const float* in1 = V > 1 ? t.in[1] + c * t.inChannel : in0;
            const float* in2 = V > 2 ? t.in[2] + c * t.inChannel : in0;
            for (int32_t i = 0; i < t.taps; ++i, w += kBlock) {
                const int32_t off = t.offsets[i];
                const __m512 x0 = _mm512_loadu_ps(in0 + off);
                const __m512 x1 = V > 1 ? _mm512_loadu_ps(in1 + off) : x0;
                const __m512 x2 = V > 2 ? _mm512_loadu_ps(in2 + off) : x0;
                __m512 wj;
                wj = _mm512_set1_ps(*(w + 0));
                a00 = _mm512_fmadd_ps(x0, wj, a00);
                if (V > 1) a01 = _mm512_fmadd_ps(x1, wj, a01);
                if (V > 2) a02 = _mm512_fmadd_ps(x2, wj, a02);
                wj = _mm512_set1_ps(*(w + 1));
                a10 = _mm512_fmadd_ps(x0, wj, a10);
                if (V > 1) a11 = _mm512_fmadd_ps(x1, wj, a11);
                if (V > 2) a12 = _mm512_fmadd_ps(x2, wj, a12);
                wj = _mm512_set1_ps(*(w + 2));
                a20 = _mm512_fmadd_ps(x0, wj, a20);
                if (V > 1) a21 = _mm512_fmadd_ps(x1, wj, a21);
                if (V > 2) a22 = _mm512_fmadd_ps(x2, wj, a22);
                wj = _mm512_set1_ps(*(w + 3));
                a30 = _mm512_fmadd_ps(x0, wj, a30);
                if (V > 1) a31 = _mm512_fmadd_ps(x1, wj, a31);
                if (V > 2) a32 = _mm512_fmadd_ps(x2, wj, a32);
                wj = _mm512_set1_ps(*(w + 4));
                a40 = _mm512_fmadd_ps(x0, wj, a40);
                if (V > 1) a41 = _mm512_fmadd_ps(x1, wj, a41);
                if (V > 2) a42 = _mm512_fmadd_ps(x2, wj, a42);
                wj = _mm512_set1_ps(*(w + 5));
                a50 = _mm512_fmadd_ps(x0, wj, a50);
                if (V > 1) a51 = _mm512_fmadd_ps(x1, wj, a51);
                if (V > 2) a52 = _mm512_fmadd_ps(x2, wj, a52);
                wj = _mm512_set1_ps(*(w + 6));
                a60 = _mm512_fmadd_ps(x0, wj, a60);
                if (V > 1) a61 = _mm512_fmadd_ps(x1, wj, a61);
                if (V > 2) a62 = _mm512_fmadd_ps(x2, wj, a62);
                wj = _mm512_set1_ps(*(w + 7));
                a70 = _mm512_fmadd_ps(x0, wj, a70);
                if (V > 1) a71 = _mm512_fmadd_ps(x1, wj, a71);
                if (V > 2) a72 = _mm512_fmadd_ps(x2, wj, a72);
            }
        }
        storeVector(t, 0, a00, a10, a20, a30, a40, a50, a60, a70);
        if (V > 1) storeVector(t, 1, a01, a11, a21, a31, a41, a51, a61, a71);
        if (V > 2) storeVector(t, 2, a02, a12, a22, a32, a42, a52, a62, a72);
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

}  // namespace nodra::core::simd::grouped_direct_avx512
