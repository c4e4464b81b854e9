/*
 * Builds the layer from an ONNX node, checks its input, and samples class indices by inverting
 * each row's cumulative distribution. The builder settles the datatype, sample count and seed and
 * hands them to the constructor, which seeds the generator. compute turns a row of scores into
 * normalised cumulative sums, then does one binary search per draw. The generator is the state
 * that outlives a call, so results depend on how many draws came before.
 */
#include "core/graph/layer/multinomial_layer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

MultinomialLayer::MultinomialLayer(int32_t dtype, int32_t sampleSize, uint32_t seed)
    : dtype_(dtype), sampleSize_(sampleSize), generator_(seed) {}

void MultinomialLayer::checkBlobs() {
    checkOneToOne(*this);
    if (sampleSize_ < 0) {
        throw NodraInvalidLayer(name_, getDisplayType(), "needs non-negative sample size");
    }
    if (lockBlob(inputs_, 0)->getShape().rank() != 2) {
        throw NodraInvalidLayer(name_, getDisplayType(), "input dimension must be 2");
    }
}

OutputShapeInfoList MultinomialLayer::inferOutputShapes() {
    const Shape& x = lockBlob(inputs_, 0)->getShape();
    // Sizes kept as given: a sample size of 0 is a real size and gives [B, 0].
    return {Shape(std::vector<int64_t>{x.dim(0), sampleSize_})};
}

void MultinomialLayer::compute() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape outputShape = inferOutputShapes().front().shape;
    // Leaving here takes no draws, so the generator stays where it was for the next prediction.
    if (outputShape.isEmpty()) {
        output->clearShape(outputShape);
        return;
    }
    std::shared_ptr<ConstTensor> input =
        lockBlob(inputs_, 0)->getTensorForRead(util::kDatatypeFloat32);
    const float* x = input->getDataAs<float>();
    const uint64_t rows = input->getShape().dim(0);
    const uint64_t classes = input->getShape().dim(1);
    const auto samples = static_cast<uint64_t>(sampleSize_);
    // Class indices pass through float32 (exact up to 2^24).
    float* y = output->getTensorForWrite(util::kDatatypeFloat32)->getMutableDataAs<float>();
    // One buffer serves all rows; the loop below overwrites every entry before it is read.
    std::vector<double> cdf(classes);
    for (uint64_t b = 0; b < rows; ++b) {
        const float* row = x + b * classes;
        // Weights exp(x) taken in float32 on the raw values (no maximum subtracted): a
        // value whose exponential overflows makes the row NaN, and every draw then
        // gives class 0.
        double sum = 0.0;
        for (uint64_t j = 0; j < classes; ++j) {
            cdf[j] = static_cast<double>(std::exp(row[j]));
            sum += cdf[j];
        }
        double total = 0.0;
        for (uint64_t j = 0; j < classes; ++j) {
            cdf[j] /= sum;
            total += cdf[j];
        }
        // Rounding can leave the quotients summing to slightly off 1, hence the second division.
        // It also spreads NaN: for {100, 0} the float32 exponential of 100 is infinite, the
        // quotients are {NaN, 0} and total is NaN, which differs from 1.0, so both entries become
        // NaN and the search stops at index 0.
        if (total != 1.0) {
            for (uint64_t j = 0; j < classes; ++j) cdf[j] /= total;
        }
        for (uint64_t j = 1; j < classes; ++j) cdf[j] += cdf[j - 1];
        // The first class whose cumulative probability is not below the draw; the last
        // entry is never compared, so rounding in the sums cannot push a draw past it.
        const auto last = cdf.begin() + static_cast<std::ptrdiff_t>(classes - 1);
        float* out = y + b * samples;
        for (uint64_t s = 0; s < samples; ++s) {
            const double u = random_draws::uniformDouble(generator_);
            // With scores {0, 0} the cumulative sums are {0.5, 1}. A draw of 0.5 gives class 0,
            // since 0.5 is not below it; a draw of 0.7 passes the single compared entry and gives
            // class 1.
            out[s] = static_cast<float>(std::lower_bound(cdf.begin(), last, u) - cdf.begin());
        }
    }
}

MultinomialLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 7);
    parseCommonNode(*this, kFormatOnnx, node);
    bool seedGiven = false;
    node.forEachAttribute([&](IPTree& attribute, const std::string& name) {
        if (name == "dtype") {
            dtype = attribute.getInt("i", 0);
        } else if (name == "sample_size") {
            sampleSize = attribute.getInt("i", 0);
        } else if (name == "seed") {
            // The seed arrives as a float attribute; -1.0 becomes 4294967295 after the cast.
            seed = static_cast<uint32_t>(saturatingInt32(attribute.getFloat("f", 0.0f)));
            seedGiven = true;
        } else {
            failUnknownAttribute(name);
        }
    });
    if (!random_draws::isDrawableDatatype(dtype)) {
        throw NodraLayerInitializeFailed(
            concatMessage("Unsupported dtype ", dtype, " (", util::datatypeName(dtype), ")."));
    }
    // Tested through the flag and not the value, so an explicit seed of 0 stays reproducible.
    if (!seedGiven) seed = random_draws::deviceSeed();
}

std::shared_ptr<LayerBase> MultinomialLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<MultinomialLayer>(dtype, sampleSize, seed);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
