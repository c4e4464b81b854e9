// What part of a PRelu block lies inside the slope's extent, and the element-by-
// element walk over it. Internal linkage: every instruction-set unit that includes
// this gets its own copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/activation_kernels.h"

namespace nodra::core::simd {
namespace {

// How many of `size` consecutive positions from `start` lie inside a slope axis of
// the given extent; an axis of extent 1 is broadcast and takes every position.
inline int32_t preluExtentCount(int32_t extent, int32_t start, int32_t size) {
    if (extent == 1) {
        return size;
    }
    if (start < 0 || start >= extent) {
        return 0;
    }
    return static_cast<int64_t>(start) + size <= extent ? size : extent - start;
}

// The number of blocks from channel c on that the slope covers: all of them when
// the slope broadcasts over batch and channel, none for a batch index or first
// channel outside the slope.
inline int32_t preluBlockCount(const PReluLayout& s, int32_t n, int32_t c, int32_t count) {
    if (count <= 0 || (s.slopeBatch != 1 && (n < 0 || n >= s.slopeBatch))) {
        return 0;
    }
    if (s.slopeChannels == 1) {
        return count;
    }
    if (c < 0 || c >= s.slopeChannels) {
        return 0;
    }
    return static_cast<int64_t>(c) + count <= s.slopeChannels ? count : s.slopeChannels - c;
}

// Offset of the slope of block (n, c) at position (0, 0).
inline size_t preluBlockBase(const PReluLayout& s, int32_t n, int32_t c) {
    return static_cast<size_t>(static_cast<uint32_t>(n)) * s.pitchN +
           static_cast<size_t>(static_cast<uint32_t>(c)) * s.pitchC;
}

inline size_t preluPositionOffset(const PReluLayout& s, int32_t y, int32_t x) {
    return static_cast<size_t>(static_cast<uint32_t>(y)) * s.pitchH +
           static_cast<size_t>(static_cast<uint32_t>(x)) * s.pitchW;
}

// A span of `length` plane positions from (y, x) in a plane of the given width:
// `first` positions from (y, x), then `full` whole rows from (y + 1, 0), then `last`
// positions from (y + full + 1, 0); rows at or past the slope's height are cut off.
struct PReluSpanExtent {
    int32_t first = 0;
    int32_t full = 0;
    int32_t last = 0;
    int32_t width = 0;
    // Positions processed, all consecutive in the block.
    int32_t total() const { return first + full * width + last; }
};

// False when no position of the span is inside the slope (or the arguments do not
// describe a position of the plane).
inline bool preluSpanExtent(const PReluLayout& s, int32_t y, int32_t x, int32_t width,
                            int32_t length, PReluSpanExtent& out) {
    if (length <= 0 || width <= 0 || x < 0 || x >= width || y < 0) {
        return false;
    }
    if (s.slopeHeight != 1 && y >= s.slopeHeight) {
        return false;
    }
    out.width = width;
    if (width - x < length) {
        out.first = width - x;
        out.last = (x - width + length) % width;
    } else {
        out.first = length;
        out.last = 0;
    }
    out.full = (length - out.last - out.first) / width;
    if (s.slopeHeight != 1 && static_cast<int64_t>(y) + out.full + 1 >= s.slopeHeight) {
        out.full = s.slopeHeight - y - 1;
        out.last = 0;
    }
    return true;
}

// Element by element over `count` positions of row y from column x (data
// consecutive), skipping columns outside the slope's width.
template <typename Rule>
inline void preluRowScalar(float* data, const float* slope, const PReluLayout& s, int32_t y,
                           int32_t x, int32_t count, const Rule& rule) {
    for (int32_t j = 0; j < count; ++j) {
        const int32_t column = x + j;
        if (s.slopeWidth != 1 && column >= s.slopeWidth) {
            return;
        }
        data[j] = rule(data[j], slope[preluPositionOffset(s, y, column)]);
    }
}

// The span walked row by row, element by element.
template <typename Rule>
inline void preluSpanScalar(const PReluBlocks& b, const PReluLayout& s, int32_t y, int32_t x,
                            int32_t width, int32_t length, const Rule& rule) {
    PReluSpanExtent e;
    if (!preluSpanExtent(s, y, x, width, length, e)) {
        return;
    }
    const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
    for (int32_t k = 0; k < blocks; ++k) {
        float* d = b.data + static_cast<size_t>(k) * static_cast<size_t>(length);
        const float* slope = s.slopeData + preluBlockBase(s, b.n, b.c + k);
        preluRowScalar(d, slope, s, y, x, e.first, rule);
        d += e.first;
        for (int32_t r = 1; r <= e.full; ++r) {
            preluRowScalar(d, slope, s, y + r, 0, width, rule);
            d += width;
        }
        preluRowScalar(d, slope, s, y + e.full + 1, 0, e.last, rule);
    }
}

// A tile of rows x cols positions from (y, x), element by element. Inside each
// block of blockFloats floats the tile's row r starts at colOffset + r * rowStride.
template <typename Rule>
inline void preluTileScalar(const PReluBlocks& b, const PReluLayout& s, int32_t y, int32_t x,
                            int32_t rows, int32_t cols, int32_t blockFloats, int32_t rowStride,
                            int32_t colOffset, const Rule& rule) {
    const int32_t rowsIn = preluExtentCount(s.slopeHeight, y, rows);
    const int32_t colsIn = preluExtentCount(s.slopeWidth, x, cols);
    if (rowsIn <= 0 || colsIn <= 0) {
        return;
    }
    const int32_t blocks = preluBlockCount(s, b.n, b.c, b.count);
    for (int32_t k = 0; k < blocks; ++k) {
        float* d = b.data + static_cast<size_t>(k) * static_cast<size_t>(blockFloats) + colOffset;
        const float* slope = s.slopeData + preluBlockBase(s, b.n, b.c + k);
        for (int32_t r = 0; r < rowsIn; ++r) {
            preluRowScalar(d + static_cast<size_t>(r) * static_cast<size_t>(rowStride), slope, s,
                           y + r, x, colsIn, rule);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
