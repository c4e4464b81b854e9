// UniqueLayer (ONNX Unique): the distinct elements of a tensor (no "axis"
// attribute: the tensor is flattened) or its distinct slices along an axis, with the
// index of each one's first occurrence, the position in the result of every input
// element or slice, and how often each occurs. Values are compared as float32: -0
// equals 0, and every NaN equals every other NaN and sorts above all numbers, so
// each input element or slice finds its entry and every inverse index is written.
// Output 0's extent depends on the values: it is set when the layer runs. CPU only.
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

class UniqueLayer : public LayerBase {
public:
    UniqueLayer(int32_t axis, int32_t sorted, bool flatten);

    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "Unique"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t axis_ = 0;
        int32_t sorted_ = 1;
        bool flatten_ = true;
    };

private:
    // Output i is connected and named.
    bool requested(size_t index) const;
    void checkAxis(int64_t rank);

    int32_t axis_;
    int32_t sorted_;
    bool flatten_;
    bool hasIndices_ = false;
    bool hasInverseIndices_ = false;
    bool hasCounts_ = false;
};

}  // namespace nodra::core
