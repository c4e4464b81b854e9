// The packed layouts and the checks both im2col forms share: the weights and bias
// packed for the blocks forms (or kept row-major for the sgemm), and the refusals
// of shapes and kernels the forms cannot address. Included by conv_im2col.cpp and
// conv_indirect.cpp (its bias, checks and bounded products).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_family_common.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd::im2col_pack {

using conv_common::kInt32Max;
using core::ConstTensor;
using core::Tensor;

[[noreturn]] inline void refuseLayer(const char* message) {
    throw util::exceptions::NodraInvalidLayer(message);
}

// first x values[0] x ... x values[count - 1], or -1 once the product passes limit.
inline int64_t boundedProduct(int64_t first, const int32_t* values, int32_t count, int64_t limit) {
    int64_t product = first;
    for (int32_t i = 0; i < count; ++i) {
        if (product > limit / values[i]) return -1;
        product *= values[i];
    }
    return product <= limit ? product : -1;
}

// The fixed sizes of the packed layouts of one parameter set.
struct PackedSizes {
    int32_t mg = 0;  // output channels per group
    int32_t mp = 0;  // mg rounded up to a multiple of 4
    int32_t k = 0;   // rows of one group's column block
};

// Checks that the work of one block stays within 32-bit float counts:
// (columnRows + stageRows) x 8 floats. Refuses larger kernels.
inline void checkBlockSize(int64_t columnRows, int64_t stageRows) {
    if (columnRows < 0 || columnRows + stageRows > kInt32Max / 8) {
        refuseLayer("Convolution kernel is too large.");
    }
}

// rowMajor: the weights as they are (per group mg rows of k), for the sgemm;
// otherwise the 4-channel blocks above.
inline std::shared_ptr<float> packWeights(const ConstTensor& weights,
                                          const std::vector<uint32_t>& expectedDims, int32_t groups,
                                          const PackedSizes& s, bool rowMajor = false) {
    const Shape& shape = weights.getShape();
    if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
        shape.dims() != expectedDims) {
        throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
    }
    const float* src = weights.getDataAs<float>();
    std::shared_ptr<float> packed;
    const uint64_t k = static_cast<uint64_t>(s.k);
    if (rowMajor) {
        const uint64_t count = static_cast<uint64_t>(groups) * static_cast<uint64_t>(s.mg) * k;
        allocateAlignedFloats(packed, count);
        for (uint64_t i = 0; i < count; ++i) packed.get()[i] = src[i];
        return packed;
    }
    allocateAlignedFloats(packed, static_cast<uint64_t>(groups) * static_cast<uint64_t>(s.mp) * k);
    float* dst = packed.get();
    for (int32_t g = 0; g < groups; ++g) {
        for (int32_t b = 0; b < s.mp / 4; ++b) {
            float* block =
                dst + (static_cast<uint64_t>(g) * s.mp + static_cast<uint64_t>(b) * 4) * k;
            for (int32_t j = 0; j < 4; ++j) {
                const int32_t channel = b * 4 + j;
                if (channel >= s.mg) {
                    for (uint64_t kk = 0; kk < k; ++kk) block[kk * 4 + j] = 0.0f;
                    continue;
                }
                const float* w = src + (static_cast<uint64_t>(g) * s.mg + channel) * k;
                for (uint64_t kk = 0; kk < k; ++kk) block[kk * 4 + j] = w[kk];
            }
        }
    }
    return packed;
}

inline std::shared_ptr<float> packBias(const ConstTensor& bias, int32_t groups,
                                       const PackedSizes& s) {
    const Shape& shape = bias.getShape();
    if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
        shape.elementCount() != static_cast<uint64_t>(groups) * static_cast<uint64_t>(s.mg)) {
        throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
    }
    const float* src = bias.getDataAs<float>();
    std::shared_ptr<float> packed;
    allocateAlignedFloats(packed, static_cast<uint64_t>(groups) * static_cast<uint64_t>(s.mp));
    float* dst = packed.get();
    for (int32_t g = 0; g < groups; ++g) {
        for (int32_t j = 0; j < s.mp; ++j) {
            dst[static_cast<uint64_t>(g) * s.mp + j] =
                j < s.mg ? src[static_cast<uint64_t>(g) * s.mg + j] : 0.0f;
        }
    }
    return packed;
}

inline void checkComputeTypes(const Tensor& output, const ConstTensor& input) {
    if (output.getDatatype() != util::kDatatypeFloat32 ||
        input.getDatatype() != util::kDatatypeFloat32) {
        throw util::exceptions::NodraInternalLogicError("Unsupported data type");
    }
}

// Input and output of a convolution over `rank` - 2 spatial axes: same batch,
// C = groups x Cg input and M output channels, every extent below 2^31.
inline void checkTensorShapes(const Shape& output, const Shape& input, uint32_t rank,
                              int64_t channels, int64_t outChannels) {
    bool ok = !output.isUnsettled() && !input.isUnsettled() && output.rank() == rank &&
              input.rank() == rank;
    for (uint32_t d = 0; ok && d < rank; ++d) {
        ok = output.dims()[d] <= kInt32Max && input.dims()[d] <= kInt32Max;
    }
    ok = ok && output.dims()[0] == input.dims()[0] && input.dims()[1] == channels &&
         output.dims()[1] == outChannels;
    if (!ok) {
        throw util::exceptions::NodraInvalidLayer(
            util::concatMessage("Convolution: input ", input.toString(), " and output ",
                                output.toString(), " do not match the parameters."));
    }
}

}  // namespace nodra::core::simd::im2col_pack
