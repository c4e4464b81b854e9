// The attention row loops over a vector core's operations (float_ops_avx2.h,
// float_ops_sse2.h): rows are walked two vectors at a time, then one, then a
// masked tail that reads and writes only the valid columns. Maxima start from
// -FLT_MAX; sums gather per lane in two accumulators and are added across lanes
// at the end of the row. Everything here has internal linkage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/attention_kernels.h"

namespace nodra::core::simd {
namespace {

template <typename Ops>
float attentionRowMax(const float* s, size_t n) {
    constexpr size_t lanes = Ops::kLanes;
    auto m0 = Ops::lowest();
    auto m1 = Ops::lowest();
    size_t x = 0;
    for (; x + 2 * lanes <= n; x += 2 * lanes) {
        m0 = Ops::max(m0, Ops::load(s + x));
        m1 = Ops::max(m1, Ops::load(s + x + lanes));
    }
    if (x + lanes <= n) {
        m0 = Ops::max(m0, Ops::load(s + x));
        x += lanes;
    }
    if (x < n)
        m1 = Ops::max(m1, Ops::loadTailLowest(s + x, Ops::tail(static_cast<int32_t>(n - x))));
    return Ops::maxLanes(Ops::max(m0, m1));
}

// s[x] = exp(s[x] - m); returns the sum of the new values.
template <typename Ops>
float attentionExpRow(float* s, size_t n, float m) {
    constexpr size_t lanes = Ops::kLanes;
    const auto mb = Ops::broadcast(m);
    auto sum0 = Ops::zero();
    auto sum1 = Ops::zero();
    size_t x = 0;
    for (; x + 2 * lanes <= n; x += 2 * lanes) {
        const auto e0 = Ops::exp(Ops::sub(Ops::load(s + x), mb));
        const auto e1 = Ops::exp(Ops::sub(Ops::load(s + x + lanes), mb));
        Ops::store(s + x, e0);
        Ops::store(s + x + lanes, e1);
        sum0 = Ops::add(sum0, e0);
        sum1 = Ops::add(sum1, e1);
    }
    if (x + lanes <= n) {
        const auto e = Ops::exp(Ops::sub(Ops::load(s + x), mb));
        Ops::store(s + x, e);
        sum0 = Ops::add(sum0, e);
        x += lanes;
    }
    if (x < n) {
        const auto tail = Ops::tail(static_cast<int32_t>(n - x));
        const auto e = Ops::keepTail(Ops::exp(Ops::sub(Ops::loadTail(s + x, tail), mb)), tail);
        Ops::storeTail(s + x, e, tail);
        sum1 = Ops::add(sum1, e);
    }
    return Ops::sumLanes(Ops::add(sum0, sum1));
}

template <typename Ops>
void attentionScaleRow(float* s, size_t n, float factor) {
    constexpr size_t lanes = Ops::kLanes;
    const auto f = Ops::broadcast(factor);
    size_t x = 0;
    for (; x + lanes <= n; x += lanes) Ops::store(s + x, Ops::mul(Ops::load(s + x), f));
    if (x < n) {
        const auto tail = Ops::tail(static_cast<int32_t>(n - x));
        Ops::storeTail(s + x, Ops::mul(Ops::loadTail(s + x, tail), f), tail);
    }
}

// The exponential of one value through the core's vector exponential.
template <typename Ops>
float attentionExpScalar(float v) {
    float lanes[Ops::kLanes];
    Ops::store(lanes, Ops::exp(Ops::broadcast(v)));
    return lanes[0];
}

template <typename Ops>
void attentionSoftmaxRows(float* s, int64_t rows, int64_t width) {
    [[maybe_unused]] const typename Ops::Rounding rounding;
    const auto n = static_cast<size_t>(width);
    for (int64_t i = 0; i < rows; ++i) {
        float* row = s + static_cast<size_t>(i) * n;
        const float m = attentionRowMax<Ops>(row, n);
        const float sum = attentionExpRow<Ops>(row, n, m);
        attentionScaleRow<Ops>(row, n, 1.0f / sum);
    }
}

template <typename Ops>
void attentionStreamRows(float* s, int64_t rows, int64_t width, float* runMax, float* runSum,
                         float* rescale) {
    [[maybe_unused]] const typename Ops::Rounding rounding;
    const auto n = static_cast<size_t>(width);
    for (int64_t i = 0; i < rows; ++i) {
        float* row = s + static_cast<size_t>(i) * n;
        const float blockMax = attentionRowMax<Ops>(row, n);
        const float newMax = runMax[i] > blockMax ? runMax[i] : blockMax;
        const float corr = attentionExpScalar<Ops>(runMax[i] - newMax);
        runMax[i] = newMax;
        const float blockSum = attentionExpRow<Ops>(row, n, newMax);
        const float c = corr * runSum[i];
        const float d = c + blockSum;
        const float inv = 1.0f / d;
        rescale[i] = inv * c;
        runSum[i] = d;
        attentionScaleRow<Ops>(row, n, inv);
    }
}

template <typename Ops>
void attentionBlendRows(float* out, const float* add, int64_t rows, int64_t width,
                        const float* rescale) {
    constexpr size_t lanes = Ops::kLanes;
    const auto n = static_cast<size_t>(width);
    for (int64_t i = 0; i < rows; ++i) {
        float* o = out + static_cast<size_t>(i) * n;
        const float* a = add + static_cast<size_t>(i) * n;
        const auto f = Ops::broadcast(rescale[i]);
        size_t x = 0;
        for (; x + lanes <= n; x += lanes) {
            Ops::store(o + x, Ops::mulAdd(Ops::load(o + x), f, Ops::load(a + x)));
        }
        if (x < n) {
            const auto tail = Ops::tail(static_cast<int32_t>(n - x));
            Ops::storeTail(o + x,
                           Ops::mulAdd(Ops::loadTail(o + x, tail), f, Ops::loadTail(a + x, tail)),
                           tail);
        }
    }
}

// One register tile of the products below: R rows of C and NV vectors of
// columns, the last one masked when kMasked. The sums run over k in increasing
// order, one fused multiply-add per step, and are scaled by alpha at the end.
template <typename Ops, int R, int NV, bool kMasked>
void attentionProductTile(const float* a, int64_t aRow, int64_t aCol, const float* b, int64_t ldb,
                          float* c, int64_t ldc, int64_t depth, float alpha,
                          typename Ops::Tail last) {
    constexpr int64_t lanes = Ops::kLanes;
    typename Ops::V acc[R][NV];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) acc[r][v] = Ops::zero();
    }
    for (int64_t k = 0; k < depth; ++k) {
        const float* bk = b + k * ldb;
        typename Ops::V bv[NV];
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
            bv[v] = kMasked && v == NV - 1 ? Ops::loadTail(bk + v * lanes, last)
                                           : Ops::load(bk + v * lanes);
        }
        const float* ak = a + k * aCol;
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const auto av = Ops::broadcast(ak[r * aRow]);
#pragma GCC unroll 8
            for (int v = 0; v < NV; ++v) acc[r][v] = Ops::mulAdd(av, bv[v], acc[r][v]);
        }
    }
    const auto f = Ops::broadcast(alpha);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        float* cr = c + r * ldc;
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) {
            const auto y = Ops::mul(acc[r][v], f);
            if (kMasked && v == NV - 1) {
                Ops::storeTail(cr + v * lanes, y, last);
            } else {
                Ops::store(cr + v * lanes, y);
            }
        }
    }
}

constexpr int kAttentionTileRows = 6;

template <typename Ops, int R, int NV>
void attentionProductVectors(int nv, bool masked, const float* a, int64_t aRow, int64_t aCol,
                             const float* b, int64_t ldb, float* c, int64_t ldc, int64_t depth,
                             float alpha, typename Ops::Tail last) {
    if constexpr (NV <= Ops::kTileVectors) {
        if (nv != NV) {
            attentionProductVectors<Ops, R, NV + 1>(nv, masked, a, aRow, aCol, b, ldb, c, ldc,
                                                    depth, alpha, last);
        } else if (masked) {
            attentionProductTile<Ops, R, NV, true>(a, aRow, aCol, b, ldb, c, ldc, depth, alpha,
                                                   last);
        } else {
            attentionProductTile<Ops, R, NV, false>(a, aRow, aCol, b, ldb, c, ldc, depth, alpha,
                                                    last);
        }
    }
}

template <typename Ops, int R>
void attentionProductRows(int rows, int nv, bool masked, const float* a, int64_t aRow, int64_t aCol,
                          const float* b, int64_t ldb, float* c, int64_t ldc, int64_t depth,
                          float alpha, typename Ops::Tail last) {
    if constexpr (R <= kAttentionTileRows) {
        if (rows != R) {
            attentionProductRows<Ops, R + 1>(rows, nv, masked, a, aRow, aCol, b, ldb, c, ldc, depth,
                                             alpha, last);
        } else {
            attentionProductVectors<Ops, R, 1>(nv, masked, a, aRow, aCol, b, ldb, c, ldc, depth,
                                               alpha, last);
        }
    }
}

// C[i][j] = alpha * (the sum over k of A(i, k) * B[k][j]) for i < rows, j < cols,
// with A(i, k) at a[i * aRow + k * aCol], B's rows of contiguous floats at stride
// ldb and C's at stride ldc. Column groups of kTileVectors vectors (the last
// vector of the last group masked: nothing past column cols is read or written),
// each over the rows in register tiles of up to six. No element's sum depends on
// where its tile starts.
template <typename Ops>
void attentionProduct(const float* a, int64_t aRow, int64_t aCol, const float* b, int64_t ldb,
                      float* c, int64_t ldc, int64_t rows, int64_t cols, int64_t depth,
                      float alpha) {
    constexpr int64_t lanes = Ops::kLanes;
    constexpr int64_t groupCols = lanes * Ops::kTileVectors;
    for (int64_t j0 = 0; j0 < cols; j0 += groupCols) {
        const int64_t w = cols - j0 < groupCols ? cols - j0 : groupCols;
        const auto nv = static_cast<int>((w + lanes - 1) / lanes);
        const auto lastCols = static_cast<int32_t>(w - (nv - 1) * lanes);
        const bool masked = lastCols < lanes;
        const auto last = Ops::tail(lastCols);
        for (int64_t i0 = 0; i0 < rows; i0 += kAttentionTileRows) {
            const auto r =
                static_cast<int>(rows - i0 < kAttentionTileRows ? rows - i0 : kAttentionTileRows);
            attentionProductRows<Ops, 1>(r, nv, masked, a + i0 * aRow, aRow, aCol, b + j0, ldb,
                                         c + i0 * ldc + j0, ldc, depth, alpha, last);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd

// The product routine of a core that computes its tile products itself.
#define NODRA_ATTENTION_PRODUCT_DEFINITION(Ops)                                                   \
    void product(const float* a, int64_t aRow, int64_t aCol, const float* b, int64_t ldb,         \
                 float* c, int64_t ldc, int64_t rows, int64_t cols, int64_t depth, float alpha) { \
        attentionProduct<Ops>(a, aRow, aCol, b, ldb, c, ldc, rows, cols, depth, alpha);           \
    }

// The routines of a vector core's namespace over its operations.
#define NODRA_ATTENTION_CORE_DEFINITIONS(Ops)                                            \
    void softmaxRows(float* s, int64_t rows, int64_t width) {                            \
        attentionSoftmaxRows<Ops>(s, rows, width);                                       \
    }                                                                                    \
    void streamRows(float* s, int64_t rows, int64_t width, float* runMax, float* runSum, \
                    float* rescale) {                                                    \
        attentionStreamRows<Ops>(s, rows, width, runMax, runSum, rescale);               \
    }                                                                                    \
    void blendRows(float* out, const float* add, int64_t rows, int64_t width,            \
                   const float* rescale) {                                               \
        attentionBlendRows<Ops>(out, add, rows, width, rescale);                         \
    }
