// The Einsum layer beside the MatMul layer on the same data, each a one-node model
// built through the graph builder, on one thread and on every thread this process
// may use:
//   attention  bhqd,bhkd->bhqk  Q, K [1,12,128,64]  (MatMul: Q x K^T, K^T given)
//   batched    bij,bjk->bik     [16,128,64] x [16,64,128]
// and a contraction that is no matrix product, abcc,cd->abd with a [16,32,48,48]
// and [48,64] (a diagonal of a), through the Einsum layer beside a plain nested
// loop over the same arrays on the calling thread.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "runtime/nodra_instance.h"
#include "util/model_format/model_reader.h"

#include "bench_support.h"

namespace {

using nodra::bench::buildModel;
using nodra::bench::inputText;
using nodra::bench::threadsOf;

using nodra::NodraInstance;

// A one-node model of two inputs; `attribute` is protobuf text ("" for none).
std::string twoInputModel(const std::string& op, const std::string& attribute,
                          const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    // The node's inputs, the two input declarations and the blob numbers used by runGraph share
    // one order: a is 0, b is 1. The output is declared by name alone, without type or shape.
    return "ir_version: 8\nopset_import { domain: \"\" version: 13 }\ngraph {\n"
           "  node { input: \"a\" input: \"b\" output: \"y\" op_type: \"" +
           op + "\" " + attribute + " }\n" + inputText("a", a) + inputText("b", b) +
           "  output { name: \"y\" }\n}\n";
}

std::string equation(const std::string& text) {
    // The text goes between the quotes as it stands, with no escaping, so an equation must not
    // hold a quote or a backslash.
    return "attribute { name: \"equation\" s: \"" + text + "\" type: STRING }";
}

// An empty list gives 1, the count of a scalar. [16,32,48,48] gives 512 * 2304 = 1179648. A
// negative dimension would wrap to a huge count.
uint64_t countOf(const std::vector<int64_t>& dims) {
    uint64_t n = 1;
    for (int64_t d : dims) n *= static_cast<uint64_t>(d);
    return n;
}

// The engine starts from the seed on each call, so equal n and seed give equal arrays. The paired
// benchmarks rely on this: they use the same seeds and so work on the same values.
std::vector<float> randomValues(uint64_t n, uint32_t seed) {
    std::vector<float> v(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
}

// [..., r, c] -> [..., c, r].
std::vector<float> transposeLast(const std::vector<float>& v, uint64_t r, uint64_t c) {
    std::vector<float> t(v.size());
    // Each step of base covers one r x c matrix, so v.size() must be a multiple of r * c, with
    // neither zero. For r = 128 and c = 64 the element (1, 2) moves from 64 + 2 = 66 to 2 * 128 +
    // 1 = 257.
    for (uint64_t base = 0; base < v.size(); base += r * c) {
        for (uint64_t i = 0; i < r; ++i) {
            for (uint64_t j = 0; j < c; ++j) t[base + j * r + i] = v[base + i * c + j];
        }
    }
    return t;
}

// flops is the work of one prediction, not of the whole run. The arrays are made by the callers
// before the loop, so neither filling nor transposing them is timed.
void runGraph(benchmark::State& state, nodra::core::Graph& graph, const std::vector<float>& a,
              const std::vector<float>& b, double flops) {
    for (auto _ : state) {
        // Both inputs are set again in each iteration so that the prediction has new data to work
        // on. The timer keeps running here, so this cost is part of the Einsum and MatMul rows
        // alike.
        graph.setInputBlobData(0, a.data(), a.size() * sizeof(float));
        graph.setInputBlobData(1, b.data(), b.size() * sizeof(float));
        graph.predict();
        benchmark::ClobberMemory();
    }
    // The counter is multiplied by the iterations and divided by the elapsed time; the factor 1e-9
    // turns operations into billions.
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

const std::vector<int64_t> kQ{1, 12, 128, 64};
const std::vector<int64_t> kKt{1, 12, 64, 128};
// Two operations, a multiply and an add, for each of the 12 * 128 * 128 * 64 index combinations:
// 25165824 per run. The leading 2.0 makes the whole product a double.
const double kAttentionFlops = 2.0 * 12 * 128 * 128 * 64;
const std::vector<int64_t> kBatchA{16, 128, 64};
const std::vector<int64_t> kBatchB{16, 64, 128};
const double kBatchFlops = 2.0 * 16 * 128 * 128 * 64;

// Args: threads (0: all).
void BM_EinsumAttention(benchmark::State& state) {
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(0)));
    // K has the same shape as Q here, because the equation names its axes as bhkd and leaves the
    // transposition to the layer.
    auto graph = buildModel(twoInputModel("Einsum", equation("bhqd,bhkd->bhqk"), kQ, kQ), instance);
    runGraph(state, *graph, randomValues(countOf(kQ), 1), randomValues(countOf(kQ), 2),
             kAttentionFlops);
}

void BM_MatMulAttention(benchmark::State& state) {
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(0)));
    auto graph = buildModel(twoInputModel("MatMul", "", kQ, kKt), instance);
    // The second input is the K of BM_EinsumAttention, from seed 2, with its last two axes swapped
    // to fit kKt. Changing a seed in only one of the two functions would end the comparison on
    // equal data.
    runGraph(state, *graph, randomValues(countOf(kQ), 1),
             transposeLast(randomValues(countOf(kQ), 2), 128, 64), kAttentionFlops);
}

void BM_EinsumBatched(benchmark::State& state) {
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(0)));
    auto graph =
        buildModel(twoInputModel("Einsum", equation("bij,bjk->bik"), kBatchA, kBatchB), instance);
    // Seeds 3 and 4 are repeated in BM_MatMulBatched. No transposition is needed there, since
    // bij,bjk->bik is already the matrix product of the last two axes.
    runGraph(state, *graph, randomValues(countOf(kBatchA), 3), randomValues(countOf(kBatchB), 4),
             kBatchFlops);
}

void BM_MatMulBatched(benchmark::State& state) {
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(0)));
    auto graph = buildModel(twoInputModel("MatMul", "", kBatchA, kBatchB), instance);
    runGraph(state, *graph, randomValues(countOf(kBatchA), 3), randomValues(countOf(kBatchB), 4),
             kBatchFlops);
}

constexpr int64_t kA = 16, kB = 32, kC = 48, kD = 64;
const std::vector<int64_t> kDiagonalA{kA, kB, kC, kC};
const std::vector<int64_t> kDiagonalB{kC, kD};
// Only the diagonal of the two c axes takes part, so kC counts once: 2 * 16 * 32 * 48 * 64 =
// 3145728 operations.
const double kDiagonalFlops = 2.0 * kA * kB * kC * kD;

void BM_EinsumDiagonalContraction(benchmark::State& state) {
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(0)));
    auto graph = buildModel(
        twoInputModel("Einsum", equation("abcc,cd->abd"), kDiagonalA, kDiagonalB), instance);
    runGraph(state, *graph, randomValues(countOf(kDiagonalA), 5),
             randomValues(countOf(kDiagonalB), 6), kDiagonalFlops);
}

// The same sum as nested loops in the kernel's order, on the calling thread.
void BM_PlainLoopDiagonalContraction(benchmark::State& state) {
    const std::vector<float> a = randomValues(countOf(kDiagonalA), 5);
    const std::vector<float> b = randomValues(countOf(kDiagonalB), 6);
    std::vector<float> y(static_cast<size_t>(kA * kB * kD));
    for (auto _ : state) {
        // i runs over the a and b axes as one, i = a * kB + b, and row is the kC x kC matrix at
        // that place.
        for (int64_t i = 0; i < kA * kB; ++i) {
            const float* row = a.data() + i * kC * kC;
            for (int64_t d = 0; d < kD; ++d) {
                float sum = 0.0f;
                // The step through row is kC + 1 = 49 floats, which keeps to the diagonal, and the
                // step through b is one row of kD. For c = 2 and d = 3 the factors are row[98] and
                // b[131].
                for (int64_t c = 0; c < kC; ++c) sum += row[c * kC + c] * b[c * kD + d];
                y[i * kD + d] = sum;
            }
        }
        // Passing the pointer out and then clobbering memory makes the compiler treat y as read,
        // so the stores, and with them the loops, are kept.
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(kDiagonalFlops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// One thread comes first, then 0, which stands for all threads. The value reaches the benchmarks
// as state.range(0).
void threads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads"});
    b->Arg(1);
    b->Arg(0);
}

// Wall time is the measure because the default CPU time covers the calling thread only and would
// miss work done on others.
BENCHMARK(BM_EinsumAttention)->Apply(threads)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatMulAttention)->Apply(threads)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EinsumBatched)->Apply(threads)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatMulBatched)->Apply(threads)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EinsumDiagonalContraction)
    ->Apply(threads)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// Registered without threads, since the function reads no argument and runs on the calling thread.
BENCHMARK(BM_PlainLoopDiagonalContraction)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
