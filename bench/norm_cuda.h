// The run of the CUDA environments of the layer and RMS normalization benchmarks:
// LayerNormalization with scale and bias, or RMS normalization, over the rows of
// `rowLength` elements of a tensor of 4 Mi elements, on the first FP32 or FP16 device
// record; profile mode makes every run wait for the device. Without a device (or
// without the plug-in) the case is skipped with the reason. Bytes counted: the
// tensor read twice and written once.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

inline void runCudaNorm(benchmark::State& state, bool rms, int32_t rowLength, bool fp16) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const int32_t count = 4 << 20, rows = count / rowLength;
    const nodra::dnn::DimXYZW shape{rowLength, rows, 1, 1, count, 2};
    std::vector<float> values(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(int(i % 1000) - 500) / 256;
    const nodra::dnn::DnnMemoryRef input = cudaBenchMemory(*module, shape, fp16, values.data());
    const nodra::dnn::DnnMemoryRef output = cudaBenchMemory(*module, shape, fp16);
    const nodra::dnn::DimXYZW row{rowLength, 1, 1, 1, rowLength, 1};
    const nodra::dnn::DnnMemoryRef scale = cudaBenchMemory(*module, row, fp16, values.data());
    const nodra::dnn::DnnMemoryRef bias =
        cudaBenchMemory(*module, row, fp16, values.data() + rowLength);
    const nodra::dnn::DnnHandleRef handle =
        rms ? module->createRootMeanSquareNormalizationHandle(output, input, 1, 1e-6f)
            : module->createLayerNormalizationHandle(output, nodra::dnn::DnnMemoryRef(),
                                                     nodra::dnn::DnnMemoryRef(), input, scale, bias,
                                                     1, 1e-5f, 1);
    const auto run = [&] {
        if (rms)
            module->runRootMeanSquareNormalization(handle);
        else
            module->runLayerNormalization(handle);
    };
    timeCudaRuns(state, *module, fp16, 3 * count * (fp16 ? 2 : 4), [&] { run(); });
    module->destroyHandle(handle);
    for (const nodra::dnn::DnnMemoryRef& m : {input, output, scale, bias}) module->destroyMemory(m);
}
