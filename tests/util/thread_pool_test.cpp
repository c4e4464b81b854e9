#include "util/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace thread_pool_test {

using nodra::util::parallelFor;
using nodra::util::parallelFor2D;
using nodra::util::ScopedTaskSet;
using nodra::util::ThreadPool;
using namespace nodra::util::exceptions;

namespace {

std::unique_ptr<ThreadPool> makePool(uint32_t threads) {
    auto pool = std::make_unique<ThreadPool>(false);
    pool->setThreadNum(threads);
    return pool;
}

// Pins the calling thread to the first processor it may use until destroyed;
// threads it starts meanwhile (a pool's workers) inherit the one processor.
class PinnedToOneCpu {
public:
    PinnedToOneCpu() {
        ok_ = sched_getaffinity(0, sizeof(before_), &before_) == 0;
        int first = -1;
        for (int cpu = 0; ok_ && cpu < CPU_SETSIZE && first < 0; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) first = cpu;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        if (first >= 0) CPU_SET(first, &one);
        ok_ = first >= 0 && sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    ~PinnedToOneCpu() {
        if (ok_) sched_setaffinity(0, sizeof(before_), &before_);
    }
    PinnedToOneCpu(const PinnedToOneCpu&) = delete;
    PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
    bool ok() const { return ok_; }

private:
    cpu_set_t before_;
    bool ok_ = false;
};

// Busy work that keeps a task running for a while without sleeping.
uint64_t spin(uint64_t rounds) {
    volatile uint64_t x = 0;
    for (uint64_t i = 0; i < rounds; ++i) x = x + i;
    return x;
}

// Counts worker threads that have exited: set on a worker, its destructor runs
// when the thread ends.
std::atomic<int> g_exitedWorkers{0};
struct ExitMark {
    bool armed = false;
    ~ExitMark() {
        if (armed) ++g_exitedWorkers;
    }
};
thread_local ExitMark t_exitMark;

struct ThreadVisit {
    std::thread::id id;
    unsigned mxcsr;
};

// Submits one task per pool thread, each held until all have started, so every
// worker and the caller run exactly one. Returns what each task saw; marks the
// workers so that their exit is counted.
std::vector<ThreadVisit> occupyAllThreads(ThreadPool& pool) {
    const uint32_t n = pool.getThreadNum();
    const auto caller = std::this_thread::get_id();
    std::mutex m;
    std::condition_variable cv;
    uint32_t arrived = 0;
    bool timedOut = false;
    std::vector<ThreadVisit> visits;
    auto set = pool.createTaskSet();
    for (uint32_t i = 0; i < n; ++i) {
        set->add([&] {
            std::unique_lock<std::mutex> lock(m);
            visits.push_back({std::this_thread::get_id(), _mm_getcsr()});
            if (std::this_thread::get_id() != caller) t_exitMark.armed = true;
            ++arrived;
            cv.notify_all();
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == n; })) {
                timedOut = true;
            }
        });
    }
    set->wait();
    EXPECT_FALSE(timedOut) << "not every pool thread took a task";
    return visits;
}

std::set<std::thread::id> workerIds(ThreadPool& pool) {
    std::set<std::thread::id> ids;
    for (const auto& v : occupyAllThreads(pool)) {
        if (v.id != std::this_thread::get_id()) ids.insert(v.id);
    }
    return ids;
}

}  // namespace

// ---------------------------------------------------------------------------
// parallelFor

TEST(ParallelFor, SplitsRangesIntoWholeGrainsOverAtMostThreadCountTasks) {
    struct Case {
        const char* name;
        int32_t begin, end, grain;
        uint32_t threads;
        int expectTasks;      // -1: not checked
        int64_t expectLast;   // size of the last range, -1: not checked
        bool expectInline;    // one call with (begin, end) on the caller
    };
    const Case cases[] = {
        {"example", 0, 1000000, 65536, 8, 8, 82496, false},
        {"one chunk", 0, 100, 1000, 8, 1, 100, true},
        {"one thread", 0, 100000, 10, 1, 1, 100000, true},
        {"fewer chunks than threads", 0, 10, 3, 8, 4, 1, false},
        {"negative begin", -50, 50, 7, 4, 4, -1, false},
        {"grain one", 0, 33, 1, 32, 17, 1, false},
        {"top of int32", INT32_MAX - 1000, INT32_MAX, 64, 4, 4, -1, false},
        {"whole int32 range", INT32_MIN, INT32_MAX, 1 << 28, 8, 8, -1, false},
        {"grain int32 max", 0, INT32_MAX, INT32_MAX, 4, 1, INT32_MAX, true},
        {"bottom of int32", INT32_MIN, INT32_MIN + 1000, 100, 3, 3, -1, false},
        {"empty on one thread", 5, 5, 1, 1, 1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = makePool(c.threads);
        struct Call {
            int64_t first, last;
            std::thread::id thread;
        };
        std::mutex m;
        std::vector<Call> calls;
        parallelFor(*pool, c.begin, c.end, c.grain, [&](int32_t first, int32_t last) {
            std::lock_guard<std::mutex> lock(m);
            calls.push_back({first, last, std::this_thread::get_id()});
        });
        if (c.expectInline) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].first, c.begin);
            EXPECT_EQ(calls[0].last, c.end);
            EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
            continue;
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_LE(calls.size(), c.threads);
        if (c.expectTasks >= 0) {
            EXPECT_EQ(calls.size(), static_cast<size_t>(c.expectTasks));
        }
        std::sort(calls.begin(), calls.end(),
                  [](const Call& a, const Call& b) { return a.first < b.first; });
        // The ranges tile [begin, end): every index is visited exactly once.
        int64_t next = c.begin;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].first, next);
            EXPECT_GT(calls[i].last, calls[i].first);
            if (i + 1 < calls.size()) {
                EXPECT_EQ((calls[i].last - calls[i].first) % c.grain, 0);
            }
            next = calls[i].last;
        }
        EXPECT_EQ(next, c.end);
        if (c.expectLast >= 0) {
            EXPECT_EQ(calls.back().last - calls.back().first, c.expectLast);
        }
    }
}

TEST(ParallelFor, EmptyOrReversedRangeOnSeveralThreadsCallsNothing) {
    auto pool = makePool(4);
    for (auto [begin, end] : {std::pair{5, 5}, std::pair{10, 0}, std::pair{INT32_MAX, INT32_MIN}}) {
        int calls = 0;
        parallelFor(*pool, begin, end, 1, [&](int32_t, int32_t) { ++calls; });
        EXPECT_EQ(calls, 0) << begin << ".." << end;
    }
}

TEST(ParallelFor, RejectsGrainBelowOne) {
    auto pool = makePool(4);
    for (int32_t grain : {0, -1, INT32_MIN}) {
        bool called = false;
        try {
            parallelFor(*pool, 0, 100, grain, [&](int32_t, int32_t) { called = true; });
            ADD_FAILURE() << "grain " << grain << " accepted";
        } catch (const NodraInvalidArgument& e) {
            EXPECT_EQ(e.status(), -1);
        }
        EXPECT_FALSE(called);
    }
}

TEST(ParallelFor, TaskErrorReturnsOnlyAfterEveryTaskHasFinished) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        int32_t status;
        const char* text;
    };
    const Case cases[] = {
        {"engine error", [] { throw NodraInvalidLayer("conv1", "Convolution", "bad"); }, -10,
         "Layer:conv1(Convolution) Error:bad"},
        {"standard error", [] { throw std::runtime_error("x"); }, -128,
         "unexpected error in sub thread."},
        {"foreign value", [] { throw 42; }, -128, "unexpected error in sub thread."},
    };
    auto pool = makePool(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> active{0};
        std::atomic<int> entered{0};
        const auto caller = std::this_thread::get_id();
        try {
            parallelFor(*pool, 0, 4000, 1000, [&](int32_t first, int32_t) {
                ++active;
                ++entered;
                struct Leave {
                    std::atomic<int>& a;
                    ~Leave() { --a; }
                } leave{active};
                if (first == 0) c.raise();  // fails at once
                // Tasks on workers stay busy long after the failure has been
                // stored; the caller reaches its wait while they still run.
                const bool onCaller = std::this_thread::get_id() == caller;
                std::this_thread::sleep_for(std::chrono::milliseconds(onCaller ? 20 : 300));
            });
            ADD_FAILURE() << "no error";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_STREQ(e.text(), c.text);
        }
        EXPECT_EQ(active.load(), 0);
        EXPECT_EQ(entered.load(), 4);
    }
}

TEST(ParallelFor, NestedLoopsInsideTasksComplete) {
    auto pool = makePool(4);
    std::atomic<int64_t> sum{0};
    parallelFor(*pool, 0, 16, 1, [&](int32_t a, int32_t b) {
        for (int32_t outer = a; outer < b; ++outer) {
            parallelFor(*pool, 0, 1000, 10, [&](int32_t first, int32_t last) {
                int64_t local = 0;
                for (int32_t i = first; i < last; ++i) local += i;
                sum += local;
            });
        }
    });
    EXPECT_EQ(sum.load(), 16 * (999 * 1000 / 2));
}

TEST(ParallelFor, ConcurrentCallersShareOnePool) {
    auto pool = makePool(4);
    constexpr int kCallers = 4;
    constexpr int32_t kCount = 10000;
    std::vector<std::vector<int>> visits(kCallers, std::vector<int>(kCount, 0));
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                parallelFor(*pool, 0, kCount, 100, [&](int32_t first, int32_t last) {
                    for (int32_t i = first; i < last; ++i) ++visits[t][i];
                });
            }
        });
    }
    for (auto& c : callers) c.join();
    for (int t = 0; t < kCallers; ++t) {
        EXPECT_EQ(std::count(visits[t].begin(), visits[t].end(), 20), kCount) << "caller " << t;
    }
}

TEST(ParallelFor, TypeErasedBodyRunsTheSameSplit) {
    auto pool = makePool(4);
    std::mutex m;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    const std::function<void(int32_t, int32_t)> body = [&](int32_t first, int32_t last) {
        std::lock_guard<std::mutex> lock(m);
        ranges.emplace_back(first, last);
    };
    parallelFor(*pool, 0, 30, 3, body);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::pair<int32_t, int32_t>>{{0, 9}, {9, 18}, {18, 27}, {27, 30}}));

    // An empty function fails at its first call, inline or in a task.
    const std::function<void(int32_t, int32_t)> empty;
    EXPECT_THROW(parallelFor(*makePool(1), 0, 10, 1, empty), std::bad_function_call);
    try {
        parallelFor(*pool, 0, 100, 10, empty);
        ADD_FAILURE() << "no error";
    } catch (const NodraException& e) {
        EXPECT_EQ(e.status(), -128);
    }
}

TEST(ParallelFor, SixtyFourBitRanges) {
    struct Case {
        const char* name;
        int64_t begin, end, grain;
        uint32_t threads;
        int expectTasks;
    };
    const Case cases[] = {
        {"past int32", 0, int64_t{1} << 33, int64_t{1} << 30, 4, 4},
        {"uneven past int32", -5, (int64_t{3} << 31) + 7, 1000, 3, 3},
        {"whole int64 range", INT64_MIN, INT64_MAX, int64_t{1} << 62, 8, 4},
        {"whole int64 range, grain 1", INT64_MIN, INT64_MAX, 1, 5, 5},
        {"one chunk", 10, 20, INT64_MAX, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = makePool(c.threads);
        std::mutex m;
        std::vector<std::pair<int64_t, int64_t>> ranges;
        parallelFor(*pool, c.begin, c.end, c.grain, [&](int64_t first, int64_t last) {
            std::lock_guard<std::mutex> lock(m);
            ranges.emplace_back(first, last);
        });
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges.size(), static_cast<size_t>(c.expectTasks));
        int64_t next = c.begin;
        for (const auto& [first, last] : ranges) {
            EXPECT_EQ(first, next);
            EXPECT_GT(last, first);
            next = last;
        }
        EXPECT_EQ(next, c.end);
    }
}

// ---------------------------------------------------------------------------
// Loops that weigh their work

// Tasks: one below two tasks' worth, else up to the threads. Pieces: the same up
// to the threads, then one or two per thread (whole rounds of the threads), none
// below the minimum.
TEST(TasksForWork, OneTaskBelowTwoTasksWorthElseUpToTheThreadsInUpToTwoPiecesEach) {
    struct Case {
        int64_t threads;
        uint64_t work, minTaskWork;
        int64_t tasks, pieces;
    };
    const Case cases[] = {
        {8, 0, 100, 1, 1},       {8, 199, 100, 1, 1},     {8, 200, 100, 2, 2},
        {8, 799, 100, 7, 7},     {8, 800, 100, 8, 8},     {8, 1299, 100, 8, 8},
        {8, 1599, 100, 8, 8},    {8, 1600, 100, 8, 16},   {8, ~uint64_t{0}, 100, 8, 16},
        {1, 1000000, 100, 1, 1}, {0, 1000000, 100, 1, 1}, {4, 50, 0, 4, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nodra::util::tasksForWork(c.threads, c.work, c.minTaskWork), c.tasks)
            << c.threads << " threads, work " << c.work << " / " << c.minTaskWork;
        EXPECT_EQ(nodra::util::piecesForWork(c.threads, c.work, c.minTaskWork), c.pieces)
            << c.threads << " threads, work " << c.work << " / " << c.minTaskWork;
    }
}

// Job lists of up to perThread jobs per thread come in whole rounds of the threads
// once the work is worth a job per thread.
TEST(TasksForWork, JobsForWorkFillWholeRoundsOfTheThreads) {
    struct Case {
        int64_t threads;
        uint64_t work;
        int64_t perThread, jobs;
    };
    const Case cases[] = {
        {8, 150, 4, 1},   {8, 700, 4, 7},   {8, 1000, 4, 8}, {8, 2300, 4, 16}, {8, 3100, 4, 24},
        {8, 9900, 4, 32}, {6, 1300, 4, 12}, {8, 5000, 1, 8}, {8, 5000, 0, 8},  {1, 5000, 4, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nodra::util::jobsForWork(c.threads, c.work, 100, c.perThread), c.jobs)
            << c.threads << " threads, work " << c.work << ", " << c.perThread << " per thread";
    }
}

TEST(ParallelForWork, SmallWorkStaysOnTheCallerLargeWorkSplitsIntoWholeGrains) {
    struct Case {
        const char* name;
        int64_t begin, end, grain;
        uint64_t unitWork, minTaskWork;
        uint32_t threads;
        size_t expectTasks;  // 1: one inline call with (begin, end)
    };
    const Case cases[] = {
        {"below two tasks", 0, 1000, 1, 1, 600, 8, 1},
        {"unit work lifts it over", 0, 1000, 1, 2, 600, 8, 3},
        {"zero unit work counts as one", 0, 1000, 1, 0, 500, 8, 2},
        {"two pieces per thread", 0, 100000, 64, 1, 100, 4, 8},
        {"between one and two per thread: one", 0, 600, 1, 1, 100, 4, 4},
        {"capped by the chunks", 0, 100, 50, 1000, 1, 8, 2},
        {"saturated work", 0, 100, 1, ~uint64_t{0} / 2, 1000, 3, 6},
        {"one thread", 0, 1000000, 1, 1, 1, 1, 1},
        {"64-bit range", int64_t{1} << 40, (int64_t{1} << 40) + 4096, 64, 1, 1024, 8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = makePool(c.threads);
        struct Call {
            int64_t first, last;
            std::thread::id thread;
        };
        std::mutex m;
        std::vector<Call> calls;
        nodra::util::parallelForWork(*pool, c.begin, c.end, c.grain, c.unitWork, c.minTaskWork,
                                     [&](int64_t first, int64_t last) {
                                         std::lock_guard<std::mutex> lock(m);
                                         calls.push_back({first, last, std::this_thread::get_id()});
                                     });
        ASSERT_EQ(calls.size(), c.expectTasks);
        if (c.expectTasks == 1) {
            EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
        }
        std::sort(calls.begin(), calls.end(),
                  [](const Call& a, const Call& b) { return a.first < b.first; });
        int64_t next = c.begin;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].first, next);
            if (i + 1 < calls.size()) {
                EXPECT_EQ((calls[i].last - calls[i].first) % c.grain, 0);
            }
            next = calls[i].last;
        }
        EXPECT_EQ(next, c.end);
    }
    auto pool = makePool(4);
    EXPECT_THROW(nodra::util::parallelForWork(*pool, 0, 10, 0, 1, 1000, [](int64_t, int64_t) {}),
                 NodraInvalidArgument);
}

// ---------------------------------------------------------------------------
// The pool's fast path

// Many short loops back to back, of every task count up to the threads: each
// task runs exactly once per loop, also when workers claim tasks of one loop
// while the caller is already publishing the next.
TEST(RunIndexed, EveryTaskRunsOncePerLoop) {
    auto pool = makePool(4);
    struct Loop {
        std::vector<std::atomic<int>>* hits;
        static void run(const void* self, uint32_t i) {
            ++(*static_cast<const Loop*>(self)->hits)[i];
        }
    };
    for (const bool byThread : {false, true}) {
        SCOPED_TRACE(byThread ? "by thread" : "in index order");
        for (uint32_t count = 1; count <= 9; ++count) {
            std::vector<std::atomic<int>> hits(count);
            const Loop loop{&hits};
            for (int round = 0; round < 300; ++round) {
                ASSERT_TRUE(pool->runIndexed(count, &Loop::run, &loop, byThread));
            }
            for (uint32_t i = 0; i < count; ++i) {
                EXPECT_EQ(hits[i].load(), 300) << count << "/" << i;
            }
        }
    }
}

// In a loop by thread each thread starts on its own share of the tasks; a thread
// held up in a task leaves the rest of its share to the others, which take it
// once their own shares are done. The caller's first task waits for every other
// task of the loop (its share holds more than that one task on 4 threads: counts
// of 8 and 11), so the loop ends only when the workers have run the caller's
// other tasks.
TEST(RunIndexed, OthersTakeTheShareOfAThreadHeldUpInATask) {
    auto pool = makePool(4);
    struct Held {
        std::thread::id caller;
        uint32_t count = 0;
        std::atomic<uint32_t> done{0};
        std::atomic<bool> callerHeld{false};
        std::atomic<bool> timedOut{false};
        static void run(const void* self, uint32_t) {
            auto& h = *const_cast<Held*>(static_cast<const Held*>(self));
            if (std::this_thread::get_id() == h.caller && !h.callerHeld.exchange(true)) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (h.done.load() + 1 < h.count && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                if (h.done.load() + 1 < h.count) h.timedOut = true;
            }
            ++h.done;
        }
    };
    for (const uint32_t count : {8u, 11u}) {
        for (int round = 0; round < 20; ++round) {
            Held held;
            held.caller = std::this_thread::get_id();
            held.count = count;
            ASSERT_TRUE(pool->runIndexed(count, &Held::run, &held, true));
            ASSERT_FALSE(held.timedOut.load()) << count << " tasks, round " << round;
            EXPECT_EQ(held.done.load(), count);
        }
    }
}

// A loop by thread of fewer tasks than threads gives each task an owner, task 0
// the caller: run again and again, task i keeps running on one thread, where the
// threads without a task of their own would otherwise take whichever comes first.
// Each task lasts 50 us, as a layer's job does, so that a thread done with its own
// task does not take another's before its owner has started. Ownership yields to
// load (a held-up owner loses its task), so the check asks only for the one thread
// in most rounds, in one of a few attempts (other processes may hold the owners'
// processors for a while); not under the thread sanitizer, which slows the
// owners' polling past their head start (the loops still run there, for its race
// checks).
TEST(RunIndexed, FewerTasksThanThreadsKeepTheirThreads) {
#if defined(__SANITIZE_THREAD__)
    constexpr bool kOwnersInTime = false;
#else
    constexpr bool kOwnersInTime = true;
#endif
    struct Record {
        std::vector<std::thread::id>* ran;
        static void run(const void* self, uint32_t i) {
            (*static_cast<const Record*>(self)->ran)[i] = std::this_thread::get_id();
            const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (std::chrono::steady_clock::now() < end) _mm_pause();
        }
    };
    constexpr int kRounds = 400;
    constexpr int kAttempts = 5;
    const struct { uint32_t threads, count; } cases[] = {{4, 2}, {4, 3}, {8, 3}, {8, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " tasks on " << c.threads << " threads");
        auto pool = makePool(c.threads);
        std::vector<std::thread::id> ran(c.count);
        const Record record{&ran};
        // The fewest rounds any task of an attempt kept to its most frequent thread
        // (task 0: to the caller), the best attempt's.
        int kept = 0;
        for (int attempt = 0; attempt < kAttempts && kept < kRounds / 2; ++attempt) {
            std::vector<std::map<std::thread::id, int>> runsOn(c.count);
            for (int round = 0; round < kRounds; ++round) {
                ASSERT_TRUE(pool->runIndexed(c.count, &Record::run, &record, true));
                for (uint32_t i = 0; i < c.count; ++i) ++runsOn[i][ran[i]];
            }
            int least = runsOn[0][std::this_thread::get_id()];
            for (uint32_t i = 1; i < c.count; ++i) {
                int most = 0;
                for (const auto& entry : runsOn[i]) most = std::max(most, entry.second);
                least = std::min(least, most);
            }
            kept = std::max(kept, least);
        }
        // With fewer processors than twice the threads, the owners wait for a
        // processor more often than not; the loops still ran.
        if (kOwnersInTime && std::thread::hardware_concurrency() >= 2 * c.threads) {
            EXPECT_GE(kept, kRounds / 2);
        }
    }
}

// After the workers have gone to sleep, a loop wakes as many as it has tasks:
// tasks that wait for each other all run at the same time. Also with more
// threads than processors, where only some workers poll and the loop must wake
// sleepers for the tasks the pollers cannot take.
TEST(RunIndexed, WakesSleepingWorkers) {
    for (const bool oneCpu : {false, true}) {
        SCOPED_TRACE(oneCpu ? "pinned to one processor" : "all processors");
        std::optional<PinnedToOneCpu> pinned;
        if (oneCpu) {
            pinned.emplace();
            ASSERT_TRUE(pinned->ok());
        }
        auto pool = makePool(4);
        struct Gather {
            std::mutex m;
            std::condition_variable cv;
            uint32_t arrived = 0;
            bool timedOut = false;
            static void run(const void* self, uint32_t) {
                auto& g = *const_cast<Gather*>(static_cast<const Gather*>(self));
                std::unique_lock<std::mutex> lock(g.m);
                ++g.arrived;
                g.cv.notify_all();
                if (!g.cv.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return g.arrived >= 4; })) {
                    g.timedOut = true;
                }
            }
        };
        // Right after a loop the workers still poll; 20 ms later they sleep.
        for (const int idleMs : {0, 20, 0, 20}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
            Gather gather;
            ASSERT_TRUE(pool->runIndexed(4, &Gather::run, &gather));
            EXPECT_FALSE(gather.timedOut) << "after " << idleMs << " ms idle";
        }
    }
}

// A caller whose own task is done early stops polling and sleeps; the worker
// that finishes the last task wakes it, and it returns only after every task
// has finished.
TEST(RunIndexed, CallerWaitingForASlowTaskIsWokenWhenItEnds) {
    auto pool = makePool(2);
    struct Slow {
        std::thread::id caller;
        std::atomic<bool> started{false};
        std::atomic<int> onWorkers{0};
        std::atomic<int> finished{0};
        std::atomic<bool> timedOut{false};
        static void run(const void* self, uint32_t) {
            auto& s = *const_cast<Slow*>(static_cast<const Slow*>(self));
            if (std::this_thread::get_id() == s.caller) {
                // Leaves the other task to a worker.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!s.started.load() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                if (!s.started.load()) s.timedOut = true;
                return;
            }
            ++s.onWorkers;
            s.started = true;
            // Well past the caller's polling time (2 ms).
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++s.finished;
        }
    };
    for (int round = 0; round < 5; ++round) {
        Slow slow;
        slow.caller = std::this_thread::get_id();
        ASSERT_TRUE(pool->runIndexed(2, &Slow::run, &slow));
        ASSERT_FALSE(slow.timedOut.load()) << "round " << round;
        EXPECT_EQ(slow.finished.load(), slow.onWorkers.load()) << "round " << round;
    }
}

// One loop of two tasks on a pool of 2 threads whose worker task is held until
// `release` holds (or 20 s pass), while the caller's own task returns once the
// worker has started: the caller is then left waiting for the worker.
template <typename Release>
void runWithHeldWorker(ThreadPool& pool, Release release) {
    struct Held {
        std::thread::id caller;
        Release* release;
        std::atomic<bool> started{false};
        static void run(const void* self, uint32_t) {
            auto& h = *const_cast<Held*>(static_cast<const Held*>(self));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            if (std::this_thread::get_id() == h.caller) {
                while (!h.started.load() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
                return;
            }
            h.started = true;
            while (!(*h.release)() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        }
    };
    Held held;
    held.caller = std::this_thread::get_id();
    held.release = &release;
    ASSERT_TRUE(pool.runIndexed(2, &Held::run, &held));
    EXPECT_TRUE(held.started.load()) << "the worker took no task";
}

// The wait work of the thread that runs a loop is called step by step while a
// worker still holds a task, until a step answers false; it belongs to the scope
// (nested scopes put back the one before) and to the thread that set it.
TEST(RunIndexed, WaitWorkRunsStepsWhileWorkersHoldTasks) {
    auto pool = makePool(2);
    struct Steps {
        uint32_t last;
        std::vector<uint32_t> seen;
        std::atomic<uint32_t> calls{0};
        static bool step(const void* self, uint32_t step) noexcept {
            auto& s = *const_cast<Steps*>(static_cast<const Steps*>(self));
            s.seen.push_back(step);
            ++s.calls;
            return step < s.last;
        }
    };
    // Releases the worker's task 5 ms after the loop starts.
    const auto after5ms = [] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        return [end] { return std::chrono::steady_clock::now() >= end; };
    };
    // Releases it once `calls` has reached `count`, or after 1 s if it never does:
    // the loop's steps are then counted whatever the time the waiting thread gets
    // on a loaded machine, and a missing step fails the check below, not a hang.
    const auto afterCalls = [](const std::atomic<uint32_t>& calls, uint32_t count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return [&calls, count, end] {
            return calls.load() >= count || std::chrono::steady_clock::now() >= end;
        };
    };
    Steps outer{3};
    {
        const nodra::util::ScopedWaitWork scope(&Steps::step, &outer);
        // The worker's task ends only once the work's last step has run.
        runWithHeldWorker(*pool, [&] { return outer.calls.load() >= 4; });
        EXPECT_EQ(outer.seen, std::vector<uint32_t>({0, 1, 2, 3}));

        Steps inner{0};
        {
            const nodra::util::ScopedWaitWork nested(&Steps::step, &inner);
            runWithHeldWorker(*pool, afterCalls(inner.calls, 1));
        }
        EXPECT_EQ(inner.seen, std::vector<uint32_t>({0}));

        // Another thread's loop on the same pool leaves this thread's work alone.
        std::thread other([&] { runWithHeldWorker(*pool, after5ms()); });
        other.join();
        EXPECT_EQ(outer.calls.load(), 4u);

        runWithHeldWorker(*pool, afterCalls(outer.calls, 8));
        EXPECT_EQ(outer.calls.load(), 8u) << "the nested scope did not put back the outer work";
    }
    runWithHeldWorker(*pool, after5ms());
    EXPECT_EQ(outer.calls.load(), 8u) << "work called after its scope ended";
}

// The bytes given to requestWhenIdle: each thread that ends its tasks of a loop
// requests its own share (the t-th of the thread count's contiguous pieces), once
// for each call, nothing after an empty range; a later range is served anew.
class RecordingPool : public ThreadPool {
public:
    RecordingPool() : ThreadPool(false) {}
    // The workers stop before the record goes: they call requestShare.
    ~RecordingPool() override { setThreadNum(1); }
    struct Request {
        uint32_t self;
        const char* data;
        size_t bytes;
    };
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

protected:
    void requestShare(uint32_t self, const char* data, size_t bytes) noexcept override {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({self, data, bytes});
    }

private:
    std::mutex mutex_;
    std::vector<Request> requests_;
};

TEST(RunIndexed, ThreadsRequestTheirSharesOfTheNextBytesOnce) {
    constexpr uint32_t kThreads = 4;
    RecordingPool pool;
    pool.setThreadNum(kThreads);
    // Tasks long enough that every worker claims its own by thread.
    const auto task = [](const void*, uint32_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    const auto loop = [&] { ASSERT_TRUE(pool.runIndexed(2 * kThreads, task, nullptr, true)); };
    // The workers record after the caller's loop has returned.
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    const auto check = [&](const std::vector<RecordingPool::Request>& got, const char* base,
                           size_t bytes) {
        ASSERT_FALSE(got.empty());
        std::set<uint32_t> threads;
        bool caller = false;
        for (const RecordingPool::Request& r : got) {
            ASSERT_LT(r.self, kThreads);
            EXPECT_TRUE(threads.insert(r.self).second) << "thread " << r.self << " twice";
            const size_t begin = bytes * r.self / kThreads;
            const size_t end = bytes * (r.self + 1) / kThreads;
            EXPECT_EQ(r.data, base + begin) << "thread " << r.self;
            EXPECT_EQ(r.bytes, end - begin) << "thread " << r.self;
            caller = caller || r.self == 0;
        }
        EXPECT_TRUE(caller) << "the caller requested nothing";
    };

    std::vector<char> first(10007);
    loop();  // nothing asked for yet
    settle();
    EXPECT_TRUE(pool.requests().empty());

    pool.requestWhenIdle({first.data(), first.size()});
    loop();
    loop();  // the same range again: served once
    settle();
    const std::vector<RecordingPool::Request> once = pool.requests();
    check(once, first.data(), first.size());

    pool.requestWhenIdle({});
    loop();
    settle();
    EXPECT_EQ(pool.requests().size(), once.size()) << "an empty range was requested";

    std::vector<char> second(4096);
    pool.requestWhenIdle({second.data(), second.size()});
    loop();
    settle();
    const std::vector<RecordingPool::Request> all = pool.requests();
    ASSERT_GT(all.size(), once.size());
    check({all.begin() + static_cast<std::ptrdiff_t>(once.size()), all.end()}, second.data(),
          second.size());
}

// A loop started from inside a task finds the fast path taken and is refused
// (the caller falls back to a task set); errors of tasks reach the caller after
// every task has finished, and the fast path is free again afterwards.
TEST(RunIndexed, NestedLoopIsRefusedAndErrorsReachTheCaller) {
    auto pool = makePool(4);
    struct Outer {
        ThreadPool* pool;
        std::atomic<int> refused{0};
        std::atomic<int> finished{0};
        static void inner(const void*, uint32_t) {}
        static void run(const void* self, uint32_t i) {
            auto& o = *const_cast<Outer*>(static_cast<const Outer*>(self));
            if (!o.pool->runIndexed(2, &Outer::inner, nullptr)) ++o.refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++o.finished;
            if (i == 1) throw NodraInvalidLayer("l", "T", "bad");
        }
    };
    Outer outer{pool.get()};
    try {
        pool->runIndexed(3, &Outer::run, &outer);
        ADD_FAILURE() << "no error";
    } catch (const NodraException& e) {
        EXPECT_STREQ(e.text(), "Layer:l(T) Error:bad");
    }
    EXPECT_EQ(outer.refused.load(), 3);
    EXPECT_EQ(outer.finished.load(), 3);
    EXPECT_TRUE(pool->runIndexed(2, &Outer::inner, nullptr));
}

TEST(ParallelFor2D, TilesCoverTheRectangleOnce) {
    struct Tile {
        int32_t b0, e0, b1, e1;
        bool operator<(const Tile& o) const {
            return std::tie(b0, e0, b1, e1) < std::tie(o.b0, o.e0, o.b1, o.e1);
        }
        bool operator==(const Tile& o) const {
            return std::tie(b0, e0, b1, e1) == std::tie(o.b0, o.e0, o.b1, o.e1);
        }
    };
    struct Case {
        const char* name;
        int32_t begin0, end0, grain0, begin1, end1, grain1;
        uint32_t threads;
        std::vector<Tile> expect;  // empty: only coverage is checked
    };
    const Case cases[] = {
        // 8 x 5 chunks on 4 threads: the first dimension alone, two chunks per task.
        {"first dimension only", 0, 8, 1, 0, 5, 1, 4,
         {{0, 2, 0, 5}, {2, 4, 0, 5}, {4, 6, 0, 5}, {6, 8, 0, 5}}},
        // 2 x 6 chunks: three chunks per task, step1 = 3 grains, step0 = 1 grain.
        {"both dimensions", 0, 4, 2, 0, 12, 2, 4,
         {{0, 2, 0, 6}, {0, 2, 6, 12}, {2, 4, 0, 6}, {2, 4, 6, 12}}},
        {"one thread inline", 3, 9, 2, -4, 4, 3, 1, {{3, 9, -4, 4}}},
        {"one tile inline", 0, 5, 10, 0, 7, 10, 8, {{0, 5, 0, 7}}},
        {"uneven", -7, 13, 3, 5, 22, 4, 3, {}},
        {"wide second", 0, 2, 1, 0, 1000, 7, 8, {}},
        {"top of int32", INT32_MAX - 100, INT32_MAX, 9, INT32_MIN, INT32_MIN + 50, 4, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = makePool(c.threads);
        std::mutex m;
        std::vector<Tile> tiles;
        parallelFor2D(*pool, c.begin0, c.end0, c.grain0, c.begin1, c.end1, c.grain1,
                      [&](int32_t b0, int32_t e0, int32_t b1, int32_t e1) {
                          std::lock_guard<std::mutex> lock(m);
                          tiles.push_back({b0, e0, b1, e1});
                      });
        std::sort(tiles.begin(), tiles.end());
        EXPECT_LE(tiles.size(), c.threads);
        if (!c.expect.empty()) {
            EXPECT_EQ(tiles, c.expect);
        }
        // Every cell lies in exactly one tile.
        int64_t area = 0;
        for (const Tile& t : tiles) {
            EXPECT_GE(t.b0, c.begin0);
            EXPECT_LE(t.e0, c.end0);
            EXPECT_GE(t.b1, c.begin1);
            EXPECT_LE(t.e1, c.end1);
            area += int64_t{t.e0 - t.b0} * (int64_t{t.e1} - t.b1);
            for (const Tile& u : tiles) {
                if (&t == &u) continue;
                const bool apart = t.e0 <= u.b0 || u.e0 <= t.b0 || t.e1 <= u.b1 || u.e1 <= t.b1;
                EXPECT_TRUE(apart);
            }
        }
        EXPECT_EQ(area, (int64_t{c.end0} - c.begin0) * (int64_t{c.end1} - c.begin1));
    }
}

TEST(ParallelFor2D, EmptyGrainAndErrors) {
    auto pool = makePool(4);
    int calls = 0;
    parallelFor2D(*pool, 0, 0, 1, 0, 10, 1, [&](int32_t, int32_t, int32_t, int32_t) { ++calls; });
    parallelFor2D(*pool, 0, 10, 1, 5, 5, 1, [&](int32_t, int32_t, int32_t, int32_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_THROW(parallelFor2D(*pool, 0, 10, 0, 0, 10, 1,
                               [&](int32_t, int32_t, int32_t, int32_t) { ++calls; }),
                 NodraInvalidArgument);
    EXPECT_THROW(parallelFor2D(*pool, 0, 10, 1, 0, 10, -3,
                               [&](int32_t, int32_t, int32_t, int32_t) { ++calls; }),
                 NodraInvalidArgument);
    EXPECT_EQ(calls, 0);
    try {
        parallelFor2D(*pool, 0, 8, 1, 0, 8, 1, [](int32_t b0, int32_t, int32_t, int32_t) {
            if (b0 == 4) throw NodraInvalidLayer("tile failed");
        });
        ADD_FAILURE() << "no error";
    } catch (const NodraException& e) {
        EXPECT_STREQ(e.text(), "tile failed");
    }
}

// The rectangle weighs its cells: below two minimum tasks one inline call takes
// it all; above, it is tiled as parallelFor2D tiles it for the tasks it is worth.
TEST(ParallelFor2DWork, SmallRectanglesStayOnTheCallerLargeOnesTileForTheirWork) {
    struct Tile {
        int64_t b0, e0, b1, e1;
        bool operator<(const Tile& o) const {
            return std::tie(b0, e0, b1, e1) < std::tie(o.b0, o.e0, o.b1, o.e1);
        }
        bool operator==(const Tile& o) const {
            return std::tie(b0, e0, b1, e1) == std::tie(o.b0, o.e0, o.b1, o.e1);
        }
    };
    constexpr int64_t kFar = int64_t{1} << 40;
    struct Case {
        const char* name;
        int64_t begin0, end0, begin1, end1;
        uint64_t cellWork, minTaskWork;
        uint32_t threads;
        std::vector<Tile> expect;  // one tile: an inline call on the caller
    };
    const Case cases[] = {
        // 24 cells of 10: 240, below two tasks of 200.
        {"below two tasks", 0, 4, 0, 6, 10, 200, 8, {{0, 4, 0, 6}}},
        {"one thread", 0, 100, 0, 100, 1000, 1, 1, {{0, 100, 0, 100}}},
        // 300 on 8 threads: three tasks, one row each.
        {"capped at the work",
         0,
         3,
         0,
         100,
         1,
         100,
         8,
         {{0, 1, 0, 100}, {1, 2, 0, 100}, {2, 3, 0, 100}}},
        {"zero work counts as one",
         0,
         3,
         0,
         100,
         0,
         100,
         8,
         {{0, 1, 0, 100}, {1, 2, 0, 100}, {2, 3, 0, 100}}},
        // 1600 on 8 threads: four tasks over 2 x 8 cells, half rows.
        {"both dimensions",
         0,
         2,
         0,
         8,
         100,
         400,
         8,
         {{0, 1, 0, 4}, {0, 1, 4, 8}, {1, 2, 0, 4}, {1, 2, 4, 8}}},
        // 64-bit bounds, saturated work: the pool's 4 threads.
        {"64-bit, capped at the threads",
         kFar,
         kFar + 8,
         -2,
         0,
         ~uint64_t{0} / 3,
         1,
         4,
         {{kFar, kFar + 2, -2, 0},
          {kFar + 2, kFar + 4, -2, 0},
          {kFar + 4, kFar + 6, -2, 0},
          {kFar + 6, kFar + 8, -2, 0}}},
        {"empty", 0, 0, 0, 5, 1000, 1, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = makePool(c.threads);
        std::mutex m;
        std::vector<Tile> tiles;
        std::vector<std::thread::id> threads;
        nodra::util::parallelFor2DWork(*pool, c.begin0, c.end0, 1, c.begin1, c.end1, 1, c.cellWork,
                                       c.minTaskWork,
                                       [&](int64_t b0, int64_t e0, int64_t b1, int64_t e1) {
                                           std::lock_guard<std::mutex> lock(m);
                                           tiles.push_back({b0, e0, b1, e1});
                                           threads.push_back(std::this_thread::get_id());
                                       });
        std::sort(tiles.begin(), tiles.end());
        EXPECT_EQ(tiles, c.expect);
        if (c.expect.size() == 1) {
            EXPECT_EQ(threads[0], std::this_thread::get_id());
        }
    }
    auto pool = makePool(4);
    EXPECT_THROW(nodra::util::parallelFor2DWork(*pool, 0, 10, 0, 0, 10, 1, 1, 1,
                                                [](int64_t, int64_t, int64_t, int64_t) {}),
                 NodraInvalidArgument);
}

// ---------------------------------------------------------------------------
// TaskSet

TEST(TaskSet, OneThreadRunsEachTaskInsideAdd) {
    auto pool = makePool(1);
    auto set = pool->createTaskSet();
    bool ran = false;
    set->add([&] { ran = true; });
    EXPECT_TRUE(ran);
    // The exception keeps its class: it never went through the set.
    EXPECT_THROW(set->add([] { throw NodraInvalidLayer("m"); }), NodraInvalidLayer);
    EXPECT_NO_THROW(set->wait());
}

TEST(TaskSet, FewerTasksThanThreadsComplete) {
    auto pool = makePool(8);
    for (int tasks : {1, 3, 7}) {
        auto set = pool->createTaskSet();
        std::atomic<int> ran{0};
        for (int i = 0; i < tasks; ++i) set->add([&] { ++ran; });
        set->wait();
        EXPECT_EQ(ran.load(), tasks);
    }
}

TEST(TaskSet, ReusedSetReportsTheErrorsOfEachBatchOnce) {
    auto pool = makePool(2);
    auto set = pool->createTaskSet();
    auto statusOfWait = [&]() -> std::optional<int32_t> {
        try {
            set->wait();
        } catch (const NodraException& e) {
            return e.status();
        }
        return std::nullopt;
    };
    set->add([] { throw NodraInvalidLayer("m"); });
    EXPECT_EQ(statusOfWait(), -10);
    set->add([] {});
    EXPECT_EQ(statusOfWait(), std::nullopt);
    set->add([] { throw std::logic_error("x"); });
    EXPECT_EQ(statusOfWait(), -128);
}

TEST(TaskSet, TwoFailingTasksReportOneOfTheirErrors) {
    auto pool = makePool(2);
    auto set = pool->createTaskSet();
    set->add([] { throw NodraInvalidLayer("invalid"); });
    set->add([] { throw std::runtime_error("x"); });
    try {
        set->wait();
        ADD_FAILURE() << "no error";
    } catch (const NodraException& e) {
        if (e.status() == -10) {
            EXPECT_STREQ(e.text(), "invalid");
        } else {
            EXPECT_EQ(e.status(), -128);
            EXPECT_STREQ(e.text(), "unexpected error in sub thread.");
        }
    }
}

TEST(TaskSet, ScopeLeftByExceptionWaitsForItsTasks) {
    auto pool = makePool(4);
    std::atomic<int> finished{0};
    try {
        ScopedTaskSet tasks(pool->createTaskSet());
        for (int i = 0; i < 8; ++i) {
            tasks.add([&] {
                spin(1000000);
                ++finished;
            });
        }
        throw std::runtime_error("caller failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(finished.load(), 8);
}

// ---------------------------------------------------------------------------
// ThreadPool

TEST(ThreadPool, SetThreadNumAcceptsZeroToThirtyTwo) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    const auto usable = static_cast<uint32_t>(CPU_COUNT(&allowed));
    const struct {
        uint32_t n;
        uint32_t expect;
    } cases[] = {{0, usable}, {1, 1}, {2, 2}, {32, 32}};
    for (const auto& c : cases) {
        auto pool = makePool(c.n);
        EXPECT_EQ(pool->getThreadNum(), c.expect) << "n = " << c.n;
        EXPECT_EQ(workerIds(*pool).size(), c.expect - 1) << "n = " << c.n;
    }
}

// Zero threads means the processors the process may use, not all of the machine's.
TEST(ThreadPool, ZeroThreadsFollowsTheAllowedProcessors) {
    uint32_t threads = 0;
    {
        PinnedToOneCpu pinned;
        ASSERT_TRUE(pinned.ok());
        threads = makePool(0)->getThreadNum();
    }
    EXPECT_EQ(threads, 1u);
}

TEST(ThreadPool, RejectedThreadNumKeepsCountAndWorkers) {
    auto pool = makePool(4);
    const auto before = workerIds(*pool);
    for (uint32_t n : {33u, 1000u, UINT32_MAX}) {
        try {
            pool->setThreadNum(n);
            ADD_FAILURE() << n << " accepted";
        } catch (const NodraInvalidArgument& e) {
            EXPECT_EQ(e.status(), -1);
            EXPECT_STREQ(e.what(), "Unexpected thread num.");
        }
        EXPECT_EQ(pool->getThreadNum(), 4u);
    }
    EXPECT_EQ(workerIds(*pool), before);
}

TEST(ThreadPool, SingleThreadPoolStaysAtOne) {
    ThreadPool pool(true);
    pool.setThreadNum(8);
    EXPECT_EQ(pool.getThreadNum(), 1u);
}

TEST(ThreadPool, SameCountTwiceKeepsTheWorkers) {
    auto pool = makePool(4);
    const auto before = workerIds(*pool);
    ASSERT_EQ(before.size(), 3u);
    pool->setThreadNum(4);
    EXPECT_EQ(workerIds(*pool), before);
}

TEST(ThreadPool, StoppingAndDestructionJoinEveryWorker) {
    auto pool = makePool(5);
    workerIds(*pool);
    const int base = g_exitedWorkers.load();
    pool->setThreadNum(1);
    EXPECT_EQ(g_exitedWorkers.load(), base + 4);
    pool->setThreadNum(3);
    workerIds(*pool);
    pool.reset();
    EXPECT_EQ(g_exitedWorkers.load(), base + 6);
}

// The workers start with the first loop or task set that hands tasks to them:
// a pool whose loops all stay on the caller adds no thread to the process, and a
// count changed before any loop starts the last count's workers only.
TEST(ThreadPool, WorkersStartWithTheFirstWorkThatSplits) {
    // The process's threads once the count holds still: a joined worker can stay
    // listed for a moment while the kernel finishes its exit.
    const auto processThreads = [] {
        namespace fs = std::filesystem;
        const auto count = [] {
            size_t n = 0;
            for (auto it = fs::directory_iterator("/proc/self/task");
                 it != fs::directory_iterator(); ++it) {
                ++n;
            }
            return n;
        };
        size_t last = count();
        for (int round = 0; round < 400; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const size_t now = count();
            if (now == last) break;
            last = now;
        }
        return last;
    };
    // A tool's own thread that starts with the process's second thread (the
    // thread sanitizer's) is started here, before anything is counted.
    std::thread([] {}).join();
    const auto noop = [](const void*, uint32_t) {};
    const struct {
        const char* first;
        std::function<void(ThreadPool&)> use;
        size_t started;
    } cases[] = {
        {"one-task loop", [&](ThreadPool& p) { EXPECT_TRUE(p.runIndexed(1, noop, nullptr)); }, 0},
        {"loop below two tasks' worth",
         [](ThreadPool& p) {
             nodra::util::parallelForWork(p, int64_t{0}, int64_t{64}, int64_t{1}, 1,
                                          nodra::util::kMinTaskElements, [](int64_t, int64_t) {});
         },
         0},
        {"loop of four tasks", [&](ThreadPool& p) { EXPECT_TRUE(p.runIndexed(4, noop, nullptr)); },
         3},
        {"task set", [](ThreadPool& p) { workerIds(p); }, 3},
    };
    for (const auto& c : cases) {
        const size_t before = processThreads();
        auto pool = makePool(4);
        pool->setThreadNum(4);
        EXPECT_EQ(processThreads(), before) << c.first;
        c.use(*pool);
        EXPECT_EQ(processThreads(), before + c.started) << c.first;
        pool.reset();
        EXPECT_EQ(processThreads(), before) << c.first;
    }
    const size_t before = processThreads();
    auto pool = makePool(6);
    pool->setThreadNum(2);
    EXPECT_EQ(processThreads(), before);
    EXPECT_EQ(workerIds(*pool).size(), 1u);
    EXPECT_EQ(processThreads(), before + 1);
}

TEST(ThreadPool, SetsFlushToZeroOnCreatorAndWorkersKeepingOtherBits) {
    // Rounding toward zero (bits 13-14) marks bits that must survive. The
    // exception flags (bits 0-5) are sticky results of arithmetic, not compared.
    constexpr unsigned kStart = 0x1F80 | 0x6000;
    constexpr unsigned kExpect = kStart | 0x8040;
    constexpr unsigned kFlags = 0x3F;
    std::thread([&] {
        _mm_setcsr(kStart);
        ThreadPool pool(false);
        EXPECT_EQ(_mm_getcsr() & ~kFlags, kExpect);
        // Workers start from the creator's state; clear its bits to see theirs set.
        _mm_setcsr(kStart);
        pool.setThreadNum(4);
        int workers = 0;
        for (const auto& v : occupyAllThreads(pool)) {
            if (v.id == std::this_thread::get_id()) continue;
            ++workers;
            EXPECT_EQ(v.mxcsr & ~kFlags, kExpect);
        }
        EXPECT_EQ(workers, 3);
        _mm_setcsr(0x1F80);
    }).join();
}

TEST(ThreadPool, CountsDistinctPackageCorePairs) {
    namespace fs = std::filesystem;
    struct Cpu {
        const char* entry;
        int package;  // -1: no topology files
        int core;
    };
    struct Case {
        const char* name;
        std::vector<Cpu> cpus;
        uint32_t expect;
    };
    const Case cases[] = {
        {"hyperthread siblings",
         {{"cpu0", 0, 0}, {"cpu1", 0, 0}, {"cpu2", 0, 1}, {"cpu3", 0, 1}},
         2},
        {"same core id on two packages", {{"cpu0", 0, 0}, {"cpu1", 1, 0}}, 2},
        {"other entries ignored", {{"cpu0", 0, 0}, {"cpufreq", 0, 5}, {"cpuX", 0, 6}}, 1},
        {"cpu without topology", {{"cpu0", 0, 3}, {"cpu1", -1, 0}}, 1},
        {"nothing readable", {{"cpu0", -1, 0}}, 0},
    };
    const fs::path root = fs::path(testing::TempDir()) / "nodra_cpu_topology";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        for (const auto& cpu : c.cpus) {
            const fs::path topology = root / cpu.entry / "topology";
            fs::create_directories(topology);
            if (cpu.package < 0) continue;
            std::ofstream(topology / "physical_package_id") << cpu.package << "\n";
            std::ofstream(topology / "core_id") << cpu.core << "\n";
        }
        EXPECT_EQ(ThreadPool::countPhysicalCoresIn(root.string()), c.expect);
    }
    fs::remove_all(root);
    EXPECT_EQ(ThreadPool::countPhysicalCoresIn((root / "missing").string()), 0u);
    EXPECT_GE(ThreadPool(false).getPhysicalCores(), 1u);
}

}  // namespace thread_pool_test
