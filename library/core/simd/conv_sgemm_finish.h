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
// inline form the sgemm's tiles apply (Clamp for Relu and Clip, LeakyRelu) and no
// positional one is fused; returns whether it did (otherwise the activation stays
// for a pass of its own, as HardSwish does: the tiles have no form of it).
inline bool convSgemmInlineActivation(const ActivationNormal* normal,
                                      const ActivationWithPos* positional,
                                      blas::SgemmEpilogue& epilogue) {
    ActivationInlineForm form{};
    if (positional != nullptr || normal == nullptr || !normal->inlineForm(form)) return false;
    if (form.kind == ActivationInlineForm::Kind::HardSwish) return false;
    epilogue.activation = form.kind == ActivationInlineForm::Kind::Clamp
                              ? blas::SgemmActivation::Clamp
                              : blas::SgemmActivation::LeakyRelu;
    epilogue.lo = form.lo;
    epilogue.hi = form.hi;
    epilogue.slope = form.slope;
    return true;
}

}  // namespace
}  // namespace nodra::core::simd
