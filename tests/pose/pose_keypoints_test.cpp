// The head-turn angle of a pose (the nose's offset from the midpoint of the eyes in
// half eye distances) and the plane maximum's floor, on hand-made records.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pose/pose_keypoints.h"

namespace pose_keypoints_test {
namespace {

constexpr float kHalfPi = 1.57079632679f;

PoseEstimatorObjectPose poseWith(float x0, float x1, float x2) {
    PoseEstimatorObjectPose pose{};
    for (PoseEstimatorKeypoint& p : pose.points) p.score = 0.5f;
    pose.points[0].x = x0;
    pose.points[1].x = x1;
    pose.points[2].x = x2;
    pose.angle[0] = 9.0f;  // overwritten in every case
    return pose;
}

TEST(PoseAngles, NoseOffsetFromTheEyeMidpointInHalfEyeDistances) {
    struct Case {
        float x0, x1, x2;
        int unscored;  // keypoint without a score, -1 for none
        float angle;
    };
    const Case cases[] = {
        {0.5f, 0.25f, 0.75f, -1, 0.0f},
        {0.75f, 0.25f, 0.75f, -1, kHalfPi},
        {1.0f, 0.25f, 0.75f, -1, kHalfPi},  // quotient 2, clamped
        {0.25f, 0.25f, 0.75f, -1, -kHalfPi},
        {0.75f, 0.75f, 0.25f, -1, kHalfPi},
        {0.625f, 0.25f, 0.75f, -1, std::asin(0.5f)},
        {0.5f, 0.4f, 0.4f, -1, 0.0f},  // eyes at one x
        {0.75f, 0.25f, 0.75f, 0, 0.0f},
        {0.75f, 0.25f, 0.75f, 1, 0.0f},
        {0.75f, 0.25f, 0.75f, 2, 0.0f},
        {0.75f, 0.25f, 0.75f, 17, 0.0f},
    };
    for (const Case& c : cases) {
        std::vector<PoseEstimatorObjectPose> poses = {poseWith(c.x0, c.x1, c.x2)};
        if (c.unscored >= 0) poses[0].points[c.unscored].score = 0.0f;
        nodra::pose::computePoseAngles(poses);
        EXPECT_FLOAT_EQ(poses[0].angle[0], c.angle)
            << c.x0 << " " << c.x1 << " " << c.x2 << " unscored " << c.unscored;
    }
    // A negative score counts as none; other keypoints do not matter.
    std::vector<PoseEstimatorObjectPose> poses = {poseWith(0.75f, 0.25f, 0.75f),
                                                  poseWith(0.75f, 0.25f, 0.75f)};
    poses[0].points[17].score = -0.1f;
    poses[1].points[5].score = 0.0f;
    nodra::pose::computePoseAngles(poses);
    EXPECT_EQ(poses[0].angle[0], 0.0f);
    EXPECT_FLOAT_EQ(poses[1].angle[0], kHalfPi);
}

TEST(PoseAngles, PlaneMaximumNeedsAValueAboveTheFloor) {
    const float plane[] = {0.2f, 0.1f, 0.2f, 0.2f, 0.20001f, 0.2f};
    const PoseEstimatorKeypoint p = nodra::pose::findChannelMaximum(plane, 3, 2);
    EXPECT_EQ(p.x, 1.0f / 3.0f);
    EXPECT_EQ(p.y, 0.5f);
    EXPECT_EQ(p.score, 0.20001f);
    const float flat[] = {0.2f, 0.2f};
    const PoseEstimatorKeypoint none = nodra::pose::findChannelMaximum(flat, 2, 1);
    EXPECT_EQ(none.x, 0.0f);
    EXPECT_EQ(none.score, 0.0f);
}

}  // namespace
}  // namespace pose_keypoints_test
