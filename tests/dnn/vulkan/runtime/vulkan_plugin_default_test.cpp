// libnodra_vulkan.so without the software-device opt-in: a machine whose only
// Vulkan device is a software one lists no Vulkan environment, and no key, not even
// that device's own, creates a module.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <string>

#ifdef NODRA_WITH_VULKAN
#include "dnn/dnn_accelerator_exports.h"
#include "runtime/environment_list.h"
#include "support/vulkan_device_keys.h"
#endif

namespace vulkan_plugin_default_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;

// The check covers both ways to a device: the environment list the engine builds from the plug-in
// directory, and the exported functions called directly.
TEST(VulkanPluginDefault, SoftwareDeviceIsNotOffered) {
    const auto facts = nodra::test::vulkanDeviceFacts();
    // One device whose name lacks "llvmpipe" skips the whole test, because the zero counts below
    // hold only where no hardware device is present.
    for (const auto& device : facts) {
        if (device.deviceName.find("llvmpipe") == std::string::npos)
            GTEST_SKIP() << "a hardware Vulkan device is present: " << device.deviceName;
    }
    nodra::EnvironmentList list{std::filesystem::path(NODRA_VULKAN_PLUGIN_DIR)};
    // Ids run from 0 without gaps, and the first null from find ends the loop.
    for (int32_t id = 0; const nodra::Environment* entry = list.find(id); ++id)
        EXPECT_NE(entry->backend, 6) << entry->name;

    void* library = dlopen(NODRA_VULKAN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto create = reinterpret_cast<CreateDnnAcceleratorInstanceFn>(
        dlsym(library, kCreateDnnAcceleratorInstanceName));
    auto count = reinterpret_cast<GetAcceleratorCountFn>(dlsym(library, kGetAcceleratorCountName));
    // Starting at -1 means the expected 0 can only have been written by the call.
    int32_t n = -1;
    count(&n);
    EXPECT_EQ(n, 0);
    // The display name is tried along with both keys, since it must not work as a key either.
    std::vector<std::string> keys = {"", "llvmpipe"};
    for (const auto& device : facts) {
        keys.push_back(device.fp32Key);
        keys.push_back(device.fp16Key);
        keys.push_back(device.deviceName);
    }
    for (const std::string& key : keys) EXPECT_EQ(create(key.c_str()), nullptr) << key;
    dlclose(library);
}
#else
TEST(VulkanPluginDefault, NeedsThePlugin) { GTEST_SKIP() << "the Vulkan plug-in is not built"; }
#endif

}  // namespace
}  // namespace vulkan_plugin_default_test
