// The items of the transpose family, shared by the device kernels (transpose.cu)
// and the host launchers (host/transpose.cpp). Axes are numbered innermost first
// (0 = x, 1 = y, 2 = z, 3 = w); output axis k runs along input axis perm[k].
//   transposeItem: the gather, one output element each, for permutations that keep
//     the innermost axis (reads and writes both run along axis 0);
//   transposeTileItem: one element of a 16 x 16 tile whose threads along x read
//     consecutive input elements (input axis 0) and whose threads along y write
//     consecutive output elements, for permutations that move the innermost axis.
//     Threads past an edge are clamped onto the last element and write it again
//     with the same value, so there is no bounds branch.
// Index arithmetic is 64-bit. Elements are moved unchanged (the half build copies
// 16-bit patterns).
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// Four strides in elements, indexed by axis.
struct TransposeStrides {
    uint64_t axis[4];
};

// The records of the tile kernel. j is the output axis that runs along input axis 0,
// o0 < o1 the two other output axes of 1..3.
struct TransposeTiles {
    uint64_t extentO0;       // output extent of o0
    uint64_t extentU;        // output extent of j (the input's innermost extent)
    uint64_t extentV;        // output extent of axis 0
    uint64_t tilesPerSlice;  // ceil(U / edge) * ceil(V / edge)
    uint64_t blocks;         // tilesPerSlice * extent of o0 * extent of o1
    // Input strides of input axes 0, perm[0], perm[o0], perm[o1].
    TransposeStrides source;
    // Output strides of output axes j, 0, o0, o1.
    TransposeStrides output;
};

constexpr unsigned kTransposeTileEdge = 16;

// Output element i: its coordinates from the dense output strides, its source from
// `source` (field k: the input stride of input axis perm[k]).
template <typename E>
NODRA_HD inline void transposeItem(uint64_t i, const E* input, E* output,
                                   const TransposeStrides& source,
                                   const TransposeStrides& strides) {
    const uint64_t* s = strides.axis;
    const uint64_t c3 = i / s[3], c2 = i % s[3] / s[2], c1 = i % s[2] / s[1], c0 = i % s[1];
    output[i] = input[c0 * source.axis[0] + c1 * source.axis[1] + c2 * source.axis[2] +
                      c3 * source.axis[3]];
}

// Thread (tx, ty) of tile block `block`.
template <typename E>
NODRA_HD inline void transposeTileItem(uint64_t block, unsigned tx, unsigned ty, const E* input,
                                       E* output, const TransposeTiles& t) {
    const uint64_t tile = block % t.tilesPerSlice, slice = block / t.tilesPerSlice;
    const uint64_t tilesU = (t.extentU + kTransposeTileEdge - 1) / kTransposeTileEdge;
    const uint64_t s0 = slice % t.extentO0, s1 = slice / t.extentO0;
    uint64_t u = tile % tilesU * kTransposeTileEdge + tx;
    uint64_t v = tile / tilesU * kTransposeTileEdge + ty;
    u = u < t.extentU ? u : t.extentU - 1;
    v = v < t.extentV ? v : t.extentV - 1;
    const uint64_t* a = t.source.axis;
    const uint64_t* b = t.output.axis;
    output[s0 * b[2] + s1 * b[3] + u * b[0] + v * b[1]] =
        input[s0 * a[2] + s1 * a[3] + u * a[0] + v * a[1]];
}

}  // namespace nodra::dnn::cuda::kernels
