// The nine exports of libnodra_pose_estimate: estimator handles judged by the
// library's own registry of live estimators, networks judged and their
// diagnostics cleared by libnodra (api/network_state_exports.h), and the exception
// boundary that turns the library's errors into statuses.
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "api/handle_registry.h"
#include "api/network_state_exports.h"
#include "nodra/nodra_pose_estimate.h"
#include "pose/pose_estimator.h"
#include "pose/pose_keypoints.h"
#include "util/exceptions.h"

// The records are an interface with the host: sizes and offsets fixed.
static_assert(sizeof(PoseEstimatorKeypoint) == 20 && offsetof(PoseEstimatorKeypoint, score) == 12 &&
              offsetof(PoseEstimatorKeypoint, derived) == 16);
static_assert(sizeof(PoseEstimatorObjectPose) == 404 &&
              offsetof(PoseEstimatorObjectPose, totalScore) == 380 &&
              offsetof(PoseEstimatorObjectPose, pointCount) == 384 &&
              offsetof(PoseEstimatorObjectPose, poseId) == 388 &&
              offsetof(PoseEstimatorObjectPose, angle) == 392);
static_assert(sizeof(PoseEstimatorObjectFace) == 1364 &&
              offsetof(PoseEstimatorObjectFace, totalScore) == 1360);

namespace {

using nodra::pose::kPoseEstimatorTag;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidArgument;

// Runs body() and turns an exception into its status: a NodraException its own,
// std::bad_alloc -5, anything else -128. No text becomes the network's error detail.
template <class Body>
int32_t guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const NodraException& error) {
        return error.status();
    } catch (const std::bad_alloc&) {
        return NODRA_STATUS_MEMORY_INSUFFICIENT;
    } catch (...) {
        return NODRA_STATUS_OTHER_ERROR;
    }
}

// The estimator behind a handle, or null when it is not a live estimator.
NODRAPoseEstimator* liveEstimator(NODRAPoseEstimator* estimator) {
    return nodra::isLiveTaskHandle(estimator, kPoseEstimatorTag) ? estimator : nullptr;
}

// The live estimator behind a handle whose network is live, with the network's error
// detail and last-API text emptied; null (nothing touched) otherwise.
NODRAPoseEstimator* enterEstimator(NODRAPoseEstimator* estimator) {
    NODRAPoseEstimator* live = liveEstimator(estimator);
    if (!live || nodraNetworkClearDiagnostics(live->network) != 0) return nullptr;
    return live;
}

// 0 when the network has results, NODRA_STATUS_INVALID_STATE when it has none.
int32_t requireResults(NODRANetwork* net) {
    int ready = 0;
    const int32_t status = nodraNetworkLiveState(net, &ready);
    if (status != 0) return status;
    return ready ? 0 : NODRA_STATUS_INVALID_STATE;
}

// The body of the two record getters: record `index` of `records` (faces or poses,
// counted apart) into *out, after the checks in their order.
template <class Record>
int32_t getRecord(NODRAPoseEstimator* estimator, Record* out, unsigned index, unsigned version,
                  std::vector<Record> NODRAPoseEstimator::*records, const char* versionMessage) {
    NODRAPoseEstimator* live = enterEstimator(estimator);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    return guarded([&] {
        if (!out) return int32_t{NODRA_STATUS_INVALID_ARGUMENT};
        const int32_t ready = requireResults(live->network);
        if (ready != 0) return ready;
        if (version != NODRA_POSE_OBJECT_VERSION) {
            throw NodraException(versionMessage, NODRA_STATUS_INVALID_VERSION);
        }
        const std::vector<Record>& kept = live->*records;
        if (index >= kept.size()) throw NodraInvalidArgument("Object index is out of range.");
        *out = kept[index];
        return int32_t{0};
    });
}

bool isKnownAlgorithm(unsigned algorithm) {
    return algorithm == NODRA_POSE_SINGLE || algorithm == NODRA_POSE_FACE ||
           (algorithm >= NODRA_POSE_MULTI_SCALES && algorithm <= NODRA_POSE_MULTI_IMAGE_SIZE);
}

}  // namespace

extern "C" {

NODRA_API int nodraCreatePoseEstimator(NODRAPoseEstimator** estimator, NODRANetwork* net,
                                       unsigned algorithm) {
    if (!estimator || !net) return NODRA_STATUS_INVALID_ARGUMENT;
    *estimator = nullptr;
    return guarded([&] {
        if (!isKnownAlgorithm(algorithm)) throw NodraInvalidArgument("Unknown algorithm type.");
        auto made = std::make_unique<NODRAPoseEstimator>();
        made->network = net;
        made->algorithm = algorithm;
        nodra::registerTaskHandle(made.get(), kPoseEstimatorTag);
        *estimator = made.release();
        return int32_t{0};
    });
}

NODRA_API void nodraDestroyPoseEstimator(NODRAPoseEstimator* estimator) {
    if (nodra::takeTaskHandle(estimator, kPoseEstimatorTag)) delete estimator;
}

NODRA_API int nodraPoseEstimatorCompute(NODRAPoseEstimator* estimator, const void* src,
                                        int src_stride, unsigned src_width, unsigned src_height,
                                        unsigned src_format) {
    if (!src) return NODRA_STATUS_INVALID_ARGUMENT;
    NODRAPoseEstimator* live = enterEstimator(estimator);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    return guarded([&] {
        const nodra::pose::PoseImage image{src, src_stride, src_width, src_height, src_format};
        int32_t status = NODRA_STATUS_INVALID_ARGUMENT;
        if (live->algorithm == NODRA_POSE_SINGLE || live->algorithm == NODRA_POSE_FACE) {
            status = nodra::pose::estimateByArgmax(*live, image);
        } else if (live->algorithm >= NODRA_POSE_MULTI_SCALES &&
                   live->algorithm <= NODRA_POSE_MULTI_IMAGE_SIZE) {
            status = nodra::pose::estimateMultiPerson(*live, image);
        }
        if (status != 0) return status;
        if (live->algorithm != NODRA_POSE_FACE) nodra::pose::computePoseAngles(live->poses);
        return int32_t{0};
    });
}

NODRA_API int nodraPoseEstimatorGetObjectCount(NODRAPoseEstimator* estimator, unsigned* count) {
    NODRAPoseEstimator* live = enterEstimator(estimator);
    if (!live) return NODRA_STATUS_INVALID_ARGUMENT;
    return guarded([&] {
        if (!count) return int32_t{NODRA_STATUS_INVALID_ARGUMENT};
        const int32_t ready = requireResults(live->network);
        if (ready != 0) return ready;
        *count = static_cast<unsigned>(live->faces.size() + live->poses.size());
        return int32_t{0};
    });
}

NODRA_API int nodraPoseEstimatorGetObjectFace(NODRAPoseEstimator* estimator,
                                              PoseEstimatorObjectFace* out, unsigned index,
                                              unsigned version) {
    return getRecord(estimator, out, index, version, &NODRAPoseEstimator::faces,
                     "Invalid PoseEstimatorObject Version");
}

NODRA_API int nodraPoseEstimatorGetObjectPose(NODRAPoseEstimator* estimator,
                                              PoseEstimatorObjectPose* out, unsigned index,
                                              unsigned version) {
    return getRecord(estimator, out, index, version, &NODRAPoseEstimator::poses,
                     "Invalid PoseEstimatorObject version");
}

NODRA_API int nodraPoseEstimatorGetObjectUpPose(NODRAPoseEstimator*, void*, unsigned, unsigned) {
    return NODRA_STATUS_INVALID_STATE;
}

NODRA_API int nodraPoseEstimatorGetObjectHand(NODRAPoseEstimator*, void*, unsigned, unsigned) {
    return NODRA_STATUS_INVALID_STATE;
}

NODRA_API int nodraPoseEstimatorSetThreshold(NODRAPoseEstimator* estimator, float threshold) {
    NODRAPoseEstimator* live = liveEstimator(estimator);
    // A NaN is refused too: as a peak threshold it would make every plateau a peak.
    if (!live || !(threshold >= 0.0f && threshold <= 1.0f)) return NODRA_STATUS_INVALID_ARGUMENT;
    live->thresholds.poseScoreThreshold = threshold;
    live->thresholds.pairSampleThreshold = threshold * 0.125f;
    live->thresholds.peakThreshold = threshold * 0.25f;
    return 0;
}

}  // extern "C"
