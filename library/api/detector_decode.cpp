// The detector's output decoders: each reads the outputs of one convention (cell
// grid, anchor grid, corner boxes with scores, stride rows, scores with a background
// class), builds candidate boxes and keeps those that survive suppression, as
// fractions of the source image. Every shape is checked against what a decoder reads
// before the values are touched, so a malformed network gives -9 and never a read
// outside an output.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/detector.h"
#include "api/task_call.h"
#include "core/graph/layer/non_max_suppression_layer.h"
#include "nodra/nodra.h"
#include "util/exceptions.h"

namespace nodra::detector {
namespace {

using core::makeBoxFromCenter;
using core::makeBoxFromCorners;
using core::NmsBox;
using core::selectCandidates;
using util::exceptions::NodraMemoryInsufficient;

// 0 when the network has exactly `expected` outputs, else -9 (or the call's status).
int32_t requireOutputCount(NODRANetwork* net, unsigned expected) {
    unsigned count = 0;
    NODRA_TASK_CALL(nodraGetOutputBlobCount(net, &count));
    return count == expected ? 0 : NODRA_STATUS_UNSUPPORTED_NETWORK;
}

// Outputs 0 and 1 of a network that must have exactly these two.
int32_t readTwoOutputs(NODRANetwork* net, DetectorOutput& first, DetectorOutput& second) {
    NODRA_TASK_CALL(requireOutputCount(net, 2));
    NODRA_TASK_CALL(readDetectorOutput(net, 0, first));
    return readDetectorOutput(net, 1, second);
}

// Appends the record of every kept box, in suppression order; a reversed box is
// skipped. `classes` holds one class per candidate, or is null for `singleClass`.
void appendKept(std::vector<DetectorObject>& objects, const std::vector<NmsBox>& boxes,
                const std::vector<float>& scores, const std::vector<uint32_t>* classes,
                uint32_t singleClass, float threshold, float iou) {
    const auto n = static_cast<uint32_t>(boxes.size());
    for (uint32_t i : selectCandidates(boxes, scores.data(), n, threshold, iou, n, 0)) {
        const NmsBox& b = boxes[i];
        const float w = b.x2 - b.x1;
        const float h = b.y2 - b.y1;
        if (w < 0.0f || h < 0.0f) continue;
        objects.push_back({classes ? (*classes)[i] : singleClass, scores[i], b.x1, b.y1, w, h});
    }
}

// Candidates of several classes, suppressed across classes.
struct Candidates {
    std::vector<NmsBox> boxes;
    std::vector<float> scores;
    std::vector<uint32_t> classes;

    void add(const NmsBox& box, float score, uint32_t category) {
        boxes.push_back(box);
        scores.push_back(score);
        classes.push_back(category);
    }
    void appendTo(std::vector<DetectorObject>& objects, float threshold, float iou) const {
        appendKept(objects, boxes, scores, &classes, 0, threshold, iou);
    }
};

// The whole list by descending score; equal scores keep their order.
void sortObjectsByScore(std::vector<DetectorObject>& objects) {
    std::stable_sort(
        objects.begin(), objects.end(),
        [](const DetectorObject& a, const DetectorObject& b) { return a.prob > b.prob; });
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The first index of the largest of n scores (each times `factor`), searched from a
// score of 0 at index 0 that only a strictly larger score moves.
struct BestClass {
    uint32_t index = 0;
    float score = 0.0f;
};
BestClass bestClass(const float* scores, uint32_t n, float factor) {
    BestClass best;
    for (uint32_t j = 0; j < n; ++j) {
        const float score = factor * scores[j];
        if (score > best.score) best = {j, score};
    }
    return best;
}

// The largest of n scores and 0, in four running maxima so that one compare chain
// does not bound the scan (bench/detector_bench.cpp, case 0).
float largestScore(const float* scores, uint32_t n) {
    float m[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        for (uint32_t k = 0; k < 4; ++k) m[k] = scores[j + k] > m[k] ? scores[j + k] : m[k];
    }
    for (; j < n; ++j) m[0] = scores[j] > m[0] ? scores[j] : m[0];
    return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

// Per cell C class probabilities, then 2 confidences, then 2 boxes of centre offsets
// in the cell and square-rooted sizes; one suppression per class, then one sort.
int32_t decodeCellGrid(NODRADetector& detector, const DetectorOutput& output, float threshold,
                       float iou) {
    const uint32_t classes = detector.categoryCount;
    const size_t perCell = size_t{classes} + 10;
    const auto side = static_cast<uint32_t>(std::sqrt(static_cast<double>(output.count / perCell)));
    const size_t cells = size_t{side} * side;
    const float* probability = output.values;
    const float* confidence = probability + cells * classes;
    const float* values = confidence + cells * 2;
    const float r = 1.0f / static_cast<float>(side);

    std::vector<NmsBox> boxes(cells * 2);
    for (uint32_t k = 0; k < side; ++k) {
        for (uint32_t l = 0; l < side; ++l) {
            const size_t cell = size_t{k} * side + l;
            for (size_t b = 0; b < 2; ++b) {
                const float* p = values + (cell * 2 + b) * 4;
                boxes[cell * 2 + b] =
                    makeBoxFromCenter((static_cast<float>(l) + p[0]) * r,
                                      (static_cast<float>(k) + p[1]) * r, p[2] * p[2], p[3] * p[3]);
            }
        }
    }
    detector.objects.clear();
    std::vector<float> scores(boxes.size());
    for (uint32_t c = 0; c < classes; ++c) {
        for (size_t cell = 0; cell < cells; ++cell) {
            for (size_t b = 0; b < 2; ++b) {
                scores[cell * 2 + b] = probability[cell * classes + c] * confidence[cell * 2 + b];
            }
        }
        appendKept(detector.objects, boxes, scores, nullptr, c, threshold, iou);
    }
    sortObjectsByScore(detector.objects);
    return 0;
}

// Per anchor C + 5 planes of H x W: centre offsets and log sizes against the anchor,
// objectness, and class scores that a softmax turns into probabilities.
int32_t decodeAnchorGrid(NODRADetector& detector, const DetectorOutput& output, float threshold,
                         float iou) {
    const uint32_t classes = detector.categoryCount;
    const NODRAShape& shape = output.shape;
    const uint64_t planes = uint64_t{classes} + 5;
    if (detector.anchorCount != shape.z / planes) return NODRA_STATUS_INVALID_LAYER;
    if (!output.holds(detector.anchorCount * planes * shape.x * shape.y))
        return NODRA_STATUS_UNSUPPORTED_NETWORK;
    detector.objects.clear();
    const uint32_t width = shape.x;
    const uint32_t height = shape.y;
    const size_t plane = size_t{width} * height;
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    Candidates candidates;
    std::vector<float> probabilities(classes);
    for (uint32_t i = 0; i < detector.anchorCount; ++i) {
        const float* anchor = output.values + i * plane * planes;
        for (uint32_t j = 0; j < width; ++j) {
            for (uint32_t k = 0; k < height; ++k) {
                const float* at = anchor + size_t{k} * width + j;
                for (uint32_t l = 0; l < classes; ++l) probabilities[l] = at[(l + 5) * plane];
                softmaxInPlace(probabilities.data(), classes);
                const float cx = (sigmoid(at[0]) + static_cast<float>(j)) / w;
                const float cy = (sigmoid(at[plane]) + static_cast<float>(k)) / h;
                const float bw = std::exp(at[2 * plane]) * detector.anchors[2 * i] / w;
                const float bh = std::exp(at[3 * plane]) * detector.anchors[2 * i + 1] / h;
                const float objectness = sigmoid(at[4 * plane]);
                for (uint32_t l = 0; l < classes; ++l) {
                    const float score = objectness * probabilities[l];
                    if (score > threshold)
                        candidates.add(makeBoxFromCenter(cx, cy, bw, bh), score, l);
                }
            }
        }
    }
    candidates.appendTo(detector.objects, threshold, iou);
    return 0;
}

}  // namespace

int32_t readDetectorOutput(NODRANetwork* net, uint32_t position, DetectorOutput& out) {
    unsigned blob = 0;
    NODRA_TASK_CALL(nodraGetBlobIndexByOutputIndex(net, &blob, position));
    const int32_t shaped = nodraGetBlobShape(net, &out.shape, blob, NODRA_SHAPE_VERSION);
    if (shaped == NODRA_STATUS_UNSETTLED_SHAPE) {
        out.shape = NODRAShape{};
    } else if (shaped != 0) {
        return shaped;
    }
    out.count = shapeElementCount(out.shape);
    if (out.count == 0) return 0;
    float* direct = nullptr;
    unsigned bytes = 0;
    const int32_t referenced = nodraRefOutputBlobBuffer(net, &direct, &bytes, position);
    if (referenced == NODRA_STATUS_INVALID_STATE) {
        out.copied.resize(out.count);
        NODRA_TASK_CALL(
            nodraGetBlobData(net, out.copied.data(), static_cast<unsigned>(out.count), blob));
        out.values = out.copied.data();
        return 0;
    }
    if (referenced != 0) return referenced;
    if (bytes / sizeof(float) < out.count) {
        throw NodraMemoryInsufficient("The output buffer is smaller than its shape.");
    }
    out.values = direct;
    return 0;
}

void softmaxInPlace(float* values, uint32_t n) {
    if (n == 0) return;
    const float largest = *std::max_element(values, values + n);
    float sum = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        values[i] = std::exp(values[i] - largest);
        sum += values[i];
    }
    for (uint32_t i = 0; i < n; ++i) values[i] /= sum;
}

int32_t decodeGridOutputs(NODRADetector& detector, float threshold, float iou) {
    DetectorOutput output;
    NODRA_TASK_CALL(readDetectorOutput(detector.network, 0, output));
    if (detector.algorithm == NODRA_DETECTOR_CELL_GRID) {
        return decodeCellGrid(detector, output, threshold, iou);
    }
    return decodeAnchorGrid(detector, output, threshold, iou);
}

int32_t decodeCornerScores(NODRADetector& detector, float threshold, float iou,
                           uint32_t sourceWidth, uint32_t sourceHeight) {
    NODRANetwork* net = detector.network;
    DetectorOutput boxes;
    DetectorOutput scores;
    NODRA_TASK_CALL(readTwoOutputs(net, boxes, scores));
    const uint32_t n = boxes.shape.z;
    const uint32_t classes = scores.shape.x;
    if (scores.shape.y != n || boxes.shape.x != 4) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    if (!boxes.holds(uint64_t{n} * 4) || !scores.holds(uint64_t{n} * classes))
        return NODRA_STATUS_UNSUPPORTED_NETWORK;

    // The letterbox's placement undone from the sizes, in single precision (it may
    // differ by one from the letterbox's integer placement).
    const auto inW = static_cast<float>(detector.inputWidth);
    const auto inH = static_cast<float>(detector.inputHeight);
    const auto srcW = static_cast<float>(sourceWidth);
    const auto srcH = static_cast<float>(sourceHeight);
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    float offsetX = 0.0f;
    float offsetY = 0.0f;
    if (inH / srcH > inW / srcW) {
        const auto scaled = static_cast<uint32_t>(inW / srcW * srcH);
        scaleY = inH / static_cast<float>(scaled);
        offsetY =
            -static_cast<float>((detector.inputHeight - scaled) >> 1) / static_cast<float>(scaled);
    } else {
        const auto scaled = static_cast<uint32_t>(inH / srcH * srcW);
        scaleX = inW / static_cast<float>(scaled);
        offsetX =
            -static_cast<float>((detector.inputWidth - scaled) >> 1) / static_cast<float>(scaled);
    }

    detector.objects.clear();
    Candidates candidates;
    for (uint32_t i = 0; i < n; ++i) {
        const BestClass best = bestClass(scores.values + size_t{i} * classes, classes, 1.0f);
        if (best.score < threshold) continue;
        const float* b = boxes.values + size_t{i} * 4;
        candidates.add(makeBoxFromCorners(scaleX * b[0] + offsetX, scaleY * b[1] + offsetY,
                                          scaleX * b[2] + offsetX, scaleY * b[3] + offsetY),
                       best.score, best.index);
    }
    candidates.appendTo(detector.objects, threshold, iou);
    return 0;
}

int32_t decodeStrideRows(NODRADetector& detector, float threshold, float iou, uint32_t sourceWidth,
                         uint32_t sourceHeight) {
    NODRANetwork* net = detector.network;
    NODRA_TASK_CALL(requireOutputCount(net, 1));
    DetectorOutput output;
    NODRA_TASK_CALL(readDetectorOutput(net, 0, output));
    const uint32_t classes = detector.categoryCount;
    if (output.shape.x != uint64_t{classes} + 5) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    const uint32_t rows = output.shape.y;
    if (!output.holds(uint64_t{rows} * (classes + 5))) return NODRA_STATUS_UNSUPPORTED_NETWORK;

    const uint32_t inW = detector.inputWidth;
    const uint32_t inH = detector.inputHeight;
    const uint64_t c8 = (uint64_t{inW >> 3} * inH) >> 3;
    const uint64_t c16 = c8 + ((uint64_t{inW >> 4} * inH) >> 4);
    const auto srcW = static_cast<float>(sourceWidth);
    const auto srcH = static_cast<float>(sourceHeight);
    const float f = std::min(static_cast<float>(inW) / srcW, static_cast<float>(inH) / srcH);

    detector.objects.clear();
    Candidates candidates;
    for (uint32_t i = 0; i < rows; ++i) {
        const float* r = output.values + size_t{i} * (classes + 5);
        // Rounding keeps the order of products with a factor of at least 0, so the
        // best product is the factor times the largest score: most rows end here.
        if (r[4] >= 0.0f && !(r[4] * largestScore(r + 5, classes) > threshold)) continue;
        const BestClass best = bestClass(r + 5, classes, r[4]);
        if (!(best.score > threshold)) continue;
        uint32_t stride = 32;
        uint64_t k = i - c16;
        if (i < c8) {
            stride = 8;
            k = i;
        } else if (i < c16) {
            stride = 16;
            k = i - c8;
        }
        const uint32_t gridWidth = inW / stride;
        if (gridWidth == 0) continue;  // an input narrower than the stride has no cell
        const auto s = static_cast<float>(stride);
        const auto row = static_cast<float>(k / gridWidth);
        const auto column = static_cast<float>(k % gridWidth);
        const float cx = ((column + r[0]) * s / f) / srcW;
        const float cy = ((row + r[1]) * s / f) / srcH;
        const float halfW = ((std::exp(r[2]) * s / f + 1.0f) / srcW) * 0.5f;
        const float halfH = ((std::exp(r[3]) * s / f + 1.0f) / srcH) * 0.5f;
        candidates.add(makeBoxFromCorners(cx - halfW, cy - halfH, cx + halfW, cy + halfH),
                       best.score, best.index);
    }
    candidates.appendTo(detector.objects, threshold, iou);
    return 0;
}

int32_t decodeBackgroundScores(NODRADetector& detector, float threshold, float iou) {
    NODRANetwork* net = detector.network;
    DetectorOutput scores;
    DetectorOutput boxes;
    NODRA_TASK_CALL(readTwoOutputs(net, scores, boxes));
    const uint32_t n = scores.shape.y;
    if (boxes.shape.y != n) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    const uint32_t stride = boxes.shape.x;
    const uint32_t k = scores.shape.x;
    if (n > 0 && stride < 4) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    if (!boxes.holds(uint64_t{n} * stride) || !scores.holds(uint64_t{n} * k))
        return NODRA_STATUS_UNSUPPORTED_NETWORK;

    detector.objects.clear();
    std::vector<NmsBox> corners(n);
    for (uint32_t i = 0; i < n; ++i) {
        const float* b = boxes.values + size_t{i} * stride;
        corners[i] = makeBoxFromCorners(b[0], b[1], b[2], b[3]);
    }
    std::vector<float> classScores(n);
    for (uint32_t j = 1; j < k; ++j) {
        for (uint32_t i = 0; i < n; ++i) classScores[i] = scores.values[j + size_t{k} * i];
        appendKept(detector.objects, corners, classScores, nullptr, j - 1, threshold, iou);
    }
    sortObjectsByScore(detector.objects);
    return 0;
}

}  // namespace nodra::detector
