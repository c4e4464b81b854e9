/*
 * Moves blocks of spatial positions into the channel axis on the CPU, driven by a single stride.
 * The builder reads the stride, checkBlobs refuses shapes for which the mapping would leave gaps
 * or collide, and inferOutputShapes derives the output extents. compute does no checking of its
 * own: it relies on those two having accepted the stride and both shapes, since it divides by the
 * stride and writes through raw pointers.
 */
#include "core/graph/layer/reorg_layer.h"

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

ReorgLayer::ReorgLayer(uint32_t stride) : stride_(stride) {}

void ReorgLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        // Null entries are passed over here. Sequences are refused before any shape is read below.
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
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    const Shape& x = input->getShape();
    if (x.rank() > 4) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            "Input blob with 5 or more dimensions is not supported currently. blob name:" +
                input->getName());
    }
    if (stride_ < 1) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Reorg stride must be 1 or more.");
    }
    // A rank below 4 fails in the shape inference with "Axis is out of range.".
    if (x.rank() < 4) return;
    // Widened before multiplying, so a stride of 65536 gives 2^32 instead of wrapping to 0. No
    // 32-bit channel extent equals that, so such a stride is refused.
    const uint64_t square = uint64_t{stride_} * stride_;
    if (x.dim(-3) != square) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Reorg needs stride * stride (", square,
                                              ") input channels, but ", x.dim(-3), " are given."));
    }
    if (x.dim(-2) % stride_ != 0 || x.dim(-1) % stride_ != 0) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "Input height and width must be multiples of the stride.");
    }
}

OutputShapeInfoList ReorgLayer::inferOutputShapes() {
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    // Repeated from checkBlobs because a stride of 0 would divide by zero below if inference ran
    // first.
    if (stride_ < 1) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Reorg stride must be 1 or more.");
    }
    const uint32_t w = x.dim(-1);
    const uint32_t h = x.dim(-2);
    const uint32_t c = x.dim(-3);
    const uint32_t n = x.dim(-4);
    // s * s * C is s^4 at most 2^32 - 1 once the channel check passed; unchecked
    // callers get the product saturated rather than wrapped.
    uint64_t channels = uint64_t{stride_} * stride_;
    // On overflow the builtin still stores the wrapped product in channels, so the branch must
    // overwrite it.
    if (__builtin_mul_overflow(channels, uint64_t{c}, &channels) || channels > 0xffffffffu) {
        channels = 0xffffffffu;
    }
    // With stride 2, an input [1, 4, 6, 8] gives 2 * 2 * 4 = 16 channels and an output of [1, 16,
    // 3, 4].
    return {Shape(n, static_cast<uint32_t>(channels), h / stride_, w / stride_)};
}

DatatypeList ReorgLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void ReorgLayer::compute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape& x = input->getShape();
    const Shape& y = output->getShape();
    std::shared_ptr<ConstTensor> source = input->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> destination = output->getTensorForWrite(util::kDatatypeFloat32);
    const float* in = source->getDataAs<float>();
    float* out = destination->getMutableDataAs<float>();
    const uint64_t s = stride_;
    const uint64_t n = x.dim(-4), c = x.dim(-3), h = x.dim(-2), w = x.dim(-1);
    const uint64_t wo = y.dim(-1), ho = y.dim(-2), co = y.dim(-3);
    // Input elements in storage order; checkBlobs ensured C = s * s and H, W
    // multiples of s, so every output element is written exactly once.
    for (uint64_t b = 0; b < n; ++b) {
        for (uint64_t k = 0; k < c; ++k) {
            for (uint64_t row = 0; row < h; ++row) {
                for (uint64_t col = 0; col < w; ++col) {
                    // With s = 2 and a 4 x 4 input, the element at k = 1, row = 3, col = 2 gets
                    // channel 1 + 4 * (0 + 2 * 1) = 9 and lands at row 1, column 1. In batch 0
                    // that is offset 1 + 2 * (1 + 2 * 9) = 39. The loop nesting must stay in this
                    // order, because the input pointer simply advances by one each time.
                    const uint64_t channel = k + s * s * ((col % s) + s * (row % s));
                    out[col / s + wo * (row / s + ho * (channel + co * b))] = *in++;
                }
            }
        }
    }
}

ReorgLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "reorg_param");
    // A layer without the block, or without a stride in it, keeps stride 0, which the layer's own
    // checks then refuse.
    if (layer.count("reorg_param") > 0) {
        IPTree& param = layer.getChild("reorg_param");
        IPTree::checkKeywords(param, {"stride"});
        stride = param.getUInt("stride", stride);
    }
}

std::shared_ptr<LayerBase> ReorgLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ReorgLayer>(stride);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
