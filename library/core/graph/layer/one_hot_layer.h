// OneHotLayer: the ONNX OneHot operator. Every element of the indices (input 0)
// becomes a vector of depth (input 1) entries along a new axis of the output, all
// holding the off value (input 2, element 0) except the one at the index, which
// holds the on value (element 1). A negative index counts from the end once; an index
// outside [-depth, depth - 1], or a floating-point one more than 1e-5 away from an
// integer, leaves its vector all off. The output has the element type of input 2.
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

class OneHotLayer : public LayerBase {
public:
    explicit OneHotLayer(int32_t axis);

    // False until the depth holds a value; a depth below 1 raises NodraInvalidLayer.
    bool canInferOutputShape() override;
    // False until the indices hold values.
    bool prepare() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "OneHot"; }

    int32_t getAxis() const { return axis_; }
    uint32_t getDepth() const { return depth_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 9-24; "axis" is read, any other attribute is ignored.
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t axis = -1;
    };

private:
    // The position of the new axis in the output (0..rank of the indices); raises the
    // range message for an axis outside [-(r + 1), r].
    uint32_t resolvedAxis(uint32_t indicesRank);

    int32_t axis_;
    uint32_t depth_ = 0;
};

}  // namespace nodra::core
