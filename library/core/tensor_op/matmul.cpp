/*
 * Turns matrix products on tensors into sgemm and hgemm calls of a BLAS module. The entry points
 * check types, sizes and data first, and findModules then picks the plug-in or the built-in module
 * from the output tensor's owner. The two batch functions describe their work as a Batch and give
 * it to runBatch, which asks divideBatch how to share the products among the pool's threads; dot
 * and gemm make one direct call. B can also be packed ahead for gemmPackedB and gemmDotStream,
 * which return false when the plug-in is to serve the product, so their callers need another path
 * for that case.
 */
#include "core/tensor_op/matmul.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "core/base/kernel_context.h"
#include "core/simd/sgemm_drivers.h"
#include "core/simd/simd_blas_module.h"
#include "util/cpu_info.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::tensor_op {

namespace {

using util::exceptions::NodraInternalLogicError;

// Sides and leading dimensions travel as int32_t, so larger values must be refused before the
// cast. The same limit bounds the folded row count in batchMatmul and the entry range given to
// parallelFor.
constexpr uint64_t kMaxSide = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// Products of sizes are kept at or below this (no overflow in the sums below).
constexpr uint64_t kSaturated = uint64_t{1} << 62;

// Being noreturn lets functions with a result, such as elementSize, end in a call to it.
[[noreturn]] void fail(const std::string& message) { throw NodraInternalLogicError(message); }

// The division tests for overflow before the multiplication happens. With a = 2^40 and b = 2^30,
// kSaturated / b is 2^32, a is larger, and the result is 2^62 instead of a wrapped product.
uint64_t saturatingMul(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

// Without forming a + b - 1, which wraps for counts near 2^64.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Bytes per element of the computed types; anything else is not computed.
size_t elementSize(int32_t datatype, const char* op) {
    if (datatype == util::kDatatypeFloat32) return 4;
    if (datatype == util::kDatatypeFloat16) return 2;
    fail(std::string("Unsupported data type for ") + op);
}

void requireSameTypes(int32_t a, int32_t b) {
    if (a != b) fail("Data type mismatch");
}

// The modules that may serve a product of this type for the owner: the plug-in's
// (preferred) and the built-in one. Neither: the type is not computed here.
struct Modules {
    std::shared_ptr<blas::BlasModule> plugin;
    std::shared_ptr<blas::SimdBlasModule> simd;
    std::shared_ptr<util::ThreadPool> pool;

    // Needs a result of findModules, which throws unless one of the two pointers is set. The
    // reference does not own the module, so the Modules object has to outlive its use.
    blas::BlasModule& chosen() const {
        return plugin ? *plugin : static_cast<blas::BlasModule&>(*simd);
    }
};

Modules findModules(const TensorOwner& owner, int32_t datatype, const char* op) {
    Modules m;
    m.plugin = pluginBlasModule(owner, datatype);
    // The built-in module is looked up only when the plug-in does not take the type, so plugin and
    // simd are not both set, and pool stays empty beside a plug-in. simdBlasModule serves as the
    // type test here; the pointer comes from builtinBlas() because runBatch needs the concrete
    // class for its threading scopes.
    if (!m.plugin) {
        if (simdBlasModule(owner, datatype)) {
            m.simd = owner.builtinBlas();
            m.pool = owner.threadPool();
        }
    }
    if (!m.plugin && !m.simd) fail(std::string("Unsupported data type for ") + op);
    return m;
}

// Takes 64-bit values because a folded row count or a stride can exceed 32 bits; the check comes
// before the narrowing cast.
int32_t side(uint64_t value, const char* op) {
    if (value > kMaxSide) fail(std::string(op) + ": a matrix side exceeds 2^31 - 1.");
    return static_cast<int32_t>(value);
}

// A tensor with elements must have data to read or write.
void requireData(const ConstTensor& t, const char* op) {
    // An empty tensor may have a null pointer, since no element of it is read or written.
    if (t.getData() == nullptr && t.getShape().elementCount() > 0) {
        fail(std::string(op) + ": a tensor has no data.");
    }
}

// One product as the module receives it; C is dense (ldc = N, beta = 0).
struct Product {
    // Borrowed: the Modules object of the calling function keeps the module alive while the
    // products run.
    blas::BlasModule* module;
    size_t elementSize;
    bool transA;
    bool transB;
    int32_t M;
    int32_t N;
    int32_t K;
    int32_t lda;
    int32_t ldb;
    float alpha;

    // The pointers are byte addresses already moved to the entry's matrices. An element size of 4
    // selects sgemm; otherwise the data is float16, handed to hgemm as uint16_t bit patterns. The
    // sizes come from side() and so are not negative when cast to unsigned.
    void call(const char* a, const char* b, char* c) const {
        const auto m = static_cast<uint32_t>(M);
        const auto n = static_cast<uint32_t>(N);
        const auto k = static_cast<uint32_t>(K);
        if (elementSize == 4) {
            module->sgemm(transA, transB, m, n, k, alpha, reinterpret_cast<const float*>(a), lda,
                          reinterpret_cast<const float*>(b), ldb, 0.0f, reinterpret_cast<float*>(c),
                          N);
        } else {
            module->hgemm(transA, transB, m, n, k, alpha, reinterpret_cast<const uint16_t*>(a), lda,
                          reinterpret_cast<const uint16_t*>(b), ldb, 0.0f,
                          reinterpret_cast<uint16_t*>(c), N);
        }
    }
};

// All products of one call. Entry e of C's batch axes has index
// (e / divisor[i]) mod dims[i] on axis i; A and B advance by their offsets per
// index step (0 along axes they are broadcast on or lack).
struct Batch {
    Product product;
    const char* a = nullptr;
    const char* b = nullptr;
    char* c = nullptr;
    uint64_t count = 1;
    std::vector<uint64_t> dims;
    std::vector<uint64_t> divisors;
    std::vector<uint64_t> aOffsets;
    std::vector<uint64_t> bOffsets;

    // Offsets count elements and become bytes through es. Take dims {2, 3}, divisors {3, 1} and
    // entry 4: the indexes are 1 and 1. If A is broadcast on axis 0 and has offsets {0, 12}, its
    // matrix starts at element 12; with M * N = 6, C's block starts at element 24. Different
    // entries write different blocks of C, so tasks can run them at the same time.
    void run(uint64_t e) const {
        uint64_t offA = 0;
        uint64_t offB = 0;
        for (size_t i = 0; i < dims.size(); ++i) {
            // A batch axis of size 0 could make a divisor or modulus zero, but count is then 0 as
            // well and runBatch returns before reaching this.
            const uint64_t index = (e / divisors[i]) % dims[i];
            offA += index * aOffsets[i];
            offB += index * bOffsets[i];
        }
        const size_t es = product.elementSize;
        const uint64_t blockC = static_cast<uint64_t>(product.M) * static_cast<uint64_t>(product.N);
        product.call(a + offA * es, b + offB * es, c + e * blockC * es);
    }

    void runRange(uint64_t first, uint64_t end) const {
        for (uint64_t e = first; e < end; ++e) run(e);
    }

    // C's batch dims from axis 0 to axes - 1, with the divisors that number the
    // entries row-major.
    void setBatchAxes(const std::vector<uint64_t>& batchDims) {
        dims = batchDims;
        divisors.assign(dims.size(), 1);
        count = 1;
        // Going from the last axis back, each divisor is the number of entries in the axes after
        // it. Dims {2, 3, 4} give divisors {12, 4, 1} and count 24. An empty list leaves count at
        // 1, which is a single product.
        for (size_t i = dims.size(); i-- > 0;) {
            divisors[i] = count;
            count *= dims[i];
        }
    }
};

// Runs every product of the batch. The plug-in's products run one after another
// (any threading inside them is the plug-in's). The built-in module's are divided
// by divideBatch; a single product is left to the module's own split unless
// `divideSingle`. The module's attach state is restored on every exit.
void runBatch(const Batch& batch, const Modules& modules, bool divideSingle) {
    const Product& p = batch.product;
    // K = 0 is not a reason to return: C still has elements, and the module must receive the call
    // with beta 0.
    if (batch.count == 0 || p.M == 0 || p.N == 0) return;
    if (modules.plugin || (batch.count == 1 && !divideSingle)) {
        batch.runRange(0, batch.count);
        return;
    }
    blas::SimdBlasModule& simd = *modules.simd;
    // Without a pool, or when the caller already runs inside its own parallel
    // tasks (single-thread mode), the products run here and leave the module's
    // state alone.
    if (!modules.pool || simd.isSingleThread()) {
        batch.runRange(0, batch.count);
        return;
    }
    // The multiply-adds of one product, capped so that huge sizes still compare as large instead
    // of wrapping to a small number.
    const uint64_t work =
        saturatingMul(saturatingMul(static_cast<uint64_t>(p.M), static_cast<uint64_t>(p.N)),
                      static_cast<uint64_t>(p.K));
    const BatchDivision d = divideBatch(batch.count, work, modules.pool->getThreadNum());
    switch (d.mode) {
        case BatchDivision::Mode::Serial:
            batch.runRange(0, batch.count);
            return;
        case BatchDivision::Mode::SplitBatch: {
            if (batch.count > kMaxSide) fail("batchMatmul: too many products in one batch.");
            // While whole products are shared among the pool's tasks, the module stays in
            // single-thread mode so that a product is not split again inside a task. The scope is
            // opened before parallelFor and ends after it, also when a product throws.
            blas::SimdBlasModule::SingleThreadScope inlineProducts(simd);
            util::parallelFor(*modules.pool, 0, static_cast<int32_t>(batch.count),
                              static_cast<int32_t>(d.grain), [&batch](int32_t from, int32_t to) {
                                  batch.runRange(static_cast<uint64_t>(from),
                                                 static_cast<uint64_t>(to));
                              });
            return;
        }
        case BatchDivision::Mode::TaskSet: {
            // Here the products are started in order by this thread, and each is cut into tasks on
            // the attached set, up to the budget from divideBatch.
            blas::SimdBlasModule::AttachedTaskSet attached(simd, modules.pool->createTaskSet(false),
                                                           static_cast<int32_t>(d.budget));
            batch.runRange(0, batch.count);
            // Tasks of the products may still be writing C when the loop ends, so the wait must
            // come before the scope closes and the caller reads the result.
            attached.wait();
            return;
        }
    }
}

// An empty range gives 1, so a tensor with no batch axes counts as one matrix.
uint64_t product(const std::vector<uint32_t>& dims, size_t begin, size_t end) {
    uint64_t n = 1;
    for (size_t i = begin; i < end; ++i) n *= dims[i];
    return n;
}

// Whether `order` is a permutation of 0 .. rank - 1.
bool isPermutation(const std::vector<uint32_t>& order, size_t rank) {
    // Equal length, entries in range and no repeats together prove that each axis occurs once; {0,
    // 0, 2} fails at the second 0.
    if (order.size() != rank) return false;
    std::vector<bool> seen(rank, false);
    for (uint32_t axis : order) {
        if (axis >= rank || seen[axis]) return false;
        seen[axis] = true;
    }
    return true;
}

// A shape of these sizes with zero kept as a size.
Shape settledShape(const std::vector<uint32_t>& dims) {
    return Shape(std::vector<int32_t>(dims.begin(), dims.end()));
}

// Whether a rows x cols matrix at leading dimension ld fits in `count` elements.
bool matrixFits(int64_t rows, int64_t cols, int64_t ld, uint64_t count) {
    // An empty matrix fits whatever its leading dimension, so callers may pass ld = 0 for it.
    if (rows == 0 || cols == 0) return true;
    if (ld < cols) return false;
    // The last row needs only its columns, not a full ld: 3 rows of 4 at ld = 10 need 2 * 10 + 4 =
    // 24 elements, not 30. Callers pass int32_t values and refuse negative sizes first, so the sum
    // cannot overflow.
    const uint64_t last =
        static_cast<uint64_t>(rows - 1) * static_cast<uint64_t>(ld) + static_cast<uint64_t>(cols);
    return last <= count;
}

}  // namespace

// Decides between running in place, giving whole products to tasks and cutting each product into
// tasks. The work argument is the cost of one product, not of the batch.
BatchDivision divideBatch(uint64_t count, uint64_t work, uint32_t threads) {
    // A pool that reports 0 threads is treated as having one.
    const uint64_t t = std::max<uint32_t>(1, threads);
    if (count == 0 || work == 0) return {BatchDivision::Mode::Serial, 0, 0};
    work = std::min(work, kSaturated);
    // The tasks the whole batch is worth; below two minimum tasks it runs here.
    const auto tasks = static_cast<uint64_t>(util::tasksForWork(
        static_cast<int64_t>(t), saturatingMul(count, work), util::kMinTaskMultiplyAdds));
    if (tasks <= 1) return {BatchDivision::Mode::Serial, 0, 0};
    // Whole products per task when there are products enough for the tasks, or when
    // one product is too small to be cut into two minimum tasks.
    if (count >= tasks || work < 2 * util::kMinTaskMultiplyAdds) {
        // The grain is the number of products per task, rounded up: 10 products for 4 tasks give
        // 3, so the ranges hold 3, 3, 3 and 1. With fewer products than tasks it is 1.
        return {BatchDivision::Mode::SplitBatch, static_cast<int64_t>(ceilDiv(count, tasks)), 0};
    }
    // The budget is the number of tasks per product, rounded up: 8 tasks for 3 products give 3
    // each.
    return {BatchDivision::Mode::TaskSet, 0, static_cast<int64_t>(ceilDiv(tasks, count))};
}

// Null means either no plug-in or one that does not take this type. A plug-in without float16
// support thus still serves float32, while float16 products fall to the built-in module in
// findModules.
std::shared_ptr<blas::BlasModule> pluginBlasModule(const TensorOwner& owner, int32_t datatype) {
    std::shared_ptr<blas::BlasModule> module = owner.pluginBlas();
    if (!module) return nullptr;
    if (datatype == util::kDatatypeFloat32) return module;
    if (datatype == util::kDatatypeFloat16 && module->isFp16Supported()) return module;
    return nullptr;
}

// Follows the same type rule as the plug-in lookup, but does not check whether a plug-in would be
// preferred; findModules sets that order.
std::shared_ptr<blas::BlasModule> simdBlasModule(const TensorOwner& owner, int32_t datatype) {
    std::shared_ptr<blas::SimdBlasModule> module = owner.builtinBlas();
    if (!module) return nullptr;
    if (datatype == util::kDatatypeFloat32) return module;
    if (datatype == util::kDatatypeFloat16 && module->isFp16Supported()) return module;
    return nullptr;
}

// B is read as N rows of K elements, the transposed form. Null means there is nothing packed to
// use: another element type, an empty matrix, or a plug-in that serves float32. A matrix that does
// not fit throws, even when a plug-in would have led to null.
std::shared_ptr<const blas::SgemmPackedB> packGemmB(const ConstTensor& B, int32_t N, int32_t K,
                                                    int32_t ldb) {
    if (B.getDatatype() != util::kDatatypeFloat32 || N <= 0 || K <= 0) return nullptr;
    if (!matrixFits(N, K, ldb, B.getShape().elementCount())) {
        fail("gemm: a matrix does not fit its tensor.");
    }
    requireData(B, "gemm");
    // Only the built-in module is given packed data, and gemmPackedB declines when a plug-in is
    // chosen, so packing would be wasted work.
    if (pluginBlasModule(B.getOwner(), util::kDatatypeFloat32)) return nullptr;
    return blas::sgemmPackBTransposed(blas::selectSgemmFamily(util::CPUInfo::getInstance()),
                                      B.getDataAs<float>(), N, K, ldb);
}

// Returns false without touching C for types other than float32 and when the plug-in is chosen;
// otherwise the answer is the built-in module's own. Type mismatches and bad sizes throw instead,
// so false is not an error report.
bool gemmPackedB(bool transA, int32_t M, int32_t N, int32_t K, float alpha, const ConstTensor& A,
                 int32_t lda, const blas::SgemmPackedB& B, float beta, Tensor& C, int32_t ldc,
                 const blas::SgemmEpilogue* epilogue) {
    static const char* const op = "gemm";
    requireSameTypes(A.getDatatype(), C.getDatatype());
    if (C.getDatatype() != util::kDatatypeFloat32) return false;
    if (M < 0 || N < 0 || K < 0) fail("gemm: negative matrix size.");
    // Checks the matrices as stored, not as multiplied. With M = 2, K = 3 and transA set, A is 3
    // rows of 2, so lda must be at least 2. Negative sizes have to be refused before this.
    if (!matrixFits(transA ? K : M, transA ? M : K, lda, A.getShape().elementCount()) ||
        !matrixFits(M, N, ldc, C.getShape().elementCount())) {
        fail("gemm: a matrix does not fit its tensor.");
    }
    requireData(A, op);
    requireData(C, op);
    const Modules modules = findModules(C.getOwner(), C.getDatatype(), op);
    if (modules.plugin || !modules.simd) return false;
    return modules.simd->sgemmPackedB(transA, static_cast<uint32_t>(M), static_cast<uint32_t>(N),
                                      static_cast<uint32_t>(K), alpha, A.getDataAs<float>(), lda, B,
                                      beta, C.getMutableDataAs<float>(), ldc, epilogue);
}

// Has the same conditions for null and for throwing as packGemmB, but yields the form that
// gemmDotStream takes. The two packed types are not interchangeable.
std::shared_ptr<const blas::SgemmDotStreamB> packGemmDotStream(const ConstTensor& B, int32_t N,
                                                               int32_t K, int32_t ldb) {
    if (B.getDatatype() != util::kDatatypeFloat32 || N <= 0 || K <= 0) return nullptr;
    if (!matrixFits(N, K, ldb, B.getShape().elementCount())) {
        fail("gemm: a matrix does not fit its tensor.");
    }
    requireData(B, "gemm");
    if (pluginBlasModule(B.getOwner(), util::kDatatypeFloat32)) return nullptr;
    return blas::sgemmPackDotStream(blas::selectSgemmFamily(util::CPUInfo::getInstance()),
                                    B.getDataAs<float>(), N, K, ldb);
}

// Computes a single row: A is 1 x K and C is 1 x N, both contiguous. There is no beta parameter,
// so a caller that wants to add to C needs gemm or gemmPackedB.
bool gemmDotStream(int32_t N, int32_t K, float alpha, const ConstTensor& A,
                   const blas::SgemmDotStreamB& B, Tensor& C) {
    static const char* const op = "gemm";
    requireSameTypes(A.getDatatype(), C.getDatatype());
    if (C.getDatatype() != util::kDatatypeFloat32) return false;
    if (N < 0 || K < 0) fail("gemm: negative matrix size.");
    if (!matrixFits(1, K, K, A.getShape().elementCount()) ||
        !matrixFits(1, N, N, C.getShape().elementCount())) {
        fail("gemm: a matrix does not fit its tensor.");
    }
    requireData(A, op);
    requireData(C, op);
    const Modules modules = findModules(C.getOwner(), C.getDatatype(), op);
    if (modules.plugin || !modules.simd) return false;
    return modules.simd->sgemmDotStream(static_cast<uint32_t>(N), static_cast<uint32_t>(K), alpha,
                                        A.getDataAs<float>(), B, C.getMutableDataAs<float>());
}

// Answers for the plug-in alone: false does not mean that the type cannot be computed, since the
// built-in module may still serve it.
bool hasBlasModule(int32_t datatype, const TensorOwner& owner) {
    return pluginBlasModule(owner, datatype) != nullptr;
}

// The candidate type is returned unchanged; the other arguments have no influence.
int32_t matmulComputeDatatype(int32_t candidate, int32_t, int32_t, int32_t, int32_t,
                              const TensorOwner&) {
    return candidate;
}

// Checks shapes and broadcasting, then describes the batch by offsets into the original data, so
// no operand is copied or expanded. C is treated as dense, with its matrices back to back.
void batchMatmul(Tensor& C, const ConstTensor& A, const ConstTensor& B, bool transA, bool transB,
                 float alpha) {
    static const char* const op = "batchMatmul";
    requireSameTypes(A.getDatatype(), B.getDatatype());
    requireSameTypes(B.getDatatype(), C.getDatatype());
    const size_t es = elementSize(C.getDatatype(), op);

    const Shape& cs = C.getShape();
    const Shape& as = A.getShape();
    const Shape& bs = B.getShape();
    // C's matrix axes (a shape error for fewer than two axes).
    const uint32_t M = cs.dim(-2);
    const uint32_t N = cs.dim(-1);
    const size_t rC = cs.rank();
    const size_t rA = as.rank();
    const size_t rB = bs.rank();
    if (rA < 2 || rB < 2) fail("batchMatmul: A and B need at least two axes.");
    if (rA > rC || rB > rC) fail("batchMatmul: an operand has more axes than the result.");
    // K is taken from A alone; the comparison below then holds B to it. For transA, the stored
    // matrix is K x M, so the last two axes swap roles.
    const uint32_t K = transA ? as.dim(-2) : as.dim(-1);
    const uint32_t rowsA = transA ? as.dim(-1) : as.dim(-2);
    const uint32_t rowsB = transB ? bs.dim(-1) : bs.dim(-2);
    const uint32_t colsB = transB ? bs.dim(-2) : bs.dim(-1);
    if (rowsA != M || rowsB != K || colsB != N) {
        fail("batchMatmul: the operands' matrices do not match the result.");
    }
    for (size_t i = 0; i + 2 < rC; ++i) {
        const uint32_t c = cs.dims()[i];
        for (const Shape* s : {&as, &bs}) {
            // Batch axes are aligned from the right. With C of rank 4 and B of rank 3 the shift is
            // 1, so C's axis 1 is compared with B's axis 0, and C's axis 0 has no partner in B.
            const size_t shift = rC - s->rank();
            if (i >= shift && s->dims()[i - shift] != 1 && s->dims()[i - shift] != c) {
                fail("batchMatmul: the operands' batch axes do not broadcast to the result.");
            }
        }
    }
    requireData(A, op);
    requireData(B, op);
    requireData(C, op);
    const Modules modules = findModules(C.getOwner(), C.getDatatype(), op);

    std::vector<uint64_t> batchDims(cs.dims().begin(), cs.dims().end() - 2);
    uint64_t count = product(cs.dims(), 0, rC - 2);
    uint64_t rows = M;
    // A plain A that is not broadcast, with one B for every entry: its entries lie
    // back to back, so the batch is one product of count * M rows.
    const bool fold = !transA && count > 1 && product(bs.dims(), 0, rB - 2) == 1 &&
                      product(as.dims(), 0, rA - 2) == count && saturatingMul(count, M) <= kMaxSide;
    // Four entries with M = 3 become one product of 12 rows. Clearing the batch axes makes count
    // 1, so runBatch leaves the threading to the module. A transposed A cannot be folded this way,
    // because its entries do not continue each other's rows.
    if (fold) {
        rows = count * M;
        batchDims.clear();
    }

    Batch batch;
    // The leading dimensions are the stored widths of the last axes: K for a plain A, M for a
    // transposed one, and likewise K or N for B.
    batch.product =
        Product{&modules.chosen(),        es,          transA,      transB,
                side(rows, op),           side(N, op), side(K, op), side(transA ? M : K, op),
                side(transB ? K : N, op), alpha};
    batch.a = static_cast<const char*>(A.getData());
    batch.b = static_cast<const char*>(B.getData());
    batch.c = static_cast<char*>(C.getMutableData());
    batch.setBatchAxes(batchDims);
    const size_t axes = batchDims.size();
    batch.aOffsets.assign(axes, 0);
    batch.bOffsets.assign(axes, 0);
    for (size_t i = 0; i < axes; ++i) {
        // Axes that an operand lacks keep offset 0. Broadcasting an axis of size 1 relies on its
        // pitch being 0, so that each index stays on the same matrix.
        if (i + rA >= rC) batch.aOffsets[i] = as.pitch(static_cast<int32_t>(i + rA - rC));
        if (i + rB >= rC) batch.bOffsets[i] = bs.pitch(static_cast<int32_t>(i + rB - rC));
    }
    runBatch(batch, modules, false);
}

// Multiplies permuted views without copying them: order[i] names the stored axis that serves as
// view axis i. For A stored as {8, 5, 4, 16} with order {0, 2, 1, 3}, the view is {8, 4, 5, 16}:
// matrices of 5 x 16 whose rows lie 4 * 16 = 64 elements apart, so lda is 64. The batch axes step
// by 320 and 16 elements.
void batchMatmulTransposed(Tensor& C, const ConstTensor& A, const ConstTensor& B,
                           const std::vector<uint32_t>& orderA, const std::vector<uint32_t>& orderB,
                           float alpha) {
    static const char* const op = "batchMatmulTransposed";
    requireSameTypes(A.getDatatype(), B.getDatatype());
    requireSameTypes(B.getDatatype(), C.getDatatype());
    const size_t es = elementSize(C.getDatatype(), "batchMatmul");

    // A one-axis A is one row (C loses its row axis); a one-axis B one column.
    std::vector<uint32_t> cd = C.getShape().dims();
    std::vector<uint32_t> ad = A.getShape().dims();
    std::vector<uint32_t> bd = B.getShape().dims();
    if (ad.size() == 1) {
        // The row axis goes before C's last axis: C {N} becomes {1, N}. For two one-axis operands
        // and a C without axes, this gives {1}, and the step for B below makes it {1, 1}.
        cd.insert(cd.empty() ? cd.end() : cd.end() - 1, 1u);
        ad.insert(ad.begin(), 1u);
    }
    if (bd.size() == 1) {
        cd.push_back(1u);
        bd.push_back(1u);
    }
    const size_t rC = cd.size();
    const size_t rA = ad.size();
    const size_t rB = bd.size();
    if (rA < 2 || rB < 2 || rC < 2) {
        fail("batchMatmulTransposed: the operands and the result need matrix axes.");
    }
    // The orders refer to the promoted lists, so a one-axis operand still needs an order of two
    // entries. This check must precede the lookups below, which use the entries as indexes.
    if (!isPermutation(orderA, rA) || !isPermutation(orderB, rB)) {
        fail("batchMatmulTransposed: an axis order is not a permutation of the operand's axes.");
    }
    if (rA > rC || rB > rC)
        fail("batchMatmulTransposed: an operand has more axes than the result.");
    // One of the two matrix axes of each view is the operand's stored last axis:
    // the matrix is then plain (columns contiguous) or transposed (rows contiguous).
    const uint32_t lastA = static_cast<uint32_t>(rA - 1);
    const uint32_t lastB = static_cast<uint32_t>(rB - 1);
    // A BLAS call can step over rows by a leading dimension but needs the elements within a row to
    // be adjacent. If neither matrix axis is the stored last one, no leading dimension describes
    // the matrix.
    if ((orderA[rA - 2] != lastA && orderA[rA - 1] != lastA) ||
        (orderB[rB - 2] != lastB && orderB[rB - 1] != lastB)) {
        fail("batchMatmulTransposed: a matrix axis of each operand must be its last axis.");
    }
    const uint32_t M = cd[rC - 2];
    const uint32_t N = cd[rC - 1];
    const uint32_t K = ad[orderA[rA - 1]];
    if (ad[orderA[rA - 2]] != M || bd[orderB[rB - 2]] != K || bd[orderB[rB - 1]] != N) {
        fail("batchMatmulTransposed: the operands' matrices do not match the result.");
    }
    for (size_t i = 0; i + 2 < rC; ++i) {
        if (i + rA >= rC) {
            const uint32_t a = ad[orderA[i + rA - rC]];
            if (a != 1 && a != cd[i]) fail("batchMatmulTransposed: batch axes do not broadcast.");
        }
        if (i + rB >= rC) {
            const uint32_t b = bd[orderB[i + rB - rC]];
            if (b != 1 && b != cd[i]) fail("batchMatmulTransposed: batch axes do not broadcast.");
        }
    }
    requireData(A, op);
    requireData(B, op);
    requireData(C, op);
    const Modules modules = findModules(C.getOwner(), C.getDatatype(), "batchMatmul");

    // Contiguous strides of the promoted lists.
    const Shape aView = settledShape(ad);
    const Shape bView = settledShape(bd);
    // When the view's row axis is the stored last axis, memory holds the matrix transposed, and
    // the module is told so.
    const bool transA = orderA[rA - 2] == lastA;
    const bool transB = orderB[rB - 2] == lastB;
    // The leading dimension is the stride of the matrix axis that is not stored last. It can be
    // larger than the row width when batch axes lie between the two.
    const uint64_t lda =
        aView.stride(static_cast<int32_t>(transA ? orderA[rA - 1] : orderA[rA - 2]));
    const uint64_t ldb =
        bView.stride(static_cast<int32_t>(transB ? orderB[rB - 1] : orderB[rB - 2]));

    Batch batch;
    batch.product =
        Product{&modules.chosen(), es,          transA,        transB,        side(M, op),
                side(N, op),       side(K, op), side(lda, op), side(ldb, op), alpha};
    batch.a = static_cast<const char*>(A.getData());
    batch.b = static_cast<const char*>(B.getData());
    batch.c = static_cast<char*>(C.getMutableData());
    batch.setBatchAxes(std::vector<uint64_t>(cd.begin(), cd.end() - 2));
    const size_t axes = rC - 2;
    batch.aOffsets.assign(axes, 0);
    batch.bOffsets.assign(axes, 0);
    for (size_t i = 0; i < axes; ++i) {
        if (i + rA >= rC) {
            const uint32_t axis = orderA[i + rA - rC];
            // An axis of size 1 keeps offset 0 so that its matrix is reused along C's axis; its
            // stride would move past it.
            if (ad[axis] > 1) batch.aOffsets[i] = aView.stride(static_cast<int32_t>(axis));
        }
        if (i + rB >= rC) {
            const uint32_t axis = orderB[i + rB - rC];
            if (bd[axis] > 1) batch.bOffsets[i] = bView.stride(static_cast<int32_t>(axis));
        }
    }
    // With divideSingle set, even one product goes through divideBatch. If it is worth 6 tasks and
    // large enough to cut, it runs on a task set with a budget of 6.
    runBatch(batch, modules, true);
}

// Treats A as an M x K matrix, with a one-axis A as a single row, and makes one module call.
// Batches are not supported: the element counts must match one product.
void dot(Tensor& C, const ConstTensor& A, const ConstTensor& B, bool transB) {
    static const char* const op = "dot";
    requireSameTypes(A.getDatatype(), C.getDatatype());
    requireSameTypes(B.getDatatype(), C.getDatatype());
    const size_t es = elementSize(C.getDatatype(), op);

    const Shape& as = A.getShape();
    const Shape& bs = B.getShape();
    const Shape& cs = C.getShape();
    const uint32_t K = as.rank() == 0 ? 1 : as.dim(-1);
    const uint32_t M = as.rank() < 2 ? 1 : as.dim(-2);
    const uint32_t N =
        transB ? (bs.rank() < 2 ? 1 : bs.dim(-2)) : (bs.rank() == 0 ? 1 : bs.dim(-1));

    // Decides whether B is a matrix or one column. A two-axis C or a one-axis A selects the matrix
    // reading; otherwise a one-axis B is a column and transB is ignored.
    bool matrixB;
    if (cs.rank() == 2 || as.rank() == 1) {
        matrixB = true;
    } else if (bs.rank() == 1) {
        matrixB = false;
    } else {
        fail("Unsupported tensor ranks for dot");
    }
    // For A of 2 x 3, B of 3 elements and C of 2 elements, matrixB is false and n is 1, so the
    // counts 6, 3 and 2 all match.
    const uint64_t n = matrixB ? N : 1;
    if (as.elementCount() != uint64_t{M} * K || bs.elementCount() != uint64_t{K} * n ||
        cs.elementCount() != uint64_t{M} * n) {
        fail("dot: the operands do not match the result.");
    }
    requireData(A, op);
    requireData(B, op);
    requireData(C, op);
    const Modules modules = findModules(C.getOwner(), C.getDatatype(), op);

    // A column B is passed as one stored row of K elements with the transpose flag set, hence ldb
    // = K. It is contiguous that way, and the module sees a K x 1 matrix.
    Product p{&modules.chosen(),
              es,
              false,
              matrixB ? transB : true,
              side(M, op),
              side(n, op),
              side(K, op),
              side(K, op),
              side(matrixB && !transB ? N : K, op),
              1.0f};
    if (p.M == 0 || p.N == 0) return;
    p.call(static_cast<const char*>(A.getData()), static_cast<const char*>(B.getData()),
           static_cast<char*>(C.getMutableData()));
}

namespace {

// gemm()'s checks of the types and sizes; the element size.
size_t checkGemm(bool transA, bool transB, int32_t M, int32_t N, int32_t K, const ConstTensor& A,
                 int32_t lda, const ConstTensor& B, int32_t ldb, const ConstTensor& C,
                 int32_t ldc) {
    requireSameTypes(A.getDatatype(), B.getDatatype());
    requireSameTypes(B.getDatatype(), C.getDatatype());
    const size_t es = elementSize(C.getDatatype(), "gemm");
    if (M < 0 || N < 0 || K < 0) fail("gemm: negative matrix size.");
    // Each test uses the stored form: a transposed B is N rows of K, a plain one K rows of N.
    // Signs are checked first because matrixFits expects sizes of zero or more.
    if (!matrixFits(transA ? K : M, transA ? M : K, lda, A.getShape().elementCount()) ||
        !matrixFits(transB ? N : K, transB ? K : N, ldb, B.getShape().elementCount()) ||
        !matrixFits(M, N, ldc, C.getShape().elementCount())) {
        fail("gemm: a matrix does not fit its tensor.");
    }
    return es;
}

}  // namespace

// The members are set before the body checks the arguments, so negative sizes are clamped to 0
// rather than wrapping to huge unsigned values; checkGemm then gets the original numbers and
// throws. Sizes, leading dimensions and the module are kept, but no data pointers, and null data
// is not tested here.
GemmSteps::GemmSteps(bool transA, bool transB, int32_t M, int32_t N, int32_t K,
                     const ConstTensor& A, int32_t lda, const ConstTensor& B, int32_t ldb,
                     const Tensor& C, int32_t ldc)
    : transA_(transA),
      transB_(transB),
      M_(static_cast<uint32_t>(std::max(M, 0))),
      N_(static_cast<uint32_t>(std::max(N, 0))),
      K_(static_cast<uint32_t>(std::max(K, 0))),
      lda_(lda),
      ldb_(ldb),
      ldc_(ldc) {
    // checkGemm also accepts float16, with element size 2, so this comparison narrows the class to
    // float32.
    if (checkGemm(transA, transB, M, N, K, A, lda, B, ldb, C, ldc) != 4) {
        fail("Unsupported data type for gemm");
    }
    const Modules modules = findModules(C.getOwner(), C.getDatatype(), "gemm");
    // Stored as a shared pointer because the object can outlive this constructor's Modules.
    module_ = modules.plugin ? modules.plugin : std::shared_ptr<blas::BlasModule>(modules.simd);
}

// Unlike the batch functions, this passes the caller's beta and ldc on, so C may be added to and
// may have gaps between its rows. Empty sizes are not filtered out here; they reach the module as
// zeros.
void gemm(bool transA, bool transB, int32_t M, int32_t N, int32_t K, float alpha,
          const ConstTensor& A, int32_t lda, const ConstTensor& B, int32_t ldb, float beta,
          Tensor& C, int32_t ldc) {
    static const char* const op = "gemm";
    const size_t es = checkGemm(transA, transB, M, N, K, A, lda, B, ldb, C, ldc);
    requireData(A, op);
    requireData(B, op);
    requireData(C, op);
    const Modules modules = findModules(C.getOwner(), C.getDatatype(), op);
    blas::BlasModule& module = modules.chosen();
    const auto m = static_cast<uint32_t>(M);
    const auto n = static_cast<uint32_t>(N);
    const auto k = static_cast<uint32_t>(K);
    if (es == 4) {
        module.sgemm(transA, transB, m, n, k, alpha, A.getDataAs<float>(), lda,
                     B.getDataAs<float>(), ldb, beta, C.getMutableDataAs<float>(), ldc);
    } else {
        // Float16 values have no arithmetic type here and are passed as 16-bit patterns; alpha and
        // beta remain float.
        module.hgemm(transA, transB, m, n, k, alpha, A.getDataAs<uint16_t>(), lda,
                     B.getDataAs<uint16_t>(), ldb, beta, C.getMutableDataAs<uint16_t>(), ldc);
    }
}

}  // namespace nodra::core::tensor_op
