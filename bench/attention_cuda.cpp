// The CUDA environment of the attention benchmark: the module's attention operator on
// 1 x 12 heads x 128 x 64 with the padding mask (B, 1, 1, S), on the first FP32 and
// FP16 device records; profile mode makes every run wait for the device. The device's
// shared memory chooses the flash kernel or the naive path (two cuBLASLt products
// around the softmax). Without a device (or without the plug-in) each case is skipped
// with the reason. Names read cuda/Attention/<heads>x<length>x<depth>/<fp32|fp16>;
// items: (batch, head) pairs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runCudaAttention(benchmark::State& state, int32_t heads, int32_t length, int32_t depth,
                      bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t rows = length * heads;
    const DimXYZW q{depth, length, heads, 1, depth * rows, 4};
    const DimXYZW k{length, depth, heads, 1, depth * rows, 4};
    const DimXYZW maskShape{length, 1, 1, 1, length, 4};
    const DnnMemoryRef query = cudaBenchMemory(*module, q, fp16);
    const DnnMemoryRef key = cudaBenchMemory(*module, k, fp16);
    const DnnMemoryRef value = cudaBenchMemory(*module, q, fp16);
    const DnnMemoryRef mask = cudaBenchMemory(*module, maskShape, fp16);
    const DnnMemoryRef output = cudaBenchMemory(*module, q, fp16);
    module->setProfileMode(true);
    const nodra::dnn::DnnHandleRef handle =
        module->createAttentionHandle(output, query, key, value, mask, 0.125f);
    module->runAttention(handle);  // the first run outside the timing
    for (auto _ : state) module->runAttention(handle);
    state.SetItemsProcessed(int64_t(state.iterations()) * heads);
    state.SetLabel(fp16 ? "CUDA FP16 record" : "CUDA FP32 record");
    module->destroyHandle(handle);
    for (const DnnMemoryRef& memory : {query, key, value, mask, output})
        module->destroyMemory(memory);
}

const int kRegistered = [] {
    for (const bool fp16 : {false, true}) {
        const std::string name =
            std::string("cuda/Attention/12x128x64") + (fp16 ? "/fp16" : "/fp32");
        benchmark::RegisterBenchmark(
            name.c_str(), [fp16](benchmark::State& s) { runCudaAttention(s, 12, 128, 64, fp16); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();

}  // namespace
