// The detector object behind NODRADetector and the decoders that turn its network's
// outputs into object records (api/detector_decode.cpp, api/detector_evaluation.cpp).
// The exports and the input preparation are api/detector_api.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/image_convert.h"
#include "nodra/nodra.h"

struct NODRADetector {
    int32_t type = 2;                 // the detector's type tag
    NODRANetwork* network = nullptr;  // not owned
    nodra::image::NetworkImageCodes codes;
    uint32_t algorithm = 0;
    uint32_t categoryCount = 0;
    uint32_t flags = 0;  // the host's flags with the first-compute bit
    uint32_t anchorCount = 0;
    uint32_t inputWidth = 416;
    uint32_t inputHeight = 416;
    bool inputSizeSet = false;
    std::vector<float> anchors;  // width, height per anchor
    std::vector<DetectorObject> objects;
};

namespace nodra::detector {

constexpr int32_t kDetectorTag = 2;
// Set at creation, cleared by every successful compute.
constexpr uint32_t kFirstComputeFlag = 0x40000000u;
// Layers run on the CPU while the first-compute bit is set (evaluation graphs).
constexpr char kEvaluationLayerPrefix[] = "TFNodes/yolo_evaluation_layer";

// One output as a decoder reads it: its shape record and its values, in the
// network's memory when the engine allows it, else copied.
struct DetectorOutput {
    NODRAShape shape{};
    size_t count = 0;
    const float* values = nullptr;
    std::vector<float> copied;

    // A shape may have a zero dimension (and no values) beside the ones a decoder
    // reads: the values must cover what the decoder will read.
    bool holds(uint64_t needed) const { return count >= needed; }
};

// Output `position`'s shape and values (an unsettled shape reads as empty); the
// values stay in the network's memory unless the engine refuses direct access.
int32_t readDetectorOutput(NODRANetwork* net, uint32_t position, DetectorOutput& out);

// The outputs each algorithm decodes, after the network has run. 0 or a status.
int32_t decodeGridOutputs(NODRADetector& detector, float threshold, float iou);
int32_t decodeCornerScores(NODRADetector& detector, float threshold, float iou,
                           uint32_t sourceWidth, uint32_t sourceHeight);
int32_t decodeStrideRows(NODRADetector& detector, float threshold, float iou, uint32_t sourceWidth,
                         uint32_t sourceHeight);
int32_t decodeBackgroundScores(NODRADetector& detector, float threshold, float iou);

// An evaluation graph takes the image, its size and the thresholds as inputs and
// selects the boxes itself; its compute is the three steps below around the run.
struct EvaluationSource {
    uint32_t width;
    uint32_t height;
    float threshold;
    float iou;
};
// The input and output counts, the force-CPU prefix while the first-compute bit is
// set, and input 0's shape; with a host image input 0 is also filled by the
// letterbox. 0 or a status.
int32_t prepareEvaluationGraph(NODRADetector& detector, const image::HostImage* image);
// Inputs 1 to 3: the image size, and the thresholds when the network has four
// inputs. 0 or a status.
int32_t feedEvaluationInputs(NODRADetector& detector, const EvaluationSource& source);
// The records of the network's selections after its run. 0 or a status.
int32_t readEvaluationSelections(NODRADetector& detector, const EvaluationSource& source);

// Scales n values so that they sum to 1, after subtracting the largest.
void softmaxInPlace(float* values, uint32_t n);

}  // namespace nodra::detector
