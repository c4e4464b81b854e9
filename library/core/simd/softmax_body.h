// The softmax loops over a vector core's operations. Ops provides
//   V, kLanes               a float vector and its lane count
//   Rounding                a scope object the routines hold while they compute
//                           (the rounding mode the level's exponential needs)
//   Tail, tail(n)           what loads and stores the first n (1 .. kLanes) lanes
//   load(p), store(p, v)    whole vectors
//   loadTail(p, t)          the tail lanes, 0 in the others; nothing else is read
//   loadTailLowest(p, t)    the same with -FLT_MAX in the others
//   storeTail(p, v, t)      writes the tail lanes only
//   keepTail(v, t)          v with the lanes past the tail set to 0
//   broadcast(s), lowest(), zero(), add, sub, mul, max, div
//   exp(v), log(v)          the shared vector exponential and logarithm
//   sumLanes(v), maxLanes(v) in the level's order
// The log form is (x - max) - log(sum): exact for elements far below the
// maximum. Every source element of a softmax is read before its destination is
// written. Everything here has internal linkage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/softmax_cores.h"

namespace nodra::core::simd {
namespace {

// The log form of one vector.
template <typename Ops>
inline typename Ops::V softmaxLogForm(typename Ops::V x, typename Ops::V m,
                                      typename Ops::V logSum) {
    return Ops::sub(Ops::sub(x, m), logSum);
}

// The softmax of the n contiguous floats at s into d.
template <typename Ops>
void softmaxRow(float* d, const float* s, size_t n, bool log) {
    constexpr size_t lanes = Ops::kLanes;
    const size_t full = n - n % lanes;
    const size_t rest = n - full;
    const auto tail = Ops::tail(static_cast<int32_t>(rest == 0 ? lanes : rest));

    auto m = Ops::lowest();
    for (size_t i = 0; i < full; i += lanes) m = Ops::max(m, Ops::load(s + i));
    if (rest != 0) m = Ops::max(m, Ops::loadTailLowest(s + full, tail));
    const auto mb = Ops::broadcast(Ops::maxLanes(m));

    // The log form keeps the source intact until the last pass (dst may be src).
    auto sum = Ops::zero();
    for (size_t i = 0; i < full; i += lanes) {
        const auto e = Ops::exp(Ops::sub(Ops::load(s + i), mb));
        if (!log) Ops::store(d + i, e);
        sum = Ops::add(sum, e);
    }
    if (rest != 0) {
        const auto x = Ops::loadTail(s + full, tail);
        const auto e = Ops::keepTail(Ops::exp(Ops::sub(x, mb)), tail);
        if (!log) Ops::storeTail(d + full, e, tail);
        sum = Ops::add(sum, e);
    }
    const float total = Ops::sumLanes(sum);

    if (log) {
        const auto logSum = Ops::log(Ops::broadcast(total));
        for (size_t i = 0; i < full; i += lanes) {
            Ops::store(d + i, softmaxLogForm<Ops>(Ops::load(s + i), mb, logSum));
        }
        if (rest != 0) {
            const auto x = Ops::loadTail(s + full, tail);
            Ops::storeTail(d + full, softmaxLogForm<Ops>(x, mb, logSum), tail);
        }
        return;
    }
    const auto inv = Ops::broadcast(1.0f / total);
    for (size_t i = 0; i < full; i += lanes) Ops::store(d + i, Ops::mul(Ops::load(d + i), inv));
    if (rest != 0) {
        const auto e = Ops::loadTail(d + full, tail);
        Ops::storeTail(d + full, Ops::mul(e, inv), tail);
    }
}

// kLanes independent softmaxes along a stride of `inner` floats, whole vectors.
template <typename Ops>
void softmaxGroupFull(float* d, const float* s, size_t extent, size_t inner, bool log) {
    auto m = Ops::lowest();
    for (size_t a = 0; a < extent; ++a) m = Ops::max(m, Ops::load(s + a * inner));
    auto sum = Ops::zero();
    for (size_t a = 0; a < extent; ++a) {
        const auto e = Ops::exp(Ops::sub(Ops::load(s + a * inner), m));
        if (!log) Ops::store(d + a * inner, e);
        sum = Ops::add(sum, e);
    }
    if (log) {
        const auto logSum = Ops::log(sum);
        for (size_t a = 0; a < extent; ++a) {
            Ops::store(d + a * inner, softmaxLogForm<Ops>(Ops::load(s + a * inner), m, logSum));
        }
        return;
    }
    const auto inv = Ops::div(Ops::broadcast(1.0f), sum);
    for (size_t a = 0; a < extent; ++a) {
        float* p = d + a * inner;
        Ops::store(p, Ops::mul(Ops::load(p), inv));
    }
}

// The same for the first `lanes` (< kLanes) positions only.
template <typename Ops>
void softmaxGroupTail(float* d, const float* s, size_t extent, size_t inner, size_t lanes,
                      bool log) {
    const auto tail = Ops::tail(static_cast<int32_t>(lanes));
    auto m = Ops::lowest();
    for (size_t a = 0; a < extent; ++a) m = Ops::max(m, Ops::loadTailLowest(s + a * inner, tail));
    auto sum = Ops::zero();
    for (size_t a = 0; a < extent; ++a) {
        const auto x = Ops::loadTail(s + a * inner, tail);
        const auto e = Ops::keepTail(Ops::exp(Ops::sub(x, m)), tail);
        if (!log) Ops::storeTail(d + a * inner, e, tail);
        sum = Ops::add(sum, e);
    }
    // Lanes past the tail sum to 0; their reciprocal or logarithm is never stored.
    if (log) {
        const auto logSum = Ops::log(sum);
        for (size_t a = 0; a < extent; ++a) {
            const auto x = Ops::loadTail(s + a * inner, tail);
            Ops::storeTail(d + a * inner, softmaxLogForm<Ops>(x, m, logSum), tail);
        }
        return;
    }
    const auto inv = Ops::div(Ops::broadcast(1.0f), sum);
    for (size_t a = 0; a < extent; ++a) {
        float* p = d + a * inner;
        Ops::storeTail(p, Ops::mul(Ops::loadTail(p, tail), inv), tail);
    }
}

template <typename Ops>
void softmaxRows(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,
                 int64_t last) {
    [[maybe_unused]] const typename Ops::Rounding rounding;
    const auto n = static_cast<size_t>(layout.extent);
    for (int64_t r = first; r < last; ++r) {
        softmaxRow<Ops>(dst + static_cast<size_t>(r) * n, src + static_cast<size_t>(r) * n, n,
                        layout.logForm);
    }
}

template <typename Ops>
void softmaxGroups(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,
                   int64_t last) {
    [[maybe_unused]] const typename Ops::Rounding rounding;
    constexpr int64_t lanes = Ops::kLanes;
    const int64_t perOuter = (layout.inner + lanes - 1) / lanes;
    const auto extent = static_cast<size_t>(layout.extent);
    const auto inner = static_cast<size_t>(layout.inner);
    for (int64_t j = first; j < last; ++j) {
        const int64_t o = j / perOuter;
        const int64_t g = j % perOuter;
        const size_t base =
            static_cast<size_t>(o) * extent * inner + static_cast<size_t>(g * lanes);
        const int64_t valid = layout.inner - g * lanes;
        if (valid >= lanes) {
            softmaxGroupFull<Ops>(dst + base, src + base, extent, inner, layout.logForm);
        } else {
            softmaxGroupTail<Ops>(dst + base, src + base, extent, inner, static_cast<size_t>(valid),
                                  layout.logForm);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd

// The two routines of a vector core's namespace over its Ops.
#define NODRA_SOFTMAX_CORE_DEFINITIONS(Ops)                                               \
    void rows(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first,   \
              int64_t last) {                                                             \
        softmaxRows<Ops>(layout, dst, src, first, last);                                  \
    }                                                                                     \
    void groups(const SoftmaxLayout& layout, float* dst, const float* src, int64_t first, \
                int64_t last) {                                                           \
        softmaxGroups<Ops>(layout, dst, src, first, last);                                \
    }
