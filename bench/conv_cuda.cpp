// The CUDA environment of the convolution benchmark: the ResNet 3x3 and 1x1 layers,
// the 7x7 stride-2 stem and a MobileNet depthwise 3x3 through the CUDA plug-in's
// convolution handle (cuDNN, the algorithm its search chose), on the first FP32 and
// FP16 device records, in GFLOP/s (2 x multiply-adds per wall-clock second; profile
// mode makes every run wait for the device). Names read cuda/<shape>/<fp32|fp16>.
// Without a device (or without the plug-in) each case is skipped with the reason.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

struct CudaConvShape {
    const char* name;
    int32_t c, h, w, m, k, stride, pad, group;
};

const CudaConvShape kShapes[] = {
    {"resnet_3x3_56x56x64", 64, 56, 56, 64, 3, 1, 1, 1},
    {"resnet_3x3_14x14x256", 256, 14, 14, 256, 3, 1, 1, 1},
    {"resnet_1x1_56x56x64_to_256", 64, 56, 56, 256, 1, 1, 0, 1},
    {"stem_7x7s2_224x224x3", 3, 224, 224, 64, 7, 2, 3, 1},
    {"depthwise_3x3_112x112x32", 32, 112, 112, 32, 3, 1, 1, 32},
};

void runCudaConvolution(benchmark::State& state, const CudaConvShape& s, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t oh = (s.h + 2 * s.pad - s.k) / s.stride + 1;
    const int32_t ow = (s.w + 2 * s.pad - s.k) / s.stride + 1;
    const auto memory = [&](int32_t x, int32_t y, int32_t z, int32_t w, int32_t rank) {
        return cudaBenchMemory(*module, DimXYZW{x, y, z, w, x * y * z * w, rank}, fp16);
    };
    const DnnMemoryRef input = memory(s.w, s.h, s.c, 1, 4);
    const DnnMemoryRef weight = memory(s.k, s.k, s.c / s.group, s.m, 4);
    const DnnMemoryRef bias = memory(s.m, 1, 1, 1, 1);
    const DnnMemoryRef output = memory(ow, oh, s.m, 1, 4);
    const int32_t pads[2] = {s.pad, s.pad}, strides[2] = {s.stride, s.stride},
                  dilations[2] = {1, 1};
    const nodra::dnn::DnnHandleRef handle = module->createConvolution2dHandle(
        output, input, weight, bias, pads, pads, strides, dilations, s.group, {});
    timeCudaRuns(state, *module, fp16, 0, [&] { module->runConvolution(handle); });
    const double flops = 2.0 * s.m * oh * ow * (s.c / s.group) * s.k * s.k;
    state.counters["GFLOP/s"] =
        benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {input, weight, bias, output}) module->destroyMemory(m);
}

const int kRegistered = [] {
    for (const CudaConvShape& s : kShapes)
        for (const bool fp16 : {false, true}) {
            const std::string name = std::string("cuda/") + s.name + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                name.c_str(), [&s, fp16](benchmark::State& st) { runCudaConvolution(st, s, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
