// ONNX Pad (opsets 2 to 24) and CenterCropPad (18 to 24). Pad widens every axis of
// its data input by a positive pad or crops it by a negative one, and fills the new
// positions with a constant, the nearest edge element or the mirror image of the
// data; CenterCropPad brings chosen axes to target sizes, cropping or zero-padding
// equally on both sides (the odd element at the end), and runs as a constant Pad of
// 0 whose pads the layer computes at every shape inference.
//
// Up to opset 10 the pads and the constant come from attributes, from opset 11 on
// from inputs; getPadsBlob and getConstantValueBlob hide the difference (an internal
// constant blob stands for an attribute), for the layer and for the fusion passes
// that fold or remove a Pad.
//
// Pads that do not fit the data are refused at shape time: a pads list that is not
// two values per axis, a crop larger than its axis, a constant-value input with more
// than one element, and edge or reflect padding of an axis with nothing (reflect:
// with one element) to copy from.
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

class PadLayer : public DNNLayerBase {
public:
    static constexpr int32_t kModeConstant = 0;
    static constexpr int32_t kModeReflect = 1;
    static constexpr int32_t kModeEdge = 2;
    static constexpr int32_t kModeCenterCropPad = 3;

    // "Pad" and "CenterCropPad".
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opName, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t mode = kModeConstant;
        float value = 0.0f;
        std::vector<int32_t> pads;
        int32_t opset = 0;
        std::vector<int32_t> axes;
    };

    PadLayer(int32_t mode, int32_t opset, float value, std::vector<int32_t> pads,
             std::vector<int32_t> axes);
    ~PadLayer() override;

    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool isDnnSupported() override;
    std::string getTypeName() override;
    bool prepareCpu() override;
    bool prepareDnn() override { return prepareCpu(); }
    void computeCpu() override;
    void computeDnn() override;

    // The pads: all begins, then all ends (an internal constant blob for the attribute
    // form and CenterCropPad; input 1 otherwise, empty when absent).
    std::shared_ptr<Blob> getPadsBlob();
    // The fill value: input 2 when given (opset 11 on), else an internal constant blob
    // of the "value" attribute.
    std::shared_ptr<Blob> getConstantValueBlob();
    int32_t getMode() const { return mode_; }
    int32_t getOpset() const { return opset_; }
    // Pads and value come from attributes (the older form).
    bool hasAttributeParameters() const { return opset_ < 11 || mode_ == kModeCenterCropPad; }
    const std::vector<int32_t>& getAxes() const { return axes_; }

private:
    [[noreturn]] void fail(const std::string& message);
    // Begin and end pad of every axis of the data from the pads blob (values
    // truncated toward zero, saturating, NaN as 0); refuses a list that is not two
    // values per axis.
    void readPads(uint32_t rank, std::vector<int32_t>& begins, std::vector<int32_t>& ends);
    // CenterCropPad: the pads that bring the data to the target sizes.
    void centerCropPads(const Shape& data);
    // The output shape, with every refusal of pads that do not fit.
    Shape paddedShape();
    // Every pad is 0 (NaN is not): the output is the input.
    bool padsAllZero();
    // Mode for the kernels and the accelerator (CenterCropPad pads with constants).
    int32_t fillMode() const { return mode_ == kModeCenterCropPad ? kModeConstant : mode_; }

    int32_t mode_;
    int32_t opset_;
    float value_;
    std::vector<int32_t> pads_;
    std::vector<int32_t> axes_;
    std::shared_ptr<Blob> valueBlob_;
    std::shared_ptr<Blob> padsBlob_;
};

}  // namespace nodra::core
