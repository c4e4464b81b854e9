// Modules of the first Vulkan device record of each element type, for tests that
// drive memories and shaders on a real device (the software driver without a GPU).
// Only for programs linked with the plug-in core (NODRA_WITH_VULKAN).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#ifdef NODRA_VULKAN_SHADER_CACHE
#include <gtest/gtest.h>
#endif

#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/pipeline.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "support/random_values.h"
#include "support/vulkan_device_keys.h"
#include "util/half.h"

namespace nodra::test {

// The key of the first record whose half-precision flag is `fp16`; empty when none.
inline std::string vulkanRecordKey(bool fp16) {
    const int count = nodra::dnn::vulkan::acceleratorCount();
    for (int i = 0; i < count; ++i) {
        nodra::dnn::_DnnAcceleratorSpec spec{};
        if (!nodra::dnn::vulkan::acceleratorSpec(&spec, static_cast<int16_t>(i))) continue;
        if (((spec.flags & nodra::dnn::kDnnSpecFlagFp16) != 0) == fp16) return spec.name;
    }
    return {};
}

// A module of element type T on that record, destroyed through the export.
template <typename T>
struct VulkanTestModule {
    VulkanTestModule()
        : module(nodra::dnn::vulkan::createModule(
                     vulkanRecordKey(std::is_same<T, unsigned short>::value).c_str()),
                 nodra::dnn::vulkan::destroyModule) {}
    explicit operator bool() const { return module != nullptr; }
    nodra::dnn::vulkan::VulkanModule<T>& operator*() const {
        return *static_cast<nodra::dnn::vulkan::VulkanModule<T>*>(module.get());
    }
    nodra::dnn::vulkan::VulkanModule<T>* operator->() const { return &**this; }
    std::unique_ptr<nodra::dnn::DnnAcceleratorModule, void (*)(nodra::dnn::DnnAcceleratorModule*)>
        module;
};

// Brings the Pack4 copy of a memory up to date, as a vec4 reader would.
template <typename T>
void makePack4Current(nodra::dnn::vulkan::VulkanContext& context,
                      nodra::dnn::vulkan::VulkanMemory<T>& memory) {
    using namespace nodra::dnn::vulkan;
    VkCommandBuffer commands = allocateAndBeginCommandBuffer(context, context.commandPool, false);
    memory.pack4BufferForRead(commands, VK_ACCESS_SHADER_READ_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, false);
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
    context.queueThread->submit(commands, true, false);
    {
        std::lock_guard<std::mutex> lock(*context.mutex);
        context.deferredCommandBuffers.push_back(commands);
    }
    context.queueThread->waitIdle();
}

// The memory record of an x, y, z, w tensor of `rank`.
inline nodra::dnn::DimXYZW vulkanDims(int32_t x, int32_t y = 1, int32_t z = 1, int32_t w = 1,
                                      int32_t rank = 4) {
    return nodra::dnn::DimXYZW{x, y, z, w, x * y * z * w, rank};
}

// The value a device of element type T holds for v (unsigned short: half precision).
// Infinities and NaN pass through unchanged.
template <typename T>
float deviceStored(float v) {
    if (std::is_same<T, float>::value || !std::isfinite(v)) return v;
    uint16_t half = 0;
    nodra::util::convertFloatToHalf(&half, &v, 1);
    return nodra::util::halfToFloat(half);
}

template <typename T>
std::vector<float> deviceStored(std::vector<float> values) {
    for (float& v : values) v = deviceStored<T>(v);
    return values;
}

// Random values as a device of element type T holds them.
template <typename T>
std::vector<float> randomStored(size_t count, float low, float high, uint32_t seed) {
    return deviceStored<T>(randomFloats(count, seed, low, high));
}

// A memory of `shape` on its own buffer (16 bytes for an empty shape).
template <typename T>
nodra::dnn::DnnMemoryRef vulkanMemory(nodra::dnn::vulkan::VulkanModule<T>& module,
                                      const nodra::dnn::DimXYZW& shape) {
    const size_t bytes = static_cast<size_t>(shape.count) * sizeof(T);
    return module.createMemory(module.createBuffer(bytes == 0 ? 16 : bytes), shape, 0);
}

// A memory of `shape` holding `values`.
template <typename T>
nodra::dnn::DnnMemoryRef uploadedMemory(nodra::dnn::vulkan::VulkanModule<T>& module,
                                        const nodra::dnn::DimXYZW& shape,
                                        const std::vector<float>& values) {
    const nodra::dnn::DnnMemoryRef memory =
        module.createMemory(module.createBuffer(values.size() * sizeof(T)), shape, 0);
    module.uploadMemory(memory, values.data(), values.size());
    return memory;
}

// Lowers the module's storage-buffer range (the test seam) to one offset alignment
// plus two aligned steps, so operations split into chunks of two steps; returns the
// elements of one aligned step.
template <typename T>
uint64_t lowerStorageRangeToTwoSteps(nodra::dnn::vulkan::VulkanModule<T>& module) {
    const uint64_t align =
        module.context().properties.properties.limits.minStorageBufferOffsetAlignment;
    const uint64_t alignElements = std::max<uint64_t>(align / sizeof(T), 1);
    module.context().lowerStorageBufferRangeForTesting(
        static_cast<uint32_t>(align + 2 * alignElements * sizeof(T)));
    return alignElements;
}

#ifdef NODRA_VULKAN_SHADER_CACHE
// A typed test on the module of element type T; skips without a Vulkan device and
// compiles shaders through the build's shader cache (test programs only).
template <typename T>
class VulkanModuleTest : public ::testing::Test {
public:
    void SetUp() override {
        if (nodra::dnn::vulkan::acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
        nodra::dnn::vulkan::setCachePath(NODRA_VULKAN_SHADER_CACHE);
        ASSERT_TRUE(module) << "no record of this element type";
    }
    nodra::dnn::DnnMemoryRef make(const nodra::dnn::DimXYZW& shape) {
        return vulkanMemory(*module, shape);
    }
    // A memory of `shape` holding `values` (at most shape.count of them).
    nodra::dnn::DnnMemoryRef upload(const nodra::dnn::DimXYZW& shape,
                                    const std::vector<float>& values) {
        const nodra::dnn::DnnMemoryRef memory = make(shape);
        module->uploadMemory(memory, values.data(), values.size());
        return memory;
    }
    std::vector<float> read(const nodra::dnn::DnnMemoryRef& memory, size_t count) {
        std::vector<float> values(count);
        module->downloadMemory(values.data(), memory, 0);
        return values;
    }
    VulkanTestModule<T> module;
};
#endif

}  // namespace nodra::test
