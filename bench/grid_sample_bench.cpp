// GridSample of a 1x64x128x128 input at a 1x128x128x2 grid (bilinear and bicubic,
// zeros padding) against a linear and a cubic Resize of the same input to the same
// size, the regular-grid equivalent; one thread and every thread of the machine.
// Each model is one node built through the graph builder; bytes counted: the input
// and the output once.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "runtime/nodra_instance.h"
#include "util/model_format/model_reader.h"
#include "util/shape.h"

#include "bench_support.h"

namespace {

using nodra::bench::buildModel;
using nodra::bench::inputText;
using nodra::bench::threadsOf;

using nodra::NodraInstance;
using nodra::core::Shape;

constexpr int64_t kChannels = 64;
constexpr int64_t kSide = 128;

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kChannels * kSide *
                            kSide * static_cast<int64_t>(sizeof(float)));
}

// Args: mode (0 bilinear, 1 bicubic), threads (0: all).
void BM_GridSample(benchmark::State& state) {
    const char* mode = state.range(0) == 0 ? "bilinear" : "bicubic";
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(1)));
    const std::string text =
        std::string("ir_version: 8\nopset_import { domain: \"\" version: 16 }\ngraph {\n") +
        "  node { input: \"x\" input: \"grid\" output: \"y\" op_type: \"GridSample\" " +
        "attribute { name: \"mode\" s: \"" + mode + "\" type: STRING } }\n" +
        inputText("x", {1, kChannels, kSide, kSide}) + inputText("grid", {1, kSide, kSide, 2}) +
        "  output { name: \"y\" }\n}\n";
    auto graph = buildModel(text, instance);
    std::vector<float> x(static_cast<size_t>(kChannels * kSide * kSide));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 97) * 0.25f;
    // A slightly rotated regular grid, so taps are not aligned with pixels.
    std::vector<float> grid(static_cast<size_t>(kSide * kSide * 2));
    for (int64_t r = 0; r < kSide; ++r) {
        for (int64_t c = 0; c < kSide; ++c) {
            const float u = (2.0f * static_cast<float>(c) + 1.0f) / kSide - 1.0f;
            const float v = (2.0f * static_cast<float>(r) + 1.0f) / kSide - 1.0f;
            grid[static_cast<size_t>((r * kSide + c) * 2)] = 0.99f * u - 0.05f * v;
            grid[static_cast<size_t>((r * kSide + c) * 2 + 1)] = 0.05f * u + 0.99f * v;
        }
    }
    // Inputs are written every iteration (as a caller does), for both models alike.
    for (auto _ : state) {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->setInputBlobData(1, grid.data(), grid.size() * sizeof(float));
        graph->predict();
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

// Args: mode (0 linear, 1 cubic), threads (0: all). The spatial scales are 1.0001:
// the output keeps the 128 size (floor) but the resize is not the identity, so the
// interpolation runs.
void BM_ResizeSameSize(benchmark::State& state) {
    const char* mode = state.range(0) == 0 ? "linear" : "cubic";
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(1)));
    const std::string text =
        std::string("ir_version: 8\nopset_import { domain: \"\" version: 13 }\ngraph {\n") +
        "  node { input: \"x\" input: \"\" input: \"scales\" output: \"y\" op_type: "
        "\"Resize\" " +
        "attribute { name: \"mode\" s: \"" + mode + "\" type: STRING } }\n" +
        inputText("x", {1, kChannels, kSide, kSide}) + inputText("scales", {4}) +
        "  output { name: \"y\" }\n}\n";
    auto graph = buildModel(text, instance);
    std::vector<float> x(static_cast<size_t>(kChannels * kSide * kSide));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 97) * 0.25f;
    const float scales[4] = {1.0f, 1.0f, 1.0001f, 1.0001f};
    for (auto _ : state) {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->setInputBlobData(1, scales, sizeof(scales));
        graph->predict();
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void modeThreads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"mode", "threads"});
    for (int64_t mode = 0; mode < 2; ++mode) {
        b->Args({mode, 1});
        b->Args({mode, 0});
    }
}

BENCHMARK(BM_GridSample)->Apply(modeThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeSameSize)->Apply(modeThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
