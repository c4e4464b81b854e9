// Throughput of the element-wise tensor operations and of the raw kernels,
// against a plain memcpy of the same number of floats. Bytes counted are the
// memory traffic: 2 reads + 1 write per element for a two-array operation, 1 read
// + 1 write for memcpy and for a broadcast whose second operand stays in cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/eltwise_kernels.h"
#include "core/simd/kernel_family.h"
#include "core/tensor_op/eltwise.h"
#include "util/aligned_buffer.h"

namespace top = nodra::core::tensor_op;
namespace simd = nodra::core::simd;
using nodra::core::Shape;

namespace {

std::shared_ptr<float> floats(size_t n, float value) {
    std::shared_ptr<void> raw = nodra::util::allocateAlignedBuffer(n * sizeof(float));
    auto* p = static_cast<float*>(raw.get());
    for (size_t i = 0; i < n; ++i) p[i] = value + static_cast<float>(i % 7);
    return std::shared_ptr<float>(raw, p);
}

void BM_Memcpy(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto src = floats(n, 1.0f), dst = floats(n, 0.0f);
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * n * sizeof(float));
}

using Binary = void (*)(nodra::core::Tensor&, const nodra::core::ConstTensor&, const nodra::core::ConstTensor&);

template <Binary Op>
void BM_Dense(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    auto instance = std::make_shared<nodra::NodraInstance>(static_cast<uint32_t>(state.range(1)));
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    auto a = floats(n, 1.0f), b = floats(n, 2.0f), out = floats(n, 0.0f);
    const Shape s(std::vector<uint32_t>{n});
    nodra::core::Tensor t(out.get(), s, 1, context);
    const nodra::core::ConstTensor ta(a.get(), s, 1, context), tb(b.get(), s, 1, context);
    for (auto _ : state) {
        Op(t, ta, tb);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * n * sizeof(float));
}

// [1,C,H,W] op a factor of one value per plane, both by the plane forms: a bias of
// shape [C,1,1] added (BroadcastChannelAdd) or the squeeze-excite scale by [1,C,1,1]
// (ScalePlanes; the shapes of mobilenet_v3_small's Mul layers: 16x56x56, 96x14x14,
// 240x14x14, 576x7x7).
template <Binary Op, bool FactorRank4>
void BM_ChannelFactor(benchmark::State& state) {
    const auto c = static_cast<uint32_t>(state.range(0));
    const auto hw = static_cast<uint32_t>(state.range(1));
    const uint32_t n = c * hw * hw;
    auto instance = std::make_shared<nodra::NodraInstance>(static_cast<uint32_t>(state.range(2)));
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    auto a = floats(n, 1.0f), factor = floats(c, 0.5f), out = floats(n, 0.0f);
    const Shape so(1, c, hw, hw);
    const Shape sf = FactorRank4 ? Shape(1, c, 1, 1) : Shape(c, 1, 1);
    nodra::core::Tensor t(out.get(), so, 1, context);
    const nodra::core::ConstTensor ta(a.get(), so, 1, context), tf(factor.get(), sf, 1, context);
    for (auto _ : state) {
        Op(t, ta, tf);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * n * sizeof(float));
}

// The raw loops of one level on one thread.
void BM_RawAdd(benchmark::State& state, simd::IsaLevel level,
               const simd::EltwiseLoops& (*loops)(simd::EltwiseKind)) {
    if (!simd::isLevelAdmitted(level)) {
        state.SkipWithError("level not admitted on this processor");
        return;
    }
    const auto n = static_cast<int32_t>(state.range(0));
    auto a = floats(n, 1.0f), b = floats(n, 2.0f), out = floats(n, 0.0f);
    const simd::EltwiseLoops& add = loops(simd::EltwiseKind::Add);
    for (auto _ : state) {
        add.apply(out.get(), a.get(), b.get(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * n * sizeof(float));
}

// The raw squeeze-excite scale of one level on one thread: C planes of HW x HW
// floats, plane p times factor p (the plane form the Mul layers of [1,C,H,W] by
// [1,C,1,1] call; mobilenet_v3_small's and efficientnet_b0's shapes).
void BM_RawScalePlanes(benchmark::State& state, simd::IsaLevel level,
                       const simd::EltwiseLoops& (*loops)(simd::EltwiseKind)) {
    if (!simd::isLevelAdmitted(level)) {
        state.SkipWithError("level not admitted on this processor");
        return;
    }
    const auto c = static_cast<int32_t>(state.range(0));
    const auto hw = static_cast<int32_t>(state.range(1));
    const auto n = static_cast<size_t>(c) * static_cast<size_t>(hw * hw);
    auto a = floats(n, 1.0f), factor = floats(static_cast<size_t>(c), 0.5f), out = floats(n, 0.0f);
    const simd::EltwiseLoops& mul = loops(simd::EltwiseKind::Mul);
    for (auto _ : state) {
        mul.applyPlanesScalarSecond(out.get(), a.get(), factor.get(), c, hw * hw);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                            static_cast<int64_t>(n * sizeof(float)));
}

constexpr int64_t k1M = 1 << 20;
constexpr int64_t k16M = 16 << 20;

BENCHMARK(BM_Memcpy)->Arg(k1M)->Arg(k16M)->UseRealTime();
BENCHMARK(BM_Dense<&top::add>)
    ->Name("BM_Add")
    ->ArgNames({"n", "threads"})
    ->Args({k1M, 1})
    ->Args({k1M, 8})
    ->Args({k16M, 1})
    ->Args({k16M, 8})
    ->UseRealTime();
BENCHMARK(BM_Dense<&top::mul>)
    ->Name("BM_Mul")
    ->ArgNames({"n", "threads"})
    ->Args({k1M, 1})
    ->Args({k1M, 8})
    ->Args({k16M, 1})
    ->Args({k16M, 8})
    ->UseRealTime();
BENCHMARK(BM_ChannelFactor<&top::add, false>)
    ->Name("BM_BroadcastChannelAdd")
    ->ArgNames({"C", "HW", "threads"})
    ->Args({64, 128, 1})
    ->Args({64, 128, 8})
    ->Args({256, 256, 1})
    ->Args({256, 256, 8})
    ->UseRealTime();
BENCHMARK(BM_ChannelFactor<&top::mul, true>)
    ->Name("BM_ScalePlanes")
    ->ArgNames({"C", "HW", "threads"})
    ->Args({16, 56, 1})
    ->Args({96, 14, 1})
    ->Args({240, 14, 1})
    ->Args({576, 7, 1})
    ->Args({576, 7, 4})
    // Shares on four threads whose stores request their lines for write: efficientnet_b0's
    // 240x28x28 and 672x14x14 scales.
    ->Args({240, 28, 1})
    ->Args({240, 28, 4})
    ->Args({672, 14, 1})
    ->Args({672, 14, 4})
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RawAdd, avx512, simd::IsaLevel::AVX512, &simd::eltwise_avx512::eltwiseLoops)
    ->Arg(k1M)
    ->Arg(k16M);
BENCHMARK_CAPTURE(BM_RawAdd, avx2, simd::IsaLevel::AVX2, &simd::eltwise_avx2::eltwiseLoops)
    ->Arg(k1M)
    ->Arg(k16M);
BENCHMARK_CAPTURE(BM_RawAdd, sse2, simd::IsaLevel::SSE2, &simd::eltwise_sse2::eltwiseLoops)
    ->Arg(k1M)
    ->Arg(k16M);
BENCHMARK_CAPTURE(BM_RawAdd, nosimd, simd::IsaLevel::NOSIMD, &simd::eltwise_nosimd::eltwiseLoops)
    ->Arg(k1M)
    ->Arg(k16M);
// Each level's rows of the same shapes.
void scalePlanesShapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"C", "HW"});
    for (const auto& shape :
         {std::pair<int64_t, int64_t>{16, 56}, {96, 14}, {480, 14}, {576, 7}, {1152, 7}}) {
        b->Args({shape.first, shape.second});
    }
}
BENCHMARK_CAPTURE(BM_RawScalePlanes, avx512, simd::IsaLevel::AVX512,
                  &simd::eltwise_avx512::eltwiseLoops)
    ->Apply(scalePlanesShapes);
BENCHMARK_CAPTURE(BM_RawScalePlanes, avx2, simd::IsaLevel::AVX2, &simd::eltwise_avx2::eltwiseLoops)
    ->Apply(scalePlanesShapes);

}  // namespace
