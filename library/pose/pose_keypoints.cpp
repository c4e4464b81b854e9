// Plane maxima and head-turn angles (pose_keypoints.h).
#include "pose/pose_keypoints.h"

#include <algorithm>
#include <cmath>

namespace nodra::pose {

PoseEstimatorKeypoint findChannelMaximum(const float* plane, uint32_t width, uint32_t height) {
    PoseEstimatorKeypoint keypoint{};
    float best = 0.0f;
    for (uint32_t row = 0; row < height; ++row) {
        const float* values = plane + size_t{row} * width;
        for (uint32_t column = 0; column < width; ++column) {
            const float v = values[column];
            // Strict comparison keeps the earlier of two equal values, and a NaN fails both tests,
            // so it can never become the maximum.
            if (v > best && v > kPlaneMaximumFloor) {
                best = v;
                keypoint.x = static_cast<float>(column) / static_cast<float>(width);
                keypoint.y = static_cast<float>(row) / static_cast<float>(height);
                keypoint.score = v;
            }
        }
    }
    return keypoint;
}

void computePoseAngles(std::vector<PoseEstimatorObjectPose>& poses) {
    for (PoseEstimatorObjectPose& pose : poses) {
        const PoseEstimatorKeypoint* p = pose.points;
        // Written before the checks so that a pose skipped below holds 0; the other angle elements
        // are left alone.
        pose.angle[0] = 0.0f;
        if (p[1].score <= 0.0f || p[2].score <= 0.0f || p[0].score <= 0.0f || p[17].score <= 0.0f) {
            continue;
        }
        const float halfDistance = std::fabs(p[1].x - p[2].x) * 0.5f;
        // The negated test also skips a NaN distance, not just the zero that would break the
        // division.
        if (!(halfDistance > 0.0f)) continue;
        // With keypoints 1 and 2 at x 0.4 and 0.6 and keypoint 0 at 0.55, q is 0.05 / 0.1 = 0.5,
        // about 0.52 radians.
        const float q = (p[0].x - (p[1].x + p[2].x) * 0.5f) / halfDistance;
        pose.angle[0] = std::asin(std::min(1.0f, std::max(-1.0f, q)));
    }
}

}  // namespace nodra::pose
