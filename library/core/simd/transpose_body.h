// The transpose strip mover over a vector core's operations. Ops provides
//   Q                       four 32-bit words as floats
//   load(p), store(p, q)    four words at any address
//   zero(), transpose(q0, q1, q2, q3) (4 x 4, in place)
//   Tail, tail(n)           what loads and stores the first n (1 .. 3) words
//   loadTail(p, t)          those words, 0 in the others; nothing else is read
//   storeTail(p, q, t)      writes those words only
// Words are only moved, never computed on, so every bit pattern arrives as it
// was. The contract is that of transpose_tile.h. Everything here has internal
// linkage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/transpose_tile.h"

namespace nodra::core::simd {
namespace {

// Transposes `rows` (1..4) source rows of `cols` (1..4) columns at s into `cols`
// destination rows of `rows` elements at d.
template <typename Ops>
inline void transposeBlock(float* d, const float* s, size_t rows, size_t cols, size_t srcStep,
                           size_t dstStep) {
    typename Ops::Q r[4] = {Ops::zero(), Ops::zero(), Ops::zero(), Ops::zero()};
    if (cols == 4) {
        for (size_t i = 0; i < rows; ++i) r[i] = Ops::load(s + i * srcStep);
    } else {
        const auto colTail = Ops::tail(static_cast<int32_t>(cols));
        for (size_t i = 0; i < rows; ++i) r[i] = Ops::loadTail(s + i * srcStep, colTail);
    }
    Ops::transpose(r[0], r[1], r[2], r[3]);
    if (rows == 4) {
        for (size_t j = 0; j < cols; ++j) Ops::store(d + j * dstStep, r[j]);
    } else {
        const auto rowTail = Ops::tail(static_cast<int32_t>(rows));
        for (size_t j = 0; j < cols; ++j) Ops::storeTail(d + j * dstStep, r[j], rowTail);
    }
}

template <typename Ops>
void transposeTileBody(uint32_t* dst, const uint32_t* src, size_t pCount, size_t qCount,
                       size_t srcStep, size_t dstStep) {
    float* d = reinterpret_cast<float*>(dst);
    const float* s = reinterpret_cast<const float*>(src);
    for (size_t q = 0; q < qCount; q += 4) {
        const size_t rows = qCount - q < 4 ? qCount - q : 4;
        const float* srcRow = s + q * srcStep;
        float* dstCol = d + q;
        size_t p = 0;
        if (rows == 4) {
            for (; p + 4 <= pCount; p += 4) {
                auto r0 = Ops::load(srcRow + p);
                auto r1 = Ops::load(srcRow + srcStep + p);
                auto r2 = Ops::load(srcRow + 2 * srcStep + p);
                auto r3 = Ops::load(srcRow + 3 * srcStep + p);
                Ops::transpose(r0, r1, r2, r3);
                float* out = dstCol + p * dstStep;
                Ops::store(out, r0);
                Ops::store(out + dstStep, r1);
                Ops::store(out + 2 * dstStep, r2);
                Ops::store(out + 3 * dstStep, r3);
            }
        } else {
            for (; p + 4 <= pCount; p += 4) {
                transposeBlock<Ops>(dstCol + p * dstStep, srcRow + p, rows, 4, srcStep, dstStep);
            }
        }
        if (p < pCount) {
            transposeBlock<Ops>(dstCol + p * dstStep, srcRow + p, rows, pCount - p, srcStep,
                                dstStep);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
