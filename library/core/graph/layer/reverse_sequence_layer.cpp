/*
 * Builds the output block by block, each taken from the mirrored input step inside a batch entry's
 * reversed prefix and from the same step after it. The builder reads the two axes from the node
 * and hands them to the layer. checkBlobs then bounds the axes, the rank and the number of
 * lengths, and compute indexes shape and lengths without repeating those tests, so it depends on
 * them having passed. Shape and datatype follow input 0, while the copying itself works on float32
 * tensors.
 */
#include "core/graph/layer/reverse_sequence_layer.h"

#include <algorithm>

#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

ReverseSequenceLayer::ReverseSequenceLayer(int32_t batchAxis, int32_t timeAxis)
    : batchAxis_(batchAxis), timeAxis_(timeAxis) {}

void ReverseSequenceLayer::checkBlobs() {
    normalization::checkNoSequence(inputs_, name_, getDisplayType());
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    const size_t present = getPresentInputs().size();
    if (present != 2 || inputs_.size() != 2 || outputs_.size() != 1 || !outputs_[0]) {
        fail(concatMessage("Expected ", 2, " input and ", 1, "output blobs, but ", present,
                           " input and ", outputs_.size(), " output blobs specified."));
    }
    const int32_t lengthType = inputs_[1]->getDatatype();
    if (lengthType != util::kDatatypeInt64) {
        fail(concatMessage("Unexpected input[", 1, "] datatype. Expected is ",
                           util::datatypeName(util::kDatatypeInt64), " but actual is ",
                           util::datatypeName(lengthType), " ."));
    }
    // The unsigned cast rejects negative axes as well, since -1 becomes a huge value. With both
    // axes in {0, 1} and different from each other, one is batch and the other time, which the
    // pitches in compute rely on.
    if (static_cast<uint32_t>(batchAxis_) > 1) fail("Invalid batch_axis value.");
    if (static_cast<uint32_t>(timeAxis_) > 1) fail("Invalid time_axis value.");
    if (batchAxis_ == timeAxis_) fail("Invalid batch_axis/time_axis pair.");
    const Shape& x = inputs_[0]->getShape();
    if (x.rank() < 2) fail("Invalid input dim.");
    // Safe to index only after the axis and rank tests above. Only the element count of the
    // lengths is compared, not their rank.
    if (x.dims()[batchAxis_] != inputs_[1]->getShape().elementCount()) {
        fail("Invalid sequence_lens size.");
    }
}

OutputShapeInfoList ReverseSequenceLayer::inferOutputShapes() {
    return {lockBlob(inputs_, 0)->getShape()};
}

DatatypeList ReverseSequenceLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

void ReverseSequenceLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    Blob& output = *lockBlob(outputs_, 0);
    const Shape shape = input.getShape();
    // An empty input ends here, before the lengths or any tensor are read.
    if (shape.isEmpty()) {
        output.clearShape(shape);
        return;
    }
    const uint64_t batches = shape.dims()[batchAxis_];
    const uint64_t steps = shape.dims()[timeAxis_];
    const uint64_t block = shape.countFrom(2);
    // Offsets of (time t, batch b) blocks in the (d0, d1, block) view.
    const uint64_t timePitch = timeAxis_ == 0 ? shape.dims()[1] * block : block;
    // For shape (4, 3, 2) with time first, block is 2, timePitch is 3 * 2 = 6 and batchPitch is 2,
    // so step 2 of batch 1 starts at element 14.
    const uint64_t batchPitch = batchAxis_ == 0 ? shape.dims()[1] * block : block;
    const std::vector<int64_t> lengths = readInt64Values(*lockBlob(inputs_, 1), batches);
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> destination = output.getTensorForWrite(util::kDatatypeFloat32);
    const float* in = source->getDataAs<float>();
    float* out = destination->getMutableDataAs<float>();
    auto body = [&](uint64_t first, uint64_t last) {
        for (uint64_t b = first; b < last; ++b) {
            const int64_t length = lengths[b];
            const uint64_t reversed =
                length >= 0 && static_cast<uint64_t>(length) < steps ? length : steps;
            for (uint64_t t = 0; t < steps; ++t) {
                // With 5 steps and a length of 3, the output steps 0 to 4 read input steps 2, 1,
                // 0, 3, 4. A length of 0 or 1 leaves the order as it was.
                const uint64_t from = t < reversed ? reversed - 1 - t : t;
                const float* src = in + from * timePitch + b * batchPitch;
                std::copy(src, src + block, out + t * timePitch + b * batchPitch);
            }
        }
    };
    // Work is split by batch entry: each one writes only its own blocks, so ranges running at once
    // do not overlap in the output.
    tensor_op::parallelForElements(kernelContext(), batches, 8, body);
}

ReverseSequenceLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 10);
    parseCommonNode(*this, kFormatOnnx, node);
    // Axes the node does not name keep the defaults, batch 1 and time 0. Values are stored
    // unchecked here; checkBlobs judges them.
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "batch_axis") {
            batchAxis_ = attribute.getInt("i", 0);
        } else if (name == "time_axis") {
            timeAxis_ = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ReverseSequenceLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ReverseSequenceLayer>(batchAxis_, timeAxis_);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
