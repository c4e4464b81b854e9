// Throughput of the layer and group normalization kernels per admitted level,
// against a plain memcpy of the same tensor. Bytes counted are the memory traffic
// of one pass that reads and writes every element (what memcpy moves); the
// kernels read the input twice, so they reach at most about two thirds of it when
// the data does not stay in cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/group_norm.h"
#include "core/simd/kernel_family.h"
#include "core/simd/layer_norm.h"
#include "core/base/tensor.h"
#include "util/aligned_buffer.h"

namespace simd = nodra::core::simd;
using nodra::core::Shape;

namespace {

std::shared_ptr<float> floats(size_t n, float value) {
    std::shared_ptr<void> raw = nodra::util::allocateAlignedBuffer(n * sizeof(float));
    auto* p = static_cast<float*>(raw.get());
    for (size_t i = 0; i < n; ++i) p[i] = value + static_cast<float>(i % 13) * 0.125f;
    return std::shared_ptr<float>(raw, p);
}

void setBytes(benchmark::State& state, size_t elements) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                            static_cast<int64_t>(elements * sizeof(float)));
}

// Arguments: element count.
void BM_Memcpy(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto src = floats(n, 1.0f), dst = floats(n, 0.0f);
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    setBytes(state, n);
}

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
    auto x = floats(size_t{rows} * n, 0.5f), y = floats(size_t{rows} * n, 0.0f);
    auto scale = floats(n, 1.0f), bias = floats(n, 0.0f);
    auto mean = floats(rows, 0.0f), inv = floats(rows, 0.0f);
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
    setBytes(state, size_t{rows} * n);
    state.SetLabel(kernel->getCoreName());
}

// Arguments: threads, stash type. Input [1, 320, 64, 64], 32 groups, per channel.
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
    const Shape shape(1, 320, 64, 64);
    const size_t n = shape.elementCount();
    auto x = floats(n, 0.5f), y = floats(n, 0.0f);
    auto scale = floats(320, 1.0f), bias = floats(320, 0.0f);
    nodra::core::Tensor out(y.get(), shape, 1, context);
    const nodra::core::ConstTensor in(x.get(), shape, 1, context);
    const nodra::core::ConstTensor s(scale.get(), Shape(320), 1, context);
    const nodra::core::ConstTensor b(bias.get(), Shape(320), 1, context);
    for (auto _ : state) {
        kernel->run(out, in, s, b);
        benchmark::ClobberMemory();
    }
    setBytes(state, n);
    state.SetLabel(kernel->getCoreName());
}

void layernormArgs(benchmark::internal::Benchmark* b) {
    b->Args({128, 768})->Args({512, 768});
}

void groupNormArgs(benchmark::internal::Benchmark* b) {
    for (int64_t threads : {1, 4}) {
        for (int64_t stash : {1, 11}) b->Args({threads, stash});
    }
    b->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(128 * 768)->Arg(512 * 768)->Arg(320 * 64 * 64);
BENCHMARK_CAPTURE(BM_Layernorm, AVX512, simd::IsaLevel::AVX512)->Apply(layernormArgs);
BENCHMARK_CAPTURE(BM_Layernorm, AVX2, simd::IsaLevel::AVX2)->Apply(layernormArgs);
BENCHMARK_CAPTURE(BM_Layernorm, SSE2, simd::IsaLevel::SSE2)->Apply(layernormArgs);
BENCHMARK_CAPTURE(BM_Layernorm, NOSIMD, simd::IsaLevel::NOSIMD)->Apply(layernormArgs);
BENCHMARK_CAPTURE(BM_GroupNorm, AVX2, simd::IsaLevel::AVX2)->Apply(groupNormArgs);
BENCHMARK_CAPTURE(BM_GroupNorm, SSE2, simd::IsaLevel::SSE2)->Apply(groupNormArgs);
BENCHMARK_CAPTURE(BM_GroupNorm, NOSIMD, simd::IsaLevel::NOSIMD)->Apply(groupNormArgs);
