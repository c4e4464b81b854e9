// Per-instance worker threads and the task sets callers submit to them.
// The caller of a parallel loop counts as one of the pool's threads: while it
// waits it runs queued tasks itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/exceptions.h"

namespace nodra::Util {

class ThreadPool;

class TaskSet : public std::enable_shared_from_this<TaskSet> {
public:
    TaskSet(ThreadPool* pool, bool notifyEach);
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Submits one task; with a thread count of 1 it runs at once on the caller.
    void add(std::function<void()> fn);
    // Runs queued tasks, then sleeps until every task of this set has finished;
    // rethrows the last error a task stored (as a NodraException).
    void wait();

private:
    friend class ThreadPool;
    void runTask(const std::function<void()>& fn);

    ThreadPool* pool_;
    int32_t submitted_ = 0;
    int32_t finished_ = 0;
    std::condition_variable done_;
    bool notifyEach_;
    std::shared_ptr<Exceptions::NodraException> error_;
};

class ThreadPool {
public:
    explicit ThreadPool(bool singleThread);
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // n in 1..32, or 0 for the hardware concurrency; anything else raises
    // NodraInvalidArgument "Unexpected thread num." and keeps the count.
    void setThreadNum(uint32_t n);
    uint32_t getThreadNum() const { return threadNum_; }
    uint32_t getPhysicalCores() const { return physicalCores_; }
    std::shared_ptr<TaskSet> createTaskSet(bool notifyEach = false);

    // Sets flush-to-zero and denormals-are-zero (MXCSR bits 15 and 6) on the
    // calling thread, leaving the other bits alone.
    static void setFlushDenormals();

private:
    friend class TaskSet;
    struct Task {
        std::function<void()> fn;
        std::shared_ptr<TaskSet> set;
    };
    void startWorkers(uint32_t count);
    void stopWorkers();
    void workerLoop();
    static uint32_t countPhysicalCores();

    uint32_t threadNum_ = 1;
    bool singleThread_;
    std::vector<std::thread> workers_;
    std::map<std::thread::id, uint32_t> workerIndex_;
    std::mutex mutex_;
    std::condition_variable taskAvailable_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    uint32_t physicalCores_ = 1;
};

// Runs body(first, last) over [begin, end) split into at most getThreadNum()
// tasks of whole grains (the last one cut at end). One thread or one chunk runs
// inline on the caller. Ranges are computed in 64 bits; grain must be >= 1.
// Every submitted task has finished when this returns, also on error.
template <typename Body>
void parallelFor(ThreadPool& pool, int32_t begin, int32_t end, int32_t grain, const Body& body);

}  // namespace nodra::Util

#include "util/thread_pool_inl.h"
