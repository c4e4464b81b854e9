// The resize row routines over a vector core's operations. Ops provides
//   V, kLanes               a float vector of the row passes and its lane count
//   Tail, tail(n)           what loads and stores the first n (1 .. kLanes) lanes
//   load(p), store(p, v), loadTail(p, t) (0 in the other lanes), storeTail(p, v, t)
//   broadcast(s)
//   lerp(cur, next, w)      next + (cur - next) x w (fused where the level fuses)
//   duplicate(v, a, b)      a, b = v0 v0 v1 v1 ... (2 kLanes words, a the first half)
//   Q                       four floats: a quad of the horizontal pass
//   loadQuad(p), storeQuad(p, q) on 16-byte aligned floats, storeQuadU(p, q) on any
//   zeroQuad(), transpose(q0, q1, q2, q3) (4 x 4, in place)
//   lerpQuad(cur, next, w)  as lerp
//   QTail, quadTail(n), storeQuadTail(p, q, t) for the first n (1 .. 3) floats
// The routines' contracts are those of resize_internal.h. Everything here has
// internal linkage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/resize_internal.h"

namespace nodra::core::simd {
namespace {

template <typename Ops>
void resizeVerticalRow(float* dst, const float* cur, const float* next, float weight,
                       size_t count) {
    constexpr size_t lanes = Ops::kLanes;
    const auto w = Ops::broadcast(weight);
    size_t c = 0;
    for (; c + lanes <= count; c += lanes) {
        Ops::store(dst + c, Ops::lerp(Ops::load(cur + c), Ops::load(next + c), w));
    }
    if (c < count) {
        const auto tail = Ops::tail(static_cast<int32_t>(count - c));
        const auto v = Ops::lerp(Ops::loadTail(cur + c, tail), Ops::loadTail(next + c, tail), w);
        Ops::storeTail(dst + c, v, tail);
    }
}

template <typename Ops>
void resizeInterleaveStrip(float* quads, const float* strip, size_t padded) {
    for (size_t c = 0; c < padded; c += 4) {
        auto r0 = Ops::loadQuad(strip + c);
        auto r1 = Ops::loadQuad(strip + padded + c);
        auto r2 = Ops::loadQuad(strip + 2 * padded + c);
        auto r3 = Ops::loadQuad(strip + 3 * padded + c);
        Ops::transpose(r0, r1, r2, r3);
        float* q = quads + 4 * c;
        Ops::storeQuad(q, r0);
        Ops::storeQuad(q + 4, r1);
        Ops::storeQuad(q + 8, r2);
        Ops::storeQuad(q + 12, r3);
    }
}

// The four lanes of output column f: quad f.index, or its interpolation with
// the next quad.
template <typename Ops>
inline typename Ops::Q resizeColumn(const float* quads, const InterpEntry& f) {
    const float* cur = quads + 4 * static_cast<size_t>(f.index);
    const auto a = Ops::loadQuad(cur);
    if (f.weight == 1.0f) return a;
    return Ops::lerpQuad(a, Ops::loadQuad(cur + 4), f.weight);
}

template <typename Ops>
void resizeHorizontalRows(float* out, size_t outStride, size_t rows, const float* quads,
                          const InterpEntry* columns, size_t begin, size_t end) {
    size_t x = begin;
    if (rows == 4) {
        for (; x + 4 <= end; x += 4) {
            auto v0 = resizeColumn<Ops>(quads, columns[x]);
            auto v1 = resizeColumn<Ops>(quads, columns[x + 1]);
            auto v2 = resizeColumn<Ops>(quads, columns[x + 2]);
            auto v3 = resizeColumn<Ops>(quads, columns[x + 3]);
            Ops::transpose(v0, v1, v2, v3);
            Ops::storeQuadU(out + x, v0);
            Ops::storeQuadU(out + outStride + x, v1);
            Ops::storeQuadU(out + 2 * outStride + x, v2);
            Ops::storeQuadU(out + 3 * outStride + x, v3);
        }
    } else {
        for (; x + 4 <= end; x += 4) {
            auto v0 = resizeColumn<Ops>(quads, columns[x]);
            auto v1 = resizeColumn<Ops>(quads, columns[x + 1]);
            auto v2 = resizeColumn<Ops>(quads, columns[x + 2]);
            auto v3 = resizeColumn<Ops>(quads, columns[x + 3]);
            Ops::transpose(v0, v1, v2, v3);
            const typename Ops::Q lanes[4] = {v0, v1, v2, v3};
            for (size_t k = 0; k < rows; ++k) Ops::storeQuadU(out + k * outStride + x, lanes[k]);
        }
    }
    if (x < end) {
        const size_t m = end - x;
        typename Ops::Q v[4] = {Ops::zeroQuad(), Ops::zeroQuad(), Ops::zeroQuad(), Ops::zeroQuad()};
        for (size_t j = 0; j < m; ++j) v[j] = resizeColumn<Ops>(quads, columns[x + j]);
        Ops::transpose(v[0], v[1], v[2], v[3]);
        const auto tail = Ops::quadTail(static_cast<int32_t>(m));
        for (size_t k = 0; k < rows; ++k) Ops::storeQuadTail(out + k * outStride + x, v[k], tail);
    }
}

template <typename Ops>
void resizeDuplicateWords(uint32_t* dst, const uint32_t* src, size_t count) {
    constexpr size_t lanes = Ops::kLanes;
    auto* d = reinterpret_cast<float*>(dst);
    const auto* s = reinterpret_cast<const float*>(src);
    size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        typename Ops::V first, second;
        Ops::duplicate(Ops::load(s + i), first, second);
        Ops::store(d + 2 * i, first);
        Ops::store(d + 2 * i + lanes, second);
    }
    if (i < count) {
        const size_t rest = count - i;
        typename Ops::V first, second;
        Ops::duplicate(Ops::loadTail(s + i, Ops::tail(static_cast<int32_t>(rest))), first, second);
        const size_t words = 2 * rest;
        const size_t firstWords = words < lanes ? words : lanes;
        Ops::storeTail(d + 2 * i, first, Ops::tail(static_cast<int32_t>(firstWords)));
        if (words > lanes) {
            Ops::storeTail(d + 2 * i + lanes, second,
                           Ops::tail(static_cast<int32_t>(words - lanes)));
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd

// The four routines of a vector core's namespace over its Ops.
#define NODRA_RESIZE_CORE_DEFINITIONS(Ops)                                             \
    void verticalRow(float* dst, const float* cur, const float* next, float weight,    \
                     size_t count) {                                                   \
        resizeVerticalRow<Ops>(dst, cur, next, weight, count);                         \
    }                                                                                  \
    void interleaveStrip(float* quads, const float* strip, size_t padded) {            \
        resizeInterleaveStrip<Ops>(quads, strip, padded);                              \
    }                                                                                  \
    void horizontalRows(float* out, size_t outStride, size_t rows, const float* quads, \
                        const InterpEntry* columns, size_t begin, size_t end) {        \
        resizeHorizontalRows<Ops>(out, outStride, rows, quads, columns, begin, end);   \
    }                                                                                  \
    void duplicateWords(uint32_t* dst, const uint32_t* src, size_t count) {            \
        resizeDuplicateWords<Ops>(dst, src, count);                                    \
    }
