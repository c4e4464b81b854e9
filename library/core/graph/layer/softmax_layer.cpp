/*
 * Implements softmax and log-softmax as a graph layer with a CPU kernel path and an accelerator
 * path. The builders turn an ONNX node or a Caffe layer into opset, axis and mode, which then stay
 * fixed; the checks and shape inference validate them against the input blob, and both compute
 * paths read them again. Output shape and datatype equal the input's. The accelerator handle is
 * cached together with the shape it was made for, so repeated runs with one shape can rebind
 * memory and skip creating a handle.
 */
#include "core/graph/layer/softmax_layer.h"

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/softmax.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

SoftmaxLayer::SoftmaxLayer(int32_t opset, int32_t axis, int32_t mode)
    : opset_(opset), axis_(axis), mode_(mode), dnnMode_(0) {
    // Later code tests only for mode 1, so a stray value such as 2 would otherwise run silently as
    // plain softmax.
    if (mode != 0 && mode != 1) throw NodraLayerInitializeFailed("Unexpected softmax mode");
    dnnMode_ = mode;
}

// These are the same two names the ONNX builder accepts; a name added here alone would make that
// builder throw.
bool SoftmaxLayer::handlesOnnxOp(const std::string& opType) {
    return opType == "Softmax" || opType == "LogSoftmax";
}

// The format test matters because Caffe layers carry opset 0, which is below 13 and would
// otherwise count as legacy.
bool SoftmaxLayer::isLegacy() const { return onnx_ == kFormatOnnx && opset_ < 13; }

void SoftmaxLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (inputs_.size() != 1 || outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 input and 1 output blobs, but ", inputs_.size(),
                          " input and ", outputs_.size(), " output blobs specified."));
    }
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    // Only ONNX inputs are held to floating-point types here; a Caffe input passes with any
    // datatype. A null input skips this test.
    if (onnx_ == kFormatOnnx && input && !input->isFloatingPoint()) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage(
                "Unexpected input[", 0,
                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                util::datatypeName(input->getDatatype()), " ."));
    }
}

OutputShapeInfoList SoftmaxLayer::inferOutputShapes() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    const int64_t rank = input.rank();
    // For rank 4 the accepted axes are -4 to 3. For rank 0 the range is empty, so a scalar is
    // refused whatever the axis.
    if (axis_ < -rank || axis_ > rank - 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank - 1, ")."));
    }
    return {input};
}

DatatypeList SoftmaxLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

// Pairs input and output so that they may share storage, and gives an empty map if either is
// missing. The accelerator path checks for that sharing at run time.
InplaceBlobMap SoftmaxLayer::getInplaceBlobMap() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    std::shared_ptr<Blob> output = getBlobAt(outputs_, 0);
    if (!input || !output) return {};
    return {{input, output}};
}

void SoftmaxLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    int32_t type = util::selectComputeDataType(input->getDatatype());
    // A type the kernel can't handle falls back to float32. The kernel and both tensors below must
    // use this same final type.
    if (!simd::Softmax::isSupported(kernelContext(), type)) type = util::kDatatypeFloat32;

    const Shape& shape = input->getShape();
    Shape kernelShape = shape;
    int32_t kernelAxis = axis_;
    // Legacy form normalizes over everything from the axis on, not over one axis. With shape [2,
    // 3, 4, 5] and axis 1, the kernel sees [2, 60] and works along the last axis; with axis -1, k
    // becomes 3 and the view is [24, 5]. The element count is unchanged, so the blobs need no
    // reshaping.
    if (isLegacy()) {
        const int32_t rank = static_cast<int32_t>(shape.rank());
        int32_t k = axis_ < 0 ? axis_ + rank : axis_;
        if (k < 1) k = 0;
        kernelShape = Shape(std::vector<uint64_t>{shape.countTo(k), shape.countFrom(k)});
        kernelAxis = -1;
    }
    std::shared_ptr<simd::Softmax> kernel =
        simd::Softmax::create(kernelContext(), kernelShape, type, kernelAxis, mode_ == 1);
    if (!kernel) {
        throw util::exceptions::NodraInternalLogicError("Unsupported data type");
    }
    std::shared_ptr<core::Tensor> destination = output->getTensorForWrite(type);
    std::shared_ptr<core::ConstTensor> source = input->getTensorForRead(type);
    kernel->run(*destination, *source);
}

bool SoftmaxLayer::isDnnSupported() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    const Shape& shape = input->getShape();
    // From opset 13 on, ONNX inputs with more than four axes are refused before the module is
    // asked.
    if (onnx_ == kFormatOnnx && opset_ >= 13 && shape.rank() > 4) return false;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    // The module judges the inferred output shape, so the answer doesn't depend on the output blob
    // being shaped already.
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor inRec = input->getSettledDims();
    return module->isSoftmaxSupported(
        &outRec, &inRec, dnnMode_, accelerationAxisMask(axis_, static_cast<int32_t>(shape.rank())),
        isLegacy());
}

void SoftmaxLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (input->getShape().rank() > 4) {
        throw NodraUnsupportedDnnLayer("Softmax", "Unsupported ND softmax.");
    }
    // When both blobs share one buffer, an empty input reference is passed to mark the run as
    // in-place, and the output's shape stands in for the input's, since the two are equal.
    if (Blob::sharesMainBuffer(*input, *output)) {
        prepareHandle(output->getShape(), output->getDnnMemoryForWrite(), dnn::DnnMemoryRef());
    } else {
        const Shape shape = input->getShape();
        dnn::DnnMemoryRef source = input->getDnnMemoryForRead();
        prepareHandle(shape, output->getDnnMemoryForWrite(), source);
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    module->runSoftmax(getDnnHandle());
}

// Leaves the layer with a handle bound to the given memory, reusing the stored one where it can.
// Must run before runSoftmax, which takes whatever handle is stored.
void SoftmaxLayer::prepareHandle(const Shape& shape, const dnn::DnnMemoryRef& output,
                                 const dnn::DnnMemoryRef& input) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    // The shape is compared first, so a handle made for another shape is never offered for
    // rebinding. A failed update falls through to creating a new handle.
    if (shape == handleShape_ && module->updateSoftmaxHandle(getDnnHandle(), output, input)) {
        return;
    }
    dnn::DnnHandleRef handle = module->createSoftmaxHandle(
        output, input, dnnMode_, accelerationAxisMask(axis_, static_cast<int32_t>(shape.rank())),
        isLegacy());
    // An expired reference means creation failed. Throwing here leaves the previous handle and
    // handleShape_ untouched, so the two still match.
    if (handle.expired()) throw NodraUnsupportedDnnLayer(getTypeName(), "Cannot create handle.");
    module.reset();
    setDnnHandle(handle);
    handleShape_ = shape;
}

// ---- builders

SoftmaxLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opType, int32_t opsetValue)
    : opset(opsetValue), axis(opsetValue < 13 ? 1 : -1), mode(0) {
    if (opType == "LogSoftmax") {
        mode = 1;
    } else if (opType != "Softmax") {
        throw NodraLayerInitializeFailed("Unexpected op_name=" + opType);
    }
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            // An axis attribute that carries no "i" value reads as 0, not as the opset's default.
            axis = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> SoftmaxLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<SoftmaxLayer>(opset, axis, mode);
    initLayer(*layer, instance);
    return layer;
}

SoftmaxLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "softmax_param");
    // The parameter block is optional; without it, or without "axis" in it, the axis stays 1.
    // "engine" is an accepted key, but its value isn't read here.
    if (layer.count("softmax_param") > 0) {
        IPTree& param = layer.getChild("softmax_param");
        IPTree::checkKeywords(param, {"engine", "axis"});
        axis = param.getInt("axis", axis);
    }
}

std::shared_ptr<LayerBase> SoftmaxLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // Opset 0 marks a Caffe layer, and mode 0 means this route builds plain softmax only.
    auto layer = std::make_shared<SoftmaxLayer>(0, axis, 0);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
