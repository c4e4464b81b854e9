// The CUDA environment of the activation benchmark: ReLU (cuDNN), LeakyReLU and GELU
// (the plug-in's kernels) through the activation handle on 1 x 64 x 112 x 112
// elements, on the first FP32 and FP16 device records; profile mode makes every run
// wait for the device. Without a device (or without the plug-in) each case is
// skipped with the reason. Names read cuda/Activation/<kind>/<fp32|fp16>; bytes
// counted: the tensor read once and written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnAcceleratorModule;
using nodra::dnn::DnnActivationArgsRef;
using nodra::dnn::DnnMemoryRef;

void runCudaActivation(benchmark::State& state,
                       const std::function<DnnActivationArgsRef(DnnAcceleratorModule&)>& args,
                       bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t c = 64, hw = 112, count = c * hw * hw;
    const auto memory = [&] {
        return module->createMemory(module->createBuffer(size_t(count) * (fp16 ? 2 : 4)),
                                    DimXYZW{hw, hw, c, 1, count, 4}, 0);
    };
    const DnnMemoryRef input = memory(), output = memory();
    std::vector<float> values(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(int(i % 1024) - 512) / 64;
    module->uploadMemory(input, values.data(), values.size());
    const DnnActivationArgsRef kind = args(*module);
    const nodra::dnn::DnnHandleRef handle = module->createActivationHandle(output, input, kind);
    timeCudaRuns(state, *module, fp16, 2 * count * (fp16 ? 2 : 4),
                 [&] { module->runActivation(handle); });
    module->destroyHandle(handle);
    module->releaseActivationArgs(kind);
    module->destroyMemory(input);
    module->destroyMemory(output);
}

const int kRegistered = [] {
    const std::pair<const char*, std::function<DnnActivationArgsRef(DnnAcceleratorModule&)>>
        kinds[] = {
            {"Relu", [](DnnAcceleratorModule& m) { return m.createReluArgs(); }},
            {"LeakyRelu", [](DnnAcceleratorModule& m) { return m.createLeakyReluArgs(0.1f); }},
            {"Gelu", [](DnnAcceleratorModule& m) { return m.createGeluArgs(); }}};
    for (const auto& [name, args] : kinds)
        for (const bool fp16 : {false, true}) {
            const std::string label =
                std::string("cuda/Activation/") + name + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                label.c_str(),
                [args = args, fp16](benchmark::State& s) { runCudaActivation(s, args, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
