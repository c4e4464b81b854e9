// The BLAS plug-in nodra_blas, loaded with dlopen as the engine loads it: its two
// exports and nothing else of ours, its place beside libnodra.so, the module's
// fixed answers, sgemm with transposes, beta and ldc, sgemv, the half-precision
// no-ops, products issued from several threads at once, OpenBLAS's threads
// stopped at load and back for a threaded product, and the plug-in serving the
// matrix-product tensor operations of an engine instance.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/blas_module.h"
#include "core/tensor_op/matmul.h"
#include "support/sgemm_check.h"
#include "support/sgemv_check.h"
#include "util/blas_export_names.h"

namespace plugin_test {
namespace {

using nodra::blas::BlasModule;
using nodra::test::GemmCase;
using nodra::test::GemmOperands;
using nodra::test::makeGemmCase;

using CreateFn = BlasModule* (*)();
using DestroyFn = void (*)(BlasModule*);
using ModulePtr = std::unique_ptr<BlasModule, DestroyFn>;

#ifdef NODRA_BLAS_PLUGIN_PATH
constexpr const char* kPluginPath = NODRA_BLAS_PLUGIN_PATH;
constexpr const char* kEngineDir = NODRA_ENGINE_LIBRARY_DIR;
#else
constexpr const char* kPluginPath = nullptr;
constexpr const char* kEngineDir = nullptr;
#endif

// Names of the dynamic symbols of a library, as `nm -D` lists them.
std::set<std::string> dynamicSymbols(const std::string& path, const char* which) {
    std::set<std::string> names;
    const std::string command = std::string("nm -D ") + which + " '" + path + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t space = text.find_last_of(' ');
        names.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    pclose(pipe);
    return names;
}

// Threads of this process now.
int processThreads() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

class BlasPlugin : public ::testing::Test {
protected:
    // One load for the whole suite, as the engine keeps the library loaded.
    static void SetUpTestSuite() {
        if (kPluginPath == nullptr) return;
        threadsBeforeLoad_ = processThreads();
        handle_ = dlopen(kPluginPath, RTLD_NOW | RTLD_LOCAL);
        threadsAfterLoad_ = processThreads();
        if (handle_ == nullptr) return;
        create_ = reinterpret_cast<CreateFn>(dlsym(handle_, nodra::util::kCreateBlasInstanceName));
        destroy_ =
            reinterpret_cast<DestroyFn>(dlsym(handle_, nodra::util::kDestroyBlasInstanceName));
    }
    static void TearDownTestSuite() {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
    }

    void SetUp() override {
        if (kPluginPath == nullptr) GTEST_SKIP() << "the BLAS plug-in is not built (no OpenBLAS)";
        ASSERT_NE(handle_, nullptr) << kPluginPath;
        ASSERT_NE(create_, nullptr);
        ASSERT_NE(destroy_, nullptr);
    }

    static ModulePtr makeModule() { return ModulePtr(create_(), destroy_); }

    static void* handle_;
    static CreateFn create_;
    static DestroyFn destroy_;
    static int threadsBeforeLoad_;
    static int threadsAfterLoad_;
};

void* BlasPlugin::handle_ = nullptr;
CreateFn BlasPlugin::create_ = nullptr;
DestroyFn BlasPlugin::destroy_ = nullptr;
int BlasPlugin::threadsBeforeLoad_ = 0;
int BlasPlugin::threadsAfterLoad_ = 0;

TEST_F(BlasPlugin, ExportsTheFactoryAndTheDestroyerOnly) {
    const std::set<std::string> exported = dynamicSymbols(kPluginPath, "--defined-only");
    EXPECT_EQ(exported, (std::set<std::string>{"createBlasInstance", "destroyBlasInstance"}));
    // It links no engine code: nothing of the engine is left for the loader to find.
    for (const std::string& name : dynamicSymbols(kPluginPath, "--undefined-only")) {
        EXPECT_EQ(name.find("nodra"), std::string::npos) << name;
    }
    // Plug-ins are looked for in libnodra.so's directory.
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(kPluginPath).parent_path(),
                                            std::filesystem::path(kEngineDir)));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(kEngineDir) / "libnodra.so"));
}

TEST_F(BlasPlugin, FixedAnswers) {
    ModulePtr module = makeModule();
    ASSERT_TRUE(module);
    EXPECT_TRUE(module->isAvailable());
    EXPECT_FALSE(module->isFp16Supported());
    const std::shared_ptr<std::string> name = module->getName();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "OpenBLAS");
    // The same shared string, not a copy.
    EXPECT_EQ(module->getName().get(), name.get());
    // Null is not a module: nothing happens.
    destroy_(nullptr);
}

// The full interface meaning: transposes as given, C = alpha * op(A) * op(B) +
// beta * C at row stride ldc with the gaps untouched, zero depth and empty
// products (whose leading dimensions may be 0).
TEST_F(BlasPlugin, SgemmHonoursTransposesBetaAndLdc) {
    ModulePtr module = makeModule();
    const std::vector<std::tuple<int32_t, int32_t, int32_t>> shapes = {
        {1, 1, 1}, {1, 50, 40}, {3, 37, 20}, {70, 70, 300}, {129, 65, 17},
        {5, 4, 0}, {0, 5, 5},   {5, 0, 5},   {0, 0, 0},     {64, 1, 100}};
    const struct {
        float alpha;
        float beta;
    } scales[] = {{1.0f, 0.0f}, {0.5f, 1.0f}, {-2.0f, 0.5f}};
    uint32_t seed = 1;
    for (int t = 0; t < 4; ++t) {
        for (const auto& [m, n, k] : shapes) {
            for (const auto& sc : scales) {
                for (int32_t pad : {0, 3}) {
                    GemmOperands ops(
                        makeGemmCase(t >= 2, t % 2 == 1, m, n, k, sc.alpha, sc.beta, pad, pad, pad),
                        seed++);
                    const GemmCase& c = ops.gemmCase();
                    module->sgemm(c.transA, c.transB, c.M, c.N, c.K, c.alpha, ops.A(), c.lda,
                                  ops.B(), c.ldb, c.beta, ops.C(), c.ldc);
                    ASSERT_TRUE(ops.check());
                }
            }
        }
    }
}

TEST_F(BlasPlugin, Sgemv) {
    ModulePtr module = makeModule();
    nodra::test::checkSgemv(*module);
}

TEST_F(BlasPlugin, HalfPrecisionLeavesTheDataAlone) {
    ModulePtr module = makeModule();
    uint16_t a[4] = {0x3c00, 0x3c00, 0x3c00, 0x3c00};
    uint16_t b[4] = {0x4000, 0x4000, 0x4000, 0x4000};
    uint16_t c[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    module->hgemm(false, false, 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
    EXPECT_EQ(c[0], 0x1111);
    EXPECT_EQ(c[1], 0x2222);
    EXPECT_EQ(c[2], 0x3333);
    EXPECT_EQ(c[3], 0x4444);
    module->hgemv(false, 2, 2, 1.0f, a, 2, b, 1, 0.0f, c, 1);
    EXPECT_EQ(c[0], 0x1111);
    EXPECT_EQ(c[1], 0x2222);
}

// OpenBLAS starts its threads when it is loaded; the plug-in stops them at once,
// so that a program that loads it without using it has no threads spinning on
// the engine's cores. A product large enough for OpenBLAS to thread starts them
// again, and comes out right.
TEST_F(BlasPlugin, OpenBlasThreadsStopAtLoadAndComeBackForAProduct) {
    EXPECT_EQ(threadsAfterLoad_, threadsBeforeLoad_);
    void* openblas = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(openblas, nullptr) << "the plug-in did not bring OpenBLAS in";
    auto getThreads = reinterpret_cast<int (*)()>(dlsym(openblas, "openblas_get_num_threads"));
    ASSERT_NE(getThreads, nullptr);

    ModulePtr module = makeModule();
    GemmOperands ops(makeGemmCase(false, true, 256, 256, 256, 1.0f, 0.5f), 7);
    const GemmCase& c = ops.gemmCase();
    module->sgemm(c.transA, c.transB, c.M, c.N, c.K, c.alpha, ops.A(), c.lda, ops.B(), c.ldb,
                  c.beta, ops.C(), c.ldc);
    EXPECT_TRUE(ops.check());
    if (getThreads() > 1) {
        EXPECT_GT(processThreads(), threadsBeforeLoad_);
    }
    dlclose(openblas);
}

// Products from several threads at once (as when the engine spreads work over
// its pool) are all right, and OpenBLAS's own thread count is back afterwards.
TEST_F(BlasPlugin, ConcurrentProductsAndOpenBlasThreads) {
    void* openblas = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(openblas, nullptr) << "the plug-in did not bring OpenBLAS in";
    auto getThreads = reinterpret_cast<int (*)()>(dlsym(openblas, "openblas_get_num_threads"));
    ASSERT_NE(getThreads, nullptr);
    const int before = getThreads();

    ModulePtr module = makeModule();
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 8; ++i) {
                GemmOperands ops(makeGemmCase(i % 2 == 1, i % 3 == 0, 150, 130, 140, 1.0f,
                                              i % 2 == 0 ? 0.0f : 1.0f),
                                 100 * w + i);
                const GemmCase& c = ops.gemmCase();
                module->sgemm(c.transA, c.transB, c.M, c.N, c.K, c.alpha, ops.A(), c.lda, ops.B(),
                              c.ldb, c.beta, ops.C(), c.ldc);
                if (!ops.check()) ++failures[w];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int w = 0; w < 4; ++w) EXPECT_EQ(failures[w], 0) << "thread " << w;
    EXPECT_EQ(getThreads(), before);
    dlclose(openblas);
}

// An engine instance that uses the plug-in's module: the tensor operations find
// it and their products come out right.
TEST_F(BlasPlugin, ServesTheTensorOperationsOfAnInstance) {
    namespace top = nodra::core::tensor_op;
    auto instance = std::make_shared<nodra::NodraInstance>(4);
    BlasModule* raw = create_();
    ASSERT_NE(raw, nullptr);
    instance->setBlasModuleWrapper(
        std::make_shared<nodra::BlasModuleWrapper>(std::shared_ptr<BlasModule>(raw, destroy_)));
    EXPECT_FALSE(top::hasBlasModule(1, instance)) << "not in use yet";
    instance->setUseBlasModule(true);
    EXPECT_TRUE(top::hasBlasModule(1, instance));
    EXPECT_EQ(top::pluginBlasModule(instance, 1).get(), raw);
    EXPECT_FALSE(top::pluginBlasModule(instance, 10)) << "no float16 products";

    // C[3, 20, 30] = A[3, 20, 40] x B[3, 40, 30], B given transposed.
    const uint32_t batch = 3, M = 20, N = 30, K = 40;
    std::vector<float> a(batch * M * K), b(batch * N * K), c(batch * M * N, -1.0f);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : a) v = dist(rng);
    for (float& v : b) v = dist(rng);
    nodra::core::ConstTensor ta(a.data(), nodra::core::Shape(batch, M, K), 1, instance);
    nodra::core::ConstTensor tb(b.data(), nodra::core::Shape(batch, N, K), 1, instance);
    nodra::core::Tensor tc(c.data(), nodra::core::Shape(batch, M, N), 1, instance);
    top::batchMatmul(tc, ta, tb, false, true, 0.5f);
    for (uint32_t e = 0; e < batch; ++e) {
        for (uint32_t i = 0; i < M; ++i) {
            for (uint32_t j = 0; j < N; ++j) {
                double sum = 0.0;
                for (uint32_t k = 0; k < K; ++k) {
                    sum += static_cast<double>(a[(e * M + i) * K + k]) * b[(e * N + j) * K + k];
                }
                EXPECT_NEAR(c[(e * M + i) * N + j], 0.5 * sum, 1e-4) << e << " " << i << " " << j;
            }
        }
    }
}

// A host that loaded OpenBLAS itself before the plug-in may be running products
// on OpenBLAS's threads: loading the plug-in then leaves those threads alone. It
// runs in a fresh process (the suite above has the plug-in loaded already).
TEST(BlasPluginAfterHostBlas, LeavesTheHostsOpenBlasThreadsRunning) {
    if (kPluginPath == nullptr) GTEST_SKIP() << "the BLAS plug-in is not built (no OpenBLAS)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void* openblas = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_GLOBAL);
            if (openblas == nullptr) std::_Exit(2);
            auto getThreads =
                reinterpret_cast<int (*)()>(dlsym(openblas, "openblas_get_num_threads"));
            if (getThreads == nullptr || getThreads() < 2) std::_Exit(0);  // nothing to keep
            const int before = processThreads();
            void* plugin = dlopen(kPluginPath, RTLD_NOW | RTLD_LOCAL);
            if (plugin == nullptr) std::_Exit(3);
            std::_Exit(processThreads() == before ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plugin_test
