// Relu and its leaky form: ONNX "Relu" and "LeakyRelu", Caffe "ReLU". A slope of 0
// makes the plain form (type "Relu"), any other value, NaN included, the leaky form
// (type "LeakyRelu"), so a LeakyRelu node with alpha 0 is a plain Relu layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core::activation {

class ReluLayer : public ActivationLayer {
public:
    explicit ReluLayer(float alpha);

    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    bool isSimdTypeSupported(int32_t datatype, const Shape& shape) override;

    float getAlpha() const { return alpha_; }
    bool isLeaky() const { return !(alpha_ == 0.0f); }

    // "Relu" (no attribute read) or, with leaky, "LeakyRelu" ("alpha", 0.01).
    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, bool leaky, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float alpha = 0.0f;
    };

    // "ReLU" with "relu_param" { engine, negative_slope }.
    class CaffeBuilder : public ActivationBuilderBase {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float alpha = 0.0f;
    };

private:
    float alpha_;
};

}  // namespace nodra::core::activation
