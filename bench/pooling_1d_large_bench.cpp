// One-dimensional max pooling (the Large kernels along one axis) next to a memcpy of
// the input's size, on 1 and 4 threads.
#include <benchmark/benchmark.h>

#include "core/simd/pooling_1d_large.h"
#include "pooling_bench_support.h"

namespace {

using namespace nodra::bench::pooling;

// One-dimensional max pooling of 1 x 32 x 3981 (the length of the first pooling of
// bench/models' audio_conv1d), window = stride = the second argument (2, 3 or 4),
// through the kernel Pooling::create1D chooses, or with a third argument of 1
// through the pooling layer's own loops.
void BM_MaxPool1D(benchmark::State& state) {
    constexpr uint32_t kLength = 3981;
    constexpr uint32_t kPlanes = 32;
    const auto window = static_cast<int32_t>(state.range(1));
    const bool ownLoops = state.range(2) != 0;
    const uint32_t pooled = kLength / static_cast<uint32_t>(window);
    auto owner = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(0)));
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    const int32_t pads[2] = {0, 0};
    std::shared_ptr<Pooling> kernel;
    std::unique_ptr<PoolingLayer> layer;
    if (ownLoops) {
        layer = std::make_unique<PoolingLayer>(1, &window, &window, pads, pads, 0, false,
                                               PoolingLayer::kAutoPadNotSet, false, false, false);
        layer->setup("pool", 1, owner);
    } else {
        kernel = Pooling::create1D(instance, 0, false, window, window, pads);
        if (!kernel) {
            state.SkipWithError("no kernel for the geometry");
            return;
        }
    }
    std::vector<float> input = randomInput(size_t(kPlanes) * kLength);
    std::vector<float> output(size_t(kPlanes) * pooled);
    const ConstTensor in(input.data(), Shape(1, kPlanes, kLength), nodra::util::kDatatypeFloat32,
                         instance);
    Tensor out(output.data(), Shape(1, kPlanes, pooled), nodra::util::kDatatypeFloat32, instance);
    timePooling(state, kernel.get(), layer.get(), out, {&in}, input.size() * sizeof(float));
}

// The same max pooling at window = stride = 4 through one row of the family's
// table (the third argument: 0 AVX-512, 1 AVX2, 2 SSE2, 3 portable), planes of
// the second argument's length: 3981 and 993, audio_conv1d's first two poolings.
void BM_MaxPool1DWindow4AtLevel(benchmark::State& state) {
    const auto length = static_cast<uint32_t>(state.range(1));
    constexpr uint32_t kPlanes = 32;
    constexpr int32_t kWindow = 4;
    const auto& table = nodra::core::simd::pooling_1d::largeKernelTable();
    const auto row = static_cast<size_t>(state.range(2));
    if (row >= table.size() || !nodra::core::simd::isLevelAdmitted(table[row].level)) {
        state.SkipWithError("the level is not admitted in this run");
        return;
    }
    state.SetLabel(nodra::core::simd::isaLevelName(table[row].level));
    auto owner = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(0)));
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    const int32_t pads[2] = {0, 0};
    std::shared_ptr<Pooling> kernel = table[row].create(instance, 0, false, kWindow, kWindow, pads);
    const uint32_t pooled = length / kWindow;
    std::vector<float> input = randomInput(size_t(kPlanes) * length);
    std::vector<float> output(size_t(kPlanes) * pooled);
    const ConstTensor in(input.data(), Shape(1, kPlanes, length), nodra::util::kDatatypeFloat32,
                         instance);
    Tensor out(output.data(), Shape(1, kPlanes, pooled), nodra::util::kDatatypeFloat32, instance);
    timePooling(state, kernel.get(), nullptr, out, {&in}, input.size() * sizeof(float));
}

void BM_MemcpyInputSize(benchmark::State& state) { memcpyInput(state, 32 * 3981); }

}  // namespace

BENCHMARK(BM_MaxPool1D)
    ->ArgsProduct({{1, 4}, {2, 3, 4}, {0}})
    ->Args({1, 2, 1})
    ->Args({1, 3, 1})
    ->UseRealTime();
BENCHMARK(BM_MaxPool1DWindow4AtLevel)
    ->ArgsProduct({{1}, {3981, 993}, {0, 1}})
    ->Args({4, 3981, 0})
    ->Args({4, 3981, 1})
    ->UseRealTime();
BENCHMARK(BM_MemcpyInputSize);
