// The module of the first CUDA record of an element type, for the benchmarks' CUDA
// environments: the plug-in loaded from where it is built (NODRA_BENCH_CUDA_PLUGIN_DIR,
// set on the source that includes this). Without a device or without the plug-in the
// case is skipped with the reason, and the answer is null. And filled memories on it,
// and the timing of a case's runs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dnn/cuda/runtime/plugin.h"
#include "dnn/dnn_accelerator_module.h"
#include "runtime/accelerator_module_manager.h"
#include "runtime/environment_list.h"

inline std::shared_ptr<nodra::dnn::DnnAcceleratorModule> cudaBenchModule(benchmark::State& state,
                                                                         bool fp16) {
#ifdef NODRA_BENCH_CUDA_PLUGIN_DIR
    static nodra::EnvironmentList* list =
        new nodra::EnvironmentList(std::filesystem::path(NODRA_BENCH_CUDA_PLUGIN_DIR));
    for (int32_t id = 0; const nodra::Environment* entry = list->find(id); ++id) {
        const bool half = (entry->properties & nodra::dnn::kDnnSpecFlagFp16) != 0;
        if (entry->accelerator && entry->backend == nodra::dnn::cuda::kProviderId && half == fp16)
            return entry->accelerator->createModule(entry->key);
    }
    state.SkipWithError("the CUDA plug-in lists no device");
#else
    (void)fp16;
    state.SkipWithError("the CUDA plug-in is not built");
#endif
    return nullptr;
}

// A memory of `shape` in a buffer of its own on the module (the module's element
// type: 2 bytes for FP16), filled with `values` (shape.count of them) when given.
inline nodra::dnn::DnnMemoryRef cudaBenchMemory(nodra::dnn::DnnAcceleratorModule& module,
                                                const nodra::dnn::DimXYZW& shape, bool fp16,
                                                const float* values) {
    const nodra::dnn::DnnMemoryRef memory =
        module.createMemory(module.createBuffer(size_t(shape.count) * (fp16 ? 2 : 4)), shape, 0);
    if (values != nullptr) module.uploadMemory(memory, values, size_t(shape.count));
    return memory;
}

// The same holding `values` when given, else small repeating values.
inline nodra::dnn::DnnMemoryRef cudaBenchMemory(nodra::dnn::DnnAcceleratorModule& module,
                                                const nodra::dnn::DimXYZW& shape, bool fp16,
                                                const std::vector<float>& values = {}) {
    std::vector<float> filler;
    if (values.empty()) {
        filler.resize(size_t(shape.count));
        for (size_t i = 0; i < filler.size(); ++i) filler[i] = float(int(i % 17) - 8) / 64;
    }
    return cudaBenchMemory(module, shape, fp16, values.empty() ? filler.data() : values.data());
}

// Times `run` in profile mode after one untimed run, counting `bytes` per run (none
// when 0), and labels the record.
inline void timeCudaRuns(benchmark::State& state, nodra::dnn::DnnAcceleratorModule& module,
                         bool fp16, int64_t bytes, const std::function<void()>& run) {
    module.setProfileMode(true);
    run();
    for (auto _ : state) run();
    if (bytes > 0) state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetLabel(fp16 ? "CUDA FP16 record" : "CUDA FP32 record");
}
