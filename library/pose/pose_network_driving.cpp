// Network driving of the multi-person algorithms: the image converted to planes
// B, G, R of 0-255 at the map size, resampled into the network's input, the
// part-affinity and heat outputs resampled back to the map size (averaged over four
// scales for algorithm 10), and the poses extracted from the maps. The network's own
// buffers are used where it allows; copies are made when it refuses (-7).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "nodra/nodra.h"
#include "pose/plane_resampler.h"
#include "pose/pose_estimator.h"
#include "pose/pose_multi_person.h"

namespace nodra::pose {

namespace {

constexpr uint32_t kMapPlanes = kAffinityPlanes + kHeatPlanes;  // one map area

struct OutputPlanes {
    uint32_t index;   // output index of the network
    uint32_t planes;  // z x w it must have
    uint32_t first;   // first plane of the map area it is resampled into
};

// count(record): the product of its first dim sides.
uint64_t shapeCount(const NODRAShape& shape) {
    const uint32_t sides[4] = {shape.x, shape.y, shape.z, shape.w};
    uint64_t count = 1;
    for (uint32_t d = 0; d < shape.dim && d < 4; ++d) {
        if (sides[d] != 0 && count > std::numeric_limits<uint64_t>::max() / sides[d]) {
            return std::numeric_limits<uint64_t>::max();
        }
        count *= sides[d];
    }
    return count;
}

class MultiPersonRun {
public:
    MultiPersonRun(NODRAPoseEstimator& estimator, const PoseImage& image)
        : net_(estimator.network), estimator_(estimator), image_(image) {}

    int32_t run() {
        const uint32_t algorithm = estimator_.algorithm;
        const bool scales = algorithm == NODRA_POSE_MULTI_SCALES;
        const bool ownSize = algorithm == NODRA_POSE_MULTI_NETWORK_SIZE;
        width_ = image_.width;
        height_ = image_.height;
        if (ownSize) {
            NODRAShape in{};
            NODRA_POSE_CALL(nodraGetInputShape(net_, &in, NODRA_SHAPE_VERSION));
            if (in.w != 1 || in.z != kImagePlanes) return NODRA_STATUS_UNSUPPORTED_NETWORK;
            // The input record rounds sides up to multiples of 8: another network
            // could never take it, on the direct road or the copy road.
            if (in.x % kInputStride != 0 || in.y % kInputStride != 0)
                return NODRA_STATUS_UNSUPPORTED_NETWORK;
            width_ = in.x;
            height_ = in.y;
        }
        const uint32_t areas = scales ? 2 : 1;
        const uint32_t scaleCount = scales ? kPoseScales : 1;
        // Every size is checked before the network is touched.
        planeSize_ = size_t{width_} * height_;
        const uint64_t workPlanes = kImagePlanes + uint64_t{kMapPlanes} * areas;
        if (width_ > uint32_t(std::numeric_limits<int32_t>::max()) ||
            height_ > uint32_t(std::numeric_limits<int32_t>::max()) || height_ == 0 ||
            uint64_t{width_} * height_ >
                std::numeric_limits<size_t>::max() / sizeof(float) / workPlanes) {
            return NODRA_STATUS_MEMORY_INSUFFICIENT;
        }
        for (uint32_t j = 0; j < scaleCount; ++j) {
            NODRAShape record{};
            if (!multiPersonInput(algorithm, width_, height_, j, record)) {
                return NODRA_STATUS_MEMORY_INSUFFICIENT;
            }
        }
        work_.assign(workPlanes * planeSize_, 0.0f);
        NODRA_POSE_CALL(nodraFormatConvert(
            work_.data(), int(width_), int(height_), NODRA_IMAGE_FORMAT_BGR,
            NODRA_IMAGE_CHANNEL_PLANAR, NODRA_IMAGE_RANGE_0_255, image_.pixels, image_.stride,
            int(image_.width), int(image_.height), int(image_.format)));
        const OutputPlanes outputs[2] = {{ownSize ? 3u : 0u, kAffinityPlanes, 0},
                                         {ownSize ? 2u : 1u, kHeatPlanes, kAffinityPlanes}};
        float* first = work_.data() + kImagePlanes * planeSize_;
        float* second = first + kMapPlanes * planeSize_;
        for (uint32_t j = 0; j < scaleCount; ++j) {
            float* area = j == 0 ? first : second;
            NODRA_POSE_CALL(runScale(j, !ownSize, outputs, area));
            if (j > 0) {
                for (size_t i = 0; i < kMapPlanes * planeSize_; ++i) first[i] += area[i];
            }
        }
        if (scales) {
            const float average = 1.0f / static_cast<float>(scaleCount);
            for (size_t i = 0; i < kMapPlanes * planeSize_; ++i) first[i] *= average;
        }
        estimator_.poses = extractPoses(first, width_, height_, algorithm, estimator_.thresholds);
        return 0;
    }

private:
    int32_t runScale(uint32_t j, bool setShape, const OutputPlanes (&outputs)[2], float* area) {
        NODRAShape record{};
        multiPersonInput(estimator_.algorithm, width_, height_, j, record);  // checked before
        if (setShape) {
            NODRA_POSE_CALL(nodraSetInputShape(net_, &record, NODRA_SHAPE_VERSION));
            record = NODRAShape{};
            NODRA_POSE_CALL(nodraGetInputShape(net_, &record, NODRA_SHAPE_VERSION));
        }
        NODRAShape shapes[2]{};
        for (int k = 0; k < 2; ++k) {
            unsigned blob = 0;
            NODRA_POSE_CALL(nodraGetBlobIndexByOutputIndex(net_, &blob, outputs[k].index));
            NODRA_POSE_CALL(nodraGetBlobShape(net_, &shapes[k], blob, NODRA_SHAPE_VERSION));
            // The resampler writes z x w planes into an area of fixed size.
            if (uint64_t{shapes[k].z} * shapes[k].w != outputs[k].planes || shapes[k].x == 0 ||
                shapes[k].y == 0 || !fitsByteSize(shapeCount(shapes[k]))) {
                return NODRA_STATUS_UNSUPPORTED_NETWORK;
            }
        }
        NODRA_POSE_CALL(fillInput(record));
        NODRA_POSE_CALL(nodraUpdate(net_));
        for (int k = 0; k < 2; ++k) {
            NODRA_POSE_CALL(readOutput(outputs[k], shapes[k], area));
        }
        return 0;
    }

    int32_t fillInput(const NODRAShape& record) {
        const uint64_t count = shapeCount(record);
        if (!fitsByteSize(count)) return NODRA_STATUS_UNSUPPORTED_NETWORK;
        float* buffer = nullptr;
        unsigned byteSize = 0;
        std::vector<float> own;
        const int32_t status = nodraRefInputBlobBuffer(net_, &buffer, &byteSize, 0);
        if (status == NODRA_STATUS_INVALID_STATE) {
            own.assign(count, 0.0f);
            buffer = own.data();
            byteSize = static_cast<unsigned>(count * sizeof(float));
        } else if (status != 0) {
            return status;
        }
        if (uint64_t{byteSize} != count * sizeof(float)) return NODRA_STATUS_UNSUPPORTED_NETWORK;
        const NODRAShape image{width_, height_, kImagePlanes, 1, 4};
        resizeInputPlanes(image, work_.data(), buffer, record.x, record.y);
        if (!own.empty()) {
            unsigned blob = 0;
            NODRA_POSE_CALL(nodraGetBlobIndexByInputIndex(net_, &blob, 0));
            NODRA_POSE_CALL(
                nodraSetInputBlobData(net_, own.data(), static_cast<unsigned>(count), blob));
        }
        return 0;
    }

    // One output resampled into its planes of the area; its shape after the run must
    // be the one read before it.
    int32_t readOutput(const OutputPlanes& output, const NODRAShape& before, float* area) {
        unsigned blob = 0;
        NODRA_POSE_CALL(nodraGetBlobIndexByOutputIndex(net_, &blob, output.index));
        NODRAShape after{};
        NODRA_POSE_CALL(nodraGetBlobShape(net_, &after, blob, NODRA_SHAPE_VERSION));
        if (after.x != before.x || after.y != before.y || after.z != before.z ||
            after.w != before.w || after.dim != before.dim) {
            return NODRA_STATUS_UNSUPPORTED_NETWORK;
        }
        const uint64_t count = shapeCount(before);
        float* values = nullptr;
        unsigned byteSize = 0;
        std::vector<float> own;
        const int32_t status = nodraRefOutputBlobBuffer(net_, &values, &byteSize, output.index);
        if (status == NODRA_STATUS_INVALID_STATE) {
            own.assign(count, 0.0f);
            NODRA_POSE_CALL(nodraGetBlobData(net_, own.data(), static_cast<unsigned>(count), blob));
            values = own.data();
            byteSize = static_cast<unsigned>(count * sizeof(float));
        } else if (status != 0) {
            return status;
        }
        if (uint64_t{byteSize} != count * sizeof(float)) return NODRA_STATUS_UNSUPPORTED_NETWORK;
        resizeMapPlanes(before, values, area + output.first * planeSize_, width_, height_);
        return 0;
    }

    NODRANetwork* net_;
    NODRAPoseEstimator& estimator_;
    const PoseImage& image_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    size_t planeSize_ = 0;
    std::vector<float> work_;
};

}  // namespace

int32_t estimateMultiPerson(NODRAPoseEstimator& estimator, const PoseImage& image) {
    checkPoseSrcFormat(image.format);
    if (!isReadableImage(image)) return NODRA_STATUS_INVALID_ARGUMENT;
    return MultiPersonRun(estimator, image).run();
}

}  // namespace nodra::pose
