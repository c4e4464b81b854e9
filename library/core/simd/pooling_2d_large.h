// Two-dimensional Large pooling: pools the last two axes (rows, columns) of every
// (n, c) plane one output element at a time, for windows at least four columns
// wide (global pooling included), any strides. Variants: AVX-512 (the AVX2 loops,
// windows four wide at stride 4 also sixteen at a time), AVX2 (with FMA), SSE2 and
// portable, one row each of largeKernelTable(); the first admitted row is chosen once,
// at creation.
//
// Tensors: float32, rank 4 or more, dense; axis -1 columns, -2 rows, the axes
// before them are walked as (n, c) planes, which input and output must share. The
// output extents are taken as given; window parts outside the input are never
// read and count as the kind's neutral value.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"
#include "core/simd/pooling.h"

namespace nodra::core::simd::pooling_2d {

// What every level's kernel object (of this family and of the one-dimensional
// Large family) shows of its state, for checks.
class Large : public Pooling {
public:
    // Rebuilds the tables when the dims of either tensor changed, then computes every
    // output element on the instance's thread pool (on the calling thread when the
    // instance is gone). Raises NodraInvalidArgument for a missing or non-float32
    // tensor, planes that differ between input and output, a window larger than the
    // padded input, or more than 2^31 - 1 output elements; NodraUnsettledShape for
    // an unsettled shape; NodraInternalLogicError "Axis is out of range." below
    // rank 4. After a failure the previous tables stay as they were.
    void run(core::Tensor* output, const core::ConstTensor* input) override = 0;

    virtual int32_t outputCount() const = 0;
    virtual int64_t factorRowLength() const = 0;
    virtual int64_t columnValidEntries() const = 0;
    // The tables of the last preparation (null until built; the validity table only
    // for the SIMD variants, the factors for kind 1 only). The validity entries are
    // int32 at the AVX-512 and AVX2 levels, bytes at the SSE2 level.
    virtual const void* columnValidTable() const = 0;
    virtual const float* averageFactorTable() const = 0;
};

// The family's levels, best first: AVX-512, AVX2 (with FMA), SSE2, portable. padsH = {top,
// bottom}, padsW = {left, right}; a null pointer reads as {0, 0}. Nothing is
// validated.
const KernelTable<Pooling2DFactory>& largeKernelTable();

// The kernel of the first admitted level; never empty.
std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernelH, int32_t kernelW, int32_t strideH,
                                     int32_t strideW, const int32_t* padsH, const int32_t* padsW);

}  // namespace nodra::core::simd::pooling_2d
