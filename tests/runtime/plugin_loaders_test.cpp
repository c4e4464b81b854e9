// The environment list, the plug-in loaders and network creation, inside the test
// program: each test lists the environments of one scenario directory (see
// plugins.cmake) and reads what the fake plug-ins recorded in the probe.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "api/api_guard.h"
#include "api/nodra_network.h"
#include "api/plugins/plugin_probe.h"
#include "runtime/environment_list.h"
#include "runtime/nodra_instance.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"
#include "util/weight_cache_globals.h"

namespace plugin_loaders_test {
namespace {

using nodra::EnvironmentList;
using nodra::test::probe::get;
using nodra::test::probe::set;
using nodra::test::probe::text;
using namespace nodra::util::exceptions;
namespace probe = nodra::test::probe;

// Turns a scenario name into the directory handed to EnvironmentList, so "fake_blas" becomes the
// subdirectory fake_blas of NODRA_PLUGIN_SCENARIO_DIR. That macro must come from the build as a
// string literal.
std::string scenario(const std::string& name) {
    return std::string(NODRA_PLUGIN_SCENARIO_DIR) + "/" + name;
}

// A network made through the loaders, destroyed when the holder goes.
struct Network {
    // If createNetwork throws, the constructor throws too and the destructor does not run, so a
    // failed creation leaves nothing here to destroy.
    Network(EnvironmentList& list, int32_t id, uint32_t threads)
        : handle(nodra::createNetwork(list, id, threads)) {}
    ~Network() {
        if (handle) nodra::destroyNetwork(handle);
    }
    // Ends the network early so that a test can read the plug-in counters while the holder is
    // still in scope. Clearing the handle keeps the destructor from destroying the same network a
    // second time.
    void destroy() {
        nodra::destroyNetwork(handle);
        handle = nullptr;
    }
    NODRANetwork* handle;
};

// The probe's records and the temporary cache path outlive a single test, so the fixture resets
// both before each test. Without that, counts such as "blas.create" would depend on which tests
// ran earlier in the process.
class PluginLoaders : public ::testing::Test {
protected:
    void SetUp() override {
        probe::reset();
        nodra::util::setTemporaryCachePath(std::nullopt);
    }
    // Clears the path once more, because some tests leave one set and code that runs after this
    // fixture would still see it.
    void TearDown() override { nodra::util::setTemporaryCachePath(std::nullopt); }

    // Two vulkan records (flags 0 and 2, provider 6) and one cuda record (provider 2).
    static void configureAccelerators() {
        set("vulkan.count", 2);
        set("vulkan.flags.0", 0);
        set("vulkan.flags.1", 2);
        set("vulkan.providerId", 6);
        set("cuda.count", 1);
        set("cuda.providerId", 2);
    }
};

TEST_F(PluginLoaders, WithoutPluginsOnlyTheCpu) {
    EnvironmentList list(scenario("none"));
    ASSERT_EQ(list.size(), 1u);
    const nodra::Environment& cpu = list.at(0);
    EXPECT_EQ(cpu.id, 0);
    EXPECT_EQ(cpu.type, nodra::kEnvironmentCpu);
    EXPECT_EQ(cpu.backend, nodra::kBackendCpu);
    EXPECT_EQ(cpu.name, "CPU");
    EXPECT_EQ(cpu.properties, 0u);
    // Both -1 and 0 resolve to the very same entry, compared by address. Other ids without an
    // entry, negative ones included, answer null rather than falling back to the CPU.
    EXPECT_EQ(list.find(-1), &cpu);
    EXPECT_EQ(list.find(0), &cpu);
    EXPECT_EQ(list.find(1), nullptr);
    EXPECT_EQ(list.find(-2), nullptr);
}

TEST_F(PluginLoaders, NetworkThreadCountsAndUnknownEnvironments) {
    EnvironmentList list(scenario("none"));
    const uint32_t usable = nodra::util::ThreadPool::usableProcessors();
    // Taken as a baseline, so the checks below measure only the networks made here and hold even
    // if others are alive in the process.
    const int32_t live = nodra::liveNetworkCount();
    const struct {
        int32_t environment;
        uint32_t threads;
        uint32_t expectThreads;
    } good[] = {{-1, 0, usable}, {0, 1, 1}, {-1, 32, 32}};
    // The cases cover the thread argument's range: 0 asks for the number of usable processors,
    // while 1 and 32 are taken literally. 32 is accepted here and 33 is refused below, which fixes
    // the upper limit.
    for (const auto& c : good) {
        SCOPED_TRACE(c.threads);
        Network network(list, c.environment, c.threads);
        ASSERT_NE(network.handle, nullptr);
        EXPECT_EQ(network.handle->type, 1);
        // A network asked for with -1 records the resolved id 0, not the -1 it was given.
        EXPECT_EQ(network.handle->environmentId, 0);
        ASSERT_TRUE(network.handle->instance);
        ASSERT_TRUE(network.handle->parameter);
        EXPECT_EQ(network.handle->instance->getThreadPool().lock()->getThreadNum(),
                  c.expectThreads);
        EXPECT_FALSE(network.handle->instance->usesBlasModule());
        EXPECT_FALSE(network.handle->instance->usesAccelerator());
        EXPECT_EQ(network.handle->instance->acceleratorProviderId(), 0);
        // The holder lives for one round only, so the count is the baseline plus one in each round
        // and returns to the baseline after the loop.
        EXPECT_EQ(nodra::liveNetworkCount(), live + 1);
    }
    EXPECT_EQ(nodra::liveNetworkCount(), live);

    const struct {
        int32_t environment;
        uint32_t threads;
    } bad[] = {{7, 0}, {1, 1}, {-2, 1}, {0, 33}};
    // With only the CPU listed, ids 7 and 1 have no entry, -2 is not the accepted negative value,
    // and 33 threads is one too many. Each refusal must also leave the live count unchanged.
    for (const auto& c : bad) {
        SCOPED_TRACE(c.environment);
        EXPECT_THROW(nodra::createNetwork(list, c.environment, c.threads), NodraInvalidArgument);
        EXPECT_EQ(nodra::liveNetworkCount(), live);
    }
}

TEST_F(PluginLoaders, BlasPluginEntryAndModuleLifetime) {
    EnvironmentList list(scenario("fake_blas"));
    ASSERT_EQ(list.size(), 2u);
    const nodra::Environment& entry = list.at(1);
    EXPECT_EQ(entry.id, 1);
    EXPECT_EQ(entry.type, nodra::kEnvironmentCpuBlas);
    EXPECT_EQ(entry.backend, nodra::kBackendBlas);
    EXPECT_EQ(entry.name, "CPU-FakeBLAS");
    // The probe module came and went; the library stays loaded for the first network.
    EXPECT_EQ(get("blas.create"), 1);
    EXPECT_EQ(get("blas.destroy"), 1);
    EXPECT_TRUE(entry.blas->isLoaded());

    // The counters accumulate over the rounds. Listing already made one load and one destroy, so
    // round 1 reuses that library and ends with destroy 2, load 1 and unload 1. Round 2 has to
    // load it again and ends with destroy 3, load 2 and unload 2.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Network network(list, 1, 1);
        const auto& instance = network.handle->instance;
        EXPECT_TRUE(instance->usesBlasModule());
        // The instance hands out a weak reference, and locking it makes this test a temporary
        // co-owner of the module.
        std::shared_ptr<nodra::blas::BlasModule> module = instance->getBlasModuleWrapper().lock();
        ASSERT_TRUE(module);
        EXPECT_EQ(*module->getName(), "FakeBLAS");
        // The local reference has to go before the network does. Otherwise the module would
        // survive network.destroy(), and the destroy and unload checks would fail.
        module.reset();
        EXPECT_EQ(entry.blas->moduleCount(), 1u);
        EXPECT_EQ(get("blas.destroy"), round);
        network.destroy();
        EXPECT_EQ(get("blas.destroy"), round + 1);
        // The last module is gone, and the library with it; the next one reloads it.
        EXPECT_FALSE(entry.blas->isLoaded());
        EXPECT_EQ(get("blas.load"), round);
        EXPECT_EQ(get("blas.unload"), round);
    }
    // A BLAS module is not an accelerator.
    Network cpu(list, 0, 1);
    EXPECT_FALSE(cpu.handle->instance->usesBlasModule());
    // Without a BLAS module the weak reference is expired, so callers can lock it and test the
    // result instead of asking usesBlasModule() first.
    EXPECT_TRUE(cpu.handle->instance->getBlasModuleWrapper().expired());
}

TEST_F(PluginLoaders, BlasPluginWithoutUsableProbeOffersNothing) {
    const struct {
        const char* scenario;
        long createMode;
    } cases[] = {
        {"fake_blas", 4},             // the factory answers null
        {"fake_blas", 5},             // the module reports itself unavailable
        {"fake_blas", 1},             // the factory throws
        {"blas_without_destroy", 0},  // no destroyer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + " " + std::to_string(c.createMode));
        // The reset makes the load and unload counts belong to one case. It comes before
        // createMode is set because it would wipe that setting.
        probe::reset();
        set("blas.createMode", c.createMode);
        {
            // The list sits in its own block, so it is gone before the counters are read. The
            // plug-in must have been loaded once and unloaded once by then, whatever made its
            // probe fail.
            EnvironmentList list(scenario(c.scenario));
            EXPECT_EQ(list.size(), 1u);
        }
        EXPECT_EQ(get("blas.load"), 1);
        EXPECT_EQ(get("blas.unload"), 1);
        // A module that was made went back to the plug-in.
        if (c.createMode == 5) {
            // Mode 5 is the one case here in which the factory returns a module, so it is the one
            // where a destroy call is owed.
            EXPECT_EQ(get("blas.destroy"), 1);
        }
    }
}

TEST_F(PluginLoaders, RealBlasPlugin) {
    EnvironmentList list(scenario("real_blas"));
    // A list holding just the CPU means that no BLAS plug-in was found in the directory. This is
    // treated as a build without it and not as a failure.
    if (list.size() == 1) GTEST_SKIP() << "the BLAS plug-in is not built";
    ASSERT_EQ(list.size(), 2u);
    const nodra::Environment& entry = list.at(1);
    EXPECT_EQ(entry.type, nodra::kEnvironmentCpuBlas);
    EXPECT_EQ(entry.name, "CPU-OpenBLAS");
    Network network(list, 1, 2);
    EXPECT_TRUE(network.handle->instance->usesBlasModule());
    std::shared_ptr<nodra::blas::BlasModule> module =
        network.handle->instance->getBlasModuleWrapper().lock();
    ASSERT_TRUE(module);
    // 2x2 product through the plug-in: [1 2; 3 4] * [5 6; 7 8].
    const float a[] = {1, 2, 3, 4};
    const float b[] = {5, 6, 7, 8};
    float c[4] = {};
    // Neither operand is transposed, alpha is 1 and beta is 0, so c receives the plain product.
    // Its first row is 1*5+2*7=19 and 1*6+2*8=22, its second 3*5+4*7=43 and 3*6+4*8=50. These
    // small integers are exact in float, which allows equality checks.
    module->sgemm(false, false, 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
    EXPECT_EQ(c[0], 19.0f);
    EXPECT_EQ(c[1], 22.0f);
    EXPECT_EQ(c[2], 43.0f);
    EXPECT_EQ(c[3], 50.0f);
    // Drops the test's own reference so that the network is the last holder, and destroying it
    // takes the module count from 1 to 0.
    module.reset();
    EXPECT_EQ(entry.blas->moduleCount(), 1u);
    network.destroy();
    EXPECT_EQ(entry.blas->moduleCount(), 0u);
    EXPECT_FALSE(entry.blas->isLoaded());
}

TEST_F(PluginLoaders, AcceleratorRecordsFollowTheCpuEntries) {
    configureAccelerators();
    EnvironmentList list(scenario("all"));
    // The five entries are the CPU, the BLAS plug-in, two vulkan records and one cuda record, in
    // that order. The accelerators therefore start at index 2.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list.at(1).name, "CPU-FakeBLAS");
    const struct {
        int32_t backend;
        uint32_t properties;
        const char* name;
        const char* key;
    } expected[] = {
        {6, 0, "vulkan device 0 (FP32)", "vulkan-key-0"},
        {6, 2, "vulkan device 1 (FP16)", "vulkan-key-1"},
        {2, 0, "cuda device 0 (FP32)", "cuda-key-0"},
    };
    // Ids equal list positions across plug-ins: the cuda record is device 0 of its own plug-in but
    // has id 4 in the list. The flags set in the probe come back as properties, 0 for the FP32
    // names and 2 for the FP16 one.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const nodra::Environment& entry = list.at(i + 2);
        EXPECT_EQ(entry.id, static_cast<int32_t>(i + 2));
        EXPECT_EQ(entry.type, nodra::kEnvironmentAccelerator);
        EXPECT_EQ(entry.backend, expected[i].backend);
        EXPECT_EQ(entry.properties, expected[i].properties);
        EXPECT_EQ(entry.name, expected[i].name);
        EXPECT_EQ(entry.key, expected[i].key);
    }
    EXPECT_EQ(list.at(2).accelerator->providerName(), "FakeProvider");
    EXPECT_EQ(list.at(2).accelerator->providerType(), 2);
    // Listing makes no module.
    EXPECT_EQ(get("vulkan.create"), 0);
}

TEST_F(PluginLoaders, AcceleratorNetworkPassesTheKeyAndDestroysThroughThePlugin) {
    configureAccelerators();
    EnvironmentList list(scenario("all"));
    const struct {
        int32_t environment;
        const char* key;
        bool fp16;
        int32_t provider;
    } cases[] = {{3, "vulkan-key-1", true, 6}, {2, "vulkan-key-0", false, 6},
                 {4, "cuda-key-0", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Resetting after the list was built discards the counts from listing and from the
        // previous case, while the list keeps its entries. The accelerator settings are wiped as
        // well, so they are set again before a network is made.
        probe::reset();
        configureAccelerators();
        // The part of the key before the first dash names the fake whose records are read:
        // "vulkan-key-1" gives "vulkan".
        const std::string tag = std::string(c.key).substr(0, std::string(c.key).find('-'));
        {
            Network network(list, c.environment, 1);
            const auto& instance = network.handle->instance;
            // The plug-in receives the key as wide text. The keys are plain ASCII, so widening
            // them character by character gives the expected string.
            EXPECT_EQ(text(tag + ".createKey"), std::wstring(c.key, c.key + strlen(c.key)));
            EXPECT_TRUE(instance->usesAccelerator());
            EXPECT_EQ(instance->isAcceleratorFp16(), c.fp16);
            EXPECT_EQ(instance->acceleratorProviderId(), c.provider);
            EXPECT_FALSE(instance->usesBlasModule());
            // The wrapper passed the profile flag and memory-mode bit once each.
            EXPECT_EQ(get(tag + ".setProfileMode"), 1);
            EXPECT_EQ(get(tag + ".setMemoryMode"), 1);
            EXPECT_EQ(get(tag + ".destroy"), 0);
        }
        // Read after the block has destroyed the network. The module went back through the
        // plug-in's own destroyer, and as it was the last one, the library was unloaded too.
        EXPECT_EQ(get(tag + ".destroy"), 1);
        EXPECT_EQ(get(tag + ".unload"), 1);
    }
}

TEST_F(PluginLoaders, PluginIsUnloadedWithItsLastModuleAndReloaded) {
    configureAccelerators();
    EnvironmentList list(scenario("vulkan"));
    ASSERT_EQ(list.size(), 3u);
    // Entries 1 and 2 come from the same plug-in and share one loader, which is why networks on
    // both devices add up to a module count of 2 below.
    const auto& plugin = list.at(1).accelerator;
    {
        Network first(list, 1, 1);
        {
            Network second(list, 2, 1);
            EXPECT_EQ(plugin->moduleCount(), 2u);
        }
        // The second network's module is already destroyed, yet the first one still keeps the
        // library loaded. Unloading at this point would leave that module's code unmapped.
        EXPECT_EQ(get("vulkan.destroy"), 1);
        EXPECT_TRUE(plugin->isLoaded());
        EXPECT_EQ(get("vulkan.unload"), 0);
    }
    EXPECT_FALSE(plugin->isLoaded());
    EXPECT_EQ(get("vulkan.unload"), 1);
    // The texts the list keeps were copied: still readable with the plug-in gone.
    EXPECT_EQ(list.at(2).name, "vulkan device 1 (FP16)");

    // Set while the plug-in is unloaded, so the path can only reach it through the reload that the
    // next network causes.
    nodra::util::setTemporaryCachePath(std::filesystem::path("/tmp/cache"));
    Network again(list, 2, 1);
    // One load came from listing and the second from this network. The two networks above shared
    // the first.
    EXPECT_EQ(get("vulkan.load"), 2);
    EXPECT_TRUE(again.handle->instance->isAcceleratorFp16());
    // A reloaded plug-in gets the cache path again.
    EXPECT_EQ(text("vulkan.cachePath"), L"/tmp/cache");
}

TEST_F(PluginLoaders, PluginLackingARequiredExportOffersNothing) {
    const char* required[] = {
        "createDnnAcceleratorInstance", "destroyDnnAcceleratorInstance",
        "getAcceleratorCount",          "getAcceleratorSpec",
        "getAcceleratorProviderName",   "getAcceleratorProviderID",
        "getAcceleratorProviderType",   "setAcceleratorCachePath",
        "checkAcceleratorError",
    };
    // Each round lists a directory named after the one export its vulkan fake lacks, for example
    // without_getAcceleratorCount. The cuda fake beside it shows that one rejected plug-in does
    // not stop the others from being listed.
    for (const char* missing : required) {
        SCOPED_TRACE(missing);
        probe::reset();
        configureAccelerators();
        {
            // Without that export the vulkan fake is dropped; the full cuda fake stays.
            EnvironmentList list(scenario(std::string("without_") + missing));
            ASSERT_EQ(list.size(), 2u);
            EXPECT_EQ(list.at(1).name, "cuda device 0 (FP32)");
            EXPECT_EQ(list.at(1).backend, 2);
            // Checked while the list is still alive, which shows that the plug-in was dropped
            // during listing and not when the list was destroyed.
            EXPECT_EQ(get("vulkan.unload"), 1);
        }
        EXPECT_EQ(get("vulkan.load"), 1);
    }
}

TEST_F(PluginLoaders, PluginFailuresReachTheCallerAsTheirOwnTypes) {
    configureAccelerators();
    EnvironmentList list(scenario("vulkan"));
    const int32_t live = nodra::liveNetworkCount();
    const struct {
        long mode;
        int32_t status;
    } cases[] = {{1, -14}, {2, -5}, {3, -128}, {4, -14}};
    // guardedCall turns whatever the creation throws into a status code, so each createMode is
    // recognised by its number. Modes 1 and 4 both give -14, and the catch blocks further down
    // tell them apart by their messages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        set("vulkan.createMode", c.mode);
        NODRANetwork* network = nullptr;
        const int32_t status = nodra::guardedCall(nullptr, [&] {
            network = nodra::createNetwork(list, 1, 1);
            return 0;
        });
        EXPECT_EQ(status, c.status);
        // The throw happens before the assignment, so the pointer keeps its null. The failed
        // attempt must also leave no live network and no module counted against the plug-in.
        EXPECT_EQ(network, nullptr);
        EXPECT_EQ(nodra::liveNetworkCount(), live);
        EXPECT_EQ(list.at(1).accelerator->moduleCount(), 0u);
    }
    // The plug-in's own NodraDnnError is caught as the engine's class.
    set("vulkan.createMode", 1);
    // The exception is thrown in one binary and caught in another, so this handler matches only if
    // both agree on the identity of the class. A status code alone would not prove that.
    try {
        nodra::createNetwork(list, 1, 1);
        // Without this line the test would pass silently if nothing were thrown, because the
        // checks sit in the handler.
        ADD_FAILURE() << "no error";
    } catch (const NodraDnnError& e) {
        EXPECT_STREQ(e.what(), "fake device lost");
    }
    // A null module carries the plug-in's error text.
    set("vulkan.createMode", 4);
    probe::setText("vulkan.errorText", L"device busy");
    try {
        // Environment 2 is the second vulkan record, so the message must name vulkan-key-1 along
        // with the text the plug-in reported.
        nodra::createNetwork(list, 2, 1);
        ADD_FAILURE() << "no error";
    } catch (const NodraDnnError& e) {
        EXPECT_EQ(e.status(), -14);
        EXPECT_NE(std::string(e.what()).find("device busy"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("vulkan-key-1"), std::string::npos) << e.what();
    }
}

TEST_F(PluginLoaders, ReleaseReachesLoadedPluginsThatHaveIt) {
    configureAccelerators();
    EnvironmentList list(scenario("all"));
    // Both plug-ins are still loaded from listing, and no network has used them yet.
    list.releaseResources();
    EXPECT_EQ(get("vulkan.release"), 1);
    EXPECT_EQ(get("cuda.release"), 0);  // built without releaseResources
    {
        // An unloaded plug-in is not asked.
        Network network(list, 2, 1);
    }
    // Creating and destroying the network above unloaded the vulkan plug-in, so its count stays at
    // 1. Calling into it now would mean loading it again just to release it.
    list.releaseResources();
    EXPECT_EQ(get("vulkan.release"), 1);
}

TEST_F(PluginLoaders, CachePathReachesEveryLoadedPlugin) {
    configureAccelerators();
    // Set before the plug-ins load: each gets it when it is loaded.
    nodra::util::setTemporaryCachePath(std::filesystem::path("/tmp/first"));
    EnvironmentList list(scenario("all"));
    EXPECT_EQ(text("vulkan.cachePath"), L"/tmp/first");
    EXPECT_EQ(text("cuda.cachePath"), L"/tmp/first");

    nodra::util::setTemporaryCachePath(std::filesystem::path("/tmp/\xce\xba"));  // U+03BA
    // The plug-ins are already loaded, so they do not get the new path through a load. This call
    // passes it on to them.
    list.forwardCachePath();
    // The two UTF-8 bytes of the path must arrive as one wide character, which a byte-by-byte
    // widening would get wrong.
    EXPECT_EQ(text("vulkan.cachePath"), L"/tmp/\u03ba");
    EXPECT_EQ(text("cuda.cachePath"), L"/tmp/\u03ba");

    nodra::util::setTemporaryCachePath(std::nullopt);
    list.forwardCachePath();
    // Having no path is forwarded as empty text, which replaces the earlier path in the plug-in
    // instead of leaving it in force.
    EXPECT_EQ(text("vulkan.cachePath"), L"");
    EXPECT_EQ(text("cuda.cachePath"), L"");
}

}  // namespace
}  // namespace plugin_loaders_test
