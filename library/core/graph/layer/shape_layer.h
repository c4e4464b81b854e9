// Layers that read only their input's shape: ShapeLayer (ONNX Shape: the extents,
// optionally a slice of them) and SizeLayer (ONNX Size: the element count), both
// int64 outputs that constant folding evaluates as soon as the input shape is
// settled; and SilenceLayer (Caffe Silence), which consumes blobs and produces
// nothing.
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

class ShapeLayer : public LayerBase {
public:
    ShapeLayer(bool hasStart, bool hasEnd, int32_t start, int32_t end);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool isConstantFoldable() override;
    bool usesInputShapeOnly() override { return true; }
    bool checkInputsReady() override { return inputsSettled(); }
    std::string getDisplayType() override { return "Shape"; }

    // [first, last) of a dimension list of that length after clamping start and end.
    std::pair<int64_t, int64_t> range(int64_t length) const;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        bool hasStart = false;
        bool hasEnd = false;
        int32_t start = 0;
        int32_t end = 0;
    };

private:
    bool hasStart_;
    bool hasEnd_;
    int32_t start_;
    int32_t end_;
};

class SizeLayer : public LayerBase {
public:
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool isConstantFoldable() override;
    bool usesInputShapeOnly() override { return true; }
    bool checkInputsReady() override { return inputsSettled(); }
    std::string getDisplayType() override { return "Size"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };
};

class SilenceLayer : public LayerBase {
public:
    void compute() override {}
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override { return {}; }
    DatatypeList inferOutputDatatypes() override { return {}; }
    std::string getDisplayType() override { return "Silence"; }

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };
};

}  // namespace nodra::core
