// The block Winograd convolution: two-dimensional convolutions of one group with
// kernels larger than 3x3 at strides 1, without dilation. The kernel, zero-padded
// to whole 3x3 blocks (bh x bw of them), is the sum of its blocks, block (a, b)
// reading the input shifted by 3a rows and 3b columns. Each block's shifted input
// is copied into a plane of its own ((outH + 2) x (outW + 2), zeros outside the
// input), and the copies of all blocks, stacked as bh x bw x C channels, make one
// 3x3 Winograd convolution without padding (weights [M][bh x bw x C][3][3], channel
// (a x bw + b) x C + c holding block (a, b) of channel c) that writes the output.
// The copies are the compute's scratch. Where they would hold nothing the input
// does not (readsInPlace), the Winograd object reads each block's windows from the
// input in place instead (Winograd::computeBlocks): the same values in the same
// order, no copies. The Winograd object of the same level does
// the products and takes the bias, the fused activation (PRelu included) and the
// addend as it does for its own layers.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/conv.h"

namespace nodra::core::simd {

class BlockWinograd : public Convolution2D {
public:
    // Raises NodraInvalidLayer for kernels of 3x3 or less, or a negative pad.
    virtual void init(KernelContext context, int32_t kh, int32_t kw, int32_t padTop,
                      int32_t padLeft, int32_t M, int32_t Cg) = 0;

    // True for float32 convolutions of one group with kernels above 3 on some axis,
    // strides 1, and their stacked channels within int32.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t kh, int32_t kw,
                            int32_t sh, int32_t sw, int32_t group, int32_t Cg);
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype, int32_t kh,
                                               int32_t kw, int32_t padTop, int32_t padLeft,
                                               int32_t M, int32_t Cg);
    // The plan's rule: the stacked channels are read in place from the input (no
    // copies) when every window past the copies' (outH + 2) x (outW + 2) reads only
    // positions outside the input: on each axis the map is whole tiles of 4 (and of
    // 2), or the copies reach the input's end (outH + 2 - padTop >= h: bottom pad of
    // kh - 3 or more).
    static bool readsInPlace(int64_t padTop, int64_t padLeft, int64_t h, int64_t w, int64_t outH,
                             int64_t outW);
    // The 3x3 blocks of a kernel side: (k + 2) / 3.
    static int32_t blocksOf(int32_t k) { return (k + 2) / 3; }
    // The family's levels, those of the Winograd table: AVX512, AVX2, SSE2, NOSIMD.
    using Factory = std::shared_ptr<BlockWinograd> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
