// The stages of the multi-person path after the network: heat planes smoothed, part
// peaks found, limbs scored along the part-affinity fields between peaks, people
// grown from the accepted limbs, and their keypoints put into the output order.
// Maps are W x H float planes, rows top to bottom: 38 part-affinity planes (an x and
// a y plane per limb) followed by 19 heat planes (18 body parts, then background).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "nodra/nodra_pose_estimate.h"
#include "pose/pose_estimator.h"

namespace nodra::pose {

constexpr uint32_t kPoseParts = 18;       // searched heat planes
constexpr uint32_t kHeatPlanes = 19;      // with the background plane
constexpr uint32_t kAffinityPlanes = 38;  // two per limb
constexpr uint32_t kPoseLimbs = 19;
constexpr uint32_t kBlurRadius = 12;  // the smoothing window is 25 x 25

constexpr uint32_t kImagePlanes = 3;  // B, G, R
constexpr uint32_t kPoseScales = 4;   // network runs of algorithm 10
constexpr uint32_t kInputStride = 8;  // the network's input sides are multiples of this

// Whether `count` floats have a byte size the network functions can take (unsigned).
inline bool fitsByteSize(uint64_t count) {
    return count <= std::numeric_limits<unsigned>::max() / sizeof(float);
}

// The network input of run j on a width x height map: the sides times the scale's
// factor (0.5, 1, 1.5, 2 times 368 / height for algorithm 10, else 1), truncated,
// rounded up to multiples of 8, 3 planes. False when they do not fit the network
// functions' sizes.
inline bool multiPersonInput(uint32_t algorithm, uint32_t width, uint32_t height, uint32_t j,
                             NODRAShape& record) {
    float f = 1.0f;
    if (algorithm == NODRA_POSE_MULTI_SCALES) {
        f = 0.5f * static_cast<float>(j + 1) * 368.0f / static_cast<float>(height);
    }
    const float x = static_cast<float>(width) * f;
    const float y = static_cast<float>(height) * f;
    const float most = static_cast<float>(std::numeric_limits<int32_t>::max() - kInputStride);
    if (!(x < most && y < most)) return false;
    record = {(static_cast<uint32_t>(x) + kInputStride - 1) / kInputStride * kInputStride,
              (static_cast<uint32_t>(y) + kInputStride - 1) / kInputStride * kInputStride,
              kImagePlanes, 1, 4};
    return fitsByteSize(uint64_t{record.x} * record.y * kImagePlanes);
}

// A heat maximum: its id (numbered over all parts of one computation), column, row
// and the raw heat value there.
struct PosePeak {
    int32_t id;
    int32_t x;
    int32_t y;
    float score;
};

// A connection between a peak of a limb's from-part (a) and one of its to-part (b).
struct PosePair {
    int32_t pairId;  // -1 while a candidate
    int32_t limb;
    PosePeak a;
    PosePeak b;
    float score;
};

struct PoseLimb {
    int32_t from;    // body part at a
    int32_t to;      // body part at b
    int32_t xPlane;  // part-affinity plane of the field's x component
    int32_t yPlane;  // and of its y component
};
extern const PoseLimb kPoseLimbTable[kPoseLimbs];

using PosePeakLists = std::vector<std::vector<PosePeak>>;  // one per part
using PosePairLists = std::vector<std::vector<PosePair>>;  // one per limb

// m(i, n): i mirrored across the edges without repeating them (-1 -> 1, n -> n - 2),
// reflected again until it lies in [0, n), so a window wider than the map never
// reads outside it; 0 when n is 1.
int64_t mirrorIndex(int64_t i, int64_t n);

// The 25 x 25 box average of each of `planes` planes (horizontal pass, then
// vertical), mirrored borders; dst holds as many planes.
void blurPlanes(const float* src, float* dst, uint32_t planes, uint32_t width, uint32_t height);

// The peaks of parts 0-17: points of the search planes at least peakThreshold and not
// below any of their four neighbours (a neighbour outside the plane counts as the
// point itself), in scan order, scored by the score planes. A part with more than
// NODRA_POSE_PEAK_LIMIT peaks keeps the strongest scores (equal ones in scan order).
PosePeakLists findPeaks(const float* search, const float* score, uint32_t width, uint32_t height,
                        const PoseEstimatorThresholds& thresholds);

// For every limb, the candidate pairs of its parts' peaks scored by the mean of
// pairSampleCount samples of the field projected on the pair's direction (a pair
// with pairMissLimit samples below pairSampleThreshold dropped, one longer than half
// the map height penalised), accepted best first, each peak at most once per limb
// end, at most min(|A|, |B|) per limb. Pair ids count over all limbs.
PosePairLists scoreLimbPairs(const float* affinity, uint32_t width, uint32_t height,
                             const PosePeakLists& peaks, const PoseEstimatorThresholds& thresholds);

// Removes every used pair from its limb's list, found by pairId; a pair that is not
// there raises NodraInvalidState "Could not remove pair.".
void removeUsedPairs(PosePairLists& pairs, const std::vector<PosePair>& used);

// People grown from the pairs one at a time (keypoints at network part indices, in
// map pixels); the pairs a person used are removed whether it is kept or not, and a
// person is kept with more than minPairCount pairs and a total score of at least
// poseScoreThreshold. poseId counts the kept ones.
std::vector<PoseEstimatorObjectPose> assemblePoses(PosePairLists& pairs,
                                                   const PoseEstimatorThresholds& thresholds);

// Moves network part i to output keypoint T[i] and adds keypoint 18, the mean of the
// neck and both hips, scored by the least of them, derived.
void reorderKeypoints(PoseEstimatorObjectPose& pose);

// The poses found on the maps (smoothed search planes for algorithms 10 and 12, the
// raw heat planes for 11), keypoints as fractions of W and H in the output order.
std::vector<PoseEstimatorObjectPose> extractPoses(const float* maps, uint32_t width,
                                                  uint32_t height, uint32_t algorithm,
                                                  const PoseEstimatorThresholds& thresholds);

}  // namespace nodra::pose
