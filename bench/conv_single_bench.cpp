// The single-position convolution (SingleND: output[n][c] = bias[c] +
// sum_k weight[c][k] x input[n][k], a batched matrix-vector product) per level of
// the family's table, beside OpenBLAS's cblas_sgemm on the same product where it is
// installed. Shapes: classifier heads on one position (2048 -> 1000 as in ResNet-50,
// 1280 -> 1000 as in MobileNet-v2) and squeeze-excitation layers (64 -> 256;
// MobileNet-v3-large's 960 -> 240 and 240 -> 960, whose 15 and 60 blocks of 16
// outputs take the groups of 4), at batch 1 and 8, on 1 and 4 threads. GFLOP/s: 2 x
// multiply-adds per second. The "cold" rows (squeeze-excitation sizes, batch 1, one
// thread) read 32 MiB (more than the last-level cache) before every run, not timed:
// the weights then come from memory, as in a model whose weights together exceed the
// caches and read each layer's weights once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/base/tensor.h"
#include "core/simd/conv_single.h"
#include "core/simd/kernel_family.h"
#include "openblas.h"
#include "runtime/nodra_instance.h"

namespace simd = nodra::core::simd;
using nodra::bench::alignedFloats;
using nodra::core::Shape;

namespace {

void setFlops(benchmark::State& state, int64_t batch, int64_t cin, int64_t cout) {
    state.counters["GFLOP/s"] = benchmark::Counter(static_cast<double>(2 * batch * cin * cout),
                                                   benchmark::Counter::kIsIterationInvariantRate,
                                                   benchmark::Counter::kIs1000);
}

// Arguments: batch, input channels, output channels, threads.
void BM_SingleND(benchmark::State& state, simd::IsaLevel level, bool cold) {
    const auto* row = simd::findKernelLevel(simd::SingleND::kernelTable(), level);
    std::shared_ptr<simd::SingleND> conv =
        row != nullptr && simd::isLevelAdmitted(level) ? row->create(1) : nullptr;
    if (!conv) {
        state.SkipWithError("level not admitted");
        return;
    }
    const auto batch = static_cast<uint32_t>(state.range(0));
    const auto cin = static_cast<uint32_t>(state.range(1));
    const auto cout = static_cast<uint32_t>(state.range(2));
    auto instance = std::make_shared<nodra::NodraInstance>(nodra::bench::threadsOf(state.range(3)));
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    conv->init(context, static_cast<int32_t>(cout), static_cast<int32_t>(cin));
    auto weights = alignedFloats(size_t{cout} * cin, -0.5f);
    auto bias = alignedFloats(cout, 0.25f);
    auto x = alignedFloats(size_t{batch} * cin, 0.5f), y = alignedFloats(size_t{batch} * cout, 0);
    conv->setWeights(nodra::core::ConstTensor(weights.get(), Shape(cout, cin, 1u, 1u), 1, {}));
    conv->setBias(nodra::core::ConstTensor(bias.get(), Shape(1u, cout, 1u, 1u), 1, {}));
    nodra::core::Tensor out(y.get(), Shape(batch, cout, 1u, 1u), 1, context);
    const nodra::core::ConstTensor in(x.get(), Shape(batch, cin, 1u, 1u), 1, context);
    std::vector<float> sweep(cold ? (size_t{32} << 20) / sizeof(float) : 0, 1.0f);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            float swept = 0.0f;
            for (size_t i = 0; i < sweep.size(); i += 16) swept += sweep[i];
            benchmark::DoNotOptimize(swept);
            state.ResumeTiming();
        }
        conv->compute(out, in);
        benchmark::ClobberMemory();
    }
    setFlops(state, batch, cin, cout);
    state.SetLabel(simd::isaLevelName(conv->getIsaLevel()));
}

#ifdef NODRA_BENCH_OPENBLAS
// The same product through cblas_sgemm: input [batch, cin] times weights^T.
void BM_OpenBlas(benchmark::State& state) {
    const auto batch = static_cast<int>(state.range(0));
    const auto cin = static_cast<int>(state.range(1));
    const auto cout = static_cast<int>(state.range(2));
    openblas_set_num_threads(static_cast<int>(nodra::bench::threadsOf(state.range(3))));
    auto weights = alignedFloats(size_t(cout) * cin, -0.5f);
    auto x = alignedFloats(size_t(batch) * cin, 0.5f), y = alignedFloats(size_t(batch) * cout, 0);
    for (auto _ : state) {
        cblas_sgemm(kCblasRowMajor, kCblasNoTrans, kCblasTrans, batch, cout, cin, 1.0f, x.get(),
                    cin, weights.get(), cin, 0.0f, y.get(), cout);
        benchmark::ClobberMemory();
    }
    setFlops(state, batch, cin, cout);
}
#endif

void singleArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"N", "Cin", "Cout", "threads"});
    const std::pair<int64_t, int64_t> channels[] = {
        {2048, 1000}, {1280, 1000}, {64, 256}, {960, 240}, {240, 960}};
    for (const auto& [cin, cout] : channels) {
        for (int64_t batch : {1, 8}) {
            for (int64_t threads : {1, 4}) b->Args({batch, cin, cout, threads});
        }
    }
    b->UseRealTime();
}

void coldArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"N", "Cin", "Cout", "threads"});
    const std::pair<int64_t, int64_t> channels[] = {{672, 168}, {168, 672}, {960, 240}, {240, 960}};
    for (const auto& [cin, cout] : channels) b->Args({1, cin, cout, 1});
    // A fixed count: the untimed sweep takes a hundred times the timed run.
    b->Iterations(300);
    b->UseRealTime();
}

}  // namespace

BENCHMARK_CAPTURE(BM_SingleND, AVX512, simd::IsaLevel::AVX512, false)->Apply(singleArgs);
BENCHMARK_CAPTURE(BM_SingleND, AVX2, simd::IsaLevel::AVX2, false)->Apply(singleArgs);
BENCHMARK_CAPTURE(BM_SingleND, SSE2, simd::IsaLevel::SSE2, false)->Apply(singleArgs);
BENCHMARK_CAPTURE(BM_SingleND, NOSIMD, simd::IsaLevel::NOSIMD, false)->Apply(singleArgs);
BENCHMARK_CAPTURE(BM_SingleND, AVX512_cold, simd::IsaLevel::AVX512, true)->Apply(coldArgs);
BENCHMARK_CAPTURE(BM_SingleND, AVX2_cold, simd::IsaLevel::AVX2, true)->Apply(coldArgs);
#ifdef NODRA_BENCH_OPENBLAS
BENCHMARK(BM_OpenBlas)->Apply(singleArgs);
#endif
