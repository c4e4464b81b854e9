// The Vulkan environment of the layer normalization benchmark: LayerNormalization over
// the last axis of 1x128x768 and 1x1024x1024 with Bias through the plug-in's slots, on
// the first FP32 and FP16 device records (every run waits for the device). Names read
// vulkan/LayerNormalization/<rows>x<row>/<fp32|fp16>; bytes counted are the input
// read and the output written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runVulkanLayerNorm(benchmark::State& state, int32_t rows, int32_t row, bool fp16) {
    std::string why;
    const auto module = nodra::bench::vulkanBenchModule(fp16, why);
    if (!module) {
        state.SkipWithError(why.c_str());
        return;
    }
    const DimXYZW shape{row, rows, 1, 1, row * rows, 3}, rowShape{row, 1, 1, 1, row, 1};
    const DnnMemoryRef input = nodra::bench::vulkanBenchMemory(*module, shape, fp16, 1);
    const DnnMemoryRef output = nodra::bench::vulkanBenchMemory(*module, shape, fp16, 2);
    const DnnMemoryRef scale = nodra::bench::vulkanBenchMemory(*module, rowShape, fp16, 3);
    const DnnMemoryRef bias = nodra::bench::vulkanBenchMemory(*module, rowShape, fp16, 4);
    module->setProfileMode(true);
    const nodra::dnn::DnnHandleRef handle = module->createLayerNormalizationHandle(
        output, DnnMemoryRef(), DnnMemoryRef(), input, scale, bias, 1, 1e-5f, 1);
    module->runLayerNormalization(handle);  // the first run outside the timing
    for (auto _ : state) module->runLayerNormalization(handle);
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * rows * row * (fp16 ? 2 : 4));
    state.SetLabel(fp16 ? "Vulkan FP16 record" : "Vulkan FP32 record");
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {input, output, scale, bias}) module->destroyMemory(memory);
}

const int kRegistered = [] {
    for (const auto& [rows, row] : {std::pair<int32_t, int32_t>{128, 768}, {1024, 1024}})
        for (const bool fp16 : {false, true}) {
            const std::string name = "vulkan/LayerNormalization/" + std::to_string(rows) + "x" +
                                     std::to_string(row) + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [rows = rows, row = row, fp16](benchmark::State& s) {
                                             runVulkanLayerNorm(s, rows, row, fp16);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
