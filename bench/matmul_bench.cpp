// Matrix-product tensor operations (batchMatmul) on the built-in module and on the
// BLAS plug-in nodra_blas, on one thread and on all threads, in GFLOP/s:
//   attention_QK  C[12,128,128] = A[12,128,64] x B[12,128,64]^T  (12 medium products)
//   ffn_folded    C[4,128,3072] = A[4,128,768] x B[768,3072]     (folded to one product)
//   many_small    C[512,16,16]  = A[512,16,16] x B[512,16,16]    (split over the batch)
// Names read <shape>/<builtin|plugin>/threads:<n>.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/blas_module.h"
#include "core/tensor_op/matmul.h"
#include "util/blas_export_names.h"

#ifdef NODRA_BENCH_OPENBLAS
extern "C" void openblas_set_num_threads(int threads);
#endif

namespace {

namespace top = nodra::core::tensor_op;
using nodra::core::Shape;

// Shapes are row-major with the batch first; b may lack the batch dimension, as in ffn_folded, and
// is then shared by all of a's batches.
struct Case {
    const char* name;
    std::vector<int32_t> a, b, c;
    bool transB;
};

// The list is static because the registered benchmarks keep references to its elements and run
// long after registerAll() has returned.
const std::vector<Case>& cases() {
    static const std::vector<Case> list = {
        {"attention_QK", {12, 128, 64}, {12, 128, 64}, {12, 128, 128}, true},
        {"ffn_folded", {4, 128, 768}, {768, 3072}, {4, 128, 3072}, false},
        {"many_small", {512, 16, 16}, {512, 16, 16}, {512, 16, 16}, false},
    };
    return list;
}

// hardware_concurrency() may return 0 when the count is unknown, which becomes 1 here; larger
// counts are capped, so 64 gives 32.
int allThreads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n > 32 ? 32 : n);
}

// The plug-in's module through its exports, owned as the engine owns it; empty
// when the plug-in cannot be loaded.
std::shared_ptr<nodra::blas::BlasModule> pluginModule() {
#ifdef NODRA_BENCH_BLAS_PLUGIN
    // The library stays loaded after this function returns, because the module's code and its
    // deleter live in it.
    void* handle = dlopen(NODRA_BENCH_BLAS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto create = reinterpret_cast<nodra::blas::BlasModule* (*)()>(
        dlsym(handle, nodra::util::kCreateBlasInstanceName));
    auto destroy = reinterpret_cast<void (*)(nodra::blas::BlasModule*)>(
        dlsym(handle, nodra::util::kDestroyBlasInstanceName));
    if (create == nullptr || destroy == nullptr) return nullptr;
    // The plug-in's own destroy function is the deleter, so the object is released by the library
    // that created it.
    return std::shared_ptr<nodra::blas::BlasModule>(create(), destroy);
#else
    return nullptr;
#endif
}

// The seed is fixed, so runs are repeatable, and two operands of equal shape, as in many_small,
// receive identical values.
std::vector<float> randomValues(const Shape& shape) {
    std::vector<float> v(static_cast<size_t>(shape.elementCount()));
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
}

// Each run builds its own instance, so the module choice and thread count of one benchmark do not
// carry over to another through it.
void run(benchmark::State& state, const Case& c, bool plugin, int threads) {
    auto instance = std::make_shared<nodra::NodraInstance>(static_cast<uint32_t>(threads));
    if (plugin) {
        std::shared_ptr<nodra::blas::BlasModule> module = pluginModule();
        if (!module) {
            state.SkipWithError("the BLAS plug-in could not be loaded");
            return;
        }
        instance->setBlasModuleWrapper(std::make_shared<nodra::BlasModuleWrapper>(module));
        instance->setUseBlasModule(true);
#ifdef NODRA_BENCH_OPENBLAS
        // OpenBLAS keeps its own thread count, separate from the instance's, so it is set again
        // for each plug-in run.
        openblas_set_num_threads(threads);
#endif
    }
    const Shape as(c.a), bs(c.b), cs(c.c);
    std::vector<float> a = randomValues(as), b = randomValues(bs), out(cs.elementCount());
    nodra::core::ConstTensor ta(a.data(), as, 1, instance);
    nodra::core::ConstTensor tb(b.data(), bs, 1, instance);
    nodra::core::Tensor tc(out.data(), cs, 1, instance);
    for (auto _ : state) {
        top::batchMatmul(tc, ta, tb, false, c.transB, 1.0f);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The last dimension of A is the one summed over.
    const double K = as.dim(-1);  // A is never transposed here
    // One multiplication and one addition per summed term: attention_QK has 12 * 128 * 128 outputs
    // and K = 64, giving 25165824 operations per iteration.
    const double flops = 2.0 * static_cast<double>(cs.elementCount()) * K;
    state.counters["GFLOPS"] = benchmark::Counter(
        flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

int registerAll() {
    std::vector<int> threadCounts{1};
    // On a single-thread machine the second count is left out, which would otherwise register the
    // same names twice.
    if (allThreads() > 1) threadCounts.push_back(allThreads());
    for (const Case& c : cases()) {
        for (int threads : threadCounts) {
            for (bool plugin : {false, true}) {
                const std::string name = std::string(c.name) + (plugin ? "/plugin" : "/builtin") +
                                         "/threads:" + std::to_string(threads);
                // The case is captured by reference into the static list, while plugin and threads
                // are copied because the loop variables are gone when the benchmark runs.
                benchmark::RegisterBenchmark(
                    name.c_str(),
                    [&c, plugin, threads](benchmark::State& st) { run(st, c, plugin, threads); })
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    return 0;
}

// Initialising this constant performs the registration during static initialisation.
const int registered = registerAll();

}  // namespace
