// ExpandLayer: the ONNX Expand operator. Input 0 (any element type) is broadcast
// to the bidirectional broadcast of its shape and the target shape held in input 1
// (a one-dimensional int64 tensor): a 1 on either side takes the other side's
// size, a target entry of 1 or below 0 keeps the input's size, any other mismatch
// is refused. When nothing has to be repeated the output shares input 0's data;
// otherwise it is copied with broadcasting (CPU) or by the module's Expand operator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class ExpandLayer : public DNNLayerBase {
public:
    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 8-24; Expand has no attribute, any one is refused.
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };

    ExpandLayer();
    ~ExpandLayer() override;

    // False while the shape input has no value yet. A constant shape input is read
    // once; any other is read again at every reshape.
    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override;
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Expand"; }
    void computeCpu() override;
    void computeDnn() override;

    const Shape& getTargetShape() const { return targetShape_; }

private:
    void prepareExpandHandle(const dnn::DnnMemoryRef& output, const dnn::DnnMemoryRef& input);

    Shape targetShape_;
};

}  // namespace nodra::core
