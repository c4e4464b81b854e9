// NonMaxSuppressionLayer (ONNX NonMaxSuppression) and the box routines it shares with
// the detection-output layer. For every batch and class the layer keeps the boxes
// whose score is above the score threshold, drops greedily every box that overlaps a
// better one by more than the IoU threshold, and lists the survivors as (batch,
// class, box) rows of int64. CPU only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

// A box as the overlap test sees it: two intervals and the area the test divides by.
struct NmsBox {
    float x1;
    float x2;
    float y1;
    float y2;
    float area;
};

// (cx - w/2, cx + w/2) x (cy - h/2, cy + h/2), area w*h. Nothing is reordered: a
// negative width or height leaves the interval reversed and the area negative, and
// such a box overlaps nothing.
NmsBox makeBoxFromCenter(float cx, float cy, float w, float h);
// The two corners in any order; the intervals are put in ascending order.
NmsBox makeBoxFromCorners(float xa, float ya, float xb, float yb);
// Intersection over union; 0 when the boxes do not overlap or either area (or the
// union) is not positive.
float nmsOverlap(const NmsBox& a, const NmsBox& b);

// Greedy suppression over the first `count` boxes and scores. Candidates are the
// boxes whose score is strictly above scoreThreshold and whose score and coordinates
// are all numbers; they are taken in descending score order (equal scores by lower
// index), cut to the first topK when topK is not 0, and each taken candidate removes
// every later one whose overlap with it is above iouThreshold. Returns the indices
// taken, in that order, stopping once keepLimit are taken (a keepLimit of 0 still
// yields the first). `boxes` must hold at least `count` entries.
std::vector<uint32_t> selectCandidates(const std::vector<NmsBox>& boxes, const float* scores,
                                       uint32_t count, float scoreThreshold, float iouThreshold,
                                       uint32_t keepLimit, uint32_t topK);

class NonMaxSuppressionLayer : public LayerBase {
public:
    explicit NonMaxSuppressionLayer(bool centerPointBox);

    // Validates the shapes and reads max_output_boxes_per_class; false while that
    // value or the boxes and scores are not known yet.
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "NonMaxSuppression"; }
    void clearCache() override { inputsValidated_ = false; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 10-24; the one attribute is "center_point_box".
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        bool centerPointBox = false;
    };

private:
    [[noreturn]] void fail(const std::string& message);
    bool anyInputEmpty() const;

    bool centerPointBox_;
    uint32_t numBatches_ = 0;
    uint32_t numClasses_ = 0;
    uint32_t numBoxes_ = 0;
    uint32_t maxOutputBoxesPerClass_ = 0;
    bool inputsValidated_ = false;
    Shape cachedBoxesShape_;
    Shape cachedScoresShape_;
};

}  // namespace nodra::core
