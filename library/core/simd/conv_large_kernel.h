// The large-kernel convolution: two-dimensional kernels of 5x5 and larger with
// strides 1, dilations 1 and one group, any padding, computed directly on output
// tiles of 4 rows x 8 columns. For each tile a job copies the input patch the tile
// reads (every input channel, (kh + 3) x (kw + 7) values, zeros outside the image)
// into its work buffer, then sums every output channel's 4 x 8 tile in registers
// straight from the patch and the packed weights: no im2col matrix, and no border
// test inside the sums. Each sum runs over the input channels, then the kernel
// columns, then the kernel rows, in increasing order, on every core and thread
// count. The bias is added to the sums in registers; a fused addend (before the
// activation) and the fused activation, a positional PRelu included, follow on the
// tile in the work buffer before it is stored. A whole tile with nothing fused but
// the bias goes from the registers straight to the output. On narrow rows the
// AVX-512 core runs the channel lanes instead (conv_large_kernel_kernels.h): 32
// output channels in the lanes of two registers per position of a row segment,
// summed in the same order.
//
// Only the begin pads are kept: the bottom and right extents of the computation
// follow from the output shape.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/conv.h"
#include "util/shape.h"

namespace nodra::core::simd {

class LargeKernel : public Convolution2D {
public:
    // Stores the kernel size, the begin pads and the channel counts; drops packed
    // weights and bias. A kernel below 5 x 5, a negative pad or a channel count
    // below 1 raises NodraInvalidLayer.
    virtual void init(KernelContext context, int32_t kh, int32_t kw, int32_t padTop,
                      int32_t padLeft, int32_t cout, int32_t cin) = 0;
    // Whether the named form of largeKernelForms() would run these shapes with the
    // pool of the object's context (benchmarks skip the forms that do not).
    virtual bool formApplies(const char* form, const Shape& outputShape,
                             const Shape& inputShape) const = 0;

    // True for float32 kernels of at least 5 x 5 with both strides 1 and one group
    // (the selection asks only without dilation); the pads are not consulted.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t kh, int32_t kw,
                            int32_t sh, int32_t sw, int32_t group);
    // The share of the computed tile values an output of outH x outW stores:
    // outH x outW over the ceil(outH / 4) x ceil(outW / 8) tiles' 32 values each.
    static double tileUse(int64_t outH, int64_t outW);
    // The share of the computed values an output of outH x outW x cout stores in
    // the form the best admitted core plans: the channel lanes' (cout over whole
    // blocks of 32) where they apply, else tileUse.
    static double storedShare(int64_t outH, int64_t outW, int32_t cout);
    // The best core, initialised; empty for another element type.
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype, int32_t kh,
                                               int32_t kw, int32_t padTop, int32_t padLeft,
                                               int32_t cout, int32_t cin);
    static std::shared_ptr<LargeKernel> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<LargeKernel> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
