// Networks made and destroyed on several threads over one accelerator plug-in,
// which is loaded again and unloaded as its module count passes through zero,
// while the cache path is passed on and the plug-in asked to release beside them.
// Also built under ThreadSanitizer (plugins.cmake) with a TSan build of the fake.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/environment_list.h"
#include "runtime/nodra_instance.h"
#include "api/nodra_network.h"
#include "api/plugins/plugin_probe.h"

namespace plugin_loaders_concurrency_test {
namespace {

using nodra::EnvironmentList;
using nodra::test::probe::get;
using nodra::test::probe::set;
namespace probe = nodra::test::probe;

TEST(PluginLoadersConcurrency, NetworksComeAndGoOverASharedPlugin) {
    probe::reset();
    set("vulkan.count", 2);
    set("vulkan.flags.1", 2);
    set("vulkan.providerId", 6);
    EnvironmentList list(std::string(NODRA_PLUGIN_SCENARIO_DIR) + "/" +
                         NODRA_CONCURRENCY_SCENARIO);
    ASSERT_EQ(list.size(), 3u);
    const auto& plugin = list.at(1).accelerator;

    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::atomic<bool> stop{false};
    std::atomic<int> releases{0};
    std::thread side([&] {
        while (!stop.load()) {
            list.forwardCachePath();
            if (nodra::runIfNoLiveNetwork([&] { list.releaseResources(); })) ++releases;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const int32_t environment = 1 + (t + round) % 2;
                NODRANetwork* network = nodra::createNetwork(list, environment, 1);
                const auto& instance = network->instance;
                if (!instance->usesAccelerator() ||
                    instance->isAcceleratorFp16() != (environment == 2) ||
                    instance->acceleratorProviderId() != 6) {
                    ++mismatches;
                }
                nodra::destroyNetwork(network);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    stop.store(true);
    side.join();

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(get("vulkan.create"), kThreads * kRounds);
    EXPECT_EQ(get("vulkan.destroy"), kThreads * kRounds);
    // Released only while no network was being made; an unloaded plug-in is not asked.
    EXPECT_LE(get("vulkan.release"), releases.load());
    EXPECT_EQ(plugin->moduleCount(), 0u);
    EXPECT_FALSE(plugin->isLoaded());
    EXPECT_EQ(get("vulkan.load"), get("vulkan.unload"));
}

}  // namespace
}  // namespace plugin_loaders_concurrency_test
