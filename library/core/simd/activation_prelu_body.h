// The positional PRelu loops over a level's Ops. Ops provides
//   rule(v, slope)         the level's scalar PRelu of one value
//   kVector                false: every block element by element with rule (nothing
//                          below is needed); true: vectors of kWidth floats
//   V, kWidth, set1(f), loadu(p), storeu(p, v)
//   prelu(v, slope)        the level's PRelu of a vector
//   loadFirst(p, n)        the first n floats from p, the other lanes 0 (n <= 0: all
//                          0); reads only those n
//   applyTail(d, n, slope) PRelu of the first n (1 .. kWidth - 1) floats at d; no
//                          other memory is touched
//   apply4(d, slope, n)    PRelu of the four floats at d with the first n values
//                          from slope, the other lanes with slope 0
// Per call one of three paths: one slope value per block (per-channel slope), one
// per tile row (slope width 1), or contiguous slope rows loaded as vectors, with
// partial loads for the lanes past the slope's width. Those lanes get a slope of 0,
// so the overhang of a tile may be written; positions outside the slope's rows are
// never touched. Everything else goes element by element.
// Internal linkage: each translation unit, whatever its instruction-set flags, gets
// its own copy, and nothing here instantiates library templates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_prelu_extent.h"

namespace nodra::core::simd {
namespace {

template <typename Ops>
struct PReluScalarRule {
    float operator()(float v, float slope) const { return Ops::rule(v, slope); }
};

// count consecutive floats with one slope value.
template <typename Ops>
inline void preluBroadcast(float* d, int32_t count, float slopeValue) {
    const typename Ops::V slope = Ops::set1(slopeValue);
    int32_t i = 0;
    for (; i + Ops::kWidth <= count; i += Ops::kWidth) {
        Ops::storeu(d + i, Ops::prelu(Ops::loadu(d + i), slope));
    }
    if (i < count) {
        Ops::applyTail(d + i, count - i, slope);
    }
}

// count consecutive floats with as many consecutive slope values.
template <typename Ops>
inline void preluContiguous(float* d, const float* slope, int32_t count) {
    int32_t i = 0;
    for (; i + Ops::kWidth <= count; i += Ops::kWidth) {
        Ops::storeu(d + i, Ops::prelu(Ops::loadu(d + i), Ops::loadu(slope + i)));
    }
    if (i < count) {
        Ops::applyTail(d + i, count - i, Ops::loadFirst(slope + i, count - i));
    }
}

// A whole tile row of cols floats whose first colsIn slope values start at slope.
template <typename Ops>
inline void preluTileRow(float* d, const float* slope, int32_t cols, int32_t colsIn) {
    if (cols == 8) {
        for (int32_t j = 0; j < 8; j += Ops::kWidth) {
            Ops::storeu(d + j,
                        Ops::prelu(Ops::loadu(d + j), Ops::loadFirst(slope + j, colsIn - j)));
        }
    } else if (cols == 4) {
        Ops::apply4(d, slope, colsIn);
    } else {
        preluContiguous<Ops>(d, slope, colsIn);
    }
}

template <typename Ops>
void preluApplyTile(const PReluBlocks& b, const PReluLayout& s, int32_t y, int32_t x,
                    int32_t rows, int32_t cols) {
    const PReluScalarRule<Ops> rule;
    if constexpr (!Ops::kVector) {
        preluTileScalar(b, s, y, x, rows, cols, rows * cols, cols, 0, rule);
    } else {
        const int32_t rowsIn = preluExtentCount(s.slopeHeight, y, rows);
        const int32_t colsIn = preluExtentCount(s.slopeWidth, x, cols);
        if (rowsIn <= 0 || colsIn <= 0) {
            return;
        }
        const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
        const size_t blockFloats = static_cast<size_t>(rows) * static_cast<size_t>(cols);
        if (s.slopeHeight == 1 && s.slopeWidth == 1) {
            for (int32_t k = 0; k < blocks; ++k) {
                preluBroadcast<Ops>(b.data + k * blockFloats, rows * cols,
                                    s.slopeData[preluBlockBase(s, b.n, b.c + k)]);
            }
        } else if (s.slopeWidth == 1) {
            for (int32_t k = 0; k < blocks; ++k) {
                const float* slope = s.slopeData + preluBlockBase(s, b.n, b.c + k);
                for (int32_t r = 0; r < rowsIn; ++r) {
                    preluBroadcast<Ops>(b.data + k * blockFloats + static_cast<size_t>(r) * cols,
                                        cols, slope[preluPositionOffset(s, y + r, 0)]);
                }
            }
        } else if (s.pitchW == 1) {
            for (int32_t k = 0; k < blocks; ++k) {
                const float* slope = s.slopeData + preluBlockBase(s, b.n, b.c + k);
                for (int32_t r = 0; r < rowsIn; ++r) {
                    preluTileRow<Ops>(b.data + k * blockFloats + static_cast<size_t>(r) * cols,
                                      slope + preluPositionOffset(s, y + r, x), cols, colsIn);
                }
            }
        } else {
            preluTileScalar(b, s, y, x, rows, cols, rows * cols, cols, 0, rule);
        }
    }
}

template <typename Ops>
void preluApplyTwoTiles2x2(const PReluBlocks& b, const PReluLayout& s, int32_t yA, int32_t xA,
                           int32_t yB, int32_t xB) {
    const PReluScalarRule<Ops> rule;
    if constexpr (!Ops::kVector) {
        preluTileScalar(b, s, yA, xA, 2, 2, 8, 4, 0, rule);
        preluTileScalar(b, s, yB, xB, 2, 2, 8, 4, 2, rule);
    } else {
        const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
        if (s.slopeHeight == 1 && s.slopeWidth == 1) {
            for (int32_t k = 0; k < blocks; ++k) {
                preluBroadcast<Ops>(b.data + static_cast<size_t>(k) * 8, 8,
                                    s.slopeData[preluBlockBase(s, b.n, b.c + k)]);
            }
            return;
        }
        if (s.slopeWidth != 1 && s.pitchW != 1) {
            preluTileScalar(b, s, yA, xA, 2, 2, 8, 4, 0, rule);
            preluTileScalar(b, s, yB, xB, 2, 2, 8, 4, 2, rule);
            return;
        }
        const int32_t rowsA = preluExtentCount(s.slopeHeight, yA, 2);
        const int32_t colsA = preluExtentCount(s.slopeWidth, xA, 2);
        const int32_t rowsB = preluExtentCount(s.slopeHeight, yB, 2);
        const int32_t colsB = preluExtentCount(s.slopeWidth, xB, 2);
        for (int32_t k = 0; k < blocks; ++k) {
            const float* slope = s.slopeData + preluBlockBase(s, b.n, b.c + k);
            for (int32_t r = 0; r < 2; ++r) {
                // Lanes 0, 1 from tile A, lanes 2, 3 from tile B; 0 where a tile has no
                // position inside the slope.
                alignas(16) float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                bool any = false;
                if (r < rowsA) {
                    for (int32_t j = 0; j < colsA; ++j) {
                        lanes[j] = slope[preluPositionOffset(s, yA + r, xA + j)];
                    }
                    any = colsA > 0;
                }
                if (r < rowsB) {
                    for (int32_t j = 0; j < colsB; ++j) {
                        lanes[2 + j] = slope[preluPositionOffset(s, yB + r, xB + j)];
                    }
                    any = any || colsB > 0;
                }
                if (any) {
                    Ops::apply4(b.data + static_cast<size_t>(k) * 8 + r * 4, lanes, 4);
                }
            }
        }
    }
}

template <typename Ops>
void preluApplySpan(const PReluBlocks& b, const PReluLayout& s, int32_t y, int32_t x,
                    int32_t width, int32_t length) {
    const PReluScalarRule<Ops> rule;
    if constexpr (Ops::kVector) {
        if (s.slopeHeight == 1 && s.slopeWidth == 1) {
            const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
            for (int32_t k = 0; k < blocks; ++k) {
                preluBroadcast<Ops>(b.data + static_cast<size_t>(k) * length, length,
                                    s.slopeData[preluBlockBase(s, b.n, b.c + k)]);
            }
            return;
        }
        // Dense slope rows of the plane's width: the span is contiguous in the slope too.
        if (s.slopeWidth > 1 && s.pitchW == 1 &&
            s.pitchH == static_cast<uint32_t>(s.slopeWidth) && width == s.slopeWidth) {
            PReluSpanExtent e;
            if (!preluSpanExtent(s, y, x, width, length, e)) {
                return;
            }
            const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
            for (int32_t k = 0; k < blocks; ++k) {
                preluContiguous<Ops>(b.data + static_cast<size_t>(k) * length,
                                     s.slopeData + preluBlockBase(s, b.n, b.c + k) +
                                         preluPositionOffset(s, y, x),
                                     e.total());
            }
            return;
        }
    }
    preluSpanScalar(b, s, y, x, width, length, rule);
}

}  // namespace
}  // namespace nodra::core::simd

// The level's three loops over its Ops (in the level's namespace).
#define NODRA_DEFINE_PRELU_KERNELS(Ops)                                                     \
    void applyTile(const PReluBlocks& blocks, const PReluLayout& slope, int32_t y,          \
                   int32_t x, int32_t rows, int32_t cols) {                                 \
        preluApplyTile<Ops>(blocks, slope, y, x, rows, cols);                               \
    }                                                                                       \
    void applyTwoTiles2x2(const PReluBlocks& blocks, const PReluLayout& slope, int32_t yA,  \
                          int32_t xA, int32_t yB, int32_t xB) {                             \
        preluApplyTwoTiles2x2<Ops>(blocks, slope, yA, xA, yB, xB);                          \
    }                                                                                       \
    void applySpan(const PReluBlocks& blocks, const PReluLayout& slope, int32_t y,          \
                   int32_t x, int32_t width, int32_t length) {                              \
        preluApplySpan<Ops>(blocks, slope, y, x, width, length);                            \
    }
