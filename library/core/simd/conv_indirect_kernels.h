// What the indirect N-D convolution hands its instruction-set cores: the job
// record of one compute and each core's job body.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

class ActivationNormal;

// Output tiles are 4 x 4 x 4 points over the three innermost spatial axes (1 on the
// axes before them); a work item is one tile of one image and one group, items
// ordered image, group, then the tiles with the innermost axis fastest.
//
// Packed weights: per group and block of 16 output channels, taps x cg rows of 16
// floats (row t x cg + c: tap t, input channel c; lanes past the group's channels
// are 0). Packed bias: per group blocks x 16 floats.
//
// Input patch of an item: the input region its tile reads, channels last, zeros
// where it lies in the padding. Output point p, tap t and channel c read
// patch[pointOffsets[p] + tapOffsets[t] + c].
//
// Work buffer: accumulator tile (64 floats, point-major: p x 16 + lane), addend
// tile (64), the patch (patchFloats rounded up to 16), then 5 x r int64 positions.
struct IndirectJob {
    int32_t r;  // spatial axes, 3 or more; tensors have r + 2 axes
    int32_t taps, cg, mg, groups, blocks;
    int32_t patchFloats;
    int64_t itemsPerImage;
    const int64_t* inDims;  // r + 2 each; strides in elements
    const int64_t* inStrides;
    const int64_t* outDims;
    const int64_t* outStrides;
    const int64_t* addStrides;    // 0 where broadcast; null: no addend
    const int32_t* tiles;         // r: 4 on the three innermost axes, 1 before
    const int32_t* strides;       // r
    const int32_t* pads;          // r, leading
    const int32_t* extents;       // r: the patch's extent per spatial axis
    const int64_t* patchStrides;  // r + 2, channels last: [P, ..., cg, 1]
    const int32_t* tapOffsets;    // taps
    const int32_t* pointOffsets;  // 64: (depth row x 4 + height row) x 4 + point
    const float* input;
    float* output;
    const float* weights;
    const float* bias;  // null: no bias
    const float* addend;
    const ActivationNormal* normal;
};

// The work buffer's bytes for a patch of patchFloats and r spatial axes.
inline uint64_t indirectWorkBytes(int64_t patchFloats, int32_t r) {
    return (128 + static_cast<uint64_t>(patchFloats + 15) / 16 * 16) * sizeof(float) +
           5 * static_cast<uint64_t>(r) * sizeof(int64_t);
}

#define NODRA_INDIRECT_CORE_FUNCTIONS \
    void runJob(const IndirectJob& job, int32_t begin, int32_t end, void* work);

namespace indirect_nosimd {
NODRA_INDIRECT_CORE_FUNCTIONS
}
namespace indirect_sse2 {
NODRA_INDIRECT_CORE_FUNCTIONS
}
namespace indirect_avx2 {
NODRA_INDIRECT_CORE_FUNCTIONS
}
namespace indirect_avx512 {
NODRA_INDIRECT_CORE_FUNCTIONS
}

#undef NODRA_INDIRECT_CORE_FUNCTIONS

}  // namespace nodra::core::simd
