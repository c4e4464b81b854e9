// The Vulkan records of an environment list, for programs that load the plug-in the
// way the engine does (the layer harness, the convolution benchmark).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dnn/dnn_accelerator_module.h"
#include "runtime/accelerator_module_manager.h"
#include "runtime/environment_list.h"

namespace nodra::test {

// A module on the first Vulkan record of `list` whose half-precision flag is `fp16`;
// null with the reason when there is none.
inline std::shared_ptr<nodra::dnn::DnnAcceleratorModule> firstVulkanRecordModule(
    const nodra::EnvironmentList& list, bool fp16, std::string& why) {
    constexpr int32_t kVulkanProvider = 6;
    for (int32_t id = 0; const nodra::Environment* entry = list.find(id); ++id) {
        if (entry->backend == kVulkanProvider && ((entry->properties & 2u) != 0) == fp16)
            return entry->accelerator->createModule(entry->key);
    }
    why = fp16 ? "no Vulkan FP16 device record" : "no Vulkan FP32 device record";
    return nullptr;
}

}  // namespace nodra::test
