// The CUDA environment of the transpose benchmark: NCHW -> NHWC (masks of ONNX perm
// (0, 2, 3, 1)) through the plug-in's Transpose handle, on the first FP32 and FP16
// device records; profile mode makes every run wait for the device. Without a device
// (or without the plug-in) each case is skipped with the reason. Names read
// cuda/TransposeNchwToNhwc/<C>x<HW>/<fp32|fp16>; bytes counted: the tensor read once
// and written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runCudaTranspose(benchmark::State& state, int32_t c, int32_t hw, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t count = c * hw * hw;
    const auto memory = [&](const DimXYZW& shape) {
        return module->createMemory(module->createBuffer(size_t(count) * (fp16 ? 2 : 4)), shape, 0);
    };
    const DnnMemoryRef input = memory(DimXYZW{hw, hw, c, 1, count, 4});
    const DnnMemoryRef output = memory(DimXYZW{c, hw, hw, 1, count, 4});
    std::vector<float> values(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 1024);
    module->uploadMemory(input, values.data(), values.size());
    const int32_t masks[] = {8, 2, 1, 4};  // output N, H, W, C of the input's N, C, H, W
    const nodra::dnn::DnnHandleRef handle = module->createTransposeHandle(output, input, masks, 4);
    timeCudaRuns(state, *module, fp16, 2 * count * (fp16 ? 2 : 4),
                 [&] { module->runTranspose(handle); });
    module->destroyHandle(handle);
    module->destroyMemory(input);
    module->destroyMemory(output);
}

const int kRegistered = [] {
    for (const auto& [c, hw] : {std::pair<int32_t, int32_t>{64, 112}, {512, 28}})
        for (const bool fp16 : {false, true}) {
            const std::string name = "cuda/TransposeNchwToNhwc/" + std::to_string(c) + "x" +
                                     std::to_string(hw) + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                name.c_str(),
                [c = c, hw = hw, fp16](benchmark::State& s) { runCudaTranspose(s, c, hw, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
