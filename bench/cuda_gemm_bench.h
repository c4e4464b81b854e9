// One matrix product through the CUDA module's Gemm handle, for the CUDA environments
// of sgemm_bench and matmul_bench: Out = A * op(B) of logical dims (x, y, z, w) with
// batch axes z and w, on the first FP32 or FP16 device record, profile mode making
// every run wait for the device. Without a device (or the plug-in) the case is skipped
// with the reason. Flops counted: 2 * M * N * K per batch item.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "cuda_bench_module.h"
#include "dnn/dnn_accelerator_module.h"

// Logical x, y, z, w.
using CudaGemmDims = std::array<int32_t, 4>;

inline void runCudaGemm(benchmark::State& state, bool fp16, const CudaGemmDims& out,
                        const CudaGemmDims& a, const CudaGemmDims& b, bool transB) {
    const auto module = cudaBenchModule(state, fp16);
    if (!module) return;
    const size_t bytes = fp16 ? 2 : 4;
    const auto memory = [&](const CudaGemmDims& d) {
        const int32_t count = d[0] * d[1] * d[2] * d[3];
        const nodra::dnn::DimXYZW shape{d[0], d[1], d[2], d[3], count, 4};
        return module->createMemory(module->createBuffer(size_t(count) * bytes), shape, 0);
    };
    const nodra::dnn::DnnMemoryRef am = memory(a), bm = memory(b), om = memory(out);
    for (const auto& [m, d] : {std::pair{am, a}, std::pair{bm, b}}) {
        std::vector<float> values(size_t(d[0]) * d[1] * d[2] * d[3]);
        for (size_t i = 0; i < values.size(); ++i) values[i] = float(i % 17) / 17 - 0.5f;
        module->uploadMemory(m, values.data(), values.size());
    }
    const nodra::dnn::DnnHandleRef handle =
        module->createGemmHandle(om, am, bm, {}, 1.0f, 0.0f, false, transB);
    timeCudaRuns(state, *module, fp16, 0, [&] { module->runGemm(handle); });
    const double k = a[0];
    state.counters["flops"] =
        benchmark::Counter(2.0 * out[0] * out[1] * out[2] * out[3] * k * double(state.iterations()),
                           benchmark::Counter::kIsRate);
    module->destroyHandle(handle);
    for (const nodra::dnn::DnnMemoryRef& m : {am, bm, om}) module->destroyMemory(m);
}
