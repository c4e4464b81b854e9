/*
 * Turns size, ratio and step settings into a regular grid of boxes over an image.
 * expandAspectRatios derives the ratio list, the boxes per cell and the step; boxValueCount turns
 * them into the output size, and compute must write exactly that many corner values. checkBlobs
 * enforces the rules on sizes, ratios and variances that compute relies on without testing again.
 * compute writes the corners, clips them if asked, and puts the variances behind them.
 */
#include "core/graph/layer/prior_box_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

PriorBoxLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "prior_box_param");
    // Without the block the member defaults stand and the lists stay empty.
    if (layer.count("prior_box_param") == 0) return;
    IPTree& param = layer.getChild("prior_box_param");
    IPTree::checkKeywords(param, {"offset", "aspect_ratio", "clip", "flip", "max_size", "min_size",
                                  "step", "variance"});
    maxSizes = param.getFloatList("max_size");
    minSizes = param.getFloatList("min_size");
    aspectRatios = param.getFloatList("aspect_ratio");
    // The current member value is passed as the fallback, so a missing key keeps the default from
    // the declaration.
    flip = param.getBool("flip", flip);
    clip = param.getBool("clip", clip);
    step = param.getFloat("step", step);
    offset = param.getFloat("offset", offset);
    variances = param.getFloatList("variance");
}

std::shared_ptr<LayerBase> PriorBoxLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // The maximum sizes come before the minimum sizes; both are float lists, so a swap would still
    // compile.
    auto layer = std::make_shared<PriorBoxLayer>(maxSizes, minSizes, aspectRatios, flip, clip, step,
                                                 offset, variances);
    initLayer(*layer, instance);
    return layer;
}

PriorBoxLayer::PriorBoxLayer(std::vector<float> maxSizes, std::vector<float> minSizes,
                             std::vector<float> aspectRatios, bool flip, bool clip, float step,
                             float offset, std::vector<float> variances)
    : maxSizes_(std::move(maxSizes)),
      minSizes_(std::move(minSizes)),
      aspectRatios_(std::move(aspectRatios)),
      flip_(flip),
      clip_(clip),
      step_(step),
      offset_(offset),
      variances_(std::move(variances)) {
    // The output shape needs the prior count, and shapes are inferred before prepare.
    expandAspectRatios();
}

// Starts from a fresh list, so calling it again gives the same result. Ratios {2, 3} with flip
// give {1, 2, 0.5, 3, 0.333}; one min and one max size then make 1 * 5 + 1 = 6 boxes per cell. A
// later 0.5 would be skipped as already listed.
void PriorBoxLayer::expandAspectRatios() {
    priorAspectRatios_.assign(1, 1.0f);
    for (float ratio : aspectRatios_) {
        const bool listed = std::any_of(priorAspectRatios_.begin(), priorAspectRatios_.end(),
                                        [ratio](float e) { return std::fabs(ratio - e) < 1e-6f; });
        if (listed) continue;
        priorAspectRatios_.push_back(ratio);
        if (flip_) priorAspectRatios_.push_back(1.0f / ratio);
    }
    const uint64_t count =
        static_cast<uint64_t>(minSizes_.size()) * priorAspectRatios_.size() + maxSizes_.size();
    numPriors_ = static_cast<int32_t>(
        std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    // Zero means no fixed step, and compute then derives the cell size from the shapes. A negative
    // step ends up as zero too.
    stepW_ = stepH_ = step_ > 0.0f ? step_ : 0.0f;
}

void PriorBoxLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void PriorBoxLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (inputs_.size() != 2) {
        fail(concatMessage("Expected ", 2, " input blobs, but ", inputs_.size(),
                           " blobs specified."));
    }
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    // A layer without a max_size has no sqrt(min * max) box; with one, every min_size
    // has its max_size.
    if (!maxSizes_.empty() && minSizes_.size() != maxSizes_.size()) {
        fail("min_size and max_size must be same number of elements");
    }
    for (size_t i = 0; i < minSizes_.size(); ++i) {
        // Written as a negated comparison so that NaN is refused as well.
        if (!(minSizes_[i] > 0.0f)) fail("min_size must be greater than 0");
        if (!maxSizes_.empty() && !(minSizes_[i] < maxSizes_[i])) {
            fail("min_size must be less than max_size");
        }
    }
    for (float ratio : aspectRatios_) {
        if (!(ratio > 0.0f) || std::isinf(ratio)) fail("aspect_ratio must be greater than 0");
    }
    if (variances_.size() != 1 && variances_.size() != 4) {
        fail("variance must be 1 or 4 elements");
    }
    // Counted again in 64 bits, because numPriors_ is already capped at the int32 maximum and
    // could not show the excess.
    const uint64_t priors =
        static_cast<uint64_t>(minSizes_.size()) * priorAspectRatios_.size() + maxSizes_.size();
    if (priors > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        fail(concatMessage(priors, " prior boxes per cell are too many."));
    }
    for (size_t i = 0; i < 2; ++i) {
        if (lockBlob(inputs_, i)->getShape().rank() < 4) {
            fail(concatMessage("input[", i, "] must have 4 dimensions (NCHW)."));
        }
    }
}

uint32_t PriorBoxLayer::boxValueCount() {
    const Shape& map = lockBlob(inputs_, 0)->getShape();
    const uint64_t count = static_cast<uint64_t>(map.dim(2)) * map.dim(3);
    // Each factor is below 2^32, so the products are checked one at a time.
    const uint64_t limit = std::numeric_limits<uint32_t>::max();
    const uint64_t priors = static_cast<uint64_t>(numPriors_) * 4;
    // Dividing the limit tests count * priors without forming a product that could overflow, and
    // the zero test protects the division. A 38 x 38 map with 4 boxes per cell passes: 1444 * 16 =
    // 23104.
    if (count > limit || (priors != 0 && count > limit / priors)) {
        fail("The prior boxes of the feature map do not fit in a shape.");
    }
    return static_cast<uint32_t>(count * priors);
}

OutputShapeInfoList PriorBoxLayer::inferOutputShapes() {
    const int64_t values = boxValueCount();
    return {OutputShapeInfo(Shape(std::vector<int64_t>{1, 2, values}))};
}

DatatypeList PriorBoxLayer::inferOutputDatatypes() { return {util::kDatatypeFloat32}; }

bool PriorBoxLayer::prepare() {
    expandAspectRatios();
    return true;
}

void PriorBoxLayer::compute() {
    const Shape& map = lockBlob(inputs_, 0)->getShape();
    const Shape& image = lockBlob(inputs_, 1)->getShape();
    const uint32_t height = map.dim(2);
    const uint32_t width = map.dim(3);
    const auto imageH = static_cast<float>(image.dim(2));
    const auto imageW = static_cast<float>(image.dim(3));
    const uint32_t values = boxValueCount();
    const std::shared_ptr<Tensor> tensor =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    float* out = tensor->getMutableDataAs<float>();
    // Zero values means an empty map or no boxes per cell. Leaving here also keeps a zero width or
    // height out of the divisions below.
    if (values == 0) return;

    float cellW = stepW_;
    float cellH = stepH_;
    // Cell size in image pixels: an image 300 wide over a map 38 wide gives about 7.89, while a
    // step of 8 is used as it stands.
    if (stepW_ == 0.0f || stepH_ == 0.0f) {
        cellW = imageW / static_cast<float>(width);
        cellH = imageH / static_cast<float>(height);
    }
    float* box = out;
    // Each call appends four values, so the order of the calls below is the order of the boxes in
    // the output. Centre 4, half width 15 and image width 300 give xmin = -11 / 300 and xmax = 19
    // / 300.
    const auto write = [&box, imageW, imageH](float cx, float cy, float halfW, float halfH) {
        box[0] = (cx - halfW) / imageW;
        box[1] = (cy - halfH) / imageH;
        box[2] = (cx + halfW) / imageW;
        box[3] = (cy + halfH) / imageH;
        box += 4;
    };
    for (uint32_t h = 0; h < height; ++h) {
        for (uint32_t w = 0; w < width; ++w) {
            const float cx = (static_cast<float>(w) + offset_) * cellW;
            const float cy = (static_cast<float>(h) + offset_) * cellH;
            for (size_t s = 0; s < minSizes_.size(); ++s) {
                // Sizes are whole pixels: 30.7 acts as 30.
                const int32_t minSize = saturatingInt32(minSizes_[s]);
                const auto m = static_cast<float>(minSize);
                write(cx, cy, m * 0.5f, m * 0.5f);
                if (!maxSizes_.empty()) {
                    const int64_t maxSize = saturatingInt32(maxSizes_[s]);
                    // Sizes 30 and 60 give sqrt(1800), about 42.4. The product is formed in 64
                    // bits because two int32 sizes can overflow 32.
                    const auto side = static_cast<float>(
                        std::sqrt(static_cast<double>(static_cast<int64_t>(minSize) * maxSize)));
                    write(cx, cy, side * 0.5f, side * 0.5f);
                }
                // Entry 0 is the leading 1.0 of the minimum box; every other entry
                // makes one box, so each cell gets exactly numPriors boxes.
                for (size_t r = 1; r < priorAspectRatios_.size(); ++r) {
                    const float ratio = priorAspectRatios_[r];
                    const float root = std::sqrt(ratio);
                    // Keeps the area of the minimum box: size 30 and ratio 2 give about 42.4 by
                    // 21.2, still 900 square pixels.
                    write(cx, cy, root * m * 0.5f, m / root * 0.5f);
                }
            }
        }
    }
    if (clip_) {
        // Covers the corner values only; the variances lie beyond this range.
        for (uint32_t i = 0; i < values; ++i) {
            if (out[i] < 0.0f) out[i] = 0.0f;
            if (out[i] > 1.0f) out[i] = 1.0f;
        }
    }
    // Channel 1 starts right after the corner values. With four variances, i % 4 pairs each one
    // with the same corner in every box; a single one is repeated.
    float* variance = out + values;
    for (uint32_t i = 0; i < values; ++i) {
        variance[i] = variances_.size() == 1 ? variances_[0] : variances_[i % 4];
    }
}

}  // namespace nodra::core
