// Softplus and Mish (exponential and logarithm) and Erf and Gelu (error function).
//
// The vector levels use the engine's vector exponential and logarithm and the
// error-function approximation 7.1.26 of Abramowitz and Stegun. Softplus is
// max(x, 0) + log1p(e^-|x|) at every level (the vector levels with their own
// accurate exponential and log1p, NOSIMD with the C library's): relative error
// within about 1e-6 over the whole range, tiny results for large negative x
// included; -inf gives 0 and +inf gives +inf. Mish gives x from 20 on and, at
// NOSIMD, 0 for x <= -20. The NOSIMD level calls the C library's expf, log1pf and
// erff. Every level keeps NaN, and Gelu(-inf) is NaN.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/activation.h"

namespace nodra::core::simd {

// ln(1 + exp(x)).
class ActivationSoftplus : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationSoftplus)
};

// x * tanh(ln(1 + exp(x))).
class ActivationMish : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationMish)
};

// erf(x).
class ActivationErf : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationErf)
};

// x * (1 + erf(x / sqrt(2))) / 2, always the error-function form. It has an
// AVX-512 level too, with the bits of the AVX2 one's formula.
class ActivationGelu : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationGelu)
};

NODRA_ACTIVATION_LEVEL_CLASSES(ActivationSoftplus)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationMish)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationErf)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationGelu)
NODRA_ACTIVATION_LEVEL_CLASS(ActivationGelu, AVX512)

}  // namespace nodra::core::simd
