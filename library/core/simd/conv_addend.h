// The addend of a residual addition fused into a convolution, as an algorithm
// object holds it between prepare and compute.
//
// An addend is taken only when the object can add it exactly once and correctly:
// it is float32, has the output's rank, its last dimension equals the output's,
// and every other dimension equals the output's or is 1 (then it is broadcast).
// Anything else is refused, and the layer adds the addend itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "util/shape.h"
#include "core/base/tensor.h"

namespace nodra::core::simd {

class ConvolutionAddend {
public:
    // Attaches the addend (a copy of the view; the data stays borrowed) and returns
    // true when it fits the output shape by the rule above; otherwise detaches any
    // addend held and returns false.
    bool attach(const core::ConstTensor& addend, const Shape& output);
    void detach();

    bool isAttached() const { return tensor_.has_value(); }
    const float* data() const;
    // Bit i: dimension i of the addend equals dimension i of the output at attach.
    const std::vector<bool>& equalDims() const { return equal_; }

    // The addend's element strides for an output of this shape, one per axis, 0
    // where the addend is broadcast. An addend that does not fit this output (the
    // output changed since prepare) raises NodraInternalLogicError.
    std::vector<int64_t> stridesFor(const Shape& output) const;

    // True when an addend of this shape and type fits the output by the rule above.
    static bool fits(const Shape& addend, int32_t datatype, const Shape& output);

private:
    std::optional<core::ConstTensor> tensor_;
    std::vector<bool> equal_;
};

}  // namespace nodra::core::simd
