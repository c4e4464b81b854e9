// The engine's built-in BLAS module: row-major single-precision products on the
// sgemm families (AVX-512, AVX2 with FMA, SSE2, and the scalar reference), the
// first one the processor admits chosen per call from CPUInfo, with the scalar
// reference for tiny products.
//
// Threading. A product runs on the instance's pool (held weakly) unless the
// module is in single-thread mode; a caller that batches several products can
// instead attach a task set of that pool, to which each product adds its chunks
// without waiting:
//     SimdBlasModule::AttachedTaskSet batch(module, pool->createTaskSet(false), 4);
//     module.sgemm(...); module.sgemm(...);
//     batch.wait();  // C complete; the module's previous state returns with `batch`
// or put the module in single-thread mode and parallelise over its own items:
//     SimdBlasModule::SingleThreadScope inline_(module);
// The attach state is plain data without a lock: it is set on the caller's own
// thread before the products are issued and restored after the wait. Products
// issued from several tasks at once (single-thread mode) only read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/simd/blas_module.h"
#include "util/thread_pool.h"

namespace nodra::blas {

struct SgemmPackedB;
struct SgemmDotStreamB;
struct SgemmEpilogue;

class SimdBlasModule : public BlasModule {
public:
    explicit SimdBlasModule(std::weak_ptr<util::ThreadPool> threadPool);
    ~SimdBlasModule() override;
    SimdBlasModule(const SimdBlasModule&) = delete;
    SimdBlasModule& operator=(const SimdBlasModule&) = delete;

    bool isAvailable() override { return true; }
    // The NEON_FP16 flag of CPUInfo: never set on x86-64.
    bool isFp16Supported() override;
    // The module has no name: an empty reference.
    std::shared_ptr<std::string> getName() override { return nullptr; }

    // C = alpha * op(A) * op(B) + beta * C with row stride ldc (see BlasModule).
    // With a task set attached it returns once its chunks are posted; C is
    // complete only after the set's wait. Otherwise C is complete on return.
    void sgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
               const float* A, int32_t lda, const float* B, int32_t ldb, float beta, float* C,
               int32_t ldc) override;
    // C = alpha * op(A) * B + beta * C with B (N rows of K) packed by
    // sgemmPackBTransposed for the family this module selects: the same result as
    // sgemm(transA, true, ...) with the unpacked B, on the pool unless single-threaded.
    // false, with nothing written, when the product cannot read it: a task set
    // attached, B packed for another family or other sizes, or a product sgemm()
    // takes another path for (few rows, tiny sizes). An epilogue (sgemm_kernels.h)
    // finishes every element of C as the tile kernels apply it.
    bool sgemmPackedB(bool transA, uint32_t M, uint32_t N, uint32_t K, float alpha, const float* A,
                      int32_t lda, const SgemmPackedB& B, float beta, float* C, int32_t ldc,
                      const SgemmEpilogue* epilogue = nullptr);
    // C[0..N) = alpha * A * B for one row A of K floats with B (N rows of K) copied
    // by sgemmPackDotStream for the family this module selects: the same result as
    // sgemm(false, true, 1, N, K, alpha, A, K, B, K, 0, C, N) with the stored B, on
    // the pool unless single-threaded. false, with nothing written, when the product
    // cannot read it: a task set attached, B copied for another family or sizes.
    bool sgemmDotStream(uint32_t N, uint32_t K, float alpha, const float* A,
                        const SgemmDotStreamB& B, float* C);
    // y = alpha * op(A) * x + beta * y on the calling thread (beta = 0: y not read).
    // A zero incx or incy raises NodraInvalidArgument.
    void sgemv(bool trans, int32_t M, int32_t N, float alpha, const float* A, int32_t lda,
               const float* x, int32_t incx, float beta, float* y, int32_t incy) override;
    // There are no half-precision kernels on this platform: both raise
    // NodraInternalLogicError "unexpected code is running - implement SIMD sgemm
    // and call it.". Callers ask isFp16Supported() first.
    void hgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
               const uint16_t* A, int32_t lda, const uint16_t* B, int32_t ldb, float beta,
               uint16_t* C, int32_t ldc) override;
    void hgemv(bool trans, int32_t M, int32_t N, float alpha, const uint16_t* A, int32_t lda,
               const uint16_t* x, int32_t incx, float beta, uint16_t* y, int32_t incy) override;

    // Attaches a task set with the number of chunks a product is cut into
    // (values below 1 count as 1); replaces any set attached before.
    virtual void setThreadPool(std::shared_ptr<util::TaskSet> taskSet, int32_t taskCount);
    // Drops the attached task set; products use the pool again.
    virtual void resetThreadPool();
    // true: products run on the calling thread (and any attached set is dropped).
    virtual void setSingleThread(bool singleThread);

    // The attach state as products read it: the attached task set (empty when
    // none), its chunk count, and the single-thread flag.
    std::shared_ptr<util::TaskSet> attachedTaskSet() const { return taskSet_; }
    int32_t attachedTaskCount() const { return taskCount_; }
    bool isSingleThread() const { return singleThread_; }

    // Attaches a task set for its lifetime. Its end restores the module's state
    // from before, and waits for the set (dropping errors; nothing is left to wait
    // for after wait()), so no posted chunk outlives the operands on any exit path.
    class AttachedTaskSet {
    public:
        AttachedTaskSet(SimdBlasModule& module, std::shared_ptr<util::TaskSet> taskSet,
                        int32_t taskCount);
        ~AttachedTaskSet();
        AttachedTaskSet(const AttachedTaskSet&) = delete;
        AttachedTaskSet& operator=(const AttachedTaskSet&) = delete;

        // Waits for every chunk posted so far and rethrows a chunk's error.
        void wait();
        util::TaskSet& taskSet() { return *taskSet_; }

    private:
        SimdBlasModule& module_;
        std::shared_ptr<util::TaskSet> taskSet_;
        std::shared_ptr<util::TaskSet> previousTaskSet_;
        int32_t previousTaskCount_;
        bool previousSingleThread_;
    };

    // Single-thread mode for its lifetime; its end restores the state from before.
    class SingleThreadScope {
    public:
        explicit SingleThreadScope(SimdBlasModule& module);
        ~SingleThreadScope();
        SingleThreadScope(const SingleThreadScope&) = delete;
        SingleThreadScope& operator=(const SingleThreadScope&) = delete;

    private:
        SimdBlasModule& module_;
        std::shared_ptr<util::TaskSet> previousTaskSet_;
        int32_t previousTaskCount_;
        bool previousSingleThread_;
    };

private:
    std::weak_ptr<util::ThreadPool> threadPool_;
    std::shared_ptr<util::TaskSet> taskSet_;
    int32_t taskCount_ = 0;
    bool singleThread_ = false;
};

// The scalar product on the calling thread: for each element, the products
// op(A)[i][k] * op(B)[k][j] summed in increasing k (no fused multiply-add), then
// C[i*ldc + j] = sum * alpha (+ beta * C[i*ldc + j] when beta != 0).
void sgemmReference(const float* A, const float* B, float* C, uint32_t M, uint32_t N, uint32_t K,
                    float alpha, int32_t lda, int32_t ldb, bool transA, bool transB, float beta,
                    int32_t ldc);

struct SgemmFamily;

// The whole product on the calling thread with one family of the sgemm table
// (sgemm_drivers.h), tiny products with the scalar reference; no pool, no task
// set. For kernels that already run inside their own parallel tasks, and for the
// tests of each family. Only call a vector family the processor admits. Same
// meaning as BlasModule::sgemm.
void sgemmOnCallingThread(const SgemmFamily& family, bool transA, bool transB, uint32_t M,
                          uint32_t N, uint32_t K, float alpha, const float* A, int32_t lda,
                          const float* B, int32_t ldb, float beta, float* C, int32_t ldc);

}  // namespace nodra::blas
