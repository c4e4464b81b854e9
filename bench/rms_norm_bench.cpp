// Root-mean-square normalization of a 1x512x4096 tensor over its last axis, opened
// through the C interface from the written-out chain (Relu, then x * x, ReduceMean,
// + eps, Sqrt, 1 / root, x * that) with the fusion passes on (one fused layer after
// the Relu) and off (the chain through the engine), side by side in one run, on one
// thread and on every hardware thread. A model of the Relu alone measures what both
// share (the Relu, copying the input in and the output out): the layer's time and
// the chain's are each run's time less that one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "nodra/nodra.h"

namespace {

// Arguments: model (0 the chain unfused, 1 the chain fused, 2 the Relu alone),
// worker threads.
void BM_RmsNorm(benchmark::State& state) {
    const int64_t model = state.range(0);
    const bool fusion = model == 1;
    NODRANetwork* net = nullptr;
    if (nodraCreate(&net, 0, static_cast<unsigned>(state.range(1))) != 0) {
        state.SkipWithError("nodraCreate failed");
        return;
    }
    if (!fusion) nodraDisableLayerFusion(net);
    if (nodraOpenWeightFileA(net, model == 2 ? NODRA_RMS_BENCH_DIR "/bench_relu_1x512x4096.onnx"
                                             : NODRA_RMS_BENCH_DIR "/bench_1x512x4096.onnx") != 0) {
        state.SkipWithError(nodraGetErrorDetail(net));
        nodraDestroy(net);
        return;
    }
    std::vector<float> input(512 * 4096);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<float>((i * 37u) % 101u) / 101.0f;
    }
    std::vector<float> output(input.size());
    const auto in = static_cast<unsigned>(input.size());
    const auto out = static_cast<unsigned>(output.size());
    for (auto _ : state) {
        if (nodraPredict(net, output.data(), out, input.data(), in) != 0) {
            state.SkipWithError(nodraGetErrorDetail(net));
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
    state.SetLabel(model == 2 ? "relu alone" : fusion ? "fused" : "unfused");
    nodraDestroy(net);
}

BENCHMARK(BM_RmsNorm)
    ->ArgsProduct({{1, 0, 2},
                   {1, static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency()))}})
    ->ArgNames({"model", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
