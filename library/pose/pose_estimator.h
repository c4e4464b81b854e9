// The estimator object behind NODRAPoseEstimator handles, its tuning block, and the
// computations the compute export dispatches to.
#pragma once

#include <cstdint>
#include <vector>

#include "nodra/nodra_pose_estimate.h"

namespace nodra::pose {

// Type tag of a live estimator.
constexpr uint32_t kPoseEstimatorTag = 3;

// Tuning of the multi-person path; the floats are what
// nodraPoseEstimatorSetThreshold writes for 0.4.
struct PoseEstimatorThresholds {
    float peakThreshold = 0.1f;         // a heat value below this is never a peak
    float pairSampleThreshold = 0.05f;  // a limb sample below this is a miss
    float poseScoreThreshold = 0.4f;    // a pose scoring below this is dropped
    int32_t pairSampleCount = 10;       // samples along each candidate limb
    int32_t pairMissLimit = 2;          // a limb with this many misses is dropped
    int32_t minPairCount = 4;           // a pose needs more connections than this
};

// A host image as the compute export receives it.
struct PoseImage {
    const void* pixels = nullptr;
    int32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;  // NODRA_SRC_IMAGE_*
};

// Returns the status of a call that is not 0.
#define NODRA_POSE_CALL(expression)               \
    do {                                          \
        const int32_t poseStatus_ = (expression); \
        if (poseStatus_ != 0) return poseStatus_; \
    } while (0)

// Raises NodraInvalidArgument "Invalid src image format." unless the code is one of
// the source formats.
void checkPoseSrcFormat(uint32_t format);

// The checks nodraFormatConvert makes, made before the network is used: a non-null
// image of non-zero size whose positive stride holds a row (of a checked format).
bool isReadableImage(const PoseImage& image);

}  // namespace nodra::pose

struct NODRAPoseEstimator {
    uint32_t typeTag = nodra::pose::kPoseEstimatorTag;
    NODRANetwork* network = nullptr;  // not owned
    uint32_t algorithm = 0;
    std::vector<PoseEstimatorObjectPose> poses;  // algorithms 0, 10, 11, 12
    std::vector<PoseEstimatorObjectFace> faces;  // algorithm 1
    nodra::pose::PoseEstimatorThresholds thresholds;
};

namespace nodra::pose {

// Algorithms 0 and 1: runs the network once at its input size on the converted
// image and keeps the maximum of each output plane as one pose (19 planes) or one
// face (68 planes). A failure leaves the estimator's results as they were.
int32_t estimateByArgmax(NODRAPoseEstimator& estimator, const PoseImage& image);

// Algorithms 10, 11 and 12: the network run at one or four scales, its part-affinity
// and heat outputs resampled to the map size, and the poses found there. A failure
// leaves the estimator's results as they were.
int32_t estimateMultiPerson(NODRAPoseEstimator& estimator, const PoseImage& image);

}  // namespace nodra::pose
