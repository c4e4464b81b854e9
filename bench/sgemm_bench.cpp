// Single-precision matrix products: every built-in family through its driver
// (reference, SSE, AVX2, AVX-512 where the processor has it), the BLAS plug-in
// nodra_blas through its module (loaded with dlopen, as the engine does) and
// OpenBLAS's cblas_sgemm called directly, on the same shapes, on one thread and
// on all threads, in GFLOP/s. The plug-in runs OpenBLAS, so it should match the
// direct calls. Each family runs every form of the forms table that applies to a
// shape at its level, forced by name (the first of them is the one the driver
// picks). Benchmark names read
//   <shape group>/<implementation>/<form>/threads:<n>/M:<m>/N:<n>/K:<k>
// so a subset is chosen with --benchmark_filter, e.g.
//   sgemm_bench --benchmark_filter='transformer_NT/AVX2/dot/' --benchmark_min_time=0.05
// The reference is the scalar product and runs on one thread only.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.h"
#include "core/simd/blas_module.h"
#include "core/simd/kernel_forms.h"
#include "core/simd/sgemm_drivers.h"
#include "core/simd/simd_blas_module.h"
#include "util/blas_export_names.h"
#include "util/cpu_info.h"
#include "util/thread_pool.h"

#ifdef NODRA_BENCH_OPENBLAS
// Declared here rather than through cblas.h, which the system may map to another
// CBLAS; the enumerations are plain ints in the C calling convention.
extern "C" {
void cblas_sgemm(int order, int transA, int transB, int M, int N, int K, float alpha,
                 const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc);
void openblas_set_num_threads(int threads);
char* openblas_get_corename(void);
}
constexpr int kCblasRowMajor = 101;
constexpr int kCblasNoTrans = 111;
constexpr int kCblasTrans = 112;
#endif

namespace {

using nodra::blas::SgemmArgs;
using nodra::blas::SgemmFamily;
namespace simd = nodra::core::simd;

struct Shape {
    const char* group;
    bool transB;
    int M;
    int N;
    int K;
};

std::vector<Shape> benchShapes() {
    std::vector<Shape> shapes;
    for (int s = 64; s <= 2048; s *= 2) {
        shapes.push_back({"square_NN", false, s, s, s});
        shapes.push_back({"square_NT", true, s, s, s});
    }
    for (int m : {1, 8, 32, 128, 512}) {
        for (auto [n, k] : {std::pair{768, 768}, std::pair{3072, 768}, std::pair{768, 3072}}) {
            shapes.push_back({"transformer_NT", true, m, n, k});
            shapes.push_back({"transformer_NN", false, m, n, k});
        }
    }
    // The encoders' products: the 197 tokens of a vision transformer's block (fused
    // query-key-value, output projection, feed-forward up and down) and the 128 of a
    // small text encoder (the projections, feed-forward up and down).
    for (auto [m, n, k] :
         {std::tuple{197, 2304, 768}, std::tuple{197, 768, 768}, std::tuple{197, 3072, 768},
          std::tuple{197, 768, 3072}, std::tuple{128, 384, 384}, std::tuple{128, 1536, 384},
          std::tuple{128, 384, 1536}}) {
        shapes.push_back({"encoder_NT", true, m, n, k});
    }
    for (int m : {64, 256, 512}) {
        for (int n : {3136, 784, 196}) {
            for (int k : {576, 1152, 2304}) shapes.push_back({"im2col_NN", false, m, n, k});
        }
    }
    // The products of ResNet-50's 3x3 stride-2 layers and of its 3x3 on 7 x 7 x 512
    // as Im2Col2D makes them: channels x grid positions x k per chunk (56 -> 28:
    // 128 channels, chunks of 256 of the 812-position grid; 28 -> 14: the whole
    // 210-position grid) and whole planes, then positions x channels (flipped).
    for (auto [m, n, k] : {std::tuple{128, 256, 1152}, std::tuple{128, 812, 1152},
                           std::tuple{256, 210, 2304}, std::tuple{49, 512, 4608}}) {
        shapes.push_back({"conv_chunk_NN", false, m, n, k});
    }
    // ResNet-50's 1x1 expansions as products: output channels x pixels x input
    // channels (56 x 56 64->256, 28 x 28 128->512, 14 x 14 256->1024).
    for (auto [m, n, k] :
         {std::tuple{256, 3136, 64}, std::tuple{512, 784, 128}, std::tuple{1024, 196, 256}}) {
        shapes.push_back({"pointwise_NN", false, m, n, k});
    }
    for (auto [m, k] :
         {std::pair{768, 768}, std::pair{3072, 768}, std::pair{768, 3072}, std::pair{1024, 1024}}) {
        shapes.push_back({"vector_N1", false, m, 1, k});
    }
    // An LSTM's recurrent product of one step, one row of state against the four
    // gates' weights (hidden 96: the text recogniser's, hidden 64: the voice-activity
    // model's), with the weights as stored (NT) and transposed (NN).
    for (auto [n, k] : {std::pair{384, 96}, std::pair{256, 64}}) {
        shapes.push_back({"recurrent_NT", true, 1, n, k});
        shapes.push_back({"recurrent_NN", false, 1, n, k});
    }
    // An LSTM's input projection of every step at once, the stored weights packed
    // once (the text recogniser's two layers: 81 columns of 512 and of 192 inputs
    // against both directions' four gates of hidden 96).
    for (int k : {512, 192}) shapes.push_back({"lstm_input_NT", true, 81, 384, k});
    // The classifier heads of MobileNet-v3 small and large and of RegNet-Y-400MF at
    // one image: one row against the stored weights of a Gemm (576->1024, 1024->1000,
    // 960->1280, 1280->1000, 440->1000).
    for (auto [n, k] : {std::pair{1024, 576}, std::pair{1000, 1024}, std::pair{1280, 960},
                        std::pair{1000, 1280}, std::pair{1000, 440}}) {
        shapes.push_back({"classifier_NT", true, 1, n, k});
    }
    // Narrow C with a short depth or few rows, dense operands (the narrow form).
    for (auto [m, n, k] :
         {std::tuple{4096, 3, 6}, std::tuple{4096, 1, 7}, std::tuple{3, 2, 8192}}) {
        shapes.push_back({"narrow_NN", false, m, n, k});
    }
    return shapes;
}

// The cores this process may run on (taskset), not the machine's: a run pinned to
// three cores times 1, 2 and 3 threads.
int allThreads() { return static_cast<int>(std::min<uint32_t>(nodra::bench::threadsOf(0), 32)); }

std::shared_ptr<nodra::util::ThreadPool> sharedPool() {
    static std::shared_ptr<nodra::util::ThreadPool> pool = [] {
        auto p = std::make_shared<nodra::util::ThreadPool>(false);
        p->setThreadNum(static_cast<uint32_t>(allThreads()));
        return p;
    }();
    return pool;
}

struct Operands {
    std::vector<float> A;
    std::vector<float> B;
    std::vector<float> C;
    int lda;
    int ldb;

    explicit Operands(const Shape& s)
        : A(static_cast<size_t>(s.M) * s.K),
          B(static_cast<size_t>(s.K) * s.N),
          C(static_cast<size_t>(s.M) * s.N),
          lda(s.K),
          ldb(s.transB ? s.K : s.N) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : A) v = dist(rng);
        for (float& v : B) v = dist(rng);
    }
};

void setRate(benchmark::State& state, const Shape& s) {
    const double flops = 2.0 * s.M * s.N * static_cast<double>(s.K);
    state.counters["GFLOPS"] = benchmark::Counter(
        flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The product of the shape on the family with its form forced by name (the
// small-K tiles for a caller whose sums may start at the row bias).
SgemmArgs argsOf(const Shape& s, Operands& ops, const std::string& form) {
    SgemmArgs args{ops.A.data(), ops.B.data(), ops.C.data(), s.M,  s.N, s.K,
                   1.0f,         ops.lda,      ops.ldb,      0.0f, s.N};
    args.rowBiasStartsSums = form == "small_k";
    return args;
}

void runFamily(benchmark::State& state, const Shape& s, const SgemmFamily* family,
               const std::string& form, int threads) {
    Operands ops(s);
    auto pool = threads > 1 ? sharedPool() : nullptr;
    const SgemmArgs args = argsOf(s, ops, form);
    const simd::ScopedKernelForm forced(nodra::blas::kSgemmFormFamily, form);
    for (auto _ : state) {
        nodra::blas::sgemmRun(*family, false, s.transB, args, pool, nullptr, 1);
        benchmark::DoNotOptimize(ops.C.data());
        benchmark::ClobberMemory();
    }
    setRate(state, s);
}

// B transposed and packed once beforehand, as the Gemm layer does with constant
// weights (on the family's weights' kernels: at AVX-512 its deeper K blocks): the
// product's own cost without the packing of B.
// With `epilogue` a column bias and that activation follow in the tiles' stores (the
// encoders' feed-forward up products: bias and Gelu).
void runPackedB(benchmark::State& state, const Shape& s, const SgemmFamily* family, int threads,
                const nodra::blas::SgemmActivation* epilogue = nullptr) {
    Operands ops(s);
    auto pool = threads > 1 ? sharedPool() : nullptr;
    const auto packed = nodra::blas::sgemmPackBTransposed(*family, ops.B.data(), s.N, s.K, ops.ldb);
    SgemmArgs args{ops.A.data(), nullptr, ops.C.data(), s.M, s.N, s.K, 1.0f, ops.lda, 0, 0.0f, s.N};
    const std::vector<float> bias(static_cast<size_t>(s.N), 0.25f);
    nodra::blas::SgemmEpilogue finish;
    finish.colBias = bias.data();
    if (epilogue != nullptr) {
        finish.activation = *epilogue;
        args.epilogue = &finish;
    }
    for (auto _ : state) {
        if (!packed || !nodra::blas::sgemmRunPackedB(*family, false, args, *packed, pool)) {
            state.SkipWithError("the family takes no packed B for this shape");
            break;
        }
        benchmark::DoNotOptimize(ops.C.data());
        benchmark::ClobberMemory();
    }
    setRate(state, s);
}

// One row against B copied once in the dot form's one-stream layout, as the Gemm
// layer keeps a classifier's weights (sgemmPackDotStream): the product's own cost
// without the copy.
void runDotStream(benchmark::State& state, const Shape& s, const SgemmFamily* family, int threads) {
    Operands ops(s);
    auto pool = threads > 1 ? sharedPool() : nullptr;
    const auto stream = nodra::blas::sgemmPackDotStream(*family, ops.B.data(), s.N, s.K, ops.ldb);
    const SgemmArgs args{ops.A.data(), nullptr, ops.C.data(), s.M, s.N, s.K, 1.0f,
                         ops.lda,      0,       0.0f,         s.N};
    for (auto _ : state) {
        if (!stream || !nodra::blas::sgemmRunDotStream(*family, args, *stream, pool)) {
            state.SkipWithError("the family takes no one-stream B for this shape");
            break;
        }
        benchmark::DoNotOptimize(ops.C.data());
        benchmark::ClobberMemory();
    }
    setRate(state, s);
}

#ifdef NODRA_BENCH_OPENBLAS
void runOpenBlas(benchmark::State& state, const Shape& s, int threads) {
    Operands ops(s);
    openblas_set_num_threads(threads);
    for (auto _ : state) {
        cblas_sgemm(kCblasRowMajor, kCblasNoTrans, s.transB ? kCblasTrans : kCblasNoTrans, s.M, s.N,
                    s.K, 1.0f, ops.A.data(), ops.lda, ops.B.data(), ops.ldb, 0.0f, ops.C.data(),
                    s.N);
        benchmark::DoNotOptimize(ops.C.data());
        benchmark::ClobberMemory();
    }
    setRate(state, s);
}
#endif

#ifdef NODRA_BENCH_BLAS_PLUGIN
// The plug-in's module, made once through its exports; null when it cannot be
// loaded.
nodra::blas::BlasModule* pluginModule() {
    static nodra::blas::BlasModule* module = []() -> nodra::blas::BlasModule* {
        void* handle = dlopen(NODRA_BENCH_BLAS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        auto create = reinterpret_cast<nodra::blas::BlasModule* (*)()>(
            dlsym(handle, nodra::util::kCreateBlasInstanceName));
        return create != nullptr ? create() : nullptr;
    }();
    return module;
}

// Products through the plug-in's module; its OpenBLAS threads are set as for the
// direct calls (the plug-in uses the same OpenBLAS library).
void runPlugin(benchmark::State& state, const Shape& s, int threads) {
    nodra::blas::BlasModule* module = pluginModule();
    if (module == nullptr) {
        state.SkipWithError("the BLAS plug-in could not be loaded");
        return;
    }
    Operands ops(s);
#ifdef NODRA_BENCH_OPENBLAS
    openblas_set_num_threads(threads);
#endif
    for (auto _ : state) {
        module->sgemm(false, s.transB, static_cast<uint32_t>(s.M), static_cast<uint32_t>(s.N),
                      static_cast<uint32_t>(s.K), 1.0f, ops.A.data(), ops.lda, ops.B.data(),
                      ops.ldb, 0.0f, ops.C.data(), s.N);
        benchmark::DoNotOptimize(ops.C.data());
        benchmark::ClobberMemory();
    }
    setRate(state, s);
}
#endif

std::string benchName(const Shape& s, const std::string& impl, int threads) {
    return std::string(s.group) + "/" + impl + "/threads:" + std::to_string(threads) +
           "/M:" + std::to_string(s.M) + "/N:" + std::to_string(s.N) + "/K:" + std::to_string(s.K);
}

// The forms of the table that apply to the shape at the family's level, in the
// table's order.
std::vector<std::string> formsOf(const Shape& s, const SgemmFamily* family) {
    std::vector<std::string> forms;
    for (const auto& row : nodra::blas::sgemmFormTable()) {
        SgemmArgs args{nullptr, nullptr, nullptr, s.M, s.N, s.K, 1.0f, s.K, s.transB ? s.K : s.N,
                       0.0f,    s.N};
        args.rowBiasStartsSums = std::string(row.name) == "small_k";
        if (row.applies(nodra::blas::sgemmProblemOf(false, s.transB, args), family->level, 1)) {
            forms.emplace_back(row.name);
        }
    }
    return forms;
}

int registerAll() {
    const auto& cpu = nodra::util::CPUInfo::getInstance();
    struct Impl {
        const char* name;
        const SgemmFamily* family;
    };
    // The vector rows of the family table the processor admits; the portable row
    // (the scalar reference) runs below on one thread only.
    std::vector<Impl> families;
    const SgemmFamily* reference = nullptr;
    for (const auto& row : nodra::blas::sgemmKernelTable()) {
        if (row.level == simd::IsaLevel::NOSIMD) {
            reference = row.create();
        } else if (simd::isLevelAdmitted(row.level, cpu)) {
            families.push_back({simd::isaLevelName(row.level), row.create()});
        }
    }

    std::vector<int> threadCounts{1};
    if (allThreads() > 1) threadCounts.push_back(allThreads());

#ifdef NODRA_BENCH_OPENBLAS
    const char* core = openblas_get_corename();
    std::printf("OpenBLAS core: %s\n", core != nullptr ? core : "(unknown)");
    benchmark::AddCustomContext("openblas_core", core != nullptr ? core : "(unknown)");
#endif
    std::string familyNames;
    for (const Impl& impl : families) familyNames += std::string(impl.name) + " ";
    benchmark::AddCustomContext("nodra_families", familyNames + "reference");

    for (const Shape& s : benchShapes()) {
        for (int threads : threadCounts) {
            for (const Impl& impl : families) {
                for (const std::string& form : formsOf(s, impl.family)) {
                    benchmark::RegisterBenchmark(
                        benchName(s, std::string(impl.name) + "/" + form, threads).c_str(),
                        [s, impl, form, threads](benchmark::State& st) {
                            runFamily(st, s, impl.family, form, threads);
                        })
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
                }
                if (s.transB && s.M == 1) {
                    benchmark::RegisterBenchmark(
                        benchName(s, std::string(impl.name) + "-dot_stream", threads).c_str(),
                        [s, impl, threads](benchmark::State& st) {
                            runDotStream(st, s, impl.family, threads);
                        })
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
                }
                if (!s.transB || s.M <= 4) continue;
                benchmark::RegisterBenchmark(
                    benchName(s, (std::string(impl.name) + "-packedB").c_str(), threads).c_str(),
                    [s, impl, threads](benchmark::State& st) {
                        runPackedB(st, s, impl.family, threads);
                    })
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
                if (std::string(s.group) != "encoder_NT" || s.N != 4 * s.K) continue;
                for (const auto& [suffix, activation] :
                     {std::pair{"-packedB-bias", nodra::blas::SgemmActivation::None},
                      std::pair{"-packedB-bias-gelu", nodra::blas::SgemmActivation::Gelu}}) {
                    benchmark::RegisterBenchmark(
                        benchName(s, std::string(impl.name) + suffix, threads).c_str(),
                        [s, impl, threads, activation = activation](benchmark::State& st) {
                            runPackedB(st, s, impl.family, threads, &activation);
                        })
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
                }
            }
#ifdef NODRA_BENCH_BLAS_PLUGIN
            benchmark::RegisterBenchmark(
                benchName(s, "plugin", threads).c_str(),
                [s, threads](benchmark::State& st) { runPlugin(st, s, threads); })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
#endif
#ifdef NODRA_BENCH_OPENBLAS
            benchmark::RegisterBenchmark(
                benchName(s, "openblas", threads).c_str(),
                [s, threads](benchmark::State& st) { runOpenBlas(st, s, threads); })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
#endif
        }
        benchmark::RegisterBenchmark(
            benchName(s, "reference/reference", 1).c_str(),
            [s, reference](benchmark::State& st) { runFamily(st, s, reference, "reference", 1); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}

const int registered = registerAll();

}  // namespace
