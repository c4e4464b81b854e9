// ONNX GatherElements: the output has the indices' shape; each element is the data
// element at the same coordinates except along the axis, where the index value at
// that position gives the coordinate. Indices must have the data's rank and must not
// exceed the data along the other axes; index values must lie in [-d, d - 1].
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

class GatherElementsLayer : public DNNLayerBase {
public:
    // "axis" (default 0); opsets 11 to 24.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t axis = 0;
    };

    explicit GatherElementsLayer(int32_t axis);
    ~GatherElementsLayer() override;

    int32_t getAxis() const { return axis_; }

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "GatherElements"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

private:
    [[noreturn]] void fail(const std::string& message);
    // (r + axis) mod r; axes from -r upward (checkBlobs refuses the rest).
    uint32_t normalisedAxis(uint32_t rank) const;
    // Index values of the current indices as resolved positions along the axis;
    // refuses values outside [-d, d - 1].
    std::vector<int64_t> resolvedIndices(int64_t d);

    int32_t axis_;
};

}  // namespace nodra::core
