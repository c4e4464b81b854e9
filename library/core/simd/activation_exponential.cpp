/*
 * Binds the six exponential activations to the raw loops of each instruction-set level. The macros
 * tie a class to its loop and to the members passed as that loop's parameters, while the AVX-512
 * bodies are written out by hand. Each create gets a kernel from createBestCore and, for Celu, Elu
 * and Selu, fills in the parameters before handing it out. A null kernel is passed on to the
 * caller as null.
 */
#include "core/simd/activation_exponential.h"

#include <utility>

#include "core/simd/activation_create.h"
#include "core/simd/activation_kernels.h"

namespace nodra::core::simd {

NODRA_DEFINE_ACTIVATION_CREATORS(ActivationCelu)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationElu)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationSelu)

// Sigmoid's, Swish's and Tanh's tables have an AVX-512 row (Swish runs as a pass of
// its own after the convolutions of the EfficientNets, Sigmoid and Tanh in the
// LSTM cells).
NODRA_DEFINE_ACTIVATION_CREATORS_AVX512(ActivationSigmoid)
NODRA_DEFINE_ACTIVATION_CREATORS_AVX512(ActivationSwish)
NODRA_DEFINE_ACTIVATION_CREATORS_AVX512(ActivationTanh)

NODRA_DEFINE_ACTIVATION_KERNELS(ActivationCelu, applyCelu, alpha)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationElu, applyElu, alpha)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationSelu, applySelu, gamma, alphaGamma)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationSigmoid, applySigmoid)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationSwish, applySwish)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationTanh, applyTanh)
void ActivationSigmoidAVX512Float::applyKernel(float* data, int32_t count) const {
    // activation_avx512 declares loops for these three and for Gelu alone, so an AVX-512 row for
    // Celu, Elu or Selu would need a loop there first.
    activation_avx512::applySigmoid(data, count);
}
void ActivationSwishAVX512Float::applyKernel(float* data, int32_t count) const {
    activation_avx512::applySwish(data, count);
}
void ActivationTanhAVX512Float::applyKernel(float* data, int32_t count) const {
    activation_avx512::applyTanh(data, count);
}

std::shared_ptr<Activation> ActivationCelu::create(KernelContext context, int32_t datatype,
                                                   float alpha) {
    std::shared_ptr<ActivationCelu> kernel = createBestCore(std::move(context), datatype);
    if (kernel) {
        // createBestCore receives no alpha, so the member is still 0 here; the Celu loops divide
        // by it and must not run before this assignment.
        kernel->alpha = alpha;
    }
    return kernel;
}

std::shared_ptr<Activation> ActivationElu::create(KernelContext context, int32_t datatype,
                                                  float alpha) {
    std::shared_ptr<ActivationElu> kernel = createBestCore(std::move(context), datatype);
    if (kernel) {
        kernel->alpha = alpha;
    }
    return kernel;
}

std::shared_ptr<Activation> ActivationSelu::create(KernelContext context, int32_t datatype,
                                                   float alpha, float gamma) {
    std::shared_ptr<ActivationSelu> kernel = createBestCore(std::move(context), datatype);
    if (kernel) {
        kernel->gamma = gamma;
        // The product is formed once, so the loops need one multiplication per negative element;
        // code that changes gamma later must renew alphaGamma too. With alpha = 2 and gamma = 3 it
        // is 6: x = -1 gives 6 * (0.3679 - 1), about -3.79, and x = 2 gives 6.
        kernel->alphaGamma = alpha * gamma;
    }
    return kernel;
}

std::shared_ptr<Activation> ActivationSigmoid::create(KernelContext context, int32_t datatype) {
    // With no parameters to store, the result needs no null check and a null goes straight to the
    // caller.
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationSwish::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationTanh::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

}  // namespace nodra::core::simd
