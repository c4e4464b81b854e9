#include "core/graph/layer/concat_from_sequence_layer.h"

#include <cstdint>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy_region.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

ConcatFromSequenceLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 11);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            axis = attribute.getInt("i", 0);
        } else if (name == "new_axis") {
            newAxis = attribute.getInt("i", 0) != 0;
        }
        // Other attributes have no meaning here and are ignored.
    });
}

std::shared_ptr<LayerBase> ConcatFromSequenceLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ConcatFromSequenceLayer>(axis, newAxis);
    initLayer(*layer, instance);
    return layer;
}

void ConcatFromSequenceLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void ConcatFromSequenceLayer::checkBlobs() {
    if (inputs_.size() != 1 || outputs_.size() != 1 || !inputs_[0]) {
        fail(util::concatMessage("Expected 1 input and 1 output blobs, but ", inputs_.size(),
                                 " input and ", outputs_.size(), " output blobs specified."));
    }
}

std::pair<Shape, uint32_t> ConcatFromSequenceLayer::joinedShape(const std::vector<Shape>& shapes) {
    // The first element gives the rank and the reference extents; without one there
    // is nothing to take them from.
    if (shapes.empty()) fail("Sequence has no element to concatenate.");
    const Shape& first = shapes.front();
    const int64_t rank = first.rank();
    const int64_t lowest = newAxis_ ? -rank - 1 : -rank;
    const int64_t highest = newAxis_ ? rank : rank - 1;
    if (axis_ < lowest || axis_ > highest) {
        fail(util::concatMessage("axis ", axis_, " is not in range(", lowest, "..", highest, ")."));
    }
    const auto index = static_cast<uint32_t>(axis_ < 0 ? axis_ - lowest : axis_);
    const std::string& name = lockBlob(inputs_, 0)->getName();
    uint64_t total = 0;
    for (const Shape& shape : shapes) {
        if (shape.isEmpty()) continue;
        if (shape.rank() != first.rank()) fail(" invalid input dim ");
        for (uint32_t d = 0; d < shape.rank(); ++d) {
            if ((newAxis_ || d != index) && shape.dims()[d] != first.dims()[d]) {
                fail(util::concatMessage(" invalid input shape [", first.toString(), " v.s. ",
                                         shape.toString(), " - blob=", name, "]"));
            }
        }
        total += newAxis_ ? 1 : shape.dims()[index];
    }
    // Offsets along the axis are int32 in the region copy.
    if (total > INT32_MAX) fail("Concatenated extent is out of range.");
    std::vector<int64_t> dims(first.dims().begin(), first.dims().end());
    if (newAxis_) {
        dims.insert(dims.begin() + index, static_cast<int64_t>(total));
    } else {
        dims[index] = static_cast<int64_t>(total);
    }
    return {Shape(dims), index};
}

OutputShapeInfoList ConcatFromSequenceLayer::inferOutputShapes() {
    return {joinedShape(lockBlob(inputs_, 0)->getSequenceShapes()).first};
}

DatatypeList ConcatFromSequenceLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    return {input ? input->getDatatype() : util::kDatatypeFloat32};
}

bool ConcatFromSequenceLayer::prepare() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && !input->isSequence()) fail("input blob type shoud be sequence");
    }
    return !lockBlob(inputs_, 0)->isUnsettled();
}

void ConcatFromSequenceLayer::compute() {
    const BlobList elements = lockBlob(inputs_, 0)->getSequenceBlobs();
    // The plan is made again from the element blobs themselves, so every copy below
    // stays inside the element it reads and the output it writes.
    std::vector<Shape> shapes;
    shapes.reserve(elements.size());
    for (const std::shared_ptr<Blob>& element : elements) shapes.push_back(element->getShape());
    const auto [joined, axis] = joinedShape(shapes);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (joined != output->getShape()) {
        throw NodraInternalLogicError("Sequence elements changed since shapes were inferred.");
    }
    if (joined.isEmpty()) return;
    const uint64_t outer = joined.countTo(static_cast<int32_t>(axis));
    const uint64_t inner = joined.countFrom(static_cast<int32_t>(axis) + 1);
    const uint32_t extent = joined.dims()[axis];
    std::shared_ptr<Tensor> out = output->getTensorForWrite(util::kDatatypeFloat32);
    Tensor target = out->reshapedMutable(Shape(std::vector<uint64_t>{outer, extent, inner}));
    uint64_t offset = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
        if (shapes[i].isEmpty()) continue;
        const uint64_t width = newAxis_ ? 1 : shapes[i].dims()[axis];
        const Shape box(std::vector<uint64_t>{outer, width, inner});
        std::shared_ptr<ConstTensor> in = elements[i]->getTensorForRead(util::kDatatypeFloat32);
        tensor_op::copyRegionAlongAxis(target, in->reshaped(box), box, 1,
                                       static_cast<int32_t>(offset), 1, 0);
        offset += width;
    }
}

}  // namespace nodra::core
