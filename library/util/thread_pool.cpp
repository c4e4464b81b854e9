#include "util/thread_pool.h"

#include <sched.h>
#include <xmmintrin.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <system_error>
#include <utility>

namespace nodra::util {

namespace {

constexpr uint32_t kMaxThreadNum = 32;
// MXCSR bit 15: flush-to-zero; bit 6: denormals-are-zero.
constexpr unsigned kFlushDenormalBits = 0x8040;

bool readNumber(const std::filesystem::path& file, long long& value) {
    std::ifstream in(file);
    return static_cast<bool>(in >> value);
}

bool isCpuEntry(const std::string& name) {
    if (name.size() <= 3 || name.compare(0, 3, "cpu") != 0) return false;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// How long a task set's waiter polls for the last task of its set before sleeping
// on the condition variable (the fast path's caller polls kWorkerPollTime).
constexpr auto kPollTime = std::chrono::microseconds(50);
// How long an idle worker polls for the next loop before it sleeps. Waking a
// sleeping thread can cost as long as a whole parallel section of a small layer,
// and the gaps between a network's loops (layers that run on the caller alone,
// the caller preempted on a loaded machine) are often longer than a short poll:
// the poll outlasts them. An idle pool still sleeps 2 ms after its last loop.
// Case: thread_pool_bench after idle; bench/models on 8 threads
// (bench/notes/thread_pool.md).
constexpr auto kWorkerPollTime = std::chrono::microseconds(2000);
// How long a thread without a share of a loop by thread leaves the unclaimed
// tasks to their owners (see runIndexedTasks): a little longer than a polling
// worker takes to join a loop; a held-up owner costs the loop this much.
// Case: bench/models small_conv1d on 8 threads (bench/notes/thread_pool.md).
constexpr auto kOwnerHeadStart = std::chrono::microseconds(3);

// How long a poll checks on pause instructions alone before it also yields its
// core between rounds. The loops of a network follow each other within a few
// microseconds, and a thread inside sched_yield (several times a pause) does not
// see the next loop until it returns.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Polls `ready` with pause instructions for up to `time`; true once it holds.
// Past the first `spin` the thread yields its core between rounds, so a pool with
// more threads than free cores does not keep the thread it waits for off the
// processor.
template <typename Ready>
bool pollFor(Ready&& ready, std::chrono::microseconds time = kPollTime,
             std::chrono::microseconds spin = std::chrono::microseconds(0)) {
    const auto start = std::chrono::steady_clock::now();
    const auto spinEnd = start + std::min(time, spin);
    const auto deadline = start + time;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return ready();
        if (now >= spinEnd) std::this_thread::yield();
    }
}

// Runs fn; an error it raises is kept in `error` (a NodraException as the base
// class, so message, layer and status carry over; anything else as an internal
// error), and `lost` is set when even that cannot be stored (out of memory).
template <typename Fn>
void runCapturingError(Fn& fn, std::shared_ptr<exceptions::NodraException>& error,
                       bool& lost) noexcept {
    try {
        try {
            fn();
        } catch (const exceptions::NodraException& e) {
            error = std::make_shared<exceptions::NodraException>(e);
        } catch (...) {
            error = std::make_shared<exceptions::NodraInternalLogicError>(
                "unexpected error in sub thread.");
        }
    } catch (...) {
        lost = true;
    }
}

// The calling thread's ScopedWaitWork.
thread_local ScopedWaitWork::Work tWaitWork = nullptr;
thread_local const void* tWaitContext = nullptr;

}  // namespace

ScopedWaitWork::ScopedWaitWork(Work work, const void* context)
    : previousWork_(tWaitWork), previousContext_(tWaitContext) {
    tWaitWork = work;
    tWaitContext = context;
}

ScopedWaitWork::~ScopedWaitWork() {
    tWaitWork = previousWork_;
    tWaitContext = previousContext_;
}

// A process pinned to two cores (taskset, a container's cpuset) gets two threads,
// not one per processor of the machine, which would only make them wait for each
// other.
uint32_t ThreadPool::usableProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n > 0) return static_cast<uint32_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// ---------------------------------------------------------------------------
// TaskSet

TaskSet::TaskSet(ThreadPool* pool, bool notifyEach) : pool_(pool), notifyEach_(notifyEach) {}

void TaskSet::add(std::function<void()> fn) {
    if (pool_->getThreadNum() == 1) {
        fn();
        return;
    }
    if (pool_->unstarted_.load(std::memory_order_acquire) != 0) pool_->startPendingWorkers();
    ThreadPool::Task task{std::move(fn), shared_from_this()};
    bool wake;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex_);
        // Queue first, count second: a failed push must not leave a count that
        // wait() could never reach.
        pool_->tasks_.push_back(std::move(task));
        pool_->queued_.fetch_add(1, std::memory_order_release);
        ++submitted_;
        open_.fetch_add(1, std::memory_order_relaxed);
        wake = notifyEach_ || submitted_ == static_cast<int32_t>(pool_->getThreadNum());
    }
    if (wake) pool_->taskAvailable_.notify_all();
}

void TaskSet::drainAndWait() {
    bool firstPass = true;
    for (;;) {
        ThreadPool::Task task;
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(pool_->mutex_);
            if (!pool_->tasks_.empty()) {
                task = std::move(pool_->tasks_.front());
                pool_->tasks_.pop_front();
                pool_->queued_.fetch_sub(1, std::memory_order_relaxed);
                taken = true;
            }
        }
        if (firstPass) {
            // Tasks added below the thread count have not woken the workers yet.
            pool_->taskAvailable_.notify_all();
            firstPass = false;
        }
        if (!taken) break;
        // The task may belong to another set; it is counted there.
        task.set->runTask(std::move(task.fn));
    }
    // The workers finish the last tasks within microseconds in most sections.
    pollFor([this] { return open_.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> lock(pool_->mutex_);
    done_.wait(lock, [this] { return finished_ == submitted_; });
}

void TaskSet::wait() {
    drainAndWait();
    std::shared_ptr<exceptions::NodraException> error;
    bool lost;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex_);
        // An error belongs to the batch it came from: a set reused for another
        // batch does not report it again.
        error = std::move(error_);
        error_.reset();
        lost = errorLost_;
        errorLost_ = false;
    }
    if (error) throw exceptions::NodraException(*error);
    if (lost) throw std::bad_alloc();
}

void TaskSet::waitDiscardingErrors() noexcept {
    drainAndWait();
    std::lock_guard<std::mutex> lock(pool_->mutex_);
    error_.reset();
    errorLost_ = false;
}

void TaskSet::runTask(std::function<void()> fn) noexcept {
    std::shared_ptr<exceptions::NodraException> error;
    bool lost = false;
    runCapturingError(fn, error, lost);
    // Nothing of the task may outlive its count: the waiter can return as soon
    // as the last task is counted.
    fn = nullptr;

    std::lock_guard<std::mutex> lock(pool_->mutex_);
    if (error) error_ = std::move(error);
    if (lost) errorLost_ = true;
    ++finished_;
    open_.fetch_sub(1, std::memory_order_release);
    if (finished_ == submitted_) done_.notify_all();
}

// ---------------------------------------------------------------------------
// The fast path: one loop at a time. A thread first claims the right to run one
// task from one atomic word, then takes the task: the next in index order, or in a
// loop by thread from its own share of the loop (its slot), and from the end of
// another thread's share once its own is done.

struct ThreadPool::Indexed {
    // The loop's state in one word, so a claim is a single compare-and-swap that
    // fails when the loop has changed: generation (upper 32 bits), task count
    // (bits 16..31) and the number of claims so far (bits 0..15).
    //
    // The fields a worker needs to take and run a task share the line of this word:
    // a worker that sees the loop has them with the line it polls, and the caller
    // publishes the loop by writing one line. The task count, which every task's
    // end changes, and the pollers count have lines of their own. (With call and
    // context apart, a worker's start and the caller's join both took longer:
    // bench/notes/thread_pool.md, "loop layout".)
    alignas(64) std::atomic<uint64_t> state{0};
    // Written by the caller before the loop is published, read by a worker after
    // its claim; they cannot change before every claimed task has finished.
    void (*call)(const void*, uint32_t) = nullptr;
    const void* context = nullptr;
    // Atomic (relaxed) only so that a worker may look at them before its claim, to
    // decide whether it has a share of its own (see runIndexedTasks); what it reads
    // may then belong to the next loop, which only costs it its head start.
    std::atomic<uint32_t> slotCount{1};
    std::atomic<bool> byThread{false};
    // Tasks claimed but not finished plus tasks not yet claimed; the caller
    // returns when it reaches 0. Decremented at the end of every task, so it has a
    // line of its own.
    alignas(64) std::atomic<uint32_t> remaining{0};
    // The caller sleeps on `done` under doneMutex after it has polled in vain;
    // the thread that finishes the last task then wakes it.
    std::atomic<bool> callerAsleep{false};
    // Held by the caller of a running loop.
    alignas(64) std::atomic<bool> busy{false};
    // Workers sleeping on taskAvailable_ (changed under the pool's mutex).
    std::atomic<uint32_t> sleepers{0};
    // Workers polling for the next loop or running its tasks, and how many may
    // poll at once: the processors of the affinity mask less the caller's. A
    // worker stays counted from the start of its polling until it sleeps or runs a
    // queued task, so the loops that follow each other do not each add and remove
    // it.
    std::atomic<uint32_t> pollers{0};
    std::atomic<uint32_t> maxPollers{kMaxThreadNum};
    // In a loop by thread, thread t's share (the caller is thread 0, worker i thread
    // i): a contiguous run of the tasks, next task in the low 16 bits, end in the
    // high 16 bits. The owner takes tasks from the front, the other threads from
    // the end. Written by the caller before the loop is published, as byThread and
    // slotCount; a thread touches a slot only after a claim of the current loop,
    // and every claim is one task taken. In index order a claim is the task.
    struct alignas(64) Slot {
        std::atomic<uint32_t> range{0};
    };
    Slot slots[kMaxThreadNum];
    std::mutex doneMutex;
    std::condition_variable done;
    // The last error of the loop, under errorMutex (error path only).
    std::mutex errorMutex;
    std::shared_ptr<exceptions::NodraException> error;
    bool errorLost = false;

    // The range of requestWhenIdle: written by the thread that runs the loops
    // between them, read by the threads as they end a loop's tasks. A reader that
    // sees a generation it has not served takes data and bytes after it; one that
    // meets a range changed meanwhile only requests bytes of the next range.
    alignas(64) std::atomic<uint32_t> idleGeneration{0};
    std::atomic<const char*> idleData{nullptr};
    std::atomic<size_t> idleBytes{0};
    // The calls served by the loops' caller (thread 0), whichever thread that is:
    // touched only by the thread that holds the fast path.
    uint32_t callerIdleServed = 0;

    static constexpr uint64_t kGenerationStep = uint64_t{1} << 32;
    static uint32_t countOf(uint64_t word) { return static_cast<uint32_t>(word >> 16) & 0xFFFF; }
    static uint32_t nextOf(uint64_t word) { return static_cast<uint32_t>(word) & 0xFFFF; }
    static uint32_t generationOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
    uint32_t take(uint32_t self);
    // True when the loop runs by thread and thread `self` has no task left in its
    // own share.
    bool withoutShare(uint32_t self) const {
        if (!byThread.load(std::memory_order_relaxed)) return false;
        const uint32_t range = slots[self % slotCount.load(std::memory_order_relaxed)].range.load(
            std::memory_order_relaxed);
        return (range & 0xFFFF) >= (range >> 16);
    }
    // Waits up to kOwnerHeadStart while the loop of `word` still has tasks nobody
    // has claimed.
    void giveOwnersAHeadStart(uint64_t word) const;
    // Sequentially consistent: see the publication in runIndexed.
    bool pending() const {
        const uint64_t word = state.load(std::memory_order_seq_cst);
        return nextOf(word) < countOf(word);
    }
};

// Takes one task of the current loop for thread `self`, which holds a claim:
// the front of its own slot, else the end of the next slot that still has tasks.
// The claims never outnumber the tasks and slots only shrink, so one round over
// the slots finds a task.
uint32_t ThreadPool::Indexed::take(uint32_t self) {
    const uint32_t slotCount = this->slotCount.load(std::memory_order_relaxed);
    const uint32_t own = self % slotCount;
    uint32_t range = slots[own].range.load(std::memory_order_relaxed);
    while ((range & 0xFFFF) < (range >> 16)) {
        if (slots[own].range.compare_exchange_weak(range, range + 1, std::memory_order_relaxed)) {
            return range & 0xFFFF;
        }
    }
    for (uint32_t k = 1;; ++k) {
        Slot& slot = slots[(own + k) % slotCount];
        range = slot.range.load(std::memory_order_relaxed);
        while ((range & 0xFFFF) < (range >> 16)) {
            const uint32_t last = (range >> 16) - 1;
            if (slot.range.compare_exchange_weak(range, (last << 16) | (range & 0xFFFF),
                                                 std::memory_order_relaxed)) {
                return last;
            }
        }
    }
}

void ThreadPool::Indexed::giveOwnersAHeadStart(uint64_t word) const {
    const uint32_t generation = generationOf(word);
    const auto deadline = std::chrono::steady_clock::now() + kOwnerHeadStart;
    for (;;) {
        for (int i = 0; i < 8; ++i) {
            const uint64_t now = state.load(std::memory_order_acquire);
            if (generationOf(now) != generation || nextOf(now) >= countOf(now)) return;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

void ThreadPool::requestWhenIdle(ByteRange next) noexcept {
    Indexed& loop = *indexed_;
    loop.idleData.store(static_cast<const char*>(next.data), std::memory_order_relaxed);
    loop.idleBytes.store(next.data != nullptr ? next.bytes : 0, std::memory_order_relaxed);
    loop.idleGeneration.fetch_add(1, std::memory_order_release);
}

void ThreadPool::requestIdleShare(uint32_t self, uint32_t& done) noexcept {
    Indexed& loop = *indexed_;
    const uint32_t generation = loop.idleGeneration.load(std::memory_order_acquire);
    if (generation == done) return;
    done = generation;
    const char* data = loop.idleData.load(std::memory_order_relaxed);
    const size_t bytes = loop.idleBytes.load(std::memory_order_relaxed);
    const uint32_t threads = getThreadNum();
    if (data == nullptr || bytes == 0 || self >= threads) return;
    const size_t begin = static_cast<size_t>(uint64_t{bytes} * self / threads);
    const size_t end = static_cast<size_t>(uint64_t{bytes} * (self + 1) / threads);
    if (end > begin) requestShare(self, data + begin, end - begin);
}

void ThreadPool::requestShare(uint32_t self, const char* data, size_t bytes) noexcept {
    Indexed& loop = *indexed_;
    // A few KiB between the checks: each line a hint, and the check a load of the
    // line the thread polls anyway.
    constexpr size_t kStep = 4096;
    for (size_t at = 0; at < bytes; at += kStep) {
        if (self == 0 ? loop.remaining.load(std::memory_order_relaxed) == 0 : loop.pending()) {
            return;
        }
        prefetchBytes(data + at, std::min(kStep, bytes - at));
    }
}

bool ThreadPool::runIndexedTasks(uint32_t self) {
    Indexed& loop = *indexed_;
    bool ran = false;
    uint64_t word = loop.state.load(std::memory_order_acquire);
    // A loop by thread of fewer tasks than threads leaves some threads without a
    // share. Were they to claim at once they would take the owners' tasks, so that
    // a task ran on another thread than its part of the data did in the loops
    // before and after; they wait a moment for the owners (polling as well) first,
    // and take what is still unclaimed after it, as from an owner held up.
    if (self != 0 && Indexed::nextOf(word) < Indexed::countOf(word) && loop.withoutShare(self)) {
        loop.giveOwnersAHeadStart(word);
        word = loop.state.load(std::memory_order_acquire);
    }
    for (;;) {
        const uint32_t claim = Indexed::nextOf(word);
        if (claim >= Indexed::countOf(word)) return ran;
        if (!loop.state.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
            continue;  // word holds the current state again
        }
        const uint32_t next =
            loop.byThread.load(std::memory_order_relaxed) ? loop.take(self) : claim;
        auto task = [&loop, next] { loop.call(loop.context, next); };
        std::shared_ptr<exceptions::NodraException> error;
        bool lost = false;
        runCapturingError(task, error, lost);
        if (error || lost) {
            std::lock_guard<std::mutex> lock(loop.errorMutex);
            if (error) loop.error = std::move(error);
            if (lost) loop.errorLost = true;
        }
        ran = true;
        // Release: the caller's next loop may overwrite what this task read. The
        // last task wakes a caller that has stopped polling (see runIndexed).
        if (loop.remaining.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            loop.callerAsleep.load(std::memory_order_seq_cst)) {
            { std::lock_guard<std::mutex> lock(loop.doneMutex); }
            loop.done.notify_one();
        }
        word = loop.state.load(std::memory_order_acquire);
    }
}

bool ThreadPool::runIndexed(uint32_t count, void (*call)(const void*, uint32_t),
                            const void* context, bool byThread) {
    if (count == 0) return true;
    if (count > 0xFFFF) return false;
    Indexed& loop = *indexed_;
    if (getThreadNum() <= 1 || count == 1) {
        // Runs in order on the caller; the first error leaves at once, as the
        // one-thread path of a task set does.
        for (uint32_t i = 0; i < count; ++i) call(context, i);
        return true;
    }
    if (unstarted_.load(std::memory_order_acquire) != 0) startPendingWorkers();
    if (loop.busy.exchange(true, std::memory_order_acquire)) return false;
    loop.call = call;
    loop.context = context;
    loop.remaining.store(count, std::memory_order_relaxed);
    // By thread, thread t's share starts at task ceil(t * count / threads): with
    // fewer tasks than threads the caller owns task 0 and task i goes to thread
    // ceil(i * threads / count), the thread that starts on the same first index
    // when the loop has one task per thread (4 tasks on 8 threads: threads 0, 2, 4
    // and 6, which own tasks 0, 2, 4 and 6 of a loop of 8).
    loop.byThread.store(byThread, std::memory_order_relaxed);
    if (byThread) {
        const uint32_t threads = std::min<uint32_t>(getThreadNum(), kMaxThreadNum);
        loop.slotCount.store(threads, std::memory_order_relaxed);
        for (uint32_t t = 0; t < threads; ++t) {
            const uint32_t begin =
                static_cast<uint32_t>((uint64_t{t} * count + threads - 1) / threads);
            const uint32_t end =
                static_cast<uint32_t>((uint64_t{t + 1} * count + threads - 1) / threads);
            loop.slots[t].range.store((end << 16) | begin, std::memory_order_relaxed);
        }
    }
    const uint64_t old = loop.state.load(std::memory_order_relaxed);
    const uint64_t generation = (old & ~(Indexed::kGenerationStep - 1)) + Indexed::kGenerationStep;
    // Sequentially consistent with the sleepers count below and the workers'
    // registration before they sleep: either the worker sees the loop or the
    // caller sees the sleeper.
    loop.state.store(generation | (uint64_t{count} << 16), std::memory_order_seq_cst);
    // Workers that poll take tasks without being woken: only the tasks beyond the
    // caller's own and the pollers' need a sleeping worker each. A worker that is
    // counted as polling but stops just now checks for the loop before it sleeps,
    // and tasks nobody takes are run by the caller, so a low count only costs time.
    const uint32_t sleeping = loop.sleepers.load(std::memory_order_seq_cst);
    const uint32_t polling = loop.pollers.load(std::memory_order_seq_cst);
    const uint32_t wake = count - 1 > polling ? std::min(sleeping, count - 1 - polling) : 0;
    if (wake != 0) {
        { std::lock_guard<std::mutex> lock(mutex_); }
        // Several sleepers are woken with one call: waking them one by one keeps the
        // caller from its own task for a system call each (case: thread_pool_bench,
        // 8 threads, back-to-back empty loops that find workers asleep).
        // A worker woken beyond the tasks finds none and goes back to polling.
        if (wake == 1) {
            taskAvailable_.notify_one();
        } else {
            taskAvailable_.notify_all();
        }
    }
    runIndexedTasks(0);
    // Like every waiter the caller counts as one of the pool's threads: queued
    // tasks of task sets run here rather than wait for a worker.
    while (queued_.load(std::memory_order_acquire) != 0) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) break;
            task = std::move(tasks_.front());
            tasks_.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
        }
        task.set->runTask(std::move(task.fn));
    }
    if (tWaitWork != nullptr) {
        const ScopedWaitWork::Work work = tWaitWork;
        const void* context = tWaitContext;
        for (uint32_t step = 0; loop.remaining.load(std::memory_order_acquire) != 0; ++step) {
            if (!work(context, step)) break;
        }
    }
    requestIdleShare(0, loop.callerIdleServed);
    // The remaining tasks are running on workers. A worker preempted by other load
    // can hold its task for a scheduler slice (milliseconds), so past the polling
    // time the caller sleeps until the worker that finishes the last task wakes it.
    // The caller polls as long as an idle worker does: a layer's jobs often outlast
    // a short poll, and a sleeping caller is woken long after the last task ended.
    // Case: thread_pool_bench BM_PoolJoinAfterWorkerTasks; ResNet-50 on 8 threads
    // (bench/notes/thread_pool.md).
    if (!pollFor([&loop] { return loop.remaining.load(std::memory_order_acquire) == 0; },
                 kWorkerPollTime, kSpinTime)) {
        std::unique_lock<std::mutex> lock(loop.doneMutex);
        // Sequentially consistent with the last task's decrement and its check of
        // this flag: either that worker sees the flag or this thread sees 0.
        loop.callerAsleep.store(true, std::memory_order_seq_cst);
        loop.done.wait(lock,
                       [&loop] { return loop.remaining.load(std::memory_order_seq_cst) == 0; });
        loop.callerAsleep.store(false, std::memory_order_relaxed);
    }
    std::shared_ptr<exceptions::NodraException> error;
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(loop.errorMutex);
        error = std::move(loop.error);
        loop.error.reset();
        lost = loop.errorLost;
        loop.errorLost = false;
    }
    loop.busy.store(false, std::memory_order_release);
    if (error) throw exceptions::NodraException(*error);
    if (lost) throw std::bad_alloc();
    return true;
}

// ---------------------------------------------------------------------------
// ThreadPool

ThreadPool::ThreadPool(bool singleThread)
    : indexed_(std::make_unique<Indexed>()), singleThread_(singleThread) {
    physicalCores_ = countPhysicalCores();
    setFlushDenormals();
    stopWorkers();
}

ThreadPool::~ThreadPool() {
    stopWorkers();
}

void ThreadPool::setFlushDenormals() {
    _mm_setcsr(_mm_getcsr() | kFlushDenormalBits);
}

void ThreadPool::setThreadNum(uint32_t n) {
    if (singleThread_) {
        stopWorkers();
        threadNum_ = 1;
        return;
    }
    if (n > kMaxThreadNum) {
        // Rejected before anything changes: the pool keeps its count and its workers.
        throw exceptions::NodraInvalidArgument("Unexpected thread num.");
    }
    // Taken when the count is set: the process's affinity rarely changes after.
    const uint32_t processors = usableProcessors();
    indexed_->maxPollers.store(processors > 1 ? processors - 1 : 1, std::memory_order_relaxed);
    if (n == 0) n = processors;
    if (n == 1) {
        stopWorkers();
        threadNum_ = 1;
        return;
    }
    bool running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = workers_.size() == n - 1 || unstarted_.load(std::memory_order_relaxed) == n;
    }
    if (running) {
        threadNum_ = n;
        return;
    }
    stopWorkers();
    threadNum_ = n;
    unstarted_.store(n, std::memory_order_release);
}

void ThreadPool::startPendingWorkers() noexcept {
    // One caller starts them; another that comes meanwhile runs its loop with the
    // workers that are up so far.
    const uint32_t n = unstarted_.exchange(0, std::memory_order_acq_rel);
    if (n == 0) return;
    try {
        startWorkers(n);
    } catch (...) {
        // The workers made so far stay registered and take tasks.
    }
}

std::shared_ptr<TaskSet> ThreadPool::createTaskSet(bool notifyEach) {
    return std::make_shared<TaskSet>(this, notifyEach);
}

void ThreadPool::startWorkers(uint32_t threadCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.reserve(threadCount > 0 ? threadCount - 1 : 0);
    for (uint32_t i = 1; i < threadCount; ++i) {
        // std::thread raises std::system_error (resource_unavailable_try_again)
        // when no thread can be made; the workers started so far stay registered.
        workers_.emplace_back(&ThreadPool::workerLoop, this, i);
        workerIndex_[workers_.back().get_id()] = i;
    }
}

void ThreadPool::stopWorkers() {
    unstarted_.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (workers_.empty()) return;
        // A worker cannot join itself; refuse before anything is changed.
        if (workerIndex_.count(std::this_thread::get_id()) != 0) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        stopping_ = true;
    }
    taskAvailable_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
    workers_.clear();
    workerIndex_.clear();
}

void ThreadPool::workerLoop(uint32_t self) {
    setFlushDenormals();
    Indexed& loop = *indexed_;
    // Whether this worker is counted in loop.pollers, and whether it has just
    // come out of a sleep: then it polls yielding from the start, since the
    // workers woken together may have been put on one core, where one that spins
    // keeps the other off it (case: 8 threads, empty loops after idle;
    // bench/notes/thread_pool.md).
    bool counted = false;
    bool woken = false;
    uint32_t idleServed = 0;  // the calls of requestWhenIdle served (requestIdleShare)
    for (;;) {
        // Look for the next section's tasks for a moment before sleeping; with
        // more workers than processors, only as many poll as there are processors
        // beside the caller's, so that polling does not take the processor from a
        // thread that holds a task.
        if (!counted) {
            counted = loop.pollers.fetch_add(1, std::memory_order_seq_cst) <
                      loop.maxPollers.load(std::memory_order_relaxed);
            if (!counted) loop.pollers.fetch_sub(1, std::memory_order_seq_cst);
        }
        bool seen = false;
        if (counted) {
            seen = pollFor(
                [this, &loop] {
                    return loop.pending() || queued_.load(std::memory_order_acquire) != 0;
                },
                kWorkerPollTime, woken ? std::chrono::microseconds(0) : kSpinTime);
            woken = false;
        }
        if (runIndexedTasks(self)) {
            requestIdleShare(self, idleServed);
            continue;
        }
        // A loop was seen but the caller and the other workers claimed all of its
        // tasks first (small tasks go quickly): poll for the next one instead of
        // sleeping. The loops of a network follow each other within microseconds,
        // and a sleeping worker costs the next loop a wake-up (case: 8 threads,
        // back-to-back empty loops; when the losers slept, most of a loop's time went
        // to the caller's broadcast and the workers' futex waits).
        if (seen && queued_.load(std::memory_order_acquire) == 0) continue;
        if (counted) {
            loop.pollers.fetch_sub(1, std::memory_order_seq_cst);
            counted = false;
        }
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            loop.sleepers.fetch_add(1, std::memory_order_seq_cst);
            // Woken for a loop published after this point, the worker leaves the
            // wait and polls even when the caller and the pollers have claimed every
            // task by the time it runs: were it to sleep again at once, each
            // following loop would find it counted as asleep and spend a wake-up
            // system call on it (8 threads, back-to-back empty loops: a wake-up in
            // 2 of 3 loops).
            const uint32_t generation =
                Indexed::generationOf(loop.state.load(std::memory_order_seq_cst));
            taskAvailable_.wait(lock, [this, &loop, generation] {
                return stopping_ || !tasks_.empty() || loop.pending() ||
                       Indexed::generationOf(loop.state.load(std::memory_order_seq_cst)) !=
                           generation;
            });
            loop.sleepers.fetch_sub(1, std::memory_order_relaxed);
            woken = true;
            if (stopping_) return;
            if (tasks_.empty()) continue;  // woken for a fast-path loop
            task = std::move(tasks_.front());
            tasks_.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
        }
        task.set->runTask(std::move(task.fn));
    }
}

uint32_t ThreadPool::countPhysicalCoresIn(const std::string& cpuDir) {
    namespace fs = std::filesystem;
    std::set<std::pair<long long, long long>> cores;
    std::error_code ec;
    fs::directory_iterator it(cpuDir, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (!isCpuEntry(it->path().filename().string())) continue;
        const fs::path topology = it->path() / "topology";
        long long package = 0;
        long long core = 0;
        if (readNumber(topology / "physical_package_id", package) &&
            readNumber(topology / "core_id", core)) {
            cores.emplace(package, core);
        }
    }
    return static_cast<uint32_t>(cores.size());
}

uint32_t ThreadPool::countPhysicalCores() {
    uint32_t cores = 0;
    try {
        cores = countPhysicalCoresIn("/sys/devices/system/cpu");
    } catch (const std::exception&) {
        cores = 0;  // an unreadable topology falls back to the logical count
    }
    return cores != 0 ? cores : usableProcessors();
}

void parallelFor(ThreadPool& pool, int32_t begin, int32_t end, int32_t grain,
                 const std::function<void(int32_t, int32_t)>& body) {
    parallelFor<std::function<void(int32_t, int32_t)>>(pool, begin, end, grain, body);
}

}  // namespace nodra::util
