// GridSampleLayer (ONNX GridSample, opsets 16 to 24): every output position of
// [N, C, Hout, Wout] (or [N, C, Dout, Hout, Wout]) samples channel c of image n of the
// input at the location its grid entry gives in normalised coordinates (x, y, z in
// [-1, 1]), by nearest, linear or cubic interpolation, with zeros, border or
// reflection handling of taps outside the input. Runs on the accelerator module when
// it accepts the operation, otherwise on the CPU in float32.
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

class GridSampleLayer : public DNNLayerBase {
public:
    enum Mode : int32_t { kLinear = 0, kNearest = 1, kCubic = 2 };
    enum Padding : int32_t { kZeros = 0, kBorder = 1, kReflection = 2 };

    // "mode" (names by opset: bilinear/nearest/bicubic up to 19, linear/nearest/cubic
    // from 20), "padding_mode" and "align_corners".
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t mode = kLinear;
        int32_t padding_mode = kZeros;
        bool align_corners = false;
    };

    GridSampleLayer(int32_t mode, int32_t paddingMode, bool alignCorners);
    ~GridSampleLayer() override;

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "GridSample"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

private:
    [[noreturn]] void fail(const std::string& message);
    Shape outputShape();

    int32_t mode_;
    int32_t padding_mode_;
    bool align_corners_;
};

}  // namespace nodra::core
