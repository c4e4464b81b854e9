// RangeLayer: the ONNX Range operator. From three one-element inputs start, limit and
// delta it produces the one-dimensional tensor start, start + delta, ... up to but
// excluding limit, of start's element type: ceil((limit - start) / delta) elements,
// none when that is not positive or delta is 0. Integer inputs are counted and filled
// in exact integer arithmetic, floating-point ones in float32 as the operator defines
// them. The length depends on the input values: until they are known the output is
// unsettled; with constant inputs the layer is folded while the graph is built.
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

class RangeLayer : public LayerBase {
public:
    // False until the three inputs hold values; then the element count. A count that
    // does not fit a shape, or a start, limit or delta that is not finite, raises
    // NodraInvalidLayer.
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    void clearCache() override { count_ = 0; }
    std::string getDisplayType() override { return "Range"; }

    uint32_t getCount() const { return count_; }

    // Elements per task of the fill.
    static constexpr int64_t kGrain = 1024;

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 11-24; Range has no attribute.
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };

private:
    bool integral_ = false;
    // The operands of the last count: the integer ones when integral_, else the float.
    int64_t startInt_ = 0, deltaInt_ = 0;
    float start_ = 0.0f, delta_ = 0.0f;
    uint32_t count_ = 0;
};

}  // namespace nodra::core
