// The Vulkan environment of the depth-to-space benchmark: DepthToSpace (DCR and CRD)
// of 1x256x64x64 with block size 2 through the plug-in's slots, on the first FP32 and
// FP16 device records. Names read vulkan/DepthToSpace/<DCR|CRD>/<fp32|fp16>; bytes
// counted are the tensor read once and written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runVulkanDepthToSpace(benchmark::State& state, bool dcr, bool fp16) {
    std::string why;
    const auto module = nodra::bench::vulkanBenchModule(fp16, why);
    if (!module) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int32_t c = 256, side = 64, count = c * side * side;
    const DnnMemoryRef input =
        nodra::bench::vulkanBenchMemory(*module, DimXYZW{side, side, c, 1, count, 4}, fp16, 1);
    const DnnMemoryRef output = nodra::bench::vulkanBenchMemory(
        *module, DimXYZW{2 * side, 2 * side, c / 4, 1, count, 4}, fp16, 2);
    const nodra::dnn::DnnHandleRef handle =
        module->createDepthToSpaceHandle(output, input, 2, dcr ? 1 : 0);
    nodra::bench::timeVulkanRuns(state, *module, fp16, int64_t(2) * count * (fp16 ? 2 : 4),
                                 [&] { module->runDepthToSpace(handle); });
    module->destroyHandle(handle);
    module->destroyMemory(input);
    module->destroyMemory(output);
}

const int kRegistered = [] {
    for (const bool dcr : {true, false})
        for (const bool fp16 : {false, true}) {
            const std::string name = std::string("vulkan/DepthToSpace/") + (dcr ? "DCR" : "CRD") +
                                     (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                name.c_str(),
                [dcr, fp16](benchmark::State& s) { runVulkanDepthToSpace(s, dcr, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
