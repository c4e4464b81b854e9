// Matrix-product tensor operations: the products they hand to the module (seen
// through spy modules: flags, sizes, leading dimensions, addresses, the thread and
// the module's attach state of every call), their results against a
// double-precision reference, the division of a batch over the pool, the module
// lookups, and the type and shape checks.
#include "core/tensor_op/matmul.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/simd_blas_module.h"
#include "core/tensor_op/tensor_test_helpers.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {
namespace matmul_test {
namespace {

using test::expectThrowWithMessage;
using util::exceptions::NodraException;
using util::exceptions::NodraInternalLogicError;

// One module call as the spies see it.
struct Call {
    bool half;
    bool transA;
    bool transB;
    uint32_t M, N, K;
    int32_t lda, ldb, ldc;
    float alpha, beta;
    const void* A;
    const void* B;
    void* C;
    std::thread::id thread;
    bool singleThread;
    bool taskSetAttached;
    int32_t taskCount;
};

// The call's transposes, sizes and leading dimensions.
void expectLayout(const Call& call, bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K,
                  int32_t lda, int32_t ldb, int32_t ldc) {
    EXPECT_EQ(call.transA, transA);
    EXPECT_EQ(call.transB, transB);
    EXPECT_EQ(call.M, M);
    EXPECT_EQ(call.N, N);
    EXPECT_EQ(call.K, K);
    EXPECT_EQ(call.lda, lda);
    EXPECT_EQ(call.ldb, ldb);
    EXPECT_EQ(call.ldc, ldc);
}

class CallLog {
public:
    // Records the call and returns its number.
    size_t add(const Call& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
        return calls_.size() - 1;
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// The built-in module with every sgemm recorded (with the attach state it
// reads) and then computed, unless told not to; it can fail on a chosen call.
class SpySimdModule : public blas::SimdBlasModule {
public:
    explicit SpySimdModule(std::weak_ptr<util::ThreadPool> pool)
        : SimdBlasModule(std::move(pool)) {}

    void sgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
               const float* A, int32_t lda, const float* B, int32_t ldb, float beta, float* C,
               int32_t ldc) override {
        const size_t n = log.add({false, transA, transB, M, N, K, lda, ldb, ldc, alpha, beta, A, B,
                                  C, std::this_thread::get_id(), isSingleThread(),
                                  attachedTaskSet() != nullptr, attachedTaskCount()});
        if (static_cast<int64_t>(n) == failAt.load()) throw NodraInternalLogicError("spy failure");
        if (compute) {
            SimdBlasModule::sgemm(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        }
    }

    CallLog log;
    bool compute = true;
    std::atomic<int64_t> failAt{-1};
};

// An instance whose built-in module is the spy.
class SpyInstance : public NodraInstance {
public:
    explicit SpyInstance(uint32_t threads)
        : NodraInstance(threads), spy_(std::make_shared<SpySimdModule>(getThreadPool())) {}
    std::shared_ptr<blas::SimdBlasModule> getSimdBlasModule() const override { return spy_; }
    SpySimdModule& spy() { return *spy_; }

private:
    std::shared_ptr<SpySimdModule> spy_;
};

// A plug-in module that records its calls and computes float32 products with
// the scalar reference (beta and ldc honoured).
class SpyPluginModule : public blas::BlasModule {
public:
    explicit SpyPluginModule(bool fp16 = false) : fp16_(fp16) {}
    bool isAvailable() override { return true; }
    bool isFp16Supported() override { return fp16_; }
    std::shared_ptr<std::string> getName() override { return std::make_shared<std::string>("Spy"); }
    void sgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
               const float* A, int32_t lda, const float* B, int32_t ldb, float beta, float* C,
               int32_t ldc) override {
        log.add({false, transA, transB, M, N, K, lda, ldb, ldc, alpha, beta, A, B, C,
                 std::this_thread::get_id(), false, false, 0});
        blas::sgemmReference(A, B, C, M, N, K, alpha, lda, ldb, transA, transB, beta, ldc);
    }
    void sgemv(bool, int32_t, int32_t, float, const float*, int32_t, const float*, int32_t, float,
               float*, int32_t) override {}
    void hgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
               const uint16_t* A, int32_t lda, const uint16_t* B, int32_t ldb, float beta,
               uint16_t* C, int32_t ldc) override {
        log.add({true, transA, transB, M, N, K, lda, ldb, ldc, alpha, beta, A, B, C,
                 std::this_thread::get_id(), false, false, 0});
    }
    void hgemv(bool, int32_t, int32_t, float, const uint16_t*, int32_t, const uint16_t*, int32_t,
               float, uint16_t*, int32_t) override {}

    CallLog log;

private:
    bool fp16_;
};

std::shared_ptr<SpyPluginModule> installPlugin(NodraInstance& instance, bool fp16 = false) {
    auto module = std::make_shared<SpyPluginModule>(fp16);
    instance.setBlasModuleWrapper(std::make_shared<BlasModuleWrapper>(module));
    instance.setUseBlasModule(true);
    return module;
}

// ---------------------------------------------------------------------------
// Operands and the reference

struct Data {
    Shape shape;
    std::vector<float> values;
};

Data randomData(const std::vector<int32_t>& dims, std::mt19937& rng) {
    Data d{Shape(dims), {}};
    d.values.resize(static_cast<size_t>(d.shape.elementCount()));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float& v : d.values) v = dist(rng);
    return d;
}

// An operand read through a view: viewAxisOf[v] is the stored axis of view axis
// v (the identity for batchMatmul, with the last two swapped when transposed).
struct OperandView {
    const Data* data;
    std::vector<uint32_t> order;

    uint32_t viewDim(size_t v) const { return data->shape.dims()[order[v]]; }
    size_t rank() const { return order.size(); }
    // The element at the view's batch index (aligned with C's at the right;
    // size-1 axes broadcast), row and column. Sums index times stride over the
    // stored axes in place: the reference calls this twice per product term, so it
    // builds no index buffer.
    double at(const std::vector<uint32_t>& cBatch, uint32_t row, uint32_t col) const {
        const size_t r = rank();
        const std::vector<uint64_t>& strides = data->shape.strides();
        uint64_t offset = row * strides[order[r - 2]] + col * strides[order[r - 1]];
        for (size_t v = 0; v + 2 < r; ++v) {
            const size_t i = cBatch.size() - (r - 2) + v;
            if (viewDim(v) != 1) offset += cBatch[i] * strides[order[v]];
        }
        return data->values[offset];
    }
};

std::vector<uint32_t> identityOrder(size_t rank, bool transposed) {
    std::vector<uint32_t> order(rank);
    for (size_t i = 0; i < rank; ++i) order[i] = static_cast<uint32_t>(i);
    if (transposed) std::swap(order[rank - 2], order[rank - 1]);
    return order;
}

// Checks C (dense, batch dims then M x N) against alpha * A' * B' in double.
::testing::AssertionResult matchesReference(const std::vector<float>& c,
                                            const std::vector<uint32_t>& batchDims, uint32_t M,
                                            uint32_t N, const OperandView& a, const OperandView& b,
                                            float alpha) {
    const uint32_t K = a.viewDim(a.rank() - 1);
    std::vector<uint32_t> sizes = batchDims;
    sizes.push_back(M);
    sizes.push_back(N);
    const Shape cShape(std::vector<int32_t>(sizes.begin(), sizes.end()));
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    bool failed = false;
    const std::vector<uint64_t>& cStrides = cShape.strides();
    const size_t cRank = cStrides.size();
    Shape::forEachIndex(batchDims, [&](const std::vector<uint32_t>& batch) {
        if (failed) return;
        uint64_t batchOffset = 0;
        for (size_t d = 0; d < batch.size(); ++d) batchOffset += batch[d] * cStrides[d];
        for (uint32_t i = 0; i < M && !failed; ++i) {
            for (uint32_t j = 0; j < N && !failed; ++j) {
                double sum = 0.0, mag = 0.0;
                for (uint32_t k = 0; k < K; ++k) {
                    const double p = a.at(batch, i, k) * b.at(batch, k, j);
                    sum += p;
                    mag += std::fabs(p);
                }
                const double got =
                    c[batchOffset + i * cStrides[cRank - 2] + j * cStrides[cRank - 1]];
                const double want = alpha * sum;
                const double tol = (2.0 * K + 8.0) * FLT_EPSILON * std::fabs(alpha) * mag + 1e-30;
                if (!(std::fabs(got - want) <= tol)) {
                    failed = true;
                    result = ::testing::AssertionFailure() << "C at row " << i << " column " << j
                                                           << " = " << got << ", expected " << want;
                }
            }
        }
    });
    return result;
}

std::vector<uint32_t> batchOf(const std::vector<int32_t>& cDims) {
    return std::vector<uint32_t>(cDims.begin(), cDims.end() - 2);
}

// ---------------------------------------------------------------------------
// batchMatmul

// A[2,3,4,5] x B[5,6]: one product of 24 rows; transposed A [2,3,5,4]: six.
TEST(Matmul, BatchMatmulFoldsAPlainBatchIntoOneProduct) {
    auto instance = std::make_shared<SpyInstance>(4);
    std::mt19937 rng(1);
    Data a = randomData({2, 3, 4, 5}, rng);
    Data b = randomData({5, 6}, rng);
    std::vector<float> c(2 * 3 * 4 * 6, -7.0f);
    Tensor tc(c.data(), Shape(std::vector<int32_t>{2, 3, 4, 6}), 1, instance);
    batchMatmul(tc, ConstTensor(a.values.data(), a.shape, 1, instance),
                ConstTensor(b.values.data(), b.shape, 1, instance), false, false, 1.5f);
    std::vector<Call> calls = instance->spy().log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].M, 24u);
    EXPECT_EQ(calls[0].N, 6u);
    EXPECT_EQ(calls[0].K, 5u);
    EXPECT_EQ(calls[0].lda, 5);
    EXPECT_EQ(calls[0].ldb, 6);
    EXPECT_EQ(calls[0].ldc, 6);
    EXPECT_EQ(calls[0].beta, 0.0f);
    EXPECT_EQ(calls[0].alpha, 1.5f);
    EXPECT_TRUE(matchesReference(c, {2, 3}, 4, 6, {&a, identityOrder(4, false)},
                                 {&b, identityOrder(2, false)}, 1.5f));

    instance->spy().log.clear();
    Data at = randomData({2, 3, 5, 4}, rng);
    batchMatmul(tc, ConstTensor(at.values.data(), at.shape, 1, instance),
                ConstTensor(b.values.data(), b.shape, 1, instance), true, false, 1.0f);
    calls = instance->spy().log.calls();
    ASSERT_EQ(calls.size(), 6u);
    for (size_t e = 0; e < calls.size(); ++e) {
        EXPECT_TRUE(calls[e].transA);
        EXPECT_EQ(calls[e].M, 4u);
        EXPECT_EQ(calls[e].lda, 4);
        EXPECT_EQ(calls[e].A, at.values.data() + 20 * e);
        EXPECT_EQ(calls[e].B, b.values.data());
        EXPECT_EQ(calls[e].C, c.data() + 24 * e);
    }
    EXPECT_TRUE(matchesReference(c, {2, 3}, 4, 6, {&at, identityOrder(4, true)},
                                 {&b, identityOrder(2, false)}, 1.0f));
}

// Broadcast batch axes address the right entries: A[2,1,3,4] x B[3,4,5] uses A's
// entry i and B's entry j for C's entry (i, j).
TEST(Matmul, BatchMatmulBroadcastAddresses) {
    auto instance = std::make_shared<SpyInstance>(1);
    std::mt19937 rng(2);
    Data a = randomData({2, 1, 3, 4}, rng);
    Data b = randomData({3, 4, 5}, rng);
    std::vector<float> c(2 * 3 * 3 * 5);
    Tensor tc(c.data(), Shape(std::vector<int32_t>{2, 3, 3, 5}), 1, instance);
    batchMatmul(tc, ConstTensor(a.values.data(), a.shape, 1, instance),
                ConstTensor(b.values.data(), b.shape, 1, instance), false, false, 1.0f);
    const std::vector<Call> calls = instance->spy().log.calls();
    ASSERT_EQ(calls.size(), 6u);
    for (size_t e = 0; e < 6; ++e) {
        const size_t i = e / 3, j = e % 3;
        EXPECT_EQ(calls[e].A, a.values.data() + 12 * i) << e;
        EXPECT_EQ(calls[e].B, b.values.data() + 20 * j) << e;
        EXPECT_EQ(calls[e].C, c.data() + 15 * e) << e;
    }
    EXPECT_TRUE(matchesReference(c, {2, 3}, 3, 5, {&a, identityOrder(4, false)},
                                 {&b, identityOrder(3, false)}, 1.0f));
}

// Results against the reference over broadcast, transposed, folded, empty and
// zero-depth batches, on one thread and on a pool.
TEST(Matmul, BatchMatmulResults) {
    struct Case {
        std::vector<int32_t> a, b, c;
        bool transA, transB;
    };
    const Case cases[] = {
        {{3, 4}, {2, 4, 5}, {2, 3, 5}, false, false},            // A for every entry
        {{2, 3, 4}, {1, 4, 5}, {2, 3, 5}, false, false},         // folded
        {{1, 3, 4}, {2, 4, 5}, {2, 3, 5}, false, false},         // A broadcast
        {{2, 3, 4}, {2, 5, 4}, {2, 3, 5}, false, true},          // B transposed
        {{2, 1, 4, 3}, {1, 3, 5, 4}, {2, 3, 3, 5}, true, true},  // both, both broadcast
        {{1, 3, 4}, {4, 5}, {2, 3, 5}, false, false},            // C's batch from nowhere
        {{7, 70, 33}, {7, 33, 65}, {7, 70, 65}, false, false},   // larger products
        {{3, 130, 40}, {40, 129}, {3, 130, 129}, false, false},  // folded, tiled
        {{40, 8, 8}, {40, 8, 8}, {40, 8, 8}, true, false},       // many small ones
        {{2, 3, 0}, {2, 0, 5}, {2, 3, 5}, false, false},         // K = 0: zeros
        {{2, 0, 4}, {2, 4, 5}, {2, 0, 5}, false, false},         // nothing to write
        {{0, 3, 4}, {0, 4, 5}, {0, 3, 5}, false, false},         // no entries
    };
    std::mt19937 rng(3);
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const Case& cs : cases) {
            Data a = randomData(cs.a, rng);
            Data b = randomData(cs.b, rng);
            Data c = randomData(cs.c, rng);
            Tensor tc(c.values.data(), c.shape, 1, instance);
            batchMatmul(tc, ConstTensor(a.values.data(), a.shape, 1, instance),
                        ConstTensor(b.values.data(), b.shape, 1, instance), cs.transA, cs.transB,
                        -0.5f);
            const uint32_t M = c.shape.dim(-2), N = c.shape.dim(-1);
            EXPECT_TRUE(matchesReference(c.values, batchOf(cs.c), M, N,
                                         {&a, identityOrder(cs.a.size(), cs.transA)},
                                         {&b, identityOrder(cs.b.size(), cs.transB)}, -0.5f))
                << "threads " << threads << " C " << c.shape;
        }
    }
}

TEST(Matmul, BatchMatmulRejectsShapesThatDoNotAgree) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> storage(4096, 0.0f);
    auto tensor = [&](const std::vector<int32_t>& dims) {
        return Tensor(storage.data(), Shape(dims), 1, instance);
    };
    const struct {
        std::vector<int32_t> a, b, c;
    } bad[] = {
        {{3, 4}, {4, 5}, {2, 5}},           // rows of A
        {{3, 4}, {6, 5}, {3, 5}},           // depth of B
        {{3, 4}, {4, 6}, {3, 5}},           // columns of B
        {{2, 3, 4}, {3, 4, 5}, {3, 3, 5}},  // batch axes
        {{2, 2, 3, 4}, {4, 5}, {2, 3, 5}},  // A has more axes than C
        {{4}, {4, 5}, {1, 5}},              // one-axis A
    };
    for (const auto& cs : bad) {
        Tensor c = tensor(cs.c);
        EXPECT_THROW(batchMatmul(c, tensor(cs.a), tensor(cs.b), false, false, 1.0f),
                     NodraInternalLogicError)
            << Shape(cs.a) << " x " << Shape(cs.b) << " -> " << Shape(cs.c);
    }
    Tensor c1 = tensor({5});
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] {
            batchMatmul(c1, tensor({1, 4}), tensor({4, 5}), false, false, 1.0f);
        },
        "Axis is out of range.");
}

// ---------------------------------------------------------------------------
// batchMatmulTransposed

struct OrderCase {
    std::vector<int32_t> a;
    std::vector<uint32_t> orderA;
    std::vector<int32_t> b;
    std::vector<uint32_t> orderB;
    std::vector<int32_t> c;
    bool transA, transB;
    int32_t lda, ldb;
};

// Permutations of the matrix axes give the module's flags and leading dimensions;
// batch axes may be permuted too; results match the reference.
TEST(Matmul, BatchMatmulTransposedOrders) {
    const OrderCase cases[] = {
        // A [b, K, M] read through [0, 2, 1]: transposed, lda = M.
        {{2, 5, 3}, {0, 2, 1}, {2, 5, 4}, {0, 1, 2}, {2, 3, 4}, true, false, 3, 4},
        {{2, 3, 5}, {0, 1, 2}, {2, 4, 5}, {0, 2, 1}, {2, 3, 4}, false, true, 5, 5},
        {{2, 5, 3}, {0, 2, 1}, {2, 4, 5}, {0, 2, 1}, {2, 3, 4}, true, true, 3, 5},
        {{2, 3, 5}, {0, 1, 2}, {2, 5, 4}, {0, 1, 2}, {2, 3, 4}, false, false, 5, 4},
        // Batch axis stored in the middle: A [M, b, K] as [b, M, K], lda = b * K.
        {{3, 2, 5}, {1, 0, 2}, {5, 2, 4}, {1, 0, 2}, {2, 3, 4}, false, false, 10, 8},
        // Attention: [batch, seq, heads, dim] as [batch, heads, seq, dim] times its
        // transpose [batch, heads, dim, seq].
        {{2, 6, 3, 4}, {0, 2, 1, 3}, {2, 6, 3, 4}, {0, 2, 3, 1}, {2, 3, 6, 6}, false, true, 12, 12},
        // Broadcast batch: A has one entry for C's three.
        {{1, 5, 3}, {0, 2, 1}, {3, 5, 4}, {0, 1, 2}, {3, 3, 4}, true, false, 3, 4},
        // No batch axis: a single product, still divided by the operation.
        {{5, 3}, {1, 0}, {5, 4}, {0, 1}, {3, 4}, true, false, 3, 4},
    };
    std::mt19937 rng(4);
    for (uint32_t threads : {1u, 3u}) {
        auto instance = std::make_shared<SpyInstance>(threads);
        for (const OrderCase& cs : cases) {
            instance->spy().log.clear();
            Data a = randomData(cs.a, rng);
            Data b = randomData(cs.b, rng);
            Data c = randomData(cs.c, rng);
            Tensor tc(c.values.data(), c.shape, 1, instance);
            batchMatmulTransposed(tc, ConstTensor(a.values.data(), a.shape, 1, instance),
                                  ConstTensor(b.values.data(), b.shape, 1, instance), cs.orderA,
                                  cs.orderB, 0.25f);
            const std::vector<Call> calls = instance->spy().log.calls();
            ASSERT_FALSE(calls.empty());
            for (const Call& call : calls) {
                EXPECT_EQ(call.transA, cs.transA) << c.shape;
                EXPECT_EQ(call.transB, cs.transB) << c.shape;
                EXPECT_EQ(call.lda, cs.lda) << c.shape;
                EXPECT_EQ(call.ldb, cs.ldb) << c.shape;
            }
            EXPECT_TRUE(matchesReference(c.values, batchOf(cs.c), c.shape.dim(-2), c.shape.dim(-1),
                                         {&a, cs.orderA}, {&b, cs.orderB}, 0.25f))
                << c.shape;
        }
    }
}

// One-axis operands become a one-row A or a one-column B.
TEST(Matmul, BatchMatmulTransposedPromotesOneAxisOperands) {
    auto instance = std::make_shared<SpyInstance>(2);
    std::mt19937 rng(5);
    const struct {
        std::vector<int32_t> a, b, c;
        std::vector<uint32_t> orderA, orderB;
        // The promoted shapes the reference reads.
        std::vector<int32_t> a2, b2, c2;
    } cases[] = {
        {{5}, {5, 4}, {4}, {0, 1}, {0, 1}, {1, 5}, {5, 4}, {1, 4}},
        {{3, 5}, {5}, {3}, {0, 1}, {0, 1}, {3, 5}, {5, 1}, {3, 1}},
        {{5}, {5}, {}, {0, 1}, {0, 1}, {1, 5}, {5, 1}, {1, 1}},
        {{5}, {2, 5, 4}, {2, 4}, {0, 1}, {0, 1, 2}, {1, 5}, {2, 5, 4}, {2, 1, 4}},
        {{5}, {4, 5}, {4}, {0, 1}, {1, 0}, {1, 5}, {4, 5}, {1, 4}},
    };
    for (const auto& cs : cases) {
        instance->spy().log.clear();
        Data a = randomData(cs.a, rng);
        Data b = randomData(cs.b, rng);
        Data c = randomData(cs.c, rng);
        Tensor tc(c.values.data(), c.shape, 1, instance);
        batchMatmulTransposed(tc, ConstTensor(a.values.data(), a.shape, 1, instance),
                              ConstTensor(b.values.data(), b.shape, 1, instance), cs.orderA,
                              cs.orderB, 1.0f);
        const std::vector<Call> calls = instance->spy().log.calls();
        ASSERT_FALSE(calls.empty());
        Data a2{Shape(cs.a2), a.values};
        Data b2{Shape(cs.b2), b.values};
        EXPECT_EQ(calls[0].M, static_cast<uint32_t>(cs.c2[cs.c2.size() - 2]));
        EXPECT_EQ(calls[0].N, static_cast<uint32_t>(cs.c2.back()));
        EXPECT_TRUE(matchesReference(c.values, batchOf(cs.c2), cs.c2[cs.c2.size() - 2],
                                     cs.c2.back(), {&a2, cs.orderA}, {&b2, cs.orderB}, 1.0f))
            << Shape(cs.a) << " x " << Shape(cs.b);
    }
}

TEST(Matmul, BatchMatmulTransposedRejectsBadOrders) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> storage(1024, 0.0f);
    auto tensor = [&](const std::vector<int32_t>& dims) {
        return Tensor(storage.data(), Shape(dims), 1, instance);
    };
    Tensor c = tensor({2, 3, 4});
    const struct {
        std::vector<int32_t> a;
        std::vector<uint32_t> orderA;
    } bad[] = {
        {{2, 3, 5}, {0, 1}},     // too short
        {{2, 3, 5}, {0, 1, 1}},  // not a permutation
        {{2, 3, 5}, {0, 1, 3}},  // axis out of range
        // Neither matrix axis is the stored last one: [3, 5, 2] as [2, 3, 5].
        {{3, 5, 2}, {2, 0, 1}},
        {{2, 3, 6}, {0, 1, 2}},  // depth does not match B
    };
    for (const auto& cs : bad) {
        EXPECT_THROW(
            batchMatmulTransposed(c, tensor(cs.a), tensor({2, 5, 4}), cs.orderA, {0, 1, 2}, 1.0f),
            NodraInternalLogicError)
            << Shape(cs.a);
    }
}

// ---------------------------------------------------------------------------
// dot and gemm

TEST(Matmul, Dot) {
    auto instance = std::make_shared<SpyInstance>(2);
    std::mt19937 rng(6);
    const uint32_t M = 7, N = 5;
    Data a = randomData({7, 9}, rng);
    Data bt = randomData({5, 9}, rng);
    Data b = randomData({9, 5}, rng);
    std::vector<float> c(M * N);
    Tensor tc(c.data(), Shape(M, N), 1, instance);

    // C[M, N] = A[M, K] x B[N, K] transposed (the fully connected layer's form).
    dot(tc, ConstTensor(a.values.data(), a.shape, 1, instance),
        ConstTensor(bt.values.data(), bt.shape, 1, instance), true);
    std::vector<Call> calls = instance->spy().log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].transA);
    EXPECT_TRUE(calls[0].transB);
    EXPECT_EQ(calls[0].lda, 9);
    EXPECT_EQ(calls[0].ldb, 9);
    EXPECT_EQ(calls[0].ldc, 5);
    EXPECT_EQ(calls[0].alpha, 1.0f);
    EXPECT_TRUE(matchesReference(c, {}, M, N, {&a, {0, 1}}, {&bt, {1, 0}}, 1.0f));

    dot(tc, ConstTensor(a.values.data(), a.shape, 1, instance),
        ConstTensor(b.values.data(), b.shape, 1, instance), false);
    EXPECT_TRUE(matchesReference(c, {}, M, N, {&a, {0, 1}}, {&b, {0, 1}}, 1.0f));

    // A vector times a matrix: C[N].
    Data v = randomData({9}, rng);
    Data v2{Shape(std::vector<int32_t>{1, 9}), v.values};
    std::vector<float> row(N);
    Tensor trow(row.data(), Shape(N), 1, instance);
    dot(trow, ConstTensor(v.values.data(), v.shape, 1, instance),
        ConstTensor(b.values.data(), b.shape, 1, instance), false);
    EXPECT_TRUE(matchesReference(row, {}, 1, N, {&v2, {0, 1}}, {&b, {0, 1}}, 1.0f));

    // A matrix times a vector: C[M], the vector read as a transposed row.
    instance->spy().log.clear();
    std::vector<float> col(M);
    Tensor tcol(col.data(), Shape(M), 1, instance);
    dot(tcol, ConstTensor(a.values.data(), a.shape, 1, instance),
        ConstTensor(v.values.data(), v.shape, 1, instance), false);
    calls = instance->spy().log.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].transB);
    EXPECT_EQ(calls[0].N, 1u);
    EXPECT_EQ(calls[0].ldb, 9);
    EXPECT_EQ(calls[0].ldc, 1);
    Data vcol{Shape(std::vector<int32_t>{9, 1}), v.values};
    EXPECT_TRUE(matchesReference(col, {}, M, 1, {&a, {0, 1}}, {&vcol, {0, 1}}, 1.0f));

    // Ranks it does not handle raise and leave C alone.
    Data a3 = randomData({2, 7, 9}, rng);
    std::vector<float> c3(2 * M * N, 3.0f);
    Tensor tc3(c3.data(), Shape(2, M, N), 1, instance);
    expectThrowWithMessage<NodraInternalLogicError>(
        [&] {
            dot(tc3, ConstTensor(a3.values.data(), a3.shape, 1, instance),
                ConstTensor(b.values.data(), b.shape, 1, instance), false);
        },
        "Unsupported tensor ranks for dot");
    for (float x : c3) EXPECT_EQ(x, 3.0f);
    // Operands that do not match C.
    EXPECT_THROW(dot(tc, ConstTensor(a3.values.data(), a3.shape, 1, instance),
                     ConstTensor(b.values.data(), b.shape, 1, instance), false),
                 NodraInternalLogicError);
}

// gemm hands its arguments over unchanged: beta and ldc reach the module.
TEST(Matmul, GemmPassesItsArgumentsThrough) {
    auto instance = std::make_shared<SpyInstance>(2);
    std::mt19937 rng(7);
    Data a = randomData({6, 10}, rng);  // A transposed: K = 6 rows of M = 10 (lda 10)
    Data b = randomData({4, 8}, rng);   // B plain: K x N = 6 x 4 at ldb 8
    std::vector<float> c(10 * 7, 1.0f);
    Tensor tc(c.data(), Shape(10, 7), 1, instance);
    gemm(true, false, 10, 4, 4, 0.5f, ConstTensor(a.values.data(), a.shape, 1, instance), 10,
         ConstTensor(b.values.data(), b.shape, 1, instance), 8, 2.0f, tc, 7);
    const std::vector<Call> calls = instance->spy().log.calls();
    ASSERT_EQ(calls.size(), 1u);
    expectLayout(calls[0], true, false, 10, 4, 4, 10, 8, 7);
    EXPECT_EQ(calls[0].alpha, 0.5f);
    EXPECT_EQ(calls[0].beta, 2.0f);
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 7; ++j) {
            double want = 1.0;
            if (j < 4) {
                double sum = 0.0;
                for (int k = 0; k < 4; ++k)
                    sum += double(a.values[k * 10 + i]) * b.values[k * 8 + j];
                want = 0.5 * sum + 2.0;
            }
            EXPECT_NEAR(c[i * 7 + j], want, 1e-5) << i << " " << j;
        }
    }
    // Matrices that do not fit their tensors are refused before any call.
    instance->spy().log.clear();
    EXPECT_THROW(
        gemm(true, false, 10, 4, 7, 0.5f, ConstTensor(a.values.data(), a.shape, 1, instance), 10,
             ConstTensor(b.values.data(), b.shape, 1, instance), 8, 0.0f, tc, 7),
        NodraInternalLogicError);
    EXPECT_THROW(
        gemm(false, false, 10, 4, 4, 1.0f, ConstTensor(a.values.data(), a.shape, 1, instance), 3,
             ConstTensor(b.values.data(), b.shape, 1, instance), 8, 0.0f, tc, 7),
        NodraInternalLogicError);
    EXPECT_THROW(
        gemm(false, false, 6, 8, 4, 1.0f, ConstTensor(a.values.data(), a.shape, 1, instance), 10,
             ConstTensor(b.values.data(), b.shape, 1, instance), 8, 0.0f, tc, 7),
        NodraInternalLogicError);
    EXPECT_TRUE(instance->spy().log.calls().empty());
}

// GemmSteps checks once and then makes gemm()'s module call on other data of the same
// shapes: the calls carry the given addresses and gemm()'s arguments, the results are
// gemm()'s bits; with the plug-in in use the plug-in gets them; what gemm() refuses,
// it refuses when made, and it takes float32 only.
TEST(Matmul, GemmStepsMakeGemmsCallOnEachStepsData) {
    auto instance = std::make_shared<SpyInstance>(2);
    std::mt19937 rng(11);
    // A [2, 6] (lda 6), B stored [5, 6] read transposed (ldb 6), C [2, 5] plus beta C.
    Data h = randomData({2, 6}, rng);
    Data r = randomData({5, 6}, rng);
    const ConstTensor th(h.values.data(), h.shape, 1, instance);
    const ConstTensor tr(r.values.data(), r.shape, 1, instance);
    std::vector<float> gates(10, 0.5f);
    Tensor tg(gates.data(), Shape(2, 5), 1, instance);
    const GemmSteps steps(false, true, 2, 5, 6, th, 6, tr, 6, tg, 5);
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        Data h2 = randomData({2, 6}, rng);
        std::vector<float> viaSteps(10), viaGemm(10);
        for (size_t i = 0; i < 10; ++i) viaSteps[i] = viaGemm[i] = 0.25f * float(i);
        instance->spy().log.clear();
        steps.run(1.0f, h2.values.data(), r.values.data(), 1.0f, viaSteps.data());
        const std::vector<Call> calls = instance->spy().log.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].A, h2.values.data());
        EXPECT_EQ(calls[0].B, r.values.data());
        EXPECT_EQ(calls[0].C, viaSteps.data());
        expectLayout(calls[0], false, true, 2, 5, 6, 6, 6, 5);
        EXPECT_EQ(calls[0].beta, 1.0f);
        Tensor tc(viaGemm.data(), Shape(2, 5), 1, instance);
        gemm(false, true, 2, 5, 6, 1.0f, ConstTensor(h2.values.data(), h2.shape, 1, instance), 6,
             tr, 6, 1.0f, tc, 5);
        EXPECT_EQ(viaSteps, viaGemm);
    }
    // The plug-in, when C's instance uses it (tensors made after it is installed).
    auto plugin = installPlugin(*instance);
    Tensor pluginGates(gates.data(), Shape(2, 5), 1, instance);
    const GemmSteps pluginSteps(false, true, 2, 5, 6, th, 6, tr, 6, pluginGates, 5);
    instance->spy().log.clear();
    pluginSteps.run(1.0f, h.values.data(), r.values.data(), 0.0f, gates.data());
    EXPECT_EQ(plugin->log.calls().size(), 1u);
    EXPECT_TRUE(instance->spy().log.calls().empty());

    using E = NodraInternalLogicError;
    EXPECT_THROW(GemmSteps(false, true, 2, 5, 7, th, 6, tr, 6, tg, 5), E) << "K past A";
    EXPECT_THROW(GemmSteps(false, true, 3, 5, 6, th, 6, tr, 6, tg, 5), E) << "M past C";
    EXPECT_THROW(GemmSteps(false, true, 2, 5, 6, th, 6, tr, 6, tg, 4), E) << "ldc below N";
    std::vector<float> storage(64, 0.0f);
    const ConstTensor half(storage.data(), Shape(2, 6), 10, instance);
    const ConstTensor halfB(storage.data(), Shape(5, 6), 10, instance);
    Tensor halfC(storage.data(), Shape(2, 5), 10, instance);
    expectThrowWithMessage<E>([&] { GemmSteps(false, true, 2, 5, 6, half, 6, tr, 6, tg, 5); },
                              "Data type mismatch");
    expectThrowWithMessage<E>([&] { GemmSteps(false, true, 2, 5, 6, half, 6, halfB, 6, halfC, 5); },
                              "Unsupported data type for gemm");
}

// ---------------------------------------------------------------------------
// Types

TEST(Matmul, TypeChecks) {
    auto instance = std::make_shared<NodraInstance>(1);
    std::vector<float> s(64, 0.0f);
    auto t = [&](const std::vector<int32_t>& dims, int32_t type) {
        return Tensor(s.data(), Shape(dims), type, instance);
    };
    Tensor c1 = t({2, 2}, 1);
    Tensor c7 = t({2, 2}, 7);
    Tensor c10 = t({2, 2}, 10);
    const std::vector<uint32_t> order{0, 1};
    const std::string mismatch = "Data type mismatch";
    using E = NodraInternalLogicError;
    expectThrowWithMessage<E>(
        [&] {
            batchMatmul(c1, t({2, 2}, 10), t({2, 2}, 1), false, false, 1);
        },
        mismatch);
    expectThrowWithMessage<E>(
        [&] {
            batchMatmul(c1, t({2, 2}, 1), t({2, 2}, 10), false, false, 1);
        },
        mismatch);
    expectThrowWithMessage<E>(
        [&] {
            batchMatmulTransposed(c1, t({2, 2}, 7), t({2, 2}, 1), order, order, 1);
        },
        mismatch);
    expectThrowWithMessage<E>([&] { dot(c1, t({2, 2}, 1), t({2, 2}, 7), false); }, mismatch);
    expectThrowWithMessage<E>(
        [&] {
            gemm(false, false, 2, 2, 2, 1, t({2, 2}, 10), 2, t({2, 2}, 1), 2, 0, c1, 2);
        },
        mismatch);
    // int64 is not computed; nor is float16 where no module computes it.
    for (Tensor* c : {&c7, &c10}) {
        const int32_t type = c->getDatatype();
        expectThrowWithMessage<E>(
            [&] {
                batchMatmul(*c, t({2, 2}, type), t({2, 2}, type), false, false, 1);
            },
            "Unsupported data type for batchMatmul");
        expectThrowWithMessage<E>(
            [&] {
                batchMatmulTransposed(*c, t({2, 2}, type), t({2, 2}, type), order, order, 1);
            },
            "Unsupported data type for batchMatmul");
        expectThrowWithMessage<E>(
            [&] {
                dot(*c, t({2, 2}, type), t({2, 2}, type), false);
            },
            "Unsupported data type for dot");
        expectThrowWithMessage<E>(
            [&] {
                gemm(false, false, 2, 2, 2, 1, t({2, 2}, type), 2, t({2, 2}, type), 2, 0, *c, 2);
            },
            "Unsupported data type for gemm");
    }
}

// A module that computes float16 gets hgemm calls whose addresses step by two
// bytes per element.
TEST(Matmul, HalfPrecisionGoesToHgemm) {
    auto instance = std::make_shared<NodraInstance>(2);
    auto plugin = installPlugin(*instance, true);
    std::vector<uint16_t> a(2 * 3 * 4), b(2 * 4 * 5), c(2 * 3 * 5);
    Tensor tc(c.data(), Shape(2, 3, 5), 10, instance);
    batchMatmul(tc, ConstTensor(a.data(), Shape(2, 3, 4), 10, instance),
                ConstTensor(b.data(), Shape(2, 4, 5), 10, instance), false, false, 1.0f);
    const std::vector<Call> calls = plugin->log.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (size_t e = 0; e < 2; ++e) {
        EXPECT_TRUE(calls[e].half);
        EXPECT_EQ(calls[e].A, a.data() + 12 * e);
        EXPECT_EQ(calls[e].B, b.data() + 20 * e);
        EXPECT_EQ(calls[e].C, c.data() + 15 * e);
    }
}

// ---------------------------------------------------------------------------
// Module lookups

TEST(Matmul, ModuleLookups) {
    auto instance = std::make_shared<NodraInstance>(1);
    EXPECT_EQ(simdBlasModule(instance, 1).get(), instance->getSimdBlasModule().get());
    EXPECT_FALSE(simdBlasModule(instance, 10)) << "no float16 on this processor";
    EXPECT_FALSE(simdBlasModule(instance, 7));
    EXPECT_FALSE(pluginBlasModule(instance, 1)) << "no wrapper";
    EXPECT_FALSE(hasBlasModule(1, instance));

    auto module = std::make_shared<SpyPluginModule>(false);
    instance->setBlasModuleWrapper(std::make_shared<BlasModuleWrapper>(module));
    EXPECT_FALSE(pluginBlasModule(instance, 1)) << "installed but not in use";
    instance->setUseBlasModule(true);
    EXPECT_EQ(pluginBlasModule(instance, 1).get(), module.get());
    EXPECT_FALSE(pluginBlasModule(instance, 10));
    EXPECT_TRUE(hasBlasModule(1, instance));
    EXPECT_FALSE(hasBlasModule(10, instance));
    installPlugin(*instance, true);
    EXPECT_TRUE(hasBlasModule(10, instance));

    EXPECT_EQ(matmulComputeDatatype(10, 4, 100, 100, 100, instance), 10);
    EXPECT_EQ(matmulComputeDatatype(1, 1, 1, 1, 1, instance), 1);

    TensorOwner gone;
    {
        auto temporary = std::make_shared<NodraInstance>(1);
        gone = temporary;
    }
    EXPECT_FALSE(simdBlasModule(gone, 1));
    EXPECT_FALSE(pluginBlasModule(gone, 1));
}

// ---------------------------------------------------------------------------
// Division of the work

TEST(Matmul, DivisionRule) {
    using Mode = BatchDivision::Mode;
    const struct {
        uint64_t count, work;
        uint32_t threads;
        Mode mode;
        int64_t grain, budget;
    } cases[] = {
        // The minimum task is 2^19 multiply-adds.
        // 100 products of 2^16 (12 tasks' worth) on 4 threads: 4 chunks of 25.
        {100, 1 << 16, 4, Mode::SplitBatch, 25, 0},
        // 64 products of 32^3 (4 tasks' worth) on 8 threads: 4 chunks of 16.
        {64, 32768, 8, Mode::SplitBatch, 16, 0},
        // 2 products of 512^3 on 8 threads: each split for 4 threads.
        {2, 512ull * 512 * 512, 8, Mode::TaskSet, 0, 4},
        // 3 products of two tasks each: 6 tasks, 2 per product.
        {3, 1 << 20, 8, Mode::TaskSet, 0, 2},
        // Products enough for the threads: across the batch.
        {33, 1 << 20, 8, Mode::SplitBatch, 5, 0},
        // 3 tasks' worth in 2 products too small to cut: one product each.
        {2, 3 << 18, 8, Mode::SplitBatch, 1, 0},
        // One product of two or four tasks' worth.
        {1, 1 << 20, 4, Mode::TaskSet, 0, 2},
        {1, 1 << 21, 4, Mode::TaskSet, 0, 4},
        // Below two tasks' worth in all: the calling thread alone.
        {1, 100, 4, Mode::Serial, 0, 0},
        {64, 4096, 8, Mode::Serial, 0, 0},
        {100, 1000, 4, Mode::Serial, 0, 0},
        {1, (1 << 20) - 1, 8, Mode::Serial, 0, 0},
        // Nothing to spread.
        {5, 0, 4, Mode::Serial, 0, 0},
        {0, 1000, 4, Mode::Serial, 0, 0},
        // Huge products do not overflow.
        {2, ~0ull, 8, Mode::TaskSet, 0, 4},
        {~0ull, ~0ull, 8, Mode::SplitBatch, static_cast<int64_t>(~0ull / 8 + 1), 0},
    };
    for (const auto& c : cases) {
        const BatchDivision d = divideBatch(c.count, c.work, c.threads);
        EXPECT_EQ(d.mode, c.mode) << c.count << " x " << c.work << " on " << c.threads;
        if (c.mode == Mode::SplitBatch) {
            EXPECT_EQ(d.grain, c.grain) << c.count << " x " << c.work;
        }
        if (c.mode == Mode::TaskSet) {
            EXPECT_EQ(d.budget, c.budget) << c.count << " x " << c.work;
        }
    }
}

bool detached(const blas::SimdBlasModule& module) {
    return !module.isSingleThread() && !module.attachedTaskSet() && module.attachedTaskCount() == 0;
}

// 100 products of 10^3 on 4 threads: too little work to wake the pool, every
// product on the caller; 100 of 32^3: single-thread products in 4 runs of 25; 2
// large ones on 8 threads: posted to one task set with a budget of 4.
TEST(Matmul, DivisionSeenThroughTheSpy) {
    {
        auto instance = std::make_shared<SpyInstance>(4);
        std::vector<float> a(100 * 10 * 10, 0.5f), b(100 * 10 * 10, 0.25f), c(100 * 10 * 10);
        Tensor tc(c.data(), Shape(100, 10, 10), 1, instance);
        batchMatmul(tc, ConstTensor(a.data(), Shape(100, 10, 10), 1, instance),
                    ConstTensor(b.data(), Shape(100, 10, 10), 1, instance), false, false, 1.0f);
        std::vector<Call> calls = instance->spy().log.calls();
        ASSERT_EQ(calls.size(), 100u);
        for (size_t e = 0; e < calls.size(); ++e) {
            EXPECT_EQ(calls[e].thread, std::this_thread::get_id()) << "entry " << e;
            EXPECT_FALSE(calls[e].taskSetAttached);
            EXPECT_EQ(calls[e].C, c.data() + 100 * e) << "in order";
        }
        for (float x : c) EXPECT_FLOAT_EQ(x, 1.25f);
        EXPECT_TRUE(detached(instance->spy()));
    }
    {
        auto instance = std::make_shared<SpyInstance>(4);
        std::vector<float> a(100 * 32 * 32, 0.5f), b(100 * 32 * 32, 0.25f), c(100 * 32 * 32);
        Tensor tc(c.data(), Shape(100, 32, 32), 1, instance);
        batchMatmul(tc, ConstTensor(a.data(), Shape(100, 32, 32), 1, instance),
                    ConstTensor(b.data(), Shape(100, 32, 32), 1, instance), false, false, 1.0f);
        std::vector<Call> calls = instance->spy().log.calls();
        ASSERT_EQ(calls.size(), 100u);
        std::vector<std::thread::id> chunkThread(4);
        std::vector<bool> seen(4, false);
        std::vector<size_t> lastEntry(4, 0);
        for (const Call& call : calls) {
            EXPECT_TRUE(call.singleThread);
            EXPECT_FALSE(call.taskSetAttached);
            const size_t e = (static_cast<const float*>(call.C) - c.data()) / (32 * 32);
            const size_t chunk = e / 25;
            if (!seen[chunk]) {
                seen[chunk] = true;
                chunkThread[chunk] = call.thread;
                EXPECT_EQ(e % 25, 0u) << "a chunk starts at its first entry";
            } else {
                EXPECT_EQ(call.thread, chunkThread[chunk]) << "entry " << e;
                EXPECT_EQ(e, lastEntry[chunk] + 1) << "in order within a chunk";
            }
            lastEntry[chunk] = e;
        }
        for (float x : c) EXPECT_FLOAT_EQ(x, 4.0f);
        EXPECT_TRUE(detached(instance->spy()));
    }
    {
        auto instance = std::make_shared<SpyInstance>(8);
        instance->spy().compute = false;
        const uint32_t n = 512;
        std::vector<float> a(2 * n * n), b(2 * n * n), c(2 * n * n);
        Tensor tc(c.data(), Shape(2, n, n), 1, instance);
        batchMatmul(tc, ConstTensor(a.data(), Shape(2, n, n), 1, instance),
                    ConstTensor(b.data(), Shape(2, n, n), 1, instance), false, false, 1.0f);
        const std::vector<Call> calls = instance->spy().log.calls();
        ASSERT_EQ(calls.size(), 2u);
        for (const Call& call : calls) {
            EXPECT_TRUE(call.taskSetAttached);
            EXPECT_EQ(call.taskCount, 4);
            EXPECT_FALSE(call.singleThread);
            EXPECT_EQ(call.thread, std::this_thread::get_id()) << "issued by the caller";
        }
        EXPECT_TRUE(detached(instance->spy()));
    }
}

// With the plug-in's module every product runs in turn on the calling thread, and
// the built-in module is not touched.
TEST(Matmul, PluginProductsRunSerially) {
    auto instance = std::make_shared<SpyInstance>(4);
    auto plugin = installPlugin(*instance);
    std::vector<float> a(100 * 6 * 5, 1.0f), b(100 * 5 * 4, 2.0f), c(100 * 6 * 4);
    Tensor tc(c.data(), Shape(100, 6, 4), 1, instance);
    batchMatmul(tc, ConstTensor(a.data(), Shape(100, 6, 5), 1, instance),
                ConstTensor(b.data(), Shape(100, 5, 4), 1, instance), false, false, 1.0f);
    const std::vector<Call> calls = plugin->log.calls();
    ASSERT_EQ(calls.size(), 100u);
    for (size_t e = 0; e < calls.size(); ++e) {
        EXPECT_EQ(calls[e].thread, std::this_thread::get_id());
        EXPECT_EQ(calls[e].C, c.data() + 24 * e);
    }
    for (float x : c) EXPECT_EQ(x, 10.0f);
    EXPECT_TRUE(instance->spy().log.calls().empty());
    EXPECT_TRUE(detached(instance->spy()));
}

// A failing product reaches the caller and the module's attach state is restored
// on both divided paths; a caller already in single-thread mode keeps it, and
// its products run on its own thread.
TEST(Matmul, ModuleStateIsRestored) {
    auto instance = std::make_shared<SpyInstance>(4);
    SpySimdModule& spy = instance->spy();
    std::vector<float> a(64 * 64 * 64, 0.0f), b(64 * 64 * 64, 0.0f), c(64 * 64 * 64);
    // Split over the batch: the failure happens inside a pool task.
    spy.failAt = 10;
    {
        // 64 products of 64^3: 2^24 multiply-adds, enough for every thread.
        Tensor tc(c.data(), Shape(64, 64, 64), 1, instance);
        EXPECT_THROW(
            batchMatmul(tc, ConstTensor(a.data(), Shape(64, 64, 64), 1, instance),
                        ConstTensor(b.data(), Shape(64, 64, 64), 1, instance), false, false, 1.0f),
            NodraException);
        ASSERT_FALSE(spy.log.calls().empty());
        EXPECT_TRUE(spy.log.calls()[0].singleThread) << "the batch was split over the pool";
    }
    EXPECT_TRUE(detached(spy));
    // Posted to a task set: the failure happens while the caller issues products.
    spy.log.clear();
    spy.failAt = 1;
    {
        Tensor tc(c.data(), Shape(2, 128, 128), 1, instance);
        EXPECT_THROW(
            batchMatmul(tc, ConstTensor(a.data(), Shape(2, 128, 128), 1, instance),
                        ConstTensor(b.data(), Shape(2, 128, 128), 1, instance), false, false, 1.0f),
            NodraException);
        EXPECT_TRUE(spy.log.calls()[0].taskSetAttached);
    }
    EXPECT_TRUE(detached(spy));
    // Inside a caller's own parallel work.
    spy.log.clear();
    spy.failAt = -1;
    {
        blas::SimdBlasModule::SingleThreadScope callerState(spy);
        Tensor tc(c.data(), Shape(64, 8, 8), 1, instance);
        batchMatmul(tc, ConstTensor(a.data(), Shape(64, 8, 8), 1, instance),
                    ConstTensor(b.data(), Shape(64, 8, 8), 1, instance), false, false, 1.0f);
        EXPECT_TRUE(spy.isSingleThread());
        for (const Call& call : spy.log.calls()) {
            EXPECT_EQ(call.thread, std::this_thread::get_id());
        }
    }
    EXPECT_TRUE(detached(spy));
}

}  // namespace
}  // namespace matmul_test
}  // namespace nodra::core::tensor_op
