// SoftmaxLayer: softmax or log-softmax of one tensor along one axis (ONNX Softmax
// and LogSoftmax, Caffe Softmax). The CPU path hands the whole computation to the
// SIMD softmax kernel; the accelerator path drives the module's softmax group. ONNX
// before opset 13 reads the axis as the start of a flattened [outer, inner] view.
// Input 0 and output 0 form an in-place pair.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class SoftmaxLayer : public DNNLayerBase {
public:
    // mode 0 softmax, 1 log-softmax (NodraLayerInitializeFailed "Unexpected softmax
    // mode" otherwise); opset 0 for a Caffe layer.
    SoftmaxLayer(int32_t opset, int32_t axis, int32_t mode);

    static bool handlesOnnxOp(const std::string& opType);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    InplaceBlobMap getInplaceBlobMap() override;
    bool isDnnSupported() override;
    std::string getTypeName() override { return mode_ == 1 ? "LogSoftmax" : "Softmax"; }
    void computeCpu() override;
    void computeDnn() override;

    // The axis as the model wrote it (fusion passes read it).
    int32_t getAxis() const { return axis_; }
    int32_t getMode() const { return mode_; }
    int32_t getOpset() const { return opset_; }
    // ONNX before opset 13: the axis starts a flattened two-dimensional view.
    bool isLegacy() const;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t opset = 0;
        int32_t axis = 0;
        int32_t mode = 0;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t axis = 1;
    };

private:
    void prepareHandle(const Shape& shape, const dnn::DnnMemoryRef& output,
                       const dnn::DnnMemoryRef& input);

    int32_t opset_;
    int32_t axis_;
    int32_t mode_;
    int32_t dnnMode_;
    Shape handleShape_;
};

}  // namespace nodra::core
