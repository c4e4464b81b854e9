// Dropout: in inference (every case but an ONNX node of opset 12 or later whose
// training_mode input is true) output 0 is input 0 itself, taking over its buffer or
// showing its data read-only, with nothing copied; the optional mask is all true. In
// training with a ratio other than 0 each element is dropped with probability ratio
// and the kept ones are scaled by 1 / (1 - ratio), from an MT19937 generator seeded
// by the "seed" attribute (or a random seed) afresh on every run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class DropoutLayer : public LayerBase {
public:
    DropoutLayer(int32_t opset, bool seedGiven, int32_t seed, float ratio);

    bool prepare() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    InplaceBlobMap getInplaceBlobMap() override;
    std::string getDisplayType() override;

    float getRatio() const { return ratio_; }
    bool isTraining() const { return training_; }

    // Below opset 12 the attribute "ratio"; from 12 on the attribute "seed".
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t opset;
        bool seedGiven = false;
        int32_t seed = 0;
        float ratio = 0.5f;
    };

    // "dropout_param" is allowed and not read: a Caffe Dropout always passes through.
    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };

private:
    void computeTraining();
    void computeInference();

    int32_t opset_;
    bool seedGiven_;
    int32_t seed_;
    float ratio_;
    bool training_ = false;
};

}  // namespace nodra::core
