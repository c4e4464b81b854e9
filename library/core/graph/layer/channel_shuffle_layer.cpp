/*
 * Joins the inputs along axis 1 and interleaves the channel groups in a single copy on the CPU.
 * The checks in checkBlobs carry the rest: inferOutputShapes narrows the channel sum to 32 bits
 * without testing it again, and computeCpu hands the group count to the copy as it is. Inputs are
 * read in one common element type, which is also the type the output is written in.
 */
#include "core/graph/layer/channel_shuffle_layer.h"

#include <cstdint>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer_builder.h"
#include "core/tensor_op/concat.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;

ChannelShuffleLayer::ChannelShuffleLayer(const std::string& name,
                                         std::weak_ptr<NodraInstance> instance, uint32_t inputs,
                                         uint32_t groups)
    : groups_(groups) {
    setup(name, kFormatOnnx, instance.lock());
    setBlobCounts(inputs, 1);
}

void ChannelShuffleLayer::checkBlobs() {
    if (inputs_.empty()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Expected at least 1 input blob.");
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    const std::shared_ptr<Blob> first = lockBlob(inputs_, 0);
    const Shape& reference = first->getShape();
    if (first->isSequence() || reference.rank() < 2) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "Inputs must be tensors of at least 2 axes.");
    }
    // Summed in 64 bits so that adding 32-bit axis lengths cannot wrap before the comparison with
    // UINT32_MAX.
    uint64_t channels = 0;
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const std::shared_ptr<Blob> input = lockBlob(inputs_, i);
        const Shape& shape = input->getShape();
        if (input->isSequence() || input->getDatatype() != first->getDatatype()) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Input ", i, " is not a tensor of the first input's type."));
        }
        // Equal rank is established first, which keeps the index into the reference dims in range.
        // Axis 1 is exempt: [2, 3, 8, 8] and [2, 5, 8, 8] match and contribute 8 channels
        // together.
        bool same = shape.rank() == reference.rank();
        for (size_t a = 0; same && a < shape.rank(); ++a) {
            same = a == 1 || shape.dims()[a] == reference.dims()[a];
        }
        if (!same) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Input ", i, " ", shape, " differs from input 0 outside axis 1."));
        }
        channels += shape.dims()[1];
    }
    // Zero groups must be tested first, since the remainder by zero is undefined. With 8 channels,
    // 2 groups pass, while 3 leave a remainder of 2 and are refused.
    if (groups_ == 0 || channels % groups_ != 0 || channels > UINT32_MAX) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage(groups_, " groups do not divide ", channels, " channels."));
    }
}

OutputShapeInfoList ChannelShuffleLayer::inferOutputShapes() {
    std::vector<uint32_t> dims = lockBlob(inputs_, 0)->getShape().dims();
    uint64_t channels = 0;
    for (size_t i = 0; i < inputs_.size(); ++i) channels += lockBlob(inputs_, i)->getShape().dim(1);
    dims[1] = static_cast<uint32_t>(channels);  // checkBlobs bounds the sum
    return {Shape(dims)};
}

DatatypeList ChannelShuffleLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

void ChannelShuffleLayer::computeCpu() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    int32_t type = util::selectComputeDataType(lockBlob(inputs_, 0)->getDatatype());
    // A type the tensor operation cannot handle in this context is replaced by float32, for the
    // output and for every input alike.
    if (!tensor_op::isSupportedDatatype(type, kernelContext())) type = util::kDatatypeFloat32;
    std::shared_ptr<Tensor> destination = output->getTensorForWrite(type);
    // The raw pointers passed to the copy do not own anything; this vector keeps the tensors alive
    // until the copy has returned.
    std::vector<std::shared_ptr<ConstTensor>> sources;
    std::vector<const ConstTensor*> pointers;
    sources.reserve(inputs_.size());
    for (size_t i = 0; i < inputs_.size(); ++i) {
        sources.push_back(lockBlob(inputs_, i)->getTensorForRead(type));
        pointers.push_back(sources.back().get());
    }
    // With 6 channels and 2 groups, the output takes the concatenated channels in the order 0, 3,
    // 1, 4, 2, 5.
    tensor_op::concatShuffled(*destination, pointers, groups_);
}

void ChannelShuffleLayer::computeDnn() {
    throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator operator.");
}

}  // namespace nodra::core
