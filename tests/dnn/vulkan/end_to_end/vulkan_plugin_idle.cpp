// libnodra_vulkan.so beside the library in a process that uses no Vulkan
// environment: once the environments are listed and a CPU network is created,
// neither the Vulkan loader (libvulkan.so.1) nor a driver (libvulkan_*.so) nor a
// layer is mapped; a network on a Vulkan environment brings them back. A program of
// its own, linked with libnodra.so only: the plug-in tests' program keeps the
// software driver loaded for its whole run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "nodra/nodra.h"

namespace {

// The files mapped into this process named as the Vulkan loader, a driver or a layer.
std::string mappedVulkanFiles() {
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        const std::string name = std::filesystem::path(path).filename().string();
        if (name.rfind("libvulkan", 0) == 0 || name.rfind("libVkLayer", 0) == 0) files.insert(path);
    }
    std::string text;
    for (const std::string& file : files) text += file + "\n";
    return text;
}

TEST(VulkanPluginIdle, CpuNetworkLeavesNoVulkanDriverMapped) {
    ASSERT_EQ(mappedVulkanFiles(), "");
    unsigned count = 0;
    ASSERT_EQ(nodraGetEnvironmentCount(&count), NODRA_STATUS_SUCCESS);
    NODRANetwork* network = nullptr;
    ASSERT_EQ(nodraCreate(&network, -1, 1), NODRA_STATUS_SUCCESS);
    EXPECT_EQ(mappedVulkanFiles(), "") << "mapped with a CPU network";
    EXPECT_EQ(nodraDestroy(network), NODRA_STATUS_SUCCESS);

    int vulkan = -1;
    for (unsigned i = 0; i < count && vulkan < 0; ++i) {
        NODRAEnvironment env{};
        ASSERT_EQ(nodraGetEnvironment(&env, i, NODRA_ENVIRONMENT_VERSION), NODRA_STATUS_SUCCESS);
        // 6: the Vulkan plug-in's provider id.
        if (env.backend == 6 && (env.properties & NODRA_ENVIRONMENT_PROPERTY_FP16) == 0)
            vulkan = env.id;
    }
    if (vulkan < 0) GTEST_SKIP() << "no Vulkan environment is listed here";
    // The probe sees the driver once a Vulkan environment is in use.
    ASSERT_EQ(nodraCreate(&network, vulkan, 1), NODRA_STATUS_SUCCESS);
    EXPECT_NE(mappedVulkanFiles(), "");
    EXPECT_EQ(nodraDestroy(network), NODRA_STATUS_SUCCESS);
}

}  // namespace
