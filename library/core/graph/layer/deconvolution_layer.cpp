#include "core/graph/layer/deconvolution_layer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/deconvolution.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

// The kernel's positions and the output extents stay well inside 32 bits.
constexpr int64_t kDeconvMaxExtent = std::numeric_limits<int32_t>::max() / 4;

int32_t deconvDimAsInt32(uint32_t value) {
    return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// ---- builders

DeconvolutionLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1, kMaxOpset);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "auto_pad") {
            if (attribute.getString("s", "") != "NOTSET") {
                throw NodraLayerInitializeFailed("Currently, auto_pad attribute is not supported.");
            }
        } else if (name == "dilations") {
            for (int32_t value : attribute.getIntList("ints")) {
                if (value != 1) {
                    throw NodraLayerInitializeFailed(
                        "Currently, only accepts 1 as the dilations attribute value.");
                }
            }
        } else if (name == "group") {
            group = attribute.getInt("i", 1);
        } else if (name == "kernel_shape") {
            kernelShape = attribute.getIntList("ints");
        } else if (name == "output_padding") {
            outputPadding = attribute.getIntList("ints");
        } else if (name == "output_shape") {
            outputShape = attribute.getIntList("ints");
        } else if (name == "pads") {
            pads = attribute.getIntList("ints");
        } else if (name == "strides") {
            strides = attribute.getIntList("ints");
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> DeconvolutionLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // Begin values, then end values; an odd last value is dropped.
    const size_t n = pads.size() / 2;
    std::vector<int32_t> padsBegin(pads.begin(), pads.begin() + static_cast<ptrdiff_t>(n));
    std::vector<int32_t> padsEnd(pads.begin() + static_cast<ptrdiff_t>(n),
                                 pads.begin() + static_cast<ptrdiff_t>(2 * n));
    auto layer =
        std::make_shared<DeconvolutionLayer>(kernelShape, strides, outputShape, outputPadding,
                                             std::move(padsBegin), std::move(padsEnd), group);
    initLayer(*layer, instance);
    return layer;
}

DeconvolutionLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "convolution_param");
    if (layer.count("convolution_param") == 0) return;
    IPTree& param = layer.getChild("convolution_param");
    IPTree::checkKeywords(param, {"num_output", "bias_term", "pad", "pad_h", "pad_w", "kernel_size",
                                  "kernel_h", "kernel_w", "stride", "stride_h", "stride_w", "group",
                                  "weight_filler", "bias_filler", "engine"});
    numOutput = param.getUInt("num_output", 0);
    const uint32_t pad = param.getUInt("pad", 0);
    const uint32_t kernelSize = param.getUInt("kernel_size", 0);
    const uint32_t stride = param.getUInt("stride", 1);
    padW = param.getUInt("pad_w", pad);
    padH = param.getUInt("pad_h", pad);
    kernelW = param.getUInt("kernel_w", kernelSize);
    kernelH = param.getUInt("kernel_h", kernelSize);
    strideW = param.getUInt("stride_w", stride);
    strideH = param.getUInt("stride_h", stride);
    biasTerm = param.getBool("bias_term", true);
    group = param.getUInt("group", 1);
}

std::shared_ptr<LayerBase> DeconvolutionLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    if (padW != padH || strideW != strideH) {
        throw NodraLayerInitializeFailed("Unsupported asymmetric pad/stride.");
    }
    // Unsigned model values keep their bit pattern; the layer refuses the ones that
    // turn negative.
    const auto s = [](uint32_t value) { return static_cast<int32_t>(value); };
    auto layer =
        std::make_shared<DeconvolutionLayer>(s(numOutput), s(kernelH), s(kernelW), s(strideH),
                                             s(strideW), s(padH), s(padW), 0, 0, s(group));
    initLayer(*layer, instance);
    return layer;
}

// ---- layer

DeconvolutionLayer::DeconvolutionLayer(int32_t numOutput, int32_t kernelH, int32_t kernelW,
                                       int32_t strideH, int32_t strideW, int32_t padH, int32_t padW,
                                       int32_t outputPaddingH, int32_t outputPaddingW,
                                       int32_t group)
    : numOutput_(numOutput),
      group_(group),
      kernelShape_{kernelH, kernelW},
      strides_{strideH, strideW},
      dilations_{1, 1},
      padsBegin_{padH, padW},
      padsEnd_{padH, padW},
      outputPadding_{outputPaddingH, outputPaddingW} {}

DeconvolutionLayer::DeconvolutionLayer(std::vector<int32_t> kernelShape,
                                       std::vector<int32_t> strides,
                                       std::vector<int32_t> outputShape,
                                       std::vector<int32_t> outputPadding,
                                       std::vector<int32_t> padsBegin, std::vector<int32_t> padsEnd,
                                       int32_t group)
    : group_(group),
      kernelShape_(std::move(kernelShape)),
      strides_(std::move(strides)),
      padsBegin_(std::move(padsBegin)),
      padsEnd_(std::move(padsEnd)),
      outputPadding_(std::move(outputPadding)),
      outputShape_(std::move(outputShape)) {}

DeconvolutionLayer::~DeconvolutionLayer() {
    try {
        releaseDnnHandle();
    } catch (...) {
        // The module no longer knows the handle; nothing is held.
    }
}

void DeconvolutionLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

bool DeconvolutionLayer::canInferOutputShape() {
    if (isOnnx()) resolveAttributes();
    return true;
}

void DeconvolutionLayer::resolveAttributes() {
    if (inputs_.size() < 2 || inputs_.size() > 3) {
        fail(concatMessage("Expected ", 2, "-", 3, " input blobs, but ", inputs_.size(),
                           " blobs specified."));
    }
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> weight = lockBlob(inputs_, 1);
    const Shape& w = weight->getShape();
    if (w.rank() < 3) fail(concatMessage("invalid weight dimension(", w.rank(), ")."));
    if (group_ < 1) fail(concatMessage("Invalid group(", group_, ")."));
    const int64_t channels = int64_t{w.dim(1)} * group_;
    if (channels > std::numeric_limits<int32_t>::max()) {
        fail(concatMessage("Output channel count ", channels, " is too large."));
    }
    numOutput_ = static_cast<int32_t>(channels);
    const size_t r = w.rank() - 2;

    if (kernelShape_.empty() || !weight->isConstant()) {
        kernelShape_.resize(r);
        for (size_t i = 0; i < r; ++i) {
            kernelShape_[i] = deconvDimAsInt32(w.dim(static_cast<int32_t>(i + 2)));
        }
    }
    if (strides_.size() < r) strides_.resize(r, 1);
    if (dilations_.size() < r) dilations_.resize(r, 1);

    if (!outputShape_.empty()) {
        if (outputShape_.size() < r) {
            fail(concatMessage("Unexpected OUTPUT_SHAPE size(", outputShape_.size(), ")."));
        }
        const Shape& x = input->getShape();
        if (x.rank() != r + 2) fail("Invalid input dim.");
        if (kernelShape_.size() != r) fail("Unexpected FILTER_SHAPE size.");
        if (strides_.size() != r) fail("Unexpected STRIDE size.");
        padsBegin_.resize(r);
        padsEnd_.resize(r);
        outputPadding_.resize(r, 0);
        const size_t first = outputShape_.size() - r;
        for (size_t j = 0; j < r; ++j) {
            const int64_t in = x.dim(static_cast<int32_t>(j + 2));
            const int64_t total = int64_t{kernelShape_[j]} + int64_t{strides_[j]} * (in - 1) +
                                  outputPadding_[j] - outputShape_[first + j];
            // A requested size beyond the natural one adds the extra positions at the
            // end (they hold the bias); otherwise the smaller half goes first.
            const int64_t begin = total < 0 ? 0 : total / 2;
            const int64_t end = total - begin;
            if (end < std::numeric_limits<int32_t>::min() ||
                begin > std::numeric_limits<int32_t>::max() ||
                end > std::numeric_limits<int32_t>::max()) {
                fail(concatMessage("Invalid output_shape value ", outputShape_[first + j], "."));
            }
            padsBegin_[j] = static_cast<int32_t>(begin);
            padsEnd_[j] = static_cast<int32_t>(end);
        }
    }
    if (padsBegin_.size() < r) padsBegin_.resize(r, 0);
    if (padsEnd_.size() < r) padsEnd_.resize(r, 0);
    if (outputPadding_.size() < r) outputPadding_.resize(r, 0);

    if (kernelShape_.size() != r) fail("Unexpected FILTER_SHAPE size.");
    if (strides_.size() != r) fail("Unexpected STRIDE size.");
    if (dilations_.size() != r) fail("Unexpected DILATION size.");
    if (padsBegin_.size() != r) fail("Unexpected PADDING_START size.");
    if (padsEnd_.size() != r) fail("Unexpected PADDING_END size.");
    if (outputPadding_.size() != r) fail("Unexpected OUTPUT_PADDING size.");
}

void DeconvolutionLayer::checkDatatype(size_t index, int32_t expected) {
    const int32_t actual = lockBlob(inputs_, index)->getDatatype();
    if (actual != expected) {
        fail(concatMessage("Unexpected input[", index, "] datatype. Expected is ",
                           util::datatypeName(expected), " but actual is ",
                           util::datatypeName(actual), " ."));
    }
}

int64_t DeconvolutionLayer::outputExtent(size_t axis, uint32_t x) const {
    return int64_t{strides_[axis]} * (int64_t{x} - 1) + outputPadding_[axis] + kernelShape_[axis] -
           padsEnd_[axis] - padsBegin_[axis];
}

void DeconvolutionLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& blob : inputs_) {
        if (blob && blob->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() < 2 || inputs_.size() > 3) {
        fail(concatMessage("Expected ", 2, "-", 3, " input blobs, but ", inputs_.size(),
                           " blobs specified."));
    }
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    const Shape& x = input->getShape();
    if (!x.isEmpty()) {
        const size_t r = kernelShape_.size();
        if (x.rank() != r + 2) fail("Invalid input dim.");
        if (group_ < 1) fail(concatMessage("Invalid group(", group_, ")."));
        if (strides_.size() != r || padsBegin_.size() != r || padsEnd_.size() != r ||
            outputPadding_.size() != r) {
            fail("Unexpected STRIDE size.");
        }
        for (size_t i = 0; i < r; ++i) {
            if (kernelShape_[i] < 1 || strides_[i] < 1) {
                fail(concatMessage("Invalid kernel ", kernelShape_[i], " or stride ", strides_[i],
                                   " (at least 1)."));
            }
        }
        // Both formats: the weight is [C, num_output / group, k...] of X's type, and
        // C and num_output split into whole groups (the kernel reads group slices).
        std::shared_ptr<Blob> weight = lockBlob(inputs_, 1);
        const Shape& w = weight->getShape();
        const uint32_t channels = x.dim(1);
        bool matches = numOutput_ >= 0 && numOutput_ % group_ == 0 && w.rank() == r + 2 &&
                       w.dim(0) == channels && int64_t{w.dim(1)} == int64_t{numOutput_ / group_};
        for (size_t i = 0; matches && i < r; ++i) {
            matches = int64_t{w.dim(static_cast<int32_t>(i + 2))} == kernelShape_[i];
        }
        if (!matches) fail("Invalid weight shape.");
        if (channels % static_cast<uint32_t>(group_) != 0) {
            fail(concatMessage("Input channels ", channels, " are not divisible by group ", group_,
                               "."));
        }
        const int32_t type = input->getDatatype();
        checkDatatype(1, type);
        if (inputs_.size() == 3) {
            std::shared_ptr<Blob> bias = lockBlob(inputs_, 2);
            if (bias->getShape().elementCount() != static_cast<uint64_t>(numOutput_)) {
                fail("Invalid bias shape.");
            }
            checkDatatype(2, type);
        }
        for (size_t i = 0; i < r; ++i) {
            const int64_t extent = outputExtent(i, x.dim(static_cast<int32_t>(i + 2)));
            if (extent < 1 || extent > kDeconvMaxExtent) {
                fail(concatMessage("Invalid output size ", extent, " on spatial axis ", i, "."));
            }
        }
    }
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList DeconvolutionLayer::inferOutputShapes() {
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    const size_t r = kernelShape_.size();
    if (x.rank() != r + 2 || strides_.size() != r || padsBegin_.size() != r ||
        padsEnd_.size() != r || outputPadding_.size() != r || numOutput_ < 0) {
        fail("Invalid input dim.");
    }
    // Signed sizes: a zero batch is a real (empty) size, not an unknown one.
    std::vector<int32_t> dims = {static_cast<int32_t>(x.dim(0)), numOutput_};
    for (size_t i = 0; i < r; ++i) {
        const int64_t extent = outputExtent(i, x.dim(static_cast<int32_t>(i + 2)));
        if (extent < 0 || extent > kDeconvMaxExtent) {
            fail(concatMessage("Invalid output size ", extent, " on spatial axis ", i, "."));
        }
        dims.push_back(static_cast<int32_t>(extent));
    }
    return {Shape(dims)};
}

DatatypeList DeconvolutionLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

bool DeconvolutionLayer::prepareCpu() {
    if (kernelReady_ && allInputsConstant(inputs_, {1, 2})) return true;
    kernel_.reset();
    kernelReady_ = true;
    return true;
}

bool DeconvolutionLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (!input->getShape().isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(inferOutputShapes().front().shape);
    return true;
}

void DeconvolutionLayer::computeDeconvolution() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (input->getShape().isEmpty()) {
        output->clearShape(inferOutputShapes().front().shape);
        return;
    }
    if (output->getShape().isEmpty()) return;  // num_output 0: nothing to write
    std::shared_ptr<Blob> weight = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    // Weights that are not constant may change between runs: packed again each time.
    if (kernel_ && !allInputsConstant(inputs_, {1, 2})) kernel_.reset();
    if (!kernel_) {
        const Shape& w = weight->getShape();
        std::shared_ptr<simd::DeconvolutionND> kernel = simd::DeconvolutionND::create(
            kernelContext(), static_cast<int32_t>(kernelShape_.size()), kernelShape_.data(),
            strides_.data(), padsBegin_.data(), group_, deconvDimAsInt32(w.dim(1)),
            deconvDimAsInt32(w.dim(0)));
        kernel->setup(*weight->getTensorForRead(util::kDatatypeFloat32));
        if (bias) {
            const auto count = static_cast<uint32_t>(bias->getShape().elementCount());
            kernel->setBias(
                bias->getTensorForRead(util::kDatatypeFloat32)->reshaped(Shape(1, count, 1, 1)));
        }
        kernel_ = std::move(kernel);
    }
    std::shared_ptr<Tensor> target = output->getTensorForWrite(util::kDatatypeFloat32);
    std::shared_ptr<ConstTensor> source = input->getTensorForRead(util::kDatatypeFloat32);
    kernel_->compute(*target, *source);
}

// ---- accelerator

bool DeconvolutionLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    const size_t r = kernelShape_.size();
    if (!module || (r != 1 && r != 2)) return false;
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> weight = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    const dnn::DnnShapeDescriptor out = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor in = input->getSettledDims();
    const dnn::DnnShapeDescriptor w = weight->getSettledDims();
    const dnn::DnnShapeDescriptor b = bias ? bias->getSettledDims() : dnn::absentDescriptor();
    if (r == 2) {
        return module->isDeconvolution2dSupported(&out, &in, &w, &b, padsBegin_.data(),
                                                  padsEnd_.data(), outputPadding_.data(),
                                                  strides_.data(), group_);
    }
    return module->isDeconvolution1dSupported(&out, &in, &w, &b, padsBegin_[0], padsEnd_[0],
                                              outputPadding_[0], strides_[0], group_);
}

void DeconvolutionLayer::createOrUpdateDnnHandle(dnn::DnnMemoryRef output,
                                                 dnn::DnnMemoryRef input) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    std::shared_ptr<Blob> weight = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    const dnn::DnnMemoryRef weightMemory = weight->getDnnMemoryForRead();
    const dnn::DnnMemoryRef biasMemory = bias ? bias->getDnnMemoryForRead() : dnn::DnnMemoryRef();
    if (module->updateDeconvolutionHandle(getDnnHandle(), output, input, weightMemory,
                                          biasMemory)) {
        return;
    }
    dnn::DnnHandleRef handle;
    if (kernelShape_.size() == 2) {
        handle = module->createDeconvolution2dHandle(
            output, input, weightMemory, biasMemory, padsBegin_[0], padsBegin_[1],
            outputPadding_[0], outputPadding_[1], strides_[0], strides_[1], group_);
    } else if (kernelShape_.size() == 1) {
        handle = module->createDeconvolution1dHandle(output, input, weightMemory, biasMemory,
                                                     padsBegin_[0], outputPadding_[0], strides_[0],
                                                     group_);
    } else {
        throw NodraUnsupportedDnnLayer(getDisplayType(),
                                       "DnnAccelerator currently support deconvolution 1D/2D.");
    }
    if (handle.expired()) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "Deconvolution handle was not created.");
    }
    setDnnHandle(handle);
}

void DeconvolutionLayer::computeDnn() {
    if (!allInputsConstant(inputs_, {1, 2})) releaseDnnHandle();
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const dnn::DnnMemoryRef outputMemory = output->getDnnMemoryForWrite();
    const dnn::DnnMemoryRef inputMemory = input->getDnnMemoryForRead();
    createOrUpdateDnnHandle(outputMemory, inputMemory);
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    module->runDeconvolution(getDnnHandle());
}

}  // namespace nodra::core
