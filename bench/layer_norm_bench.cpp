// Throughput of the layer normalization kernels per admitted level, against a plain
// memcpy of the same tensor. Bytes counted are the memory traffic of one pass that
// reads and writes every element (what memcpy moves); the kernels read the input
// twice, so they reach at most about two thirds of it when the data does not stay
// in cache. (The group normalization family: group_norm_bench.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench_support.h"
#include "core/base/tensor.h"
#include "core/simd/kernel_family.h"
#include "core/simd/layer_norm.h"
#include "runtime/nodra_instance.h"

namespace simd = nodra::core::simd;
using nodra::bench::alignedFloats;
using nodra::core::Shape;

namespace {

// Arguments: rows, row length; with bias, mean and inverse-std-dev outputs.
void BM_Layernorm(benchmark::State& state, simd::IsaLevel level) {
    const auto* row = simd::findKernelLevel(simd::Layernorm::kernelTable(), level);
    auto kernel = row != nullptr && simd::isLevelAdmitted(level) ? row->create(1) : nullptr;
    if (!kernel) {
        state.SkipWithError("level not admitted");
        return;
    }
    const auto rows = static_cast<uint32_t>(state.range(0));
    const auto n = static_cast<uint32_t>(state.range(1));
    auto instance = std::make_shared<nodra::NodraInstance>(1);
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    kernel->configure(context, -1, 1e-5f);
    auto x = alignedFloats(size_t{rows} * n, 0.5f), y = alignedFloats(size_t{rows} * n, 0.0f);
    auto scale = alignedFloats(n, 1.0f), bias = alignedFloats(n, 0.0f);
    auto mean = alignedFloats(rows, 0.0f), inv = alignedFloats(rows, 0.0f);
    const Shape shape(rows, n);
    kernel->setScale(nodra::core::ConstTensor(scale.get(), Shape(n), 1, context));
    kernel->setBias(nodra::core::ConstTensor(bias.get(), Shape(n), 1, context));
    kernel->attachMean(nodra::core::Tensor(mean.get(), Shape(rows), 1, context));
    kernel->attachInvStdDev(nodra::core::Tensor(inv.get(), Shape(rows), 1, context));
    nodra::core::Tensor out(y.get(), shape, 1, context);
    const nodra::core::ConstTensor in(x.get(), shape, 1, context);
    for (auto _ : state) {
        kernel->run(out, in);
        benchmark::ClobberMemory();
    }
    nodra::bench::setReadWriteBytes(state, size_t{rows} * n);
    state.SetLabel(kernel->getCoreName());
}

void layernormArgs(benchmark::internal::Benchmark* b) {
    b->Args({128, 384})->Args({128, 768})->Args({197, 768})->Args({512, 768})->Args({1024, 1024});
}

void BM_Memcpy(benchmark::State& state) { nodra::bench::memcpyBaseline(state); }

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(128 * 768)->Arg(512 * 768);
BENCHMARK_CAPTURE(BM_Layernorm, AVX512, simd::IsaLevel::AVX512)->Apply(layernormArgs);
BENCHMARK_CAPTURE(BM_Layernorm, AVX2, simd::IsaLevel::AVX2)->Apply(layernormArgs);
BENCHMARK_CAPTURE(BM_Layernorm, SSE2, simd::IsaLevel::SSE2)->Apply(layernormArgs);
BENCHMARK_CAPTURE(BM_Layernorm, NOSIMD, simd::IsaLevel::NOSIMD)->Apply(layernormArgs);
