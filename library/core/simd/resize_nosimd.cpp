// Portable resize rows: the same steps as the vector cores, four floats per pass,
// product and sum rounded separately.
#include <cstddef>
#include <cstdint>

#include "core/simd/resize_internal.h"

namespace nodra::core::simd::resize_nosimd {

// Weight 1.0 gets no shortcut here, so next must hold count readable floats even then, and an
// infinity or NaN in it reaches dst.
void verticalRow(float* dst, const float* cur, const float* next, float weight, size_t count) {
    size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        for (size_t k = 0; k < 4; ++k) dst[c + k] = next[c + k] + (cur[c + k] - next[c + k]) * weight;
    }
    for (; c < count; ++c) dst[c] = next[c] + (cur[c] - next[c]) * weight;
}

void interleaveStrip(float* quads, const float* strip, size_t padded) {
    // With padded = 8, column 5 of row 2 moves from strip[21] to quads[22].
    for (size_t c = 0; c < padded; ++c) {
        for (size_t k = 0; k < 4; ++k) quads[4 * c + k] = strip[k * padded + c];
    }
}

void horizontalRows(float* out, size_t outStride, size_t rows, const float* quads,
                    const InterpEntry* columns, size_t begin, size_t end) {
    for (size_t x = begin; x < end; ++x) {
        const InterpEntry f = columns[x];
        const float* cur = quads + 4 * static_cast<size_t>(f.index);
        float lanes[4];
        // The comparison is exact because such an entry may sit on the last input column, where no
        // next quad exists to read.
        if (f.weight == 1.0f) {
            for (size_t k = 0; k < 4; ++k) lanes[k] = cur[k];
        } else {
            const float* next = cur + 4;
            for (size_t k = 0; k < 4; ++k) lanes[k] = next[k] + (cur[k] - next[k]) * f.weight;
        }
        // All four lanes are computed, but a strip with fewer rows stores only its own.
        for (size_t k = 0; k < rows; ++k) out[k * outStride + x] = lanes[k];
    }
}

// Integer copies keep NaN bit patterns; dst must not overlap src, since doubling forwards would
// overwrite words still to be read.
void duplicateWords(uint32_t* dst, const uint32_t* src, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[2 * i] = src[i];
        dst[2 * i + 1] = src[i];
    }
}

}  // namespace nodra::core::simd::resize_nosimd
