// The detector's evaluation-graph algorithm: the network takes the letterboxed
// image, the source size and (with four inputs) the thresholds, and selects the
// boxes itself as (batch, class, box) rows (integers, which the outputs' copies
// convert); the detector only turns the selections into records. Each selection is checked against
// the box and score shapes before it is used as an index.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/detector.h"
#include "api/letterbox.h"
#include "api/task_call.h"
#include "nodra/nodra.h"

namespace nodra::detector {
namespace {

// The input's shape record for width x height x channels by the channel code (the
// layout rule of ImageExtent in api/image_convert.h).
NODRAShape imageShape(uint32_t width, uint32_t height, uint32_t channels, uint32_t channel) {
    if (channel == NODRA_IMAGE_CHANNEL_INTERLEAVED) return {channels, width, height, 1, 4};
    return {width, height, channels, 1, 4};
}

// Sets input `position` to `shape` and fills it with `values`.
int32_t feedInput(NODRANetwork* net, unsigned position, const NODRAShape& shape,
                  const std::vector<float>& values) {
    unsigned blob = 0;
    NODRA_TASK_CALL(nodraGetBlobIndexByInputIndex(net, &blob, position));
    NODRA_TASK_CALL(nodraSetInputBlobShape(net, &shape, blob, NODRA_SHAPE_VERSION));
    return nodraSetInputBlobData(net, values.data(), static_cast<unsigned>(values.size()), blob);
}

// A selection value as an index below `limit`; false for a negative, too large or
// not-a-number value.
bool selectionIndex(float value, uint32_t limit, uint32_t& index) {
    if (!(value > -1.0f && value < static_cast<float>(limit))) return false;
    index = static_cast<uint32_t>(value);  // toward zero
    return index < limit;
}

}  // namespace

int32_t prepareEvaluationGraph(NODRADetector& detector, const image::HostImage* image) {
    NODRANetwork* net = detector.network;
    unsigned inputs = 0;
    unsigned outputs = 0;
    NODRA_TASK_CALL(nodraGetInputBlobCount(net, &inputs));
    NODRA_TASK_CALL(nodraGetOutputBlobCount(net, &outputs));
    if (inputs < 2 || outputs != 3) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    if (detector.flags & kFirstComputeFlag) {
        (void)nodraSetForceCpuExecutionLayersFwdMatching(net, kEvaluationLayerPrefix);
    }
    const NODRAShape shape =
        imageShape(detector.inputWidth, detector.inputHeight, 3, detector.codes.channel);
    unsigned blob = 0;
    NODRA_TASK_CALL(nodraGetBlobIndexByInputIndex(net, &blob, 0));
    NODRA_TASK_CALL(nodraSetInputBlobShape(net, &shape, blob, NODRA_SHAPE_VERSION));
    if (!image) return 0;
    return nodra::fillInput0(net, shapeElementCount(shape), [&](float* values) {
        return image::letterboxImage(values, detector.inputWidth, detector.inputHeight, 3, *image,
                                     detector.codes, true);
    });
}

int32_t feedEvaluationInputs(NODRADetector& detector, const EvaluationSource& source) {
    NODRANetwork* net = detector.network;
    const std::vector<float> size = {static_cast<float>(source.height),
                                     static_cast<float>(source.width)};
    NODRA_TASK_CALL(feedInput(net, 1, {2, 1, 1, 1, 2}, size));
    unsigned inputs = 0;
    NODRA_TASK_CALL(nodraGetInputBlobCount(net, &inputs));
    if (inputs < 4) return 0;
    const NODRAShape scalar{1, 1, 1, 1, 1};
    NODRA_TASK_CALL(feedInput(net, 2, scalar, {source.iou}));
    return feedInput(net, 3, scalar, {source.threshold});
}

int32_t readEvaluationSelections(NODRADetector& detector, const EvaluationSource& source) {
    NODRANetwork* net = detector.network;
    DetectorOutput boxes;
    DetectorOutput scores;
    DetectorOutput selections;
    NODRA_TASK_CALL(readDetectorOutput(net, 0, boxes));
    NODRA_TASK_CALL(readDetectorOutput(net, 1, scores));
    NODRA_TASK_CALL(readDetectorOutput(net, 2, selections));
    const NODRAShape& boxShape = boxes.shape;
    const NODRAShape& scoreShape = scores.shape;
    if (scoreShape.z != boxShape.z || scoreShape.x != boxShape.y)
        return NODRA_STATUS_UNSUPPORTED_NETWORK;

    const uint32_t count = selections.shape.y;
    const uint32_t stride = selections.shape.x;
    if (count > 0 && (stride < 3 || boxShape.x < 4)) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    if (!selections.holds(uint64_t{count} * stride)) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    const auto width = static_cast<float>(source.width);
    const auto height = static_cast<float>(source.height);
    detector.objects.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const float* selection = selections.values + size_t{i} * stride;
        uint32_t batch = 0;
        uint32_t category = 0;
        uint32_t box = 0;
        // Within the shapes, and so within the values: batch below z, class below the
        // scores' y, box below the scores' x (the boxes' y).
        if (!selectionIndex(selection[0], scoreShape.z, batch) ||
            !selectionIndex(selection[1], scoreShape.y, category) ||
            !selectionIndex(selection[2], scoreShape.x, box)) {
            return NODRA_STATUS_UNSUPPORTED_NETWORK;
        }
        const size_t scoreAt = (category + size_t{scoreShape.y} * batch) * scoreShape.x + box;
        const size_t boxAt = (box + size_t{boxShape.y} * batch) * boxShape.x;
        if (!scores.holds(scoreAt + 1) || !boxes.holds(boxAt + 4))
            return NODRA_STATUS_UNSUPPORTED_NETWORK;
        const float* b = boxes.values + boxAt;
        detector.objects[i] = {category,      scores.values[scoreAt], b[1] / width,
                               b[0] / height, (b[3] - b[1]) / width,  (b[2] - b[0]) / height};
    }
    return 0;
}

}  // namespace nodra::detector
