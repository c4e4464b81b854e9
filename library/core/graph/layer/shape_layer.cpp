#include "core/graph/layer/shape_layer.h"

#include <algorithm>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

// Shape and Size fold from the input's shape alone, whatever its data.
bool foldFromShape(LayerBase& layer) {
    layer.compute();
    layer.finishOutputs();
    for (const std::shared_ptr<Blob>& output : layer.getOutputs()) {
        if (output) output->setConstant(true);
    }
    return true;
}

}  // namespace

// ---- Shape

ShapeLayer::ShapeLayer(bool hasStart, bool hasEnd, int32_t start, int32_t end)
    : hasStart_(hasStart), hasEnd_(hasEnd), start_(start), end_(end) {}

std::pair<int64_t, int64_t> ShapeLayer::range(int64_t length) const {
    int64_t first = 0;
    if (hasStart_) {
        first = start_;
        if (first >= length) {
            first = length;
        } else if (first < 0) {
            first = std::max<int64_t>(0, first + length);
        }
    }
    int64_t last = length;
    if (hasEnd_ && end_ < length) {
        last = end_ >= 0 ? end_ : std::max<int64_t>(0, end_ + length);
    }
    return {first, last};
}

void ShapeLayer::checkBlobs() { checkOneToOne(*this); }

OutputShapeInfoList ShapeLayer::inferOutputShapes() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    if (input.rank() == 0 && input.isEmpty()) return {Shape(1u)};
    const auto [first, last] = range(input.rank());
    if (last > first) return {Shape(static_cast<uint32_t>(last - first))};
    return {Shape::makeEmpty()};
}

DatatypeList ShapeLayer::inferOutputDatatypes() { return {util::kDatatypeInt64}; }

void ShapeLayer::compute() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    std::vector<uint32_t> dims = input.dims();
    if (input.rank() == 0 && input.isEmpty()) dims = {0};
    const auto [first, last] = range(static_cast<int64_t>(dims.size()));
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (dims.empty() || last <= first) {
        output->clearShape(Shape::makeEmpty());
        return;
    }
    std::shared_ptr<core::Tensor> tensor = output->getTensorForWrite(util::kDatatypeFloat32);
    float* values = tensor->getMutableDataAs<float>();
    for (int64_t i = first; i < last; ++i) values[i - first] = static_cast<float>(dims[i]);
}

bool ShapeLayer::isConstantFoldable() { return foldFromShape(*this); }

ShapeLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "start") {
            hasStart = true;
            start = attribute.getInt("i", 0);
        } else if (name == "end") {
            hasEnd = true;
            end = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ShapeLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ShapeLayer>(hasStart, hasEnd, start, end);
    initLayer(*layer, instance);
    return layer;
}

// ---- Size

void SizeLayer::checkBlobs() { checkOneToOne(*this); }

OutputShapeInfoList SizeLayer::inferOutputShapes() { return {Shape::makeScalar()}; }

DatatypeList SizeLayer::inferOutputDatatypes() { return {util::kDatatypeInt64}; }

void SizeLayer::compute() {
    const uint64_t count = lockBlob(inputs_, 0)->getShape().elementCount();
    std::shared_ptr<core::Tensor> tensor =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    tensor->getMutableDataAs<float>()[0] = static_cast<float>(count);
}

bool SizeLayer::isConstantFoldable() { return foldFromShape(*this); }

SizeLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
}

std::shared_ptr<LayerBase> SizeLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<SizeLayer>();
    initLayer(*layer, instance);
    return layer;
}

// ---- Silence

void SilenceLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (!outputs_.empty())
        throw NodraInvalidLayer(name_, getDisplayType(), "Expect no output blob.");
}

SilenceLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNode(*this, kFormatCaffe, layer);
}

std::shared_ptr<LayerBase> SilenceLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<SilenceLayer>();
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
