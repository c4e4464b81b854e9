// The Vulkan environment of the pad benchmark: a constant pad by 1 of 1x64x112x112 on
// both spatial axes through the plug-in's Pad slots, on the first FP32 and FP16 device
// records. Names read vulkan/Pad/64x112x112/<fp32|fp16>; bytes counted are the input
// read and the output written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runVulkanPad(benchmark::State& state, bool fp16) {
    std::string why;
    const auto module = nodra::bench::vulkanBenchModule(fp16, why);
    if (!module) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int32_t c = 64, side = 112;
    const DnnMemoryRef input = nodra::bench::vulkanBenchMemory(
        *module, DimXYZW{side, side, c, 1, side * side * c, 4}, fp16, 1);
    const DnnMemoryRef output = nodra::bench::vulkanBenchMemory(
        *module, DimXYZW{side + 2, side + 2, c, 1, (side + 2) * (side + 2) * c, 4}, fp16, 2);
    const DnnMemoryRef pads = nodra::bench::vulkanBenchValues(*module, DimXYZW{8, 1, 1, 1, 8, 1},
                                                              fp16, {0, 0, 1, 1, 0, 0, 1, 1});
    const DnnMemoryRef value =
        nodra::bench::vulkanBenchValues(*module, DimXYZW{1, 1, 1, 1, 1, 1}, fp16, {0});
    const nodra::dnn::DnnHandleRef handle = module->createPadHandle(output, input, pads, value, 0);
    const int64_t bytes = int64_t(side * side + (side + 2) * (side + 2)) * c * (fp16 ? 2 : 4);
    nodra::bench::timeVulkanRuns(state, *module, fp16, bytes, [&] { module->runPad(handle); });
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {input, output, pads, value}) module->destroyMemory(memory);
}

const int kRegistered = [] {
    for (const bool fp16 : {false, true})
        benchmark::RegisterBenchmark(
            fp16 ? "vulkan/Pad/64x112x112/fp16" : "vulkan/Pad/64x112x112/fp32",
            [fp16](benchmark::State& s) { runVulkanPad(s, fp16); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    return 0;
}();

}  // namespace
