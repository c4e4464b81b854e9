// ConcatFromSequence (ONNX): joins the tensors of a sequence along an existing axis,
// or with new_axis along a new axis inserted at that position. Elements without any
// value are skipped; the first element fixes the rank and the other extents. A
// sequence without elements is refused. Data pass through float32.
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

class ConcatFromSequenceLayer : public LayerBase {
public:
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t axis = 0;
        bool newAxis = false;
    };

    ConcatFromSequenceLayer(int32_t axis, bool newAxis) : axis_(axis), newAxis_(newAxis) {}

    bool prepare() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "ConcatFromSequence"; }

private:
    // The joined shape of these element shapes, and the joining axis counted in it.
    std::pair<Shape, uint32_t> joinedShape(const std::vector<Shape>& shapes);
    [[noreturn]] void fail(const std::string& message);

    int32_t axis_;
    bool newAxis_;
};

}  // namespace nodra::core
