// Fused attention (the best admitted kernel) beside the unfused path through the same
// engine: batched product Q Kt, mask addition, softmax over the last axis, batched
// product with V. Shapes (B, H, S, D) with a padding mask (B, 1, 1, S), on one thread
// and on one thread per core the process may run on. Items per second: (batch, head) pairs.
// BM_TransposeAttentionHeads: an encoder layer's heads read from and written to the
// (B, S, H, D) layout of its products, the output either through the kernel's output
// permutation (merged 1) or written as (B, H, S, D) and then transposed (merged 0).
// BM_TransposeAttentionStackedSlices: a vision transformer block's heads as slices of
// its stacked projection, read in place or after a Transpose.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/attention.h"
#include "core/simd/softmax.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/matmul.h"
#include "core/tensor_op/transpose.h"
#include "runtime/nodra_instance.h"
#include "util/shape.h"

namespace {

using nodra::NodraInstance;
using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;

// The cores this process may run on (all threads: one per core of its affinity).
uint32_t allowedCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

struct AttentionOperands {
    AttentionOperands(const benchmark::State& state)
        : b(static_cast<uint32_t>(state.range(0))),
          h(static_cast<uint32_t>(state.range(1))),
          s(static_cast<uint32_t>(state.range(2))),
          d(static_cast<uint32_t>(state.range(3))),
          instance(std::make_shared<NodraInstance>(
              state.range(4) == 0 ? allowedCores() : static_cast<uint32_t>(state.range(4)))),
          q(fill(uint64_t(b) * h * s * d, 1)),
          k(fill(uint64_t(b) * h * s * d, 2)),
          v(fill(uint64_t(b) * h * s * d, 3)),
          mask(uint64_t(b) * s, 0.0f),
          out(uint64_t(b) * h * s * d) {
        for (uint32_t i = 0; i < b; ++i) mask[uint64_t(i) * s + s - 1] = -1e4f;  // one pad
    }
    static std::vector<float> fill(uint64_t n, uint32_t seed) {
        std::vector<float> x(n);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& e : x) e = dist(rng);
        return x;
    }
    ConstTensor view(const std::vector<float>& x, const Shape& shape) const {
        return ConstTensor(x.data(), shape, 1, nodra::kernelContextOf(instance));
    }
    void finish(benchmark::State& state) const {
        state.SetItemsProcessed(state.iterations() * int64_t(b) * h);
        state.counters["threads"] =
            static_cast<double>(instance->getThreadPool().lock()->getThreadNum());
    }

    uint32_t b, h, s, d;
    std::shared_ptr<NodraInstance> instance;
    std::vector<float> q, k, v, mask, out;
};

// Args: B, H, S, D, threads (0: all).
void BM_AttentionFused(benchmark::State& state) {
    AttentionOperands o(state);
    auto kernel =
        nodra::core::simd::Attention::create(nodra::kernelContextOf(o.instance), 1, 0.125f);
    const ConstTensor q = o.view(o.q, Shape(o.b, o.h, o.s, o.d));
    const ConstTensor kt = o.view(o.k, Shape(o.b, o.h, o.d, o.s));
    const ConstTensor v = o.view(o.v, Shape(o.b, o.h, o.s, o.d));
    const ConstTensor mask = o.view(o.mask, Shape(o.b, 1, 1, o.s));
    Tensor y(o.out.data(), Shape(o.b, o.h, o.s, o.d), 1, nodra::kernelContextOf(o.instance));
    kernel->setMask(&mask);
    for (auto _ : state) {
        kernel->compute(y, q, kt, v);
        benchmark::ClobberMemory();
    }
    o.finish(state);
}

void BM_AttentionUnfused(benchmark::State& state) {
    AttentionOperands o(state);
    const nodra::core::KernelContext context = nodra::kernelContextOf(o.instance);
    const Shape scoreShape(o.b, o.h, o.s, o.s);
    std::vector<float> scores(scoreShape.elementCount()), probs(scoreShape.elementCount());
    Tensor scoreTensor(scores.data(), scoreShape, 1, context);
    Tensor probTensor(probs.data(), scoreShape, 1, context);
    const ConstTensor q = o.view(o.q, Shape(o.b, o.h, o.s, o.d));
    const ConstTensor kt = o.view(o.k, Shape(o.b, o.h, o.d, o.s));
    const ConstTensor v = o.view(o.v, Shape(o.b, o.h, o.s, o.d));
    const ConstTensor mask = o.view(o.mask, Shape(o.b, 1, 1, o.s));
    Tensor y(o.out.data(), Shape(o.b, o.h, o.s, o.d), 1, context);
    auto softmax = nodra::core::simd::Softmax::create(context, scoreShape, 1, -1, false);
    for (auto _ : state) {
        nodra::core::tensor_op::batchMatmul(scoreTensor, q, kt, false, false, 0.125f);
        nodra::core::tensor_op::add(scoreTensor, scoreTensor, mask);
        softmax->run(probTensor, scoreTensor);
        nodra::core::tensor_op::batchMatmul(y, probTensor, v, false, false, 1.0f);
        benchmark::ClobberMemory();
    }
    o.finish(state);
}

// Args: B, H, S, D, threads (0: all), merged.
void BM_TransposeAttentionHeads(benchmark::State& state) {
    AttentionOperands o(state);
    const bool merged = state.range(5) != 0;
    const nodra::core::KernelContext context = nodra::kernelContextOf(o.instance);
    using Perm = std::vector<int32_t>;
    auto kernel = nodra::core::simd::TransposeAttention::create(
        context, 1, 0.125f, Perm{0, 2, 1, 3}, Perm{0, 2, 3, 1}, Perm{0, 2, 1, 3},
        merged ? nodra::core::simd::AttentionPermutation(Perm{0, 2, 1, 3}) : std::nullopt);
    const Shape tokens(o.b, o.s, o.h, o.d);
    const ConstTensor q = o.view(o.q, tokens);
    const ConstTensor k = o.view(o.k, tokens);
    const ConstTensor v = o.view(o.v, tokens);
    std::vector<float> heads(o.out.size());
    Tensor y(o.out.data(), tokens, 1, context);
    Tensor byHead(heads.data(), Shape(o.b, o.h, o.s, o.d), 1, context);
    for (auto _ : state) {
        if (merged) {
            kernel->compute(y, q, k, v);
        } else {
            kernel->compute(byHead, q, k, v);
            nodra::core::tensor_op::transpose(y, byHead, {0, 2, 1, 3});
        }
        benchmark::ClobberMemory();
    }
    o.finish(state);
}

// Args: B, H, S, D, threads (0: all), sliced. A vision transformer block's heads
// from its stacked projection X (B, S, 3, H, D): read in place as the slices of X
// (sliced 1), or X transposed by (2, 0, 3, 1, 4) first and its three slices read
// (sliced 0, the Transpose and the Gathers' views); the output merged into (B, S, H, D).
void BM_TransposeAttentionStackedSlices(benchmark::State& state) {
    AttentionOperands o(state);
    const bool sliced = state.range(5) != 0;
    const nodra::core::KernelContext context = nodra::kernelContextOf(o.instance);
    using Perm = std::vector<int32_t>;
    using nodra::core::simd::AttentionPermutation;
    const AttentionPermutation merge = Perm{0, 2, 1, 3};
    auto kernel =
        sliced ? nodra::core::simd::TransposeAttention::create(
                     context, 1, 0.125f, Perm{2, 0, 3, 1, 4}, Perm{2, 0, 3, 4, 1},
                     Perm{2, 0, 3, 1, 4}, merge)
               : nodra::core::simd::TransposeAttention::create(
                     context, 1, 0.125f, std::nullopt, Perm{0, 1, 3, 2}, std::nullopt, merge);
    if (sliced) kernel->selectLeading(0u, 1u, 2u);
    const std::vector<float> stacked = AttentionOperands::fill(3 * o.q.size(), 4);
    std::vector<float> transposed(stacked.size());
    const ConstTensor x = o.view(stacked, Shape(std::vector<uint32_t>{o.b, o.s, 3, o.h, o.d}));
    Tensor t(transposed.data(), Shape(std::vector<uint32_t>{3, o.b, o.h, o.s, o.d}), 1, context);
    const Shape slice(o.b, o.h, o.s, o.d);
    const uint64_t n = slice.elementCount();
    const ConstTensor q = o.view(transposed, slice);
    const ConstTensor k(transposed.data() + n, slice, 1, context);
    const ConstTensor v(transposed.data() + 2 * n, slice, 1, context);
    Tensor y(o.out.data(), Shape(o.b, o.s, o.h, o.d), 1, context);
    for (auto _ : state) {
        if (sliced) {
            kernel->compute(y, x, x, x);
        } else {
            nodra::core::tensor_op::transpose(t, x, {2, 0, 3, 1, 4});
            kernel->compute(y, q, k, v);
        }
        benchmark::ClobberMemory();
    }
    o.finish(state);
}

void stackedSliceShapes(benchmark::internal::Benchmark* b) {
    for (int64_t threads : {1, 0}) {
        for (int64_t sliced : {0, 1}) b->Args({1, 12, 197, 64, threads, sliced});
    }
    b->ArgNames({"B", "H", "S", "D", "threads", "sliced"})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

void encoderHeadShapes(benchmark::internal::Benchmark* b) {
    const int64_t shapes[][4] = {{1, 12, 128, 64}, {1, 12, 197, 64}, {1, 12, 128, 32}};
    for (const auto& s : shapes) {
        for (int64_t threads : {1, 0}) {
            for (int64_t merged : {0, 1}) b->Args({s[0], s[1], s[2], s[3], threads, merged});
        }
    }
    b->ArgNames({"B", "H", "S", "D", "threads", "merged"})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

void attentionShapes(benchmark::internal::Benchmark* b) {
    const int64_t shapes[][4] = {
        {1, 12, 128, 64}, {1, 12, 512, 64}, {1, 8, 1024, 64}, {8, 12, 128, 64}};
    for (const auto& s : shapes) {
        for (int64_t threads : {1, 0}) b->Args({s[0], s[1], s[2], s[3], threads});
    }
    b->ArgNames({"B", "H", "S", "D", "threads"})->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_AttentionFused)->Apply(attentionShapes);
BENCHMARK(BM_AttentionUnfused)->Apply(attentionShapes);
BENCHMARK(BM_TransposeAttentionHeads)->Apply(encoderHeadShapes);
BENCHMARK(BM_TransposeAttentionStackedSlices)->Apply(stackedSliceShapes);

}  // namespace
