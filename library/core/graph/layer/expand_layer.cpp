/*
 * Broadcasts a tensor to a shape that is itself an input. canInferOutputShape reads that input,
 * merges it with the source shape and stores the result in targetShape_, which inferOutputShapes,
 * isDnnSupported and the compute methods then rely on, so it has to run before them. Both compute
 * methods look for ways to avoid a real broadcast first: sharing or aliasing the input, or a plain
 * transfer on the device. computeDnn throws NodraUnsupportedDnnLayer for the cases it leaves to
 * the CPU.
 */
#include "core/graph/layer/expand_layer.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

// A target entry as int32: truncated, saturating, NaN as 0.
int32_t targetEntry(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

ExpandLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 8);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute(
        [](IPTree&, const std::string& name) { failUnknownAttribute(name); });
}

std::shared_ptr<LayerBase> ExpandLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ExpandLayer>();
    initLayer(*layer, instance);
    return layer;
}

// An empty targetShape_ means that no target has been worked out yet.
ExpandLayer::ExpandLayer() : targetShape_(Shape::makeEmpty()) {}

ExpandLayer::~ExpandLayer() = default;

// Emptying the shape is what makes canInferOutputShape read a constant target again.
void ExpandLayer::clearCache() { targetShape_ = Shape::makeEmpty(); }

bool ExpandLayer::canInferOutputShape() {
    const BlobList inputs = getPresentInputs();
    if (inputs.empty() || inputs[0]->isSequence()) return true;  // refused by checkBlobs
    const Shape& source = inputs[0]->getShape();
    const std::shared_ptr<Blob> target = inputs.size() > 1 ? inputs[1] : nullptr;
    // Returning true lets inference go on to checkBlobs, which refuses a sequence with a proper
    // message.
    if (target && target->isSequence()) return true;
    const bool hasTarget = target && !target->getShape().isEmpty();
    // The output shape depends on the target's values, not just its shape, so inference has to
    // wait until they are there.
    if (hasTarget && !target->hasStaticData()) return false;
    // For a constant target the stored shape stands until clearCache; a target that is not
    // constant falls through and is merged again on each call.
    if (!targetShape_.isEmpty() && target && target->isConstant()) return true;

    // With no target, or an empty one, these dimensions pass through unchanged and the output gets
    // the source's shape.
    std::vector<uint32_t> dims = source.dims();
    if (hasTarget) {
        auto values = target->getTensorForRead(util::kDatatypeFloat32);
        const float* wanted = values->getDataAs<float>();
        const size_t count = target->getShape().dim(-1);
        // Shapes align at their last axis, so a shorter source gets leading ones. Source {3, 1}
        // with target {2, 1, 6} becomes {1, 3, 1}, and the loop below turns it into {2, 3, 6}.
        if (dims.size() < count) dims.insert(dims.begin(), count - dims.size(), 1u);
        // A target shorter than the source leaves the leading axes alone: for rank 3 and two
        // entries the loop starts at axis 1.
        const size_t offset = dims.size() - count;
        for (size_t i = offset; i < dims.size(); ++i) {
            const int32_t entry = targetEntry(wanted[i - offset]);
            // Negative entries and 1 take the source's size, so they can never cause a mismatch.
            // Zero is a size of its own: it turns a 1 into 0 and is refused against a 5.
            const uint32_t w = entry < 0 || entry == 1 ? dims[i] : static_cast<uint32_t>(entry);
            // Must come before the test below: once a source size of 1 has taken the wanted size,
            // any difference left is one that broadcasting cannot resolve, such as 2 against 3.
            if (dims[i] == 1) dims[i] = w;
            if (dims[i] != w) throw NodraInvalidLayer(name_, getDisplayType(), "Broadcast unavailable.");
        }
    }
    // Sizes kept as given: 0 is a real size here.
    targetShape_ = Shape(std::vector<int32_t>(dims.begin(), dims.end()));
    return true;
}

void ExpandLayer::checkBlobs() {
    const BlobList inputs = getPresentInputs();
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    for (const std::shared_ptr<Blob>& input : inputs) {
        if (input->isSequence()) fail("input blob type should not be Sequence");
    }
    size_t outputCount = 0;
    // Counts the slots that hold a blob. Together with the test on outputs_.size() it refuses both
    // extra slots and a single null one.
    for (const std::shared_ptr<Blob>& output : outputs_) outputCount += output ? 1 : 0;
    // Only the ONNX form carries the target as a second input; layers of other formats must have
    // exactly one input.
    if (onnx_ == kFormatOnnx) {
        if (outputCount != 1 || outputs_.size() != 1 || inputs.size() != 2) {
            fail(concatMessage("Expected ", 2, " input and ", 1, "output blobs, but ",
                               inputs.size(), " input and ", outputs_.size(),
                               " output blobs specified."));
        }
        if (inputs[1]->getDatatype() != util::kDatatypeInt64) {
            fail(concatMessage("Unexpected input[", 1, "] datatype. Expected is ",
                               util::datatypeName(util::kDatatypeInt64), " but actual is ",
                               util::datatypeName(inputs[1]->getDatatype()), " ."));
        }
    } else if (inputs.size() != 1 || outputCount != 1 || outputs_.size() != 1) {
        fail(concatMessage("Expected 1 input and 1 output blobs, but ", inputs.size(),
                           " input and ", outputs_.size(), " output blobs specified."));
    }
}

// Returns the shape stored by canInferOutputShape and works nothing out itself.
OutputShapeInfoList ExpandLayer::inferOutputShapes() { return {OutputShapeInfo(targetShape_)}; }

DatatypeList ExpandLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    return {input ? input->getDatatype() : util::kDatatypeFloat32};
}

bool ExpandLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    const dnn::DnnShapeDescriptor input = lockFirstBlob(inputs_)->getSettledDims();
    // Taken from targetShape_, not from the output blob, so the answer does not depend on the
    // output having been reshaped yet.
    const dnn::DnnShapeDescriptor output = Blob::dimsOf(targetShape_);
    return module->isExpandSupported(&output, &input);
}

void ExpandLayer::computeCpu() {
    Blob& input = *lockFirstBlob(inputs_);
    Blob& output = *lockFirstBlob(outputs_);
    // Handled before any tensor is requested, as there is nothing to copy.
    if (input.getShape().isEmpty() || targetShape_.isEmpty()) {
        output.clearShape(targetShape_.isEmpty() ? targetShape_ : Shape::makeEmpty());
        return;
    }
    // Broadcasting a non-empty tensor to a non-empty shape can only repeat elements, so equal
    // counts mean none was repeated. {3} to {1, 3} shares the data; {3, 1} to {3, 4} goes from 3
    // to 12 elements and is copied below.
    if (output.getShape().elementCount() == input.getShape().elementCount()) {
        // Only inserted or kept axes: the output shows the input's data.
        output.shareReadonly(input);
        return;
    }
    auto source = input.getTensorForRead(util::kDatatypeFloat32);
    auto destination = output.getTensorForWrite(util::kDatatypeFloat32);
    tensor_op::copy(*destination, *source);
}

void ExpandLayer::computeDnn() {
    Blob& input = *lockFirstBlob(inputs_);
    Blob& output = *lockFirstBlob(outputs_);
    // Throws instead of moving the input to the device, leaving the layer to the CPU.
    if (!input.hasDnnData()) {
        throw NodraUnsupportedDnnLayer(
            "Expand", "Force execution on cpu due to all input blob is cpu memory.");
    }
    const Shape& inShape = input.getShape();
    const Shape& outShape = output.getShape();
    if ((inShape.rank() > 4 || outShape.rank() > 4) && inShape.countTo(-3) != outShape.countTo(-3)) {
        throw NodraUnsupportedDnnLayer(
            "Expand", "Force execution on cpu due to unsupported tensor shape.");
    }
    if (inShape.isEmpty()) {
        output.clearShape(targetShape_.isEmpty() ? targetShape_ : Shape::makeEmpty());
        return;
    }
    // Comes before the memory requests below, so an unchanged shape involves no write to the
    // output's own device memory.
    if (outShape == inShape) {
        output.aliasBlob(input);
        return;
    }
    const dnn::DnnMemoryRef outMemory = output.getDnnMemoryForWrite();
    const dnn::DnnMemoryRef inMemory = input.getDnnMemoryForRead();
    // The shape differs but nothing repeats, as with {3} and {1, 3}. Unlike computeCpu, which
    // shares the data here, this path transfers it into the output's memory.
    if (outShape.elementCount() == inShape.elementCount()) {
        getDnnModule()->transferMemory(outMemory, inMemory, 0);
        return;
    }
    // Has to come right before runExpand, which takes the handle that this call updates or creates
    // for the current pair of memories.
    prepareExpandHandle(outMemory, inMemory);
    getDnnModule()->runExpand(getDnnHandle());
}

void ExpandLayer::prepareExpandHandle(const dnn::DnnMemoryRef& output,
                                      const dnn::DnnMemoryRef& input) {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    // Tries to retarget the handle the layer already has and creates a new one only when the
    // module reports that this did not work.
    if (module->updateExpandHandle(getDnnHandle(), output, input)) return;
    dnn::DnnHandleRef handle = module->createExpandHandle(output, input);
    setDnnHandle(handle);
    // An expired handle means that the module produced no operator, so running it is ruled out
    // here by an exception.
    if (handle.expired()) {
        throw NodraUnsupportedDnnLayer("Expand",
                                       "Force execution on cpu due to no operator handle.");
    }
}

}  // namespace nodra::core
