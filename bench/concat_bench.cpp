// Concatenation through the tensor operation, against a plain memcpy of the
// output. Bytes counted: the output read once and written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "core/tensor_op/concat.h"
#include "core/base/tensor.h"

namespace {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::core::ConstTensor;
using nodra::core::Tensor;

// Four inputs of [1, 64, 56, 56] along `axis` (1: one block per input, the
// single-block form; 3: 3584 rows of four short blocks, the outer form).
// Args: axis, threads.
void BM_ConcatFourInputs(benchmark::State& state) {
    const auto axis = static_cast<int32_t>(state.range(0));
    std::vector<uint32_t> inDims = {1, 64, 56, 56};
    std::vector<uint32_t> outDims = inDims;
    outDims[static_cast<size_t>(axis)] *= 4;
    const Shape inShape(inDims), outShape(outDims);
    auto instance = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(1)));
    std::vector<std::vector<float>> storage(4, std::vector<float>(inShape.elementCount(), 1.0f));
    std::vector<ConstTensor> views;
    for (auto& s : storage) views.emplace_back(s.data(), inShape, 1, instance);
    std::vector<const ConstTensor*> inputs;
    for (auto& v : views) inputs.push_back(&v);
    std::vector<float> dst(outShape.elementCount());
    Tensor out(dst.data(), outShape, 1, instance);
    for (auto _ : state) {
        nodra::core::tensor_op::concat(out, inputs, axis);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(dst.size() * sizeof(float)));
}

void BM_MemcpyOutputSize(benchmark::State& state) {
    const size_t n = size_t{4} * 64 * 56 * 56;
    std::vector<float> src(n, 1.0f), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(n * sizeof(float)));
}

// Two halves of [1, C, HW, HW] along the channels, as a channel-split unit joins its
// branches (ShuffleNet-v2: 116 x 28 x 28, 232 x 14 x 14, 464 x 7 x 7): one block of
// 22736 to 90944 floats, around the size from which splitting a copy pays.
// Args: C, HW, threads.
void BM_ConcatTwoHalves(benchmark::State& state) {
    const auto c = static_cast<uint32_t>(state.range(0));
    const auto hw = static_cast<uint32_t>(state.range(1));
    const Shape inShape(1u, c / 2, hw, hw), outShape(1u, c, hw, hw);
    auto instance = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(2)));
    std::vector<std::vector<float>> storage(2, std::vector<float>(inShape.elementCount(), 1.0f));
    const ConstTensor a(storage[0].data(), inShape, 1, instance);
    const ConstTensor b(storage[1].data(), inShape, 1, instance);
    const std::vector<const ConstTensor*> inputs = {&a, &b};
    std::vector<float> dst(outShape.elementCount());
    Tensor out(dst.data(), outShape, 1, instance);
    for (auto _ : state) {
        nodra::core::tensor_op::concat(out, inputs, 1);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(dst.size() * sizeof(float)));
}

BENCHMARK(BM_ConcatTwoHalves)
    ->ArgNames({"C", "HW", "threads"})
    ->ArgsProduct({{116}, {28}, {1, 2, 3, 4}})
    ->ArgsProduct({{232}, {14}, {1, 2, 3, 4}})
    ->ArgsProduct({{464}, {7}, {1, 2, 3, 4}})
    ->UseRealTime();

BENCHMARK(BM_ConcatFourInputs)
    ->ArgNames({"axis", "threads"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Args({3, 1})
    ->Args({3, 4})
    ->UseRealTime();
BENCHMARK(BM_MemcpyOutputSize);

}  // namespace
