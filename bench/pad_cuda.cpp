// The CUDA environment of the pad benchmark: a constant pad by 1 of 1x64x112x112 on
// both spatial axes through the Pad handle, on the first FP32 and FP16 device records;
// profile mode makes every run wait for the device. Without a device (or without the
// plug-in) each case is skipped with the reason. Names read
// cuda/Pad/64x112x112/<fp32|fp16>; bytes counted: the input read and the output
// written.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runCudaPad(benchmark::State& state, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t c = 64, side = 112, count = c * side * side;
    const DnnMemoryRef input = cudaBenchMemory(*module, {side, side, c, 1, count, 4}, fp16,
                                               std::vector<float>(size_t(count), 1.5f));
    const DnnMemoryRef output =
        cudaBenchMemory(*module, {side + 2, side + 2, c, 1, (side + 2) * (side + 2) * c, 4}, fp16);
    const DnnMemoryRef pads =
        cudaBenchMemory(*module, {8, 1, 1, 1, 8, 1}, fp16, {0, 0, 1, 1, 0, 0, 1, 1});
    const DnnMemoryRef value = cudaBenchMemory(*module, {1, 1, 1, 1, 1, 1}, fp16, {0});
    const nodra::dnn::DnnHandleRef handle = module->createPadHandle(output, input, pads, value, 0);
    timeCudaRuns(state, *module, fp16,
                 int64_t(side * side + (side + 2) * (side + 2)) * c * (fp16 ? 2 : 4),
                 [&] { module->runPad(handle); });
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {input, output, pads, value}) module->destroyMemory(memory);
}

const int kRegistered = [] {
    for (const bool fp16 : {false, true})
        benchmark::RegisterBenchmark(fp16 ? "cuda/Pad/64x112x112/fp16" : "cuda/Pad/64x112x112/fp32",
                                     [fp16](benchmark::State& s) { runCudaPad(s, fp16); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    return 0;
}();

}  // namespace
