// Throughput of the reduce kernels on a 1x256x56x56 input: sum and max over the
// last axis (contiguous rows of 56), over the channel axis (strided, eight
// neighbouring outputs per vector) and over everything, per core and on 1 and 4
// threads, against a memcpy of the input. Bytes counted are the input read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/kernel_family.h"
#include "core/simd/reduce.h"
#include "core/base/tensor.h"
#include "util/aligned_buffer.h"
#include "util/datatype.h"

using nodra::core::simd::Reduce;
using nodra::core::simd::ReduceOperation;
namespace simd = nodra::core::simd;
using nodra::core::Shape;

namespace {

constexpr uint32_t kC = 256;
constexpr uint32_t kHW = 56;
constexpr size_t kCount = size_t{kC} * kHW * kHW;

std::shared_ptr<float> floats(size_t n) {
    std::shared_ptr<void> raw = nodra::util::allocateAlignedBuffer(n * sizeof(float));
    auto* p = static_cast<float*>(raw.get());
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<float>(i % 13) * 0.25f - 1.0f;
    return std::shared_ptr<float>(raw, p);
}

void BM_Memcpy(benchmark::State& state) {
    auto src = floats(kCount), dst = floats(kCount);
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get(), kCount * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCount * sizeof(float));
}

// range(0): the operation code; range(1): the mask; range(2): threads.
void BM_Reduce(benchmark::State& state, simd::IsaLevel level, simd::ReduceFactory create) {
    if (!simd::isLevelAdmitted(level)) {
        state.SkipWithError("level not admitted on this processor");
        return;
    }
    const auto code = static_cast<int32_t>(state.range(0));
    const auto mask = static_cast<uint32_t>(state.range(1));
    auto instance = std::make_shared<nodra::NodraInstance>(static_cast<uint32_t>(state.range(2)));
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    auto in = floats(kCount), out = floats(kCount);
    const nodra::core::ConstTensor input(in.get(), Shape(1, kC, kHW, kHW),
                                         nodra::util::kDatatypeFloat32, context);
    nodra::core::Tensor output(out.get(),
                               Shape(std::vector<uint32_t>{static_cast<uint32_t>(kCount)}),
                               nodra::util::kDatatypeFloat32, context);
    std::shared_ptr<Reduce> reducer = create(context, code, mask);
    for (auto _ : state) {
        reducer->run(output, input);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCount * sizeof(float));
}

// Sum and max over the last axis (mask 1), the channel axis (mask 4) and all axes.
void reduceArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"op", "mask", "threads"});
    for (int64_t op : {int64_t{ReduceOperation::SUM}, int64_t{ReduceOperation::MAX}}) {
        for (int64_t mask : {1, 4, 15}) {
            for (int64_t threads : {1, 4}) b->Args({op, mask, threads});
        }
    }
    b->Args({ReduceOperation::LOGSUMEXP, 4, 1});
    b->Args({ReduceOperation::LOGSUMEXP, 4, 4});
}

// Every row of the family's table: BM_Reduce/<level>/op:../mask:../threads:..
int registerCores() {
    for (const auto& row : simd::reduceKernelTable()) {
        benchmark::RegisterBenchmark(
            (std::string("BM_Reduce/") + simd::isaLevelName(row.level)).c_str(),
            [row](benchmark::State& state) { BM_Reduce(state, row.level, row.create); })
            ->Apply(reduceArgs)
            ->UseRealTime();
    }
    return 0;
}
const int kRegistered = registerCores();

}  // namespace

BENCHMARK(BM_Memcpy);
