// Layer normalization rows with AVX-512 (16 float lanes, fused multiply-add); the
// row tail is one masked vector, so nothing outside the row is read or written.
// rowSums4 runs the sums of four rows side by side: each row's two accumulators are
// one dependency chain of additions (fused multiply-adds for the squares), which a
// single row leaves waiting on the adder's latency.
#include <immintrin.h>

#include "core/simd/layer_norm_kernels.h"

namespace nodra::core::simd::layer_norm_avx512 {
namespace {

// a_k = l_k + l_(4+k), c_k = l_(8+k) + l_(12+k);
// total = ((a0 + a1) + (a2 + a3)) + ((c0 + c1) + (c2 + c3)).
inline float sumLanes(__m512 v) {
    alignas(64) float l[16];
    _mm512_store_ps(l, v);
    float a[4], c[4];
    for (int k = 0; k < 4; ++k) {
        a[k] = l[k] + l[4 + k];
        c[k] = l[8 + k] + l[12 + k];
    }
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((c[0] + c[1]) + (c[2] + c[3]));
}

inline __mmask16 firstLanes(uint32_t count) {
    return static_cast<__mmask16>((1u << count) - 1u);
}

// (x - mean) * (inv * scale), or with bias fma(inv * scale, x - mean, bias).
inline __m512 rowValue(__m512 x, __m512 mean, __m512 inv, __m512 scale, __m512 bias,
                       bool withBias) {
    const __m512 d = _mm512_sub_ps(x, mean);
    const __m512 f = _mm512_mul_ps(inv, scale);
    return withBias ? _mm512_fmadd_ps(f, d, bias) : _mm512_mul_ps(d, f);
}

// rowSums of kRows rows at once: each row adds in rowSums's order (its bits), the
// rows' adds alternate so that none waits on the add before it. Case:
// layer_norm_bench 128 x 384.
template <int kRows>
inline void sumsOfRows(const float* x, uint64_t stride, uint32_t n, const float* shifts,
                       double* sums, double* squares) {
    __m512 k[kRows], s[kRows], q[kRows];
    for (int r = 0; r < kRows; ++r) {
        k[r] = _mm512_set1_ps(shifts[r]);
        s[r] = _mm512_setzero_ps();
        q[r] = _mm512_setzero_ps();
    }
    uint32_t j = 0;
    for (; n - j >= 64; j += 64) {
        for (int r = 0; r < kRows; ++r) {
            const float* row = x + r * stride + j;
            const __m512 p1 = _mm512_sub_ps(_mm512_loadu_ps(row), k[r]);
            const __m512 p2 = _mm512_sub_ps(_mm512_loadu_ps(row + 16), k[r]);
            const __m512 p3 = _mm512_sub_ps(_mm512_loadu_ps(row + 32), k[r]);
            const __m512 p4 = _mm512_sub_ps(_mm512_loadu_ps(row + 48), k[r]);
            s[r] = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(s[r], p1), p2), p3), p4);
            q[r] = _mm512_fmadd_ps(p1, p1, q[r]);
            q[r] = _mm512_fmadd_ps(p2, p2, q[r]);
            q[r] = _mm512_fmadd_ps(p3, p3, q[r]);
            q[r] = _mm512_fmadd_ps(p4, p4, q[r]);
        }
    }
    for (; n - j >= 16; j += 16) {
        for (int r = 0; r < kRows; ++r) {
            const __m512 p = _mm512_sub_ps(_mm512_loadu_ps(x + r * stride + j), k[r]);
            s[r] = _mm512_add_ps(s[r], p);
            q[r] = _mm512_fmadd_ps(p, p, q[r]);
        }
    }
    if (j < n) {
        // The lanes past the row stay 0.
        const __mmask16 mask = firstLanes(n - j);
        for (int r = 0; r < kRows; ++r) {
            const __m512 p =
                _mm512_maskz_sub_ps(mask, _mm512_maskz_loadu_ps(mask, x + r * stride + j), k[r]);
            s[r] = _mm512_add_ps(s[r], p);
            q[r] = _mm512_fmadd_ps(p, p, q[r]);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        sums[r] = static_cast<double>(sumLanes(s[r]));
        squares[r] = static_cast<double>(sumLanes(q[r]));
    }
}

}  // namespace

void rowSums(const float* x, uint32_t n, float shift, double* sum, double* squares) {
    sumsOfRows<1>(x, 0, n, &shift, sum, squares);
}

void rowSums4(const float* x, uint64_t stride, uint32_t n, const float* shifts, double* sums,
              double* squares) {
    sumsOfRows<4>(x, stride, n, shifts, sums, squares);
}

void writeRow(float* y, const float* x, uint32_t n, float mean, float inv, const float* scale,
              const float* bias) {
    const bool withBias = bias != nullptr;
    const __m512 meanV = _mm512_set1_ps(mean);
    const __m512 invV = _mm512_set1_ps(inv);
    const __m512 zero = _mm512_setzero_ps();
    uint32_t j = 0;
    for (; n - j >= 64; j += 64) {
        for (uint32_t k = j; k < j + 64; k += 16) {
            const __m512 b = withBias ? _mm512_loadu_ps(bias + k) : zero;
            _mm512_storeu_ps(y + k, rowValue(_mm512_loadu_ps(x + k), meanV, invV,
                                             _mm512_loadu_ps(scale + k), b, withBias));
        }
    }
    for (; n - j >= 16; j += 16) {
        const __m512 b = withBias ? _mm512_loadu_ps(bias + j) : zero;
        _mm512_storeu_ps(y + j, rowValue(_mm512_loadu_ps(x + j), meanV, invV,
                                         _mm512_loadu_ps(scale + j), b, withBias));
    }
    if (j < n) {
        const __mmask16 mask = firstLanes(n - j);
        const __m512 b = withBias ? _mm512_maskz_loadu_ps(mask, bias + j) : zero;
        const __m512 v = rowValue(_mm512_maskz_loadu_ps(mask, x + j), meanV, invV,
                                  _mm512_maskz_loadu_ps(mask, scale + j), b, withBias);
        _mm512_mask_storeu_ps(y + j, mask, v);
    }
}

}  // namespace nodra::core::simd::layer_norm_avx512
