// The tanh form of Gelu: 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))).
// The polynomial and the final product are plain float32 arithmetic; the tanh goes
// through the ActivationTanh kernel of the best admitted level.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/activation.h"

namespace nodra::core::simd {

class ActivationGeluTanh : public ActivationNormal {
public:
    // Null when there is no tanh kernel for the element type (float32 only).
    static std::shared_ptr<Activation> create(KernelContext context, int32_t datatype);

    int32_t getDatatype() const override { return 1; }
    void apply(float* data, int32_t count) const override;

private:
    explicit ActivationGeluTanh(std::shared_ptr<ActivationNormal> tanh);
    std::shared_ptr<ActivationNormal> tanh_;
};

}  // namespace nodra::core::simd
