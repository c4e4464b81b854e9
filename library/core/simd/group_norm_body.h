// The group normalization loops over a vector core's operations. Ops provides
//   F, kFloats              a float vector and its lane count
//   Tail, tail(n)           what loads and stores the first n (< kFloats) lanes
//   zero(), load(p), loadTail(p, t), store(p, v), storeTail(p, v, t), broadcast(s)
//                           lanes past the tail are 0; nothing past them is touched
//   add(a, b)               a + b
//   addSquare(acc, a)       acc + a x a (fused where the level fuses)
//   affine(x, f, s)         x x f + s   (fused where the level fuses)
//   sum(F)                  the lanes' sum in the level's order
//   variance(mean, m2)      m2 - mean x mean, float and double
//   shift(bias, mean, f)    bias - mean x f
//   D, kDoubles             a double vector and its lane count (2 kDoubles <= kFloats)
//   zeroD(), widen(p)       kDoubles floats at p as doubles
//   widenTail(p, n, a, b)   the n (< 2 kDoubles) floats at p as the addends of the
//                           two accumulators; which accumulator takes a short tail
//                           is the level's (it decides the rounding), the other gets 0
//   addD(a, b), addSquareD(acc, a), sumD(D)
// Two accumulators take alternate blocks, so consecutive additions are
// independent. groupNormClampVariance serves the portable core too. Everything
// here has internal linkage.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/simd/group_norm_kernels.h"

namespace nodra::core::simd {
namespace {

// max(v, 0) with NaN kept (a NaN variance comes from NaN or infinite data).
template <typename T>
inline T groupNormClampVariance(T v) {
    return v < T(0) ? T(0) : v;
}

template <typename Ops>
GroupNormStats groupNormStatsFloat(const float* x, uint64_t n, float epsilon) {
    constexpr uint64_t w = Ops::kFloats;
    auto sumA = Ops::zero(), sumB = Ops::zero();
    auto sqA = Ops::zero(), sqB = Ops::zero();
    uint64_t i = 0;
    for (; n - i >= 2 * w; i += 2 * w) {
        const auto a = Ops::load(x + i);
        const auto b = Ops::load(x + i + w);
        sumA = Ops::add(sumA, a);
        sqA = Ops::addSquare(sqA, a);
        sumB = Ops::add(sumB, b);
        sqB = Ops::addSquare(sqB, b);
    }
    if (n - i >= w) {
        const auto a = Ops::load(x + i);
        sumA = Ops::add(sumA, a);
        sqA = Ops::addSquare(sqA, a);
        i += w;
    }
    if (i < n) {
        const auto b = Ops::loadTail(x + i, Ops::tail(static_cast<int32_t>(n - i)));
        sumB = Ops::add(sumB, b);
        sqB = Ops::addSquare(sqB, b);
    }
    const float sum = Ops::sum(Ops::add(sumA, sumB));
    const float squares = Ops::sum(Ops::add(sqA, sqB));

    const float scale = 1.0f / static_cast<float>(n);
    const float mean = sum * scale;
    const float variance = Ops::variance(mean, squares * scale);
    return {mean, 1.0f / std::sqrt(groupNormClampVariance(variance) + epsilon)};
}

template <typename Ops>
GroupNormStats groupNormStatsDouble(const float* x, uint64_t n, float epsilon) {
    constexpr uint64_t w = Ops::kDoubles;
    auto sumA = Ops::zeroD(), sumB = Ops::zeroD();
    auto sqA = Ops::zeroD(), sqB = Ops::zeroD();
    uint64_t i = 0;
    for (; n - i >= 2 * w; i += 2 * w) {
        const auto a = Ops::widen(x + i);
        const auto b = Ops::widen(x + i + w);
        sumA = Ops::addD(sumA, a);
        sqA = Ops::addSquareD(sqA, a);
        sumB = Ops::addD(sumB, b);
        sqB = Ops::addSquareD(sqB, b);
    }
    if (i < n) {
        // Adding the 0 an accumulator may get changes nothing (it never holds -0).
        auto a = Ops::zeroD(), b = Ops::zeroD();
        Ops::widenTail(x + i, static_cast<int32_t>(n - i), a, b);
        sumA = Ops::addD(sumA, a);
        sqA = Ops::addSquareD(sqA, a);
        sumB = Ops::addD(sumB, b);
        sqB = Ops::addSquareD(sqB, b);
    }
    const double sum = Ops::sumD(Ops::addD(sumA, sumB));
    const double squares = Ops::sumD(Ops::addD(sqA, sqB));

    const double scale = 1.0 / static_cast<double>(n);
    const double mean = sum * scale;
    const double variance = Ops::variance(mean, squares * scale);
    const double inv =
        1.0 / std::sqrt(groupNormClampVariance(variance) + static_cast<double>(epsilon));
    return {static_cast<float>(mean), static_cast<float>(inv)};
}

template <typename Ops>
void groupNormNormalize(float* y, const float* x, uint64_t n, GroupNormStats stats, float scale,
                        float bias) {
    constexpr uint64_t w = Ops::kFloats;
    const float f = stats.inv * scale;
    const auto fv = Ops::broadcast(f);
    const auto sv = Ops::broadcast(Ops::shift(bias, stats.mean, f));
    uint64_t i = 0;
    for (; n - i >= 2 * w; i += 2 * w) {
        const auto a = Ops::load(x + i);
        const auto b = Ops::load(x + i + w);
        Ops::store(y + i, Ops::affine(a, fv, sv));
        Ops::store(y + i + w, Ops::affine(b, fv, sv));
    }
    if (n - i >= w) {
        Ops::store(y + i, Ops::affine(Ops::load(x + i), fv, sv));
        i += w;
    }
    if (i < n) {
        const auto tail = Ops::tail(static_cast<int32_t>(n - i));
        Ops::storeTail(y + i, Ops::affine(Ops::loadTail(x + i, tail), fv, sv), tail);
    }
}

}  // namespace
}  // namespace nodra::core::simd

// The three functions of a vector core's namespace over its Ops.
#define NODRA_GROUP_NORM_CORE_DEFINITIONS(Ops)                                              \
    GroupNormStats statsFloat(const float* x, uint64_t n, float epsilon) {                  \
        return groupNormStatsFloat<Ops>(x, n, epsilon);                                     \
    }                                                                                       \
    GroupNormStats statsDouble(const float* x, uint64_t n, float epsilon) {                 \
        return groupNormStatsDouble<Ops>(x, n, epsilon);                                    \
    }                                                                                       \
    void normalize(float* y, const float* x, uint64_t n, GroupNormStats stats, float scale, \
                   float bias) {                                                            \
        groupNormNormalize<Ops>(y, x, n, stats, scale, bias);                               \
    }
