// Consecutive pieces of the data input along one axis, one per output: ONNX Split
// (piece sizes from the "split" attribute up to opset 12, from the optional second
// input from opset 13, from "num_outputs" from opset 18, equal pieces otherwise) and
// Caffe Slice (piece boundaries from slice_param.slice_point). Pieces are filled
// in order from the axis extent: once it is used up later outputs are empty. A split
// along axis 0 makes every output a read-only view of its part of the input.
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

class OnnxSplitLayer : public DNNLayerBase {
public:
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t opset = 0;
        int32_t axis = 0;
        int32_t numOutputs = 0;
        std::vector<int32_t> split;
    };

    // "slice_param" { axis (default 1), slice_point }: piece sizes are the
    // differences of the points, the last piece the rest of the axis.
    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t axis = 1;
        std::vector<int32_t> split;
    };

    // The piece size that stands for the rest of the axis.
    static constexpr int32_t kRestOfAxis = 2147483647;

    // opset 0 for Caffe.
    OnnxSplitLayer(int32_t opset, int32_t axis, int32_t numOutputs, std::vector<int32_t> split);
    ~OnnxSplitLayer() override;

    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override { splitValid_ = false; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Split"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    const std::vector<int32_t>& getSplit() const { return split_; }

private:
    [[noreturn]] void fail(const std::string& message);
    // The axis counted from the front (checked by inferOutputShapes).
    uint32_t normalisedAxis(uint32_t rank) const;
    // The outputs' extents along the axis.
    std::vector<uint64_t> pieceSizes(uint64_t extent);
    // Output k is absent or has no element.
    bool isOutputEmpty(size_t k) const;
    // Only one index before the axis (axis 0, or leading extents of 1): every output
    // a view of its part of the input; false otherwise.
    bool shareParts();

    bool splitValid_ = false;
    int32_t opset_;
    int32_t axis_;
    int32_t numOutputs_;
    std::vector<int32_t> split_;
};

}  // namespace nodra::core
