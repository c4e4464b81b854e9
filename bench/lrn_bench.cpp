// Local response normalization across channels at the size of AlexNet's first LRN
// (1x96x55x55, window 5) on one thread and on every hardware thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/graph/layer/lrn_layer.h"
#include "runtime/nodra_instance.h"

namespace {

// Arguments: threads.
void BM_Lrn(benchmark::State& state) {
    const auto threads = static_cast<uint32_t>(state.range(0));
    auto instance = std::make_shared<nodra::NodraInstance>(threads);
    constexpr uint64_t kChannels = 96, kSpatial = 55 * 55;
    std::vector<float> x(kChannels * kSpatial), y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>((i * 37u) % 101u) / 10.0f - 5.0f;
    for (auto _ : state) {
        nodra::core::localResponseNormalize(instance, y.data(), x.data(), 1, kChannels, kSpatial, 5,
                                            1e-4f, 0.75f, 1.0f);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(x.size()));
}

BENCHMARK(BM_Lrn)
    ->Arg(1)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->ArgName("threads")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
