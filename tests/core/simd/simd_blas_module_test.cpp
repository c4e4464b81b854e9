// The built-in BLAS module: dispatch, transpose normalisation, threading through
// the instance's pool, attached task sets and single-thread mode, and the
// operations besides sgemm. Runs once per instruction-set level.
#include "core/simd/simd_blas_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/simd/sgemm_drivers.h"
#include "runtime/nodra_instance.h"
#include "support/sgemm_check.h"
#include "support/sgemv_check.h"
#include "util/cpu_info.h"

namespace nodra::blas {
namespace simd_blas_module_test {
namespace {

using test::GemmCase;
using test::GemmOperands;
using test::makeGemmCase;
using test::sameBits;
using util::exceptions::NodraException;
using util::exceptions::NodraInternalLogicError;

void runModule(BlasModule& module, GemmOperands& ops) {
    const GemmCase& c = ops.gemmCase();
    module.sgemm(c.transA, c.transB, c.M, c.N, c.K, c.alpha, ops.A(), c.lda, ops.B(), c.ldb, c.beta,
                 ops.C(), c.ldc);
}

void runReference(GemmOperands& ops) {
    const GemmCase& c = ops.gemmCase();
    sgemmReference(ops.A(), ops.B(), ops.C(), c.M, c.N, c.K, c.alpha, c.lda, c.ldb, c.transA,
                   c.transB, c.beta, c.ldc);
}

bool anySimdLevel() {
    const auto& cpu = util::CPUInfo::getInstance();
    return cpu.hasAvx2Level() || cpu.hasSse2Level();
}

// Keeps the only worker of a two-thread pool busy until release(), so that
// chunks posted to a task set of that pool run only when their owner waits.
class BlockedWorker {
public:
    explicit BlockedWorker(util::ThreadPool& pool) : set_(pool.createTaskSet(true)) {
        std::shared_future<void> gate = gate_.get_future().share();
        set_->add([this, gate] {
            started_ = true;
            gate.wait();
        });
        while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~BlockedWorker() { release(); }
    void release() {
        if (released_) return;
        released_ = true;
        gate_.set_value();
        set_->wait();
    }

private:
    std::shared_ptr<util::TaskSet> set_;
    std::promise<void> gate_;
    std::atomic<bool> started_{false};
    bool released_ = false;
};

// Bit pattern check: nothing of the C buffer was written yet.
bool untouched(const GemmOperands& ops, const std::vector<float>& before) {
    return sameBits(ops.cBuffer(), before);
}

TEST(SimdBlasModule, FixedAnswers) {
    NodraInstance instance(2);
    auto module = instance.getSimdBlasModule();
    ASSERT_TRUE(module);
    EXPECT_TRUE(module->isAvailable());
    EXPECT_FALSE(module->isFp16Supported());
    EXPECT_FALSE(module->getName());
    // The same module object for every call.
    EXPECT_EQ(instance.getSimdBlasModule().get(), module.get());
}

TEST(SimdBlasModule, HalfPrecisionRaisesOnThisPlatform) {
    NodraInstance instance(1);
    auto module = instance.getSimdBlasModule();
    uint16_t a = 0x3c00, b = 0x3c00, c = 0x1234;
    const uint16_t expectC = c;
    try {
        module->hgemm(false, false, 1, 1, 1, 1.0f, &a, 1, &b, 1, 0.0f, &c, 1);
        ADD_FAILURE() << "hgemm returned";
    } catch (const NodraInternalLogicError& e) {
        EXPECT_EQ(e.status(), -128);
        EXPECT_STREQ(e.what(), "unexpected code is running - implement SIMD sgemm and call it.");
    }
    EXPECT_THROW(module->hgemv(false, 1, 1, 1.0f, &a, 1, &b, 1, 0.0f, &c, 1),
                 NodraInternalLogicError);
    EXPECT_EQ(c, expectC);
}

TEST(SimdBlasModule, ProductsMatchTheReferenceThroughEveryEntry) {
    NodraInstance instance(4);
    auto module = instance.getSimdBlasModule();
    const std::vector<std::tuple<int32_t, int32_t, int32_t>> shapes = {
        {1, 1, 1}, {1000, 3, 3},  {7, 4, 1},     {7, 1, 4}, {1, 300, 70}, {3, 130, 40}, {4, 50, 7},
        {3, 2, 9}, {70, 70, 300}, {129, 65, 17}, {5, 4, 0}, {0, 4, 4},    {4, 0, 4}};
    uint32_t seed = 1;
    for (int t = 0; t < 4; ++t) {
        for (const auto& [m, n, k] : shapes) {
            for (float beta : {0.0f, 1.0f}) {
                GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, m, n, k, 1.25f, beta, 2, 1, 3),
                                 seed++);
                runModule(*module, ops);
                ASSERT_TRUE(ops.check());
            }
        }
    }
}

// A transposed operand that is a single stored row is taken as the plain one.
TEST(SimdBlasModule, TransposeNormalisation) {
    NodraInstance instance(2);
    auto module = instance.getSimdBlasModule();
    struct Case {
        GemmCase c;
        GemmCase plain;  // the same product without the transposition, or M = -1
    };
    const Case cases[] = {
        // transA, M = 1, lda = 1: A is one row of K.
        {{true, false, 1, 20, 30, 1, 20, 20, 0.5f, 0.0f},
         {false, false, 1, 20, 30, 30, 20, 20, 0.5f, 0.0f}},
        {{true, true, 1, 6, 5, 1, 5, 6, 1.0f, 0.0f}, {false, true, 1, 6, 5, 5, 5, 6, 1.0f, 0.0f}},
        // transB, K = 1, ldb = 1: B is one row of N.
        {{false, true, 9, 12, 1, 1, 1, 12, 2.0f, 0.0f},
         {false, false, 9, 12, 1, 1, 12, 12, 2.0f, 0.0f}},
        // Not normalised: lda = 7 keeps A transposed; N = 1 with ldb = 1 keeps B.
        {{true, false, 1, 20, 30, 7, 20, 20, 1.0f, 0.0f}, {false, false, -1, 0, 0, 0, 0, 0, 0, 0}},
        {{false, true, 6, 1, 5, 5, 1, 1, 1.0f, 0.0f}, {false, false, -1, 0, 0, 0, 0, 0, 0, 0}},
    };
    uint32_t seed = 40;
    for (const Case& cs : cases) {
        GemmOperands ops(cs.c, seed);
        runModule(*module, ops);
        ASSERT_TRUE(ops.check());
        if (cs.plain.M < 0) continue;
        // The same stored data read as the plain operand gives the same bits.
        GemmOperands plain(cs.plain, seed);
        ++seed;
        const GemmCase& p = plain.gemmCase();
        module->sgemm(p.transA, p.transB, p.M, p.N, p.K, p.alpha, ops.A(), p.lda, ops.B(), p.ldb,
                      p.beta, plain.C(), p.ldc);
        EXPECT_TRUE(sameBits(plain.cBuffer(), ops.cBuffer())) << cs.c.describe();
    }
}

// Tiny products (N <= 3 and K <= 3) and processors without SIMD levels take the
// scalar reference: the very same bits.
TEST(SimdBlasModule, ReferencePathIsBitEqualToTheReferenceProduct) {
    NodraInstance instance(4);
    auto module = instance.getSimdBlasModule();
    const std::vector<std::tuple<int32_t, int32_t, int32_t>> tiny = {
        {1000, 3, 3}, {5, 1, 2}, {1, 3, 1}};
    const std::vector<std::tuple<int32_t, int32_t, int32_t>> larger = {
        {70, 70, 300}, {1, 90, 60}, {3, 40, 9}, {2, 2, 50}};
    std::vector<std::tuple<int32_t, int32_t, int32_t>> shapes = tiny;
    if (!anySimdLevel()) shapes.insert(shapes.end(), larger.begin(), larger.end());
    uint32_t seed = 70;
    for (int t = 0; t < 4; ++t) {
        for (const auto& [m, n, k] : shapes) {
            GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, m, n, k, 0.75f, 0.0f, 1, 1, 1),
                             seed++);
            runModule(*module, ops);
            ASSERT_TRUE(ops.check());
            const std::vector<float> viaModule = ops.cBuffer();
            ops.resetC();
            runReference(ops);
            EXPECT_TRUE(sameBits(ops.cBuffer(), viaModule)) << ops.gemmCase().describe();
        }
    }
}

// Pool, single-thread mode and attached task sets give the same bits.
TEST(SimdBlasModule, ThreadingModesGiveTheSameBits) {
    NodraInstance instance(4);
    auto module = instance.getSimdBlasModule();
    auto pool = instance.getThreadPool().lock();
    const std::vector<std::tuple<int32_t, int32_t, int32_t>> shapes = {
        {1, 1000, 70}, {1, 2, 2},  {3, 500, 40},    {4, 300, 7}, {4, 99, 129},
        {150, 3, 6},   {3, 2, 40}, {200, 150, 140}, {5, 4, 0}};
    uint32_t seed = 200;
    for (int t = 0; t < 4; ++t) {
        for (const auto& [m, n, k] : shapes) {
            GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, m, n, k, 1.0f, 0.0f), seed++);
            runModule(*module, ops);
            ASSERT_TRUE(ops.check());
            const std::vector<float> viaPool = ops.cBuffer();

            ops.resetC();
            {
                SimdBlasModule::SingleThreadScope inlineOnly(*module);
                runModule(*module, ops);
            }
            EXPECT_TRUE(sameBits(ops.cBuffer(), viaPool)) << "single thread";

            for (int32_t count : {1, 4, 16}) {
                ops.resetC();
                SimdBlasModule::AttachedTaskSet batch(*module, pool->createTaskSet(false), count);
                runModule(*module, ops);
                batch.wait();
                EXPECT_TRUE(sameBits(ops.cBuffer(), viaPool)) << "task set of " << count;
            }
        }
    }
}

// With a task set attached the product only posts its chunks: C is written when
// the owner waits. The only worker is kept busy, so nothing runs before that.
TEST(SimdBlasModule, AttachedTaskSetCompletesOnWait) {
    NodraInstance instance(2);
    auto module = instance.getSimdBlasModule();
    auto pool = instance.getThreadPool().lock();
    // A tiled product and a tiny one (one reference task).
    for (const auto& [m, n, k] :
         std::vector<std::tuple<int32_t, int32_t, int32_t>>{{90, 40, 33}, {5, 2, 3}}) {
        GemmOperands first(makeGemmCase(false, true, m, n, k), 1);
        GemmOperands second(makeGemmCase(true, false, m, n, k, 1.0f, 1.0f), 2);
        const std::vector<float> before1 = first.cBuffer();
        const std::vector<float> before2 = second.cBuffer();
        BlockedWorker busy(*pool);
        SimdBlasModule::AttachedTaskSet batch(*module, pool->createTaskSet(false), 3);
        runModule(*module, first);
        runModule(*module, second);
        EXPECT_TRUE(untouched(first, before1));
        EXPECT_TRUE(untouched(second, before2));
        batch.wait();
        EXPECT_TRUE(first.check());
        EXPECT_TRUE(second.check());
    }
}

// A one-thread pool runs every chunk as it is added: C is complete on return.
TEST(SimdBlasModule, OneThreadPoolRunsAttachedChunksInline) {
    NodraInstance instance(1);
    auto module = instance.getSimdBlasModule();
    auto pool = instance.getThreadPool().lock();
    SimdBlasModule::AttachedTaskSet batch(*module, pool->createTaskSet(false), 4);
    for (int t = 0; t < 4; ++t) {
        GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, 70, 50, 20), 10 + t);
        runModule(*module, ops);
        EXPECT_TRUE(ops.check());
    }
}

// The calling-thread entry never posts, on any admitted family: C is complete on return even while
// the module has a task set attached and the pool's only worker is busy.
TEST(SimdBlasModule, CallingThreadEntriesSubmitNothing) {
    NodraInstance instance(2);
    auto module = instance.getSimdBlasModule();
    auto pool = instance.getThreadPool().lock();
    BlockedWorker busy(*pool);
    SimdBlasModule::AttachedTaskSet batch(*module, pool->createTaskSet(false), 4);
    for (const auto& row : sgemmKernelTable()) {
        if (!core::simd::isLevelAdmitted(row.level)) continue;
        for (int t = 0; t < 4; ++t) {
            GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, 100, 70, 40), 20 + t);
            const GemmCase& c = ops.gemmCase();
            sgemmOnCallingThread(*row.create(), c.transA, c.transB, c.M, c.N, c.K, c.alpha, ops.A(),
                                 c.lda, ops.B(), c.ldb, c.beta, ops.C(), c.ldc);
            EXPECT_TRUE(ops.check()) << core::simd::isaLevelName(row.level);
        }
    }
}

// Single-thread mode drops an attached set; the scoped states restore what was
// there before, also when the scope is left by an exception, after the posted
// chunks have finished.
TEST(SimdBlasModule, AttachStatesAndTheirRestoration) {
    NodraInstance instance(2);
    auto module = instance.getSimdBlasModule();
    auto pool = instance.getThreadPool().lock();

    auto set = pool->createTaskSet(false);
    module->setThreadPool(set, 4);
    EXPECT_EQ(set.use_count(), 2);
    module->setSingleThread(true);
    EXPECT_EQ(set.use_count(), 1) << "single-thread mode keeps the set";
    module->setSingleThread(false);

    // Left by an exception: the destructor waits for the posted chunks and detaches.
    GemmOperands ops(makeGemmCase(false, false, 128, 64, 64), 5);
    std::weak_ptr<util::TaskSet> attached;
    try {
        BlockedWorker busy(*pool);
        auto batchSet = pool->createTaskSet(false);
        attached = batchSet;
        SimdBlasModule::AttachedTaskSet batch(*module, std::move(batchSet), 4);
        runModule(*module, ops);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(attached.expired()) << "the module still holds the set";
    EXPECT_TRUE(ops.check());

    // Nested scopes restore the outer state: after the inner single-thread scope the
    // outer set is attached again, so the next product is posted, not run.
    {
        BlockedWorker busy(*pool);
        SimdBlasModule::AttachedTaskSet outer(*module, pool->createTaskSet(false), 2);
        { SimdBlasModule::SingleThreadScope inner(*module); }
        GemmOperands later(makeGemmCase(false, false, 128, 64, 64), 6);
        const std::vector<float> before = later.cBuffer();
        runModule(*module, later);
        EXPECT_TRUE(untouched(later, before));
        outer.wait();
        EXPECT_TRUE(later.check());
    }
    // Detached again: products are complete on return.
    GemmOperands last(makeGemmCase(false, false, 128, 64, 64), 7);
    runModule(*module, last);
    EXPECT_TRUE(last.check());
}

// The module holds its pool weakly: once the instance is gone, products run on
// the calling thread.
TEST(SimdBlasModule, ModuleDoesNotKeepItsPoolAlive) {
    std::shared_ptr<SimdBlasModule> module;
    {
        NodraInstance instance(4);
        module = instance.getSimdBlasModule();
    }
    GemmOperands ops(makeGemmCase(false, true, 100, 80, 60), 9);
    runModule(*module, ops);
    EXPECT_TRUE(ops.check());
}

// y = alpha * op(A) * x + beta * y with strides, negative ones walking backwards.
TEST(SimdBlasModule, Sgemv) {
    NodraInstance instance(1);
    auto module = instance.getSimdBlasModule();
    test::checkSgemv(*module);
    float dummy = 0.0f;
    EXPECT_THROW(module->sgemv(false, 1, 1, 1.0f, &dummy, 1, &dummy, 0, 0.0f, &dummy, 1),
                 util::exceptions::NodraInvalidArgument);
}

}  // namespace
}  // namespace simd_blas_module_test
}  // namespace nodra::blas
