// Throughput of the group normalization kernels per level of the family's table,
// against a plain memcpy of the same tensor. Input [1, 320, 64, 64] (a diffusion
// model's block), 32 groups, scale and bias per channel, on 1 and 4 threads, with
// the statistics kept in float32 (stash type 1) and in float64 (11). Bytes counted:
// one pass that reads and writes every element (what memcpy moves); the kernels
// read the input twice.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench_support.h"
#include "core/base/tensor.h"
#include "core/simd/group_norm.h"
#include "core/simd/kernel_family.h"
#include "runtime/nodra_instance.h"

namespace simd = nodra::core::simd;
using nodra::bench::alignedFloats;
using nodra::core::Shape;

namespace {

constexpr uint32_t kChannels = 320;
constexpr uint32_t kSide = 64;

// Arguments: threads, stash type.
void BM_GroupNorm(benchmark::State& state, simd::IsaLevel level) {
    const auto threads = static_cast<uint32_t>(state.range(0));
    const auto stash = static_cast<int32_t>(state.range(1));
    auto instance = std::make_shared<nodra::NodraInstance>(threads);
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    auto kernel = simd::GroupNorm::createForLevel(level, context, 1e-5f, 32, stash, true);
    if (!kernel) {
        state.SkipWithError("level not admitted");
        return;
    }
    const Shape shape(1, kChannels, kSide, kSide);
    const size_t n = shape.elementCount();
    auto x = alignedFloats(n, 0.5f), y = alignedFloats(n, 0.0f);
    auto scale = alignedFloats(kChannels, 1.0f), bias = alignedFloats(kChannels, 0.0f);
    nodra::core::Tensor out(y.get(), shape, 1, context);
    const nodra::core::ConstTensor in(x.get(), shape, 1, context);
    const nodra::core::ConstTensor s(scale.get(), Shape(kChannels), 1, context);
    const nodra::core::ConstTensor b(bias.get(), Shape(kChannels), 1, context);
    for (auto _ : state) {
        kernel->run(out, in, s, b);
        benchmark::ClobberMemory();
    }
    nodra::bench::setReadWriteBytes(state, n);
    state.SetLabel(kernel->getCoreName());
}

void groupNormArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "stash"});
    for (int64_t threads : {1, 4}) {
        for (int64_t stash : {1, 11}) b->Args({threads, stash});
    }
    b->UseRealTime();
}

void BM_Memcpy(benchmark::State& state) { nodra::bench::memcpyBaseline(state); }

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(kChannels* kSide* kSide);
BENCHMARK_CAPTURE(BM_GroupNorm, AVX2, simd::IsaLevel::AVX2)->Apply(groupNormArgs);
BENCHMARK_CAPTURE(BM_GroupNorm, SSE2, simd::IsaLevel::SSE2)->Apply(groupNormArgs);
BENCHMARK_CAPTURE(BM_GroupNorm, NOSIMD, simd::IsaLevel::NOSIMD)->Apply(groupNormArgs);
