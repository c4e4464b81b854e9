// Activations built on the exponential: Celu, Elu, Selu, Sigmoid, Swish and Tanh.
//
// The vector levels use the engine's vector exponential, whose argument is clamped
// to [-85, 85] (NaN counts as 85): its results lie between about 1.216e-37 and about
// 8.223e36. Hence, at AVX2 and SSE2: Sigmoid(NaN) and Sigmoid(x <= -85) are about
// 1.216e-37 (never 0); Tanh(NaN) = 1 and Tanh is exactly +-1 from |x| >= 42.5;
// Swish(-inf) = -inf; Celu(NaN) = NaN; Selu(NaN) is NaN at AVX2 but a huge finite
// value at SSE2 (the negative branch). The NOSIMD level calls the C library's expf,
// expm1f and tanhf: there Celu(NaN) = 0, Sigmoid(NaN) and Tanh(NaN) are NaN and
// Swish(-inf) is NaN.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/activation.h"

namespace nodra::core::simd {

// max(0, x) + min(0, alpha * (exp(x / alpha) - 1)); alpha is not checked.
class ActivationCelu : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              float alpha);
    NODRA_ACTIVATION_CREATORS(ActivationCelu)

    float alpha = 0.0f;
};

// x <= 0 ? alpha * (exp(x) - 1) : x.
class ActivationElu : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              float alpha);
    NODRA_ACTIVATION_CREATORS(ActivationElu)

    float alpha = 0.0f;
};

// x < 0 ? alphaGamma * (exp(x) - 1) : gamma * x.
class ActivationSelu : public ActivationNormal {
public:
    // Stores gamma and alphaGamma = alpha * gamma (a float32 product).
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              float alpha, float gamma);
    NODRA_ACTIVATION_CREATORS(ActivationSelu)

    float gamma = 0.0f;
    float alphaGamma = 0.0f;
};

// 1 / (1 + exp(-x)). It has an AVX-512 level too, with the bits of the AVX2 one.
class ActivationSigmoid : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationSigmoid)
};

// x / (1 + exp(-x)), as (1 / (1 + exp(-x))) * x at the vector levels. It has an
// AVX-512 level too, with the bits of the AVX2 one.
class ActivationSwish : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationSwish)
};

// tanh(x); the vector levels form (exp(2x) - 1) / (1 + exp(2x)). It has an AVX-512
// level too, with the bits of the AVX2 one.
class ActivationTanh : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationTanh)
};

NODRA_ACTIVATION_LEVEL_CLASSES(ActivationCelu)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationElu)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationSelu)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationSigmoid)
NODRA_ACTIVATION_LEVEL_CLASS(ActivationSigmoid, AVX512)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationSwish)
NODRA_ACTIVATION_LEVEL_CLASS(ActivationSwish, AVX512)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationTanh)
NODRA_ACTIVATION_LEVEL_CLASS(ActivationTanh, AVX512)

}  // namespace nodra::core::simd
