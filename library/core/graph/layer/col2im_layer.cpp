#include "core/graph/layer/col2im_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/col2im_attributes.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

namespace {

// Entry i of the attribute list, or the default where the list is shorter.
int32_t entryOr(const std::vector<int32_t>& list, size_t i, int32_t fallback) {
    return i < list.size() ? list[i] : fallback;
}

}  // namespace

Col2ImLayer::Col2ImLayer(std::vector<int32_t> dilations, std::vector<int32_t> pads,
                         std::vector<int32_t> strides)
    : dilationsAttribute_(std::move(dilations)),
      padsAttribute_(std::move(pads)),
      stridesAttribute_(std::move(strides)) {}

bool Col2ImLayer::canInferOutputShape() {
    std::shared_ptr<Blob> imageBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> blockBlob = lockBlob(inputs_, 2);
    if (!imageBlob->hasStaticData() || !blockBlob->hasStaticData()) return false;
    const Shape& imageShape = imageBlob->getShape();
    const Shape& blockShape = blockBlob->getShape();
    for (const std::shared_ptr<Blob>& blob : {imageBlob, blockBlob}) {
        if (blob->getShape().rank() != 1) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage(blob->getName(), "'s shape should be rank==1. (actual shape ",
                              blob->getShape(), ")"));
        }
    }
    if (imageShape.dim(0) != blockShape.dim(0)) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("The shapes of ", imageBlob->getName(), " and ", blockBlob->getName(),
                          " should be the same. (actual shapes ", imageShape, " and ", blockShape,
                          ")"));
    }
    const uint32_t n = imageShape.dim(0);
    // The output holds N, C and one axis per spatial size: at least one, and no more
    // than the largest rank allows.
    if (n < 1 || n + 2 > kMaxShapeRank) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Spatial rank ", n, " is out of range (1 to ", kMaxShapeRank - 2, ")."));
    }
    if (n != rank_) {
        rank_ = n;
        image_.assign(n, 0);
        block_.assign(n, 0);
        dilations_.resize(n);
        strides_.resize(n);
        pads_.resize(2 * size_t{n});
        for (uint32_t i = 0; i < n; ++i) {
            dilations_[i] = entryOr(dilationsAttribute_, i, 1);
            strides_[i] = entryOr(stridesAttribute_, i, 1);
        }
        for (size_t i = 0; i < pads_.size(); ++i) pads_[i] = entryOr(padsAttribute_, i, 0);
    }
    std::shared_ptr<ConstTensor> imageValues = imageBlob->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<ConstTensor> blockValues = blockBlob->getTensorForRead(util::kDatatypeFloat32);
    const float* image = imageValues->getDataAs<float>();
    const float* block = blockValues->getDataAs<float>();
    for (uint32_t i = 0; i < n; ++i) {
        // Nearest integer, halves away from zero; saturated, NaN to 0.
        image_[i] = data_movement::saturatingInt32(std::round(image[i]));
        block_[i] = data_movement::saturatingInt32(std::round(block[i]));
    }
    return true;
}

std::vector<int64_t> Col2ImLayer::blockCounts() const {
    std::vector<int64_t> counts(rank_);
    for (uint32_t i = 0; i < rank_; ++i) {
        const int64_t span = int64_t{pads_[i]} + pads_[rank_ + i] + image_[i] -
                             (int64_t{block_[i]} - 1) * dilations_[i] - 1;
        counts[i] = span / strides_[i] + 1;
    }
    return counts;
}

void Col2ImLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    for (uint32_t i = 0; i < rank_; ++i) {
        // Sizes, strides and dilations serve as extents and divisors: zero or negative
        // values have no meaning, nor do negative pads.
        if (image_[i] < 1 || block_[i] < 1 || strides_[i] < 1 || dilations_[i] < 1 ||
            pads_[i] < 0 || pads_[rank_ + i] < 0) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("The sizes, strides and dilations of dimension ",
                                                  i, " must be 1 or more and its pads 0 or more."));
        }
    }
    const std::vector<int64_t> counts = blockCounts();
    int64_t total = 1;
    bool overflow = false;
    for (uint32_t i = 0; i < rank_; ++i) {
        if (counts[i] <= 0) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("The attributes of dimension ", i, " are mismatched."));
        }
        overflow = overflow || __builtin_mul_overflow(total, counts[i], &total);
    }
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    // A rank below 3 fails here with "Axis is out of range.".
    if (overflow || input->getShape().dim(2) != total) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("The 3rd element of ", input->getName(), "'s shape should be ",
                          overflow ? std::string("more than 2^63") : std::to_string(total),
                          ", a number of blocks calculated from the attributes."));
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList Col2ImLayer::inferOutputShapes() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    const Shape& x = input->getShape();
    if (x.rank() != 3) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage(input->getName(), "'s shape should be rank==3. (actual shape ", x, ")"));
    }
    // Block sizes are at least 1 (checkBlobs); their product is checked.
    uint64_t product = 1;
    bool overflow = false;
    for (int32_t size : block_) {
        overflow =
            overflow || __builtin_mul_overflow(product, static_cast<uint64_t>(size), &product);
    }
    if (overflow || product == 0 || x.dim(1) % product != 0) {
        std::shared_ptr<Blob> blockBlob = lockBlob(inputs_, 2);
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("The 2nd element of ", input->getName(),
                          "'s shape should be a multiple of the product of ", blockBlob->getName(),
                          ". (actual ", input->getName(), "'s shape ", x, " and ",
                          blockBlob->getName(), "'s value ", Shape(block_), ")"));
    }
    std::vector<uint32_t> out = {x.dim(0), static_cast<uint32_t>(x.dim(1) / product)};
    for (int32_t size : image_) out.push_back(static_cast<uint32_t>(size));
    return {Shape(out)};
}

DatatypeList Col2ImLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void Col2ImLayer::compute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    std::shared_ptr<ConstTensor> source = input->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> destination = output->getTensorForWrite(util::kDatatypeFloat32);
    if (!source || !destination || source->getDatatype() != util::kDatatypeFloat32 ||
        destination->getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("unsupported data type.");
    }
    const float* x = source->getDataAs<float>();
    float* y = destination->getMutableDataAs<float>();

    const Shape& xShape = input->getShape();
    const size_t n = rank_;
    const std::vector<int64_t> counts = blockCounts();
    int64_t windowSize = 1;  // B
    for (int32_t size : block_) windowSize *= size;
    int64_t positions = 1;  // P
    for (int32_t size : image_) positions *= size;
    const int64_t length = xShape.dim(2);  // L
    const int64_t rows = int64_t{xShape.dim(0)} * (xShape.dim(1) / windowSize);
    if (rows == 0 || positions == 0) return;
    if (rows > std::numeric_limits<int32_t>::max() ||
        positions > std::numeric_limits<int32_t>::max()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Output is too large.");
    }
    const int64_t firstAxisPlane = positions / image_[0];  // positions per first coordinate
    const int64_t firstAxisRun = length / counts[0];       // block positions per b_0

    const auto body = [&](int64_t row0, int64_t row1, int64_t q0, int64_t q1) {
        std::vector<int64_t> offset(n);  // window element offsets o_i
        std::vector<int64_t> blockIndex(n);
        const int64_t t = q0 / firstAxisPlane;
        for (int64_t r = row0; r < row1; ++r) {
            float* yRow = y + r * positions;
            std::fill(yRow + q0, yRow + q1, 0.0f);
            for (int64_t m = 0; m < windowSize; ++m) {
                int64_t rest = m;
                for (size_t i = n; i-- > 0;) {
                    offset[i] = rest % block_[i];
                    rest /= block_[i];
                }
                const float* xRow = x + (r * windowSize + m) * length;
                // Skip the block positions whose first output coordinate lies before
                // the chunk's first row.
                const int64_t y0 = offset[0] * dilations_[0] - pads_[0];
                int64_t start = 0;
                if (y0 < t) start = (t - y0 + strides_[0] - 1) / strides_[0];
                if (start >= counts[0]) continue;
                std::fill(blockIndex.begin(), blockIndex.end(), 0);
                blockIndex[0] = start;
                for (int64_t j = start * firstAxisRun; j < length; ++j) {
                    int64_t q = 0;
                    bool inside = true;
                    for (size_t i = 0; i < n; ++i) {
                        const int64_t coordinate =
                            blockIndex[i] * strides_[i] + offset[i] * dilations_[i] - pads_[i];
                        if (coordinate < 0 || coordinate >= image_[i]) {
                            inside = false;
                            break;
                        }
                        q = q * image_[i] + coordinate;
                    }
                    if (inside) {
                        if (q >= q1) break;
                        if (q >= q0) yRow[q] += xRow[j];
                    }
                    for (size_t i = n; i-- > 0;) {
                        if (++blockIndex[i] < counts[i]) break;
                        blockIndex[i] = 0;
                    }
                }
            }
        }
    };
    std::shared_ptr<util::ThreadPool> pool = kernelContext().threadPool();
    if (!pool) {
        body(0, rows, 0, positions);
        return;
    }
    util::parallelFor2D(*pool, 0, static_cast<int32_t>(rows), 1, 0, static_cast<int32_t>(positions),
                        1,
                        [&](auto row0, auto row1, auto q0, auto q1) { body(row0, row1, q0, q1); });
}

Col2ImLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 18);
    parseCommonNode(*this, kFormatOnnx, node);
    Col2ImAttributeFields fields;
    node.forEachAttribute([&fields](IPTree& attribute, const std::string& name) {
        applyCol2ImAttribute(fields, name, attribute);
        // The table reads the lists unsigned, where a negative entry would arrive as
        // a huge value: no dilation, pad or stride may be negative.
        for (int32_t value : attribute.getIntList("ints")) {
            if (value < 0) {
                throw NodraLayerInitializeFailed(
                    concatMessage("Attribute '", name, "' has a negative value."));
            }
        }
    });
    dilations = std::move(fields.dilations);
    pads = std::move(fields.pads);
    strides = std::move(fields.strides);
}

std::shared_ptr<LayerBase> Col2ImLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<Col2ImLayer>(dilations, pads, strides);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
