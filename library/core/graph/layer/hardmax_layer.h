// HardmaxLayer (ONNX Hardmax): every row of the output holds 1 at the first position
// of its row's largest value and 0 elsewhere. From opset 13 a row runs along the
// axis; below opset 13 the input is seen as a matrix whose rows hold everything from
// the axis to the end. Computed in float32 on the CPU.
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

class HardmaxLayer : public LayerBase {
public:
    HardmaxLayer(int32_t axis, int32_t opset);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "Hardmax"; }

    // The position of the row's largest value, the first among equals: scanned with
    // strict greater-than from minus infinity, so NaN is never chosen and a row with
    // nothing above minus infinity gives 0.
    static uint64_t firstMaximum(const float* row, uint64_t n, uint64_t stride);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t opset_;
        int32_t axis_;
    };

private:
    // As given by the model; a negative axis counts from the end of the current input.
    int32_t axis_;
    int32_t opset_;
};

}  // namespace nodra::core
