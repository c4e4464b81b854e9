// The AVX2 im2col core: eight-lane vectors with fused multiply-add.
#include <immintrin.h>

#include "core/simd/conv_im2col_body.h"
#include "core/simd/float_ops_avx2.h"
#include "core/simd/prefetch_write_avx2.h"
#include "core/simd/stride2_copy_avx2.h"
#include "core/simd/transpose_avx2.h"

namespace nodra::core::simd::im2col_avx2 {
namespace {

// kMaskSource + 8 - n: the first n lanes set.
alignas(64) const int32_t kMaskSource[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                             0,  0,  0,  0,  0,  0,  0,  0};

inline __m256i firstLanes(int32_t n) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskSource + 8 - n));
}

struct Ops {
    // The 2-D form hands its products to the AVX2 sgemm (Im2Col2DJob::sgemm).
    static constexpr bool kOnSgemm = true;
    // 8 x 8 corners of the flipped products through the in-register transpose
    // (im2colUnflipCorner), the masked loads and stores only on a block's short
    // edges.
    static constexpr int32_t kUnflipLanes = 8;
    using UnflipVec = __m256;
    static __m256 unflipLoad(const float* src, int32_t n) {
        return n == 8 ? _mm256_loadu_ps(src) : _mm256_maskload_ps(src, firstLanes(n));
    }
    static void unflipStore(float* dst, int32_t n, __m256 v) {
        if (n == 8) {
            _mm256_storeu_ps(dst, v);
        } else {
            _mm256_maskstore_ps(dst, firstLanes(n), v);
        }
    }
    static __m256 unflipZero() { return _mm256_setzero_ps(); }
    static __m256 unflipAdd(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
    static __m256 unflipBroadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static __m256 unflipSet1(float x) { return _mm256_set1_ps(x); }
    static __m256 unflipClamp(__m256 v, __m256 lo, __m256 hi) {
        return FloatOpsAvx2::clamp(v, lo, hi);
    }
    static void unflipTranspose(__m256* r) {
        transpose_avx2::transpose8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    }
    static constexpr int32_t kDirectLanes = 0;  // no direct form
    static constexpr int32_t kTapRowLanes = 0;  // the scalar gathers

    // The phase form's rows (Im2Col2DJob::phaseWidth), both column phases of one
    // input row at once: d0[j] = base[2 j] and d1[j] = base[2 j + 1] for j in
    // [0, width), each 0 where its index lies outside [lo, hi); a null row is not
    // written. 16 floats of the row a step, split into their even and odd lanes,
    // the loads masked to [lo, hi) only on the edge steps (nothing outside it is
    // read).
    static constexpr bool kPhaseRows = true;
    static void phaseRowPair(float* d0, float* d1, const float* base, int32_t lo, int32_t hi,
                             int32_t width) {
        const auto lanes = [](int32_t n) { return firstLanes(n < 0 ? 0 : (n > 8 ? 8 : n)); };
        for (int32_t j0 = 0; j0 < width; j0 += 8) {
            const int32_t i0 = 2 * j0;
            __m256 a;
            __m256 b;
            if (i0 >= lo && i0 + 16 <= hi) {
                a = _mm256_loadu_ps(base + i0);
                b = _mm256_loadu_ps(base + i0 + 8);
            } else {
                a = _mm256_maskload_ps(base + i0,
                                       _mm256_andnot_si256(lanes(lo - i0), lanes(hi - i0)));
                b = _mm256_maskload_ps(base + i0 + 8,
                                       _mm256_andnot_si256(lanes(lo - i0 - 8), lanes(hi - i0 - 8)));
            }
            // Per 128-bit half (a0 a2 b0 b2 | a4 a6 b4 b6), then the 64-bit pairs
            // in order.
            const __m256 e = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                _MM_SHUFFLE(3, 1, 2, 0)));
            const __m256 o = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                _MM_SHUFFLE(3, 1, 2, 0)));
            if (width - j0 >= 8) {
                if (d0 != nullptr) _mm256_storeu_ps(d0 + j0, e);
                if (d1 != nullptr) _mm256_storeu_ps(d1 + j0, o);
            } else {
                const __m256i t = lanes(width - j0);
                if (d0 != nullptr) _mm256_maskstore_ps(d0 + j0, t, e);
                if (d1 != nullptr) _mm256_maskstore_ps(d1 + j0, t, o);
            }
        }
    }

    // The gathers by position request their columns' lines for write
    // (prefetch_write_avx2.h). Case: ResNet-50's 7x7 3x3 layers on 8 threads.
    static constexpr bool kWriteRequests = true;
    static void requestWrite(const float* p) { prefetchForWriteAvx2(p); }

    static void copyStride2(float* dst, const float* src, int32_t n) {
        copyStride2Avx2(dst, src, n);
    }

    // dst[s] = 0 for s < n: vectors of 8, then 4, 2 and 1 floats (a loop of
    // single stores became a call to memset for the float or two of a padded edge).
    // n consecutive floats: whole vectors, then pieces of 4, 2 and 1.
    static void copy(float* dst, const float* src, int32_t n) {
        int32_t s = 0;
        for (; s + 8 <= n; s += 8) _mm256_storeu_ps(dst + s, _mm256_loadu_ps(src + s));
        if ((n - s) & 4) {
            _mm_storeu_ps(dst + s, _mm_loadu_ps(src + s));
            s += 4;
        }
        if ((n - s) & 2) {
            const __m128 pair =
                _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(src + s));
            _mm_storel_pi(reinterpret_cast<__m64*>(dst + s), pair);
            s += 2;
        }
        if ((n - s) & 1) _mm_store_ss(dst + s, _mm_load_ss(src + s));
    }

    static void zeros(float* dst, int32_t n) {
        int32_t s = 0;
        for (; s + 8 <= n; s += 8) _mm256_storeu_ps(dst + s, _mm256_setzero_ps());
        const __m128 z = _mm_setzero_ps();
        if ((n - s) & 4) {
            _mm_storeu_ps(dst + s, z);
            s += 4;
        }
        if ((n - s) & 2) {
            _mm_storel_pi(reinterpret_cast<__m64*>(dst + s), z);
            s += 2;
        }
        if ((n - s) & 1) _mm_store_ss(dst + s, z);
    }

    // One accumulator per channel, k ascending, each weight broadcast to 8 lanes.
    static void tile4(const float* w, const float* col, int32_t k, float* stage) {
        __m256 a0 = _mm256_setzero_ps();
        __m256 a1 = _mm256_setzero_ps();
        __m256 a2 = _mm256_setzero_ps();
        __m256 a3 = _mm256_setzero_ps();
        for (int32_t kk = 0; kk < k; ++kk) {
            const __m256 c = _mm256_loadu_ps(col + static_cast<size_t>(kk) * 8);
            const float* wk = w + static_cast<size_t>(kk) * 4;
            a0 = _mm256_fmadd_ps(_mm256_broadcast_ss(wk), c, a0);
            a1 = _mm256_fmadd_ps(_mm256_broadcast_ss(wk + 1), c, a1);
            a2 = _mm256_fmadd_ps(_mm256_broadcast_ss(wk + 2), c, a2);
            a3 = _mm256_fmadd_ps(_mm256_broadcast_ss(wk + 3), c, a3);
        }
        _mm256_storeu_ps(stage, a0);
        _mm256_storeu_ps(stage + 8, a1);
        _mm256_storeu_ps(stage + 16, a2);
        _mm256_storeu_ps(stage + 24, a3);
    }

    // Even rows in one accumulator, odd rows in the other (the last row of an odd
    // count goes to the even one); the result is odd + even.
    static void single(const float* w, const float* col, int32_t k, float* stage) {
        __m256 even = _mm256_setzero_ps();
        __m256 odd = _mm256_setzero_ps();
        int32_t kk = 0;
        for (; kk + 1 < k; kk += 2) {
            even = _mm256_fmadd_ps(_mm256_broadcast_ss(w + static_cast<size_t>(kk) * 4),
                                   _mm256_loadu_ps(col + static_cast<size_t>(kk) * 8), even);
            odd = _mm256_fmadd_ps(_mm256_broadcast_ss(w + static_cast<size_t>(kk + 1) * 4),
                                  _mm256_loadu_ps(col + static_cast<size_t>(kk + 1) * 8), odd);
        }
        if (kk < k) {
            even = _mm256_fmadd_ps(_mm256_broadcast_ss(w + static_cast<size_t>(kk) * 4),
                                   _mm256_loadu_ps(col + static_cast<size_t>(kk) * 8), even);
        }
        _mm256_storeu_ps(stage, _mm256_add_ps(odd, even));
    }

    static void addBias(float* stage, const float* bias, int32_t rows) {
        for (int32_t j = 0; j < rows; ++j) {
            float* row = stage + static_cast<size_t>(j) * 8;
            _mm256_storeu_ps(row, _mm256_add_ps(_mm256_loadu_ps(row), _mm256_broadcast_ss(bias + j)));
        }
    }

    static void copyRow(float* dst, const float* src) {
        _mm256_storeu_ps(dst, _mm256_loadu_ps(src));
    }

    static void copyRowStrided(float* dst, const float* src, int64_t step) {
        for (int32_t t = 0; t < 8; ++t) dst[t] = src[t * step];
    }

    static void zeroRow(float* dst) { _mm256_storeu_ps(dst, _mm256_setzero_ps()); }

    static void storeRows(float* dst, const float* stage, int32_t rows, int32_t lanes,
                          int64_t pitch) {
        if (lanes == 8) {
            for (int32_t j = 0; j < rows; ++j) {
                _mm256_storeu_ps(dst + j * pitch, _mm256_loadu_ps(stage + static_cast<size_t>(j) * 8));
            }
            return;
        }
        const __m256i mask = firstLanes(lanes);
        for (int32_t j = 0; j < rows; ++j) {
            _mm256_maskstore_ps(dst + j * pitch, mask,
                                _mm256_loadu_ps(stage + static_cast<size_t>(j) * 8));
        }
    }

    static void addRows(float* stage, const float* src, int32_t rows, int32_t lanes,
                        int64_t pitch) {
        const __m256i mask = firstLanes(lanes);
        for (int32_t j = 0; j < rows; ++j) {
            float* d = stage + static_cast<size_t>(j) * 8;
            const __m256 v = lanes == 8 ? _mm256_loadu_ps(src + j * pitch)
                                        : _mm256_maskload_ps(src + j * pitch, mask);
            _mm256_storeu_ps(d, _mm256_add_ps(_mm256_loadu_ps(d), v));
        }
    }
};

}  // namespace

void runJob2D(const Im2Col2DJob& job, int32_t begin, int32_t end, void* work) {
    im2colRunJob2D<Ops>(job, begin, end, work);
}

void runJobND(const Im2ColNDJob& job, int32_t begin, int32_t end, void* work) {
    im2colRunJobND<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::im2col_avx2
