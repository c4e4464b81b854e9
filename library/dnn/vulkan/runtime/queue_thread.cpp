/*
 * Runs the worker side of a Vulkan queue: callers push command buffers into the context's list and
 * raise a flag, and one thread swaps the list out, submits it in batches, waits for the queue to
 * go idle on request and frees the deferred objects. The context's mutex guards the list and the
 * raising and clearing of is_syncing and is_submitting; a second mutex, shared per VkQueue, guards
 * the queue calls. Failures reach callers through the context's queueResult, which submit checks
 * before it accepts more work. stop makes the thread leave its loop, finish the pending work and
 * end.
 */
#include "dnn/vulkan/runtime/queue_thread.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

namespace {

constexpr uint32_t kMaxBatch = 16;

// The value of a text of one to four plain decimal digits; none for anything else
// (a null text too).
std::optional<int> parseShortDecimal(const char* text) {
    // The length cap keeps the value at 9999 or less, so the sum below cannot overflow. Leading
    // zeros pass ("0030" gives 30); a sign, a space or "1e3" does not.
    if (text == nullptr || text[0] == '\0' || std::strlen(text) > 4) return std::nullopt;
    int value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        value = value * 10 + (*c - '0');
    }
    return value;
}

}  // namespace

std::chrono::seconds parseQueueTimeout(const char* text) {
    const std::optional<int> seconds = parseShortDecimal(text);
    return seconds && *seconds >= 1 && *seconds <= 3600 ? std::chrono::seconds(*seconds)
                                                        : std::chrono::seconds(30);
}

// Zero is accepted here, unlike in parseQueueTimeout: waitStep then skips its yielding phase. No
// lower bound is tested because the parser yields no negative value.
std::chrono::milliseconds parseQueueSpin(const char* text) {
    const std::optional<int> milliseconds = parseShortDecimal(text);
    return milliseconds && *milliseconds <= 1000 ? std::chrono::milliseconds(*milliseconds)
                                                 : std::chrono::milliseconds(1000);
}

// The initialisers rely on the declaration order of the members: limit_ reads settings_ and
// resource_, and giveUpAfter_ reads limit_.
VulkanQueueThread::VulkanQueueThread(VulkanContext* context, VkQueue queue,
                                     QueueThreadSettings settings)
    : context_(context),
      settings_(std::move(settings)),
      resource_(context->resource),
      limit_(settings_.timeout.count() > 0 ? settings_.timeout : resource_->queueTimeout),
      giveUpAfter_(settings_.shortenedTimeout.count() > 0 ? settings_.shortenedTimeout
                                                          : std::chrono::nanoseconds(limit_)),
      spinPhase_(settings_.spinPhase ? *settings_.spinPhase
                                     : std::chrono::nanoseconds(resource_->queueSpinPhase)) {
    queue_ = queue;
    if (queue_ == VK_NULL_HANDLE)
        resource_->vkGetDeviceQueue(context_->device, context_->queueFamily, 0, &queue_);
    queueMutex_ = resource_->queueMutex(queue_);
    // Started last, since run and its helpers read queue_ and queueMutex_ without a lock.
    thread_ = std::thread([this] { run(queue_); });
}

VulkanQueueThread::~VulkanQueueThread() { stop(); }

void VulkanQueueThread::stop() {
    // A thread already joined is not joinable, so a second call, such as the destructor's after an
    // explicit stop, returns here.
    if (!thread_.joinable()) return;
    is_stopping.exchange(true);
    wakeCondition_.notify_one();
    thread_.join();
}

void VulkanQueueThread::submit(VkCommandBuffer commandBuffer, bool waitDone, bool waitSubmitted) {
    // Checked before the push, so that after a recorded failure no further buffer enters the list.
    checkVulkanError(static_cast<VkResult>(context_->queueResult.load()), __FILE__, __LINE__);
    {
        // Flag and buffer change under one lock: the thread cannot clear the flag for an earlier
        // batch between the two and let this caller go before its buffer was submitted. With both
        // arguments true just is_syncing is raised.
        std::lock_guard<std::mutex> lock(*context_->mutex);
        if (waitDone)
            is_syncing.exchange(true);
        else if (waitSubmitted)
            is_submitting.exchange(true);
        context_->command_buf.push_back(commandBuffer);
    }
    wakeCondition_.notify_one();
    const auto start = std::chrono::steady_clock::now();
    if (waitSubmitted) {
        while (is_submitting.load()) waitStep(start, is_submitting);
    }
    if (waitDone) {
        while (is_syncing.load()) waitStep(start, is_syncing);
    }
}

void VulkanQueueThread::waitIdle() {
    {
        std::lock_guard<std::mutex> lock(*context_->mutex);
        // The flag alone gets run past its sleep, even with an empty list; that pass then waits
        // for the queue and frees the deferred objects.
        is_syncing.exchange(true);
    }
    wakeCondition_.notify_one();
    const auto start = std::chrono::steady_clock::now();
    while (is_syncing.load()) waitStep(start, is_syncing);
}

bool VulkanQueueThread::waitIdleQuietly() noexcept {
    try {
        waitIdle();
        return true;
    } catch (...) {
        return false;
    }
}

void VulkanQueueThread::waitStep(std::chrono::steady_clock::time_point start,
                                 const std::atomic<bool>& waitingFor) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // This phase polls without taking the mutex and comes before the limit check.
    if (now - start < spinPhase_) {
        std::this_thread::yield();
        return;
    }
    const Clock::time_point progress{Clock::duration(lastProgress_.load())};
    // With a wait begun at 0 s, progress at 25 s and a limit of 30 s, the caller gives up at about
    // 55 s.
    const auto idle = now - std::max(start, progress);
    std::unique_lock<std::mutex> lock(*context_->mutex);
    if (idle < giveUpAfter_) {
        // The thread clears the flag and notifies under this mutex: checked again
        // here, a clear between the caller's check and this lock is not slept past.
        if (waitingFor.load()) doneCondition_.wait_for(lock, settings_.waitStep);
        return;
    }
    throw util::exceptions::NodraDnnError(
        "vulkan queue thread timeout (" + std::to_string(limit_.count()) +
        "sec - is_submitting=" + std::to_string(is_submitting.load() ? 1 : 0) +
        ", is_syncing=" + std::to_string(is_syncing.load() ? 1 : 0) +
        ", is_stopping=" + std::to_string(is_stopping.load() ? 1 : 0) +
        ", command_buf.size=" + std::to_string(context_->command_buf.size()) + ")");
}

void VulkanQueueThread::run(VkQueue queue) {
    (void)queue;
    while (!is_stopping.load()) {
        std::unique_lock<std::mutex> lock(*context_->mutex);
        if (context_->command_buf.empty() && !is_syncing.load()) {
            // Bounded, because stop sets its flag without this mutex: a notify that comes just
            // before the sleep delays the thread by about one waitStep.
            wakeCondition_.wait_for(lock, settings_.waitStep);
            continue;
        }
        lock.unlock();
        drain();
        if (is_syncing.load()) {
            waitQueueIdle();
            releaseDeferred();
        }
    }
    drain();
    waitQueueIdle();
    releaseDeferred();
}

void VulkanQueueThread::drain() {
    {
        std::lock_guard<std::mutex> lock(*context_->mutex);
        if (context_->command_buf.empty()) return;
        // batch_ still holds the buffers of the previous pass. The swap gives its storage back to
        // the list for reuse, and the clear drops those old entries so that they are not submitted
        // twice.
        batch_.swap(context_->command_buf);
        context_->command_buf.clear();
    }
    // 40 buffers go out as 16, 16 and 8. The queue mutex is released between batches, so another
    // thread sharing the VkQueue can get in.
    for (size_t first = 0; first < batch_.size(); first += kMaxBatch) {
        if (first > 0) std::this_thread::yield();
        VkSubmitInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        info.commandBufferCount =
            static_cast<uint32_t>(std::min<size_t>(kMaxBatch, batch_.size() - first));
        info.pCommandBuffers = batch_.data() + first;
        VkResult result;
        {
            // Vulkan requires external synchronisation of a queue for submissions and idle waits
            // alike.
            std::lock_guard<std::mutex> queueLock(*queueMutex_);
            result = settings_.submit ? settings_.submit(queue_, 1, &info)
                                      : resource_->vkQueueSubmit(queue_, 1, &info, VK_NULL_HANDLE);
        }
        record(result);
        noteProgress();
    }
    std::lock_guard<std::mutex> lock(*context_->mutex);
    // A buffer that arrived during the submissions may belong to a waiting caller, so the flag
    // stays up until a pass ends with the list empty.
    if (context_->command_buf.empty()) {
        is_submitting.exchange(false);
        doneCondition_.notify_all();
    }
}

void VulkanQueueThread::waitQueueIdle() {
    VkResult result;
    {
        std::lock_guard<std::mutex> queueLock(*queueMutex_);
        result = resource_->vkQueueWaitIdle(queue_);
    }
    record(result);
    noteProgress();
}

void VulkanQueueThread::releaseDeferred() {
    VulkanContext& c = *context_;
    std::lock_guard<std::mutex> lock(*c.mutex);
    // Command buffers that arrived after the drain may be in the deferred lists as
    // well (a caller that gave up waiting goes on releasing): they are freed only
    // after the next pass has submitted them and waited for the queue.
    if (!c.command_buf.empty()) return;
    const uint64_t freed = c.freeDeferredObjects();
    released_ += freed;
    // Cleared after the freeing, so a released waiter finds the deferred objects gone. After the
    // early return above the flag stays up, which makes the loop in run take another pass.
    is_syncing.exchange(false);
    doneCondition_.notify_all();
}

void VulkanQueueThread::noteProgress() {
    lastProgress_.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void VulkanQueueThread::record(VkResult result) {
    int32_t expected = 0;
    // VK_SUCCESS is 0, so the exchange takes effect for the first failure and later ones leave
    // that value in place.
    if (result != VK_SUCCESS)
        context_->queueResult.compare_exchange_strong(expected, static_cast<int32_t>(result));
}

}  // namespace nodra::dnn::vulkan
