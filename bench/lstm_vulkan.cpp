// The Vulkan environment of the LSTM benchmark: the module's LSTM over 128 steps of
// batch 1, input 256 and hidden 256 (forward, with B, Y, Y_h and Y_c), on the first
// FP32 and FP16 device records (every run waits for the device). The recording is
// made by the first run, outside the timing. Names read
// vulkan/LSTM/<steps>x<batch>x<input>x<hidden>/<fp32|fp16>; items: time steps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "vulkan_bench_support.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runVulkanLstm(benchmark::State& state, int32_t steps, int32_t batch, int32_t input,
                   int32_t hidden, bool fp16) {
    std::string why;
    const auto module = nodra::bench::vulkanBenchModule(fp16, why);
    if (!module) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto memory = [&](const DimXYZW& shape, uint32_t seed) {
        return nodra::bench::vulkanBenchMemory(*module, shape, fp16, seed);
    };
    const int32_t gates = 4 * hidden, state1 = hidden * batch;
    const DnnMemoryRef x = memory({input, batch, steps, 1, input * batch * steps, 3}, 1);
    const DnnMemoryRef w = memory({input, gates, 1, 1, input * gates, 3}, 2);
    const DnnMemoryRef r = memory({hidden, gates, 1, 1, hidden * gates, 3}, 3);
    const DnnMemoryRef b = memory({2 * gates, 1, 1, 1, 2 * gates, 2}, 4);
    const DnnMemoryRef y = memory({hidden, batch, 1, steps, state1 * steps, 4}, 5);
    const DnnMemoryRef yh = memory({hidden, batch, 1, 1, state1, 3}, 6);
    const DnnMemoryRef yc = memory({hidden, batch, 1, 1, state1, 3}, 7);
    module->setProfileMode(true);
    const nodra::dnn::DnnHandleRef handle =
        module->createLstmHandle(y, yh, yc, x, w, r, b, DnnMemoryRef(), DnnMemoryRef(), 0);
    module->runLstm(handle);  // the recording outside the timing
    for (auto _ : state) module->runLstm(handle);
    state.SetItemsProcessed(int64_t(state.iterations()) * steps);
    state.SetLabel(fp16 ? "Vulkan FP16 record" : "Vulkan FP32 record");
    module->destroyHandle(handle);
    for (const DnnMemoryRef& m : {x, w, r, b, y, yh, yc}) module->destroyMemory(m);
}

const int kRegistered = [] {
    for (const bool fp16 : {false, true}) {
        const std::string name =
            std::string("vulkan/LSTM/128x1x256x256") + (fp16 ? "/fp16" : "/fp32");
        benchmark::RegisterBenchmark(
            name.c_str(), [fp16](benchmark::State& s) { runVulkanLstm(s, 128, 1, 256, 256, fp16); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
