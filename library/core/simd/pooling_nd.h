// N-dimensional pooling kernels: pool the k >= 3 spatial axes of an (N, C,
// spatial...) float32 tensor. Large takes windows whose innermost size is 4 or
// more (one output element per work item, any strides); Pack8 takes unit strides,
// or kernels 2 with strides 2, or kernels 3 with strides 2 on every axis (eight
// output columns per work item, sixteen at the AVX-512 level). Both walk the
// output row by row: the kernel rows of a window along the leading spatial axes
// that lie inside the input are listed once per output row, and the levels'
// loops combine them along the innermost axis. Variants: one row per level of
// largeKernelTable() and pack8KernelTable(); the first admitted row is chosen once,
// at creation.
//
// The kernels keep the caller's kernel, stride and pad arrays (count values each):
// they must stay in place while the kernel lives, the kernel sizes unchanged;
// strides and pads are read again whenever the shapes change.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"
#include "core/simd/pooling.h"

namespace nodra::core::simd::pooling_nd {

using PoolingNDFactory = std::shared_ptr<Pooling> (*)(KernelContext instance, int32_t kind,
                                                      bool countIncludePad, int32_t count,
                                                      const int32_t* kernels,
                                                      const int32_t* strides,
                                                      const int32_t* padsBegin,
                                                      const int32_t* padsEnd);

// What every N-dimensional kernel shows of its state, for checks.
class Kernel : public Pooling {
public:
    // Prepares the jobs and tables when the shape of either tensor changed, then
    // runs one job per thread of the instance (a single job on the calling thread).
    // Raises NodraInvalidArgument for a missing or non-float32 tensor, a rank other
    // than count + 2, N or C that differ between input and output, or more than
    // 2^31 - 1 work items; NodraUnsettledShape for an unsettled shape;
    // std::bad_alloc when a table cannot be allocated, after which the next run
    // prepares again. An output without elements computes nothing.
    void run(core::Tensor* output, const core::ConstTensor* input) override = 0;

    virtual int32_t groupWidth() const = 0;  // output columns per work item
    virtual int32_t workItems() const = 0;   // of the last preparation
    virtual int32_t jobCount() const = 0;
    // Kind 1: floats per output row of the divisor table (the row's columns rounded
    // up to whole groups).
    virtual int64_t divisorRowLength() const = 0;
    // The tables of the last preparation (null until built; divisors for kind 1
    // only). Mask entries are int32 at the AVX-512 and AVX2 levels, bytes at the
    // others; the portable Large level builds none.
    virtual const void* columnMaskTable() const = 0;
    virtual int64_t columnMaskEntries() const = 0;
    virtual const float* divisorTable() const = 0;
};

class Large : public Kernel {};
class Pack8 : public Kernel {};

// 1: every stride 1; 2: every stride 2 and every kernel 2; 3: every stride 2 and
// every kernel 3; 0 otherwise (such a Pack8 kernel computes nothing).
int32_t pack8StrideCase(int32_t count, const int32_t* kernels, const int32_t* strides);

// The families' levels, best first. Nothing is validated.
const KernelTable<PoolingNDFactory>& largeKernelTable();
const KernelTable<PoolingNDFactory>& pack8KernelTable();

// The kernel of the first admitted level; never empty.
std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t count, const int32_t* kernels, const int32_t* strides,
                                     const int32_t* padsBegin, const int32_t* padsEnd);
std::shared_ptr<Pooling> createPack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t count, const int32_t* kernels, const int32_t* strides,
                                     const int32_t* padsBegin, const int32_t* padsEnd);

}  // namespace nodra::core::simd::pooling_nd
