// The two-dimensional Pack8 pooling kernels (windows walked eight channels at a
// time) next to a memcpy of the input's size as the memory-bound baseline: over
// 1 x 64 x 112 x 112 floats a maximum 3x3 stride 2 pad 1 (the ResNet stem's; also
// with its input from memory, and over ShuffleNet's 24 channels, mostly in L2) and
// an average 2x2 stride 2; a 2x2 maximum of a 64 x 56 x 56 map in L2; and a 5x5
// stride 1 pad 2 maximum asked of Pack8 directly (pooling_2d_large_bench has it as
// the selection chooses); a text recogniser's last pooling, a 2x2 maximum at strides
// 2 x 1 with one column of padding on each side over 512 x 2 x 80; the 2x2 maxima
// between a large-kernel block's convolutions (32 x 112 x 112 and 128 x 28 x 28),
// in the caches and from memory. Threads: the argument of each benchmark.
#include <benchmark/benchmark.h>

#include "pooling_bench_support.h"

namespace {

using namespace nodra::bench::pooling;

constexpr uint32_t kChannels = 64;
constexpr uint32_t kSize = 112;

constexpr PoolCase kMax3x3 = {0, kChannels, kSize, 3, 2, 1};
constexpr PoolCase kAvg2x2 = {1, kChannels, kSize, 2, 2, 0};
// The same window over ShuffleNet's 24 channels (1.2 MB, mostly in L2), and a 2x2
// maximum of a map in L2.
constexpr PoolCase kMax3x3Narrow = {0, 24, kSize, 3, 2, 1};
constexpr PoolCase kMax2x2Cached = {0, kChannels, 56, 2, 2, 0};
constexpr PoolCase kMax5x5 = {0, kChannels, 56, 5, 1, 2};
constexpr PoolCase kMax2x2Strides2x1 = {0, 512, 2, 2, 2, 0, 80, 1, 1};
// The first and last 2x2 maxima between a large-kernel block's convolutions:
// 32 x 112 x 112 (1.6 MB, past L2) and 128 x 28 x 28 (rows of 14 outputs: one
// partial block a row); its middle one is kMax2x2Cached.
constexpr PoolCase kMax2x2Wide = {0, 32, 112, 2, 2, 0};
constexpr PoolCase kMax2x2Narrow = {0, 128, 28, 2, 2, 0};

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
// Pack8 also covers unit strides.
void BM_MaxPool5x5Stride1Pack8(benchmark::State& state) { runCase(state, kMax5x5, Path::Pack8); }
void BM_MaxPool2x2Strides2x1(benchmark::State& state) {
    runCase(state, kMax2x2Strides2x1, Path::Chosen);
}
void BM_MaxPool2x2Stride2Wide(benchmark::State& state) {
    runCase(state, kMax2x2Wide, Path::Chosen);
}
void BM_MaxPool2x2Stride2Narrow(benchmark::State& state) {
    runCase(state, kMax2x2Narrow, Path::Chosen);
}
// Both from memory: 77 MB of copies in turn, as the 3x3 case.
void BM_MaxPool2x2Stride2WideFromMemory(benchmark::State& state) {
    runCase(state, kMax2x2Wide, Path::Chosen, 48);
}
void BM_MaxPool2x2Stride2NarrowFromMemory(benchmark::State& state) {
    runCase(state, kMax2x2Narrow, Path::Chosen, 192);
}
void BM_MemcpyInputSize(benchmark::State& state) {
    memcpyInput(state, size_t(kChannels) * kSize * kSize);
}

}  // namespace

BENCHMARK(BM_MaxPool3x3Stride2)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool3x3Stride2FromMemory)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool3x3Stride2Channels24)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool2x2Stride2Cached)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_AvgPool2x2Stride2)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool5x5Stride1Pack8)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool2x2Strides2x1)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool2x2Stride2Wide)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool2x2Stride2Narrow)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool2x2Stride2WideFromMemory)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool2x2Stride2NarrowFromMemory)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MemcpyInputSize);
