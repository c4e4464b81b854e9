#include "core/graph/layer/dft_layer.h"

#include <algorithm>
#include <cstring>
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

using audio::tovani::FFT;
using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;
using Complex = audio::tovani::Complex;

namespace {

// The opset from which the operator takes the axis as an input.
constexpr int32_t kDftAxisInputOpset = 20;

int32_t readDftFlag(IPTree& attribute, const std::string& name) {
    const int64_t value = attribute.getInt("i", 0);
    if (value < 0 || value > 1) {
        throw NodraLayerInitializeFailed(
            concatMessage("Only 0 or 1 is valid for attribute '", name, "'."));
    }
    return static_cast<int32_t>(value);
}

}  // namespace

DftLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) : opset_(opset) {
    checkOpsetWindow(opset, 17);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            const int64_t axis = attribute.getInt("i", 0);
            if (axis <= 0) {
                throw NodraLayerInitializeFailed("attribute 'axis' must be greater than 0.");
            }
            axis_ = static_cast<int32_t>(std::min<int64_t>(axis, INT32_MAX));
        } else if (name == "inverse") {
            inverse_ = readDftFlag(attribute, name);
        } else if (name == "onesided") {
            onesided_ = readDftFlag(attribute, name);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> DftLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<DftLayer>(axis_, inverse_, onesided_, opset_);
    initLayer(*layer, instance);
    return layer;
}

DftLayer::DftLayer(int32_t axis, int32_t inverse, int32_t onesided, int32_t opset)
    : axis_(axis), inverse_(inverse), onesided_(onesided), opset_(opset) {}

int32_t DftLayer::axisFor(uint32_t rank) const {
    if (axis_ != 0) return axis_;
    // The operator's axis -2 where the axis became an input; the attribute's 1 before.
    return opset_ >= kDftAxisInputOpset ? static_cast<int32_t>(rank) - 2 : 1;
}

bool DftLayer::canInferOutputShape() {
    const std::shared_ptr<Blob> length = getBlobAt(inputs_, 1);
    return inputs_.size() != 2 || !length || length->hasStaticData();
}

void DftLayer::checkBlobs() {
    const std::string type = getDisplayType();
    auto fail = [&](const std::string& message) { throw NodraInvalidLayer(name_, type, message); };
    normalization::checkNoSequence(inputs_, name_, type);
    const size_t count = inputs_.size();
    const size_t maximum = opset_ >= kDftAxisInputOpset ? 3 : 2;
    if (count < 1 || count > maximum) {
        fail(concatMessage("Expected ", 1, "-", maximum, " input blobs, but ", count,
                           " blobs specified."));
    }
    if (count == 3 && inputs_[2]) fail("axis input is not supported.");
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected ", 1, " output blobs, but ", outputs_.size(),
                           " blobs specified."));
    }
    normalization::checkFloatInput(inputs_, name_, type);
    Blob& x = *lockBlob(inputs_, 0);
    const std::shared_ptr<Blob> length = getBlobAt(inputs_, 1);
    if (length && !isIndexType(length->getDatatype())) {
        fail(concatMessage("Unexpected input[", 1,
                           "] datatype. Expected is int32|int64, but actual is ",
                           util::datatypeName(length->getDatatype()), " ."));
    }
    const Shape& shape = x.getShape();
    const uint32_t rank = shape.rank();
    const uint32_t last = rank == 0 ? 0 : shape.dim(static_cast<int32_t>(rank) - 1);
    if (last != 1 && last != 2) fail("Last dim must be 1 or 2.");
    if (last == 2 && onesided_ != 0) {
        addWarning(kComplexOnesidedWarning);
    }
    const int32_t axis = axisFor(rank);
    if (axis < 0 || axis > static_cast<int32_t>(rank) - 2) {
        fail("'axis' must be shape dim -2 or less.");
    }
}

int64_t DftLayer::dftLength() {
    const std::shared_ptr<Blob> length = getBlobAt(inputs_, 1);
    if (length) {
        return checkedSpectralLength(readFirstAsFloat(*length), 1, "dft_length", name_,
                                     getDisplayType());
    }
    const Shape& shape = lockBlob(inputs_, 0)->getShape();
    return checkedSpectralLength(static_cast<float>(shape.dim(axisFor(shape.rank()))), 1,
                                 "The signal length", name_, getDisplayType());
}

OutputShapeInfoList DftLayer::inferOutputShapes() {
    const int64_t length = dftLength();
    Shape shape = lockBlob(inputs_, 0)->getShape();
    shape.setDim(static_cast<int32_t>(shape.rank()) - 1, 2);
    shape.setDim(axisFor(shape.rank()),
                 static_cast<uint32_t>(onesided_ != 0 ? length / 2 + 1 : length));
    return {OutputShapeInfo(shape)};
}

DatatypeList DftLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void DftLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    const Shape& shape = input.getShape();
    const auto length = static_cast<uint32_t>(dftLength());
    const auto rank = static_cast<int32_t>(shape.rank());
    const int32_t axis = axisFor(shape.rank());
    const bool complex = shape.dim(rank - 1) == 2;
    const uint32_t extent = shape.dim(axis);
    const uint32_t taken = std::min(extent, length);
    const uint32_t kept = onesided_ != 0 ? length / 2 + 1 : length;
    // Signal s = (outer o, inner i): X element t of it at o * extent * inner * C +
    // t * inner * C + i * C, Y element k at o * kept * inner * 2 + k * inner * 2 + i * 2.
    const uint64_t outer = shape.countTo(axis);
    const uint64_t inner = shape.countFrom(axis + 1) / shape.dim(rank - 1);
    const uint64_t components = complex ? 2 : 1;

    std::shared_ptr<ConstTensor> view;
    std::vector<float> scratch;
    const float* x = readFloats(input, view, scratch);
    std::shared_ptr<Tensor> output =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    float* y = output->getMutableDataAs<float>();
    forEachTransform(kernelContext(), outer * inner, length, inverse_ == 0,
                     [&](FFT& fft, uint64_t first, uint64_t last) {
                         std::vector<Complex> signal(length), spectrum(length);
                         std::vector<float> real(complex ? 0 : length);
                         for (uint64_t s = first; s < last; ++s) {
                             const uint64_t o = s / inner, i = s % inner;
                             const float* src = x + (o * extent * inner + i) * components;
                             const uint64_t pitch = inner * components;
                             if (complex) {
                                 for (uint32_t t = 0; t < taken; ++t) {
                                     signal[t] = Complex(src[t * pitch], src[t * pitch + 1]);
                                 }
                                 std::fill(signal.begin() + taken, signal.end(), Complex());
                                 fft.executeComplex(signal.data(), spectrum.data());
                             } else {
                                 for (uint32_t t = 0; t < taken; ++t) real[t] = src[t * pitch];
                                 std::fill(real.begin() + taken, real.end(), 0.0f);
                                 fft.executeReal(real.data(), spectrum.data());
                             }
                             float* dst = y + (o * kept * inner + i) * 2;
                             for (uint32_t k = 0; k < kept; ++k) {
                                 dst[k * inner * 2] = spectrum[k].real();
                                 dst[k * inner * 2 + 1] = spectrum[k].imag();
                             }
                         }
                     });
}

}  // namespace nodra::core
