// What the Vulkan environments of the CPU benchmarks share: the module of the first
// FP32 or FP16 device record, the plug-in loaded from where it is built
// (NODRA_BENCH_VULKAN_PLUGIN_DIR), device memories of random or given values, and the
// timing of one operator handle's runs. A software
// device (lavapipe) is listed only with NODRA_VK_ALLOW_SOFTWARE_DEVICE=1.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "runtime/accelerator_module_manager.h"
#include "runtime/environment_list.h"
#include "support/vulkan_environment.h"

namespace nodra::bench {

// The module of the first Vulkan record of the element type; null with the reason.
inline std::shared_ptr<dnn::DnnAcceleratorModule> vulkanBenchModule(bool fp16, std::string& why) {
#ifdef NODRA_BENCH_VULKAN_PLUGIN_DIR
    static EnvironmentList* list =
        new EnvironmentList(std::filesystem::path(NODRA_BENCH_VULKAN_PLUGIN_DIR));
    return test::firstVulkanRecordModule(*list, fp16, why);
#else
    (void)fp16;
    why = "the Vulkan plug-in is not built";
    return nullptr;
#endif
}

// A memory of `shape` holding values uniform in [-1, 1].
inline dnn::DnnMemoryRef vulkanBenchMemory(dnn::DnnAcceleratorModule& module,
                                           const dnn::DimXYZW& shape, bool fp16, uint32_t seed) {
    const size_t count = static_cast<size_t>(shape.count);
    const dnn::DnnMemoryRef memory =
        module.createMemory(module.createBuffer(count * (fp16 ? 2 : 4)), shape, 0);
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = uniform(engine);
    module.uploadMemory(memory, values.data(), count);
    return memory;
}

// A memory of `shape` holding `values` (one per element).
inline dnn::DnnMemoryRef vulkanBenchValues(dnn::DnnAcceleratorModule& module,
                                           const dnn::DimXYZW& shape, bool fp16,
                                           const std::vector<float>& values) {
    const dnn::DnnMemoryRef memory =
        module.createMemory(module.createBuffer(values.size() * (fp16 ? 2 : 4)), shape, 0);
    module.uploadMemory(memory, values.data(), values.size());
    return memory;
}

// Times `run` in profile mode (each run waits for the device) after one untimed run,
// counting `bytes` per run (none when 0), and labels the record.
inline void timeVulkanRuns(benchmark::State& state, dnn::DnnAcceleratorModule& module, bool fp16,
                           int64_t bytes, const std::function<void()>& run) {
    module.setProfileMode(true);
    run();
    for (auto _ : state) run();
    if (bytes > 0) state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetLabel(fp16 ? "Vulkan FP16 record" : "Vulkan FP32 record");
}

}  // namespace nodra::bench
