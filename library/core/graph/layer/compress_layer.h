// CompressLayer: the ONNX Compress operator. Input 1, a one-dimensional bool
// condition, selects the slices of input 0 along the axis (or, without an "axis"
// attribute, the elements of the flattened input) whose entry is true; entries past
// the condition's end are not selected. The output's length along the axis is the
// number selected, so the shape waits for the condition's values: the selected list
// is built first and both the output shape and the copy come from that one list.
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

class CompressLayer : public LayerBase {
public:
    // flatten: no axis, the input is one flat sequence of elements.
    CompressLayer(int32_t axis, bool flatten);

    // False while the condition holds no values; then checks the blobs and builds the
    // selected list.
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    void clearCache() override;
    std::string getDisplayType() override { return "Compress"; }

    int32_t getAxis() const { return axis_; }
    bool isFlatten() const { return flatten_; }
    const std::vector<uint32_t>& getSelected() const { return selected_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 9-24; the only attribute is "axis".
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t axis = 0;
        bool flatten = true;
    };

private:
    int32_t axis_;
    bool flatten_;
    // Indices along the axis (or into the flat input) whose condition entry is true,
    // increasing; every one is below the axis extent once checkBlobs has passed.
    std::vector<uint32_t> selected_;
};

}  // namespace nodra::core
