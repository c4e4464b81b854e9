// The CUDA environment of the transposed-convolution benchmark: 1x256x16x16 into 128
// channels of 32x32 (kernel 4, stride 2, pads 1) through the CUDA plug-in's
// deconvolution handle (cuDNN's backward-data pass), on the first FP32 and FP16 device
// records; profile mode makes every run wait for the device. Names read
// cuda/Deconv/256x16x16-k4s2/<fp32|fp16>; GFLOP/s counts 2 C_in C_out K (in
// positions) per run, as the CPU rows do. Without a device (or without the plug-in)
// each case is skipped with the reason.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runCudaDeconv(benchmark::State& state, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t in = 256, out = 128, side = 16, k = 4;
    const auto memory = [&](const DimXYZW& shape) { return cudaBenchMemory(*module, shape, fp16); };
    const DnnMemoryRef input = memory(DimXYZW{side, side, in, 1, side * side * in, 4});
    const DnnMemoryRef weight = memory(DimXYZW{k, k, out, in, k * k * out * in, 4});
    const DnnMemoryRef bias = memory(DimXYZW{out, 1, 1, 1, out, 1});
    const DnnMemoryRef output =
        memory(DimXYZW{2 * side, 2 * side, out, 1, 4 * side * side * out, 4});
    const nodra::dnn::DnnHandleRef handle =
        module->createDeconvolution2dHandle(output, input, weight, bias, 1, 1, 0, 0, 2, 2, 1);
    timeCudaRuns(state, *module, fp16, 0, [&] { module->runDeconvolution(handle); });
    const double flops = 2.0 * in * out * k * k * side * side;
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {input, weight, bias, output}) module->destroyMemory(m);
}

const int kRegistered = [] {
    for (const bool fp16 : {false, true}) {
        const std::string name =
            std::string("cuda/Deconv/256x16x16-k4s2/") + (fp16 ? "fp16" : "fp32");
        benchmark::RegisterBenchmark(name.c_str(),
                                     [fp16](benchmark::State& s) { runCudaDeconv(s, fp16); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

}  // namespace
