/*
 * Binds Softplus, Mish, Erf and Gelu to the raw loops of each instruction-set level. Each create
 * leaves the choice of level to createBestCore, and the chosen class's applyKernel forwards data
 * and count to its loop, which works in place.
 */
#include "core/simd/activation_logarithmic.h"

#include <utility>

#include "core/simd/activation_create.h"
#include "core/simd/activation_kernels.h"

namespace nodra::core::simd {

// These three have no loop in activation_avx512, so they use the creator macro without the AVX-512
// row.
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationSoftplus)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationMish)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationErf)

// Gelu's table has an AVX-512 row ahead of the others.
NODRA_DEFINE_ACTIVATION_CREATORS_AVX512(ActivationGelu)

NODRA_DEFINE_ACTIVATION_KERNELS(ActivationSoftplus, applySoftplus)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationMish, applyMish)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationErf, applyErf)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationGelu, applyGelu)
void ActivationGeluAVX512Float::applyKernel(float* data, int32_t count) const {
    activation_avx512::applyGelu(data, count);
}

std::shared_ptr<Activation> ActivationSoftplus::create(KernelContext context, int32_t datatype) {
    // None of the four has a parameter to set afterwards, so the kernel, or null, is returned as
    // it comes.
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationMish::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationErf::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationGelu::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

}  // namespace nodra::core::simd
