// libnodra_cuda.so as the engine sees it on a machine without a CUDA driver: it
// loads, the engine's loader binds it, and its exports answer an empty device list.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#ifdef NODRA_WITH_CUDA
#include "dnn/dnn_accelerator_exports.h"
#include "runtime/accelerator_module_manager.h"
#include "support/accelerator_plugin_checks.h"
#endif

namespace cuda_plugin_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;

void* plugin() {
    static void* const library = dlopen(NODRA_CUDA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    return library;
}

template <typename F>
F bind(const char* name) {
    return plugin() == nullptr ? nullptr : reinterpret_cast<F>(dlsym(plugin(), name));
}

// Whether the real runtime sees a device (then the no-device answers do not apply).
bool deviceCount(int32_t* count) {
    bind<GetAcceleratorCountFn>(kGetAcceleratorCountName)(count);
    return *count > 0;
}

TEST(CudaPlugin, LoadsWithoutADriver) {
    ASSERT_NE(plugin(), nullptr) << dlerror();
    for (const char* name :
         {kCreateDnnAcceleratorInstanceName, kDestroyDnnAcceleratorInstanceName,
          kGetAcceleratorCountName, kGetAcceleratorSpecName, kGetAcceleratorProviderNameName,
          kGetAcceleratorProviderIDName, kGetAcceleratorProviderTypeName,
          kSetAcceleratorCachePathName, kCheckAcceleratorErrorName})
        EXPECT_NE(dlsym(plugin(), name), nullptr) << name;
    for (const char* name :
         {kCreateDnnAcceleratorInstanceWithGraphicsInteropName, kReleaseResourcesName})
        EXPECT_EQ(dlsym(plugin(), name), nullptr) << name;
}

TEST(CudaPlugin, AnswersNoDeviceWithoutADriver) {
    int32_t count = -1;
    if (deviceCount(&count)) GTEST_SKIP() << "a CUDA device is present";
    EXPECT_EQ(count, 0);

    const _DnnAcceleratorSpec untouched{"untouched", 7, 9};
    using SpecFn = void (*)(_DnnAcceleratorSpec*, int32_t);
    for (const int32_t index : {0, 1, -1, 65536}) {
        _DnnAcceleratorSpec spec = untouched;
        bind<SpecFn>(kGetAcceleratorSpecName)(&spec, index);
        EXPECT_EQ(spec.name, untouched.name) << index;
        EXPECT_EQ(spec.flags, untouched.flags) << index;
        EXPECT_EQ(spec.value, untouched.value) << index;
    }
    const auto create = bind<CreateDnnAcceleratorInstanceFn>(kCreateDnnAcceleratorInstanceName);
    for (const char* key : {"", "0:FP32", "ffffff9ca:FP16", "cuDNN"})
        EXPECT_EQ(create(key), nullptr) << key;
    bind<DestroyDnnAcceleratorInstanceFn>(kDestroyDnnAcceleratorInstanceName)(nullptr);

    const char* error = "pending";
    bind<CheckAcceleratorErrorFn>(kCheckAcceleratorErrorName)(&error);
    EXPECT_EQ(error, nullptr);
    // The cache path has no effect, whatever it is.
    for (const wchar_t* path : {L"/tmp/cache", L"", static_cast<const wchar_t*>(nullptr)})
        bind<SetAcceleratorCachePathFn>(kSetAcceleratorCachePathName)(path);
    EXPECT_TRUE(deviceCount(&count) || count == 0);
}

TEST(CudaPlugin, ProviderIdentity) {
    nodra::test::expectProviderIdentity(plugin(), "cuDNN", 2, 2);
    // The other getters ignore null out-pointers too.
    bind<GetAcceleratorCountFn>(kGetAcceleratorCountName)(nullptr);
    using SpecFn = void (*)(_DnnAcceleratorSpec*, int32_t);
    bind<SpecFn>(kGetAcceleratorSpecName)(nullptr, 0);
}

// The engine's loader takes the plug-in (all nine exports bound) and lists its
// records: none without a driver.
TEST(CudaPlugin, TheEngineLoaderBindsIt) {
    const auto manager = nodra::AcceleratorModuleManager::load(NODRA_CUDA_PLUGIN_PATH);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->providerName(), "cuDNN");
    EXPECT_EQ(manager->providerId(), 2);
    EXPECT_EQ(manager->providerType(), 2);
    int32_t count = 0;
    if (!deviceCount(&count)) {
        EXPECT_TRUE(manager->records().empty());
    }
}
#else
TEST(CudaPlugin, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_plugin_test
