// The graph engine's fixed cost per layer: a chain of tiny layers (Relu and Add,
// alternating, on a [1, 8] tensor) whose kernels do next to nothing, so the time per
// prediction divided by the layer count is what the engine spends around each layer
// (bookkeeping, buffer plan, thread-pool hand-off). Reported as us per layer.
// 200 layers keep all of the graph's bookkeeping in a core's L2; 4000 layers hold
// several MB of it (layers, blobs, views, buffers), which each run then reads from
// L3 as a model's runs do after its kernels have pushed it out.
// Args: layers, threads (0: every core this process may run on).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using nodra::NodraInstance;
using nodra::bench::buildModel;
using nodra::bench::inputText;
using nodra::bench::threadsOf;

// x -> Relu -> Add(., x) -> Relu -> Add(., x) ... `layers` nodes in all.
std::string chainModel(int64_t layers) {
    std::string t = "ir_version: 8\nopset_import { domain: \"\" version: 13 }\ngraph {\n";
    std::string previous = "x";
    for (int64_t i = 0; i < layers; ++i) {
        const std::string out = "t" + std::to_string(i);
        if (i % 2 == 0) {
            t += "  node { input: \"" + previous + "\" output: \"" + out +
                 "\" op_type: \"Relu\" }\n";
        } else {
            t += "  node { input: \"" + previous + "\" input: \"x\" output: \"" + out +
                 "\" op_type: \"Add\" }\n";
        }
        previous = out;
    }
    t += inputText("x", {1, 8});
    return t + "  output { name: \"" + previous + "\" }\n}\n";
}

void BM_TinyLayerChain(benchmark::State& state) {
    const int64_t layers = state.range(0);
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(1)));
    auto graph = buildModel(chainModel(layers), instance);
    const std::vector<float> x = {-1.0f, 0.5f, 2.0f, -3.0f, 4.0f, -0.25f, 0.0f, 1.0f};
    for (auto _ : state) {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        benchmark::ClobberMemory();
    }
    // Seconds per layer, printed with an SI prefix (u: microseconds).
    state.counters["s_per_layer"] = benchmark::Counter(
        static_cast<double>(layers),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TinyLayerChain)
    ->ArgNames({"layers", "threads"})
    ->Args({200, 1})
    ->Args({200, 3})
    ->Args({200, 0})
    ->Args({4000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
