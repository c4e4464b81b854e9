// CPU pooling kernels: the interface every pooling kernel object implements and
// the entry points that choose a kernel family for a pooling geometry.
//
// Pooling kinds (int32, the pooling layer's mode codes):
//   0 maximum of the window            (positions outside the input: -3.40282347e38)
//   1 sum of the window x its average factor        (outside the input: 0)
//   2 sum of the absolute values (Lp, p = 1)        (outside the input: 0)
//   3 square root of the sum of squares (Lp, p = 2) (outside the input: 0)
// A position outside the input is never read: it only enters the divisor of an
// average taken with countIncludePad.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core

namespace nodra::core::simd {

constexpr int32_t kPoolingMax = 0;
constexpr int32_t kPoolingAverage = 1;
constexpr int32_t kPoolingAbsSum = 2;
constexpr int32_t kPoolingRootSumSquares = 3;

class Pooling {
public:
    Pooling() = default;
    Pooling(const Pooling&) = delete;
    Pooling& operator=(const Pooling&) = delete;

    // Pools the whole input into the whole output (output first). Both tensors are
    // float32, laid out (N, C, pooled axes...). The output extents are the pooled
    // extents the caller computed. One thread at a time per kernel object.
    virtual void run(core::Tensor* output, const core::ConstTensor* input) = 0;
    virtual ~Pooling();

    // Entry points: a kernel for the geometry, or an empty pointer when no family
    // covers it (the caller then pools with its own loops). Kernel sizes and strides
    // are compared as unsigned numbers; pads never enter the choice. The pads arrays
    // hold {before, after} and are copied.
    static std::shared_ptr<Pooling> create1D(KernelContext instance, int32_t kind,
                                             bool countIncludePad, int32_t kernel,
                                             int32_t stride, const int32_t* pads);
    static std::shared_ptr<Pooling> create2D(KernelContext instance, int32_t kind,
                                             bool countIncludePad, int32_t kernelH,
                                             int32_t kernelW, int32_t strideH, int32_t strideW,
                                             const int32_t* padsH, const int32_t* padsW);
    // count spatial axes, each array holding count values. The N-dimensional kernels
    // keep the pointers: the arrays must stay in place while the kernel lives.
    static std::shared_ptr<Pooling> createND(KernelContext instance, int32_t kind,
                                             bool countIncludePad, int32_t count,
                                             const int32_t* kernels, const int32_t* strides,
                                             const int32_t* padsBegin, const int32_t* padsEnd);
};

// The factories of the families' kernel tables (kernel_family.h): a family's kernel
// at one instruction-set level, with the arguments of create1D and create2D.
using Pooling1DFactory = std::shared_ptr<Pooling> (*)(KernelContext instance, int32_t kind,
                                                      bool countIncludePad, int32_t kernel,
                                                      int32_t stride, const int32_t* pads);
using Pooling2DFactory = std::shared_ptr<Pooling> (*)(KernelContext instance, int32_t kind,
                                                      bool countIncludePad, int32_t kernelH,
                                                      int32_t kernelW, int32_t strideH,
                                                      int32_t strideW, const int32_t* padsH,
                                                      const int32_t* padsW);

}  // namespace nodra::core::simd
