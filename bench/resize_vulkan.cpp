// The Vulkan environment of the resize benchmark: 2x nearest (floor, asymmetric) and 2x
// linear (half_pixel) upsampling of 1x64x56x56 through the plug-in's Resize slots, on
// the first FP32 and FP16 device records. Names read vulkan/Resize2x/<nearest|linear>/
// <fp32|fp16>; bytes counted are the input read and the output written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runVulkanResize(benchmark::State& state, bool linear, bool fp16) {
    std::string why;
    const auto module = nodra::bench::vulkanBenchModule(fp16, why);
    if (!module) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int32_t c = 64, side = 56;
    const DnnMemoryRef input = nodra::bench::vulkanBenchMemory(
        *module, DimXYZW{side, side, c, 1, side * side * c, 4}, fp16, 1);
    const DnnMemoryRef output = nodra::bench::vulkanBenchMemory(
        *module, DimXYZW{2 * side, 2 * side, c, 1, 4 * side * side * c, 4}, fp16, 2);
    const DnnMemoryRef scales =
        nodra::bench::vulkanBenchValues(*module, DimXYZW{4, 1, 1, 1, 4, 1}, fp16, {1, 1, 2, 2});
    // Nearest: mode 0, floor (3), asymmetric (3); linear: mode 1, half_pixel (0).
    const nodra::dnn::DnnHandleRef handle = module->createResizeHandle(
        output, input, scales, linear ? 1 : 0, linear ? 0 : 3, linear ? 0 : 3);
    const int64_t bytes = int64_t(5) * side * side * c * (fp16 ? 2 : 4);
    nodra::bench::timeVulkanRuns(state, *module, fp16, bytes, [&] { module->runResize(handle); });
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {input, output, scales}) module->destroyMemory(memory);
}

const int kRegistered = [] {
    for (const bool linear : {false, true})
        for (const bool fp16 : {false, true}) {
            const std::string name = std::string("vulkan/Resize2x/") +
                                     (linear ? "linear" : "nearest") + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                name.c_str(),
                [linear, fp16](benchmark::State& s) { runVulkanResize(s, linear, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
