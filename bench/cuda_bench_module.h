// The module of the first CUDA record of an element type, for the benchmarks' CUDA
// environments: the plug-in loaded from where it is built (NODRA_BENCH_CUDA_PLUGIN_DIR,
// set on the source that includes this). Without a device or without the plug-in the
// case is skipped with the reason, and the answer is null.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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

// A memory of `shape` in a buffer of its own on the module, filled with `values`
// (shape.count of them) when given.
inline nodra::dnn::DnnMemoryRef cudaBenchMemory(nodra::dnn::DnnAcceleratorModule& module,
                                                const nodra::dnn::DimXYZW& shape, bool fp16,
                                                const float* values = nullptr) {
    const nodra::dnn::DnnMemoryRef memory =
        module.createMemory(module.createBuffer(size_t(shape.count) * (fp16 ? 2 : 4)), shape, 0);
    if (values != nullptr) module.uploadMemory(memory, values, size_t(shape.count));
    return memory;
}
