// The CUDA environment of the reduce benchmark: ReduceSum (cuDNN's reduce-tensor)
// over the spatial axes and over C of 1 x 64 x 112 x 112, and ArgMax along the
// innermost axis (one block per output) and along C (one thread per output), on the
// first FP32 and FP16 device records; profile mode makes every run wait for the
// device. Without a device (or without the plug-in) each case is skipped with the
// reason. Names read cuda/<Sum|ArgMax>/<axes>/<fp32|fp16>; bytes counted: the input
// read once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

constexpr int32_t kC = 64, kHw = 112, kCount = kC * kHw * kHw;

void runCudaReduce(benchmark::State& state, int32_t operation, uint32_t mask, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const DimXYZW shape{kHw, kHw, kC, 1, kCount, 4};
    DimXYZW reduced = shape;
    if (mask & 1u) reduced.x = 1;
    if (mask & 2u) reduced.y = 1;
    if (mask & 4u) reduced.z = 1;
    reduced.count = reduced.x * reduced.y * reduced.z * reduced.w;
    std::vector<float> values(static_cast<size_t>(kCount));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(int(i % 1000) - 500) / 256;
    const DnnMemoryRef input = cudaBenchMemory(*module, shape, fp16, values.data());
    const DnnMemoryRef output = cudaBenchMemory(*module, reduced, fp16);
    const bool arg = operation == 9;
    const nodra::dnn::DnnHandleRef handle =
        arg ? module->createReduceArgHandle(output, input, operation, mask, true, false)
            : module->createReduceHandle(output, input, operation, true, mask);
    timeCudaRuns(state, *module, fp16, kCount * (fp16 ? 2 : 4), [&] { module->runReduce(handle); });
    module->destroyHandle(handle);
    module->destroyMemory(input);
    module->destroyMemory(output);
}

const int kRegistered = [] {
    const struct {
        const char* name;
        int32_t operation;
        uint32_t mask;
    } cases[] = {{"Sum/spatial", 4, 3},
                 {"Sum/channels", 4, 4},
                 {"ArgMax/w", 9, 1},
                 {"ArgMax/channels", 9, 4}};
    for (const auto& c : cases)
        for (const bool fp16 : {false, true}) {
            const std::string label = std::string("cuda/") + c.name + (fp16 ? "/fp16" : "/fp32");
            const int32_t operation = c.operation;
            const uint32_t mask = c.mask;
            benchmark::RegisterBenchmark(label.c_str(),
                                         [operation, mask, fp16](benchmark::State& s) {
                                             runCudaReduce(s, operation, mask, fp16);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
