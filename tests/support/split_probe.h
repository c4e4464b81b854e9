// Tells from outside whether a call split its work over a thread pool.
//
// The probe needs a pool of exactly two threads (the caller and one worker). It
// parks the worker in a blocking task and leaves a second, recording task in the
// queue. A parallel loop that splits queues its tasks behind it and then, while
// waiting, runs the queue from the front on the calling thread: the recording
// task runs during the call. A call that runs inline never waits, so the
// recording task is still queued when the call returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/thread_pool.h"

namespace nodra::test {

class SplitProbe {
public:
    explicit SplitProbe(util::ThreadPool& pool) : set_(pool.createTaskSet(false)) {
        set_->add([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            parked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        });
        set_->add([this] { ranDuringCall_ = inCall_.load(); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return parked_; });
    }
    ~SplitProbe() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        set_->waitDiscardingErrors();
    }
    SplitProbe(const SplitProbe&) = delete;
    SplitProbe& operator=(const SplitProbe&) = delete;

    // Runs call() once; true when it queued tasks on the pool and waited for them.
    template <typename Call>
    bool splits(const Call& call) {
        inCall_ = true;
        call();
        inCall_ = false;
        return ranDuringCall_.load();
    }

private:
    std::shared_ptr<util::TaskSet> set_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool parked_ = false;
    bool released_ = false;
    std::atomic<bool> inCall_{false};
    std::atomic<bool> ranDuringCall_{false};
};

}  // namespace nodra::test
