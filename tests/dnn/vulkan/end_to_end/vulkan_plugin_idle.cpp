// libnodra_vulkan.so beside the library in a process that uses no Vulkan
// environment: once the environments are listed and a CPU network is created,
// neither the Vulkan loader (libvulkan.so.1) nor a driver (libvulkan_*.so) nor a
// layer is mapped; a network on a Vulkan environment brings them back. A program of
// its own, linked with libnodra.so only: the plug-in tests' program keeps the
// software driver loaded for its whole run.
#include <gtest/gtest.h>

#include <string>

#include "nodra/nodra.h"
#include "support/mapped_files.h"

namespace {

// The files mapped into this process named as the Vulkan loader, a driver or a layer.
std::string mappedVulkanFiles() {
    return nodra::test::mappedFilesNamed({"libvulkan", "libVkLayer"});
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
