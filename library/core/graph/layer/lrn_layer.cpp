/*
 * Scales each float32 element by a power of the bias plus the weighted squares of nearby channels.
 * A builder reads the parameters from an ONNX node or a Caffe layer and passes them to a new
 * LrnLayer. The layer validates its blobs, reports the input's shape and datatype as its output's,
 * and in compute passes raw buffers to localResponseNormalize, which does all the arithmetic. That
 * function trusts its caller for a positive size and matching buffers.
 */
#include "core/graph/layer/lrn_layer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

LrnLayer::LrnLayer(int32_t sizeValue, float alphaValue, float betaValue)
    : LrnLayer(sizeValue, alphaValue, betaValue, 1.0f) {}

LrnLayer::LrnLayer(int32_t sizeValue, float alphaValue, float betaValue, float biasValue)
    : size(sizeValue), alpha(alphaValue), beta(betaValue), bias(biasValue) {}

// The constructors and builders accept whatever size they are given, so a bad one is stopped here;
// compute does not repeat the test.
void LrnLayer::checkBlobs() {
    checkOneToOne(*this);
    normalization::checkFloatInput(inputs_, name_, getDisplayType());
    // A window without channels would divide by zero in alpha / size.
    if (size < 1) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("size must be at least 1, but is ", size, "."));
    }
}

// The window is clipped at the edges and not padded, so the shape never changes.
OutputShapeInfoList LrnLayer::inferOutputShapes() { return {lockBlob(inputs_, 0)->getShape()}; }

DatatypeList LrnLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void localResponseNormalize(const std::weak_ptr<NodraInstance>& instance, float* y, const float* x,
                            uint64_t images, uint64_t channels, uint64_t spatial, int32_t size,
                            float alpha, float beta, float bias) {
    if (images == 0 || channels == 0 || spatial == 0) return;
    // An even window has one more channel above than below: size 4 gives before 1 and after 2,
    // size 5 gives 2 and 2.
    const auto before = static_cast<int64_t>((size - 1) / 2);
    const auto after = static_cast<int64_t>(size - 1) - before;
    // Divides by the full size even where the window is clipped, so edge channels sum fewer
    // squares under the same scale.
    const float scale = alpha / static_cast<float>(size);
    const auto body = [&](int64_t first, int64_t last) {
        // Allocated per call of body, so concurrent ranges never share it; the planes of one range
        // reuse it, hence the refill for each plane.
        std::vector<float> sums(spatial);
        for (int64_t plane = first; plane < last; ++plane) {
            // A plane index counts channels within images: with 3 channels, plane 7 is image 2,
            // channel 1.
            const auto n = static_cast<uint64_t>(plane) / channels;
            const auto c = static_cast<int64_t>(static_cast<uint64_t>(plane) % channels);
            // Signed arithmetic, as c - before can be negative. With 3 channels and size 5,
            // channel 0 would span -2 to 2 and is cut to 0 to 2.
            const int64_t low = std::max<int64_t>(0, c - before);
            const int64_t high = std::min<int64_t>(static_cast<int64_t>(channels) - 1, c + after);
            const float* image = x + n * channels * spatial;
            std::fill(sums.begin(), sums.end(), 0.0f);
            // Channel by channel for all positions at once: each position still adds
            // its squares in channel order.
            for (int64_t k = low; k <= high; ++k) {
                const float* in = image + static_cast<uint64_t>(k) * spatial;
                for (uint64_t s = 0; s < spatial; ++s) sums[s] += in[s] * in[s];
            }
            const float* in = image + static_cast<uint64_t>(c) * spatial;
            // y must not overlap x, because other planes still read this channel's input for their
            // own windows.
            float* out = y + static_cast<uint64_t>(plane) * spatial;
            for (uint64_t s = 0; s < spatial; ++s) {
                // The negative exponent turns the division into a product. With bias 1, scale 0.2,
                // beta 0.75 and a sum of 75, the base is 16 and the factor 1/8.
                out[s] = in[s] * std::pow(bias + scale * sums[s], -beta);
            }
        }
    };
    const auto planes = static_cast<int64_t>(images * channels);
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance);
    // A single plane cannot be split, and up to 4096 elements stay on the calling thread.
    if (!pool || planes == 1 || images * channels * spatial <= 4096) {
        body(0, planes);
        return;
    }
    // Planes need no locking: each writes its own stretch of y and only reads x.
    util::parallelFor(*pool, int64_t{0}, planes, int64_t{1}, body);
}

void LrnLayer::compute() {
    std::shared_ptr<core::ConstTensor> x =
        lockBlob(inputs_, 0)->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::Tensor> y =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    const Shape& shape = y->getShape();
    if (shape.rank() < 2) throw NodraInternalLogicError("Axis is out of range.");
    // The dimensions below come from y but also index x, so a smaller x would be read past its
    // end.
    if (x->getShape().elementCount() != shape.elementCount()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Input and output sizes differ.");
    }
    // Trailing axes collapse into one: [2, 3, 4, 5] runs as 2 images, 3 channels and 20 positions.
    localResponseNormalize(instance_, y->getMutableDataAs<float>(), x->getDataAs<float>(),
                           shape.dim(0), shape.dim(1), shape.countFrom(2), size, alpha, beta, bias);
}

LrnLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "alpha") {
            // The current value doubles as the fallback, so the member's default survives if the
            // field is absent.
            alpha = attribute.getFloat("f", alpha);
        } else if (name == "beta") {
            beta = attribute.getFloat("f", beta);
        } else if (name == "bias") {
            bias = attribute.getFloat("f", bias);
        } else if (name == "size") {
            size = attribute.getInt("i", size);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> LrnLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<LrnLayer>(size, alpha, beta, bias);
    initLayer(*layer, instance);
    return layer;
}

LrnLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "lrn_param");
    // Without this block the member defaults stand, including an alpha of 1.0 where the ONNX
    // builder starts from 0.0001.
    if (layer.count("lrn_param") > 0) {
        IPTree& param = layer.getChild("lrn_param");
        IPTree::checkKeywords(param, {"local_size", "alpha", "beta"});
        size = param.getInt("local_size", size);
        alpha = param.getFloat("alpha", alpha);
        beta = param.getFloat("beta", beta);
    }
}

std::shared_ptr<LayerBase> LrnLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<LrnLayer>(size, alpha, beta);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
