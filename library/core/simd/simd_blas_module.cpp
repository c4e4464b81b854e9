/*
 * Serves matrix and matrix-vector products by preparing each call and handing the work to a family
 * driver or a scalar loop. Matrix calls go through normalise, which checks sizes and simplifies
 * transposes; empty products then end at once, tiny ones take the scalar reference or are refused,
 * and the rest reach a driver. The task set, its chunk count and the single-thread flag are shared
 * state read by these calls. The two scope classes save, change and restore that state without a
 * lock.
 */
#include "core/simd/simd_blas_module.h"

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/simd/sgemm_drivers.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace nodra::blas {

namespace {

using util::CPUInfo;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidArgument;

constexpr uint32_t kMaxSize = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
constexpr const char* kNoHalfKernels =
    "unexpected code is running - implement SIMD sgemm and call it.";

// One product after the transpose normalisation.
struct Product {
    bool transA;
    bool transB;
    SgemmArgs args;

    // K = 0 does not count as empty: every sum is then zero, but C must still be scaled by beta,
    // or cleared when beta is 0.
    bool isEmpty() const { return args.M == 0 || args.N == 0; }
    // Tiny products (N <= 3 and K <= 3) are not worth packing or tasks.
    bool isTiny() const { return args.N < 4 && args.K < 4; }
};

// A transposed operand that is a single stored row or column is the same as the
// untransposed one with a dense stride.
Product normalise(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
                  const float* A, int32_t lda, const float* B, int32_t ldb, float beta, float* C,
                  int32_t ldc) {
    // Runs before the sizes are cast to int32_t and before the callers' empty test, so an
    // oversized K throws even when M is 0.
    if (M > kMaxSize || N > kMaxSize || K > kMaxSize) {
        throw NodraInvalidArgument("sgemm: sizes must be below 2^31.");
    }
    // op(A) is one row stored as K adjacent floats. With K = 5, A[k * 1 + 0] and A[0 * 5 + k] are
    // the same element. A larger lda leaves gaps between the elements, so that case stays
    // transposed.
    if (transA && M == 1 && lda == 1) {
        transA = false;
        lda = static_cast<int32_t>(K);
    }
    // With K = 1 and N = 6, B[j * 1 + 0] equals B[0 * 6 + j]. sgemmPackedB and sgemmDotStream test
    // transB afterwards to notice this change.
    if (transB && K == 1 && ldb == 1) {
        transB = false;
        ldb = static_cast<int32_t>(N);
    }
    Product p{transA, transB, {}};
    // The initialisers are positional, so their order must match SgemmArgs. Members not listed,
    // such as epilogue, keep their defaults; sgemmPackedB sets that one afterwards.
    p.args = SgemmArgs{A,
                       B,
                       C,
                       static_cast<int32_t>(M),
                       static_cast<int32_t>(N),
                       static_cast<int32_t>(K),
                       alpha,
                       lda,
                       ldb,
                       beta,
                       ldc};
    return p;
}

void runReference(const Product& p) {
    const SgemmArgs& a = p.args;
    sgemmReference(a.A, a.B, a.C, static_cast<uint32_t>(a.M), static_cast<uint32_t>(a.N),
                   static_cast<uint32_t>(a.K), a.alpha, a.lda, a.ldb, p.transA, p.transB, a.beta,
                   a.ldc);
}

// Element t of a vector of n elements at stride inc (a negative stride walks the
// storage backwards, as in BLAS).
inline ptrdiff_t vectorIndex(int32_t t, int32_t n, int32_t inc) {
    // With n = 4 and inc = -2, t = 0 maps to 6 and t = 3 to 0. The cast precedes the negation so
    // that the smallest int32_t does not overflow. The caller must exclude inc = 0.
    return inc > 0 ? static_cast<ptrdiff_t>(t) * inc
                   : static_cast<ptrdiff_t>(n - 1 - t) * -static_cast<ptrdiff_t>(inc);
}

}  // namespace

// ---------------------------------------------------------------------------
// SimdBlasModule

SimdBlasModule::SimdBlasModule(std::weak_ptr<util::ThreadPool> threadPool)
    : threadPool_(std::move(threadPool)) {}

SimdBlasModule::~SimdBlasModule() = default;

bool SimdBlasModule::isFp16Supported() { return CPUInfo::getInstance().NEON_FP16; }

void SimdBlasModule::sgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K,
                           float alpha, const float* A, int32_t lda, const float* B, int32_t ldb,
                           float beta, float* C, int32_t ldc) {
    const Product p = normalise(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    if (p.isEmpty()) return;
    // The attach state is read once; the driver works on these copies.
    std::shared_ptr<util::TaskSet> taskSet = taskSet_;
    const int32_t taskCount = taskCount_;
    const bool singleThread = singleThread_;

    const SgemmFamily& family = selectSgemmFamily(CPUInfo::getInstance());
    if (p.isTiny()) {
        if (taskSet) {
            // The task may run after this call has returned, so it captures p by value. Only
            // pointers are copied: A, B and C must stay alive until the set has been waited for.
            taskSet->add([p] { runReference(p); });
        } else {
            runReference(p);
        }
        return;
    }
    // lock() gives a strong reference that keeps the pool alive for the product, or null if the
    // pool is gone, which the driver then receives just as in single-thread mode.
    std::shared_ptr<util::ThreadPool> pool = singleThread ? nullptr : threadPool_.lock();
    sgemmRun(family, p.transA, p.transB, p.args, std::move(pool), std::move(taskSet), taskCount);
}

bool SimdBlasModule::sgemmPackedB(bool transA, uint32_t M, uint32_t N, uint32_t K, float alpha,
                                  const float* A, int32_t lda, const SgemmPackedB& B, float beta,
                                  float* C, int32_t ldc, const SgemmEpilogue* epilogue) {
    // B stands for N rows of K floats, hence transposed with stride K. The cast of K precedes the
    // size check, but normalise throws for K above 2^31 - 1, so a wrapped stride is never used.
    Product p = normalise(transA, true, M, N, K, alpha, A, lda, B.data.get(),
                          static_cast<int32_t>(K), beta, C, ldc);
    p.args.epilogue = epilogue;
    if (p.isEmpty()) return true;
    // A B of one column (K = 1) is normalised to the plain case; tiny products take
    // the scalar reference.
    if (!p.transB || p.isTiny() || taskSet_) return false;
    std::shared_ptr<util::ThreadPool> pool = singleThread_ ? nullptr : threadPool_.lock();
    return sgemmRunPackedB(selectSgemmFamily(CPUInfo::getInstance()), p.transA, p.args, B,
                           std::move(pool));
}

bool SimdBlasModule::sgemmDotStream(uint32_t N, uint32_t K, float alpha, const float* A,
                                    const SgemmDotStreamB& B, float* C) {
    const Product p =
        normalise(false, true, 1, N, K, alpha, A, static_cast<int32_t>(K), B.data.get(),
                  static_cast<int32_t>(K), 0.0f, C, static_cast<int32_t>(N));
    if (p.isEmpty()) return true;
    if (!p.transB || p.isTiny() || taskSet_) return false;
    std::shared_ptr<util::ThreadPool> pool = singleThread_ ? nullptr : threadPool_.lock();
    return sgemmRunDotStream(selectSgemmFamily(CPUInfo::getInstance()), p.args, B, std::move(pool));
}

void SimdBlasModule::sgemv(bool trans, int32_t M, int32_t N, float alpha, const float* A,
                           int32_t lda, const float* x, int32_t incx, float beta, float* y,
                           int32_t incy) {
    if (incx == 0 || incy == 0) {
        throw NodraInvalidArgument("sgemv: incx and incy must not be 0.");
    }
    // Negative sizes count as zero. If only the summed dimension is zero, a zero sum is still
    // stored, so y becomes beta * y.
    if (M < 0) M = 0;
    if (N < 0) N = 0;
    const int32_t lenX = trans ? M : N;
    const int32_t lenY = trans ? N : M;
    auto store = [&](int32_t t, float sum) {
        float& out = y[vectorIndex(t, lenY, incy)];
        const float scaled = sum * alpha;
        // The test on beta is more than a shortcut: 0 * NaN is NaN, so old contents of y could
        // otherwise reach the result.
        out = beta == 0.0f ? scaled : scaled + beta * out;
    };
    if (!trans) {
        for (int32_t i = 0; i < M; ++i) {
            const float* row = A + static_cast<ptrdiff_t>(i) * lda;
            float sum = 0.0f;
            for (int32_t j = 0; j < N; ++j) sum += row[j] * x[vectorIndex(j, lenX, incx)];
            store(i, sum);
        }
        return;
    }
    // y[j] = sum over i of A[i][j] * x[i], accumulated row by row in increasing i.
    std::vector<float> sums(static_cast<size_t>(N), 0.0f);
    // For rows {1, 2, 3} and {4, 5, 6} with x = {1, 10} the sums end as 41, 52, 63. Going by rows
    // reads A in storage order, and y is written only after x has been read.
    for (int32_t i = 0; i < M; ++i) {
        const float* row = A + static_cast<ptrdiff_t>(i) * lda;
        const float xi = x[vectorIndex(i, lenX, incx)];
        for (int32_t j = 0; j < N; ++j) sums[static_cast<size_t>(j)] += row[j] * xi;
    }
    for (int32_t j = 0; j < N; ++j) store(j, sums[static_cast<size_t>(j)]);
}

void SimdBlasModule::hgemm(bool, bool, uint32_t, uint32_t, uint32_t, float, const uint16_t*,
                           int32_t, const uint16_t*, int32_t, float, uint16_t*, int32_t) {
    throw NodraInternalLogicError(kNoHalfKernels);
}

void SimdBlasModule::hgemv(bool, int32_t, int32_t, float, const uint16_t*, int32_t, const uint16_t*,
                           int32_t, float, uint16_t*, int32_t) {
    throw NodraInternalLogicError(kNoHalfKernels);
}

void SimdBlasModule::setThreadPool(std::shared_ptr<util::TaskSet> taskSet, int32_t taskCount) {
    taskSet_ = std::move(taskSet);
    taskCount_ = taskCount;
}

void SimdBlasModule::resetThreadPool() {
    taskSet_.reset();
    taskCount_ = 0;
}

// Passing false clears the flag but does not bring back a task set dropped earlier, which is why
// SingleThreadScope saves the set itself.
void SimdBlasModule::setSingleThread(bool singleThread) {
    singleThread_ = singleThread;
    if (singleThread) resetThreadPool();
}

// ---------------------------------------------------------------------------
// Scoped attach states

SimdBlasModule::AttachedTaskSet::AttachedTaskSet(SimdBlasModule& module,
                                                 std::shared_ptr<util::TaskSet> taskSet,
                                                 int32_t taskCount)
    : module_(module),
      taskSet_(std::move(taskSet)),
      previousTaskSet_(module.taskSet_),
      previousTaskCount_(module.taskCount_),
      previousSingleThread_(module.singleThread_) {
    // The initialiser list has already copied the previous state that this call overwrites. The
    // guard keeps its own reference, so it can still wait if the module drops the set.
    module_.setThreadPool(taskSet_, taskCount);
}

SimdBlasModule::AttachedTaskSet::~AttachedTaskSet() {
    // Chunks posted after the last wait (or all of them, when the owner leaves by
    // an exception) still point at the caller's operands.
    if (taskSet_) taskSet_->waitDiscardingErrors();
    // The fields are written directly because setSingleThread(true) would drop the set just
    // restored. Nested scopes must end in reverse order, or an inner one brings back stale state.
    module_.taskSet_ = std::move(previousTaskSet_);
    module_.taskCount_ = previousTaskCount_;
    module_.singleThread_ = previousSingleThread_;
}

void SimdBlasModule::AttachedTaskSet::wait() {
    if (taskSet_) taskSet_->wait();
}

SimdBlasModule::SingleThreadScope::SingleThreadScope(SimdBlasModule& module)
    : module_(module),
      previousTaskSet_(module.taskSet_),
      previousTaskCount_(module.taskCount_),
      previousSingleThread_(module.singleThread_) {
    module_.setSingleThread(true);
}

SimdBlasModule::SingleThreadScope::~SingleThreadScope() {
    module_.taskSet_ = std::move(previousTaskSet_);
    module_.taskCount_ = previousTaskCount_;
    module_.singleThread_ = previousSingleThread_;
}

// ---------------------------------------------------------------------------
// Free functions

void sgemmReference(const float* A, const float* B, float* C, uint32_t M, uint32_t N, uint32_t K,
                    float alpha, int32_t lda, int32_t ldb, bool transA, bool transB, float beta,
                    int32_t ldc) {
    // Widened so that indices are computed in 64 bits: row 70000 at stride 70000 starts at element
    // 4.9 billion, beyond 32 bits.
    const ptrdiff_t sa = lda;
    const ptrdiff_t sb = ldb;
    for (uint32_t i = 0; i < M; ++i) {
        float* crow = C + static_cast<ptrdiff_t>(i) * ldc;
        for (uint32_t j = 0; j < N; ++j) {
            float sum = 0.0f;
            for (uint32_t k = 0; k < K; ++k) {
                const float a = transA ? A[k * sa + i] : A[i * sa + k];
                const float b = transB ? B[j * sb + k] : B[k * sb + j];
                const float product = a * b;
                sum += product;
            }
            const float scaled = sum * alpha;
            crow[j] = beta == 0.0f ? scaled : scaled + beta * crow[j];
        }
    }
}

void sgemmOnCallingThread(const SgemmFamily& family, bool transA, bool transB, uint32_t M,
                          uint32_t N, uint32_t K, float alpha, const float* A, int32_t lda,
                          const float* B, int32_t ldb, float beta, float* C, int32_t ldc) {
    const Product p = normalise(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    if (p.isEmpty()) return;
    if (p.isTiny()) {
        runReference(p);
        return;
    }
    // No pool, no task set and one chunk keep the work on this thread, whatever a module's attach
    // state is.
    sgemmRun(family, p.transA, p.transB, p.args, nullptr, nullptr, 1);
}

}  // namespace nodra::blas
