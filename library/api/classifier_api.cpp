// The classifier exports: a network whose input 0 takes one image and whose output 0
// holds one score per class, driven through the network's exported functions.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "api/task_call.h"
#include "nodra/nodra.h"

// The class list is replaced by a successful compute and read by the getters, which do not go back
// to the network's output. The initial type equals kClassifierTag, the tag the exports check
// handles with; the two must stay the same.
struct NODRAClassifier {
    int32_t type = 3;                 // the classifier's type tag
    NODRANetwork* network = nullptr;  // not owned
    nodra::image::NetworkImageCodes codes;
    std::vector<ClassifierClass> classes;
};

namespace {

using nodra::checkComputeImage;
using nodra::clearNetworkDiagnostics;
using nodra::guardedCall;
using nodra::image::HostImage;
using nodra::util::exceptions::NodraInvalidArgument;
using nodra::util::exceptions::NodraException;

constexpr int32_t kClassifierTag = 3;
constexpr int32_t kStatusInvalidState = NODRA_STATUS_INVALID_STATE;
constexpr int32_t kStatusUnsupportedNetwork = NODRA_STATUS_UNSUPPORTED_NETWORK;

// Batch 1 when the network takes it; else the batch the model gives.
int32_t settleBatch(NODRANetwork* net, NODRAShape& shape) {
    if (shape.w == 1) return 0;
    const uint32_t previous = shape.w;
    // The record is changed in place because the caller takes its batch from it afterwards.
    shape.w = 1;
    if (nodraSetInputShape(net, &shape, NODRA_SHAPE_VERSION) == 0) return 0;
    // The network refused batch 1: the model's own batch is put back and set again, and the status
    // of that call decides.
    shape.w = previous;
    return nodraSetInputShape(net, &shape, NODRA_SHAPE_VERSION);
}

// The scores, highest first: each position takes any later score strictly above its
// own, in order, so equal scores come out in the order this exchange gives.
void sortByScore(std::vector<ClassifierClass>& classes) {
    for (size_t i = 0; i < classes.size(); ++i) {
        for (size_t j = i + 1; j < classes.size(); ++j) {
            // Scores 0.5, 0.5, 0.9 for classes 0, 1, 2 come out as 2, 1, 0: the swap that brings
            // class 2 forward sends class 0 behind its equal.
            if (classes[j].prob > classes[i].prob) std::swap(classes[i], classes[j]);
        }
    }
}

int32_t classify(NODRAClassifier& classifier, const HostImage& image, uint32_t maxClassCount) {
    NODRANetwork* net = classifier.network;
    NODRA_TASK_CALL(checkComputeImage(image));
    NODRAShape input{};
    NODRA_TASK_CALL(nodraGetInputShape(net, &input, NODRA_SHAPE_VERSION));
    NODRA_TASK_CALL(settleBatch(net, input));
    // Read after settleBatch, so this is the batch the network will run with, 1 or the model's
    // own.
    const uint32_t batch = input.w;
    // A planar record keeps the channels in z, an interleaved one in x.
    const uint32_t channels =
        classifier.codes.channel == NODRA_IMAGE_CHANNEL_PLANAR ? input.z : input.x;
    if (channels != 1 && channels != 3) return kStatusUnsupportedNetwork;
    NODRAShape output{};
    NODRA_TASK_CALL(nodraGetOutputShape(net, &output, NODRA_SHAPE_VERSION));

    const size_t inputCount = nodra::shapeElementCount(input);
    NODRA_TASK_CALL(nodra::fillInput0(net, inputCount, [&](float* values) {
        NODRA_TASK_CALL(nodra::image::convertImageToShape(values, input, image, classifier.codes));
        // The other slots of a batch hold zeros.
        std::fill(values + inputCount / batch, values + inputCount, 0.0f);
        return int32_t{0};
    }));
    NODRA_TASK_CALL(nodraUpdate(net));

    float* scores = nullptr;
    unsigned outputBytes = 0;
    // Holds the scores when direct access is refused; it must live as long as the scores pointer
    // refers to it.
    std::vector<float> copied;
    const int32_t result = nodraRefOutputBlobBuffer(net, &scores, &outputBytes, 0);
    // An invalid state here is not final: the output's blob is looked up and its values copied out
    // instead. Another failure ends the call.
    if (result == kStatusInvalidState) {
        unsigned blob = 0;
        NODRA_TASK_CALL(nodraGetBlobIndexByOutputIndex(net, &blob, 0));
        copied.resize(nodra::shapeElementCount(output));
        NODRA_TASK_CALL(
            nodraGetBlobData(net, copied.data(), static_cast<unsigned>(copied.size()), blob));
        scores = copied.data();
        outputBytes = static_cast<unsigned>(copied.size() * sizeof(float));
    } else if (result != 0) {
        return result;
    }

    // Only slot 0 of the batch held the image, so only its share is read: 16000 output bytes at
    // batch 4 are 4000 floats and 1000 classes.
    std::vector<ClassifierClass> classes((outputBytes / sizeof(float)) / batch);
    for (size_t i = 0; i < classes.size(); ++i) {
        classes[i] = {static_cast<uint32_t>(i), scores[i]};
    }
    sortByScore(classes);
    // Cutting comes after the sort, so the strongest classes remain; a maximum of 0 leaves an
    // empty list.
    if (maxClassCount < classes.size()) classes.resize(maxClassCount);
    // Stored last: a compute that fails at an earlier step keeps the previous list.
    classifier.classes = std::move(classes);
    return 0;
}

// The classifier behind a handle, or null when it is not a live classifier.
NODRAClassifier* liveClassifier(NODRAClassifier* classifier) {
    return nodra::isLiveTaskHandle(classifier, kClassifierTag) ? classifier : nullptr;
}

}  // namespace

extern "C" {

NODRA_API int nodraCreateClassifier(NODRAClassifier** classifier, NODRANetwork* net,
                                    unsigned format, unsigned channel, unsigned range) {
    if (!classifier || !net) return NODRA_STATUS_INVALID_ARGUMENT;
    *classifier = nullptr;
    // With no network passed, an exception still becomes its status, but its text is not kept as
    // error detail.
    return guardedCall(nullptr, [&] {
        return nodra::createTask(classifier, net, {format, channel, range}, kClassifierTag,
                                 [](NODRAClassifier&) {});
    });
}

NODRA_API void nodraDestroyClassifier(NODRAClassifier* classifier) {
    // The network is not owned and stays open.
    if (nodra::takeTaskHandle(classifier, kClassifierTag)) delete classifier;
}

NODRA_API int nodraClassifierCompute(NODRAClassifier* classifier, const void* src,
                                     unsigned src_stride, unsigned src_width, unsigned src_height,
                                     unsigned src_format, unsigned max_class_count) {
    NODRAClassifier* live = liveClassifier(classifier);
    // The network pointer is read only from a handle that passed the live check, hence the order
    // of the two tests.
    if (!live || !clearNetworkDiagnostics(live->network)) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        const HostImage image{static_cast<const uint8_t*>(src), src_stride, src_width, src_height,
                              src_format};
        return classify(*live, image, max_class_count);
    });
}

NODRA_API int nodraClassifierGetClassCount(NODRAClassifier* classifier, unsigned* count) {
    NODRAClassifier* live = liveClassifier(classifier);
    if (!live || !clearNetworkDiagnostics(live->network)) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        if (!count) return int32_t{NODRA_STATUS_INVALID_ARGUMENT};
        // The network's state decides, not the list: a stored list is not handed out while the
        // network has no results.
        if (!nodra::networkHasResults(live->network)) return kStatusInvalidState;
        *count = static_cast<unsigned>(live->classes.size());
        return int32_t{0};
    });
}

NODRA_API int nodraClassifierGetClass(NODRAClassifier* classifier, ClassifierClass* out,
                                      unsigned index, unsigned version) {
    NODRAClassifier* live = liveClassifier(classifier);
    if (!live || !clearNetworkDiagnostics(live->network)) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        if (!out) return int32_t{NODRA_STATUS_INVALID_ARGUMENT};
        if (!nodra::networkHasResults(live->network)) return kStatusInvalidState;
        // Version and index are refused by exceptions that guardedCall turns into statuses; the
        // output record is written only after both pass.
        if (version != NODRA_CLASSIFIER_CLASS_VERSION) {
            throw NodraException("Invalid ClassifierClass version.", NODRA_STATUS_INVALID_VERSION);
        }
        if (index >= live->classes.size())
            throw NodraInvalidArgument("Class index is out of range.");
        *out = live->classes[index];
        return int32_t{0};
    });
}

}  // extern "C"
