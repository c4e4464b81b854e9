// Single pose and face by plane maxima: the network runs once at its own input size
// on the image converted to planes R, G, B of value / 255, and each output plane is
// the confidence map of one keypoint (19 for a pose) or landmark (68 for a face).
#include <cstddef>
#include <limits>
#include <vector>

#include "nodra/nodra.h"
#include "pose/pose_estimator.h"
#include "pose/pose_keypoints.h"
#include "util/exceptions.h"

namespace nodra::pose {

namespace {

using util::exceptions::NodraInvalidArgument;
using util::exceptions::NodraMemoryInsufficient;

// These counts serve both as the planes demanded of the network and as loop bounds over its
// output, so the two can't drift apart.
constexpr uint32_t kPosePlanes = NODRA_POSE_KEYPOINT_COUNT;
constexpr uint32_t kFacePlanes = NODRA_FACE_LANDMARK_COUNT;

// A count of floats the network functions take (unsigned).
unsigned floatCount(const NODRAShape& shape, uint64_t planes) {
    // The product is taken in 64 bits so that the limit check sees the true size: 40000 x 40000 x
    // 3 is 4800000000 and throws, where 32 bits would have wrapped to 505032704.
    const uint64_t count = uint64_t{shape.x} * shape.y * planes;
    if (count > std::numeric_limits<unsigned>::max()) {
        throw NodraMemoryInsufficient("The network's blob is too large.");
    }
    return static_cast<unsigned>(count);
}

// Expects at least as many planes in output as the algorithm reads, which estimateByArgmax checks
// first. Planes lie one after another, so plane p starts at p x planeSize; further planes are
// ignored.
void storeArgmaxResult(NODRAPoseEstimator& estimator, const std::vector<float>& output,
                       const NODRAShape& shape) {
    const size_t planeSize = size_t{shape.x} * shape.y;
    if (estimator.algorithm == NODRA_POSE_SINGLE) {
        PoseEstimatorObjectPose pose{};
        for (uint32_t p = 0; p < kPosePlanes; ++p) {
            pose.points[p] = findChannelMaximum(output.data() + p * planeSize, shape.x, shape.y);
            // The total takes in every plane's score, but only scores above zero count as found
            // points. All points are stored, so a reader has to look at each score.
            pose.totalScore += pose.points[p].score;
            if (pose.points[p].score > 0.0f) ++pose.pointCount;
        }
        // Replaces earlier results with exactly one entry, even when no point scored above zero.
        estimator.poses.assign(1, pose);
    } else {
        PoseEstimatorObjectFace face{};
        for (uint32_t p = 0; p < kFacePlanes; ++p) {
            face.points[p] = findChannelMaximum(output.data() + p * planeSize, shape.x, shape.y);
        }
        estimator.faces.assign(1, face);
    }
}

}  // namespace

// Throws on a bad format, while an unreadable image is reported by status; callers meet both ways
// of failing.
void checkPoseSrcFormat(uint32_t format) {
    if (format > NODRA_SRC_IMAGE_BGR && format != NODRA_SRC_IMAGE_RGBA_BOTTOM_UP &&
        format != NODRA_SRC_IMAGE_BGRA_BOTTOM_UP) {
        throw NodraInvalidArgument("Invalid src image format.");
    }
}

// Bytes of one pixel of a source format (checked before).
static uint32_t bytesPerPixel(uint32_t format) {
    // Every format but the two three-byte ones counts as four bytes, which holds only after
    // checkPoseSrcFormat has passed.
    return format == NODRA_SRC_IMAGE_RGB || format == NODRA_SRC_IMAGE_BGR ? 3u : 4u;
}

bool isReadableImage(const PoseImage& image) {
    // A stride of zero or less is refused here, which also makes the cast to unsigned below keep
    // its value.
    if (!image.pixels || image.stride <= 0 || image.width == 0 || image.height == 0) return false;
    // A row may be padded but not shorter than its pixels: 640 RGB pixels need a stride of at
    // least 1920. In 32 bits a width of 2^30 at four bytes would wrap to 0 and pass.
    return uint64_t{static_cast<uint32_t>(image.stride)} >=
           uint64_t{image.width} * bytesPerPixel(image.format);
}

int32_t estimateByArgmax(NODRAPoseEstimator& estimator, const PoseImage& image) {
    // Must come before isReadableImage, whose bytes per pixel rely on a valid format.
    checkPoseSrcFormat(image.format);
    if (!isReadableImage(image)) return NODRA_STATUS_INVALID_ARGUMENT;
    NODRANetwork* net = estimator.network;

    NODRAShape in{};
    NODRA_POSE_CALL(nodraGetInputShape(net, &in, NODRA_SHAPE_VERSION));
    // The conversion below fills one image of three planes, so another batch size or channel count
    // can't be served.
    if (in.w != 1 || in.z != 3) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    std::vector<float> input(floatCount(in, 3));
    // The source is converted to the network's width and height, so the maxima found later are in
    // the output map's grid, not in image pixels.
    NODRA_POSE_CALL(nodraFormatConvert(
        input.data(), static_cast<int>(in.x), static_cast<int>(in.y), NODRA_IMAGE_FORMAT_RGB,
        NODRA_IMAGE_CHANNEL_PLANAR, NODRA_IMAGE_RANGE_0_1, image.pixels, image.stride,
        static_cast<int>(image.width), static_cast<int>(image.height),
        static_cast<int>(image.format)));

    NODRAShape out{};
    NODRA_POSE_CALL(nodraGetOutputShape(net, &out, NODRA_SHAPE_VERSION));
    const uint32_t needed = estimator.algorithm == NODRA_POSE_SINGLE ? kPosePlanes : kFacePlanes;
    // Planes are counted over z and w together, and a surplus is accepted: with 57 planes a pose
    // reads the first 19.
    if (uint64_t{out.z} * out.w < needed) return NODRA_STATUS_UNSUPPORTED_NETWORK;
    std::vector<float> output(floatCount(out, uint64_t{out.z} * out.w), 0.0f);
    NODRA_POSE_CALL(nodraPredict(net, output.data(), static_cast<unsigned>(output.size()),
                                 input.data(), static_cast<unsigned>(input.size())));
    // Stored last, so the refusals above leave the estimator's earlier results in place.
    storeArgmaxResult(estimator, output, out);
    return 0;
}

}  // namespace nodra::pose
