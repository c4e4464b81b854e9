// The fused activation of a convolution as the sgemm's tile kernels apply it when
// they store an element's last K block (blas::SgemmEpilogue), for the bodies that
// hand their products to the sgemm. Internal linkage only: the bodies are compiled
// once per instruction set.
#pragma once

#include "core/simd/activation.h"
#include "core/simd/sgemm_kernels.h"

namespace nodra::core::simd {
namespace {

// Sets the activation of `epilogue` from the normal activation when it has an
// inline form (Clamp for Relu and Clip, LeakyRelu, HardSwish) and no positional one
// is fused; returns whether it did (otherwise the activation stays for a pass of
// its own).
inline bool convSgemmInlineActivation(const ActivationNormal* normal,
                                      const ActivationWithPos* positional,
                                      blas::SgemmEpilogue& epilogue) {
    ActivationInlineForm form{};
    if (positional != nullptr || normal == nullptr || !normal->inlineForm(form)) return false;
    switch (form.kind) {
        case ActivationInlineForm::Kind::Clamp:
            epilogue.activation = blas::SgemmActivation::Clamp;
            break;
        case ActivationInlineForm::Kind::LeakyRelu:
            epilogue.activation = blas::SgemmActivation::LeakyRelu;
            break;
        case ActivationInlineForm::Kind::HardSwish:
            epilogue.activation = blas::SgemmActivation::HardSwish;
            break;
    }
    epilogue.lo = form.lo;
    epilogue.hi = form.hi;
    epilogue.slope = form.slope;
    return true;
}

}  // namespace
}  // namespace nodra::core::simd
