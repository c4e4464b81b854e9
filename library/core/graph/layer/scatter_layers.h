// ONNX ScatterElements (also served under its older name Scatter) and ScatterND:
// the output is a copy of the data in which the elements (ScatterElements) or
// slices (ScatterND) named by the indices are replaced by, added to or multiplied
// with the updates. Every index value and every extent is checked on the host
// before anything is written, so a refused run leaves the previous output intact.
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

class ScatterElementsLayer : public DNNLayerBase {
public:
    // "axis" (default 0) and, from opset 16, "reduction" (none, add, mul); opsets 9
    // to 24.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t axis = 0;
        int32_t reduction = 0;
    };

    // "Scatter" and "ScatterElements".
    static bool handlesOnnxOp(const std::string& opType);

    ScatterElementsLayer(int32_t axis, int32_t reduction);
    ~ScatterElementsLayer() override;

    int32_t getAxis() const { return axis_; }
    int32_t getReduction() const { return reduction_; }

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    // On a module of float precision, data of rank at most 4.
    bool isDnnSupported() override;
    std::string getTypeName() override { return "ScatterElements"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

private:
    [[noreturn]] void fail(const std::string& message);
    // The axis made non-negative.
    uint32_t axisIndex() const;
    // Refuses the first index value outside [-d, d - 1] of the axis.
    void checkIndexValues();

    int32_t axis_;
    int32_t reduction_;
};

class ScatterNDLayer : public DNNLayerBase {
public:
    // From opset 16 "reduction" (none, add, mul); opsets 11 to 24.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t reduction = 0;
    };

    explicit ScatterNDLayer(int32_t reduction);
    ~ScatterNDLayer() override;

    int32_t getReduction() const { return reduction_; }

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "ScatterND"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

private:
    [[noreturn]] void fail(const std::string& message);
    // Refuses the first index value outside [-d, d - 1] of its axis.
    void checkIndexValues();

    int32_t reduction_;
};

}  // namespace nodra::core
