// CumSum of the layer over a 1x64x4096 tensor along the last axis (64 lanes of 4096)
// and the middle axis (4096 lanes of 64, spaced 4096 apart), one thread, beside a
// plain sequential loop over each lane in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "core/graph/layer/cumsum_layer.h"

namespace {

constexpr uint64_t kLanes = 64;
constexpr uint64_t kLength = 4096;

std::vector<float> input() {
    std::vector<float> values(kLanes * kLength);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : values) v = dist(rng);
    return values;
}

// Arg: axis (2: along the 4096, 1: along the 64).
void BM_CumSumLayer(benchmark::State& state) {
    const std::vector<float> in = input();
    std::vector<float> out(in.size());
    const bool last = state.range(0) == 2;
    const uint64_t n = last ? kLength : kLanes;
    const uint64_t inner = last ? 1 : kLength;
    const uint64_t blocks = last ? kLanes : 1;
    for (auto _ : state) {
        for (uint64_t b = 0; b < blocks; ++b) {
            // The layer hands lanes to its tasks in chunks of 1024.
            for (uint64_t first = 0; first < inner; first += 1024) {
                nodra::core::cumulativeSum(in.data(), out.data(), n, inner, false, false, b, first,
                                           std::min<uint64_t>(first + 1024, inner));
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(2 * in.size() * sizeof(float)));
}

void BM_SequentialLoop(benchmark::State& state) {
    const std::vector<float> in = input();
    std::vector<float> out(in.size());
    const bool last = state.range(0) == 2;
    const uint64_t n = last ? kLength : kLanes;
    const uint64_t inner = last ? 1 : kLength;
    const uint64_t blocks = last ? kLanes : 1;
    for (auto _ : state) {
        for (uint64_t b = 0; b < blocks; ++b) {
            for (uint64_t lane = 0; lane < inner; ++lane) {
                const float* s = in.data() + b * n * inner + lane;
                float* d = out.data() + b * n * inner + lane;
                float sum = 0.0f;
                for (uint64_t i = 0; i < n; ++i) {
                    sum += s[i * inner];
                    d[i * inner] = sum;
                }
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(2 * in.size() * sizeof(float)));
}

BENCHMARK(BM_CumSumLayer)->Arg(2)->Arg(1);
BENCHMARK(BM_SequentialLoop)->Arg(2)->Arg(1);

}  // namespace
