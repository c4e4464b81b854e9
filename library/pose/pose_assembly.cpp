// Pose assembly of the multi-person path: people grown one at a time from the
// accepted limbs, weak ones dropped, positions made fractions of the map size and
// keypoints moved into the output order with the derived centre keypoint.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "pose/pose_multi_person.h"
#include "util/exceptions.h"

namespace nodra::pose {

namespace {

// Output keypoint of each network part.
constexpr uint32_t kKeypointOrder[kPoseParts] = {0,  17, 6,  8,  10, 5, 7, 9, 12,
                                                 14, 16, 11, 13, 15, 2, 1, 4, 3};
// Output keypoints the derived centre is made of: neck, right hip, left hip.
constexpr uint32_t kNeck = 17, kRightHip = 12, kLeftHip = 11;

void takePeak(PoseEstimatorObjectPose& pose, int32_t part, const PosePeak& peak) {
    pose.points[part] = {static_cast<float>(peak.x), static_cast<float>(peak.y), 0.0f, peak.score,
                         0};
}

// One person: the first pair of each limb, in table order, that seeds it or touches
// it. Returns false when no pair was left to use.
bool growPose(const PosePairLists& pairs, PoseEstimatorObjectPose& pose,
              std::vector<PosePair>& used) {
    std::vector<int32_t> ids;
    auto contains = [&](int32_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    for (uint32_t l = 0; l < kPoseLimbs; ++l) {
        const PoseLimb& limb = kPoseLimbTable[l];
        for (const PosePair& q : pairs[l]) {
            if (pose.pointCount == 0) {
                takePeak(pose, limb.from, q.a);
                takePeak(pose, limb.to, q.b);
                pose.pointCount += 2;
                pose.totalScore += q.a.score + q.b.score + q.score;
                ids.push_back(q.a.id);
                ids.push_back(q.b.id);
            } else if (contains(q.a.id)) {
                takePeak(pose, limb.to, q.b);
                pose.pointCount += 1;
                pose.totalScore += q.score + q.b.score;
                ids.push_back(q.b.id);
            } else if (contains(q.b.id)) {
                takePeak(pose, limb.from, q.a);
                pose.pointCount += 1;
                pose.totalScore += q.score + q.a.score;
                ids.push_back(q.a.id);
            } else {
                continue;
            }
            used.push_back(q);
            break;
        }
    }
    return !used.empty();
}

}  // namespace

void removeUsedPairs(PosePairLists& pairs, const std::vector<PosePair>& used) {
    for (const PosePair& q : used) {
        std::vector<PosePair>& list = pairs.at(size_t(q.limb));
        const auto at = std::find_if(list.begin(), list.end(),
                                     [&](const PosePair& p) { return p.pairId == q.pairId; });
        if (at == list.end()) {
            throw util::exceptions::NodraInvalidState("Could not remove pair.");
        }
        list.erase(at);
    }
}

std::vector<PoseEstimatorObjectPose> assemblePoses(PosePairLists& pairs,
                                                   const PoseEstimatorThresholds& thresholds) {
    std::vector<PoseEstimatorObjectPose> kept;
    std::vector<PosePair> used;
    for (;;) {
        PoseEstimatorObjectPose pose{};
        pose.poseId = static_cast<int32_t>(kept.size());
        used.clear();
        if (!growPose(pairs, pose, used)) break;
        removeUsedPairs(pairs, used);
        if (used.size() > size_t(std::max(thresholds.minPairCount, 0)) &&
            pose.totalScore >= thresholds.poseScoreThreshold) {
            kept.push_back(pose);
        }
    }
    return kept;
}

void reorderKeypoints(PoseEstimatorObjectPose& pose) {
    const PoseEstimatorObjectPose copied = pose;
    for (uint32_t i = 0; i < kPoseParts; ++i) pose.points[kKeypointOrder[i]] = copied.points[i];
    const PoseEstimatorKeypoint& neck = pose.points[kNeck];
    const PoseEstimatorKeypoint& right = pose.points[kRightHip];
    const PoseEstimatorKeypoint& left = pose.points[kLeftHip];
    pose.points[18] = {(neck.x + right.x + left.x) / 3.0f, (neck.y + right.y + left.y) / 3.0f, 0.0f,
                       std::min({neck.score, right.score, left.score}), 1};
}

std::vector<PoseEstimatorObjectPose> extractPoses(const float* maps, uint32_t width,
                                                  uint32_t height, uint32_t algorithm,
                                                  const PoseEstimatorThresholds& thresholds) {
    const size_t planeSize = size_t{width} * height;
    const float* affinity = maps;
    const float* heat = maps + kAffinityPlanes * planeSize;
    std::vector<float> smoothed;
    const float* search = heat;
    if (algorithm != NODRA_POSE_MULTI_NETWORK_SIZE) {
        smoothed.resize(kHeatPlanes * planeSize);
        blurPlanes(heat, smoothed.data(), kHeatPlanes, width, height);
        search = smoothed.data();
    }
    const PosePeakLists peaks = findPeaks(search, heat, width, height, thresholds);
    smoothed = std::vector<float>();
    PosePairLists pairs = scoreLimbPairs(affinity, width, height, peaks, thresholds);
    std::vector<PoseEstimatorObjectPose> poses = assemblePoses(pairs, thresholds);
    for (PoseEstimatorObjectPose& pose : poses) {
        for (PoseEstimatorKeypoint& point : pose.points) {
            point.x /= static_cast<float>(width);
            point.y /= static_cast<float>(height);
        }
        reorderKeypoints(pose);
    }
    return poses;
}

}  // namespace nodra::pose
