// Softplus and Mish (exponential and logarithm) and Erf and Gelu (error function).
//
// The vector levels use the engine's vector exponential and logarithm and the
// error-function approximation 7.1.26 of Abramowitz and Stegun. The logarithm's
// truncated series gives LOG(1) of about 1.1e-6, so at AVX2 and SSE2 Softplus does
// not fall below about 1.1e-6 (also at -inf) and Mish(x) for large negative x is
// about x * 1.1e-6 (-inf at -inf); Softplus and Mish give x from 20 on. The NOSIMD
// level calls the C library's expf, logf, tanhf and erff (Softplus gives x from 80
// on, Mish gives 0 for x <= -20 and x from 20 on). Every level keeps NaN, and
// Gelu(-inf) is NaN.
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

// x * (1 + erf(x / sqrt(2))) / 2, always the error-function form.
class ActivationGelu : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationGelu)
};

NODRA_ACTIVATION_LEVEL_CLASSES(ActivationSoftplus)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationMish)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationErf)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationGelu)

}  // namespace nodra::core::simd
