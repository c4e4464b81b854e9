// What the task exports (classifier, detector, feature extractor) share: the creation
// checks of their image codes, the clearing of the network's diagnostics on entry,
// the host-image checks before any network call, and the filling of input 0. Task exports drive the
// network only through its exported functions; their own errors travel as statuses and never become
// the network's error detail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/api_guard.h"
#include "api/api_logger.h"
#include "api/handle_registry.h"
#include "api/image_convert.h"
#include "api/network_call_lock.h"
#include "api/nodra_network.h"
#include "util/exceptions.h"

namespace nodra {

// Raises NodraInvalidArgument for a format, channel or range code outside its table,
// tested in that order.
inline void checkImageCodes(const image::NetworkImageCodes& codes) {
    using util::exceptions::NodraInvalidArgument;
    if (codes.format > NODRA_IMAGE_FORMAT_GREY_EQUALIZED) {
        throw NodraInvalidArgument("Invalid image format.");
    }
    if (codes.channel > NODRA_IMAGE_CHANNEL_INTERLEAVED)
        throw NodraInvalidArgument("Invalid channel.");
    if (codes.range > NODRA_IMAGE_RANGE_STANDARDIZED) throw NodraInvalidArgument("Invalid range.");
}

// The number of values of a shape record.
inline size_t shapeElementCount(const NODRAShape& shape) {
    return size_t{shape.x} * shape.y * shape.z * shape.w;
}

// Empties a live network's error detail and its logger's last-API text; false (and
// nothing touched) for a network that is not live.
inline bool clearNetworkDiagnostics(NODRANetwork* network) noexcept {
    if (!isLiveNetworkHandle(network)) return false;
    const NetworkCallLock serialised(network);
    network->errorDetail.clear();
    if (network->apiLogger) {
        try {
            network->apiLogger->clearLastApi();
        } catch (...) {
        }
    }
    return true;
}

// The network's results-ready flag, read under its call lock.
inline bool networkHasResults(NODRANetwork* network) {
    const NetworkCallLock serialised(network);
    return network->resultsReady != 0;
}

// The host image of a compute call, checked before the network is used: -1 for a
// null image or a zero stride, width or height, "Invalid src image format." for an
// unknown format, -1 for a stride below width x bytes per pixel.
inline int32_t checkComputeImage(const image::HostImage& image) {
    if (!image.pixels || image.stride == 0 || image.width == 0 || image.height == 0) {
        return image::kImageRefused;
    }
    image::checkSrcImageFormat(image.format);
    return image::isReadableImage(image) ? 0 : image::kImageRefused;
}

// The body of a task object's create export: checks the codes, makes the object
// with its network and codes, lets `init` fill the rest, registers it under `tag`
// and hands it out through *handle (already set to null by the caller).
template <class Task, class Init>
int32_t createTask(Task** handle, NODRANetwork* net, const image::NetworkImageCodes& codes,
                   int32_t tag, Init&& init) {
    checkImageCodes(codes);
    auto made = std::make_unique<Task>();
    made->network = net;
    made->codes = codes;
    init(*made);
    registerTaskHandle(made.get(), tag);
    *handle = made.release();
    return 0;
}

// Returns from the enclosing function when a network call fails.
#define NODRA_TASK_CALL(expression)               \
    do {                                          \
        const int32_t taskStatus_ = (expression); \
        if (taskStatus_ != 0) return taskStatus_; \
    } while (0)

// Fills the `count` values of input 0 through fill(values) (0 or a status): in the
// network's buffer when the engine hands it out, else in a zero-filled array copied
// into the input afterwards.
template <class Fill>
int32_t fillInput0(NODRANetwork* net, size_t count, Fill&& fill) {
    float* values = nullptr;
    unsigned bytes = 0;
    std::vector<float> own;
    const int32_t direct = nodraRefInputBlobBuffer(net, &values, &bytes, 0);
    if (direct == NODRA_STATUS_INVALID_STATE) {
        own.assign(count, 0.0f);
        values = own.data();
    } else if (direct != 0) {
        return direct;
    } else if (bytes / sizeof(float) < count) {
        throw util::exceptions::NodraMemoryInsufficient(
            "The input buffer is smaller than its shape.");
    }
    NODRA_TASK_CALL(fill(values));
    if (own.empty()) return 0;
    unsigned blob = 0;
    NODRA_TASK_CALL(nodraGetBlobIndexByInputIndex(net, &blob, 0));
    return nodraSetInputBlobData(net, own.data(), static_cast<unsigned>(own.size()), blob);
}

}  // namespace nodra
