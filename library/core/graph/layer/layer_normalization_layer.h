// LayerNormalizationLayer (ONNX LayerNormalization, opsets 17 to 24): every row of
// the input, taken over the dimensions from axis to the last, is normalized to zero
// mean and unit variance, multiplied by Scale and shifted by the optional Bias; the
// optional outputs 1 and 2 receive the per-row mean and inverse standard deviation.
// The CPU path is the layer-normalization kernel; the accelerator path drives the
// module's layer-normalization group (inputs of rank 5 and more fall back to the CPU).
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

namespace simd {
class Layernorm;
}

class LayerNormalizationLayer : public DNNLayerBase {
public:
    // Sizes the blob lists to two inputs and one output; nothing is validated.
    LayerNormalizationLayer(const std::string& name, std::weak_ptr<NodraInstance> instance,
                            int32_t axis, float epsilon, int32_t stashType);
    ~LayerNormalizationLayer() override;

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool isDnnSupported() override;
    std::string getTypeName() override { return "LayerNormalization"; }
    void computeCpu() override;
    void computeDnn() override;

    int32_t getAxis() const { return axis_; }
    float getEpsilon() const { return epsilon_; }
    int32_t getStashType() const { return stashType_; }

    // The first normalized dimension counted from the innermost one, one bit per
    // position: 1 for axis -1, 2 for -2, 4 for -3, 8 for -4, 0 otherwise.
    static uint8_t axisCode(int32_t axis, int32_t rank);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        float epsilon = 1e-5f;
        int32_t axis = -1;
        int32_t stashType = 1;
    };

private:
    // The axis as a position in [0, rank) (checkBlobs has range-checked it).
    int32_t normalizedAxis(int32_t rank) const { return axis_ < 0 ? axis_ + rank : axis_; }
    void checkWeight(size_t index, const Shape& normalized, const char* lengthText,
                     const char* shapeText);

    int32_t axis_;
    int32_t stashType_;
    float epsilon_;
    std::shared_ptr<simd::Layernorm> kernel_;
};

}  // namespace nodra::core
