// The CUDA environment of the resize benchmark: 1x64x56x56 enlarged twice on both
// spatial axes through the Resize handle, nearest (floor, asymmetric) and linear
// (half_pixel), on the first FP32 and FP16 device records; profile mode makes every
// run wait for the device. Without a device (or without the plug-in) each case is
// skipped with the reason. Names read cuda/Resize2x/<nearest|linear>/<fp32|fp16>;
// bytes counted: the input read and the output written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runCudaResize(benchmark::State& state, bool linear, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t c = 64, side = 56, count = c * side * side;
    const DnnMemoryRef input = cudaBenchMemory(*module, {side, side, c, 1, count, 4}, fp16,
                                               std::vector<float>(size_t(count), 0.25f));
    const DnnMemoryRef output =
        cudaBenchMemory(*module, {2 * side, 2 * side, c, 1, 4 * count, 4}, fp16);
    const DnnMemoryRef scales = cudaBenchMemory(*module, {4, 1, 1, 1, 4, 1}, fp16, {1, 1, 2, 2});
    // Nearest: mode 0, floor (3), asymmetric (3); linear: mode 1, half_pixel (0).
    const nodra::dnn::DnnHandleRef handle = module->createResizeHandle(
        output, input, scales, linear ? 1 : 0, linear ? 0 : 3, linear ? 0 : 3);
    timeCudaRuns(state, *module, fp16, 5 * count * (fp16 ? 2 : 4),
                 [&] { module->runResize(handle); });
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {input, output, scales}) module->destroyMemory(memory);
}

const int kRegistered = [] {
    for (const bool linear : {false, true})
        for (const bool fp16 : {false, true}) {
            const std::string name = std::string("cuda/Resize2x/") +
                                     (linear ? "linear" : "nearest") + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                name.c_str(),
                [linear, fp16](benchmark::State& s) { runCudaResize(s, linear, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
