// 512-bit loops of the two-operand element-wise kernels (AVX-512 F, no FMA). The
// tail is one masked block, so no element past n is read or written.
#include <immintrin.h>

#include "core/simd/eltwise_kernels.h"
#include "core/simd/prefetch_write_avx2.h"

namespace nodra::core::simd::eltwise_avx512 {
namespace {

// The packed minimum and maximum return their second source when either source
// is NaN or when both compare equal; x is always the first source.
struct Add {
    static __m512 op(__m512 x, __m512 y) { return _mm512_add_ps(x, y); }
};
struct Sub {
    static __m512 op(__m512 x, __m512 y) { return _mm512_sub_ps(x, y); }
};
struct Div {
    static __m512 op(__m512 x, __m512 y) { return _mm512_div_ps(x, y); }
};
struct Mul {
    static __m512 op(__m512 x, __m512 y) { return _mm512_mul_ps(x, y); }
};
struct Min {
    static __m512 op(__m512 x, __m512 y) { return _mm512_min_ps(x, y); }
};
struct Max {
    static __m512 op(__m512 x, __m512 y) { return _mm512_max_ps(x, y); }
};

// Lanes [0, r) (r in 0..16).
inline __mmask16 firstLanes(int32_t r) {
    return static_cast<__mmask16>((1u << static_cast<uint32_t>(r)) - 1u);
}

template <typename Op>
void applyArrays(float* out, const float* a, const float* b, int32_t n) {
    const int32_t m = n & ~15;
    for (int32_t i = 0; i < m; i += 16) {
        _mm512_storeu_ps(out + i, Op::op(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i)));
    }
    if (m < n) {
        const __mmask16 k = firstLanes(n - m);
        const __m512 x = _mm512_maskz_loadu_ps(k, a + m);
        const __m512 y = _mm512_maskz_loadu_ps(k, b + m);
        _mm512_mask_storeu_ps(out + m, k, Op::op(x, y));
    }
}

template <typename Op>
void applyScalarFirst(float* out, float s, const float* b, int32_t n) {
    const __m512 x = _mm512_set1_ps(s);
    const int32_t m = n & ~15;
    for (int32_t i = 0; i < m; i += 16) {
        _mm512_storeu_ps(out + i, Op::op(x, _mm512_loadu_ps(b + i)));
    }
    if (m < n) {
        const __mmask16 k = firstLanes(n - m);
        _mm512_mask_storeu_ps(out + m, k, Op::op(x, _mm512_maskz_loadu_ps(k, b + m)));
    }
}

template <typename Op>
void applyScalarSecond(float* out, const float* a, float s, int32_t n) {
    const __m512 y = _mm512_set1_ps(s);
    const int32_t m = n & ~15;
    for (int32_t i = 0; i < m; i += 16) {
        _mm512_storeu_ps(out + i, Op::op(_mm512_loadu_ps(a + i), y));
    }
    if (m < n) {
        const __mmask16 k = firstLanes(n - m);
        _mm512_mask_storeu_ps(out + m, k, Op::op(_mm512_maskz_loadu_ps(k, a + m), y));
    }
}

// Plane p of n floats combined with s[p] (FactorFirst: s[p] is the left operand).
// Planes of at least 16 floats go as one stream of blocks of 16: a block across
// two planes takes s[p] in the lanes of plane p and s[p + 1] in the others, so
// only the very last block is masked (a 7x7 plane is three blocks and one lane),
// and each element meets its own plane's factor as in the scalar forms. Shorter
// planes go one by one, each one masked block. Request: the stores request their
// lines for write kPlanesWriteAhead floats ahead, a line a block
// (prefetch_write_avx2.h), for a share of a split loop whose output lines other
// cores wrote last (as the AVX2 loop does).
template <typename Op, bool FactorFirst, bool Request>
void applyPlanes(float* out, const float* a, const float* s, int32_t planes, int32_t n) {
    const auto combine = [](__m512 x, __m512 f) {
        return FactorFirst ? Op::op(f, x) : Op::op(x, f);
    };
    if (planes <= 0 || n <= 0) return;
    if (n < 16) {
        const __mmask16 k = firstLanes(n);
        for (int32_t p = 0; p < planes; ++p) {
            const int64_t at = static_cast<int64_t>(p) * n;
            const __m512 x = _mm512_maskz_loadu_ps(k, a + at);
            _mm512_mask_storeu_ps(out + at, k, combine(x, _mm512_set1_ps(s[p])));
        }
        return;
    }
    const int64_t total = static_cast<int64_t>(planes) * n;
    int64_t i = 0;
    int32_t p = 0;
    int32_t left = n;  // elements of plane p from i on
    __m512 f = _mm512_set1_ps(s[0]);
    for (; i + 16 <= total; i += 16) {
        if constexpr (Request) {
            if (i + kPlanesWriteAhead < total) prefetchForWriteAvx2(out + i + kPlanesWriteAhead);
        }
        if (left >= 16) {
            _mm512_storeu_ps(out + i, combine(_mm512_loadu_ps(a + i), f));
            left -= 16;
            if (left == 0 && p + 1 < planes) {
                ++p;
                left = n;
                f = _mm512_set1_ps(s[p]);
            }
        } else {
            // Lanes [0, left) end plane p; the rest start plane p + 1 (n >= 16, so
            // the block holds no third plane; i + 16 <= total, so plane p + 1 exists).
            const __m512 next = _mm512_set1_ps(s[p + 1]);
            const __m512 mixed = _mm512_mask_blend_ps(firstLanes(left), next, f);
            _mm512_storeu_ps(out + i, combine(_mm512_loadu_ps(a + i), mixed));
            ++p;
            left = n - (16 - left);
            f = next;
        }
    }
    if (i < total) {
        // The last plane's last 1..15 elements.
        const __mmask16 k = firstLanes(static_cast<int32_t>(total - i));
        _mm512_mask_storeu_ps(out + i, k, combine(_mm512_maskz_loadu_ps(k, a + i), f));
    }
}

template <typename Op>
void applyPlanesScalarFirst(float* out, const float* s, const float* b, int32_t planes, int32_t n,
                            bool requestWrites) {
    if (requestWrites) {
        applyPlanes<Op, true, true>(out, b, s, planes, n);
    } else {
        applyPlanes<Op, true, false>(out, b, s, planes, n);
    }
}

template <typename Op>
void applyPlanesScalarSecond(float* out, const float* a, const float* s, int32_t planes, int32_t n,
                             bool requestWrites) {
    if (requestWrites) {
        applyPlanes<Op, false, true>(out, a, s, planes, n);
    } else {
        applyPlanes<Op, false, false>(out, a, s, planes, n);
    }
}

template <typename Op>
constexpr EltwiseLoops loopsOf() {
    return EltwiseLoops{&applyArrays<Op>, &applyScalarFirst<Op>, &applyScalarSecond<Op>,
                        &applyPlanesScalarFirst<Op>, &applyPlanesScalarSecond<Op>};
}

// Indexed by EltwiseKind.
constexpr EltwiseLoops kLoops[] = {loopsOf<Add>(), loopsOf<Sub>(), loopsOf<Div>(),
                                   loopsOf<Mul>(), loopsOf<Min>(), loopsOf<Max>()};

}  // namespace

const EltwiseLoops& eltwiseLoops(EltwiseKind kind) { return kLoops[static_cast<int32_t>(kind)]; }

}  // namespace nodra::core::simd::eltwise_avx512
