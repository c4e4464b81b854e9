// The one thread of a device context that talks to the device's queue. Callers
// record command buffers on their own thread and hand them over with submit; the
// thread submits them in batches of at most 16, waits for the queue to drain when a
// caller asks for it, and only then frees the Vulkan objects in the context's
// deferred lists. No fences: completion is known only from vkQueueWaitIdle.
//
// A waiting caller gives up after the queue limit without progress: the limit counts
// from the later of the wait's start and the thread's last completed batch or queue
// wait, so a long stream of work that keeps moving never times out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dnn/vulkan/runtime/api.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
class VulkanResource;

// The queue limit a text of NODRA_VK_QUEUE_TIMEOUT gives: whole seconds from 1 to
// 3600 in plain decimal digits; 30 for anything else, an unset variable (null) too.
std::chrono::seconds parseQueueTimeout(const char* text);
// The spin phase a text of NODRA_VK_QUEUE_SPIN_MS gives: whole milliseconds from 0
// to 1000 in plain decimal digits; 1000 for anything else, an unset variable too.
std::chrono::milliseconds parseQueueSpin(const char* text);

// Waiting times and the submission call. Defaults are the production values; tests
// shorten the waits or inject a failing or stalling submission.
struct QueueThreadSettings {
    // How long a waiting caller yields before it sleeps in waitStep waits; unset
    // takes the resource's (NODRA_VK_QUEUE_SPIN_MS, 1 s by default).
    std::optional<std::chrono::nanoseconds> spinPhase;
    // The queue limit; zero takes the resource's (NODRA_VK_QUEUE_TIMEOUT).
    std::chrono::seconds timeout{0};
    // Test seam, never set by the plug-in: when not zero, a caller gives up after this
    // long without progress in place of the limit, and the message still names the
    // limit, so that the time-out text is checked without waiting for it.
    std::chrono::nanoseconds shortenedTimeout{0};
    std::chrono::milliseconds waitStep = std::chrono::milliseconds(100);
    // Test seam, never set by the plug-in: replaces vkQueueSubmit when set (a failing
    // result, or a call that stalls to stand for slow or stuck device work).
    std::function<VkResult(VkQueue, uint32_t, const VkSubmitInfo*)> submit;
};

class VulkanQueueThread {
public:
    // Starts the thread; `queue` null means queue 0 of the context's compute family.
    VulkanQueueThread(VulkanContext* context, VkQueue queue, QueueThreadSettings settings = {});
    ~VulkanQueueThread();
    VulkanQueueThread(const VulkanQueueThread&) = delete;
    VulkanQueueThread& operator=(const VulkanQueueThread&) = delete;

    // Hands one ended command buffer to the thread (the caller keeps owning it).
    // Returns at once when both flags are false; after the thread passed it to the
    // queue with waitSubmitted; after the queue became idle and the deferred objects
    // were freed with waitDone. Throws the first failure of the thread's queue
    // operations, on this and every later call.
    void submit(VkCommandBuffer commandBuffer, bool waitDone, bool waitSubmitted);
    // Returns when the queue is idle and the deferred objects are freed.
    void waitIdle();
    // waitIdle for the release paths (destructors and destroy calls), which must not
    // throw: false when the wait gave up. The objects already handed to the deferred
    // lists are then freed at the thread's next idle point, or when the context stops.
    bool waitIdleQuietly() noexcept;
    // Ends the thread after it submitted what is pending, waited for the queue and
    // freed the deferred objects once more. Idempotent.
    void stop();

    // Objects freed from the deferred lists so far.
    uint64_t releasedObjectCount() const { return released_.load(); }
    // The queue limit in effect, as the time-out message names it.
    std::chrono::seconds timeout() const { return limit_; }

    std::atomic<bool> is_syncing{false};
    std::atomic<bool> is_submitting{false};
    std::atomic<bool> is_stopping{false};

private:
    void run(VkQueue queue);
    // One step of a wait for `waitingFor` to clear.
    void waitStep(std::chrono::steady_clock::time_point start, const std::atomic<bool>& waitingFor);
    // Moves the pending command buffers to the batch and submits them.
    void drain();
    void waitQueueIdle();
    void releaseDeferred();
    void record(VkResult result);
    // Called by the thread after each vkQueueSubmit and vkQueueWaitIdle.
    void noteProgress();

    std::condition_variable wakeCondition_;
    std::condition_variable doneCondition_;
    VulkanContext* context_;
    QueueThreadSettings settings_;
    std::shared_ptr<VulkanResource> resource_;
    std::chrono::seconds limit_;
    std::chrono::nanoseconds giveUpAfter_;
    std::chrono::nanoseconds spinPhase_;
    // steady_clock time of the last completed batch or queue wait.
    std::atomic<std::chrono::steady_clock::rep> lastProgress_{0};
    VkQueue queue_ = VK_NULL_HANDLE;
    std::shared_ptr<std::mutex> queueMutex_;
    std::vector<VkCommandBuffer> batch_;
    std::atomic<uint64_t> released_{0};
    std::thread thread_;
};

}  // namespace nodra::dnn::vulkan
