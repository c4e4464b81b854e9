// The resampling passes of the letterbox conversion (api/letterbox.cpp): the two
// passes of the area-average reduction and the row blend of the bilinear
// enlargement, each in a portable form and an SSE2 form (letterbox_passes_sse2.cpp)
// that give the same values, and the bytes-to-float mapping of a colour plane. Weights are
// fractions of 1024; every sum stays in 32-bit integers.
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

// out[j] = (top[j] x wy + bottom[j] x (1024 - wy) + 2^19) >> 20 for j < width: the
// vertical blend of two rows of column sums (each a source row's pixels blended at
// the taps, at most 255 x 1024). With wy = 1024 bottom is not read.
void bilinearBlendPortable(const uint32_t* top, const uint32_t* bottom, uint32_t wy, uint32_t width,
                           uint8_t* out);
void bilinearBlendSse2(const uint32_t* top, const uint32_t* bottom, uint32_t wy, uint32_t width,
                       uint8_t* out);

// out[j] = float(bytes[j]) x scale + offset for j < count, in single precision (a
// product, then a sum), as the per-byte value tables compute it.
void bytesToFloatPortable(const uint8_t* bytes, uint32_t count, float scale, float offset,
                          float* out);
void bytesToFloatSse2(const uint8_t* bytes, uint32_t count, float scale, float offset, float* out);

}  // namespace nodra::image
