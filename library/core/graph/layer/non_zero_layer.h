// NonZeroLayer: the ONNX NonZero operator. The output, int64 of shape (rank, count),
// lists the coordinates of the input's non-zero elements in row-major order, one
// column per element (a rank-0 or rank-1 input gives one row). An element is zero
// only when it equals zero exactly: NaN and the smallest subnormals count. The count
// depends on the input's values: the layer finds the elements while the graph sizes
// its outputs and the output stays unsettled until the input is known.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class NonZeroLayer : public LayerBase {
public:
    // Finds the non-zero elements; false while the input holds no values.
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override;
    std::string getDisplayType() override { return "NonZero"; }

    uint64_t getCount() const { return found_.size(); }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 9-24; NonZero has no attribute.
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };

private:
    // Flat indices of the non-zero elements found by the last canInferOutputShape; the
    // shape and the copy both come from this one list.
    std::vector<uint64_t> found_;
};

}  // namespace nodra::core
