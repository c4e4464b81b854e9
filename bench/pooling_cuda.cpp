// The CUDA environment of the pooling benchmark: the ResNet stem's max pooling (3x3,
// stride 2, pads 1 on 1x64x112x112) and a global average over 1x2048x7x7 through the
// CUDA plug-in's pooling handle (cuDNN), on the first FP32 and FP16 device records;
// profile mode makes every run wait for the device. Names read
// cuda/<MaxPool3x3s2_112|GlobalAvg_7x7x2048>/<fp32|fp16>; bytes counted: the input
// read once and the output written. Without a device (or without the plug-in) each
// case is skipped with the reason.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

struct CudaPoolShape {
    const char* name;
    int32_t mode, c, side, k, stride, pad;
};

const CudaPoolShape kShapes[] = {{"MaxPool3x3s2_112", 0, 64, 112, 3, 2, 1},
                                 {"GlobalAvg_7x7x2048", 1, 2048, 7, 7, 1, 0}};

void runCudaPooling(benchmark::State& state, const CudaPoolShape& s, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t out = (s.side + 2 * s.pad - s.k) / s.stride + 1;
    const size_t bytes = fp16 ? 2 : 4;
    const auto memory = [&](int32_t side) {
        return cudaBenchMemory(*module, DimXYZW{side, side, s.c, 1, side * side * s.c, 4}, fp16);
    };
    const DnnMemoryRef input = memory(s.side), output = memory(out);
    const int32_t pads[2] = {s.pad, s.pad};
    const nodra::dnn::DnnHandleRef handle = module->createPoolingHandle(
        output, input, s.mode, s.k, s.k, pads, pads, s.stride, s.stride, false);
    timeCudaRuns(state, *module, fp16,
                 (int64_t(s.side) * s.side + int64_t(out) * out) * s.c * int64_t(bytes),
                 [&] { module->runPooling(handle); });
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {input, output}) module->destroyMemory(m);
}

const int kRegistered = [] {
    for (const CudaPoolShape& s : kShapes)
        for (const bool fp16 : {false, true}) {
            const std::string name = std::string("cuda/") + s.name + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                name.c_str(), [&s, fp16](benchmark::State& st) { runCudaPooling(st, s, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
