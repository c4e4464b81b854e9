// Transpose NCHW -> NHWC through the tensor operation, against a plain memcpy of
// the same tensor. Bytes counted: the tensor read once and written once. The CUDA
// environment is in transpose_cuda.cpp.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "core/base/tensor.h"
#include "core/tensor_op/transpose.h"

namespace {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::core::ConstTensor;
using nodra::core::Tensor;

Shape nchw(int64_t c, int64_t hw) {
    return Shape(1u, static_cast<uint32_t>(c), static_cast<uint32_t>(hw),
                 static_cast<uint32_t>(hw));
}

// Args: channels, height = width, threads.
// Times the transpose of `in` into `order` on `threads` threads; bytes read and written.
void runTranspose(benchmark::State& state, const Shape& in, const std::vector<uint32_t>& order,
                  int64_t threads) {
    const Shape out = in.transpose(order);
    auto instance = std::make_shared<NodraInstance>(static_cast<uint32_t>(threads));
    std::vector<float> src(in.elementCount(), 1.0f), dst(in.elementCount());
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
    Tensor dstTensor(dst.data(), out, 1, nodra::kernelContextOf(instance));
    const ConstTensor srcTensor(src.data(), in, 1, nodra::kernelContextOf(instance));
    for (auto _ : state) {
        nodra::core::tensor_op::transpose(dstTensor, srcTensor, order);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(src.size() * sizeof(float)));
}

void BM_TransposeNchwToNhwc(benchmark::State& state) {
    runTranspose(state, nchw(state.range(0), state.range(1)), {0, 2, 3, 1}, state.range(2));
}

void BM_MemcpySameSize(benchmark::State& state) {
    const Shape in = nchw(state.range(0), state.range(1));
    std::vector<float> src(in.elementCount(), 1.0f), dst(in.elementCount());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(src.size() * sizeof(float)));
}

// The channel shuffle of a channel-split unit: [1, 2, C/2, HW, HW] with the two
// channel axes swapped, rows of HW x HW floats (ShuffleNet-v2's three stages).
// Args: C, HW, threads.
void BM_ChannelShuffle(benchmark::State& state) {
    const auto c = static_cast<uint32_t>(state.range(0));
    const auto hw = static_cast<uint32_t>(state.range(1));
    runTranspose(state, Shape(std::vector<uint32_t>{1u, 2u, c / 2, hw, hw}), {0, 2, 1, 3, 4},
                 state.range(2));
}

BENCHMARK(BM_ChannelShuffle)
    ->ArgNames({"C", "HW", "threads"})
    ->ArgsProduct({{116}, {28}, {1, 2, 3, 4}})
    ->ArgsProduct({{232}, {14}, {1, 2, 3, 4}})
    ->ArgsProduct({{464}, {7}, {1, 2, 3, 4}})
    ->UseRealTime();

// The head splits and merges of encoders, rows of the head size: a fused
// query-key-value projection [tokens, 3, heads, 64] to [3, heads, tokens, 64]
// (ViT-B/16, 197 tokens), and the attention output [heads, tokens, size] back to
// [tokens, heads, size] (BERT-base 12 x 128 x 64, MiniLM 12 x 128 x 32).
// Args: tokens, heads, head size, threads.
void BM_EncoderHeadsSplit(benchmark::State& state) {
    const auto t = static_cast<uint32_t>(state.range(0));
    const auto h = static_cast<uint32_t>(state.range(1));
    const auto d = static_cast<uint32_t>(state.range(2));
    runTranspose(state, Shape(std::vector<uint32_t>{t, 3u, h, d}), {1, 2, 0, 3}, state.range(3));
}

void BM_EncoderHeadsMerge(benchmark::State& state) {
    const auto t = static_cast<uint32_t>(state.range(0));
    const auto h = static_cast<uint32_t>(state.range(1));
    const auto d = static_cast<uint32_t>(state.range(2));
    runTranspose(state, Shape(std::vector<uint32_t>{h, t, d}), {1, 0, 2}, state.range(3));
}

BENCHMARK(BM_EncoderHeadsSplit)
    ->ArgNames({"tokens", "heads", "size", "threads"})
    ->ArgsProduct({{197}, {12}, {64}, {1, 4}})
    ->UseRealTime();
BENCHMARK(BM_EncoderHeadsMerge)
    ->ArgNames({"tokens", "heads", "size", "threads"})
    ->ArgsProduct({{128}, {12}, {64, 32}, {1, 4}})
    ->UseRealTime();

BENCHMARK(BM_TransposeNchwToNhwc)
    ->ArgNames({"C", "HW", "threads"})
    ->Args({64, 112, 1})
    ->Args({64, 112, 4})
    ->Args({512, 28, 1})
    ->Args({512, 28, 4})
    ->UseRealTime();
BENCHMARK(BM_MemcpySameSize)->ArgNames({"C", "HW"})->Args({64, 112})->Args({512, 28});

}  // namespace
