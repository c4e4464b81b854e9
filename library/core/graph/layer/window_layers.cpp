/*
 * Generates one-dimensional window coefficients whose count comes from the value of the single
 * input. WindowLayer does the shared work of attribute parsing, input checks, shape inference and
 * the fill loop, while each formula class supplies only coefficient(i, denominator). The size is
 * read once to infer the shape and again in compute, where it sets the denominator but not the
 * number of values written.
 */
#include "core/graph/layer/window_layers.h"

#include <cmath>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer/spectral_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

namespace {

constexpr double kWindowPi = 3.141592653589793;

}  // namespace

WindowLayer::BuilderBase::BuilderBase(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 17);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "output_datatype") {
            // Float32 is the one type accepted, which is why inferOutputDatatypes can return it
            // unconditionally.
            if (attribute.getInt("i", 0) != util::kDatatypeFloat32) {
                throw NodraLayerInitializeFailed("This layer is not supported except for FLOAT.");
            }
        } else if (name == "periodic") {
            periodic_ = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

// The output's extent is the input's value, so it is known early only when that value is static. A
// wrong input count answers true and is left to checkBlobs to reject.
bool WindowLayer::canInferOutputShape() {
    if (inputs_.size() != 1) return true;
    return inputs_[0] && inputs_[0]->hasStaticData();
}

void WindowLayer::checkBlobs() {
    normalization::checkNoSequence(inputs_, name_, getDisplayType());
    if (inputs_.size() != 1 || !inputs_[0]) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, " input blobs, but ",
                                              getPresentInputs().size(), " blobs specified."));
    }
}

float WindowLayer::readSize() { return readFirstAsFloat(*lockBlob(inputs_, 0)); }

OutputShapeInfoList WindowLayer::inferOutputShapes() {
    const int64_t length =
        checkedSpectralLength(readSize(), 0, "The window size", name_, getDisplayType());
    return {OutputShapeInfo(Shape(std::vector<int64_t>{length}))};
}

DatatypeList WindowLayer::inferOutputDatatypes() { return {util::kDatatypeFloat32}; }

void WindowLayer::compute() {
    const float size = readSize();
    // The symmetric denominator is formed in float32, then widened.
    const double denominator = periodic_ != 0 ? double{size} : double{size - 1.0f};
    std::shared_ptr<Tensor> tensor =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    // Exactly the output's L values, also for a size that is not an integer.
    const uint64_t length = tensor->getShape().elementCount();
    float* out = tensor->getMutableDataAs<float>();
    for (uint64_t i = 0; i < length; ++i) {
        out[i] = coefficient(static_cast<uint32_t>(i), denominator);
    }
}

float BlackmanFormula::coefficient(uint32_t i, double denominator) {
    // 0.42 enters as its float32 value; the first two terms are rounded to float32
    // before the third is added in double.
    constexpr double kA0 = static_cast<double>(0.42f);
    // i is widened to 64 bits before the multiplication, so 2 * i and 4 * i cannot wrap for large
    // indices.
    const double a = std::cos(static_cast<double>(2 * uint64_t{i}) * kWindowPi / denominator);
    const auto w = static_cast<float>(kA0 - 0.5 * a);
    const double b = std::cos(static_cast<double>(4 * uint64_t{i}) * kWindowPi / denominator);
    return static_cast<float>(static_cast<double>(w) + 0.08 * b);
}

// The two constants sum to 1 up to rounding, so the value runs from about 4/46 = 0.087 at i = 0 to
// about 1 at half the denominator. kA is rounded to float32 first while kB stays in double;
// changing either can alter the last bits of the result.
float HammingFormula::coefficient(uint32_t i, double denominator) {
    constexpr double kA = static_cast<double>(25.0f / 46.0f);
    constexpr double kB = 21.0 / 46.0;
    return static_cast<float>(
        kA - kB * std::cos(static_cast<double>(2 * uint64_t{i}) * kWindowPi / denominator));
}

// Evaluated in double and rounded to float32 once, at the end: i = 0 gives exactly 0, and i at
// half the denominator gives 1.
float HannFormula::coefficient(uint32_t i, double denominator) {
    return static_cast<float>(
        0.5 - 0.5 * std::cos(static_cast<double>(2 * uint64_t{i}) * kWindowPi / denominator));
}

}  // namespace nodra::core
