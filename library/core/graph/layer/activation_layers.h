// The element-wise activation layers with fixed parameters: Selu, Shrink, Sigmoid,
// Softplus, Softsign, Swish, TanH, ThresholdedRelu, Celu, Elu, Erf, HardSigmoid,
// HardSwish, Gelu and Mish. Each supplies its type name, its CPU kernel and its
// accelerator arguments; everything else is ActivationLayer's. Relu, Clip and PRelu
// have files of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core::activation {

// Builder of an activation without attributes of its own. kRejectAll: every
// attribute fails as unknown; otherwise every attribute is ignored.
template <typename Layer, bool kRejectAll>
class PlainOnnxBuilder : public ActivationLayer::ActivationBuilderBase {
public:
    PlainOnnxBuilder(util::ptree::IPTree& node, int32_t opset);
    std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    std::string getTypeName() override;
};

// x * gamma for x >= 0, else (alpha * gamma) * (e^x - 1).
class SeluLayer : public ActivationLayer {
public:
    SeluLayer(float alpha, float gamma);
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    float getAlpha() const { return alpha_; }
    float getGamma() const { return gamma_; }

    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float alpha = 1.67326f;
        float gamma = 1.0507f;
    };

private:
    float alpha_;
    float gamma_;
};

// x + bias below -lambd, x - bias above lambd, else 0. The accelerator modules have
// no Shrink operation: it always runs on the CPU.
class ShrinkLayer : public ActivationLayer {
public:
    ShrinkLayer(float bias, float lambd);
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override { return {}; }
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;

    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float bias = 0.0f;
        float lambd = 0.5f;
    };

private:
    float bias_;
    float lambd_;
};

// 1 / (1 + e^-x). ONNX "Sigmoid" (attributes ignored), Caffe "Sigmoid".
class SigmoidLayer : public ActivationLayer {
public:
    static constexpr int32_t kMinOpset = 6;
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;

    using OnnxBuilder = PlainOnnxBuilder<SigmoidLayer, false>;
    // "sigmoid_param" with the key "engine" only.
    class CaffeBuilder : public ActivationBuilderBase {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
    };
};

// ln(e^x + 1), x itself from 80 on.
class SoftplusLayer : public ActivationLayer {
public:
    static constexpr int32_t kMinOpset = 1;
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    using OnnxBuilder = PlainOnnxBuilder<SoftplusLayer, true>;
};

// x / (|x| + 1).
class SoftsignLayer : public ActivationLayer {
public:
    static constexpr int32_t kMinOpset = 1;
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    using OnnxBuilder = PlainOnnxBuilder<SoftsignLayer, true>;
};

// x * sigmoid(x); made only by the fusion pass that finds that product.
class SwishLayer : public ActivationLayer {
public:
    SwishLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance);
    void checkBlobs() override;
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
};

// tanh(x). ONNX "Tanh" (attributes ignored), Caffe "TanH" (its block not read).
class TanHLayer : public ActivationLayer {
public:
    static constexpr int32_t kMinOpset = 6;
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;

    using OnnxBuilder = PlainOnnxBuilder<TanHLayer, false>;
    class CaffeBuilder : public ActivationBuilderBase {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
    };
};

// x above alpha, else 0.
class ThresholdedReluLayer : public ActivationLayer {
public:
    explicit ThresholdedReluLayer(float alpha);
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;

    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float alpha = 1.0f;
    };

private:
    float alpha_;
};

// max(0, x) + min(0, alpha * (e^(x / alpha) - 1)).
class CeluLayer : public ActivationLayer {
public:
    explicit CeluLayer(float alpha);
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;

    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float alpha = 1.0f;
    };

private:
    float alpha_;
};

// x for x >= 0, else alpha * (e^x - 1). Type name "ELU" (the Caffe type).
class EluLayer : public ActivationLayer {
public:
    explicit EluLayer(float alpha);
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;

    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float alpha = 1.0f;
    };
    // "elu_param" with the key "alpha".
    class CaffeBuilder : public ActivationBuilderBase {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float alpha = 1.0f;
    };

private:
    float alpha_;
};

class ErfLayer : public ActivationLayer {
public:
    static constexpr int32_t kMinOpset = 9;
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    using OnnxBuilder = PlainOnnxBuilder<ErfLayer, true>;
};

// max(0, min(1, alpha * x + beta)).
class HardSigmoidLayer : public ActivationLayer {
public:
    HardSigmoidLayer(float alpha, float beta);
    // For the fusion passes: named, ONNX format, one empty input and output slot.
    HardSigmoidLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance,
                     float alpha, float beta);
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    float alpha() const { return alpha_; }
    float beta() const { return beta_; }

    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float alpha = 0.2f;
        float beta = 0.5f;
    };

private:
    float alpha_;
    float beta_;
};

// x * max(0, min(1, x / 6 + 0.5)).
class HardSwishLayer : public ActivationLayer {
public:
    static constexpr int32_t kMinOpset = 14;
    HardSwishLayer() = default;
    HardSwishLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance);
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    using OnnxBuilder = PlainOnnxBuilder<HardSwishLayer, true>;
};

// 0.5 * x * (1 + erf(x / sqrt(2))), or with approximate "tanh"
// 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 * x^3))). The accelerator modules
// know the erf form only: the tanh form runs on the CPU.
class GeluLayer : public ActivationLayer {
public:
    explicit GeluLayer(bool tanhForm = false);
    GeluLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance);
    void checkBlobs() override;
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    bool isTanhForm() const { return tanhForm_; }

    // "approximate": "none" or "tanh".
    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        bool tanhForm = false;
    };

private:
    bool tanhForm_;
};

// x * tanh(softplus(x)); attributes ignored.
class MishLayer : public ActivationLayer {
public:
    static constexpr int32_t kMinOpset = 18;
    MishLayer() = default;
    MishLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance);
    void checkBlobs() override;
    std::string getTypeName() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;
    using OnnxBuilder = PlainOnnxBuilder<MishLayer, false>;
};

// Fails unless there is exactly one input and as many outputs (Gelu, Mish, Swish).
void checkSingleInputBlobs(LayerBase& layer);

}  // namespace nodra::core::activation
