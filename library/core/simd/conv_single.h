// The single-position convolution: a 1x1 kernel over an input holding one spatial
// position per batch item, i.e. a batched matrix-vector product
// output[n][c] = bias[c] + sum_k weight[c][k] x input[n][k]. Output channels go in
// blocks of 16 held in registers for the whole input-channel loop; a fused addend
// follows, then the fused activation. A positional activation (PRelu) is
// refused at compute.
#pragma once

#include <cstdint>
#include <memory>

#include "util/shape.h"
#include "core/simd/conv.h"

namespace nodra::core::simd {

class SingleND : public ConvolutionND {
public:
    // Stores the output and input channel counts and drops packed weights and bias.
    virtual void init(KernelContext context, int32_t cout, int32_t cin) = 0;

    // True for float32 1x1 kernels with unit strides, no pads, unit dilations, one
    // group and an input of one spatial position (the product of its extents from
    // axis 2 on is 1). Each array holds rank values.
    static bool isSupported(KernelContext context, int32_t datatype, int32_t rank,
                            const int32_t* kernel, const int32_t* strides,
                            const int32_t* padsBegin, const int32_t* padsEnd,
                            const int32_t* dilations, int32_t group, int32_t cout,
                            const Shape& input);
    static std::shared_ptr<Convolution> create(KernelContext context, int32_t datatype,
                                               int32_t cout, int32_t cin);
    static std::shared_ptr<SingleND> createBestCore(KernelContext context, int32_t datatype);
    // The family's levels, best first: AVX512, AVX2, SSE2, NOSIMD. Each factory
    // builds an uninitialised core of its level for float32, nothing otherwise.
    using Factory = std::shared_ptr<SingleND> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
