// PriorBoxLayer (Caffe PriorBox): the default boxes of a single-shot detector. For
// every cell of the feature map (input 0) it emits numPriors boxes normalised to the
// image (input 1) as (xmin, ymin, xmax, ymax) in output channel 0 and their
// variances in channel 1; the output is float32 [1, 2, H * W * numPriors * 4]. Only
// the shapes of the inputs are read, never their values. CPU only.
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

class PriorBoxLayer : public LayerBase {
public:
    PriorBoxLayer(std::vector<float> maxSizes, std::vector<float> minSizes,
                  std::vector<float> aspectRatios, bool flip, bool clip, float step, float offset,
                  std::vector<float> variances);

    bool prepare() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "PriorBox"; }

    // Boxes per feature-map cell.
    int32_t getNumPriors() const { return numPriors_; }
    // 1, then each aspect ratio not already listed (within 1e-6), each followed by
    // its reciprocal when flip is set.
    const std::vector<float>& getPriorAspectRatios() const { return priorAspectRatios_; }

    class CaffeBuilder : public LayerBuilder {
    public:
        // Reads "prior_box_param"; any key other than those of the layer is refused.
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        std::vector<float> maxSizes;
        std::vector<float> minSizes;
        std::vector<float> aspectRatios;
        bool flip = true;
        bool clip = false;
        float step = 0.0f;
        float offset = 0.5f;
        std::vector<float> variances;
    };

private:
    [[noreturn]] void fail(const std::string& message);
    void expandAspectRatios();
    // H * W * numPriors * 4 of the current feature map, checked to fit a dimension.
    uint32_t boxValueCount();

    std::vector<float> maxSizes_;
    std::vector<float> minSizes_;
    std::vector<float> aspectRatios_;
    bool flip_;
    bool clip_;
    float step_;
    float offset_;
    std::vector<float> variances_;
    std::vector<float> priorAspectRatios_;
    int32_t numPriors_ = 0;
    float stepW_ = 0.0f;
    float stepH_ = 0.0f;
};

}  // namespace nodra::core
