// Two-dimensional Pack8 pooling: pools the last two axes (rows, columns) of every
// (n, c) plane eight output columns at a time (sixteen at the AVX-512 level), for
// any window at column stride 1 (any row stride) and 2 x 2 and 3 x 3 windows with
// both strides 2.
// Variants: AVX-512, AVX2 (with FMA), SSE2 and portable, one row each of
// pack8KernelTable(); the first admitted row is chosen once, at creation.
//
// Tensors: float32, rank 4 or more, dense; axis -1 columns, -2 rows, the axes
// before them are walked as (n, c) planes, which input and output must share. The
// output extents are taken as given; windows past the input only see padding.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"
#include "core/simd/pooling.h"

namespace nodra::core::simd::pooling_2d {

// What every level's kernel object shows of its state, for checks.
class Pack8 : public Pooling {
public:
    // Rebuilds the block geometry and tables when the dims of either tensor changed,
    // then computes every block on the instance's thread pool (on the calling thread
    // when the instance is gone). Raises NodraInvalidArgument for a missing or
    // non-float32 tensor, planes that differ between input and output, a window
    // larger than the padded input, or more than 2^31 - 1 blocks; NodraUnsettledShape
    // for an unsettled shape; NodraInternalLogicError "Axis is out of range." below
    // rank 4. After a failure the previous geometry and tables stay as they were.
    void run(core::Tensor* output, const core::ConstTensor* input) override = 0;

    virtual int32_t windowCase() const = 0;
    virtual int32_t blockWidth() const = 0;  // output columns per block: 8 or 16
    virtual int32_t blockCount() const = 0;
    virtual int64_t blocksPerRow() const = 0;
    virtual int64_t fullBlockEnd() const = 0;
    virtual int64_t factorRowLength() const = 0;
    // The tables of the last preparation (null until built; factors for kind 1
    // only). The validity entries are int32 at the AVX-512 and AVX2 levels, bytes at
    // the others.
    virtual const void* columnValidTable() const = 0;
    virtual const float* averageFactorTable() const = 0;
};

// 1: strideW = 1 and strideH >= 1 (any window); 2: 2 x 2 window, both strides 2; 3:
// 3 x 3 window, both strides 2; 0: none of these (such a kernel computes nothing).
int32_t pack8WindowCase(int32_t kernelH, int32_t kernelW, int32_t strideH, int32_t strideW);

// The family's levels, best first: AVX-512, AVX2 (with FMA), SSE2, portable. padsH = {top,
// bottom}, padsW = {left, right}; a null pointer reads as {0, 0}. Nothing is
// validated.
const KernelTable<Pooling2DFactory>& pack8KernelTable();

// The kernel of the first admitted level; never empty.
std::shared_ptr<Pooling> createPack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernelH, int32_t kernelW, int32_t strideH,
                                     int32_t strideW, const int32_t* padsH, const int32_t* padsW);

}  // namespace nodra::core::simd::pooling_2d
