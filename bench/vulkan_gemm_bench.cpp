// Matrix products on the Vulkan module (first device record of each element type),
// in GFLOP/s, each run submitted and waited for:
//   square_256 / square_512 / square_1024   C[n,n] = A[n,n] x B[n,n]    (row block)
//   fc_1x1000x2048                          C[1,1000] = x[1,2048] x W[1000,2048]^T  (gemv_n)
// Names read <shape>/<fp32|fp16>; <shape>/fp32_block2d records the squares with the
// 2-D block shader the NVIDIA and AMD families get, <shape>/<fp32|fp16>_adreno with
// the Adreno kind's register tiles (the device's family overridden).
// The label names the recorded kind. On a machine without a GPU the software driver
// serves: run with NODRA_VK_ALLOW_SOFTWARE_DEVICE=1 (and LP_NUM_THREADS for its
// threads). Without a device the benchmarks are skipped.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/ops/gemm.h"
#include "support/vulkan_module_fixture.h"

namespace {

using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;

struct Shape {
    const char* name;
    int32_t m, n, k;
    bool transB;
};

const Shape kShapes[] = {
    {"square_256", 256, 256, 256, false},
    {"square_512", 512, 512, 512, false},
    {"square_1024", 1024, 1024, 1024, false},
    {"fc_1x1000x2048", 1, 1000, 2048, true},
};

DimXYZW matrix(int32_t x, int32_t y) { return DimXYZW{x, y, 1, 1, x * y, 2}; }

template <typename T>
void runProduct(benchmark::State& state, const Shape& shape, int32_t family = 0) {
    nodra::test::VulkanTestModule<T> module;
    if (!module) {
        state.SkipWithError("no Vulkan device record of this element type");
        return;
    }
    const DimXYZW aShape = matrix(shape.k, shape.m);
    const DimXYZW bShape = shape.transB ? matrix(shape.k, shape.n) : matrix(shape.n, shape.k);
    const DimXYZW dShape = matrix(shape.n, shape.m);
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    auto upload = [&](const DimXYZW& dims) {
        std::vector<float> values(static_cast<size_t>(dims.count));
        for (float& v : values) v = distribution(generator);
        const DnnMemoryRef memory =
            module->createMemory(module->createBuffer(values.size() * sizeof(T)), dims, 0);
        module->uploadMemory(memory, values.data(), values.size());
        return memory;
    };
    const DnnMemoryRef a = upload(aShape), b = upload(bShape), d = upload(dShape);
    VulkanContext& context = module->context();
    if (family != 0) context.gpuFamily = family;
    const DnnHandleRef handle =
        module->createGemmHandle(d, a, b, {}, 1.0f, 0.0f, false, shape.transB);
    module->runGemm(handle);  // the first run converts the uploads
    context.queueThread->waitIdle();
    for (auto _ : state) {
        module->runGemm(handle);
        context.queueThread->waitIdle();
    }
    state.counters["FLOP/s"] = benchmark::Counter(2.0 * shape.m * shape.n * shape.k,
                                                  benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(gemmKindName(builtGemmKind(dShape, aShape, bShape, false, shape.transB,
                                              gemmLimitsOf(context, sizeof(T)))));
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {a, b, d}) module->destroyMemory(m);
}

int registerAll() {
    for (const Shape& shape : kShapes) {
        const std::string name = shape.name;
        benchmark::RegisterBenchmark((name + "/fp32").c_str(),
                                     [shape](benchmark::State& s) { runProduct<float>(s, shape); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            (name + "/fp16").c_str(),
            [shape](benchmark::State& s) { runProduct<unsigned short>(s, shape); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        if (shape.m == 1) continue;
        benchmark::RegisterBenchmark(
            (name + "/fp32_block2d").c_str(),
            [shape](benchmark::State& s) { runProduct<float>(s, shape, 0x200001); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            (name + "/fp32_adreno").c_str(),
            [shape](benchmark::State& s) { runProduct<float>(s, shape, 0x500006); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(
            (name + "/fp16_adreno").c_str(),
            [shape](benchmark::State& s) { runProduct<unsigned short>(s, shape, 0x500006); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return 0;
}
const int registered = registerAll();

}  // namespace
