// Resize kernels of every admitted level: 2x nearest and 2x linear upsampling of
// 1x64x56x56, against a plain memcpy of the output's size. Bytes counted: the
// input read once and the output written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "core/simd/resize.h"
#include "core/simd/resize_internal.h"
#include "core/base/tensor.h"

namespace {

using nodra::NodraInstance;
using nodra::core::Shape;
using nodra::core::simd::IsaLevel;
using nodra::core::ConstTensor;
using nodra::core::Tensor;
namespace code = nodra::core::simd::resize_code;

// The level argument indexes this array, so its order must agree with the numbering given for
// BM_Resize2x and its length with the bound in resizeArgs.
const IsaLevel kLevels[] = {IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD};
const Shape kIn(1, 64, 56, 56);
const Shape kOut(1, 64, 112, 112);

// Args: level (0 AVX2, 1 SSE2, 2 NOSIMD), mode (0 nearest, 1 linear), threads.
void BM_Resize2x(benchmark::State& state) {
    const IsaLevel level = kLevels[state.range(0)];
    const auto mode = static_cast<int32_t>(state.range(1));
    auto instance = std::make_shared<NodraInstance>(static_cast<uint32_t>(state.range(2)));
    // The factors run from the innermost axis outwards, the reverse of kIn and kOut: the two 2s
    // enlarge 56 x 56 to 112 x 112, and batch and channels keep 1.
    const std::vector<float> scales = {2.0f, 2.0f, 1.0f, 1.0f};
    using nodra::core::simd::resize::Resize2D;
    const auto* row = nodra::core::simd::findKernelLevel(Resize2D::kernelTable(), level);
    // A missing row or a level that is not admitted leaves the kernel null before create is
    // reached, and the case is then skipped instead of timed.
    auto kernel =
        row && nodra::core::simd::isLevelAdmitted(level)
            ? row->create(nodra::kernelContextOf(instance), mode, code::kNearestRoundPreferFloor,
                          code::kHalfPixel, -0.75f, false, 0.0f, scales, {}, {})
            : nullptr;
    if (!kernel) {
        state.SkipWithError("level not admitted");
        return;
    }
    std::vector<float> src(kIn.elementCount()), dst(kOut.elementCount());
    // The values cycle through 0 to 24 in steps of 0.25, all exact in float.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i % 97) * 0.25f;
    Tensor output(dst.data(), kOut, 1, nodra::kernelContextOf(instance));
    const ConstTensor input(src.data(), kIn, 1, nodra::kernelContextOf(instance));
    for (auto _ : state) {
        kernel->run(output, input);
        // Together these two calls keep the compiler from dropping the writes to dst, which
        // nothing reads afterwards.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // One iteration counts (200704 + 802816) * 4 = 4014080 bytes.
    state.SetBytesProcessed(state.iterations() *
                            int64_t((src.size() + dst.size()) * sizeof(float)));
}

void BM_MemcpyOutputSize(benchmark::State& state) {
    std::vector<float> src(kOut.elementCount(), 1.0f), dst(kOut.elementCount());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // The factor 2 counts the read and the write, 6422528 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(src.size() * sizeof(float)));
}

void resizeArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"level", "mode", "threads"});
    for (int64_t level = 0; level < 3; ++level) {
        for (int64_t mode = 0; mode < 2; ++mode) {
            b->Args({level, mode, 1});
            b->Args({level, mode, 4});
        }
    }
}

// Wall time is used because the calling thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_Resize2x)->Apply(resizeArgs)->UseRealTime();
BENCHMARK(BM_MemcpyOutputSize);

}  // namespace
