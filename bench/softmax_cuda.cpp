// The CUDA environment of the softmax benchmark: softmax along the innermost axis of
// 1 x 64 x 112 x 112 (rows of 112, the per-row prepare pass), of 4096 x 1 x 1 x 8
// (rows of 8, the per-thread pass) and along C of the first shape (strided rows), on
// the first FP32 and FP16 device records; profile mode makes every run wait for the
// device. Without a device (or without the plug-in) each case is skipped with the
// reason. Names read cuda/Softmax/<rows>/<fp32|fp16>; bytes counted: the tensor read
// twice and written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

namespace {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnMemoryRef;

void runCudaSoftmax(benchmark::State& state, const DimXYZW& shape, int32_t axisBit, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    std::vector<float> values(static_cast<size_t>(shape.count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(int(i % 1024) - 512) / 64;
    const DnnMemoryRef input = cudaBenchMemory(*module, shape, fp16, values.data());
    const DnnMemoryRef output = cudaBenchMemory(*module, shape, fp16);
    const nodra::dnn::DnnHandleRef handle =
        module->createSoftmaxHandle(output, input, 0, axisBit, false);
    timeCudaRuns(state, *module, fp16, 3 * shape.count * (fp16 ? 2 : 4),
                 [&] { module->runSoftmax(handle); });
    module->destroyHandle(handle);
    module->destroyMemory(input);
    module->destroyMemory(output);
}

const int kRegistered = [] {
    const struct {
        const char* name;
        DimXYZW shape;
        int32_t axisBit;
    } cases[] = {{"rows112", {112, 112, 64, 1, 802816, 4}, 1},
                 {"rows8", {8, 1, 1, 4096, 32768, 4}, 1},
                 {"channels64", {112, 112, 64, 1, 802816, 4}, 4}};
    for (const auto& c : cases)
        for (const bool fp16 : {false, true}) {
            const std::string label =
                std::string("cuda/Softmax/") + c.name + (fp16 ? "/fp16" : "/fp32");
            const DimXYZW shape = c.shape;
            const int32_t axisBit = c.axisBit;
            benchmark::RegisterBenchmark(label.c_str(),
                                         [shape, axisBit, fp16](benchmark::State& s) {
                                             runCudaSoftmax(s, shape, axisBit, fp16);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
