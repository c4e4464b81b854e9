// libnodra_cuda.so beside the library in a process that uses no CUDA environment:
// once the environments are listed and a CPU network is created, no CUDA library
// (runtime, driver, cuBLAS, cuBLASLt, cuDNN) nor the plug-in's device object is
// mapped; a network on a CUDA environment brings them in. A program of its own,
// linked with libnodra.so only.
#include <gtest/gtest.h>

#include <string>

#include "nodra/nodra.h"
#include "support/mapped_files.h"

namespace {

std::string mappedCudaFiles() {
    return nodra::test::mappedFilesNamed(
        {"libcuda", "libcudart", "libcublas", "libcudnn", "libnvrtc", "libnodra_cuda_device"});
}

TEST(CudaPluginIdle, CpuNetworkLeavesNoCudaLibraryMapped) {
    ASSERT_EQ(mappedCudaFiles(), "");
    unsigned count = 0;
    ASSERT_EQ(nodraGetEnvironmentCount(&count), NODRA_STATUS_SUCCESS);
    NODRANetwork* network = nullptr;
    ASSERT_EQ(nodraCreate(&network, -1, 1), NODRA_STATUS_SUCCESS);
    EXPECT_EQ(mappedCudaFiles(), "") << "mapped with a CPU network";
    EXPECT_EQ(nodraDestroy(network), NODRA_STATUS_SUCCESS);

    int cuda = -1;
    for (unsigned i = 0; i < count && cuda < 0; ++i) {
        NODRAEnvironment env{};
        ASSERT_EQ(nodraGetEnvironment(&env, i, NODRA_ENVIRONMENT_VERSION), NODRA_STATUS_SUCCESS);
        // 2: the CUDA plug-in's provider id.
        if (env.backend == 2) cuda = env.id;
    }
    EXPECT_EQ(mappedCudaFiles(), "") << "mapped by reading the environments";
    if (cuda < 0) GTEST_SKIP() << "no CUDA environment is listed here";
    ASSERT_EQ(nodraCreate(&network, cuda, 1), NODRA_STATUS_SUCCESS);
    EXPECT_NE(mappedCudaFiles(), "");
    EXPECT_EQ(nodraDestroy(network), NODRA_STATUS_SUCCESS);
}

}  // namespace
