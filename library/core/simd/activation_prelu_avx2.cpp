// 8-lane positional PRelu: negative values times the slope, everything else kept.
// Per call one of three paths: one slope value per block (per-channel slope), one
// per tile row (slope width 1), or contiguous slope rows loaded as vectors, with
// masked loads for the lanes past the slope's width. Those lanes get a slope of 0,
// so the overhang of a tile may be written; positions outside the slope's rows are
// never touched.
#include <immintrin.h>

#include <cstddef>

#include "core/simd/activation_kernels.h"
#include "core/simd/activation_loop_avx2.h"
#include "core/simd/activation_prelu_extent.h"

namespace nodra::core::simd::avx2 {

namespace {

struct ScalarRule {
    float operator()(float v, float slope) const { return v < 0.0f ? v * slope : v; }
};

inline __m256 prelu8(__m256 v, __m256 slope) {
    const __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
    return _mm256_blendv_ps(v, _mm256_mul_ps(v, slope), negative);
}

inline __m128 prelu4(__m128 v, __m128 slope) {
    const __m128 negative = _mm_cmp_ps(v, _mm_setzero_ps(), _CMP_LT_OQ);
    return _mm_blendv_ps(v, _mm_mul_ps(v, slope), negative);
}

// The first n (0 .. 8) floats at p, the other lanes 0; reads only those n.
inline __m256 loadFirst8(const float* p, int32_t n) {
    return n >= 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, firstLanesMask(n));
}

inline __m128 loadFirst4(const float* p, int32_t n) {
    return n >= 4 ? _mm_loadu_ps(p)
                  : _mm_maskload_ps(p, _mm256_castsi256_si128(firstLanesMask(n)));
}

// count consecutive floats with one slope value.
inline void applyBroadcast(float* d, int32_t count, float slopeValue) {
    const __m256 slope = _mm256_set1_ps(slopeValue);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(d + i, prelu8(_mm256_loadu_ps(d + i), slope));
    }
    if (i < count) {
        const __m256i mask = firstLanesMask(count - i);
        _mm256_maskstore_ps(d + i, mask, prelu8(_mm256_maskload_ps(d + i, mask), slope));
    }
}

// count consecutive floats with as many consecutive slope values.
inline void applyContiguous(float* d, const float* slope, int32_t count) {
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm256_storeu_ps(d + i, prelu8(_mm256_loadu_ps(d + i), _mm256_loadu_ps(slope + i)));
    }
    if (i < count) {
        const __m256i mask = firstLanesMask(count - i);
        const __m256 v = _mm256_maskload_ps(d + i, mask);
        _mm256_maskstore_ps(d + i, mask, prelu8(v, _mm256_maskload_ps(slope + i, mask)));
    }
}

// A whole tile row of cols floats whose first colsIn slope values start at slope.
inline void applyTileRow(float* d, const float* slope, int32_t cols, int32_t colsIn) {
    if (cols == 8) {
        _mm256_storeu_ps(d, prelu8(_mm256_loadu_ps(d), loadFirst8(slope, colsIn)));
    } else if (cols == 4) {
        _mm_storeu_ps(d, prelu4(_mm_loadu_ps(d), loadFirst4(slope, colsIn)));
    } else {
        applyContiguous(d, slope, colsIn);
    }
}

}  // namespace

void applyPReluTile(const PReluBlocks& b, const PReluLayout& s, int32_t y, int32_t x,
                    int32_t rows, int32_t cols) {
    const int32_t rowsIn = preluExtentCount(s.slopeHeight, y, rows);
    const int32_t colsIn = preluExtentCount(s.slopeWidth, x, cols);
    if (rowsIn <= 0 || colsIn <= 0) {
        return;
    }
    const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
    const size_t blockFloats = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    if (s.slopeHeight == 1 && s.slopeWidth == 1) {
        for (int32_t k = 0; k < blocks; ++k) {
            applyBroadcast(b.data + k * blockFloats, rows * cols,
                           s.slopeData[preluBlockBase(s, b.n, b.c + k)]);
        }
    } else if (s.slopeWidth == 1) {
        for (int32_t k = 0; k < blocks; ++k) {
            const float* slope = s.slopeData + preluBlockBase(s, b.n, b.c + k);
            for (int32_t r = 0; r < rowsIn; ++r) {
                applyBroadcast(b.data + k * blockFloats + static_cast<size_t>(r) * cols, cols,
                               slope[preluPositionOffset(s, y + r, 0)]);
            }
        }
    } else if (s.pitchW == 1) {
        for (int32_t k = 0; k < blocks; ++k) {
            const float* slope = s.slopeData + preluBlockBase(s, b.n, b.c + k);
            for (int32_t r = 0; r < rowsIn; ++r) {
                applyTileRow(b.data + k * blockFloats + static_cast<size_t>(r) * cols,
                             slope + preluPositionOffset(s, y + r, x), cols, colsIn);
            }
        }
    } else {
        preluTileScalar(b, s, y, x, rows, cols, rows * cols, cols, 0, ScalarRule());
    }
}

void applyPReluTwoTiles2x2(const PReluBlocks& b, const PReluLayout& s, int32_t yA, int32_t xA,
                           int32_t yB, int32_t xB) {
    const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
    if (s.slopeHeight == 1 && s.slopeWidth == 1) {
        for (int32_t k = 0; k < blocks; ++k) {
            applyBroadcast(b.data + static_cast<size_t>(k) * 8, 8, s.slopeData[preluBlockBase(s, b.n, b.c + k)]);
        }
        return;
    }
    if (s.slopeWidth != 1 && s.pitchW != 1) {
        preluTileScalar(b, s, yA, xA, 2, 2, 8, 4, 0, ScalarRule());
        preluTileScalar(b, s, yB, xB, 2, 2, 8, 4, 2, ScalarRule());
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
                float* d = b.data + static_cast<size_t>(k) * 8 + r * 4;
                _mm_storeu_ps(d, prelu4(_mm_loadu_ps(d), _mm_load_ps(lanes)));
            }
        }
    }
}

void applyPReluSpan(const PReluBlocks& b, const PReluLayout& s, int32_t y, int32_t x,
                    int32_t width, int32_t length) {
    if (s.slopeHeight == 1 && s.slopeWidth == 1) {
        const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
        for (int32_t k = 0; k < blocks; ++k) {
            applyBroadcast(b.data + static_cast<size_t>(k) * length, length,
                           s.slopeData[preluBlockBase(s, b.n, b.c + k)]);
        }
        return;
    }
    // Dense slope rows of the plane's width: the span is contiguous in the slope too.
    if (s.slopeWidth > 1 && s.pitchW == 1 && s.pitchH == static_cast<uint32_t>(s.slopeWidth) &&
        width == s.slopeWidth) {
        PReluSpanExtent e;
        if (!preluSpanExtent(s, y, x, width, length, e)) {
            return;
        }
        const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
        for (int32_t k = 0; k < blocks; ++k) {
            applyContiguous(b.data + static_cast<size_t>(k) * length,
                            s.slopeData + preluBlockBase(s, b.n, b.c + k) +
                                preluPositionOffset(s, y, x),
                            e.total());
        }
        return;
    }
    preluSpanScalar(b, s, y, x, width, length, ScalarRule());
}

}  // namespace nodra::core::simd::avx2
