// Two-dimensional Pack8 pooling over a 1 x 64 x 112 x 112 float tensor (max 3x3
// stride 2 pad 1, average 2x2 stride 2), next to a memcpy of the input's size as
// the memory-bound baseline. Threads: the argument of each benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "api/nodra_instance.h"
#include "core/simd/pooling.h"
#include "core/tensor_op/tensor.h"
#include "util/datatype.h"

namespace {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::core::simd::Pooling;
using nodra::core::tensor_op::ConstTensor;
using nodra::core::tensor_op::Tensor;

constexpr uint32_t kChannels = 64;
constexpr uint32_t kSize = 112;
constexpr uint32_t kPooled = 56;

std::vector<float> randomInput() {
    std::vector<float> v(size_t(kChannels) * kSize * kSize);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
}

void runPooling(benchmark::State& state, int32_t kind, int32_t window, int32_t pad) {
    auto instance = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(0)));
    const int32_t pads[2] = {pad, pad};
    std::shared_ptr<Pooling> kernel =
        Pooling::create2D(instance, kind, false, window, window, 2, 2, pads, pads);
    if (!kernel) {
        state.SkipWithError("no kernel for the geometry");
        return;
    }
    std::vector<float> input = randomInput();
    std::vector<float> output(size_t(kChannels) * kPooled * kPooled);
    const ConstTensor in(input.data(), Shape(1, kChannels, kSize, kSize),
                         nodra::Util::kDatatypeFloat32, instance);
    Tensor out(output.data(), Shape(1, kChannels, kPooled, kPooled),
               nodra::Util::kDatatypeFloat32, instance);
    for (auto _ : state) {
        kernel->run(&out, &in);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size() * sizeof(float)));
}

void BM_MaxPool3x3Stride2(benchmark::State& state) { runPooling(state, 0, 3, 1); }
void BM_AvgPool2x2Stride2(benchmark::State& state) { runPooling(state, 1, 2, 0); }

void BM_MemcpyInputSize(benchmark::State& state) {
    std::vector<float> input = randomInput();
    std::vector<float> copy(input.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), input.data(), input.size() * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size() * sizeof(float)));
}

BENCHMARK(BM_MaxPool3x3Stride2)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_AvgPool2x2Stride2)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MemcpyInputSize);

}  // namespace
