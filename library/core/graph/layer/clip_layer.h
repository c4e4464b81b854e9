// Clip: min(max(x, lo), hi). The bounds are the "min" and "max" attributes (lowest
// and highest float32 by default) or, from opset 11 on, inputs 1 and 2; a present
// input wins over the attribute, an omitted one leaves the attribute in force. The
// kernel reads the bounds from blobs before every computation, so bounds computed or
// fed at run time are honoured on every run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer/activation_layer.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core::activation {

class ClipLayer : public ActivationLayer {
public:
    ClipLayer(float minValue, float maxValue);
    // For the fusion passes: named, ONNX format, one empty input and output slot.
    ClipLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance,
              float minValue, float maxValue);

    void checkBlobs() override;
    std::string getTypeName() override;
    bool isDnnSupported() override;
    void computeCpu() override;
    dnn::DnnActivationArgsRef makeDnnArgs() override;
    std::shared_ptr<simd::Activation> makeSimdActivation(int32_t datatype,
                                                        const Shape& shape) override;

    // Makes the constant blobs of the attribute values (once) and points the sources
    // at the present bound inputs, else at those constants.
    void prepareMinMaxBlobs();

    float minValue;
    float maxValue;
    std::shared_ptr<Blob> minConstBlob;
    std::shared_ptr<Blob> maxConstBlob;
    std::weak_ptr<Blob> maxSource;
    std::weak_ptr<Blob> minSource;

    // "min" and "max" attributes.
    class OnnxBuilder : public ActivationBuilderBase {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        std::string getTypeName() override;
        float minValue;
        float maxValue;
    };

private:
    // The kernel reads bounds as float32: a bound input of another element type is
    // read through a float32 copy refreshed before every computation.
    std::shared_ptr<Blob> floatBound(const std::weak_ptr<Blob>& source,
                                     std::shared_ptr<Blob>& copy, const char* suffix);
    void refreshFloatBounds();

    std::shared_ptr<Blob> minFloat_;
    std::shared_ptr<Blob> maxFloat_;
};

}  // namespace nodra::core::activation
