// ReshapeLayer: the operators that change a tensor's shape and never its values:
// ONNX Reshape, Flatten, Squeeze and Unsqueeze, and the Caffe layers Reshape and
// Flatten. Nothing is copied: the output becomes a read-only alias of the input's
// data (host or accelerator) under its own shape. Only a one-element input with no
// target-shape values is copied, through the compute type.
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

class ReshapeLayer : public DNNLayerBase {
public:
    enum Kind : int32_t { kReshape = 0, kFlatten = 1, kSqueeze = 2, kUnsqueeze = 3 };

    ReshapeLayer(int32_t kind, std::string typeName, std::vector<int32_t> shape, int32_t axis,
                 std::vector<int32_t> axes, int32_t numAxes, bool allowZero, int32_t opset);

    // The op names and Caffe types the class serves.
    static bool handlesOnnxOp(const std::string& opType);
    static bool handlesCaffeType(const std::string& type);

    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    // Once the target shape or the axes are fixed (attributes, or a constant input
    // read once), the output shape and the checks follow the input shapes alone:
    // run() then skips inferring them again while those stay.
    bool reshapeFollowsInputShapes() override;
    void clearCache() override { shapeFixed_ = false; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return typeName_; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    int32_t getKind() const { return kind_; }
    // The target shape as written (0 copies an axis, -1 infers one).
    const std::vector<int64_t>& getShapeValues() const { return shape_; }
    const std::vector<int32_t>& getAxes() const { return axes_; }
    int32_t getAxis() const { return axis_; }
    int32_t getNumAxes() const { return numAxes_; }
    bool getAllowZero() const { return allowZero_; }
    int32_t getOpset() const { return opset_; }
    bool isShapeFixed() const { return shapeFixed_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t opset = 0;
        int32_t kind = 0;
        std::string typeName;
        std::vector<int32_t> shape;
        int32_t axis = 0;
        std::vector<int32_t> axes;
        int32_t numAxes = -1;
        bool allowZero = false;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        CaffeBuilder(util::ptree::IPTree& layer, const std::string& type);
        // A Reshape with a pixel-shuffler factor other than 0 and 1 is a depth-to-space
        // rearrangement, not a reshape.
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t kind = 0;
        std::string typeName;
        std::vector<int32_t> shape;
        int32_t pixelShuffler = 0;
        bool isPixelShuffler = false;
        int32_t axis = 0;
        std::vector<int32_t> axes;
        int32_t numAxes = -1;
    };

private:
    void checkReshapeBlobs();
    Shape inferShape();
    Shape inferOnnxReshape(const Shape& input) const;
    Shape inferCaffeReshape(const Shape& input) const;
    Shape inferFlatten(const Shape& input) const;
    Shape inferSqueeze(const Shape& input) const;
    Shape inferUnsqueeze(const Shape& input) const;
    [[noreturn]] void fail(const std::string& message);

    int32_t kind_;
    std::string typeName_;
    std::vector<int64_t> shape_;
    int32_t axis_;
    std::vector<int32_t> axes_;
    int32_t numAxes_;
    bool allowZero_;
    int32_t opset_;
    bool shapeFixed_ = false;
};

}  // namespace nodra::core
