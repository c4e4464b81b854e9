// nodra:own-process
// The registry's first use from several threads at once, in a process of its own
// (the registry is built once per process): one enumeration, and every thread sees
// the same records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/runtime/plugin.h"
#include "dnn/cuda/test_plugin_device.h"
#endif

namespace cuda_registry_threads_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda;

TEST(CudaRegistryThreads, ConcurrentFirstCallsEnumerateOnce) {
    nodra::test::FakeCudaDevice& fake = nodra::test::cudaPluginFake();
    ASSERT_TRUE(fake.callNames("cudaGetDeviceCount").empty());
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<int32_t> counts(kThreads, -1);
    std::vector<const CudaResource*> registries(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            counts[t] = acceleratorCount();
            registries[t] = ensureCudaResource().get();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(fake.callNames("cudaGetDeviceCount").size(), 1u);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(counts[t], 4) << t;
        EXPECT_EQ(registries[t], registries[0]) << t;
    }
}
#else
TEST(CudaRegistryThreads, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_registry_threads_test
