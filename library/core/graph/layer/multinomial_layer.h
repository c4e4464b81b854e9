// MultinomialLayer: for every row of a [batch, classes] tensor of unnormalised
// log-probabilities draws `sampleSize` class indices (ONNX Multinomial); output
// [batch, sampleSize]. The layer owns a Mersenne Twister seeded once, at
// construction, from the "seed" attribute or else the nondeterministic device; its
// state carries over from row to row and from one prediction to the next. CPU only,
// never constant-folded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer/random_deviates.h"
#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class MultinomialLayer : public LayerBase {
public:
    MultinomialLayer(int32_t dtype, int32_t sampleSize, uint32_t seed);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override { return {dtype_}; }
    bool isConstantFoldable() override { return false; }
    std::string getDisplayType() override { return "Multinomial"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t dtype = 6;  // int32
        int32_t sampleSize = 1;
        // The "seed" attribute (truncated toward zero, saturated to int32, NaN as 0,
        // taken as uint32); without one, a value from the nondeterministic device.
        uint32_t seed = 0;
    };

private:
    int32_t dtype_;
    int32_t sampleSize_;
    random_draws::Generator generator_;
};

}  // namespace nodra::core
