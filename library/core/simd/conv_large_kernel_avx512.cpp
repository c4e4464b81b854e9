// The AVX-512 large-kernel core: eight output channels per pass over the patch,
// two 16-lane accumulators per channel (tile rows 0 and 1, rows 2 and 3; sixteen
// independent chains of fused multiply-adds, twice the chains the multiply-add
// units' latency asks, so a late load does not stall them). A register holds two
// consecutive patch rows, so one broadcast weight of a kernel row serves both rows
// of an accumulator; the pairs a kernel row reads stay in registers as the rows
// advance. On the channel lanes (conv_large_kernel_lanes_body.h) see laneSumsOf.
#include <immintrin.h>

#include "core/simd/conv_large_kernel_lanes_body.h"
#include "core/simd/conv_large_kernel_tiles_body.h"
#include "core/simd/transpose_avx512.h"

namespace nodra::core::simd::large_kernel_avx512 {
namespace {

// Patch rows j and j + 1 of a kernel column in one register.
inline __m512 rowPair(const float* row, size_t rw) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(row)),
                              _mm256_loadu_ps(row + rw), 1);
}

// The two rows of a register to rows j and j + 1 of a destination.
inline void storeRowPair(float* dst, int64_t rs, __m512 v) {
    _mm256_storeu_ps(dst, _mm512_castps512_ps256(v));
    _mm256_storeu_ps(dst + rs, _mm512_extractf32x8_ps(v, 1));
}

struct Ops {
    static constexpr int32_t kGroup = large_kernel_avx512::kGroup;
    static_assert(kGroup == 8, "eight channels of two row-pair accumulators");
    // Not inlined, as the AVX2 core: inside the job body its pointers would spill.
    __attribute__((noinline)) static void sums(float* dst, int64_t rs, int64_t cs,
                                               const float* bias, const float* patch,
                                               const float* w, const LargeKernelJob& p) {
        __m512 a[8], b[8];
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) a[l] = b[l] = _mm512_setzero_ps();
        const size_t rw = static_cast<size_t>(p.rowWidth);
        for (int32_t ci = 0; ci < p.cin; ++ci) {
            for (int32_t kx = 0; kx < p.kw; ++kx, w += 8 * p.kh) {
                const float* row = patch + static_cast<size_t>(ci) * p.channelFloats + kx;
                __m512 q0 = rowPair(row, rw);
                __m512 q1 = rowPair(row + rw, rw);
                row += 2 * rw;
                for (int32_t ky = 0; ky < p.kh; ++ky, row += rw) {
                    const __m512 q2 = rowPair(row, rw);
                    const float* wk = w + 8 * ky;
#pragma GCC unroll 8
                    for (int l = 0; l < 8; ++l) {
                        const __m512 wl = _mm512_set1_ps(wk[l]);
                        a[l] = _mm512_fmadd_ps(q0, wl, a[l]);
                        b[l] = _mm512_fmadd_ps(q2, wl, b[l]);
                    }
                    q0 = q1;
                    q1 = q2;
                }
            }
        }
        if (bias != nullptr) {
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) {
                const __m512 v = _mm512_set1_ps(bias[l]);
                a[l] = _mm512_add_ps(a[l], v);
                b[l] = _mm512_add_ps(b[l], v);
            }
        }
        if (p.clamp) {
            const __m512 lo = _mm512_set1_ps(p.lo), hi = _mm512_set1_ps(p.hi);
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) {
                a[l] = _mm512_min_ps(_mm512_max_ps(a[l], lo), hi);
                b[l] = _mm512_min_ps(_mm512_max_ps(b[l], lo), hi);
            }
        }
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) {
            storeRowPair(dst + l * cs, rs, a[l]);
            storeRowPair(dst + l * cs + 2 * rs, rs, b[l]);
        }
    }
};

// The channel lanes: 16 channels a register, two registers (a block of 32) per
// output position of a segment of W positions; each patch value is broadcast once
// for both. The sums are transposed sixteen positions at a time into channel rows.
template <int W>
__attribute__((noinline)) void laneSumsOf(float* dst, int64_t cs, int32_t count, const float* bias,
                                          const float* patch, const float* w,
                                          const LargeKernelJob& p) {
    static_assert(W >= 1 && W <= kLaneSegment && kLaneBlock == 32, "two registers a position");
    __m512 a[W], b[W];
#pragma GCC unroll 16
    for (int x = 0; x < W; ++x) a[x] = b[x] = _mm512_setzero_ps();
    const size_t rw = static_cast<size_t>(p.laneRowWidth);
    for (int32_t ci = 0; ci < p.cin; ++ci) {
        const float* chan = patch + static_cast<size_t>(ci) * p.lanePlaneFloats;
        for (int32_t kx = 0; kx < p.kw; ++kx) {
            const float* col = chan + kx;
            for (int32_t ky = 0; ky < p.kh; ++ky, col += rw, w += 32) {
                const __m512 w0 = _mm512_loadu_ps(w);
                const __m512 w1 = _mm512_loadu_ps(w + 16);
#pragma GCC unroll 16
                for (int x = 0; x < W; ++x) {
                    const __m512 v = _mm512_set1_ps(col[x]);
                    a[x] = _mm512_fmadd_ps(v, w0, a[x]);
                    b[x] = _mm512_fmadd_ps(v, w1, b[x]);
                }
            }
        }
    }
    if (bias != nullptr) {
        const __m512 v0 = _mm512_loadu_ps(bias), v1 = _mm512_loadu_ps(bias + 16);
#pragma GCC unroll 16
        for (int x = 0; x < W; ++x) {
            a[x] = _mm512_add_ps(a[x], v0);
            b[x] = _mm512_add_ps(b[x], v1);
        }
    }
    if (p.clamp) {
        const __m512 lo = _mm512_set1_ps(p.lo), hi = _mm512_set1_ps(p.hi);
#pragma GCC unroll 16
        for (int x = 0; x < W; ++x) {
            a[x] = _mm512_min_ps(_mm512_max_ps(a[x], lo), hi);
            b[x] = _mm512_min_ps(_mm512_max_ps(b[x], lo), hi);
        }
    }
    const __mmask16 mask = static_cast<__mmask16>((1u << W) - 1u);
    __m512 r[16];
    for (int half = 0; half < 2; ++half) {
        const int32_t n = count - 16 * half < 16 ? count - 16 * half : 16;
        if (n <= 0) break;
#pragma GCC unroll 16
        for (int x = 0; x < 16; ++x) r[x] = x < W ? (half == 0 ? a[x] : b[x]) : _mm512_setzero_ps();
        transpose_avx512::transpose16(r);
        float* d = dst + static_cast<int64_t>(16 * half) * cs;
        for (int32_t j = 0; j < n; ++j) _mm512_mask_storeu_ps(d + j * cs, mask, r[j]);
    }
}

using LaneSums = void (*)(float*, int64_t, int32_t, const float*, const float*, const float*,
                          const LargeKernelJob&);

struct LaneOps {
    static void laneSums(int32_t width, float* dst, int64_t cs, int32_t count, const float* bias,
                         const float* patch, const float* w, const LargeKernelJob& p) {
        static constexpr LaneSums kSums[kLaneSegment] = {
            laneSumsOf<1>,  laneSumsOf<2>,  laneSumsOf<3>,  laneSumsOf<4>, laneSumsOf<5>,
            laneSumsOf<6>,  laneSumsOf<7>,  laneSumsOf<8>,  laneSumsOf<9>, laneSumsOf<10>,
            laneSumsOf<11>, laneSumsOf<12>, laneSumsOf<13>, laneSumsOf<14>};
        kSums[width - 1](dst, cs, count, bias, patch, w, p);
    }
};

}  // namespace

void runLanesJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work) {
    largeKernelRunLanesJob<LaneOps>(job, begin, end, work);
}

void runJob(const LargeKernelJob& job, int32_t begin, int32_t end, void* work) {
    largeKernelRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::large_kernel_avx512
