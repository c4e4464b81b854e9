// The CUDA environment of the element-wise benchmark: Add through the Eltwise handle
// on 1 x 64 x 112 x 112 elements, of two equal shapes and of a per-channel second
// input (1 x 64 x 1 x 1, the broadcast form), on the first FP32 and FP16 device
// records; profile mode makes every run wait for the device. Without a device (or
// without the plug-in) each case is skipped with the reason. Names read
// cuda/EltwiseAdd/<same|channel>/<fp32|fp16>; bytes counted: the output written
// and the inputs read once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runCudaAdd(benchmark::State& state, bool perChannel, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t c = 64, hw = 112, count = c * hw * hw;
    const size_t bytes = fp16 ? 2 : 4;
    const auto memory = [&](const DimXYZW& shape) {
        return module->createMemory(module->createBuffer(size_t(shape.count) * bytes), shape, 0);
    };
    const DimXYZW full{hw, hw, c, 1, count, 4}, channel{1, 1, c, 1, c, 4};
    const DnnMemoryRef inputs[] = {memory(full), memory(perChannel ? channel : full)};
    const DnnMemoryRef output = memory(full);
    std::vector<float> values(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 1024) / 64;
    module->uploadMemory(inputs[0], values.data(), values.size());
    module->uploadMemory(inputs[1], values.data(), size_t(perChannel ? c : count));
    const nodra::dnn::DnnHandleRef handle =
        module->createEltwiseHandle(output, 2, inputs, nodra::dnn::kDnnEltwiseSum);
    timeCudaRuns(state, *module, fp16, (perChannel ? 2 : 3) * count * int64_t(bytes),
                 [&] { module->runEltwise(handle); });
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {inputs[0], inputs[1], output}) module->destroyMemory(m);
}

const int kRegistered = [] {
    for (const bool perChannel : {false, true})
        for (const bool fp16 : {false, true}) {
            const std::string name = std::string("cuda/EltwiseAdd/") +
                                     (perChannel ? "channel" : "same") + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                name.c_str(),
                [perChannel, fp16](benchmark::State& s) { runCudaAdd(s, perChannel, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
