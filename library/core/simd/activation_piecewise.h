// Activations made of comparisons, products and one division: Relu, LeakyRelu,
// ThresholdedRelu, Clip, HardSigmoid, HardSwish, Shrink and Softsign.
//
// The vector levels use the packed maximum and minimum, which give their second
// operand when either is NaN. In every level Relu, ThresholdedRelu and Shrink map
// NaN to 0, Clip maps NaN to minValue (when minValue <= maxValue), HardSigmoid maps
// NaN to 1, and LeakyRelu, HardSwish and Softsign keep NaN. The SSE2 LeakyRelu
// multiplies zeros by alpha (so -0 may turn into +0 and the reverse).
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/tensor_source.h"
#include "core/simd/activation.h"

namespace nodra::core {
}

namespace nodra::core::simd {

// max(x, 0); -0 gives +0.
class ActivationRelu : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationRelu)

    // min(max(x, 0), +inf).
    bool inlineForm(ActivationInlineForm& form) const override;
};

// x < 0 ? alpha * x : x.
class ActivationLeakyRelu : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              float alpha);
    NODRA_ACTIVATION_CREATORS(ActivationLeakyRelu)

    // Only for a finite alpha above 0: the SSE2 level multiplies zeros (and NaN) by
    // alpha, which keeps their bits only then.
    bool inlineForm(ActivationInlineForm& form) const override;

    float alpha = 0.0f;
};

// x > alpha ? x : 0.
class ActivationThresholdedRelu : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              float alpha);
    NODRA_ACTIVATION_CREATORS(ActivationThresholdedRelu)

    float alpha = 0.0f;
};

// min(max(x, minValue), maxValue); maxValue for every input when minValue > maxValue.
// The bounds are the first elements of two tensors, read by every prepare(); both are
// 0 until the first prepare.
class ActivationClip : public ActivationNormal {
public:
    // minSource gives the lower bound, maxSource the upper bound.
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              TensorSource minSource, TensorSource maxSource);
    NODRA_ACTIVATION_CREATORS(ActivationClip)

    // Reads minValue, then maxValue, as float32. Errors of the reads pass unchanged
    // (a failing upper bound leaves the new lower bound in place); a source whose
    // data no longer exists raises NodraInternalLogicError.
    void prepare() override;

    // min(max(x, minValue), maxValue).
    bool inlineForm(ActivationInlineForm& form) const override;

    TensorSource minSource;
    TensorSource maxSource;
    float minValue = 0.0f;
    float maxValue = 0.0f;
};

// max(min(alpha * x + beta, 1), 0); AVX2 forms alpha * x + beta with one rounding.
class ActivationHardSigmoid : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              float alpha, float beta);
    NODRA_ACTIVATION_CREATORS(ActivationHardSigmoid)

    float alpha = 0.0f;
    float beta = 0.0f;
};

// x * max(min(x * 0.16666667 + 0.5, 1), 0).
class ActivationHardSwish : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationHardSwish)
};

// x < -lambd ? x + bias : (x > lambd ? x - bias : 0).
class ActivationShrink : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype,
                                              float bias, float lambd);
    NODRA_ACTIVATION_CREATORS(ActivationShrink)

    float bias = 0.0f;
    float lambd = 0.0f;
};

// x / (|x| + 1); infinities give NaN.
class ActivationSoftsign : public ActivationNormal {
public:
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);
    NODRA_ACTIVATION_CREATORS(ActivationSoftsign)
};

NODRA_ACTIVATION_LEVEL_CLASSES(ActivationRelu)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationLeakyRelu)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationThresholdedRelu)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationClip)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationHardSigmoid)
// The AVX2 level's gate is one fused multiply-add, which the convolutions' AVX2 and
// AVX-512 epilogues can repeat in their registers: it alone has the inline form.
class ActivationHardSwishAVX2Float final
    : public ActivationNormalImpl<ActivationHardSwish, float, 1> {
public:
    void applyKernel(float* data, int32_t count) const override;
    bool inlineForm(ActivationInlineForm& form) const override;
};
NODRA_ACTIVATION_LEVEL_CLASS(ActivationHardSwish, SSE2)
NODRA_ACTIVATION_LEVEL_CLASS(ActivationHardSwish, NOSIMD)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationShrink)
NODRA_ACTIVATION_LEVEL_CLASSES(ActivationSoftsign)

}  // namespace nodra::core::simd
