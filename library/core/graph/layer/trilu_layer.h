// TriluLayer (ONNX Trilu): keeps the upper (or lower) triangle of every matrix
// formed by the last two axes and sets the rest to zero. The diagonal offset k comes
// from the optional input 1 and is read again at every reshape. CPU only.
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

class TriluLayer : public LayerBase {
public:
    explicit TriluLayer(bool upper);

    bool prepare() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "Trilu"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t upper_ = 1;
    };

private:
    bool upper_;
    // The diagonal offset: element (i, j) is kept when j - i >= k (upper) or
    // j - i <= k (lower). Held in 64 bits so that any offset read stays exact.
    int64_t k_ = 0;
};

}  // namespace nodra::core
