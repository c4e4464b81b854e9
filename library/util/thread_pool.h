// Per-instance worker threads and the task sets callers submit to them.
// The caller of a parallel loop counts as one of the pool's threads: while it
// waits it runs queued tasks itself.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/cache_warm.h"
#include "util/exceptions.h"

namespace nodra::util {

class ThreadPool;

class TaskSet : public std::enable_shared_from_this<TaskSet> {
public:
    TaskSet(ThreadPool* pool, bool notifyEach);
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Submits one task; with a thread count of 1 it runs at once on the caller
    // and its exception reaches the caller unchanged.
    void add(std::function<void()> fn);
    // Runs queued tasks, then sleeps until every task of this set has finished;
    // rethrows the last error a task stored since the previous wait (as a plain
    // NodraException; a foreign exception becomes status -128).
    void wait();
    // Same as wait() but drops any stored error: for cleanup paths that must not
    // leave while tasks still refer to the caller's frame.
    void waitDiscardingErrors() noexcept;

private:
    friend class ThreadPool;
    void drainAndWait();
    // Runs one task of this set, records its error and counts it as finished.
    // The callable (and what it captured) is destroyed before it is counted.
    void runTask(std::function<void()> fn) noexcept;

    ThreadPool* pool_;
    int32_t submitted_ = 0;
    int32_t finished_ = 0;
    // submitted_ - finished_, kept beside them under the pool's lock and read
    // without it by a waiter that polls before it sleeps.
    std::atomic<int32_t> open_{0};
    std::condition_variable done_;
    bool notifyEach_;
    std::shared_ptr<exceptions::NodraException> error_;
    // A task failed but its error could not be recorded (out of memory).
    bool errorLost_ = false;
};

// A task set that is always waited for: the destructor waits for every task
// still pending (dropping their errors), so an exception leaving the scope
// that submitted the tasks never leaves them running against a dead frame.
class ScopedTaskSet {
public:
    explicit ScopedTaskSet(std::shared_ptr<TaskSet> set) : set_(std::move(set)) {}
    ~ScopedTaskSet() {
        if (set_) set_->waitDiscardingErrors();
    }
    ScopedTaskSet(const ScopedTaskSet&) = delete;
    ScopedTaskSet& operator=(const ScopedTaskSet&) = delete;

    void add(std::function<void()> fn) { set_->add(std::move(fn)); }
    void wait() { set_->wait(); }
    TaskSet& set() { return *set_; }

private:
    std::shared_ptr<TaskSet> set_;
};

// While it lives, every fast-path loop (ThreadPool::runIndexed) that the
// constructing thread runs spends the time it waits for the workers' last tasks
// on `work`: work(context, 0), work(context, 1), ... until a call returns false or
// the tasks have finished, checked between the calls. For short steps that only
// read memory the thread needs next (the next layer's bookkeeping, which the
// kernels' data has pushed out of its caches meanwhile); a step must not throw nor
// run parallel loops. Scopes nest: the destructor puts back the one before.
class ScopedWaitWork {
public:
    using Work = bool (*)(const void* context, uint32_t step) noexcept;
    ScopedWaitWork(Work work, const void* context);
    ~ScopedWaitWork();
    ScopedWaitWork(const ScopedWaitWork&) = delete;
    ScopedWaitWork& operator=(const ScopedWaitWork&) = delete;

private:
    Work previousWork_;
    const void* previousContext_;
};

class ThreadPool {
public:
    // Sets flush-to-zero and denormals-are-zero on the constructing thread.
    explicit ThreadPool(bool singleThread);
    // Stops and joins the workers; queued tasks are destroyed without running.
    // Must not run on one of the pool's own workers.
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // n in 1..32, or 0 for usableProcessors(); anything else raises
    // NodraInvalidArgument "Unexpected thread num." and keeps the count and the
    // workers. Not to be called while loops run on the pool. The workers start
    // with the first loop or task set that hands tasks to them, not here: a
    // network whose loops all stay on the caller leaves the process with one
    // thread, and a process of one thread keeps the C++ library's single-thread
    // shortcuts (plain reference counts in place of locked ones).
    void setThreadNum(uint32_t n);
    uint32_t getThreadNum() const { return threadNum_.load(std::memory_order_relaxed); }
    uint32_t getPhysicalCores() const { return physicalCores_; }
    // The processors this process may run on (its affinity mask), else the
    // hardware concurrency; at least 1.
    static uint32_t usableProcessors();
    std::shared_ptr<TaskSet> createTaskSet(bool notifyEach = false);

    // The pool's fast path for one loop of count tasks (count in 1..65535): runs
    // call(context, i) for every i in [0, count), on the calling thread and on the
    // workers that are free, and returns once every call has finished. Handing out
    // the tasks takes no lock and allocates nothing; sleeping workers are woken only
    // for the tasks the caller and the polling workers cannot take. A caller left
    // waiting for a worker's task polls for a moment, then sleeps until the last
    // task wakes it. A task's error is rethrown like TaskSet::wait() does.
    // Returns false without calling anything when another loop holds the fast path
    // (a loop nested in a task, or a second thread looping on the same pool); the
    // caller then uses a task set.
    // The tasks are taken in order of their index, or with byThread each thread
    // (the caller as thread 0, then the workers) first takes its own share, the
    // t-th of getThreadNum() contiguous runs of the indices, and then the last
    // tasks of the others' shares: for loops whose task i works on the same part of
    // the data as task i of the loop before, which is then still in that thread's
    // caches. With fewer tasks than threads each task has a thread of its own (task
    // 0 the caller's); the threads without one take a task only when it is still
    // unclaimed a moment after the loop began.
    bool runIndexed(uint32_t count, void (*call)(const void*, uint32_t), const void* context,
                    bool byThread = false);

    // Bytes the next loops read first (the next layer's packed weights), for the
    // threads to request while they wait: after its last task of a fast-path loop
    // each thread (the caller as thread 0) requests its share, the t-th of
    // getThreadNum() contiguous pieces, once for each call of this. A model's layers
    // stream more weights than the last-level cache holds, and every thread of the
    // next layer would otherwise wait on them at its start, while the threads that
    // end the layer before early sit idle. Requests only (prefetch hints, which
    // cannot fault): the bytes may go away meanwhile. An empty range cancels.
    void requestWhenIdle(ByteRange next) noexcept;

    // Sets flush-to-zero and denormals-are-zero (MXCSR bits 15 and 6) on the
    // calling thread, leaving the other bits alone.
    static void setFlushDenormals();

    // Counts distinct (physical_package_id, core_id) pairs under a sysfs cpu
    // directory laid out as <dir>/cpuN/topology/{physical_package_id,core_id};
    // 0 when none can be read.
    static uint32_t countPhysicalCoresIn(const std::string& cpuDir);

protected:
    // Requests thread `self`'s share [data, data + bytes) of the range given to
    // requestWhenIdle, as prefetch hints a few KiB at a time; a worker stops once
    // the next loop is published, the caller once its loop has ended, so that a
    // request never holds up a task. Tests override it to see the shares.
    virtual void requestShare(uint32_t self, const char* data, size_t bytes) noexcept;

private:
    friend class TaskSet;
    // Thread self's share of the range given to requestWhenIdle, once for each
    // call; `done` is the thread's count of the calls it has served.
    void requestIdleShare(uint32_t self, uint32_t& done) noexcept;
    struct Task {
        std::function<void()> fn;
        std::shared_ptr<TaskSet> set;
    };
    // Starts workers 1 .. threadCount - 1.
    void startWorkers(uint32_t threadCount);
    // Starts the workers setThreadNum left for later, once. A worker that cannot
    // be made (no thread to be had) is left out: the caller of a loop or a task
    // set runs every task no worker takes, so fewer workers only cost time.
    void startPendingWorkers() noexcept;
    void stopWorkers();
    // Worker `self` (1 .. threadCount - 1; the caller of a loop is thread 0).
    void workerLoop(uint32_t self);
    static uint32_t countPhysicalCores();
    // Claims and runs tasks of the current fast-path loop as thread `self`; true
    // when it ran one.
    bool runIndexedTasks(uint32_t self);

    struct Indexed;
    std::unique_ptr<Indexed> indexed_;

    std::atomic<uint32_t> threadNum_{1};
    // The thread count whose workers have not started yet (see setThreadNum); 0
    // once they run, and for one thread.
    std::atomic<uint32_t> unstarted_{0};
    bool singleThread_;
    std::vector<std::thread> workers_;
    std::map<std::thread::id, uint32_t> workerIndex_;
    std::mutex mutex_;
    std::condition_variable taskAvailable_;
    std::deque<Task> tasks_;
    // tasks_.size(), kept under mutex_ and read without it by idle workers that
    // poll for work before they sleep.
    std::atomic<uint32_t> queued_{0};
    bool stopping_ = false;
    uint32_t physicalCores_ = 1;
};

// How much work one task of a parallel loop must carry before splitting pays.
// Handing a loop to polling workers is cheap, but waking a sleeping worker, or
// waiting for one that other load preempted, costs tens of microseconds: a task
// is worth it only when its own work takes several times that on one core. The
// figures: bench/notes/thread_pool.md.
//   - kMinTaskMultiplyAdds for compute loops (convolution, matrix products);
//     slower families scale it down (depthwise convolution). Case: conv_bench's
//     1x1 shapes on 1 thread.
//   - kMinTaskElements for loops that read and write each element once (copies,
//     element-wise operations, data movement). Case: thread_pool_bench
//     BM_PoolLargeLayerByWork.
//   - kMinTaskCopyElements for loops that only copy whole runs of elements
//     (memcpy: Concat, Transposes that move whole rows such as a channel
//     shuffle): lower, since a copy is fast in the core's cache and only the part
//     other cores take has to travel. Case: concat_bench BM_ConcatTwoHalves.
constexpr uint64_t kMinTaskMultiplyAdds = uint64_t{1} << 19;
constexpr uint64_t kMinTaskElements = uint64_t{1} << 16;
constexpr uint64_t kMinTaskCopyElements = uint64_t{1} << 15;

// The number of tasks a loop of `work` units is worth on `threads` threads when
// each task must carry at least minTaskWork units: between 1 and threads, 1 when
// the work is below two tasks' worth (the calling thread then runs it alone).
inline int64_t tasksForWork(int64_t threads, uint64_t work, uint64_t minTaskWork) {
    if (threads <= 1 || minTaskWork == 0) return threads < 1 ? 1 : threads;
    const uint64_t worth = work / minTaskWork;
    return worth >= static_cast<uint64_t>(threads) ? threads
                                                   : static_cast<int64_t>(worth < 2 ? 1 : worth);
}

// The number of jobs a loop of `work` units is cut into on `threads` threads when
// each job must carry at least minTaskWork units and a thread may take up to
// perThread jobs: the tasksForWork count below `threads` jobs' worth, else a whole
// multiple of the threads, up to perThread per thread. Whole multiples keep the
// threads busy to the end: 12 equal jobs on 8 threads take two rounds, 2/12 of the
// work's time, where 8 take 1/8. Jobs beyond one per thread go to the threads that
// come free first, so a worker that starts late (woken from sleep, or preempted by
// other load) finds its share taken by the others instead of holding it.
inline int64_t jobsForWork(int64_t threads, uint64_t work, uint64_t minTaskWork,
                           int64_t perThread) {
    const int64_t tasks = tasksForWork(threads, work, minTaskWork);
    if (tasks <= 1 || tasks < threads || minTaskWork == 0 || perThread <= 1) return tasks;
    const uint64_t rounds = work / minTaskWork / static_cast<uint64_t>(threads);
    return threads * static_cast<int64_t>(std::min<uint64_t>(rounds, perThread));
}

// How many pieces a loop of `work` units is cut into on `threads` threads:
// jobsForWork with kPiecesPerThread.
constexpr int64_t kPiecesPerThread = 2;
inline int64_t piecesForWork(int64_t threads, uint64_t work, uint64_t minTaskWork) {
    return jobsForWork(threads, work, minTaskWork, kPiecesPerThread);
}

// Runs body(first, last) over [begin, end) split into at most getThreadNum()
// tasks of whole grains (the last one cut at end). One thread or one chunk runs
// inline on the caller. Ranges are computed in 64 bits; grain must be >= 1
// (NodraInvalidArgument otherwise). Every submitted task has finished when this
// returns, also on error; a task's error is rethrown as a NodraException.
template <typename Body>
void parallelFor(ThreadPool& pool, int32_t begin, int32_t end, int32_t grain, const Body& body);
// The same over a 64-bit range (tensors of 2^31 elements and more); body(first, last)
// receives int64_t bounds. Pass all three numbers as int64_t.
template <typename Body>
void parallelFor(ThreadPool& pool, int64_t begin, int64_t end, int64_t grain, const Body& body);

// parallelFor for loops whose size decides whether splitting pays: each index
// costs unitWork units (elements or multiply-adds) and a task carries at least
// minTaskWork of them (kMinTaskElements, kMinTaskMultiplyAdds), so small loops run
// on the calling thread without waking the pool and large ones are cut into
// jobsForWork(getThreadNum(), ..., perThread) tasks of whole grains (at most
// perThread per thread). unitWork 0 counts as 1.
template <typename Body>
void parallelForWork(ThreadPool& pool, int64_t begin, int64_t end, int64_t grain, uint64_t unitWork,
                     uint64_t minTaskWork, const Body& body, int64_t perThread = kPiecesPerThread);

// The same loop over a type-erased body, for callers that hold their body as a
// std::function; an empty function raises std::bad_function_call at its first call.
void parallelFor(ThreadPool& pool, int32_t begin, int32_t end, int32_t grain,
                 const std::function<void(int32_t, int32_t)>& body);

// Runs body(first0, last0, first1, last1) over the rectangle [begin0, end0) x
// [begin1, end1) in tiles of whole grains, at most getThreadNum() tasks. When there
// are at least as many first-dimension chunks as threads only the first dimension
// is split; otherwise each task takes per = ceil(chunks0 * chunks1 / threads) chunks:
// a run of per chunks of the second dimension when per < chunks1 (else the whole
// second range) and ceil(per / chunks1) chunks of the first. One thread or a single
// tile runs inline; grains below 1 raise NodraInvalidArgument; an empty dimension on
// several threads calls nothing. 64-bit arithmetic as in parallelFor.
template <typename Body>
void parallelFor2D(ThreadPool& pool, int32_t begin0, int32_t end0, int32_t grain0,
                   int32_t begin1, int32_t end1, int32_t grain1, const Body& body);

// parallelFor2D for rectangles whose size decides whether splitting pays: each cell
// (one index pair) costs cellWork units (0 counts as 1) and a task carries at least
// minTaskWork of them, so a small rectangle runs as one inline call without waking
// the pool and a large one is tiled as parallelFor2D tiles it for
// tasksForWork(getThreadNum(), cells * cellWork, minTaskWork) threads. 64-bit
// bounds; an empty rectangle calls nothing; grains below 1 raise
// NodraInvalidArgument.
template <typename Body>
void parallelFor2DWork(ThreadPool& pool, int64_t begin0, int64_t end0, int64_t grain0,
                       int64_t begin1, int64_t end1, int64_t grain1, uint64_t cellWork,
                       uint64_t minTaskWork, const Body& body);

}  // namespace nodra::util

#include "util/thread_pool_inl.h"
