// Pooling kernels next to a memcpy of the input's size as the memory-bound
// baseline. Two-dimensional Pack8 over a 1 x 64 x 112 x 112 float tensor (max 3x3
// stride 2 pad 1, average 2x2 stride 2); two-dimensional Large for global average
// pooling of 1 x 2048 x 7 x 7 and 1 x 512 x 14 x 14 and a 5x5 stride 1 pad 2 max
// pooling of 1 x 64 x 56 x 56, each also through the pooling layer's own generic
// loops (what the layer ran before a kernel served the geometry), and the 5x5 one
// also through the Pack8 kernel; one-dimensional max pooling of windows 2, 3 and 4.
// Threads: the (first) argument of each benchmark.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/layer/pooling_layer.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_pack8.h"
#include "core/base/tensor.h"
#include "util/datatype.h"

namespace {

using nodra::NodraInstance;
using nodra::core::PoolingLayer;
using nodra::core::Shape;
using nodra::core::simd::Pooling;
using nodra::core::ConstTensor;
using nodra::core::Tensor;

constexpr uint32_t kChannels = 64;
constexpr uint32_t kSize = 112;

// One pooling over a 1 x channels x size x size input with a square window.
struct PoolCase {
    int32_t kind;
    uint32_t channels;
    uint32_t size;
    int32_t window;
    int32_t stride;
    int32_t pad;
};

uint32_t pooledSize(const PoolCase& c) {
    return static_cast<uint32_t>((int32_t(c.size) + 2 * c.pad - c.window) / c.stride + 1);
}

std::vector<float> randomInput(size_t count) {
    std::vector<float> v(count);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
}

enum class Path {
    Chosen,      // the kernel Pooling::create2D chooses
    Pack8,       // the two-dimensional Pack8 kernel, asked directly
    LayerLoops,  // the pooling layer's generic loops
};

// buffers > 1: the iterations take their input from that many copies in turn, so
// that each reads one the caches no longer hold (a map from memory, as a model's
// pooling may find the output of the convolution before it).
void runCase(benchmark::State& state, const PoolCase& c, Path path, size_t buffers = 1) {
    const bool ownLoops = path == Path::LayerLoops;
    auto owner = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(0)));
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    const int32_t pads[2] = {c.pad, c.pad};
    std::shared_ptr<Pooling> kernel;
    std::unique_ptr<PoolingLayer> layer;
    if (ownLoops) {
        const int32_t window[2] = {c.window, c.window};
        const int32_t strides[2] = {c.stride, c.stride};
        layer = std::make_unique<PoolingLayer>(2, window, strides, pads, pads, c.kind, false,
                                               PoolingLayer::kAutoPadNotSet, false, false,
                                               false);
        layer->setup("pool", 1, owner);
    } else {
        kernel = path == Path::Pack8
                     ? nodra::core::simd::pooling_2d::createPack8(
                           instance, c.kind, false, c.window, c.window, c.stride, c.stride,
                           pads, pads)
                     : Pooling::create2D(instance, c.kind, false, c.window, c.window, c.stride,
                                         c.stride, pads, pads);
        if (!kernel) {
            state.SkipWithError("no kernel for the geometry");
            return;
        }
    }
    const uint32_t pooled = pooledSize(c);
    std::vector<float> input = randomInput(size_t(c.channels) * c.size * c.size);
    std::vector<std::vector<float>> copies(buffers - 1, input);
    std::vector<std::unique_ptr<ConstTensor>> ins;
    ins.push_back(std::make_unique<ConstTensor>(input.data(), Shape(1, c.channels, c.size, c.size),
                                                nodra::util::kDatatypeFloat32, instance));
    for (const std::vector<float>& copy : copies) {
        ins.push_back(std::make_unique<ConstTensor>(copy.data(),
                                                    Shape(1, c.channels, c.size, c.size),
                                                    nodra::util::kDatatypeFloat32, instance));
    }
    std::vector<float> output(size_t(c.channels) * pooled * pooled);
    Tensor out(output.data(), Shape(1, c.channels, pooled, pooled),
               nodra::util::kDatatypeFloat32, instance);
    size_t next = 0;
    for (auto _ : state) {
        const ConstTensor& in = *ins[next];
        next = next + 1 == ins.size() ? 0 : next + 1;
        if (ownLoops) {
            layer->poolWithOwnLoops(out, nullptr, in);
        } else {
            kernel->run(&out, &in);
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size() * sizeof(float)));
}

constexpr PoolCase kMax3x3 = {0, kChannels, kSize, 3, 2, 1};
constexpr PoolCase kAvg2x2 = {1, kChannels, kSize, 2, 2, 0};
constexpr PoolCase kGlobalAvg7 = {1, 2048, 7, 7, 1, 0};
constexpr PoolCase kGlobalAvg14 = {1, 512, 14, 14, 1, 0};
constexpr PoolCase kMax5x5 = {0, kChannels, 56, 5, 1, 2};
// The same window over ShuffleNet's 24 channels (1.2 MB, mostly in L2), and a 2x2
// maximum of a map in L2.
constexpr PoolCase kMax3x3Narrow = {0, 24, kSize, 3, 2, 1};
constexpr PoolCase kMax2x2Cached = {0, kChannels, 56, 2, 2, 0};

void BM_MaxPool3x3Stride2(benchmark::State& state) { runCase(state, kMax3x3, Path::Chosen); }
// Its input from memory: 24 copies (77 MB) in turn.
void BM_MaxPool3x3Stride2FromMemory(benchmark::State& state) {
    runCase(state, kMax3x3, Path::Chosen, 24);
}
void BM_MaxPool3x3Stride2Channels24(benchmark::State& state) {
    runCase(state, kMax3x3Narrow, Path::Chosen);
}
void BM_MaxPool2x2Stride2Cached(benchmark::State& state) {
    runCase(state, kMax2x2Cached, Path::Chosen);
}
void BM_AvgPool2x2Stride2(benchmark::State& state) { runCase(state, kAvg2x2, Path::Chosen); }
void BM_GlobalAvgPool7x7x2048(benchmark::State& state) {
    runCase(state, kGlobalAvg7, Path::Chosen);
}
void BM_GlobalAvgPool7x7x2048LayerLoops(benchmark::State& state) {
    runCase(state, kGlobalAvg7, Path::LayerLoops);
}
void BM_GlobalAvgPool14x14x512(benchmark::State& state) {
    runCase(state, kGlobalAvg14, Path::Chosen);
}
void BM_GlobalAvgPool14x14x512LayerLoops(benchmark::State& state) {
    runCase(state, kGlobalAvg14, Path::LayerLoops);
}
void BM_MaxPool5x5Stride1(benchmark::State& state) { runCase(state, kMax5x5, Path::Chosen); }
// The same geometry through the Pack8 kernel, which also covers unit strides.
void BM_MaxPool5x5Stride1Pack8(benchmark::State& state) { runCase(state, kMax5x5, Path::Pack8); }
void BM_MaxPool5x5Stride1LayerLoops(benchmark::State& state) {
    runCase(state, kMax5x5, Path::LayerLoops);
}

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
    for (auto _ : state) {
        if (ownLoops) {
            layer->poolWithOwnLoops(out, nullptr, in);
        } else {
            kernel->run(&out, &in);
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size() * sizeof(float)));
}

void BM_MemcpyInputSize(benchmark::State& state) {
    std::vector<float> input = randomInput(size_t(kChannels) * kSize * kSize);
    std::vector<float> copy(input.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), input.data(), input.size() * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size() * sizeof(float)));
}

BENCHMARK(BM_MaxPool3x3Stride2)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool3x3Stride2FromMemory)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool3x3Stride2Channels24)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool2x2Stride2Cached)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_AvgPool2x2Stride2)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_GlobalAvgPool7x7x2048)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_GlobalAvgPool7x7x2048LayerLoops)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_GlobalAvgPool14x14x512)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_GlobalAvgPool14x14x512LayerLoops)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool5x5Stride1)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool5x5Stride1Pack8)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool5x5Stride1LayerLoops)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool1D)
    ->ArgsProduct({{1, 4}, {2, 3, 4}, {0}})
    ->Args({1, 2, 1})
    ->Args({1, 3, 1})
    ->UseRealTime();
BENCHMARK(BM_MemcpyInputSize);

}  // namespace
