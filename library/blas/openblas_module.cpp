#include "blas/openblas_module.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>

#include "blas/openblas_api.h"

namespace nodra::blas {

namespace {

// OpenBLAS starts one thread per core when it is loaded, and each spins for a
// while (~0.1 s of CPU) before it sleeps. The plug-in is loaded whenever the
// environment list is built, mostly by programs that never use a BLAS
// environment, and those spinning threads then take cores from the engine's own
// pool. So they are stopped as soon as the plug-in is loaded: OpenBLAS starts
// them again on its next threaded product. The call is looked up rather than
// linked, since a BLAS without it (or a single-threaded build) is as good; the
// search starts after this library, which finds the BLAS among its dependencies
// even though the plug-in is loaded locally.
//
// Only a BLAS that this plug-in brought into the process is stopped: one the host
// loaded before may be running its own products on those threads right now. The
// loader lists a library's new dependencies after it, so the BLAS came with the
// plug-in when it follows the plug-in in the list of loaded objects.
bool loadedAfter(const void* later, const void* earlier) {
    Dl_info info{};
    link_map* laterMap = nullptr;
    link_map* earlierMap = nullptr;
    if (dladdr1(later, &info, reinterpret_cast<void**>(&laterMap), RTLD_DL_LINKMAP) == 0 ||
        dladdr1(earlier, &info, reinterpret_cast<void**>(&earlierMap), RTLD_DL_LINKMAP) == 0 ||
        laterMap == nullptr || earlierMap == nullptr)
        return false;
    for (const link_map* m = laterMap->l_prev; m != nullptr; m = m->l_prev)
        if (m == earlierMap) return true;
    return false;
}

struct StopBlasThreadsOnLoad {
    StopBlasThreadsOnLoad() {
        using ShutdownFn = int (*)();
        auto shutdown = reinterpret_cast<ShutdownFn>(dlsym(RTLD_NEXT, "blas_thread_shutdown_"));
        if (shutdown != nullptr && loadedAfter(reinterpret_cast<const void*>(shutdown),
                                               reinterpret_cast<const void*>(&loadedAfter)))
            shutdown();
    }
} stopBlasThreadsOnLoad;

// OpenBLAS runs each product on its own threads, the engine on its pool. A
// product issued while no other is in flight keeps OpenBLAS's thread count: the
// engine issues its products one after another then, with its own workers idle.
// Products that overlap mean that the engine is already spreading work over its
// pool; from the second one on, OpenBLAS is set to one thread until the last of
// them has finished, so that the two never oversubscribe the cores. (The product
// that was alone when it started keeps the threads it started with.) The count
// is OpenBLAS's process-wide setting, so the governor is process-wide too.
class ThreadGovernor {
public:
    void enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++active_;
        if (active_ > 1 && !narrowed_) {
            savedThreads_ = openblas_get_num_threads();
            if (savedThreads_ > 1) {
                openblas_set_num_threads(1);
                narrowed_ = true;
            }
        }
    }

    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        if (active_ == 0 && narrowed_) {
            openblas_set_num_threads(savedThreads_);
            narrowed_ = false;
        }
    }

private:
    std::mutex mutex_;
    int active_ = 0;
    int savedThreads_ = 1;
    bool narrowed_ = false;
};

ThreadGovernor& governor() {
    static ThreadGovernor instance;
    return instance;
}

class GovernedCall {
public:
    GovernedCall() { governor().enter(); }
    ~GovernedCall() { governor().leave(); }
    GovernedCall(const GovernedCall&) = delete;
    GovernedCall& operator=(const GovernedCall&) = delete;
};

// CBLAS requires every leading dimension to be at least 1 even when the operand
// has no column to read; an empty operand gets 1 so that OpenBLAS computes the
// product (C = beta * C for K = 0) instead of rejecting the call.
int leading(int32_t ld, uint32_t columns) { return columns == 0 && ld < 1 ? 1 : ld; }

int transposition(bool trans) { return trans ? cblas::kTrans : cblas::kNoTrans; }

}  // namespace

OpenBlasModule::OpenBlasModule() : name_(std::make_shared<std::string>("OpenBLAS")) {}

OpenBlasModule::~OpenBlasModule() = default;

void OpenBlasModule::sgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K,
                           float alpha, const float* A, int32_t lda, const float* B, int32_t ldb,
                           float beta, float* C, int32_t ldc) {
    // Row lengths of the operands as stored.
    const uint32_t colsA = transA ? M : K;
    const uint32_t colsB = transB ? K : N;
    GovernedCall call;
    cblas_sgemm(cblas::kRowMajor, transposition(transA), transposition(transB), static_cast<int>(M),
                static_cast<int>(N), static_cast<int>(K), alpha, A, leading(lda, colsA), B,
                leading(ldb, colsB), beta, C, leading(ldc, N));
}

void OpenBlasModule::sgemv(bool trans, int32_t M, int32_t N, float alpha, const float* A,
                           int32_t lda, const float* x, int32_t incx, float beta, float* y,
                           int32_t incy) {
    GovernedCall call;
    cblas_sgemv(cblas::kRowMajor, transposition(trans), M, N, alpha, A,
                leading(lda, N > 0 ? static_cast<uint32_t>(N) : 0u), x, incx, beta, y, incy);
}

}  // namespace nodra::blas
