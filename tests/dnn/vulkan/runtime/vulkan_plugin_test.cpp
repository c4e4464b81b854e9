// libnodra_vulkan.so as the engine sees it: loaded with dlopen beside the engine,
// its device records listed as environments after the CPU entries, and its exports'
// answers to arguments outside their range. Runs with the software-device opt-in.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/dnn_accelerator_exports.h"
#include "runtime/accelerator_module_manager.h"
#include "runtime/environment_list.h"
#include "support/accelerator_plugin_checks.h"
#include "support/vulkan_device_keys.h"
#include "util/exceptions.h"
#endif

namespace vulkan_plugin_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;

// Looks up one export and casts it to F. The result is null when the library does not load or
// lacks the symbol, so a caller has to check it before the first call.
template <typename F>
F bind(const char* name) {
    // A static in a template exists once per F, so dlopen runs once for each function type. The
    // repeated loads give the same library with a higher reference count, and it is not closed,
    // which keeps the returned pointers valid until the process ends.
    static void* const library = dlopen(NODRA_VULKAN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    return library == nullptr ? nullptr : reinterpret_cast<F>(dlsym(library, name));
}

TEST(VulkanPlugin, ListsTheSoftwareDeviceAfterTheCpuEntries) {
    std::vector<nodra::test::VulkanDeviceFacts> software;
    for (const auto& facts : nodra::test::vulkanDeviceFacts())
        if (facts.deviceName.find("llvmpipe") != std::string::npos) software.push_back(facts);
    // An empty list would otherwise break the software[0] accesses below.
    if (software.empty()) GTEST_SKIP() << "no software Vulkan device";

    nodra::EnvironmentList list{std::filesystem::path(NODRA_VULKAN_PLUGIN_DIR)};
    std::vector<const nodra::Environment*> vulkan;
    // Set at the first Vulkan entry and not cleared again, so a later entry of another backend
    // fails the test. CPU, CPU, Vulkan, Vulkan passes; CPU, Vulkan, CPU does not.
    bool acceleratorSeen = false;
    for (int32_t id = 0; const nodra::Environment* entry = list.find(id); ++id) {
        if (entry->backend == 6) {
            vulkan.push_back(entry);
            acceleratorSeen = true;
        } else {
            EXPECT_FALSE(acceleratorSeen) << "entry " << id << " follows a Vulkan entry";
        }
    }
    // Two entries per device, FP32 first and then FP16: one software device gives 2, two give 4.
    // This has to be an ASSERT because the next lines index entries 0 and 1.
    ASSERT_EQ(vulkan.size(), 2 * software.size());
    EXPECT_EQ(vulkan[0]->properties, 0u);
    EXPECT_EQ(vulkan[0]->name, software[0].deviceName + " (FP32)");
    EXPECT_EQ(vulkan[0]->key, software[0].fp32Key);
    EXPECT_EQ(vulkan[1]->properties, 2u);
    EXPECT_EQ(vulkan[1]->name, software[0].deviceName + " (FP16)");
    EXPECT_EQ(vulkan[1]->key, software[0].fp16Key);
    for (const nodra::Environment* entry : vulkan) {
        EXPECT_EQ(entry->type, nodra::kEnvironmentAccelerator);
        ASSERT_TRUE(entry->accelerator);
        EXPECT_EQ(entry->accelerator->providerName(), "VulkanDNN");
        EXPECT_EQ(entry->accelerator->providerId(), 6);
        // The shared pointer lives for one pass of the loop, so the module is released before the
        // next entry creates its own and the count below stays at 1.
        EXPECT_EQ(entry->accelerator->providerType(), 2);
        // The engine's road to a device: a module made through the plug-in's loader.
        std::shared_ptr<DnnAcceleratorModule> module = entry->accelerator->createModule(entry->key);
        ASSERT_TRUE(module);
        EXPECT_STREQ(module->getDeviceSpec().lock()->name, entry->key.c_str());
        EXPECT_EQ(entry->accelerator->moduleCount(), 1u);
    }
}

TEST(VulkanPlugin, ProviderIdentity) {
    nodra::test::expectProviderIdentity(dlopen(NODRA_VULKAN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL),
                                        "VulkanDNN", 6, 2);
}

TEST(VulkanPlugin, ExportsLeaveOutOfRangeRequestsAlone) {
    auto count = bind<GetAcceleratorCountFn>(kGetAcceleratorCountName);
    auto spec = bind<GetAcceleratorSpecFn>(kGetAcceleratorSpecName);
    auto create = bind<CreateDnnAcceleratorInstanceFn>(kCreateDnnAcceleratorInstanceName);
    auto destroy = bind<DestroyDnnAcceleratorInstanceFn>(kDestroyDnnAcceleratorInstanceName);
    auto interop = bind<CreateDnnAcceleratorInstanceWithGraphicsInteropFn>(
        kCreateDnnAcceleratorInstanceWithGraphicsInteropName);
    auto checkError = bind<CheckAcceleratorErrorFn>(kCheckAcceleratorErrorName);
    auto cachePath = bind<SetAcceleratorCachePathFn>(kSetAcceleratorCachePathName);
    // ReleaseResources is only looked up here, not called. The other pointers are called below, so
    // a missing one has to stop the test first.
    ASSERT_TRUE(count && spec && create && destroy && interop && checkError && cachePath &&
                bind<ReleaseResourcesFn>(kReleaseResourcesName));

    // A null output pointer must be tolerated; the process surviving this call is the check.
    count(nullptr);
    int32_t n = -1;
    count(&n);
    ASSERT_GE(n, 0);
    const _DnnAcceleratorSpec marker{"marker", 0x55, 0x1234};
    // The indices just below the range, just past its end and at the top of int16_t. With n = 2
    // the valid ones are 0 and 1, so 2 is the first that must be refused.
    for (int16_t index : {int16_t{-1}, static_cast<int16_t>(n), int16_t{32767}}) {
        _DnnAcceleratorSpec record = marker;
        spec(&record, index);
        // This compares pointers, not text: the record must still hold the very address of the
        // marker's name.
        EXPECT_EQ(record.name, marker.name) << index;
        EXPECT_EQ(record.flags, marker.flags) << index;
        EXPECT_EQ(record.value, marker.value) << index;
    }
    spec(nullptr, 0);

    // A non-null start value shows that checkError really writes null when there is no error to
    // report.
    const char* text = "stale";
    checkError(&text);
    EXPECT_EQ(text, nullptr);
    checkError(nullptr);
    cachePath(nullptr);
    destroy(nullptr);
    EXPECT_EQ(create(nullptr), nullptr);
    EXPECT_EQ(interop(nullptr), nullptr);
    GraphicsInteropDescriptor other{20, nullptr};
    EXPECT_EQ(interop(&other), nullptr);
    // n may be 0 on a machine without a usable device, and then there is no record 0 to create a
    // module from.
    if (n > 0) {
        _DnnAcceleratorSpec record{};
        spec(&record, 0);
        // The display text does not select a record; the key does.
        EXPECT_EQ(create(reinterpret_cast<const char*>(record.value)), nullptr);
        DnnAcceleratorModule* module = create(record.name);
        ASSERT_NE(module, nullptr);
        EXPECT_STREQ(module->getDeviceSpec().lock()->name, record.name);
        EXPECT_TRUE(module->canAllocateMemory(DimXYZW{1, 1, 1, 1, 1, 1}, 0));
        // The plug-in's exceptions reach the engine as the engine's own types.
        EXPECT_THROW(module->destroyBuffer({}), nodra::util::exceptions::NodraInternalLogicError);
        // The last argument equals the size given to createBuffer, so a memory starting there has
        // no room for its 4 elements.
        EXPECT_THROW(module->createMemory(module->createBuffer(16), DimXYZW{4, 1, 1, 1, 4, 1}, 16),
                     nodra::util::exceptions::NodraDnnError);
        // create returns a raw pointer that the caller owns; it goes back through the plug-in's
        // own destroy export instead of delete.
        destroy(module);
    }
}
#else
TEST(VulkanPlugin, NeedsThePlugin) { GTEST_SKIP() << "the Vulkan plug-in is not built"; }
#endif

}  // namespace
}  // namespace vulkan_plugin_test
