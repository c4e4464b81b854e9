// DetectionOutputLayer (Caffe DetectionOutput of single-shot detectors): decodes the
// location offsets (input 0) against the prior boxes and variances (input 2) with
// centre-size coding, runs non-maximum suppression per image and class on the
// confidences (input 1), and writes the kept detections as rows
// [image, class, score, xmin, ymin, xmax, ymax] of a [1, 1, rows, 7] output: by image,
// then ascending class, then descending score. CPU only.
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

class DetectionOutputLayer : public LayerBase {
public:
    // The one box coding the layer decodes.
    static constexpr int32_t kCodeTypeCenterSize = 2;

    DetectionOutputLayer(uint32_t numClasses, int32_t backgroundLabelId,
                         std::vector<int32_t> keepTopK, int32_t codeType, bool shareLocation,
                         float confidenceThreshold, bool varianceEncodedInTarget,
                         float nmsThreshold, int32_t topK);

    void compute() override;
    void checkBlobs() override;
    // Sizes the output from the current prior blob (and checks the three inputs
    // against each other).
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "DetectionOutput"; }

    class CaffeBuilder : public LayerBuilder {
    public:
        // Reads "detection_output_param" and its "nms_param"; other keys are refused.
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        uint32_t numClasses = 0;
        int32_t backgroundLabelId = 0;
        std::vector<int32_t> keepTopK;
        int32_t codeType = kCodeTypeCenterSize;
        bool shareLocation = true;
        float confidenceThreshold = 0.0f;
        bool varianceEncodedInTarget = false;
        float nmsThreshold = 0.3f;
        int32_t topK = 0;
    };

private:
    [[noreturn]] void fail(const std::string& message);
    // Checks the element counts of the three inputs against each other and records
    // the batch size and the prior count.
    void measureInputs();
    // The most rows the output can hold.
    uint32_t rowCapacity() const;

    uint32_t numClasses_;
    int32_t backgroundLabelId_;
    std::vector<int32_t> keepTopK_;
    int32_t codeType_;
    bool shareLocation_;
    float confidenceThreshold_;
    bool varianceEncodedInTarget_;
    uint32_t numLocClasses_;
    float nmsThreshold_;
    int32_t topK_;
    uint32_t numPriors_ = 0;
    uint32_t batch_ = 0;
};

}  // namespace nodra::core
