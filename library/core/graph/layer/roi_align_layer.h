// RoiAlignLayer (ONNX RoiAlign, opsets 10 to 24): for every region of interest
// (x1, y1, x2, y2 in input coordinates, scaled by spatial_scale) of its image of the
// NCHW feature map, output_height x output_width bins are sampled by bilinear
// interpolation and averaged ("avg") or reduced to the largest weighted corner term
// ("max"). CPU only, float32, regions spread over the instance's thread pool.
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

class RoiAlignLayer : public LayerBase {
public:
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        std::string mode = "avg";
        std::string coordinate_transformation_mode;
        int32_t output_height = 1;
        int32_t output_width = 1;
        int32_t sampling_ratio = 0;
        float spatial_scale = 1.0f;
    };

    RoiAlignLayer(int32_t averageMode, int32_t outputHalfPixel, int32_t outputHeight,
                  int32_t outputWidth, int32_t samplingRatio, float spatialScale);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "RoiAlign"; }

private:
    [[noreturn]] void fail(const std::string& message);
    // num_rois of the current inputs (0 when rois or batch_indices is empty).
    uint32_t regionCount();

    int32_t averageMode;
    int32_t outputHalfPixel;
    int32_t outputHeight;
    int32_t outputWidth;
    int32_t samplingRatio;
    float spatialScale;
};

}  // namespace nodra::core
