// The exports of libnodra_pose_estimate, called as a host calls them: this program
// links libnodra_pose_estimate.so and libnodra.so (not the engine's test archive, so
// that both libraries share one engine). Creation, thresholds, handle checks, the
// getters' statuses, and single pose and face by plane maxima on the networks of
// tools/make_pose_fixtures.py: constant confidence planes, and one that repeats its
// input. The multi-person algorithms on the same script's networks: maps of chosen
// people, and small two-branch networks of random weights for shapes and scales.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nodra/nodra.h"
#include "nodra/nodra_pose_estimate.h"
#include "pose/pose_estimator.h"
#include "pose/pose_multi_person.h"

namespace {

// Owns a network opened from a fixture model. The constructor uses EXPECT because a gtest ASSERT
// returns from the function and can't be used in a constructor, so a failed load is recorded and
// the test goes on.
class Network {
public:
    explicit Network(const char* model) {
        const std::string path = std::string(NODRA_POSE_FIXTURE_DIR) + "/" + model + ".onnx";
        EXPECT_EQ(nodraCreate(&net, -1, 1), 0);
        EXPECT_EQ(nodraOpenWeightFileA(net, path.c_str()), 0) << nodraGetErrorDetail(net);
    }
    ~Network() { destroy(); }
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
    // Clears the pointer, so a test can end the network early and the destructor then does
    // nothing. The test with the orphaned estimator depends on this.
    void destroy() {
        if (net) nodraDestroy(net);
        net = nullptr;
    }

    NODRANetwork* net = nullptr;
};

// Owns the estimator but not its network. Declare it after its Network: locals are destroyed in
// reverse order, so the estimator then goes first while its network is alive.
class Estimator {
public:
    Estimator(NODRANetwork* net, unsigned algorithm) {
        EXPECT_EQ(nodraCreatePoseEstimator(&handle, net, algorithm), 0);
    }
    ~Estimator() { nodraDestroyPoseEstimator(handle); }
    Estimator(const Estimator&) = delete;
    Estimator& operator=(const Estimator&) = delete;

    NODRAPoseEstimator* handle = nullptr;
};

// A packed RGB image of random bytes.
std::vector<uint8_t> randomImage(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    // Rows follow each other without padding, so the stride is 3 * width, as compute() passes it.
    // The size is computed in size_t, and the fixed seed makes the image the same in every run.
    std::vector<uint8_t> image(size_t{width} * height * 3);
    for (uint8_t& v : image) v = static_cast<uint8_t>(random());
    return image;
}

int compute(NODRAPoseEstimator* estimator, const std::vector<uint8_t>& image, uint32_t width,
            uint32_t height) {
    return nodraPoseEstimatorCompute(estimator, image.data(), static_cast<int>(width * 3), width,
                                     height, NODRA_SRC_IMAGE_RGB);
}

// Leaves an error detail on the network (a refused shape version).
std::string markErrorDetail(NODRANetwork* net) {
    NODRAShape shape{};
    // Shape version 2 is refused and leaves a message. Callers use it as a marker: a later call
    // that must not touch the network has to leave the text as it is, and one that begins work on
    // the network has to clear it.
    EXPECT_NE(nodraGetInputShape(net, &shape, 2), 0);
    const std::string detail = nodraGetErrorDetail(net);
    EXPECT_FALSE(detail.empty());
    return detail;
}

TEST(PoseEstimatorApi, CreatesTheFiveAlgorithmsAndRefusesOtherCodes) {
    Network network("pose_planes");
    struct Case {
        unsigned algorithm;
        int status;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{10, 0}, Case{11, 0}, Case{12, 0},
                          Case{2, -1}, Case{9, -1}, Case{13, -1}, Case{1000, -1}}) {
        // The pointer starts as a non-null value that is no estimator, so finding null after a
        // refusal proves that the function wrote it. Left as null from the start, the check would
        // pass without any write.
        NODRAPoseEstimator* made = reinterpret_cast<NODRAPoseEstimator*>(&network);
        EXPECT_EQ(nodraCreatePoseEstimator(&made, network.net, c.algorithm), c.status)
            << c.algorithm;
        EXPECT_EQ(made != nullptr, c.status == 0) << c.algorithm;
        // For the refused codes this passes null, which must be accepted without effect.
        nodraDestroyPoseEstimator(made);
    }
    NODRAPoseEstimator* untouched = nullptr;
    EXPECT_EQ(nodraCreatePoseEstimator(nullptr, network.net, 0), -1);
    EXPECT_EQ(nodraCreatePoseEstimator(&untouched, nullptr, 0), -1);
}

TEST(PoseEstimatorApi, SetThresholdAcceptsTheUnitRangeAndScalesTwoCopies) {
    Network network("pose_planes");
    Estimator estimator(network.net, 10);
    // A reference into the live estimator, so the checks below see the values as each call leaves
    // them.
    const auto& thresholds = estimator.handle->thresholds;
    // The defaults already have the ratios that the setter applies: 0.4 * 0.125 = 0.05 and 0.4 *
    // 0.25 = 0.1.
    EXPECT_FLOAT_EQ(thresholds.poseScoreThreshold, 0.4f);
    EXPECT_FLOAT_EQ(thresholds.pairSampleThreshold, 0.05f);
    EXPECT_FLOAT_EQ(thresholds.peakThreshold, 0.1f);
    struct Case {
        float threshold;
        int status;
    };
    // Both ends of the range are accepted. NaN needs its own case, because it is neither below 0
    // nor above 1 and a check written as two such comparisons would let it through.
    for (const Case& c : {Case{0.0f, 0}, Case{1.0f, 0}, Case{-0.01f, -1}, Case{1.01f, -1},
                          Case{std::numeric_limits<float>::quiet_NaN(), -1}}) {
        EXPECT_EQ(nodraPoseEstimatorSetThreshold(estimator.handle, c.threshold), c.status)
            << c.threshold;
    }
    EXPECT_EQ(thresholds.poseScoreThreshold, 1.0f);  // the refusals changed nothing
    EXPECT_EQ(nodraPoseEstimatorSetThreshold(estimator.handle, 0.8f), 0);
    EXPECT_EQ(thresholds.poseScoreThreshold, 0.8f);
    // For 0.8 the two scaled copies are 0.1 and 0.2. They are compared exactly, so the setter must
    // multiply in float by the same factors.
    EXPECT_EQ(thresholds.pairSampleThreshold, 0.8f * 0.125f);
    EXPECT_EQ(thresholds.peakThreshold, 0.8f * 0.25f);
    // The counts and limits are not scaled with the threshold and keep their values after the
    // calls above.
    EXPECT_EQ(thresholds.pairSampleCount, 10);
    EXPECT_EQ(thresholds.pairMissLimit, 2);
    EXPECT_EQ(thresholds.minPairCount, 4);
    EXPECT_EQ(nodraPoseEstimatorSetThreshold(nullptr, 0.5f), -1);
}

TEST(PoseEstimatorApi, UpperBodyPosesAndHandsAreNeverComputed) {
    Network network("pose_planes");
    Estimator estimator(network.net, 0);
    // The run succeeds first, so the -7 below can't be explained by missing results.
    ASSERT_EQ(compute(estimator.handle, randomImage(8, 8, 1), 8, 8), 0);
    unsigned char out[2048];
    EXPECT_EQ(nodraPoseEstimatorGetObjectUpPose(estimator.handle, out, 0, 1), -7);
    EXPECT_EQ(nodraPoseEstimatorGetObjectHand(estimator.handle, out, 0, 1), -7);
    // Even a null handle and a null buffer give -7 and not -1, so the status does not depend on
    // the arguments.
    EXPECT_EQ(nodraPoseEstimatorGetObjectUpPose(nullptr, nullptr, 0, 0), -7);
    EXPECT_EQ(nodraPoseEstimatorGetObjectHand(nullptr, nullptr, 0, 0), -7);
}

TEST(PoseEstimatorApi, GettersNeedResultsAndCountTheirKindsApart) {
    Network network("face_planes");
    Estimator face(network.net, 1);
    // A value that no result would give, to show that the refused call leaves the caller's
    // variable unwritten.
    unsigned count = 99;
    EXPECT_EQ(nodraPoseEstimatorGetObjectCount(face.handle, &count), -7);  // never ran
    EXPECT_EQ(count, 99u);
    // The null pointer is reported as -1 although this estimator has no results yet, so the
    // argument check comes before the results check.
    EXPECT_EQ(nodraPoseEstimatorGetObjectCount(face.handle, nullptr), -1);
    PoseEstimatorObjectFace record{};
    EXPECT_EQ(nodraPoseEstimatorGetObjectFace(face.handle, &record, 0, 1), -7);

    ASSERT_EQ(compute(face.handle, randomImage(8, 8, 2), 8, 8), 0);
    EXPECT_EQ(nodraPoseEstimatorGetObjectCount(face.handle, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(nodraPoseEstimatorGetObjectFace(face.handle, &record, 0, 1), 0);
    PoseEstimatorObjectPose pose{};
    struct Case {
        bool face;
        unsigned index;
        unsigned version;
        int status;
    };
    // A face run yields one face and no poses, so pose 0 and face 1 are both out of range. The
    // version is judged before the index: face 5 with version 0 gives -3, not -1, and so does the
    // absent pose 0 with version 2.
    for (const Case& c : {Case{false, 0, 1, -1}, Case{true, 1, 1, -1}, Case{true, 0, 2, -3},
                          Case{true, 5, 0, -3}, Case{false, 0, 2, -3}}) {
        const int status =
            c.face ? nodraPoseEstimatorGetObjectFace(face.handle, &record, c.index, c.version)
                   : nodraPoseEstimatorGetObjectPose(face.handle, &pose, c.index, c.version);
        EXPECT_EQ(status, c.status) << c.face << " " << c.index << " " << c.version;
        // Refusals for an index or version are reported by the status alone; the network's error
        // detail stays empty.
        EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
    }
    EXPECT_EQ(nodraPoseEstimatorGetObjectFace(face.handle, nullptr, 0, 1), -1);
    EXPECT_EQ(nodraPoseEstimatorGetObjectPose(face.handle, nullptr, 0, 1), -1);
}

TEST(PoseEstimatorApi, HandlesThatAreNoLiveEstimatorOnALiveNetworkAreRefusedUnread) {
    Network network("pose_planes");
    const std::vector<uint8_t> image = randomImage(8, 8, 3);
    NODRAPoseEstimator* destroyed = nullptr;
    ASSERT_EQ(nodraCreatePoseEstimator(&destroyed, network.net, 0), 0);
    nodraDestroyPoseEstimator(destroyed);
    uint32_t foreign[64] = {3, 1};  // a first word of 3, as a live estimator's
    Network other("pose_planes");
    // An estimator whose network is destroyed before it. The handle itself is still allocated, yet
    // calls that need the network have to refuse it.
    Estimator orphan(other.net, 0);
    other.destroy();

    // The marker sits on a live network that has no part in the refused calls, so any change to it
    // would show that one of them reached this network.
    const std::string detail = markErrorDetail(network.net);
    unsigned count = 0;
    PoseEstimatorObjectPose pose{};
    PoseEstimatorObjectFace face{};
    for (NODRAPoseEstimator* handle : {destroyed, reinterpret_cast<NODRAPoseEstimator*>(foreign),
                                       reinterpret_cast<NODRAPoseEstimator*>(network.net),
                                       orphan.handle, static_cast<NODRAPoseEstimator*>(nullptr)}) {
        EXPECT_EQ(compute(handle, image, 8, 8), -1);
        EXPECT_EQ(nodraPoseEstimatorGetObjectCount(handle, &count), -1);
        EXPECT_EQ(nodraPoseEstimatorGetObjectPose(handle, &pose, 0, 1), -1);
        EXPECT_EQ(nodraPoseEstimatorGetObjectFace(handle, &face, 0, 1), -1);
        // The orphan is still a real estimator that its wrapper destroys at the end of the test;
        // destroying it here would do so twice. The other four handles must be ignored by the
        // destroy call.
        if (handle != orphan.handle) {
            EXPECT_EQ(nodraPoseEstimatorSetThreshold(handle, 0.5f), -1);
            nodraDestroyPoseEstimator(handle);  // ignored
        }
        EXPECT_EQ(nodraGetErrorDetail(network.net), detail);
    }
    // The foreign block must come back unwritten, even though its first word looks like that of a
    // live estimator.
    EXPECT_EQ(foreign[0], 3u);
    EXPECT_EQ(foreign[1], 1u);
}

TEST(PoseEstimatorApi, ComputeRefusesImagesBeforeTheNetworkRuns) {
    Network network("pose_planes");
    Estimator estimator(network.net, 0);
    const std::vector<uint8_t> image = randomImage(8, 8, 4);
    struct Case {
        const void* pixels;
        int stride;
        unsigned width, height, format;
    };
    // An 8 pixel RGB row needs 24 bytes, so a stride of 23 is one too small; zero and negative
    // strides are refused too. Zero sides, a null image and the formats 4 and 15 complete the
    // list, along with a width of 7 in format 0.
    for (const Case& c : {Case{image.data(), 24, 8, 8, 4}, Case{image.data(), 24, 8, 8, 15},
                          Case{nullptr, 24, 8, 8, 2}, Case{image.data(), -24, 8, 8, 2},
                          Case{image.data(), 0, 8, 8, 2}, Case{image.data(), 23, 8, 8, 2},
                          Case{image.data(), 24, 7, 8, 0}, Case{image.data(), 24, 0, 8, 2},
                          Case{image.data(), 24, 8, 0, 2}}) {
        markErrorDetail(network.net);
        EXPECT_EQ(nodraPoseEstimatorCompute(estimator.handle, c.pixels, c.stride, c.width, c.height,
                                            c.format),
                  -1)
            << c.stride << " " << c.width << " " << c.height << " " << c.format;
        // With an image pointer given, the call clears the old error detail even though it then
        // refuses the image. The null image is left out of this expectation.
        if (c.pixels) {
            EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
        }
    }
    unsigned count = 0;
    // None of the refused calls may leave results behind, so the getter still answers as for an
    // estimator that never ran.
    EXPECT_EQ(nodraPoseEstimatorGetObjectCount(estimator.handle, &count), -7);
}

// Single pose: each of the 19 constant planes is one case of the plane maximum.
TEST(PoseEstimatorArgmax, PoseKeypointsAreThePlaneMaximaInScanOrder) {
    Network network("pose_planes");
    Estimator estimator(network.net, 0);
    ASSERT_EQ(compute(estimator.handle, randomImage(8, 8, 5), 8, 8), 0);
    PoseEstimatorObjectPose pose{};
    ASSERT_EQ(nodraPoseEstimatorGetObjectPose(estimator.handle, &pose, 0, 1), 0);
    struct Case {
        int plane;
        int column, row;  // -1: no keypoint
        float score;
    };
    std::vector<Case> cases = {{0, -1, -1, 0.0f},  // all 0.2: not above it
                               {1, 3, 1, 0.9f},    // the earlier row
                               {2, 4, 0, 0.7f},    // the earlier column
                               {3, 0, 0, 0.5f},    // top left
                               {4, 45, 2, 0.6f},   // last column of 46
                               {5, -1, -1, 0.0f},  // negative
                               {6, 1, 1, 0.21f}};  // just above 0.2
    // The remaining planes follow a formula: plane 7 has its maximum at column 7, row 7 % 3 = 1,
    // with the score 0.3 + 0.07 = 0.37. The sum is formed in double and then rounded to float, and
    // the result must equal it exactly.
    for (int k = 7; k < 19; ++k) {
        cases.push_back({k, k, k % 3, static_cast<float>(0.3 + 0.01 * k)});
    }
    float total = 0.0f;
    for (const Case& c : cases) {
        const PoseEstimatorKeypoint& p = pose.points[c.plane];
        const bool found = c.column >= 0;
        // Positions are the column and row divided by the plane's 46 x 3 size, not by size minus
        // one, so even the last column gives 45 / 46 and stays below 1. A plane without a keypoint
        // has zero position and zero score.
        EXPECT_EQ(p.x, found ? static_cast<float>(c.column) / 46.0f : 0.0f) << c.plane;
        EXPECT_EQ(p.y, found ? static_cast<float>(c.row) / 3.0f : 0.0f) << c.plane;
        EXPECT_EQ(p.score, c.score) << c.plane;
        EXPECT_EQ(p.z, 0.0f);
        EXPECT_EQ(p.derived, 0);
        total += p.score;
    }
    EXPECT_EQ(pose.points[4].x, 45.0f / 46.0f);
    // Nineteen planes less the two without a keypoint, 0 and 5.
    EXPECT_EQ(pose.pointCount, 17);
    EXPECT_FLOAT_EQ(pose.totalScore, total);
    EXPECT_EQ(pose.poseId, 0);
    // The angles need keypoint 0, which plane 0 does not supply here, so all three stay 0.
    EXPECT_EQ(pose.angle[0], 0.0f);  // keypoint 0 has no score
    EXPECT_EQ(pose.angle[1], 0.0f);
    EXPECT_EQ(pose.angle[2], 0.0f);
    unsigned count = 0;
    EXPECT_EQ(nodraPoseEstimatorGetObjectCount(estimator.handle, &count), 0);
    EXPECT_EQ(count, 1u);
}

TEST(PoseEstimatorArgmax, FaceLandmarksAreThePlaneMaxima) {
    Network network("face_planes");
    Estimator estimator(network.net, 1);
    ASSERT_EQ(compute(estimator.handle, randomImage(8, 8, 6), 8, 8), 0);
    PoseEstimatorObjectFace face{};
    ASSERT_EQ(nodraPoseEstimatorGetObjectFace(estimator.handle, &face, 0, 1), 0);
    // The planes are 4 x 4 and the position of the maximum repeats every 16 planes. Plane 21 has
    // 21 % 16 = 5, so column 1 and row 1, giving 0.25 for both coordinates, with the score 0.25 +
    // 0.105 = 0.355.
    for (int k = 0; k < 68; ++k) {
        const PoseEstimatorKeypoint& p = face.points[k];
        EXPECT_EQ(p.x, static_cast<float>(k % 16 % 4) / 4.0f) << k;
        EXPECT_EQ(p.y, static_cast<float>(k % 16 / 4) / 4.0f) << k;
        EXPECT_EQ(p.score, static_cast<float>(0.25 + 0.005 * k)) << k;
    }
    // Unlike a pose, a face does not sum its point scores into totalScore.
    EXPECT_EQ(face.totalScore, 0.0f);
}

// The network's input is nodraFormatConvert's planes R, G, B of value / 255 at the
// input size; the repeating network hands them back as its first output planes.
TEST(PoseEstimatorArgmax, TheNetworkReceivesTheImageConvertedToPlanesOfUnitRange) {
    Network network("repeated_input");
    Estimator estimator(network.net, 0);
    // The image size differs from the network's 5 x 6 input, so the test also covers the resizing.
    // The chosen format has a fourth channel, blue first and the bottom row first, so a wrong
    // channel order or row direction would show.
    const uint32_t width = 11, height = 7;
    std::vector<uint8_t> image(size_t{width} * height * 4);
    std::mt19937 random(7);
    for (uint8_t& v : image) v = static_cast<uint8_t>(random());
    ASSERT_EQ(nodraPoseEstimatorCompute(estimator.handle, image.data(), width * 4, width, height,
                                        NODRA_SRC_IMAGE_BGRA_BOTTOM_UP),
              0);
    std::vector<float> expected(3 * 5 * 6);
    // The expected input comes from the library's own conversion function. The test therefore
    // proves that the estimator uses that conversion, not that the conversion itself is right.
    ASSERT_EQ(nodraFormatConvert(expected.data(), 5, 6, 1, 0, 2, image.data(), width * 4, width,
                                 height, NODRA_SRC_IMAGE_BGRA_BOTTOM_UP),
              0);
    unsigned blob = 0;
    ASSERT_EQ(nodraGetBlobIndexByOutputIndex(network.net, &blob, 0), 0);
    // The output has 69 planes of 5 x 6, which is the 3 input planes repeated 23 times. The first
    // 90 values are the input as the network received it, and they must match exactly.
    std::vector<float> output(69 * 5 * 6);
    ASSERT_EQ(nodraGetBlobData(network.net, output.data(), output.size(), blob), 0);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(output[i], expected[i]) << i;
}

// Refusals of the network: -9 before the planes are read, the previous results kept.
TEST(PoseEstimatorArgmax, UnsupportedNetworksKeepThePreviousResults) {
    Network network("repeated_input");
    Estimator estimator(network.net, 0);
    const std::vector<uint8_t> first = randomImage(5, 6, 8);
    ASSERT_EQ(compute(estimator.handle, first, 5, 6), 0);
    PoseEstimatorObjectPose before{};
    ASSERT_EQ(nodraPoseEstimatorGetObjectPose(estimator.handle, &before, 0, 1), 0);
    // If the first run had found nothing, comparing the later results with it would prove little.
    ASSERT_GT(before.pointCount, 0);

    const std::vector<uint8_t> second = randomImage(5, 6, 9);
    // The first shape has four input planes instead of three, the second a batch of two. The
    // network accepts both, and the refusal with -9 comes from the estimator.
    for (const NODRAShape& shape : {NODRAShape{5, 6, 4, 1, 4}, NODRAShape{5, 6, 3, 2, 4}}) {
        ASSERT_EQ(nodraSetInputShape(network.net, &shape, 1), 0)
            << nodraGetErrorDetail(network.net);
        EXPECT_EQ(compute(estimator.handle, second, 5, 6), -9) << shape.z << " " << shape.w;
        EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
        // A run of the network's own sets its results-ready flag again.
        std::vector<float> in(size_t{5} * 6 * shape.z * shape.w), out(in.size() * 23);
        // The output is 23 times the input: for the first shape 120 values go in and 2760 come
        // out.
        ASSERT_EQ(nodraPredict(network.net, out.data(), out.size(), in.data(), in.size()), 0);
        PoseEstimatorObjectPose after{};
        ASSERT_EQ(nodraPoseEstimatorGetObjectPose(estimator.handle, &after, 0, 1), 0);
        // A comparison of all bytes shows that the refused run changed no field of the stored
        // pose, though it was given a different image.
        EXPECT_EQ(std::memcmp(&after, &before, sizeof before), 0);
    }

    // Too few planes: 18 for a pose, 19 for a face.
    Network planes18("planes_18");
    // One plane fewer than the 19 a pose reads, so the run is refused without a partial result.
    // The 19 planes used next are likewise short of the 68 that a face reads.
    Estimator pose18(planes18.net, 0);
    EXPECT_EQ(compute(pose18.handle, first, 5, 6), -9);
    Network planes19("pose_planes");
    Estimator face19(planes19.net, 1);
    EXPECT_EQ(compute(face19.handle, first, 5, 6), -9);
    unsigned count = 0;
    EXPECT_EQ(nodraPoseEstimatorGetObjectCount(face19.handle, &count), -7);  // never ran
}

// The people of the map fixtures (network parts, 96 x 64 maps), as the script paints
// them.
constexpr int32_t kPersonA[18][2] = {{30, 12}, {30, 22}, {22, 22}, {20, 32}, {18, 42}, {38, 22},
                                     {40, 32}, {42, 42}, {25, 40}, {25, 50}, {25, 60}, {35, 40},
                                     {35, 50}, {35, 60}, {28, 9},  {32, 9},  {25, 11}, {35, 11}};
// Maps a network part to its keypoint index in the output: part 4, at (18, 42) for person A,
// becomes points[10]. The table uses each index from 0 to 17 once; index 18 is missing because
// that point is derived from others.
constexpr int kOutputOrder[18] = {0, 17, 6, 8, 10, 5, 7, 9, 12, 14, 16, 11, 13, 15, 2, 1, 4, 3};

// Reads the results through the public getters. If the count can't be read it stays 0, so the
// failure is recorded and the list comes back empty.
std::vector<PoseEstimatorObjectPose> poses(NODRAPoseEstimator* estimator) {
    unsigned count = 0;
    EXPECT_EQ(nodraPoseEstimatorGetObjectCount(estimator, &count), 0);
    std::vector<PoseEstimatorObjectPose> out(count);
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_EQ(nodraPoseEstimatorGetObjectPose(estimator, &out[i], i, 1), 0);
    }
    return out;
}

NODRAShape inputShape(NODRANetwork* net) {
    NODRAShape shape{};
    EXPECT_EQ(nodraGetInputShape(net, &shape, 1), 0);
    return shape;
}

TEST(PoseEstimatorMultiPerson, OnePersonOnTheNetworksOwnMaps) {
    Network network("people_one");
    Estimator estimator(network.net, 11);
    const std::vector<uint8_t> image = randomImage(33, 21, 3);
    ASSERT_EQ(compute(estimator.handle, image, 33, 21), 0);
    const auto found = poses(estimator.handle);
    ASSERT_EQ(found.size(), 1u);
    const PoseEstimatorObjectPose& pose = found[0];
    // The tolerance is one map cell in each direction, since the position may be refined between
    // cells. Part 4 is expected near 18 / 96 = 0.1875 and 42 / 64 = 0.65625.
    for (int p = 0; p < 18; ++p) {
        const PoseEstimatorKeypoint& k = pose.points[kOutputOrder[p]];
        EXPECT_NEAR(k.x, kPersonA[p][0] / 96.0, 1.0 / 96) << p;
        EXPECT_NEAR(k.y, kPersonA[p][1] / 64.0, 1.0 / 64) << p;
        EXPECT_NEAR(k.score, 0.9f, 1e-5) << p;
    }
    EXPECT_EQ(pose.points[18].derived, 1);
    EXPECT_EQ(pose.poseId, 0);
    const PoseEstimatorKeypoint* k = pose.points;
    // The expected angle is the arcsine of the offset of point 0 from the middle of points 1 and
    // 2, in units of half their distance. Person A has these at x = 30, 32 and 28, so the offset
    // is close to zero. The clamp keeps rounding or an offset beyond either point inside the
    // domain of asin.
    const float half = std::fabs(k[1].x - k[2].x) * 0.5f;
    EXPECT_FLOAT_EQ(
        pose.angle[0],
        std::asin(std::min(1.0f, std::max(-1.0f, (k[0].x - (k[1].x + k[2].x) * 0.5f) / half))));
}

TEST(PoseEstimatorMultiPerson, TwoPeopleNoPeopleAndRefusedMaps) {
    const std::vector<uint8_t> image = randomImage(16, 16, 4);
    {
        Network network("people_two");
        Estimator estimator(network.net, 11);
        ASSERT_EQ(compute(estimator.handle, image, 16, 16), 0);
        const auto found = poses(estimator.handle);
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0].poseId, 0);
        EXPECT_EQ(found[1].poseId, 1);
        // Each person's right wrist (output keypoint 10) is its own.
        EXPECT_NEAR(found[0].points[10].x, 18 / 96.0, 1e-6);
        // The first wrist is at column 18 and the second at column 36. A limb joined to the wrong
        // person would exchange them and miss this narrow tolerance.
        EXPECT_NEAR(found[1].points[10].x, 36 / 96.0, 1e-6);
    }
    {
        Network network("people_none");
        Estimator estimator(network.net, 11);
        // Finding nobody is a success with a count of 0, unlike the -7 of an estimator that has no
        // results.
        ASSERT_EQ(compute(estimator.handle, image, 16, 16), 0);
        EXPECT_TRUE(poses(estimator.handle).empty());
        // Threshold 0: every point of the zero planes is a peak, and the cap bounds
        // the limb search.
        ASSERT_EQ(nodraPoseEstimatorSetThreshold(estimator.handle, 0.0f), 0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(compute(estimator.handle, image, 16, 16), 0);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(poses(estimator.handle).empty());
        // The time is printed for the reader and not checked, so a slow machine does not fail the
        // test.
        std::printf("threshold 0 on zero maps: %.2f s\n", seconds);
    }
    for (const char* model : {"people_heat_18", "people_width_90"}) {
        Network network(model);
        Estimator estimator(network.net, 11);
        // Maps that the algorithm can't use give -9, and since this was the first run there are no
        // results to fall back on.
        EXPECT_EQ(compute(estimator.handle, image, 16, 16), -9) << model;
        unsigned count = 0;
        EXPECT_EQ(nodraPoseEstimatorGetObjectCount(estimator.handle, &count), -7) << model;
    }
}

TEST(PoseEstimatorMultiPerson, InputShapesOfTheThreeAlgorithms) {
    struct Case {
        const char* model;
        unsigned algorithm;
        uint32_t width, height;
        uint32_t inputX, inputY;  // the last run's input
    };
    // The expected sides are multiples of 8. Algorithm 12 keeps close to the image, 100 x 50
    // becoming 104 x 56, and algorithm 10 ends on its largest input.
    const Case cases[] = {
        {"random_two_branch", 12, 100, 50, 104, 56},
        {"random_two_branch", 10, 640, 480, 984, 736},
        {"random_four_outputs", 11, 200, 100, 456, 256},
    };
    for (const Case& c : cases) {
        Network network(c.model);
        Estimator estimator(network.net, c.algorithm);
        const std::vector<uint8_t> image = randomImage(c.width, c.height, 5);
        ASSERT_EQ(compute(estimator.handle, image, c.width, c.height), 0) << c.algorithm;
        // The network keeps the shape of its last run, so this shows the final input without
        // looking inside the estimator.
        const NODRAShape in = inputShape(network.net);
        EXPECT_EQ(in.x, c.inputX) << c.algorithm;
        EXPECT_EQ(in.y, c.inputY) << c.algorithm;
        EXPECT_EQ(in.z, 3u);
        // Random weights may give no pose, and then nothing is checked here. Where there are
        // poses, coordinates must lie in [0, 1), with 1 itself excluded.
        for (const auto& pose : poses(estimator.handle)) {
            for (const PoseEstimatorKeypoint& k : pose.points) {
                EXPECT_TRUE(k.x >= 0.0f && k.x < 1.0f && k.y >= 0.0f && k.y < 1.0f);
            }
        }
    }
}

TEST(PoseEstimatorMultiPerson, TheInputOfEachRun) {
    struct Case {
        unsigned algorithm;
        uint32_t width, height, run;
        uint32_t x, y;
    };
    // The four runs of algorithm 10 have heights of 368 times 0.5, 1, 1.5 and 2. The widths keep
    // the image's proportions and round up to a multiple of 8: 640 * 184 / 480 = 245.3 becomes
    // 248, and 981.3 becomes 984.
    const Case cases[] = {{10, 640, 480, 0, 248, 184}, {10, 640, 480, 1, 496, 368},
                          {10, 640, 480, 2, 736, 552}, {10, 640, 480, 3, 984, 736},
                          {12, 100, 50, 0, 104, 56},   {12, 640, 480, 0, 640, 480},
                          {11, 456, 256, 0, 456, 256}};
    for (const Case& c : cases) {
        NODRAShape record{};
        ASSERT_TRUE(nodra::pose::multiPersonInput(c.algorithm, c.width, c.height, c.run, record));
        EXPECT_EQ(record.x, c.x) << c.algorithm << " run " << c.run;
        EXPECT_EQ(record.y, c.y) << c.algorithm << " run " << c.run;
        EXPECT_EQ(record.z, 3u);
        EXPECT_EQ(record.w, 1u);
    }
    // Sides whose input would not fit the network functions' sizes.
    NODRAShape record{};
    // A 60000 x 60000 plane has 3.6e9 points, more than a signed 32-bit integer holds. In the
    // second call the width alone is past that limit.
    EXPECT_FALSE(nodra::pose::multiPersonInput(12, 60000, 60000, 0, record));
    EXPECT_FALSE(nodra::pose::multiPersonInput(10, 4000000000u, 1, 3, record));
}

TEST(PoseEstimatorMultiPerson, AnImageTooLargeForTheMapsIsRefusedBeforeTheNetwork) {
    Network network("random_two_branch");
    Estimator estimator(network.net, 12);
    // The stride is read only after the sizes are checked: one row suffices.
    const std::vector<uint8_t> row(size_t{60000} * 3);
    // The call claims 60000 rows while the buffer holds one, so a refusal that came after reading
    // pixels would read far past the end. The order of the checks inside the call must stay as it
    // is.
    EXPECT_EQ(nodraPoseEstimatorCompute(estimator.handle, row.data(), 60000 * 3, 60000, 60000,
                                        NODRA_SRC_IMAGE_RGB),
              -5);
    unsigned count = 0;
    EXPECT_EQ(nodraPoseEstimatorGetObjectCount(estimator.handle, &count), -7);  // never ran
}

// An input and outputs of float16 refuse direct access: the copies give the poses of
// the same values reached directly.
TEST(PoseEstimatorMultiPerson, TheCopyRoadGivesTheDirectRoadsPoses) {
    const std::vector<uint8_t> image = randomImage(160, 120, 6);
    std::vector<std::vector<PoseEstimatorObjectPose>> found;
    // Two models that differ in whether their buffers can be reached directly. The results of each
    // are collected in this order and compared after the loop.
    for (const char* model : {"random_two_branch_round", "random_two_branch_half"}) {
        Network network(model);
        Estimator estimator(network.net, 12);
        // A threshold of 0.1 instead of the default 0.4 lets weaker poses through, which gives the
        // comparison more to work on with random weights.
        ASSERT_EQ(nodraPoseEstimatorSetThreshold(estimator.handle, 0.1f), 0);
        ASSERT_EQ(compute(estimator.handle, image, 160, 120), 0) << model;
        found.push_back(poses(estimator.handle));
        // (An input reached directly counts as changed: the outputs go last.)
        const int direct = std::string(model).find("half") != std::string::npos ? -7 : 0;
        float* buffer = nullptr;
        // Confirms that each model really took its intended road: the buffers of the "half" model
        // refuse direct access with -7 and those of the other give 0. Without this, both runs
        // could use the same road and agree trivially.
        EXPECT_EQ(nodraRefOutputBlobBuffer(network.net, &buffer, nullptr, 0), direct);
        EXPECT_EQ(nodraRefOutputBlobBuffer(network.net, &buffer, nullptr, 1), direct);
        EXPECT_EQ(nodraRefInputBlobBuffer(network.net, &buffer, nullptr, 0), direct);
    }
    // The sizes must agree before the bytes are compared, because the length is taken from the
    // first list and would overrun a shorter second one.
    ASSERT_EQ(found[0].size(), found[1].size());
    EXPECT_EQ(std::memcmp(found[0].data(), found[1].data(),
                          found[0].size() * sizeof(PoseEstimatorObjectPose)),
              0);
    // With no poses the byte comparison has length 0 and passes, so the count is printed to show
    // how much was compared.
    std::printf("poses found: %zu\n", found[0].size());
}

}  // namespace
