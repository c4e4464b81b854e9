// What the thread pool costs a parallel loop: handing out, running and joining an
// empty job set (one empty task per thread), the same after the workers have gone
// to sleep, and a tiny layer (a ReLU over 4096 floats, about 1 us of work) split
// over the pool the way a grain-only loop splits it and the way a loop that weighs
// its work does (it stays on the caller), and the join of a loop whose workers'
// tasks outlast the caller's own. Arguments: thread count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "util/thread_pool.h"

namespace {

using nodra::util::ThreadPool;

void setThreads(ThreadPool& pool, benchmark::State& state) {
    pool.setThreadNum(static_cast<uint32_t>(state.range(0)));
}

// One task per thread, each doing nothing: the fork/join cost of one loop.
void BM_PoolEmptyJobSet(benchmark::State& state) {
    ThreadPool pool(false);
    setThreads(pool, state);
    const auto threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        nodra::util::parallelFor(pool, 0, threads, 1, [](int32_t first, int32_t last) {
            benchmark::DoNotOptimize(first + last);
        });
    }
}

// The same loop after 5 ms without work: past the workers' 2 ms of polling they
// have gone to sleep and must be woken.
void BM_PoolEmptyJobSetAfterIdle(benchmark::State& state) {
    ThreadPool pool(false);
    setThreads(pool, state);
    const auto threads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.ResumeTiming();
        nodra::util::parallelFor(pool, 0, threads, 1, [](int32_t first, int32_t last) {
            benchmark::DoNotOptimize(first + last);
        });
    }
}

void relu(float* data, int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) data[i] = std::max(data[i], 0.0f);
}

// A tiny layer split by its grain alone (64 elements): one task per thread.
void BM_PoolTinyLayerByGrain(benchmark::State& state) {
    ThreadPool pool(false);
    setThreads(pool, state);
    std::vector<float> data(4096, -1.0f);
    float* p = data.data();
    for (auto _ : state) {
        nodra::util::parallelFor(pool, int64_t{0}, int64_t{4096}, int64_t{64},
                                 [p](int64_t first, int64_t last) { relu(p, first, last); });
        benchmark::DoNotOptimize(p);
    }
}

// The same layer weighed by its work: below two tasks of kMinTaskElements it runs
// on the caller.
void BM_PoolTinyLayerByWork(benchmark::State& state) {
    ThreadPool pool(false);
    setThreads(pool, state);
    std::vector<float> data(4096, -1.0f);
    float* p = data.data();
    for (auto _ : state) {
        nodra::util::parallelForWork(pool, 0, 4096, 64, 1, nodra::util::kMinTaskElements,
                                     [p](int64_t first, int64_t last) { relu(p, first, last); });
        benchmark::DoNotOptimize(p);
    }
}

// A loop large enough to split (1 Mi floats): what the pool gives back.
void BM_PoolLargeLayerByWork(benchmark::State& state) {
    ThreadPool pool(false);
    setThreads(pool, state);
    std::vector<float> data(1 << 20, -1.0f);
    float* p = data.data();
    const auto n = static_cast<int64_t>(data.size());
    for (auto _ : state) {
        nodra::util::parallelForWork(pool, 0, n, 64, 1, nodra::util::kMinTaskElements,
                                     [p](int64_t first, int64_t last) { relu(p, first, last); });
        benchmark::DoNotOptimize(p);
    }
}

// A loop whose workers' tasks outlast the caller's own (200 us each, about a
// ResNet-50 job on 8 threads): the caller's task waits until the workers have
// taken the others, then returns, and the caller waits for them past its own
// polling time. beyond_us is the loop's time beyond the 200 us of work: handing
// the tasks out, and learning that the last one has ended.
void BM_PoolJoinAfterWorkerTasks(benchmark::State& state) {
    ThreadPool pool(false);
    setThreads(pool, state);
    const auto threads = static_cast<int32_t>(state.range(0));
    constexpr auto kWork = std::chrono::microseconds(200);
    struct Loop {
        std::thread::id caller;
        std::atomic<int32_t> started{0};
        int32_t workers = 0;
    } loop;
    loop.caller = std::this_thread::get_id();
    loop.workers = threads - 1;
    double beyond = 0.0;
    for (auto _ : state) {
        loop.started = 0;
        const auto start = std::chrono::steady_clock::now();
        nodra::util::parallelFor(pool, 0, threads, 1, [&loop, kWork](int32_t, int32_t) {
            if (std::this_thread::get_id() == loop.caller) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (loop.started.load() < loop.workers &&
                       std::chrono::steady_clock::now() < deadline) {
                }
                return;
            }
            ++loop.started;
            const auto end = std::chrono::steady_clock::now() + kWork;
            while (std::chrono::steady_clock::now() < end) {
            }
        });
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        // On one thread the caller runs the only task, which does no work.
        beyond += threads > 1 ? took.count() - static_cast<double>(kWork.count()) : took.count();
    }
    state.counters["beyond_us"] = benchmark::Counter(beyond, benchmark::Counter::kAvgIterations);
}

#define NODRA_POOL_BENCH(fn) \
    BENCHMARK(fn)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("threads")->UseRealTime()

NODRA_POOL_BENCH(BM_PoolEmptyJobSet);
NODRA_POOL_BENCH(BM_PoolEmptyJobSetAfterIdle)->Iterations(300);
NODRA_POOL_BENCH(BM_PoolTinyLayerByGrain);
NODRA_POOL_BENCH(BM_PoolTinyLayerByWork);
NODRA_POOL_BENCH(BM_PoolLargeLayerByWork);
NODRA_POOL_BENCH(BM_PoolJoinAfterWorkerTasks);

}  // namespace
