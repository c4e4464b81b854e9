// ConstantOfShapeLayer: the ONNX ConstantOfShape operator. Input 0, a one-dimensional
// int64 tensor, lists the output's dimensions; the output is filled with the one
// value of the node's "value" tensor (0.0 as float32 without it). The shape depends
// on the input's values: with a constant input the layer is folded while the graph
// is built, otherwise the output stays unsettled until the input is computed.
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

class ConstantOfShapeLayer : public LayerBase {
public:
    ConstantOfShapeLayer(int32_t datatype, float value);

    // Works out the output shape from the input's values; false while they are not
    // known. A constant input is read once.
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override { return {datatype_}; }
    // An input of shape [0] lists no dimension: the output is a scalar.
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override;
    std::string getDisplayType() override { return "ConstantOfShape"; }

    int32_t getDatatype() const { return datatype_; }
    float getValue() const { return value_; }
    const Shape& getOutputShape() const { return outputShape_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 9-24; the only attribute is "value", a tensor of at least one element.
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t datatype = 1;
        float value = 0.0f;
    };

private:
    // The output shape from the input's int64 values; NodraInvalidLayer for a negative
    // dimension, one above 2^32-1, more than kMaxShapeRank dimensions or more elements
    // than can be counted.
    Shape shapeFromValues(const std::vector<int64_t>& values);

    int32_t datatype_;
    float value_;
    Shape outputShape_;
    bool shapeKnown_ = false;
};

}  // namespace nodra::core
