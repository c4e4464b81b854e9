// Keypoints from confidence planes and the head-turn angle of a pose: the plane
// arithmetic of the pose estimator, free of any network call.
#pragma once

#include <cstdint>
#include <vector>

#include "nodra/nodra_pose_estimate.h"

namespace nodra::pose {

// A value is a plane maximum only above this (strictly).
constexpr float kPlaneMaximumFloor = 0.2f;

// The largest value of a width x height plane (rows top to bottom) that exceeds
// kPlaneMaximumFloor, the first in scan order among equals: x = column / width,
// y = row / height, score = the value. No such value: a keypoint of zeros.
PoseEstimatorKeypoint findChannelMaximum(const float* plane, uint32_t width, uint32_t height);

// Sets angle[0] of every pose: the arcsine of the nose's (keypoint 0) offset from the
// midpoint of keypoints 1 and 2 in half their distance, clamped to [-1, 1]; 0 when
// keypoint 0, 1, 2 or 17 has no score or keypoints 1 and 2 share their x.
void computePoseAngles(std::vector<PoseEstimatorObjectPose>& poses);

}  // namespace nodra::pose
