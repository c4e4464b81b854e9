/*
 * Checks a Split layer's blobs and passes its single input on to the outputs as read-only views.
 * The shape and type inference give each output slot the input's own shape and datatype, which is
 * what the views made in compute then show.
 */
#include "core/graph/layer/caffe_split_layer.h"

#include "core/graph/blob.h"
#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;

void CaffeSplitLayer::checkBlobs() {
    // Null slots are skipped here, so a missing input is reported by the count check below instead
    // of being dereferenced.
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (inputs_.size() != 1 || !inputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 input blob, but ", inputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList CaffeSplitLayer::inferOutputShapes() {
    const Shape& shape = lockFirstBlob(inputs_)->getShape();
    // One entry per output slot, null slots included, keeps the list index equal to the output
    // index.
    return OutputShapeInfoList(outputs_.size(), OutputShapeInfo(shape));
}

DatatypeList CaffeSplitLayer::inferOutputDatatypes() {
    return DatatypeList(outputs_.size(), lockFirstBlob(inputs_)->getDatatype());
}

void CaffeSplitLayer::compute() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    // An output slot may be null, and then there is nothing to bind.
    for (const std::shared_ptr<Blob>& output : outputs_) {
        if (output) output->shareReadonly(*input);
    }
}

std::string CaffeSplitLayer::getDisplayType() { return "Split"; }

CaffeSplitLayer::CaffeBuilder::CaffeBuilder(util::ptree::IPTree& layer) {
    parseCommonNode(*this, kFormatCaffe, layer);
}

std::shared_ptr<LayerBase> CaffeSplitLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<CaffeSplitLayer>();
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
