// The feature extractor exports: a unit-length feature vector taken from a network's
// output 0 or a named blob, and the squared distance of two vectors.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/feature_extractor.h"
#include "api/task_call.h"
#include "nodra/nodra.h"

// Turns an image into a unit-length vector by running a network, and compares two vectors by
// squared distance. Creation stores the borrowed network, the image codes and an optional blob
// name in the handle; each compute reads them to convert the image to the input's shape, run the
// network, copy the vector into the caller's buffer and normalize it there. Matching uses the
// handle only to check it and clear its network's diagnostics, then works on the caller's two
// arrays. Destroying the handle leaves the network alone, so the caller must keep it alive while
// the handle is in use.
struct NODRAFeatureExtractor {
    int32_t type = 4;                 // the feature extractor's type tag
    NODRANetwork* network = nullptr;  // not owned
    nodra::image::NetworkImageCodes codes;
    std::string layerName;  // empty: output 0
};

namespace nodra::image {

// For {3, 4} the sum is 25 and the factor 1/5, giving {0.6, 0.8}.
void normalizeFeature(float* values, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += values[i] * values[i];
    // Also ends the call for n of 0, and for values so small that their squares underflow to 0;
    // those stay unscaled.
    if (sum == 0.0f) return;
    const float r = 1.0f / std::sqrt(sum);
    for (size_t i = 0; i < n; ++i) values[i] *= r;
}

// For {1, 2} and {4, 6} this gives 9 + 16 = 25; n of 0 gives 0. Between unit-length vectors the
// result runs from 0 (same direction) to about 4 (opposite).
float featureDistanceL2Squared(const float* a, const float* b, size_t n) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

}  // namespace nodra::image

namespace {

using nodra::checkComputeImage;
using nodra::clearNetworkDiagnostics;
using nodra::guardedCall;
using nodra::image::HostImage;

// Equals the initial `type` of the struct above; create, destroy and the live check all pass it,
// so the two must change together.
constexpr int32_t kFeatureExtractorTag = 4;
constexpr int32_t kRefused = NODRA_STATUS_INVALID_ARGUMENT;

// `dstSize` counts bytes and must match the vector exactly. The match is tested only after the
// run, since a named blob's shape is read then; on a mismatch `dst` is left untouched.
int32_t extractFeature(NODRAFeatureExtractor& extractor, float* dst, uint32_t dstSize,
                       const HostImage& image) {
    NODRANetwork* net = extractor.network;
    if (!dst) return kRefused;
    NODRA_TASK_CALL(checkComputeImage(image));
    NODRAShape input{};
    NODRA_TASK_CALL(nodraGetInputShape(net, &input, NODRA_SHAPE_VERSION));
    // One image of three channels, read where the channel code puts them.
    const nodra::image::ImageExtent extent =
        nodra::image::imageExtentOfShape(input, extractor.codes.channel);
    if (input.w != 1 || extent.channels != 3) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    std::vector<float> values(size_t{extent.width} * extent.height * 3);
    NODRA_TASK_CALL(
        nodra::image::convertImageToShape(values.data(), input, image, extractor.codes));
    NODRAShape output{};
    NODRA_TASK_CALL(nodraGetOutputShape(net, &output, NODRA_SHAPE_VERSION));
    // Sized for output 0 even when a named blob is wanted, because the run below writes output 0
    // here in both cases.
    std::vector<float> result(nodra::shapeElementCount(output));
    // Named before the run, so that the run keeps the blob's data after its last reader.
    unsigned blob = 0;
    if (!extractor.layerName.empty()) {
        NODRA_TASK_CALL(nodraFindBlobIndexByName(net, &blob, extractor.layerName.c_str()));
    }
    NODRA_TASK_CALL(nodraPredict(net, result.data(), static_cast<unsigned>(result.size()),
                                 values.data(), static_cast<unsigned>(values.size())));
    if (extractor.layerName.empty()) {
        // An output of 128 floats needs exactly 512 bytes; a larger buffer is refused too.
        if (dstSize != result.size() * sizeof(float)) return kRefused;
        std::memcpy(dst, result.data(), dstSize);
    } else {
        NODRAShape shape{};
        NODRA_TASK_CALL(nodraGetBlobShape(net, &shape, blob, NODRA_SHAPE_VERSION));
        // Compared in 64 bits, so that a huge element count times 4 cannot wrap to a small size.
        if (uint64_t{dstSize} != uint64_t{nodra::shapeElementCount(shape)} * sizeof(float))
            return kRefused;
        // The length here is in floats, not bytes.
        NODRA_TASK_CALL(nodraGetBlobData(net, dst, dstSize / sizeof(float), blob));
    }
    nodra::image::normalizeFeature(dst, dstSize / sizeof(float));
    return 0;
}

NODRAFeatureExtractor* liveExtractor(NODRAFeatureExtractor* extractor) {
    return nodra::isLiveTaskHandle(extractor, kFeatureExtractorTag) ? extractor : nullptr;
}

}  // namespace

extern "C" {

NODRA_API int nodraCreateFeatureExtractor(NODRAFeatureExtractor** extractor, NODRANetwork* net,
                                          unsigned format, unsigned channel, unsigned range,
                                          const char* layer_name) {
    if (!extractor || !net) return NODRA_STATUS_INVALID_ARGUMENT;
    *extractor = nullptr;
    return guardedCall(nullptr, [&] {
        return nodra::createTask(extractor, net, {format, channel, range}, kFeatureExtractorTag,
                                 [&](NODRAFeatureExtractor& made) {
                                     // A std::string cannot be built from null, so a null name
                                     // leaves the field empty and selects output 0, as an empty
                                     // name does. The name is copied, so the caller's string may
                                     // go away afterwards.
                                     if (layer_name) made.layerName = layer_name;
                                 });
    });
}

NODRA_API void nodraDestroyFeatureExtractor(NODRAFeatureExtractor* extractor) {
    if (nodra::takeTaskHandle(extractor, kFeatureExtractorTag)) delete extractor;
}

NODRA_API int nodraFeatureExtractorCompute(NODRAFeatureExtractor* extractor, float* dst,
                                           unsigned dst_size, const void* src, unsigned src_stride,
                                           unsigned src_width, unsigned src_height,
                                           unsigned src_format) {
    NODRAFeatureExtractor* live = liveExtractor(extractor);
    // The order matters: `live` is dereferenced only once it is known not to be null.
    if (!live || !clearNetworkDiagnostics(live->network)) return NODRA_STATUS_INVALID_ARGUMENT;
    return guardedCall(nullptr, [&] {
        const HostImage image{static_cast<const uint8_t*>(src), src_stride, src_width, src_height,
                              src_format};
        return extractFeature(*live, dst, dst_size, image);
    });
}

// Both sizes are in bytes and must be equal, but they are not compared with the network's output.
// The vectors are used as given, without normalizing them first.
NODRA_API int nodraFeatureExtractorMatch(NODRAFeatureExtractor* extractor, float* distance,
                                         unsigned distance_kind, const float* a, unsigned a_size,
                                         const float* b, unsigned b_size) {
    NODRAFeatureExtractor* live = liveExtractor(extractor);
    if (!live || !clearNetworkDiagnostics(live->network)) return NODRA_STATUS_INVALID_ARGUMENT;
    if (a_size != b_size || distance_kind != NODRA_FEATURE_DISTANCE_L2_SQUARED || !distance || !a ||
        !b) {
        return NODRA_STATUS_INVALID_ARGUMENT;
    }
    *distance = nodra::image::featureDistanceL2Squared(a, b, a_size / sizeof(float));
    return 0;
}

}  // extern "C"
