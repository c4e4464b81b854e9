// The two-dimensional Large pooling kernels (windows beyond Pack8's, whole planes)
// next to a memcpy of the input's size: global average pooling of 1 x 2048 x 7 x 7
// and 1 x 512 x 14 x 14, and a 5x5 stride 1 pad 2 maximum of 1 x 64 x 56 x 56, each
// as the selection chooses and through the pooling layer's own generic loops (what
// the layer ran before a kernel served the geometry). Threads: the argument.
#include <benchmark/benchmark.h>

#include "pooling_bench_support.h"

namespace {

using namespace nodra::bench::pooling;

constexpr PoolCase kGlobalAvg7 = {1, 2048, 7, 7, 1, 0};
constexpr PoolCase kGlobalAvg14 = {1, 512, 14, 14, 1, 0};
constexpr PoolCase kMax5x5 = {0, 64, 56, 5, 1, 2};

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
void BM_MaxPool5x5Stride1LayerLoops(benchmark::State& state) {
    runCase(state, kMax5x5, Path::LayerLoops);
}
// Argument: the input's element count.
void BM_MemcpyInputSize(benchmark::State& state) { memcpyInput(state, size_t(state.range(0))); }

}  // namespace

BENCHMARK(BM_GlobalAvgPool7x7x2048)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_GlobalAvgPool7x7x2048LayerLoops)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_GlobalAvgPool14x14x512)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_GlobalAvgPool14x14x512LayerLoops)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool5x5Stride1)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MaxPool5x5Stride1LayerLoops)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_MemcpyInputSize)->Arg(2048 * 7 * 7)->Arg(512 * 14 * 14)->Arg(64 * 56 * 56);
