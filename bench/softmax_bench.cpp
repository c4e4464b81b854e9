// Softmax kernels of every admitted level, along the last axis (rows) and along a
// middle axis (lane groups), against a plain memcpy of the same tensor. Bytes
// counted: the tensor read once and written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "core/simd/softmax.h"
#include "core/base/tensor.h"

namespace {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::core::simd::IsaLevel;
using nodra::core::ConstTensor;
using nodra::core::Tensor;

// The level argument indexes this array with no bounds check, so the loop bound of 3 in
// softmaxArgs must change together with its length.
const IsaLevel kLevels[] = {IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD};

// Any argument other than 0 selects the large shape: 64 x 128 x 128 is 1,048,576 floats, or 4 MiB
// per tensor, against 4,000 bytes for 1 x 1000.
Shape shapeOf(int64_t which) {
    return which == 0 ? Shape(1, 1000) : Shape(64, 128, 128);
}

// Args: level (0 AVX2, 1 SSE2, 2 NOSIMD), shape (0: 1x1000, 1: 64x128x128), axis,
// log form, threads.
void BM_Softmax(benchmark::State& state) {
    const IsaLevel level = kLevels[state.range(0)];
    const Shape shape = shapeOf(state.range(1));
    auto instance = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(4)));
    const auto* row =
        nodra::core::simd::findKernelLevel(nodra::core::simd::Softmax::kernelTable(), level);
    // The lookup can yield null, so row is tested first; a level the machine does not admit also
    // leaves the kernel null and the case is skipped.
    auto kernel = row && nodra::core::simd::isLevelAdmitted(level) ? row->create(1) : nullptr;
    if (!kernel) {
        state.SkipWithError("level not admitted");
        return;
    }
    // Configured once, ahead of the timed loop, so that only run is measured.
    kernel->configure(nodra::kernelContextOf(instance), shape, static_cast<int32_t>(state.range(2)),
                      state.range(3) != 0);
    std::vector<float> src(shape.elementCount()), dst(shape.elementCount());
    // The fixed seed gives every level and thread count the same input for a given shape.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    for (float& x : src) x = dist(rng);
    Tensor dstTensor(dst.data(), shape, 1, nodra::kernelContextOf(instance));
    const ConstTensor srcTensor(src.data(), shape, 1, nodra::kernelContextOf(instance));
    for (auto _ : state) {
        kernel->run(dstTensor, srcTensor);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // For the large shape this is 2 * 1,048,576 * 4 = 8,388,608 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(src.size() * sizeof(float)));
}

void BM_MemcpySameSize(benchmark::State& state) {
    const Shape shape = shapeOf(state.range(0));
    std::vector<float> src(shape.elementCount(), 1.0f), dst(shape.elementCount());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(src.size() * sizeof(float)));
}

// Seven cases per level, 21 in all. On the large shape axis 2 gives contiguous rows of 128, while
// axis 1 gives lanes whose neighbours lie 128 floats apart; only that shape is also run on four
// threads.
void softmaxArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"level", "shape", "axis", "log", "threads"});
    for (int64_t level = 0; level < 3; ++level) {
        b->Args({level, 0, 1, 0, 1});
        b->Args({level, 0, 1, 1, 1});
        b->Args({level, 1, 2, 0, 1});
        b->Args({level, 1, 2, 1, 1});
        b->Args({level, 1, 1, 0, 1});
        b->Args({level, 1, 2, 0, 4});
        b->Args({level, 1, 1, 0, 4});
    }
}

// Wall time is used because the CPU time of the calling thread would miss work done on other
// threads.
BENCHMARK(BM_Softmax)->Apply(softmaxArgs)->UseRealTime();
BENCHMARK(BM_MemcpySameSize)->ArgNames({"shape"})->Arg(0)->Arg(1);

}  // namespace
