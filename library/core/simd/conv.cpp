/*
 * Checks the parameters of a convolution and manages the addend of a residual addition fused into
 * one. The checks build on each other: the request check runs the geometry check and then computes
 * the extent of each spatial axis, and a failed one leaves through refuse as NodraInvalidLayer. An
 * addend enters through attach, which tests it with fits, and stridesFor tests it again against
 * the output then in use.
 */
#include "core/simd/conv.h"

#include <utility>

#include "core/simd/conv_addend.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

Convolution::~Convolution() = default;
Convolution2D::~Convolution2D() = default;
ConvolutionND::~ConvolutionND() = default;

namespace {

[[noreturn]] void refuse(const char* message) {
    throw util::exceptions::NodraInvalidLayer(message);
}

}  // namespace

bool isConvolutionTypeSupported(KernelContext context, int32_t datatype) {
    context.reset();
    // Every row of every family table builds a float32 core, the portable row on
    // any processor.
    return datatype == util::kDatatypeFloat32;
}

// Each property has a loop of its own so that the message follows the order of the properties, not
// of the axes: with stride 0 on axis 0 and kernel 0 on axis 1, the kernel is reported.
void checkConvolutionGeometry(int32_t nSpatial, const int32_t* kernel, const int32_t* strides,
                              const int32_t* padsBegin, const int32_t* padsEnd,
                              const int32_t* dilations, int32_t group, int32_t M, int32_t Cg) {
    if (nSpatial < 1 || kernel == nullptr || strides == nullptr || dilations == nullptr) {
        refuse("Invalid kernel dim.");
    }
    for (int32_t d = 0; d < nSpatial; ++d) {
        if (kernel[d] < 1) refuse("Invalid convolution kernel size.");
    }
    for (int32_t d = 0; d < nSpatial; ++d) {
        if (strides[d] < 1) refuse("Invalid convolution stride.");
    }
    for (int32_t d = 0; d < nSpatial; ++d) {
        if (dilations[d] < 1) refuse("Invalid convolution dilation.");
    }
    for (int32_t d = 0; d < nSpatial; ++d) {
        if ((padsBegin != nullptr && padsBegin[d] < 0) || (padsEnd != nullptr && padsEnd[d] < 0)) {
            refuse("Invalid convolution padding.");
        }
    }
    // The group test stands first because M % group would divide by zero.
    if (group < 1 || M < 1 || Cg < 1 || M % group != 0) {
        refuse("Invalid group size.");
    }
}

int64_t convolutionOutputExtent(int64_t input, int32_t kernel, int32_t stride, int32_t padBegin,
                                int32_t padEnd, int32_t dilation) {
    checkConvolutionGeometry(1, &kernel, &stride, &padBegin, &padEnd, &dilation, 1, 1, 1);
    // Every term is below 2^33 in magnitude, the input below 2^63 / 2: no overflow.
    if (input < 0 || input > (int64_t{1} << 62)) {
        refuse("Invalid convolution output size.");
    }
    // Input 224, kernel 3, stride 2, pads 1 and 1, dilation 1: the span is 3, the numerator 223,
    // and the extent 223 / 2 + 1 = 112.
    const int64_t span = (static_cast<int64_t>(kernel) - 1) * dilation + 1;
    const int64_t numerator = input + padBegin + padEnd - span;
    // Must precede the division, which truncates toward zero: -1 / 2 + 1 would give an extent of 1
    // for a kernel that does not fit.
    if (numerator < 0) {
        refuse("Invalid convolution output size.");
    }
    return numerator / stride + 1;
}

void checkConvolutionRequest(int32_t nSpatial, const int32_t* kernel, const int32_t* strides,
                             const int32_t* padsBegin, const int32_t* padsEnd,
                             const int32_t* dilations, int32_t group, int32_t M, int32_t Cg,
                             const Shape& input) {
    checkConvolutionGeometry(nSpatial, kernel, strides, padsBegin, padsEnd, dilations, group, M,
                             Cg);
    if (input.isUnsettled() || input.rank() != static_cast<uint32_t>(nSpatial) + 2) {
        return;
    }
    for (uint32_t d = 0; d < input.rank(); ++d) {
        if (input.dims()[d] == 0) return;
    }
    for (int32_t d = 0; d < nSpatial; ++d) {
        // Called for its exception only; the extent is dropped. Spatial axes start at dimension 2,
        // after batch and channels.
        convolutionOutputExtent(input.dims()[static_cast<size_t>(d) + 2], kernel[d], strides[d],
                                padsBegin != nullptr ? padsBegin[d] : 0,
                                padsEnd != nullptr ? padsEnd[d] : 0, dilations[d]);
    }
}

// ---- ConvolutionAddend ------------------------------------------------------

bool ConvolutionAddend::fits(const Shape& addend, int32_t datatype, const Shape& output) {
    if (datatype != util::kDatatypeFloat32 || addend.isUnsettled() || output.isUnsettled() ||
        addend.rank() != output.rank() || output.rank() == 0) {
        return false;
    }
    const uint32_t rank = output.rank();
    for (uint32_t i = 0; i < rank; ++i) {
        const uint32_t a = addend.dims()[i];
        const uint32_t o = output.dims()[i];
        // For an output of [2, 8, 5, 5], an addend of [1, 8, 1, 5] fits, while [2, 8, 5, 1] is
        // refused because the last axis may not be broadcast.
        if (a != o && (a != 1 || i + 1 == rank)) {
            return false;
        }
    }
    return true;
}

bool ConvolutionAddend::attach(const core::ConstTensor& addend, const Shape& output) {
    if (!fits(addend.getShape(), addend.getDatatype(), output)) {
        // An addend from an earlier prepare must go too, or compute would still add it.
        detach();
        return false;
    }
    tensor_ = addend;
    const Shape& shape = addend.getShape();
    equal_.assign(output.rank(), false);
    for (uint32_t i = 0; i < output.rank(); ++i) {
        equal_[i] = shape.dims()[i] == output.dims()[i];
    }
    return true;
}

void ConvolutionAddend::detach() {
    tensor_.reset();
    equal_.clear();
}

const float* ConvolutionAddend::data() const {
    return tensor_ ? tensor_->getDataAs<float>() : nullptr;
}

std::vector<int64_t> ConvolutionAddend::stridesFor(const Shape& output) const {
    if (!tensor_ || !fits(tensor_->getShape(), tensor_->getDatatype(), output)) {
        throw util::exceptions::NodraInternalLogicError(
            "Convolution: the fused addend does not fit the output.");
    }
    const Shape& shape = tensor_->getShape();
    std::vector<int64_t> strides(output.rank(), 0);
    for (uint32_t i = 0; i < output.rank(); ++i) {
        // Axes of extent 1 also get stride 0, as their index never moves. For an output of [2, 8,
        // 4, 4], a dense row-major addend of [1, 8, 1, 4] gives [0, 4, 0, 1].
        if (shape.dims()[i] == output.dims()[i] && output.dims()[i] != 1) {
            strides[i] = static_cast<int64_t>(shape.strides()[i]);
        }
    }
    return strides;
}

}  // namespace nodra::core::simd
