#include "core/graph/layer/sequence_layers.h"

#include <utility>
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

constexpr int32_t kFirstSequenceOpset = 11;

[[noreturn]] void failSequenceLayer(LayerBase& layer, const std::string& message) {
    throw NodraInvalidLayer(layer.getName(), layer.getDisplayType(), message);
}

// "Expected <inputs> input and <outputs>output blobs, ..." (the missing blank before
// "output" is part of the text these layers report).
void checkSequenceBlobCounts(LayerBase& layer, size_t inputs, size_t outputs) {
    const size_t inputCount = layer.getInputs().size();
    const size_t outputCount = layer.getOutputs().size();
    if (inputCount == inputs && outputCount == outputs) return;
    failSequenceLayer(layer, util::concatMessage("Expected ", inputs, " input and ", outputs,
                                                 "output blobs, but ", inputCount, " input and ",
                                                 outputCount, " output blobs specified."));
}

void checkSequenceInputRange(LayerBase& layer, size_t lowest, size_t highest) {
    const size_t count = layer.getInputs().size();
    if (count >= lowest && count <= highest) return;
    failSequenceLayer(layer, util::concatMessage("Expected ", lowest, "-", highest,
                                                 " input blobs, but ", count, " blobs specified."));
}

void checkSequenceOneOutput(LayerBase& layer) {
    const size_t count = layer.getOutputs().size();
    if (count == 1) return;
    failSequenceLayer(layer, util::concatMessage("Expected ", 1, " output blobs, but ", count,
                                                 " blobs specified."));
}

void checkSequenceInput0(LayerBase& layer) {
    const std::shared_ptr<Blob> input = getBlobAt(layer.getInputs(), 0);
    if (!input || !input->isSequence())
        failSequenceLayer(layer, "input blob0 is should be Sequence");
}

// A present operand at `index` must be a tensor; `required` ones must be present.
void checkSequenceTensorOperand(LayerBase& layer, size_t index, bool required) {
    const std::shared_ptr<Blob> operand = getBlobAt(layer.getInputs(), index);
    if (!operand) {
        if (required)
            failSequenceLayer(layer, util::concatMessage("input blob", index, " is missing"));
        return;
    }
    if (operand->isSequence()) {
        failSequenceLayer(layer,
                          util::concatMessage("input blob", index, " is should not be Sequence"));
    }
}

// The first value of a position operand (read through float32, truncated toward
// zero, saturating) resolved against a sequence of `count` elements: positions in
// [-count, count) or, with `allowEnd`, [-count, count]; a negative one counts from the
// end. Anything else, and a position without a value, is refused.
size_t resolveSequencePosition(LayerBase& layer, Blob& position, size_t count, bool allowEnd) {
    if (position.getShape().isEmpty()) failSequenceLayer(layer, "position has no value.");
    const int64_t p = readInt64Values(position, 1)[0];
    const int64_t n = static_cast<int64_t>(count);
    const int64_t last = allowEnd ? n : n - 1;
    if (p < -n || p > last) {
        failSequenceLayer(
            layer, util::concatMessage("position ", p, " is not in range(", -n, "..", last, ")."));
    }
    return static_cast<size_t>(p < 0 ? p + n : p);
}

// The element type of input 0, float32 while it is not connected.
int32_t sequenceInputDatatype(const LayerBase& layer) {
    const std::shared_ptr<Blob> input = getBlobAt(layer.getInputs(), 0);
    return input ? input->getDatatype() : util::kDatatypeFloat32;
}

}  // namespace

std::shared_ptr<Blob> makeSequenceElementAlias(const LayerBase& layer, Blob& source) {
    std::shared_ptr<Blob> element = makeBlob(source.getName() + "_sqe", layer.getInstance());
    element->setDatatype(source.getDatatype());
    element->setShape(source.getShape());
    element->shareReadonly(source);
    element->finishUpdate();
    return element;
}

SequenceNodeBuilderBase::SequenceNodeBuilderBase(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, kFirstSequenceOpset);
    parseCommonNode(*this, kFormatOnnx, node);
}

// ---- SequenceConstruct

void SequenceConstructLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            failSequenceLayer(*this, "input blob type should not be Sequence");
        }
    }
    if (inputs_.empty() || outputs_.size() != 1) {
        failSequenceLayer(*this, util::concatMessage("Expected 1 output blob, but ",
                                                     outputs_.size(), " blobs specified."));
    }
    for (size_t i = 0; i < inputs_.size(); ++i) checkSequenceTensorOperand(*this, i, true);
}

OutputShapeInfoList SequenceConstructLayer::inferOutputShapes() {
    std::vector<Shape> shapes;
    shapes.reserve(inputs_.size());
    for (const std::shared_ptr<Blob>& input : inputs_) shapes.push_back(input->getShape());
    return {std::move(shapes)};
}

DatatypeList SequenceConstructLayer::inferOutputDatatypes() {
    return {sequenceInputDatatype(*this)};
}

void SequenceConstructLayer::compute() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    for (const std::shared_ptr<Blob>& input : inputs_) {
        output->appendSequenceBlob(makeSequenceElementAlias(*this, *input));
    }
}

// ---- SequenceEmpty

SequenceEmptyLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, kFirstSequenceOpset);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this, opset](IPTree& attribute, const std::string& name) {
        if (name != "dtype") failUnknownAttribute(name);
        dtype = attribute.getInt("i", 0);
        // Only element types with a size: an empty sequence of any other type could
        // never take an element.
        if (util::datatypeByteSize(dtype) == 0) {
            throwUnexpectedAttributeValue(opset, name, std::to_string(dtype));
        }
    });
}

std::shared_ptr<LayerBase> SequenceEmptyLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<SequenceEmptyLayer>(dtype);
    initLayer(*layer, instance);
    return layer;
}

void SequenceEmptyLayer::checkBlobs() { checkSequenceBlobCounts(*this, 0, 1); }

void SequenceEmptyLayer::compute() { lockBlob(outputs_, 0)->clearSequence(); }

// ---- SequenceAt

bool SequenceAtLayer::canInferOutputShape() {
    const std::shared_ptr<Blob> position = getBlobAt(inputs_, 1);
    // A missing or sequence position is reported by checkBlobs.
    return !position || position->isSequence() || position->hasStaticData();
}

bool SequenceAtLayer::prepare() { return lockBlob(inputs_, 0)->hasStaticData(); }

void SequenceAtLayer::checkBlobs() {
    checkSequenceBlobCounts(*this, 2, 1);
    checkSequenceInput0(*this);
    checkSequenceTensorOperand(*this, 1, true);
}

OutputShapeInfoList SequenceAtLayer::inferOutputShapes() {
    const std::vector<Shape> shapes = lockBlob(inputs_, 0)->getSequenceShapes();
    return {shapes[resolveSequencePosition(*this, *lockBlob(inputs_, 1), shapes.size(), false)]};
}

DatatypeList SequenceAtLayer::inferOutputDatatypes() { return {sequenceInputDatatype(*this)}; }

void SequenceAtLayer::compute() {
    const std::vector<std::shared_ptr<Blob>> elements = lockBlob(inputs_, 0)->getSequenceBlobs();
    const size_t index =
        resolveSequencePosition(*this, *lockBlob(inputs_, 1), elements.size(), false);
    lockBlob(outputs_, 0)->shareReadonly(*elements[index]);
}

// ---- SequenceErase

bool SequenceEraseLayer::canInferOutputShape() {
    // The erased entry must be known for the shapes as for the compute step.
    const std::shared_ptr<Blob> position = getBlobAt(inputs_, 1);
    return !position || position->isSequence() || position->hasStaticData();
}

void SequenceEraseLayer::checkBlobs() {
    checkSequenceInputRange(*this, 1, 2);
    checkSequenceInput0(*this);
    checkSequenceTensorOperand(*this, 1, false);
    checkSequenceOneOutput(*this);
}

size_t SequenceEraseLayer::erasedIndex(size_t count) {
    if (const std::shared_ptr<Blob> position = getBlobAt(inputs_, 1)) {
        return resolveSequencePosition(*this, *position, count, false);
    }
    if (count == 0) failSequenceLayer(*this, "cannot erase from an empty sequence.");
    return count - 1;
}

OutputShapeInfoList SequenceEraseLayer::inferOutputShapes() {
    std::vector<Shape> shapes = lockBlob(inputs_, 0)->getSequenceShapes();
    shapes.erase(shapes.begin() + static_cast<std::ptrdiff_t>(erasedIndex(shapes.size())));
    return {std::move(shapes)};
}

DatatypeList SequenceEraseLayer::inferOutputDatatypes() { return {sequenceInputDatatype(*this)}; }

void SequenceEraseLayer::compute() {
    const std::vector<std::shared_ptr<Blob>> elements = lockBlob(inputs_, 0)->getSequenceBlobs();
    const size_t erased = erasedIndex(elements.size());
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i != erased) output->appendSequenceBlob(elements[i]);
    }
}

// ---- SequenceInsert

bool SequenceInsertLayer::canInferOutputShape() {
    const std::shared_ptr<Blob> position = getBlobAt(inputs_, 2);
    if (!position || position->isSequence()) return true;
    return position->hasStaticData() && (position->isConstant() || position->isComputedConstant());
}

bool SequenceInsertLayer::prepare() {
    const std::shared_ptr<Blob> tensor = lockBlob(inputs_, 1);
    // A tensor without elements holds no data but is a value all the same.
    if (tensor->getShape().isEmpty()) return tensor->isConstant() || tensor->isComputedConstant();
    return tensor->hasStaticData();
}

void SequenceInsertLayer::checkBlobs() {
    checkSequenceInputRange(*this, 2, 3);
    const std::shared_ptr<Blob> sequence = getBlobAt(inputs_, 0);
    if (!sequence || (!sequence->isSequence() && !sequence->getShape().isEmpty())) {
        failSequenceLayer(*this, "input blob0 is should be Sequence or None");
    }
    checkSequenceTensorOperand(*this, 1, true);
    checkSequenceTensorOperand(*this, 2, false);
    checkSequenceOneOutput(*this);
}

size_t SequenceInsertLayer::insertedIndex(size_t count) {
    if (const std::shared_ptr<Blob> position = getBlobAt(inputs_, 2)) {
        return resolveSequencePosition(*this, *position, count, true);
    }
    return count;
}

OutputShapeInfoList SequenceInsertLayer::inferOutputShapes() {
    // A tensor in place of the sequence is refused here ("Blob is not sequence").
    std::vector<Shape> shapes = lockBlob(inputs_, 0)->getSequenceShapes();
    const size_t index = insertedIndex(shapes.size());
    shapes.insert(shapes.begin() + static_cast<std::ptrdiff_t>(index),
                  lockBlob(inputs_, 1)->getShape());
    return {std::move(shapes)};
}

DatatypeList SequenceInsertLayer::inferOutputDatatypes() { return {sequenceInputDatatype(*this)}; }

void SequenceInsertLayer::compute() {
    const std::vector<std::shared_ptr<Blob>> elements = lockBlob(inputs_, 0)->getSequenceBlobs();
    const size_t index = insertedIndex(elements.size());
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    for (size_t i = 0; i < index; ++i) output->appendSequenceBlob(elements[i]);
    output->appendSequenceBlob(makeSequenceElementAlias(*this, *lockBlob(inputs_, 1)));
    for (size_t i = index; i < elements.size(); ++i) output->appendSequenceBlob(elements[i]);
}

// ---- SequenceLength

void SequenceLengthLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && !input->isSequence()) {
            failSequenceLayer(*this, "input blob type shoud be sequence");
        }
    }
    if (inputs_.size() != 1 || outputs_.size() != 1 || !inputs_[0]) {
        failSequenceLayer(
            *this, util::concatMessage("Expected 1 input and 1 output blobs, but ", inputs_.size(),
                                       " input and ", outputs_.size(), " output blobs specified."));
    }
}

DatatypeList SequenceLengthLayer::inferOutputDatatypes() { return {util::kDatatypeInt64}; }

void SequenceLengthLayer::compute() {
    const size_t count = lockBlob(inputs_, 0)->getSequenceBlobs().size();
    std::shared_ptr<Tensor> tensor =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    tensor->getMutableDataAs<float>()[0] = static_cast<float>(count);
}

}  // namespace nodra::core
