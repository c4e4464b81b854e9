// The C interface of libnodra.so with plug-ins beside it. Each test loads the
// libnodra.so of one scenario directory (see plugins.cmake) with dlopen and
// RTLD_LOCAL, so neither the library nor its plug-ins share symbols with this
// program, and reads what the fake plug-ins recorded in the probe. A process holds
// one libnodra.so: ctest runs every test in a process of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/plugins/plugin_probe.h"
#include "nodra/nodra.h"
#include "support/mapped_files.h"
#include "support/proto_bytes.h"

namespace {

using nodra::test::probe::get;
using nodra::test::probe::set;
using nodra::test::probe::text;
namespace probe = nodra::test::probe;

// The exports of one scenario's libnodra.so. The library stays loaded until the
// process ends, as a host's would.
struct Library {
    explicit Library(const std::string& scenario,
                     const std::string& root = NODRA_PLUGIN_SCENARIO_DIR) {
        path = root + "/" + scenario + "/libnodra.so";
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        bind(handle, getStatusString, "nodraGetStatusString");
        bind(handle, getEnvironmentCount, "nodraGetEnvironmentCount");
        bind(handle, getEnvironment, "nodraGetEnvironment");
        bind(handle, create, "nodraCreate");
        bind(handle, destroy, "nodraDestroy");
        bind(handle, finalize, "nodraFinalize");
        bind(handle, setCachePathA, "nodraSetTemporaryCachePathA");
        bind(handle, setCachePathW, "nodraSetTemporaryCachePathW");
        bind(handle, openWeightMem, "nodraOpenWeightMem");
        bind(handle, predict, "nodraPredict");
        bind(handle, getErrorDetail, "nodraGetErrorDetail");
        // A library loaded earlier in this process would be handed out again, with
        // another directory and so other plug-ins.
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(create), &info) == 0 || path != info.dli_fname)
            throw std::runtime_error("one scenario per process: " + path + " was not loaded");
    }

    template <class Fn>
    static void bind(void* handle, Fn& fn, const char* name) {
        fn = reinterpret_cast<Fn>(::dlsym(handle, name));
        if (!fn) throw std::runtime_error(std::string("missing export ") + name);
    }

    unsigned environmentCount() const {
        unsigned count = 0;
        EXPECT_EQ(getEnvironmentCount(&count), 0);
        return count;
    }
    NODRAEnvironment environment(unsigned index) const {
        NODRAEnvironment env{};
        EXPECT_EQ(getEnvironment(&env, index, 1), 0) << index;
        return env;
    }

    std::string path;
    decltype(&nodraGetStatusString) getStatusString = nullptr;
    decltype(&nodraGetEnvironmentCount) getEnvironmentCount = nullptr;
    decltype(&nodraGetEnvironment) getEnvironment = nullptr;
    decltype(&nodraCreate) create = nullptr;
    decltype(&nodraDestroy) destroy = nullptr;
    decltype(&nodraFinalize) finalize = nullptr;
    decltype(&nodraSetTemporaryCachePathA) setCachePathA = nullptr;
    decltype(&nodraSetTemporaryCachePathW) setCachePathW = nullptr;
    decltype(&nodraOpenWeightMem) openWeightMem = nullptr;
    decltype(&nodraPredict) predict = nullptr;
    decltype(&nodraGetErrorDetail) getErrorDetail = nullptr;
};

// Two vulkan records (flags 0 and 2, provider 6) and one cuda record (provider 2).
void configureAccelerators() {
    set("vulkan.count", 2);
    set("vulkan.flags.0", 0);
    set("vulkan.flags.1", 2);
    set("vulkan.providerId", 6);
    set("cuda.count", 1);
    set("cuda.providerId", 2);
}

NODRANetwork* const kUntouched = reinterpret_cast<NODRANetwork*>(0x10);

TEST(PluginScenario, CpuAloneWithoutPlugins) {
    Library nodra("none");
    ASSERT_EQ(nodra.environmentCount(), 1u);
    const NODRAEnvironment cpu = nodra.environment(0);
    EXPECT_EQ(cpu.id, 0);
    EXPECT_EQ(cpu.type, NODRA_ENVIRONMENT_CPU);
    EXPECT_EQ(cpu.backend, NODRA_BACKEND_CPU);
    EXPECT_STREQ(cpu.name, "CPU");
    EXPECT_EQ(cpu.properties, 0u);

    NODRAEnvironment env{};
    EXPECT_EQ(nodra.getEnvironment(&env, 1, 1), -1);
    EXPECT_EQ(nodra.getEnvironment(&env, 0, 2), -3);
    EXPECT_EQ(nodra.getEnvironment(&env, 0, 0), -3);
    EXPECT_EQ(nodra.getEnvironment(nullptr, 0, 1), -1);
    EXPECT_EQ(nodra.getEnvironmentCount(nullptr), -1);

    const struct {
        int env;
        unsigned threads;
        int status;
    } cases[] = {{-1, 0, 0}, {0, 1, 0}, {-1, 32, 0}, {7, 0, -1}, {-2, 0, -1}, {-1, 33, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.env) + " " + std::to_string(c.threads));
        NODRANetwork* net = kUntouched;
        EXPECT_EQ(nodra.create(&net, c.env, c.threads), c.status);
        if (c.status == 0) {
            ASSERT_NE(net, nullptr);
            ASSERT_NE(net, kUntouched);
            EXPECT_EQ(nodra.destroy(net), 0);
        } else {
            EXPECT_EQ(net, nullptr);
        }
    }
    EXPECT_EQ(nodra.create(nullptr, -1, 1), -1);
    EXPECT_EQ(nodra.destroy(nullptr), -1);
    int32_t foreign[16] = {2};  // another handle's tag
    EXPECT_EQ(nodra.destroy(reinterpret_cast<NODRANetwork*>(foreign)), -1);

    EXPECT_STREQ(nodra.getStatusString(-14), "An error occurred during processing on the GPU.");
    EXPECT_STREQ(nodra.getStatusString(-8), "Unknown status code.");
}

TEST(PluginScenario, CreatingThreadFlushesDenormals) {
    Library nodra("none");
    std::thread([&] {
        _mm_setcsr(0x1F80);
        NODRANetwork* net = nullptr;
        ASSERT_EQ(nodra.create(&net, -1, 2), 0);
        // Bits 0-5 are sticky exception flags that arithmetic may set.
        EXPECT_EQ(_mm_getcsr() & ~0x3Fu, 0x1F80u | 0x8040u);
        EXPECT_EQ(nodra.destroy(net), 0);
    }).join();
}

TEST(PluginScenario, FinalizeWaitsForTheLastNetwork) {
    configureAccelerators();
    Library nodra("all");
    // Before the plug-ins are loaded there is nothing to release.
    EXPECT_EQ(nodra.finalize(), 0);
    ASSERT_EQ(nodra.environmentCount(), 5u);
    NODRANetwork* first = nullptr;
    NODRANetwork* second = nullptr;
    ASSERT_EQ(nodra.create(&first, -1, 1), 0);
    ASSERT_EQ(nodra.create(&second, 1, 1), 0);
    EXPECT_EQ(nodra.finalize(), -7);
    EXPECT_EQ(nodra.destroy(first), 0);
    EXPECT_EQ(nodra.finalize(), -7);
    EXPECT_EQ(nodra.destroy(second), 0);
    EXPECT_EQ(get("vulkan.release"), 0);
    EXPECT_EQ(nodra.finalize(), 0);
    // The vulkan fake has releaseResources, the cuda fake is built without it.
    EXPECT_EQ(get("vulkan.release"), 1);
    EXPECT_EQ(get("cuda.release"), 0);
}

TEST(PluginScenario, FakeBlasEnvironment) {
    Library nodra("fake_blas");
    ASSERT_EQ(nodra.environmentCount(), 2u);
    const NODRAEnvironment blas = nodra.environment(1);
    EXPECT_EQ(blas.id, 1);
    EXPECT_EQ(blas.type, NODRA_ENVIRONMENT_CPU_BLAS);
    EXPECT_EQ(blas.backend, NODRA_BACKEND_BLAS);
    EXPECT_STREQ(blas.name, "CPU-FakeBLAS");
    EXPECT_EQ(blas.properties, 0u);
    const long created = get("blas.create");
    const long destroyed = get("blas.destroy");
    NODRANetwork* net = nullptr;
    ASSERT_EQ(nodra.create(&net, 1, 1), 0);
    EXPECT_EQ(get("blas.create"), created + 1);
    EXPECT_EQ(nodra.destroy(net), 0);
    EXPECT_EQ(get("blas.destroy"), destroyed + 1);
}

TEST(PluginScenario, RealBlasEnvironment) {
    Library nodra("real_blas");
    if (nodra.environmentCount() == 1) GTEST_SKIP() << "the BLAS plug-in is not built";
    ASSERT_EQ(nodra.environmentCount(), 2u);
    const NODRAEnvironment blas = nodra.environment(1);
    EXPECT_EQ(blas.type, NODRA_ENVIRONMENT_CPU_BLAS);
    EXPECT_EQ(blas.backend, NODRA_BACKEND_BLAS);
    EXPECT_STREQ(blas.name, "CPU-OpenBLAS");
    NODRANetwork* net = nullptr;
    ASSERT_EQ(nodra.create(&net, 1, 0), 0);
    EXPECT_EQ(nodra.destroy(net), 0);
    EXPECT_EQ(nodra.finalize(), 0);
}

TEST(PluginScenario, AcceleratorEnvironments) {
    configureAccelerators();
    Library nodra("all");
    ASSERT_EQ(nodra.environmentCount(), 5u);
    EXPECT_STREQ(nodra.environment(0).name, "CPU");
    EXPECT_STREQ(nodra.environment(1).name, "CPU-FakeBLAS");
    const struct {
        int32_t backend;
        uint32_t properties;
        const char* name;
    } expected[] = {
        {6, 0, "vulkan device 0 (FP32)"},
        {6, NODRA_ENVIRONMENT_PROPERTY_FP16, "vulkan device 1 (FP16)"},
        {2, 0, "cuda device 0 (FP32)"},
    };
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const NODRAEnvironment env = nodra.environment(i + 2);
        EXPECT_EQ(env.id, static_cast<int32_t>(i + 2));
        EXPECT_EQ(env.type, NODRA_ENVIRONMENT_ACCELERATOR);
        EXPECT_EQ(env.backend, expected[i].backend);
        EXPECT_EQ(env.properties, expected[i].properties);
        EXPECT_STREQ(env.name, expected[i].name);
    }

    NODRANetwork* net = nullptr;
    ASSERT_EQ(nodra.create(&net, 3, 1), 0);
    EXPECT_EQ(text("vulkan.createKey"), L"vulkan-key-1");
    EXPECT_EQ(get("vulkan.create"), 1);
    EXPECT_EQ(nodra.destroy(net), 0);
    EXPECT_EQ(get("vulkan.destroy"), 1);
    // The last module went and the plug-in with it; the list's texts are the
    // engine's own copies.
    EXPECT_EQ(get("vulkan.unload"), 1);
    EXPECT_STREQ(nodra.environment(3).name, "vulkan device 1 (FP16)");
    // The next network loads it again.
    ASSERT_EQ(nodra.create(&net, 2, 1), 0);
    EXPECT_EQ(get("vulkan.load"), 2);
    EXPECT_EQ(text("vulkan.createKey"), L"vulkan-key-0");
    EXPECT_EQ(nodra.destroy(net), 0);
    EXPECT_EQ(get("vulkan.destroy"), 2);
}

TEST(PluginScenario, PluginFailuresBecomeStatusCodes) {
    configureAccelerators();
    Library nodra("all");
    ASSERT_EQ(nodra.environmentCount(), 5u);
    // The plug-in throws its own copy of NodraDnnError, a std::bad_alloc and an int;
    // a null module comes with the plug-in's error text.
    const struct {
        long mode;
        int status;
    } cases[] = {{1, -14}, {2, -5}, {3, -128}, {4, -14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        set("vulkan.createMode", c.mode);
        NODRANetwork* net = kUntouched;
        EXPECT_EQ(nodra.create(&net, 2, 1), c.status);
        EXPECT_EQ(net, nullptr);
    }
    // Nothing was left behind: no network counts as live.
    EXPECT_EQ(nodra.finalize(), 0);
}

// x [1,2,3,4] -> Relu -> y.
std::string reluModel() {
    using nodra::test::onnxFloatTensorInfo;
    using nodra::test::ProtoBytes;
    const ProtoBytes graph = ProtoBytes()
                                 .message(1, nodra::test::onnxNode("Relu", {"x"}, "y"))
                                 .bytes(2, "relu")
                                 .message(11, onnxFloatTensorInfo("x", {1, 2, 3, 4}))
                                 .message(12, onnxFloatTensorInfo("y", {1, 2, 3, 4}));
    return nodra::test::onnxModelBytes(graph, 14);
}

// Opens the model on the environment and predicts once; the status, with the
// network's error detail on failure.
int predictOn(const Library& nodra, int env, const std::string& model,
              const std::vector<float>& input, std::vector<float>& output) {
    NODRANetwork* net = nullptr;
    int status = nodra.create(&net, env, 1);
    if (status != 0) return status;
    status = nodra.openWeightMem(net, model.data(), model.size());
    if (status == 0) {
        status = nodra.predict(net, output.data(), static_cast<unsigned>(output.size()),
                               input.data(), static_cast<unsigned>(input.size()));
    }
    if (status != 0) ADD_FAILURE() << "status " << status << ": " << nodra.getErrorDetail(net);
    EXPECT_EQ(nodra.destroy(net), 0);
    return status;
}

TEST(PluginScenario, PluginOperatorErrorFallsBackToCpu) {
    set("vulkan.count", 1);
    set("vulkan.providerId", 6);
    Library nodra("vulkan");
    ASSERT_EQ(nodra.environmentCount(), 2u);
    ASSERT_EQ(nodra.environment(1).type, NODRA_ENVIRONMENT_ACCELERATOR);
    const std::string model = reluModel();
    std::vector<float> input(24);
    for (size_t i = 0; i < input.size(); ++i) input[i] = 0.25f * static_cast<float>(i) - 3.0f;
    std::vector<float> cpu(input.size());
    ASSERT_EQ(predictOn(nodra, 0, model, input, cpu), 0);
    for (size_t i = 0; i < input.size(); ++i) ASSERT_EQ(cpu[i], input[i] > 0 ? input[i] : 0.0f);

    // The fake's Relu throws the plug-in's own NodraDnnError when its handle is made
    // or when it runs; either way the layer computes on the CPU.
    const struct {
        long mode;
        long creations;
        long runs;
    } cases[] = {{1, 1, 0}, {2, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        set("vulkan.reluMode", c.mode);
        set("vulkan.createActivationHandle", 0);
        set("vulkan.runActivation", 0);
        std::vector<float> output(input.size(), -1.0f);
        EXPECT_EQ(predictOn(nodra, 1, model, input, output), 0);
        EXPECT_EQ(output, cpu);
        EXPECT_EQ(get("vulkan.createActivationHandle"), c.creations);
        EXPECT_EQ(get("vulkan.runActivation"), c.runs);
    }
}

// The CUDA plug-in's own code on its device-API fake (the cuda_host scenario): one
// device of capability 8.6 listed as two environments. Its module has no Relu, so the
// layer computes on the CPU.
TEST(PluginScenario, CudaHostEnvironments) {
    Library nodra("cuda_host");
    if (nodra.environmentCount() == 1) GTEST_SKIP() << "the CUDA plug-in is not built";
    ASSERT_EQ(nodra.environmentCount(), 3u);
    const struct {
        uint32_t properties;
        const char* name;
    } expected[] = {{0, "host emulation (8.6, FP32)"},
                    {NODRA_ENVIRONMENT_PROPERTY_FP16, "host emulation (8.6, FP16)"}};
    const std::string model = reluModel();
    std::vector<float> input(24);
    for (size_t i = 0; i < input.size(); ++i) input[i] = 0.5f * static_cast<float>(i) - 5.0f;
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const NODRAEnvironment env = nodra.environment(i + 1);
        EXPECT_EQ(env.type, NODRA_ENVIRONMENT_ACCELERATOR);
        EXPECT_EQ(env.backend, 2);
        EXPECT_EQ(env.properties, expected[i].properties);
        EXPECT_STREQ(env.name, expected[i].name);
        std::vector<float> output(input.size(), -1.0f);
        ASSERT_EQ(predictOn(nodra, static_cast<int>(i + 1), model, input, output), 0);
        for (size_t k = 0; k < input.size(); ++k)
            EXPECT_EQ(output[k], input[k] > 0 ? input[k] : 0.0f) << k;
    }
    EXPECT_EQ(nodra.finalize(), 0);
}

// A failing CUDA, cuDNN or cuBLAS call while the module is made throws the plug-in's
// NodraDnnError, which the engine catches as its own: status -14 (any other
// exception would give -128).
TEST(PluginScenario, CudaHostModuleFailuresAreDnnErrors) {
    Library nodra("cuda_host");
    if (nodra.environmentCount() == 1) GTEST_SKIP() << "the CUDA plug-in is not built";
    for (const char* call : {"cudaSetDevice", "cudnnCreate", "cublasCreate", "cublasLtCreate"}) {
        SCOPED_TRACE(call);
        const std::string key = std::string("cuda.fail.") + call;
        set(key, 3);
        for (const int env : {1, 2}) {
            NODRANetwork* net = kUntouched;
            EXPECT_EQ(nodra.create(&net, env, 1), -14) << env;
            EXPECT_EQ(net, nullptr);
        }
        set(key, 0);
    }
    NODRANetwork* net = nullptr;
    ASSERT_EQ(nodra.create(&net, 1, 1), 0);
    EXPECT_EQ(nodra.destroy(net), 0);
    EXPECT_EQ(nodra.finalize(), 0);
}

// The CUDA plug-in lists its devices through nodra_cuda_list and opens its device
// object (here the host-emulation variant) only for a CUDA network; without the
// lister it lists in the process, the object then mapped from the start. (One
// scenario per process: a test per case.)
void expectCudaObjectOpenedForTheFirstModule(const char* scenario, bool mappedByListing) {
    Library nodra(scenario);
    if (nodra.environmentCount() == 1) GTEST_SKIP() << "the CUDA plug-in is not built";
    const auto mapped = [] {
        return !nodra::test::mappedFilesNamed({"libnodra_cuda_device"}).empty();
    };
    ASSERT_EQ(nodra.environmentCount(), 3u);
    EXPECT_STREQ(nodra.environment(1).name, "host emulation (8.6, FP32)");
    EXPECT_STREQ(nodra.environment(2).name, "host emulation (8.6, FP16)");
    NODRANetwork* net = nullptr;
    ASSERT_EQ(nodra.create(&net, 0, 1), 0);
    EXPECT_EQ(nodra.destroy(net), 0);
    EXPECT_EQ(mapped(), mappedByListing);
    std::vector<float> input(24, -1.0f), output(24, 5.0f);
    input[3] = 2.5f;
    ASSERT_EQ(predictOn(nodra, 1, reluModel(), input, output), 0);
    EXPECT_EQ(output[3], 2.5f);
    EXPECT_EQ(output[0], 0.0f);
    EXPECT_TRUE(mapped());
    EXPECT_EQ(nodra.finalize(), 0);
}

TEST(PluginScenario, CudaObjectOpenedForTheFirstModule) {
    expectCudaObjectOpenedForTheFirstModule("cuda_lazy", false);
}

TEST(PluginScenario, CudaObjectOpenedByListingWithoutLister) {
    expectCudaObjectOpenedForTheFirstModule("cuda_lazy_without_lister", true);
}

// A missing, unloadable or incomplete device object: the plug-in lists no device,
// says why through checkAcceleratorError, and the CPU environment works.
void expectCudaObjectRefused(const char* scenario, const char* reason) {
    const std::string dir = std::string(NODRA_PLUGIN_SCENARIO_DIR) + "/" + scenario;
    if (!std::filesystem::exists(dir + "/libnodra_cuda.so"))
        GTEST_SKIP() << "the CUDA plug-in is not built";
    Library nodra(scenario);
    EXPECT_EQ(nodra.environmentCount(), 1u);
    NODRANetwork* net = nullptr;
    ASSERT_EQ(nodra.create(&net, 0, 1), 0);
    EXPECT_EQ(nodra.destroy(net), 0);
    // The engine's own handle on the plug-in, taken again.
    void* plugin = ::dlopen((dir + "/libnodra_cuda.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(plugin, nullptr);
    const auto check =
        reinterpret_cast<void (*)(const char**)>(::dlsym(plugin, "checkAcceleratorError"));
    ASSERT_NE(check, nullptr);
    const char* error = nullptr;
    check(&error);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("libnodra_cuda_device.so"), std::string::npos) << error;
    EXPECT_NE(std::string(error).find(reason), std::string::npos) << error;
    ::dlclose(plugin);
    EXPECT_EQ(nodra.finalize(), 0);
}

TEST(PluginScenario, CudaObjectMissing) {
    expectCudaObjectRefused("cuda_lazy_without_object", "could not be loaded");
}

TEST(PluginScenario, CudaObjectNotLoadable) {
    expectCudaObjectRefused("cuda_lazy_unloadable_object", "could not be loaded");
}

TEST(PluginScenario, CudaObjectWithoutAnExport) {
    expectCudaObjectRefused("cuda_lazy_object_without_create",
                            "has no export createDnnAcceleratorInstance");
}

// The device object gone between the listing and the first CUDA network: the
// network is refused as a plug-in error (-14), and the next try says the same.
TEST(PluginScenario, CudaDeviceObjectRemovedAfterListing) {
    namespace fs = std::filesystem;
    const fs::path scenario = fs::path(NODRA_PLUGIN_SCENARIO_DIR) / "cuda_lazy";
    if (!fs::exists(scenario / "libnodra_cuda.so")) GTEST_SKIP() << "not built";
    const fs::path root =
        fs::temp_directory_path() / ("nodra_cuda_lazy_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(scenario, root / "copy",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    {
        Library nodra("copy", root.string());
        ASSERT_EQ(nodra.environmentCount(), 3u);
        fs::remove(root / "copy" / "libnodra_cuda_device.so");
        for (int attempt = 0; attempt < 2; ++attempt) {
            NODRANetwork* net = kUntouched;
            EXPECT_EQ(nodra.create(&net, 1, 1), -14) << attempt;
            EXPECT_EQ(net, nullptr);
        }
        NODRANetwork* net = nullptr;
        ASSERT_EQ(nodra.create(&net, 0, 1), 0);
        EXPECT_EQ(nodra.destroy(net), 0);
        EXPECT_EQ(nodra.finalize(), 0);
    }
    fs::remove_all(root);
}

TEST(PluginScenario, CachePathReachesLoadedPlugins) {
    configureAccelerators();
    Library nodra("all");
    // Set before the list is built: the plug-ins get it as they load.
    EXPECT_EQ(nodra.setCachePathA("/tmp/early"), 0);
    EXPECT_EQ(get("vulkan.setCachePath"), 0);
    ASSERT_EQ(nodra.environmentCount(), 5u);
    EXPECT_EQ(text("vulkan.cachePath"), L"/tmp/early");
    EXPECT_EQ(text("cuda.cachePath"), L"/tmp/early");

    const struct {
        const char* narrow;       // set through the A form when not null
        const wchar_t* wide;      // else through the W form
        bool null;                // pass NULL
        int status;
        const wchar_t* expected;  // what both plug-ins hold afterwards
    } cases[] = {
        {"/tmp/nodra cache", nullptr, false, 0, L"/tmp/nodra cache"},
        {"/tmp/\xce\xba\xe2\x82\xac", nullptr, false, 0, L"/tmp/\u03ba\u20ac"},
        {nullptr, L"/tmp/wide/\U0001F600", false, 0, L"/tmp/wide/\U0001F600"},
        {nullptr, nullptr, true, 0, L""},
        {"/tmp/again", nullptr, false, 0, L"/tmp/again"},
        {"", nullptr, false, 0, L""},
        {"/tmp/w", nullptr, false, 0, L"/tmp/w"},
        {nullptr, L"", false, 0, L""},
        // Not UTF-8 / not Unicode: refused, the previous setting stays.
        {"/tmp/\xff", nullptr, false, -1, L""},
        {nullptr, L"/tmp/\xD800", false, -1, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.narrow ? c.narrow : "(wide or null)");
        int status;
        if (c.null) {
            status = nodra.setCachePathA(nullptr);
        } else if (c.narrow) {
            status = nodra.setCachePathA(c.narrow);
        } else {
            status = nodra.setCachePathW(c.wide);
        }
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(text("vulkan.cachePath"), c.expected);
        EXPECT_EQ(text("cuda.cachePath"), c.expected);
    }
    EXPECT_EQ(nodra.setCachePathW(nullptr), 0);
}

}  // namespace
