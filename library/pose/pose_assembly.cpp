// Pose assembly of the multi-person path: people grown one at a time from the
// accepted limbs, weak ones dropped, positions made fractions of the map size and
// keypoints moved into the output order with the derived centre keypoint.
#include <algorithm>
#include <cstddef>
#include <utility>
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

// (key, list position) entries sorted by key, then position.
using KeyIndex = std::vector<std::pair<int32_t, uint32_t>>;

// The pair lists with their pairs found by peak id at either end and by pairId, so
// that a person finds the pairs that touch it without walking the lists, and removed
// pairs are marked rather than erased. Positions are list positions: the first
// remaining pair of a set is the one of the least position.
class PairIndex {
public:
    explicit PairIndex(const PosePairLists& pairs) : pairs_(pairs), limbs_(pairs.size()) {
        for (size_t l = 0; l < pairs.size(); ++l) {
            Limb& limb = limbs_[l];
            const std::vector<PosePair>& list = pairs[l];
            limb.gone.assign(list.size(), 0);
            for (uint32_t k = 0; k < list.size(); ++k) {
                limb.byA.push_back({list[k].a.id, k});
                limb.byB.push_back({list[k].b.id, k});
                limb.byPairId.push_back({list[k].pairId, k});
            }
            std::sort(limb.byA.begin(), limb.byA.end());
            std::sort(limb.byB.begin(), limb.byB.end());
            std::sort(limb.byPairId.begin(), limb.byPairId.end());
        }
    }

    // The first remaining pair of a limb, null when none is left.
    const PosePair* first(size_t l) {
        Limb& limb = limbs_[l];
        while (limb.cursor < limb.gone.size() && limb.gone[limb.cursor]) ++limb.cursor;
        return limb.cursor < limb.gone.size() ? &pairs_[l][limb.cursor] : nullptr;
    }

    // The first remaining pair of a limb with an end among ids, null when none.
    const PosePair* touching(size_t l, const std::vector<int32_t>& ids) const {
        const Limb& limb = limbs_[l];
        uint32_t best = kNone;
        for (int32_t id : ids) {
            best = std::min(
                {best, firstRemaining(limb, limb.byA, id), firstRemaining(limb, limb.byB, id)});
        }
        return best == kNone ? nullptr : &pairs_[l][best];
    }

    void remove(const PosePair& q) {
        const uint32_t at =
            q.limb >= 0 && size_t(q.limb) < limbs_.size()
                ? firstRemaining(limbs_[size_t(q.limb)], limbs_[size_t(q.limb)].byPairId, q.pairId)
                : kNone;
        if (at == kNone) throw util::exceptions::NodraInvalidState("Could not remove pair.");
        limbs_[size_t(q.limb)].gone[at] = 1;
    }

    // The remaining pairs of every limb, in list order.
    PosePairLists remaining() const {
        PosePairLists out(pairs_.size());
        for (size_t l = 0; l < pairs_.size(); ++l) {
            for (size_t k = 0; k < pairs_[l].size(); ++k) {
                if (!limbs_[l].gone[k]) out[l].push_back(pairs_[l][k]);
            }
        }
        return out;
    }

private:
    static constexpr uint32_t kNone = ~0u;

    struct Limb {
        KeyIndex byA, byB, byPairId;
        std::vector<uint8_t> gone;
        size_t cursor = 0;
    };

    static uint32_t firstRemaining(const Limb& limb, const KeyIndex& index, int32_t key) {
        for (auto at = std::lower_bound(index.begin(), index.end(), std::make_pair(key, 0u));
             at != index.end() && at->first == key; ++at) {
            if (!limb.gone[at->second]) return at->second;
        }
        return kNone;
    }

    const PosePairLists& pairs_;
    std::vector<Limb> limbs_;
};

// One person: the first remaining pair of each limb, in table order, that seeds it
// or touches it. Returns false when no pair was left to use.
bool growPose(PairIndex& index, PoseEstimatorObjectPose& pose, std::vector<PosePair>& used) {
    std::vector<int32_t> ids;
    for (uint32_t l = 0; l < kPoseLimbs; ++l) {
        const PoseLimb& limb = kPoseLimbTable[l];
        const PosePair* found = pose.pointCount == 0 ? index.first(l) : index.touching(l, ids);
        if (!found) continue;
        const PosePair& q = *found;
        if (pose.pointCount == 0) {
            takePeak(pose, limb.from, q.a);
            takePeak(pose, limb.to, q.b);
            pose.pointCount += 2;
            pose.totalScore += q.a.score + q.b.score + q.score;
            ids.push_back(q.a.id);
            ids.push_back(q.b.id);
        } else if (std::find(ids.begin(), ids.end(), q.a.id) != ids.end()) {
            takePeak(pose, limb.to, q.b);
            pose.pointCount += 1;
            pose.totalScore += q.score + q.b.score;
            ids.push_back(q.b.id);
        } else {
            takePeak(pose, limb.from, q.a);
            pose.pointCount += 1;
            pose.totalScore += q.score + q.a.score;
            ids.push_back(q.a.id);
        }
        used.push_back(q);
    }
    return !used.empty();
}

}  // namespace

void removeUsedPairs(PosePairLists& pairs, const std::vector<PosePair>& used) {
    PairIndex index(pairs);
    for (const PosePair& q : used) index.remove(q);
    pairs = index.remaining();
}

std::vector<PoseEstimatorObjectPose> assemblePoses(PosePairLists& pairs,
                                                   const PoseEstimatorThresholds& thresholds) {
    std::vector<PoseEstimatorObjectPose> kept;
    std::vector<PosePair> used;
    PairIndex index(pairs);
    for (;;) {
        PoseEstimatorObjectPose pose{};
        pose.poseId = static_cast<int32_t>(kept.size());
        used.clear();
        if (!growPose(index, pose, used)) break;
        for (const PosePair& q : used) index.remove(q);
        if (used.size() > size_t(std::max(thresholds.minPairCount, 0)) &&
            pose.totalScore >= thresholds.poseScoreThreshold) {
            kept.push_back(pose);
        }
    }
    pairs = index.remaining();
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
