// Throughput of activation kernels over 1M floats, per instruction-set level the
// processor admits, against a plain memcpy of the same buffer; the _L2 rows run the
// loop in place over 16K floats in the second-level cache, as a fused activation
// runs over a product's output (the inputs restored outside the timed part), so
// they time the arithmetic rather than the memory; the _C rows run it in place over
// a product's whole output past the second-level cache (vit_block's ff1, 197 x 3072),
// as a fused activation without an inline form runs after the product. Each kernel runs as
// the activation layers run it on one thread: blocks of 1024 floats copied from the
// input into a stack buffer, activated in place and copied to the output, so every
// iteration sees the same inputs. The sine and cosine of the unary math kernels run
// their raw loops from the input array into the output array.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/layer/activation_block_loop.h"
#include "core/simd/activation_exponential.h"
#include "core/simd/activation_logarithmic.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/function_kernels.h"
#include "core/simd/kernel_family.h"

namespace {

using namespace nodra::core::simd;

constexpr int32_t kCount = 1 << 20;
constexpr int32_t kCachedCount = 1 << 14;
constexpr int32_t kProductCount = 197 * 3072;

std::vector<float> randomData(int32_t count = kCount) {
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> dist(-8.0f, 8.0f);
    std::vector<float> data(static_cast<size_t>(count));
    for (float& v : data) v = dist(gen);
    return data;
}

void setBytes(benchmark::State& state, int32_t count = kCount) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count *
                            static_cast<int64_t>(sizeof(float)));
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<float> src = randomData();
    std::vector<float> dst(kCount);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kCount * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    setBytes(state);
}
BENCHMARK(BM_Memcpy);

void runKernel(benchmark::State& state, std::shared_ptr<ActivationNormal> kernel, int32_t count,
               bool inPlace) {
    if (!kernel) {
        state.SkipWithError("level not available");
        return;
    }
    const std::vector<float> src = randomData(count);
    std::vector<float> dst(static_cast<size_t>(count));
    nodra::core::ActivationBlockLoop loop;
    loop.src = reinterpret_cast<const uint8_t*>(inPlace ? dst.data() : src.data());
    loop.dst = reinterpret_cast<uint8_t*>(dst.data());
    loop.activation = kernel;
    kernel->prepare();
    for (auto _ : state) {
        if (inPlace) {
            state.PauseTiming();
            std::memcpy(dst.data(), src.data(), dst.size() * sizeof(float));
            state.ResumeTiming();
        }
        loop(0, count);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    kernel->finish();
    setBytes(state, count);
}

// Registers the operation at every level the processor admits, over the large
// buffer and over the cached one (name_L2), and with `productRows` in place over a
// product's output (name_C).
template <typename Op>
void registerLevels(const std::string& name, bool productRows = false) {
    struct Size {
        int32_t count;
        bool inPlace;
        const char* suffix;
    };
    const Size sizes[] = {
        {kCount, false, ""}, {kCachedCount, true, "_L2"}, {kProductCount, true, "_C"}};
    for (const auto& row : Op::kernelTable()) {
        if (!isLevelAdmitted(row.level)) continue;
        auto create = row.create;
        for (const Size& size : sizes) {
            if (size.count == kProductCount && !productRows) continue;
            const std::string rowName = name + size.suffix + "/";
            benchmark::RegisterBenchmark((rowName + isaLevelName(row.level)).c_str(),
                                         [create, size](benchmark::State& state) {
                                             runKernel(state, create(1), size.count, size.inPlace);
                                         });
        }
    }
}

// The unary math loop of one kind at every level the processor admits.
void registerFunctionLevels(FunctionKind kind, const std::string& name) {
    struct Level {
        IsaLevel level;
        const char* suffix;
        FunctionLoop (*loop)(FunctionKind);
    };
    const Level levels[] = {{IsaLevel::AVX2, "AVX2", &function_avx2::functionLoop},
                            {IsaLevel::SSE2, "SSE2", &function_sse2::functionLoop},
                            {IsaLevel::NOSIMD, "NOSIMD", &function_nosimd::functionLoop}};
    for (const Level& level : levels) {
        if (!isLevelAdmitted(level.level)) continue;
        const FunctionLoop loop = level.loop(kind);
        benchmark::RegisterBenchmark((name + "/" + level.suffix).c_str(),
                                     [loop](benchmark::State& state) {
                                         const std::vector<float> src = randomData();
                                         std::vector<float> dst(kCount);
                                         for (auto _ : state) {
                                             loop(dst.data(), src.data(), kCount);
                                             benchmark::DoNotOptimize(dst.data());
                                             benchmark::ClobberMemory();
                                         }
                                         setBytes(state);
                                     });
    }
}

const bool registered = [] {
    registerLevels<ActivationRelu>("BM_Relu");
    registerLevels<ActivationSigmoid>("BM_Sigmoid");
    registerLevels<ActivationSwish>("BM_Swish");
    registerLevels<ActivationTanh>("BM_Tanh");
    registerLevels<ActivationHardSwish>("BM_HardSwish");
    registerLevels<ActivationGelu>("BM_Gelu", true);
    registerLevels<ActivationMish>("BM_Mish");
    registerLevels<ActivationSoftplus>("BM_Softplus");
    registerFunctionLevels(FunctionKind::Sin, "BM_Sin");
    registerFunctionLevels(FunctionKind::Cos, "BM_Cos");
    return true;
}();

}  // namespace
