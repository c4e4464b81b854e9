// The CUDA environment of the depth-to-space benchmark: 1x256x64x64 to 1x64x128x128
// (block 2) through the DepthToSpace handle in both channel orders, on the first FP32
// and FP16 device records; profile mode makes every run wait for the device. Without a
// device (or without the plug-in) each case is skipped with the reason. Names read
// cuda/DepthToSpace/<DCR|CRD>/<fp32|fp16>; bytes counted: the input read and the
// output written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runCudaDepthToSpace(benchmark::State& state, bool dcr, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t c = 256, side = 64, count = c * side * side;
    const DnnMemoryRef input = cudaBenchMemory(*module, {side, side, c, 1, count, 4}, fp16,
                                               std::vector<float>(size_t(count), 2.0f));
    const DnnMemoryRef output =
        cudaBenchMemory(*module, {2 * side, 2 * side, c / 4, 1, count, 4}, fp16);
    const nodra::dnn::DnnHandleRef handle =
        module->createDepthToSpaceHandle(output, input, 2, dcr ? 1 : 0);
    timeCudaRuns(state, *module, fp16, 2 * count * (fp16 ? 2 : 4),
                 [&] { module->runDepthToSpace(handle); });
    module->destroyHandle(handle);
    module->destroyMemory(input);
    module->destroyMemory(output);
}

const int kRegistered = [] {
    for (const bool dcr : {true, false})
        for (const bool fp16 : {false, true}) {
            const std::string name = std::string("cuda/DepthToSpace/") + (dcr ? "DCR" : "CRD") +
                                     (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                name.c_str(),
                [dcr, fp16](benchmark::State& s) { runCudaDepthToSpace(s, dcr, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
