// The Vulkan environment of the reduce benchmark: ReduceMean over the last axis of
// 1x128x768 and 1x1024x1024 through the plug-in's reduce slots, on the first FP32 and
// FP16 device records (every run waits for the device). Names read
// vulkan/ReduceMean/<rows>x<row>/<fp32|fp16>; bytes counted are the input read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runVulkanReduceMean(benchmark::State& state, int32_t rows, int32_t row, bool fp16) {
    std::string why;
    const auto module = nodra::bench::vulkanBenchModule(fp16, why);
    if (!module) {
        state.SkipWithError(why.c_str());
        return;
    }
    const DnnMemoryRef input =
        nodra::bench::vulkanBenchMemory(*module, DimXYZW{row, rows, 1, 1, row * rows, 3}, fp16, 1);
    const DnnMemoryRef output =
        nodra::bench::vulkanBenchMemory(*module, DimXYZW{1, rows, 1, 1, rows, 3}, fp16, 2);
    module->setProfileMode(true);
    const nodra::dnn::DnnHandleRef handle = module->createReduceHandle(output, input, 2, true, 1);
    module->runReduce(handle);  // the first run outside the timing
    for (auto _ : state) module->runReduce(handle);
    state.SetBytesProcessed(int64_t(state.iterations()) * rows * row * (fp16 ? 2 : 4));
    state.SetLabel(fp16 ? "Vulkan FP16 record" : "Vulkan FP32 record");
    module->destroyHandle(handle);
    module->destroyMemory(input);
    module->destroyMemory(output);
}

const int kRegistered = [] {
    for (const auto& [rows, row] : {std::pair<int32_t, int32_t>{128, 768}, {1024, 1024}})
        for (const bool fp16 : {false, true}) {
            const std::string name = "vulkan/ReduceMean/" + std::to_string(rows) + "x" +
                                     std::to_string(row) + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [rows = rows, row = row, fp16](benchmark::State& s) {
                                             runVulkanReduceMean(s, rows, row, fp16);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
