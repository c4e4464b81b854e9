// The Vulkan environment of the transposed-convolution benchmark: 1x256x16x16 into
// 128 channels of 32x32 (kernel 4, stride 2, pads 1, the col2im path) through the
// plug-in's Deconvolution slots, on the first FP32 and FP16 device records. Names read
// vulkan/Deconv/256x16x16-k4s2/<fp32|fp16>; GFLOP/s counts 2 C_in C_out K (in
// positions) per run, as the CPU rows do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runVulkanDeconv(benchmark::State& state, bool fp16) {
    std::string why;
    const auto module = nodra::bench::vulkanBenchModule(fp16, why);
    if (!module) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int32_t in = 256, out = 128, side = 16, k = 4;
    const DnnMemoryRef input = nodra::bench::vulkanBenchMemory(
        *module, DimXYZW{side, side, in, 1, side * side * in, 4}, fp16, 1);
    const DnnMemoryRef weight = nodra::bench::vulkanBenchMemory(
        *module, DimXYZW{k, k, out, in, k * k * out * in, 4}, fp16, 2);
    const DnnMemoryRef bias =
        nodra::bench::vulkanBenchMemory(*module, DimXYZW{out, 1, 1, 1, out, 1}, fp16, 3);
    const DnnMemoryRef output = nodra::bench::vulkanBenchMemory(
        *module, DimXYZW{2 * side, 2 * side, out, 1, 4 * side * side * out, 4}, fp16, 4);
    const nodra::dnn::DnnHandleRef handle =
        module->createDeconvolution2dHandle(output, input, weight, bias, 1, 1, 0, 0, 2, 2, 1);
    nodra::bench::timeVulkanRuns(state, *module, fp16, 0,
                                 [&] { module->runDeconvolution(handle); });
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * in * out * k * k * side * side * double(state.iterations()) * 1e-9,
                           benchmark::Counter::kIsRate);
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {input, weight, bias, output}) module->destroyMemory(memory);
}

const int kRegistered = [] {
    for (const bool fp16 : {false, true})
        benchmark::RegisterBenchmark(
            fp16 ? "vulkan/Deconv/256x16x16-k4s2/fp16" : "vulkan/Deconv/256x16x16-k4s2/fp32",
            [fp16](benchmark::State& s) { runVulkanDeconv(s, fp16); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace
