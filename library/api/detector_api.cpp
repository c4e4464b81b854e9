// The detector exports: creation with its algorithm code, the input preparation
// (nearest-neighbour conversion or letterbox into input 0), the run from a host
// image or from a graphics object, and the getters of the object list. The output
// decoders are api/detector_decode.cpp and api/detector_evaluation.cpp.
#include <cstdint>

#include "api/detector.h"
#include "api/letterbox.h"
#include "api/network_call.h"
#include "api/task_call.h"
#include "core/graph/graph.h"
#include "dnn/dnn_accelerator_module.h"
#include "nodra/nodra.h"
#include "util/exceptions.h"

namespace {

using nodra::checkComputeImage;
using nodra::clearNetworkDiagnostics;
using nodra::guardedCall;
using nodra::detector::EvaluationSource;
using nodra::detector::kDetectorTag;
using nodra::detector::kFirstComputeFlag;
using nodra::image::HostImage;
using nodra::image::ImageExtent;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidArgument;

// An exact count: a one-channel input, which the classifier accepts, gives the unsupported-network
// status here.
constexpr uint32_t kImageChannels = 3;

// The gate at creation. A new code needs a case here and one in decodeRun, whose default would
// otherwise send it to the grid decoder.
bool isAlgorithm(uint32_t algorithm) {
    switch (algorithm) {
        case NODRA_DETECTOR_CELL_GRID:
        case NODRA_DETECTOR_ANCHOR_GRID:
        case NODRA_DETECTOR_EVALUATION_GRAPH:
        case NODRA_DETECTOR_CORNER_SCORES:
        case NODRA_DETECTOR_STRIDE_ROWS:
        case NODRA_DETECTOR_BACKGROUND_SCORES:
            return true;
        default:
            return false;
    }
}

// Both the input fill and decodeRun ask this, so that an image placed by letterbox is also decoded
// with the network's actual input size at hand.
bool isLetterboxed(uint32_t algorithm) {
    return algorithm == NODRA_DETECTOR_CORNER_SCORES || algorithm == NODRA_DETECTOR_STRIDE_ROWS;
}

// Writes width and height into a shape record where the channel code keeps them (the
// layout rule of ImageExtent in image_convert.h).
void setImageExtent(NODRAShape& shape, uint32_t channel, uint32_t width, uint32_t height) {
    // Batch and channel count are left as they are. For 640 by 384 an interleaved record gets y =
    // 640, z = 384 and keeps x; a planar one gets x = 640, y = 384 and keeps z.
    if (channel == NODRA_IMAGE_CHANNEL_INTERLEAVED) {
        shape.y = width;
        shape.z = height;
    } else {
        shape.x = width;
        shape.y = height;
    }
}

// Input 0's shape as the next run will have it: an unsettled shape of the corner-
// score algorithm set to batch 1, the stride-row algorithm's input moved to the size
// the host set. One image of 3 channels, else -9.
int32_t settleInputShape(NODRADetector& detector, NODRAShape& shape) {
    NODRANetwork* net = detector.network;
    const uint32_t channel = detector.codes.channel;
    // The status is held back, since the branches below can replace it with that of a call that
    // settles the shape.
    int32_t status = nodraGetInputShape(net, &shape, NODRA_SHAPE_VERSION);
    const ImageExtent reported = nodra::image::imageExtentOfShape(shape, channel);
    if (status == NODRA_STATUS_UNSETTLED_SHAPE &&
        detector.algorithm == NODRA_DETECTOR_CORNER_SCORES) {
        shape.w = 1;
        status = nodraSetInputShape(net, &shape, NODRA_SHAPE_VERSION);
    } else if (detector.algorithm == NODRA_DETECTOR_STRIDE_ROWS && detector.inputSizeSet &&
               (reported.width != detector.inputWidth || reported.height != detector.inputHeight)) {
        // Reached only when the sizes differ, so repeated computes at one size do not reshape the
        // network: with 640 by 384 set and 416 by 416 reported, the first compute changes it and
        // the next finds them equal.
        setImageExtent(shape, channel, detector.inputWidth, detector.inputHeight);
        status = nodraSetInputShape(net, &shape, NODRA_SHAPE_VERSION);
    }
    NODRA_TASK_CALL(status);
    const ImageExtent extent = nodra::image::imageExtentOfShape(shape, channel);
    // Checked on the final shape, after the changes above, so a network left at another batch is
    // refused before its input is filled.
    return shape.w == 1 && extent.channels == kImageChannels ? 0 : NODRA_STATUS_UNSUPPORTED_NETWORK;
}

// After the run: the decoder of the algorithm, then the first-compute bit cleared.
int32_t decodeRun(NODRADetector& detector, const NODRAShape& shape,
                  const EvaluationSource& source) {
    using namespace nodra::detector;
    // The network's real input size replaces the stored one, such as the initial 416 by 416,
    // before the decoder is called. inputSizeSet is left alone, so a size learned here is not
    // later forced on the network.
    if (isLetterboxed(detector.algorithm)) {
        const ImageExtent extent = nodra::image::imageExtentOfShape(shape, detector.codes.channel);
        detector.inputWidth = extent.width;
        detector.inputHeight = extent.height;
    }
    int32_t status = 0;
    switch (detector.algorithm) {
        case NODRA_DETECTOR_BACKGROUND_SCORES:
            status = decodeBackgroundScores(detector, source.threshold, source.iou);
            break;
        case NODRA_DETECTOR_CORNER_SCORES:
            // A letterbox depends on the proportions of the source image, so the two letterbox
            // decoders also receive its size.
            status = decodeCornerScores(detector, source.threshold, source.iou, source.width,
                                        source.height);
            break;
        case NODRA_DETECTOR_STRIDE_ROWS:
            status = decodeStrideRows(detector, source.threshold, source.iou, source.width,
                                      source.height);
            break;
        default:
            // The cell-grid and anchor-grid codes come here. The evaluation graph does not: both
            // compute functions branch off to computeEvaluationGraph before they would call
            // decodeRun.
            status = decodeGridOutputs(detector, source.threshold, source.iou);
            break;
    }
    NODRA_TASK_CALL(status);
    // Cleared after the decoder succeeded, so a failed first compute leaves the next one still
    // counting as the first.
    detector.flags &= ~kFirstComputeFlag;
    return 0;
}

// The evaluation-graph algorithm around a run of the network (0 or a status).
template <class Run>
int32_t computeEvaluationGraph(NODRADetector& detector, const EvaluationSource& source,
                               const HostImage* image, Run&& run) {
    using namespace nodra::detector;
    // With a null image, input 0 is not filled here; the run passed in loads it itself.
    NODRA_TASK_CALL(prepareEvaluationGraph(detector, image));
    // The size and the thresholds are inputs of the graph, so they must be in place before the
    // run; the other algorithms hand the thresholds to their decoder afterwards.
    NODRA_TASK_CALL(feedEvaluationInputs(detector, source));
    NODRA_TASK_CALL(run());
    NODRA_TASK_CALL(readEvaluationSelections(detector, source));
    detector.flags &= ~kFirstComputeFlag;
    return 0;
}

int32_t computeOnHostImage(NODRADetector& detector, const HostImage& image, float threshold,
                           float iou) {
    NODRANetwork* net = detector.network;
    NODRA_TASK_CALL(checkComputeImage(image));
    const EvaluationSource source{image.width, image.height, threshold, iou};
    if (detector.algorithm == NODRA_DETECTOR_EVALUATION_GRAPH) {
        return computeEvaluationGraph(detector, source, &image, [&] { return nodraUpdate(net); });
    }
    NODRAShape shape{};
    // Settled first, because the buffer's element count, the image extent and the decoding all
    // rest on this shape.
    NODRA_TASK_CALL(settleInputShape(detector, shape));
    const ImageExtent extent = nodra::image::imageExtentOfShape(shape, detector.codes.channel);
    NODRA_TASK_CALL(nodra::fillInput0(net, nodra::shapeElementCount(shape), [&](float* values) {
        if (!isLetterboxed(detector.algorithm)) {
            return nodra::image::convertImageToShape(values, shape, image, detector.codes);
        }
        // The last argument is the one difference between the two letterbox fills: true for corner
        // scores, false for stride rows.
        return nodra::image::letterboxImage(values, extent.width, extent.height, extent.channels,
                                            image, detector.codes,
                                            detector.algorithm == NODRA_DETECTOR_CORNER_SCORES);
    }));
    NODRA_TASK_CALL(nodraUpdate(net));
    return decodeRun(detector, shape, source);
}

// A run with input 0 loaded by the accelerator module from a graphics object.
int32_t runOnGraphicsImage(NODRANetwork* net, const nodra::dnn::GraphicsInteropDescriptor* src) {
    // This run does not go through nodraUpdate, so the lock is taken here and held until the
    // function returns.
    const nodra::NetworkCallLock serialised(net);
    // Lowered before the run: if predictWithGraphicsInterop throws, the flag stays 0 and the
    // outputs of a broken run are not marked ready.
    net->resultsReady = 0;
    nodra::builtGraph(*net).predictWithGraphicsInterop(src, net->graphicsInteropInput);
    net->resultsReady = 1;
    return 0;
}

int32_t computeOnGraphicsImage(NODRADetector& detector,
                               const nodra::dnn::GraphicsInteropDescriptor* src,
                               const EvaluationSource& source) {
    NODRANetwork* net = detector.network;
    // Wrapped as a function so that computeEvaluationGraph can start it after its inputs are fed;
    // the plain path calls it once the shape is settled.
    const auto run = [&] { return runOnGraphicsImage(net, src); };
    if (detector.algorithm == NODRA_DETECTOR_EVALUATION_GRAPH) {
        return computeEvaluationGraph(detector, source, nullptr, run);
    }
    NODRAShape shape{};
    NODRA_TASK_CALL(settleInputShape(detector, shape));
    NODRA_TASK_CALL(run());
    return decodeRun(detector, shape, source);
}

// The detector behind a handle, or null when it is not a live detector.
NODRADetector* liveDetector(NODRADetector* detector) {
    return nodra::isLiveTaskHandle(detector, kDetectorTag) ? detector : nullptr;
}

// The entry of every export but create and destroy: a live detector whose network's
// diagnostics are cleared, else null.
NODRADetector* enter(NODRADetector* detector) {
    // A handle that is not live is refused before its network pointer is read. Both refusals give
    // null, which the exports answer with the invalid-argument status.
    NODRADetector* live = liveDetector(detector);
    return live && clearNetworkDiagnostics(live->network) ? live : nullptr;
}

}  // namespace

extern "C" {

NODRA_API int nodraCreateDetector(NODRADetector** detector, NODRANetwork* net, unsigned format,
                                  unsigned channel, unsigned range, unsigned algorithm,
                                  unsigned category_count, unsigned flags) {
    if (!detector || !net) return NODRA_STATUS_INVALID_ARGUMENT;
    *detector = nullptr;
    return guardedCall(nullptr, [&] {
        const nodra::image::NetworkImageCodes codes{format, channel, range};
        // These checks report by throwing, so they have to stay inside guardedCall; they run
        // before createTask, so a refused argument makes no detector.
        nodra::checkImageCodes(codes);
        if (!isAlgorithm(algorithm)) throw NodraInvalidArgument("Invalid algorithm.");
        // No host flag is accepted, which keeps the first-compute bit for internal use; a new
        // detector's flags are then exactly 0x40000000.
        if (flags != 0) throw NodraInvalidArgument("Invalid detector flag.");
        return nodra::createTask(detector, net, codes, kDetectorTag, [&](NODRADetector& made) {
            made.algorithm = algorithm;
            made.categoryCount = category_count;
            made.flags = flags | kFirstComputeFlag;
        });
    });
}

NODRA_API void nodraDestroyDetector(NODRADetector* detector) {
    if (nodra::takeTaskHandle(detector, kDetectorTag)) delete detector;
}

NODRA_API int nodraDetectorCompute(NODRADetector* detector, const void* src, unsigned src_stride,
                                   unsigned src_width, unsigned src_height, unsigned src_format,
                                   float threshold, float iou) {
    NODRADetector* live = enter(detector);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        const HostImage image{static_cast<const uint8_t*>(src), src_stride, src_width, src_height,
                              src_format};
        return computeOnHostImage(*live, image, threshold, iou);
    });
}

NODRA_API int nodraDetectorComputeWithGraphicsInterop(NODRADetector* detector, const void* src,
                                                      unsigned src_width, unsigned src_height,
                                                      float threshold, float iou) {
    NODRADetector* live = enter(detector);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    // A zero source size would make every fraction infinite.
    if (!src || src_width == 0 || src_height == 0) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        return computeOnGraphicsImage(
            *live, static_cast<const nodra::dnn::GraphicsInteropDescriptor*>(src),
            {src_width, src_height, threshold, iou});
    });
}

NODRA_API int nodraDetectorGetObjectCount(NODRADetector* detector, unsigned* count) {
    NODRADetector* live = enter(detector);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        if (!count) return NODRA_STATUS_INVALID_ARGUMENT;
        // The list may still hold objects of an earlier compute, but they are not handed out while
        // the network has no results.
        if (!nodra::networkHasResults(live->network)) return NODRA_STATUS_INVALID_STATE;
        *count = static_cast<unsigned>(live->objects.size());
        return int32_t{0};
    });
}

NODRA_API int nodraDetectorGetObject(NODRADetector* detector, DetectorObject* out, unsigned index,
                                     unsigned version) {
    NODRADetector* live = enter(detector);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        if (!out) return NODRA_STATUS_INVALID_ARGUMENT;
        if (!nodra::networkHasResults(live->network)) return NODRA_STATUS_INVALID_STATE;
        if (version != NODRA_DETECTOR_OBJECT_VERSION) {
            throw NodraException("Invalid DetectorObject version.", NODRA_STATUS_INVALID_VERSION);
        }
        if (index >= live->objects.size()) {
            throw NodraInvalidArgument("Object index is out of range.");
        }
        *out = live->objects[index];
        return int32_t{0};
    });
}

NODRA_API int nodraDetectorSetAnchors(NODRADetector* detector, const float* anchors,
                                      unsigned anchor_count) {
    NODRADetector* live = enter(detector);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        if (!anchors) return NODRA_STATUS_INVALID_ARGUMENT;
        // Copies width and height pairs, so the host may release its array afterwards: 5 anchors
        // are 10 floats, and a count of 0 empties the list. The count is widened to size_t before
        // it is doubled, so the product is not formed in unsigned.
        live->anchors.assign(anchors, anchors + size_t{anchor_count} * 2);
        live->anchorCount = anchor_count;
        return int32_t{0};
    });
}

NODRA_API int nodraDetectorSetInputShape(NODRADetector* detector, unsigned width, unsigned height) {
    NODRADetector* live = enter(detector);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        if (live->algorithm == NODRA_DETECTOR_EVALUATION_GRAPH) {
            // Both sides must be multiples of 32: 416 is 13 * 32 and passes, 420 leaves 4 and is
            // refused.
            if (width % 32 != 0 || height % 32 != 0) return NODRA_STATUS_INVALID_ARGUMENT;
        } else if (live->algorithm != NODRA_DETECTOR_STRIDE_ROWS) {
            return NODRA_STATUS_INVALID_STATE;
        }
        // Only stored here: for stride rows settleInputShape reshapes the network at the next
        // compute, and a size the network refuses shows up there.
        live->inputWidth = width;
        live->inputHeight = height;
        live->inputSizeSet = true;
        return int32_t{0};
    });
}

}  // extern "C"
