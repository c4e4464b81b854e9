#include "core/graph/layer/stft_layer.h"

#include <algorithm>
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

using audio::tovani::FFT;
using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;
using Complex = audio::tovani::Complex;

namespace {

constexpr const char* kStftSignalShape =
    "Input signal shape must be [batch_size][signal_length][1 or 2].";

// The signal as [batch, length, components]: a rank-2 signal is real.
Shape signalShapeOf(const Shape& shape) {
    std::vector<uint32_t> dims = shape.dims();
    if (dims.size() == 2) dims.push_back(1);
    return Shape(dims);
}

}  // namespace

StftLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 17);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name != "onesided") failUnknownAttribute(name);
        const int64_t value = attribute.getInt("i", 0);
        if (value != 0 && value != 1) {
            throw NodraLayerInitializeFailed("Only 0 or 1 is valid for attribute 'onesided'.");
        }
        onesided_ = static_cast<int32_t>(value);
    });
}

std::shared_ptr<LayerBase> StftLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<StftLayer>(onesided_);
    initLayer(*layer, instance);
    return layer;
}

bool StftLayer::canInferOutputShape() {
    for (size_t i = 1; i < 4; ++i) {
        const std::shared_ptr<Blob> input = getBlobAt(inputs_, i);
        if (input && !input->hasStaticData()) return false;
    }
    signalShape_ = signalShapeOf(lockBlob(inputs_, 0)->getShape());
    return true;
}

void StftLayer::checkBlobs() {
    const std::string type = getDisplayType();
    auto fail = [&](const std::string& message) { throw NodraInvalidLayer(name_, type, message); };
    auto typeError = [&](size_t index, const char* expected, int32_t actual) {
        fail(concatMessage("Unexpected input[", index, "] datatype. Expected is ", expected,
                           ", but actual is ", util::datatypeName(actual), " ."));
    };
    normalization::checkNoSequence(inputs_, name_, type);
    const size_t count = inputs_.size();
    if (count < 2 || count > 4) {
        fail(concatMessage("Expected ", 2, "-", 4, " input blobs, but ", count,
                           " blobs specified."));
    }
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected ", 1, " output blobs, but ", outputs_.size(),
                           " blobs specified."));
    }
    normalization::checkFloatInput(inputs_, name_, type);
    const Blob& step = *lockBlob(inputs_, 1);
    if (!isIndexType(step.getDatatype())) typeError(1, "int32|int64", step.getDatatype());
    if (count == 2) throw NodraInvalidLayer("Both window and frame_length are not specified.");
    if (const std::shared_ptr<Blob> window = getBlobAt(inputs_, 2)) {
        if (!window->isFloatingPoint()) {
            typeError(2, "float32|float64|float16|bfloat16", window->getDatatype());
        }
        if (window->getShape().rank() != 1) throw NodraInvalidLayer("Window shape must be 1D.");
    }
    if (const std::shared_ptr<Blob> length = getBlobAt(inputs_, 3)) {
        if (!isIndexType(length->getDatatype())) typeError(3, "int32|int64", length->getDatatype());
    }
    const Shape& signal = lockBlob(inputs_, 0)->getShape();
    if (signal.rank() == 2) {
        addWarning(kStftSignalShape);
    } else if (signal.rank() != 3) {
        throw NodraInvalidLayer(kStftSignalShape);
    } else if (signal.dim(2) == 2) {
        if (onesided_ != 0) {
            addWarning(kComplexOnesidedWarning);
        }
    } else if (signal.dim(2) != 1) {
        fail("Last dim must be 1 or 2.");
    }
}

StftLayer::Frames StftLayer::frames() {
    const std::string type = getDisplayType();
    Frames f;
    const float step = readFirstAsFloat(*lockBlob(inputs_, 1));
    if (!(std::trunc(step) >= 1.0f && step < 2147483648.0f)) {
        throw NodraInvalidLayer(
            name_, type,
            concatMessage("frame_step must be 1 or more, but is ", spectralValueText(step), "."));
    }
    f.step = static_cast<int64_t>(step);
    const std::shared_ptr<Blob> window = getBlobAt(inputs_, 2);
    const int64_t windowLength = window ? window->getShape().dim(0) : 0;
    float length = static_cast<float>(windowLength);
    if (const std::shared_ptr<Blob> frameLength = getBlobAt(inputs_, 3)) {
        length = readFirstAsFloat(*frameLength);
        if (window && windowLength != 0 && static_cast<float>(windowLength) != std::trunc(length)) {
            throw NodraInvalidLayer("frame_length must be equal to window_size.");
        }
    }
    f.length = checkedSpectralLength(length, 1, "frame_length", name_, type);
    const int64_t signalLength = lockBlob(inputs_, 0)->getShape().dim(1);
    if (f.length > signalLength) {
        throw NodraInvalidLayer(name_, type,
                                concatMessage("frame_length ", f.length,
                                              " exceeds the signal length ", signalLength, "."));
    }
    // The frame count in float32, as the operator forms it; beyond 2^24 samples the
    // float quotient may round up, and the count is held to the frames that end
    // inside the signal.
    const auto counted =
        static_cast<int64_t>(
            std::floor(static_cast<float>(signalLength - f.length) / static_cast<float>(f.step))) +
        1;
    f.count = std::min(counted, (signalLength - f.length) / f.step + 1);
    f.bins = onesided_ != 0 ? f.length / 2 + 1 : f.length;
    return f;
}

OutputShapeInfoList StftLayer::inferOutputShapes() {
    const Frames f = frames();
    const int64_t batch = lockBlob(inputs_, 0)->getShape().dim(0);
    return {OutputShapeInfo(Shape(std::vector<int64_t>{batch, f.count, f.bins, 2}))};
}

DatatypeList StftLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void StftLayer::compute() {
    const Frames f = frames();
    Blob& input = *lockBlob(inputs_, 0);
    signalShape_ = signalShapeOf(input.getShape());
    const uint64_t signalLength = signalShape_.dim(1);
    const uint64_t components = signalShape_.dim(2);
    const bool complex = components == 2;
    const auto n = static_cast<uint32_t>(f.length);
    const auto frameCount = static_cast<uint64_t>(f.count);
    const auto bins = static_cast<uint64_t>(f.bins);
    const auto step = static_cast<uint64_t>(f.step);

    std::shared_ptr<ConstTensor> signalView, windowView;
    std::vector<float> signalScratch, windowScratch;
    const float* x = readFloats(input, signalView, signalScratch);
    const std::shared_ptr<Blob> windowBlob = getBlobAt(inputs_, 2);
    const float* window = windowBlob ? readFloats(*windowBlob, windowView, windowScratch) : nullptr;
    std::shared_ptr<Tensor> output =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    float* y = output->getMutableDataAs<float>();
    const uint64_t total = static_cast<uint64_t>(signalShape_.dim(0)) * frameCount;
    forEachTransform(kernelContext(), total, n, true, [&](FFT& fft, uint64_t first, uint64_t last) {
        std::vector<Complex> frame(complex ? n : 0), spectrum(n);
        std::vector<float> real(complex ? 0 : n);
        for (uint64_t unit = first; unit < last; ++unit) {
            const uint64_t b = unit / frameCount, u = unit % frameCount;
            const float* src = x + (b * signalLength + u * step) * components;
            if (complex) {
                for (uint32_t k = 0; k < n; ++k) {
                    Complex v(src[2 * k], src[2 * k + 1]);
                    if (window) v = Complex(v.real() * window[k], v.imag() * window[k]);
                    frame[k] = v;
                }
                fft.executeComplex(frame.data(), spectrum.data());
            } else {
                for (uint32_t k = 0; k < n; ++k) real[k] = window ? src[k] * window[k] : src[k];
                fft.executeReal(real.data(), spectrum.data());
            }
            float* dst = y + unit * bins * 2;
            for (uint64_t j = 0; j < bins; ++j) {
                dst[2 * j] = spectrum[j].real();
                dst[2 * j + 1] = spectrum[j].imag();
            }
        }
    });
}

}  // namespace nodra::core
