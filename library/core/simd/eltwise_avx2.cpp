// 256-bit loops of the two-operand element-wise kernels (AVX and AVX2, no FMA).
// Whole blocks of 8 use unaligned loads and stores; the last 1..7 elements are one
// masked block, so no element past n is read or written.
#include <immintrin.h>

#include "core/simd/eltwise_kernels.h"
#include "core/simd/prefetch_write_avx2.h"

namespace nodra::core::simd::eltwise_avx2 {
namespace {

// The packed minimum and maximum return their second source when either source
// is NaN or when both compare equal; x is always the first source.
struct Add {
    static __m256 op(__m256 x, __m256 y) { return _mm256_add_ps(x, y); }
};
struct Sub {
    static __m256 op(__m256 x, __m256 y) { return _mm256_sub_ps(x, y); }
};
struct Div {
    static __m256 op(__m256 x, __m256 y) { return _mm256_div_ps(x, y); }
};
struct Mul {
    static __m256 op(__m256 x, __m256 y) { return _mm256_mul_ps(x, y); }
};
struct Min {
    static __m256 op(__m256 x, __m256 y) { return _mm256_min_ps(x, y); }
};
struct Max {
    static __m256 op(__m256 x, __m256 y) { return _mm256_max_ps(x, y); }
};

// Lane i is active when i < r (r in 1..7).
inline __m256i tailMask(int32_t r) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(r), lanes);
}

template <typename Op>
void applyArrays(float* out, const float* a, const float* b, int32_t n) {
    const int32_t m = n & ~7;
    for (int32_t i = 0; i < m; i += 8) {
        _mm256_storeu_ps(out + i, Op::op(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    }
    if (m < n) {
        const __m256i mask = tailMask(n - m);
        const __m256 x = _mm256_maskload_ps(a + m, mask);
        const __m256 y = _mm256_maskload_ps(b + m, mask);
        _mm256_maskstore_ps(out + m, mask, Op::op(x, y));
    }
}

template <typename Op>
void applyScalarFirst(float* out, float s, const float* b, int32_t n) {
    const __m256 x = _mm256_set1_ps(s);
    const int32_t m = n & ~7;
    for (int32_t i = 0; i < m; i += 8) {
        _mm256_storeu_ps(out + i, Op::op(x, _mm256_loadu_ps(b + i)));
    }
    if (m < n) {
        const __m256i mask = tailMask(n - m);
        _mm256_maskstore_ps(out + m, mask, Op::op(x, _mm256_maskload_ps(b + m, mask)));
    }
}

template <typename Op>
void applyScalarSecond(float* out, const float* a, float s, int32_t n) {
    const __m256 y = _mm256_set1_ps(s);
    const int32_t m = n & ~7;
    for (int32_t i = 0; i < m; i += 8) {
        _mm256_storeu_ps(out + i, Op::op(_mm256_loadu_ps(a + i), y));
    }
    if (m < n) {
        const __m256i mask = tailMask(n - m);
        _mm256_maskstore_ps(out + m, mask, Op::op(_mm256_maskload_ps(a + m, mask), y));
    }
}

// Plane p of n floats combined with s[p] (FactorFirst: s[p] is the left operand).
// Planes of at least 8 floats go as one stream of blocks of 8: a block across two
// planes takes s[p] in the lanes of plane p and s[p + 1] in the others, so only
// the very last block is masked (a masked tail per plane costs most at 7x7 planes:
// eltwise_bench BM_ScalePlanes), and each element meets its own plane's factor as
// in the scalar forms. Shorter planes go one by one, masked. Request: the stores
// request their lines for write kPlanesWriteAhead floats ahead, one line every second
// block (prefetch_write_avx2.h), for a share of a split loop whose output lines other
// cores wrote last.
template <typename Op, bool FactorFirst, bool Request>
void applyPlanes(float* out, const float* a, const float* s, int32_t planes, int32_t n) {
    const auto combine = [](__m256 x, __m256 f) {
        return FactorFirst ? Op::op(f, x) : Op::op(x, f);
    };
    if (planes <= 0 || n <= 0) return;
    if (n < 8) {
        const __m256i mask = tailMask(n);
        for (int32_t p = 0; p < planes; ++p) {
            const int64_t at = static_cast<int64_t>(p) * n;
            const __m256 x = _mm256_maskload_ps(a + at, mask);
            _mm256_maskstore_ps(out + at, mask, combine(x, _mm256_set1_ps(s[p])));
        }
        return;
    }
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const int64_t total = static_cast<int64_t>(planes) * n;
    int64_t i = 0;
    int32_t p = 0;
    int32_t left = n;  // elements of plane p from i on
    __m256 f = _mm256_set1_ps(s[0]);
    for (; i + 8 <= total; i += 8) {
        if constexpr (Request) {
            if ((i & 15) == 0 && i + kPlanesWriteAhead < total) {
                prefetchForWriteAvx2(out + i + kPlanesWriteAhead);
            }
        }
        if (left >= 8) {
            _mm256_storeu_ps(out + i, combine(_mm256_loadu_ps(a + i), f));
            left -= 8;
            if (left == 0 && p + 1 < planes) {
                ++p;
                left = n;
                f = _mm256_set1_ps(s[p]);
            }
        } else {
            // Lanes [0, left) end plane p; the rest start plane p + 1 (n >= 8, so
            // the block holds no third plane; i + 8 <= total, so plane p + 1 exists).
            const __m256 next = _mm256_set1_ps(s[p + 1]);
            const __m256 own =
                _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(left), lanes));
            _mm256_storeu_ps(out + i,
                             combine(_mm256_loadu_ps(a + i), _mm256_blendv_ps(next, f, own)));
            ++p;
            left = n - (8 - left);
            f = next;
        }
    }
    if (i < total) {
        // The last plane's last 1..7 elements.
        const __m256i mask = tailMask(static_cast<int32_t>(total - i));
        _mm256_maskstore_ps(out + i, mask, combine(_mm256_maskload_ps(a + i, mask), f));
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

const EltwiseLoops& eltwiseLoops(EltwiseKind kind) {
    return kLoops[static_cast<int32_t>(kind)];
}

}  // namespace nodra::core::simd::eltwise_avx2
