// TileLayer (ONNX Tile): repeats a tensor along each of its axes. From opset 6 the
// repeat counts are one 1-D input with one entry per axis; models of opsets 1 to 5
// give a second 1-D input naming the axis of each count. The counts are read while
// the output shape is inferred, so they must be known by then (constants or values
// computed earlier in the graph). CPU only.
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

class TileLayer : public LayerBase {
public:
    // version: 1 for opsets below 6 (counts and axes), 6 otherwise (counts only).
    explicit TileLayer(int32_t version);

    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    // An empty input gives an empty output; a scalar takes an empty list of counts.
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "Tile"; }
    void clearCache() override { repeatsValid_ = false; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t version_ = 6;
    };

private:
    int32_t version_;
    bool repeatsValid_ = false;
    // One count per axis, outermost axis first; never negative once read.
    std::vector<int64_t> repeats_;
    uint32_t axisCount_ = 0;
};

}  // namespace nodra::core
