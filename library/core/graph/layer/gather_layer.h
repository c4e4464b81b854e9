// ONNX Gather: slices of the data along one axis, one per index value, laid out in
// the order of the indices. A single index along the first axis makes the output a
// read-only view of the data instead of a copy; otherwise whole inner rows are
// copied, spread over the instance's thread pool above 4096 elements. Index values
// pass through float32 and must lie in [-d, d - 1] (d: the extent of the axis);
// anything else is refused before the data is read.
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

class GatherLayer : public DNNLayerBase {
public:
    // "axis" (default 0); opsets 1 to 24.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t axis = 0;
    };

    // The attribute value unchanged (it may be negative); the fusion passes read it.
    explicit GatherLayer(int32_t axis);
    ~GatherLayer() override;

    int32_t getAxis() const { return axis_; }

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override { indicesValidated_ = false; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Gather"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

private:
    [[noreturn]] void fail(const std::string& message);
    // The axis normalised against the data rank (checked by inferOutputShapes).
    uint32_t normalisedAxis(uint32_t rank) const;
    // Refuses index values outside [-d, d - 1]; constant indices are checked once.
    void validateIndices(int64_t d);
    // The single-index view along axis 0; false when it does not apply.
    bool aliasSingleIndex();

    int32_t axis_;
    bool indicesValidated_ = false;
};

}  // namespace nodra::core
