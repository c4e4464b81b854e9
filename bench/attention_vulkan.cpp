// The Vulkan environment of the attention benchmark: the module's attention operator
// on 1 x 12 heads x 128 x 64 with the padding mask (B, 1, 1, S), on the first FP32 and
// FP16 device records (every run waits for the device). On a device outside the NVIDIA
// family it runs the naive path (two products, the mask, the softmax). Names read
// vulkan/Attention/<heads>x<length>x<depth>/<fp32|fp16>; items: (batch, head) pairs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runVulkanAttention(benchmark::State& state, int32_t heads, int32_t length, int32_t depth,
                        bool fp16) {
    std::string why;
    const auto module = nodra::bench::vulkanBenchModule(fp16, why);
    if (!module) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int32_t rows = length * heads;
    const DimXYZW q{depth, length, heads, 1, depth * rows, 4};
    const DimXYZW k{length, depth, heads, 1, depth * rows, 4};
    const DimXYZW maskShape{length, 1, 1, 1, length, 4};
    const DnnMemoryRef query = nodra::bench::vulkanBenchMemory(*module, q, fp16, 1);
    const DnnMemoryRef key = nodra::bench::vulkanBenchMemory(*module, k, fp16, 2);
    const DnnMemoryRef value = nodra::bench::vulkanBenchMemory(*module, q, fp16, 3);
    const DnnMemoryRef mask = nodra::bench::vulkanBenchMemory(*module, maskShape, fp16, 4);
    const DnnMemoryRef output = nodra::bench::vulkanBenchMemory(*module, q, fp16, 5);
    module->setProfileMode(true);
    const nodra::dnn::DnnHandleRef handle =
        module->createAttentionHandle(output, query, key, value, mask, 0.125f);
    module->runAttention(handle);  // the first run (preparation) outside the timing
    for (auto _ : state) module->runAttention(handle);
    state.SetItemsProcessed(int64_t(state.iterations()) * heads);
    state.SetLabel(fp16 ? "Vulkan FP16 record" : "Vulkan FP32 record");
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {query, key, value, mask, output})
        module->destroyMemory(memory);
}

const int kRegistered = [] {
    for (const bool fp16 : {false, true}) {
        const std::string name =
            std::string("vulkan/Attention/12x128x64") + (fp16 ? "/fp16" : "/fp32");
        benchmark::RegisterBenchmark(
            name.c_str(), [fp16](benchmark::State& s) { runVulkanAttention(s, 12, 128, 64, fp16); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

}  // namespace
