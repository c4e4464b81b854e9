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

}  // namespace
}  // namespace nodra::core::simd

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
