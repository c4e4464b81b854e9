// The resampling passes of the letterbox conversion (api/letterbox.cpp): the two
// passes of the area-average reduction and the column blend of the bilinear
// enlargement, each in a portable form and an SSE2 form (letterbox_passes_sse2.cpp)
// that give the same values. Weights are fractions of 1024; every sum stays in
// 32-bit integers.
#pragma once

#include <cstdint>

namespace nodra::image {

// One source row of a vertical pass and its weight (1 to 1024).
struct WeightedRow {
    const uint8_t* row;
    uint32_t weight;
};

// The source pixels one destination column (or row) covers: the pixel at `start`
// with weight `first` when first is not 0, then `whole` pixels of weight 1024, then
// one pixel of weight `last` when last is not 0.
struct AreaSpan {
    uint32_t start;
    uint32_t first;
    uint32_t whole;
    uint32_t last;
};

// t[k] = four times the weighted average of byte k over the rows, to the nearest
// integer, for k < length; nv = 2^24 / vertical unit.
void areaVerticalPortable(const WeightedRow* rows, uint32_t count, uint32_t length, uint32_t nv,
                          uint16_t* t);
void areaVerticalSse2(const WeightedRow* rows, uint32_t count, uint32_t length, uint32_t nv,
                      uint16_t* t);

// out[j x bpp + b] = the area average of byte b over column span j, to the nearest
// integer; nh = 2^24 / horizontal unit. `t` holds (source width + 1) x bpp entries
// and `out` width x bpp + 4 bytes (four lanes are read and written at a time).
void areaHorizontalPortable(const uint16_t* t, const AreaSpan* columns, uint32_t width,
                            uint32_t bpp, uint32_t nh, uint8_t* out);
void areaHorizontalSse2(const uint16_t* t, const AreaSpan* columns, uint32_t width, uint32_t bpp,
                        uint32_t nh, uint8_t* out);

// Bilinear source position of a destination column: the pixel at `index` has
// `weight`, the pixel after it 1024 - weight; a weight of 1024 leaves it unread.
struct BilinearTap {
    uint32_t index;
    uint32_t weight;
};

// out[j x bpp + b] = (v(left) x wx + v(right) x (1024 - wx) + 2^19) >> 20 for the
// row sums v of byte b at taps[j] and the pixel after it. `vertical` holds
// (source width + 1) x bpp entries and `out` width x bpp + 4 bytes.
void bilinearColumnsPortable(const uint32_t* vertical, const BilinearTap* taps, uint32_t width,
                             uint32_t bpp, uint8_t* out);
void bilinearColumnsSse2(const uint32_t* vertical, const BilinearTap* taps, uint32_t width,
                         uint32_t bpp, uint8_t* out);

}  // namespace nodra::image
