// ConcatLayer: joins its inputs along one axis (ONNX Concat, Caffe Concat). Empty
// inputs are accepted: their extent along the axis still counts, and the region it
// adds is filled with zeros at the end of the axis, after the data of every
// non-empty input. When the output begins with the first input's data (every axis
// before the concatenation axis is 1), the blob optimizer may hand the output that
// input's buffer (getPrefixInput); the layer then copies only the other inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class ConcatLayer : public DNNLayerBase {
public:
    explicit ConcatLayer(int32_t axis);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool isDnnSupported() override;
    void releaseDnn() override;
    std::string getTypeName() override { return "Concat"; }
    bool skipCompute() override;
    std::shared_ptr<Blob> getPrefixInput() override;
    void computeCpu() override;
    void computeDnn() override;

    int32_t getAxis() const { return axis_; }
    // The output shape with the axis extent replaced by the summed extents of the
    // empty inputs; written by every shape inference.
    const Shape& getPaddingShape() const { return paddingShape_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t axis = 0;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t axis = 1;
    };

    // The module's code of the axis for an output of that rank: bit 1, 2, 4 or 8
    // for the innermost to the fourth-innermost axis, 2 (the middle axis of the
    // [outer, axis, inner] view) above rank 4, 0 otherwise.
    static uint8_t axisCode(int32_t axis, uint32_t rank);

private:
    // Creates the handle, or rebinds it while the output shape stays the same.
    void prepareHandle(const Shape& outputShape, const dnn::DnnMemoryRef& output,
                       const std::vector<dnn::DnnMemoryRef>& sources);

    int32_t axis_;
    Shape handleShape_;
    std::vector<dnn::DnnMemoryRef> handleInputs_;
    std::unique_ptr<Blob> paddingBlob_;
    Shape paddingShape_;
};

}  // namespace nodra::core
