// Prediction time of whole models opened through the C interface with the graph
// fusion passes on and off, side by side in one run. The model is the example
// classifier (two 3x3 convolutions, batch normalization, ReLU, pooling, a fully
// connected layer and a softmax): with fusion the batch normalization folds into
// the second convolution and both ReLUs run inside their convolutions.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "nodra/nodra.h"

namespace {

// Arguments: fusion (1 on, 0 off), worker threads.
void BM_ExampleClassifier(benchmark::State& state) {
    const bool fusion = state.range(0) != 0;
    NODRANetwork* net = nullptr;
    if (nodraCreate(&net, 0, static_cast<unsigned>(state.range(1))) != 0) {
        state.SkipWithError("nodraCreate failed");
        return;
    }
    if (!fusion) nodraDisableLayerFusion(net);
    if (nodraOpenWeightFileA(net, NODRA_EXAMPLE_MODEL) != 0) {
        state.SkipWithError(nodraGetErrorDetail(net));
        nodraDestroy(net);
        return;
    }
    std::vector<float> input(3 * 32 * 32);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<float>((i * 37u) % 101u) / 101.0f - 0.5f;
    }
    std::vector<float> output(10);
    const auto in = static_cast<unsigned>(input.size());
    const auto out = static_cast<unsigned>(output.size());
    for (auto _ : state) {
        if (nodraPredict(net, output.data(), out, input.data(), in) != 0) {
            state.SkipWithError(nodraGetErrorDetail(net));
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetLabel(fusion ? "fused" : "unfused");
    nodraDestroy(net);
}

BENCHMARK(BM_ExampleClassifier)
    ->ArgsProduct({{1, 0}, {1, 4}})
    ->ArgNames({"fusion", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
