// The CUDA module's Gemm group: the plan table (batch modes, strides, offsets, the
// transposed-matmul form, the bias-epilogue condition and the pointer-array math
// mode), the cuBLASLt layouts read back from the real library, and runs on the fake
// device (which computes the cuBLAS and cuBLASLt calls in double) against a double
// reference over transpositions, alpha and beta, every form of C and broadcast
// batches, in both modules; the update answers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/ops/gemm.h"
#include "util/exceptions.h"
#endif

namespace cuda_gemm_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaModule;
using nodra::test::heldByModule;
using nodra::test::randomFloats;

// Logical dims x, y, z, w.
using Dims = std::array<uint32_t, 4>;

TEST(CudaGemmPlan, BatchModesStridesAndOffsets) {
    // Out (x, y, z, w) = (4, 3, ...); A (K = 5 columns), B (4 columns).
    const struct {
        // Expected strides are in elements: 15 is one 5 x 3 item of A and 20 one 4 x 5 item of B,
        // while 0 marks an operand shared by the whole batch. Rows in the other two modes leave
        // the strides at 0 because the test does not compare them there.
        Dims out, a, b;
        GemmMode mode;
        uint64_t strideA, strideB;
    } cases[] = {
        {{4, 3, 3, 2}, {5, 3, 3, 2}, {4, 5, 1, 1}, GemmMode::StridedBatched, 15, 0},
        {{4, 3, 3, 1}, {5, 3, 1, 1}, {4, 5, 3, 1}, GemmMode::StridedBatched, 0, 20},
        {{4, 3, 3, 2}, {5, 3, 3, 2}, {4, 5, 1, 2}, GemmMode::Loop, 0, 0},  // 6 items
        {{4, 3, 6, 2}, {5, 3, 6, 2}, {4, 5, 1, 2}, GemmMode::Loop, 0, 0},  // 12
        {{4, 3, 13, 1}, {5, 3, 13, 1}, {4, 5, 1, 13}, GemmMode::PointerArray, 0, 0},
        {{4, 3, 7, 2}, {5, 3, 7, 2}, {4, 5, 1, 2}, GemmMode::PointerArray, 0, 0},  // 14
        {{4, 3, 1, 1}, {5, 3, 1, 1}, {4, 5, 1, 1}, GemmMode::Loop, 0, 0},
    };
    // When one operand is a single matrix and the other covers the batch, the plan is strided.
    // Otherwise the table expects a loop for up to 12 items and pointer arrays from 13, so the
    // rows of 12 and 13 pin the limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "out batch " << c.out[2] << "x" << c.out[3]);
        const GemmPlan p = planGemm(c.out, c.a, c.b, 1, 0, false, false);
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.batchCount, int32_t(c.out[2] * c.out[3]));
        EXPECT_EQ(p.n, 4);
        EXPECT_EQ(p.m, 3);
        EXPECT_EQ(p.k, 5);
        // Matrices are stored row by row, so each leading dimension is the operand's x extent.
        EXPECT_EQ(p.lda, 5);
        EXPECT_EQ(p.ldb, 4);
        EXPECT_EQ(p.ldc, 4);
        // A strided plan is fully described by its three strides, so the offset table is compared
        // only for the other modes.
        if (c.mode == GemmMode::StridedBatched) {
            EXPECT_EQ(p.strideA, c.strideA);
            EXPECT_EQ(p.strideB, c.strideB);
            EXPECT_EQ(p.strideOut, 12u);
            continue;
        }
        // The offsets of item i (p = i mod Out.z, q = i div Out.z): an operand's batch
        // axis of extent 1 is shared.
        const uint32_t items = uint32_t(p.batchCount);
        // The table holds three consecutive blocks of one entry per item: B first, then A, then
        // the output.
        ASSERT_EQ(p.offsets.size(), 3 * size_t(items));
        for (uint32_t i = 0; i < items; ++i) {
            const uint64_t pi = i % c.out[2], qi = i / c.out[2];
            // Item 4 of the 3 x 2 batch has pi = 1 and qi = 1. A of {5, 3, 3, 2} starts at (1 + 3)
            // * 15 = 60, B of {4, 5, 1, 2} at (0 + 1) * 20 = 20, and the output at (1 + 3) * 12 =
            // 48.
            const auto offset = [&](const Dims& d) {
                return ((d[2] == 1 ? 0 : pi) + (d[3] == 1 ? 0 : d[2] * qi)) * d[0] * d[1];
            };
            EXPECT_EQ(p.offsets[i], offset(c.b)) << i;
            EXPECT_EQ(p.offsets[items + i], offset(c.a)) << i;
            EXPECT_EQ(p.offsets[2 * items + i], (pi + qi * c.out[2]) * 12) << i;
        }
    }
    // Transpositions: k from A's rows, the leading dimensions stay the row strides.
    const GemmPlan t = planGemm({4, 3, 1, 1}, {3, 5, 1, 1}, {5, 4, 1, 1}, 2, 0.5f, true, true);
    EXPECT_EQ(t.transA, 1);
    EXPECT_EQ(t.transB, 1);
    EXPECT_EQ(t.k, 5);
    EXPECT_EQ(t.lda, 3);
    EXPECT_EQ(t.ldb, 5);
    EXPECT_EQ(t.alpha, 2.0f);
    EXPECT_EQ(t.beta, 0.5f);
}

TEST(CudaGemmPlan, TransposedMatmul) {
    // A stored (x 3, y 5): permA {8, 4, 1, 2} makes A' rows from x, so op(A) = A^T.
    const int32_t permA[] = {8, 4, 1, 2}, identity[] = {8, 4, 2, 1};
    // The entries are axis bits, outermost first: 8 is w, 4 is z, 2 is y and 1 is x. Swapping the
    // last two therefore transposes the matrix, while {8, 4, 2, 1} leaves it as stored.
    const GemmPlan p =
        planTransposeMatmul({4, 3, 1, 1}, {3, 5, 1, 1}, {4, 5, 1, 1}, false, permA, identity, 1.5f);
    EXPECT_EQ(p.transA, 1);
    EXPECT_EQ(p.transB, 0);
    EXPECT_EQ(p.k, 5);    // A.y
    EXPECT_EQ(p.lda, 3);  // A.x
    EXPECT_EQ(p.ldb, 4);
    EXPECT_EQ(p.beta, 0.0f);
    EXPECT_EQ(p.alpha, 1.5f);
    EXPECT_EQ(p.mode, GemmMode::Loop);
    // Only the boolean differs from the plan above apart from alpha: false gave beta 0, true gives
    // beta 1, so the transposed form takes no beta of its own.
    EXPECT_EQ(
        planTransposeMatmul({4, 3, 1, 1}, {3, 5, 1, 1}, {4, 5, 1, 1}, true, permA, identity, 1)
            .beta,
        1.0f);
    // Batch axes swapped on A (its z becomes w): one of them alive gives a strided
    // product, both alive the pointer arrays.
    const int32_t swapped[] = {4, 8, 2, 1};
    // A's two items lie along its w axis. The permutation turns them into the output's z axis,
    // where neighbouring items are 5 * 3 * 1 = 15 elements apart.
    const GemmPlan s =
        planTransposeMatmul({4, 3, 2, 1}, {5, 3, 1, 2}, {4, 5, 1, 1}, false, swapped, identity, 1);
    EXPECT_EQ(s.mode, GemmMode::StridedBatched);
    EXPECT_EQ(s.strideA, 15u);  // A's w stride
    EXPECT_EQ(s.strideB, 0u);
    // Six items go to pointer arrays here, although planGemm loops over a batch of six. A's z and
    // w extents (3, 2) are the output's (2, 3) exchanged.
    const GemmPlan q =
        planTransposeMatmul({4, 3, 2, 3}, {5, 3, 3, 2}, {4, 5, 1, 1}, false, swapped, identity, 1);
    EXPECT_EQ(q.mode, GemmMode::PointerArray);
    // Item j + i * Out.z = 3 (i = j = 1): A offset i * (stride of z) + j * (stride of w).
    EXPECT_EQ(q.offsets[6 + 3], 1u * 15 + 1 * 45);
    // The first block belongs to B, which is one matrix shared by the batch, so its offset stays
    // 0.
    EXPECT_EQ(q.offsets[3], 0u);
    EXPECT_EQ(q.offsets[12 + 3], 3u * 12);
    // 3 is not a single axis bit, so the permutation must be rejected while planning, before a
    // handle exists.
    const int32_t bad[] = {8, 4, 3, 1};
    try {
        planTransposeMatmul({4, 3, 1, 1}, {5, 3, 1, 1}, {4, 5, 1, 1}, false, bad, identity, 1);
        ADD_FAILURE() << "no throw";
    } catch (const nodra::util::exceptions::NodraDnnError& e) {
        EXPECT_STREQ(e.what(), "Unexpected perm value was passed.");
    }
}

TEST(CudaGemmPlan, BiasEpilogueConditionAndPointerArrayMathMode) {
    // The three plans differ in one respect each: the first meets the condition, the second has
    // beta 0.5 and the third has two batch items.
    const GemmPlan one = planGemm({6, 3, 1, 1}, {5, 3, 1, 1}, {6, 5, 1, 1}, 1, 1, false, false);
    const GemmPlan half = planGemm({6, 3, 1, 1}, {5, 3, 1, 1}, {6, 5, 1, 1}, 1, 0.5f, false, false);
    const GemmPlan batched = planGemm({6, 3, 2, 1}, {5, 3, 2, 1}, {6, 5, 1, 1}, 1, 1, false, false);
    // A row of C holds one value per output column, here 6. The epilogue adds the bias vector
    // unscaled, which is why beta has to be 1.
    EXPECT_TRUE(usesBiasEpilogue(one, {6, 1, 1, 1}));
    EXPECT_FALSE(usesBiasEpilogue(half, {6, 1, 1, 1}));  // broadcast copy, beta 0.5
    EXPECT_FALSE(usesBiasEpilogue(one, {6, 3, 1, 1}));   // a full C
    EXPECT_FALSE(usesBiasEpilogue(one, {1, 3, 1, 1}));   // a column
    EXPECT_FALSE(usesBiasEpilogue(one, {1, 1, 1, 1}));   // a scalar
    // The row has the right shape and beta is 1, but a batched plan still cannot take this path.
    EXPECT_FALSE(usesBiasEpilogue(batched, {6, 1, 1, 1}));
    // 14 items of 2 x 4 (offsets multiples of 8) and of 2 x 2 (offset 4).
    const GemmPlan eight = planGemm({4, 2, 7, 2}, {4, 2, 7, 2}, {4, 4, 1, 2}, 1, 0, false, false);
    // Here each matrix has 4 elements, so every second item starts at an odd multiple of 4.
    const GemmPlan four = planGemm({2, 2, 7, 2}, {2, 2, 7, 2}, {2, 2, 1, 2}, 1, 0, false, false);
    ASSERT_EQ(eight.mode, GemmMode::PointerArray);
    // The second argument is the element size in bytes. Offsets of 8 halves are multiples of 16
    // bytes and keep the default mode; offsets of 4 halves give only 8 bytes and need pedantic
    // math; offsets of 4 floats are 16 bytes again.
    EXPECT_EQ(pointerArrayMathMode(eight, 2), kCublasDefaultMath);
    EXPECT_EQ(pointerArrayMathMode(four, 2), kCublasPedanticMath);
    EXPECT_EQ(pointerArrayMathMode(four, 4), kCublasDefaultMath);
}

// The layouts and batch attributes LtCall sets, read back from the real cuBLASLt
// (host objects: no device needed).
TEST(CudaGemmPlan, LtLayoutsReadBackFromTheLibrary) {
    DeviceApi& api = cudaDeviceApi();
    // A is transposed here, so its stored shape (x 3, y 5) is M x K instead of K x M, and a layout
    // that ignored the flag would show up in the rows and columns.
    const GemmPlan p = planGemm({6, 3, 1, 1}, {3, 5, 1, 1}, {6, 5, 1, 1}, 1, 1, true, false);
    LtCall call(api);
    call.describe(p, kCublasLtEpilogueDefault, nullptr, kCudaR16F, p.ldc);
    // Fatal, because the queries below need layout objects that were really created.
    ASSERT_FALSE(call.failed());
    ASSERT_EQ(call.layouts().size(), 3u);
    // The order is B, A, output. cuBLASLt takes column-major matrices, so the row-major product is
    // computed as its transpose, with the operands exchanged and the output seen as n x m.
    const auto want = ltLayouts(p, kCudaR16F, p.ldc);
    // B: n x k, A (transposed): m x k, the output n x m.
    EXPECT_EQ(want[0].rows, 6u);
    EXPECT_EQ(want[0].cols, 5u);
    EXPECT_EQ(want[1].rows, 3u);
    EXPECT_EQ(want[1].cols, 5u);
    EXPECT_EQ(want[2].rows, 6u);
    EXPECT_EQ(want[2].cols, 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const LibraryObject layout = call.layouts()[i];
        // The variables start at values that differ from the expected ones, such as batch 0
        // against 1 and offset -1 against 0. The later queries ignore their status, so a failed
        // read appears as a wrong value.
        uint32_t type = 0;
        uint64_t rows = 0, cols = 0;
        int64_t ld = 0, offset = -1;
        int32_t batch = 0;
        size_t written = 0;
        // The size passed must fit the attribute's type: 32 bits for the type and batch count, 64
        // for the extents, leading dimension and offset.
        EXPECT_EQ(api.cublasLtMatrixLayoutGetAttribute(layout, kCublasLtMatrixLayoutType, &type,
                                                       sizeof type, &written),
                  0);
        EXPECT_EQ(type, uint32_t(kCudaR16F));
        api.cublasLtMatrixLayoutGetAttribute(layout, kCublasLtMatrixLayoutRows, &rows, sizeof rows,
                                             &written);
        api.cublasLtMatrixLayoutGetAttribute(layout, kCublasLtMatrixLayoutCols, &cols, sizeof cols,
                                             &written);
        api.cublasLtMatrixLayoutGetAttribute(layout, kCublasLtMatrixLayoutLd, &ld, sizeof ld,
                                             &written);
        api.cublasLtMatrixLayoutGetAttribute(layout, kCublasLtMatrixLayoutBatchCount, &batch,
                                             sizeof batch, &written);
        api.cublasLtMatrixLayoutGetAttribute(layout, kCublasLtMatrixLayoutStridedBatchOffset,
                                             &offset, sizeof offset, &written);
        EXPECT_EQ(rows, want[i].rows);
        EXPECT_EQ(cols, want[i].cols);
        EXPECT_EQ(ld, want[i].ld);
        EXPECT_EQ(batch, 1);
        EXPECT_EQ(offset, 0);
    }
    EXPECT_EQ(call.finish(), kCublasStatusSuccess);
}

template <typename T>
class CudaGemmTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
// Each typed test runs once per module. The bodies tell the two apart by sizeof(TypeParam), which
// is 4 for float and 2 for the half type.
TYPED_TEST_SUITE(CudaGemmTypes, ElementTypes);

// Values as the module holds them (half rounding in the FP16 module).

uint64_t countOf(const Dims& d) { return uint64_t(d[0]) * d[1] * d[2] * d[3]; }

template <typename T>
DnnMemoryRef memoryOf(FakeCudaModule<T>& device, const Dims& d) {
    // The fifth value is the element count, the product of the extents; it has to fit in an
    // int32_t.
    return device.memory(DimXYZW{int32_t(d[0]), int32_t(d[1]), int32_t(d[2]), int32_t(d[3]),
                                 int32_t(countOf(d)), 4});
}

// A case gives the shapes and scalars only; the operand values are generated while the case runs.
// Writing c as {0} zeroes all four extents, and c[0] is what the code tests.
struct GemmCase {
    const char* what;
    Dims out, a, b, c;  // c: {0, ...} for none
    bool transA, transB;
    float alpha, beta;
};

// out = alpha * op(A) * op(B) + beta * C with batch and C broadcasting, in double; the
// bound of each element is sum |alpha * a * b|.
void reference(const GemmCase& g, const std::vector<float>& a, const std::vector<float>& b,
               const std::vector<float>& c, std::vector<double>* out, std::vector<double>* bound) {
    const Dims& o = g.out;
    // K is the extent the product sums over: A's columns as stored, or its rows when A is
    // transposed.
    const uint32_t k = g.transA ? g.a[1] : g.a[0];
    out->assign(countOf(o), 0);
    bound->assign(countOf(o), 0);
    // Batch axes and the axes of C broadcast alike: extent 1 always reads entry 0.
    const auto pick = [](uint32_t extent, uint32_t i) { return extent == 1 ? 0 : i; };
    for (uint32_t w = 0; w < o[3]; ++w)
        for (uint32_t z = 0; z < o[2]; ++z)
            for (uint32_t y = 0; y < o[1]; ++y)
                for (uint32_t x = 0; x < o[0]; ++x) {
                    // Start of the batch item in A. For A of {5, 3, 3, 2} at w = 1, z = 2 this is
                    // (1 * 3 + 2) * 15 = 75; an operand without batch axes stays at 0.
                    const uint64_t ab =
                        (uint64_t(pick(g.a[3], w)) * g.a[2] + pick(g.a[2], z)) * g.a[0] * g.a[1];
                    const uint64_t bb =
                        (uint64_t(pick(g.b[3], w)) * g.b[2] + pick(g.b[2], z)) * g.b[0] * g.b[1];
                    double sum = 0, size = 0;
                    for (uint32_t l = 0; l < k; ++l) {
                        // The stride is the stored row length in both forms. Transposing only
                        // exchanges which of l and y selects the row.
                        const double u = a[ab + (g.transA ? uint64_t(l) * g.a[0] + y
                                                          : uint64_t(y) * g.a[0] + l)];
                        const double v = b[bb + (g.transB ? uint64_t(x) * g.b[0] + l
                                                          : uint64_t(l) * g.b[0] + x)];
                        sum += u * v;
                        // Summing magnitudes keeps the bound meaningful when positive and negative
                        // terms cancel and the sum itself is close to zero.
                        size += std::fabs(u * v);
                    }
                    const uint64_t i = ((uint64_t(w) * o[2] + z) * o[1] + y) * o[0] + x;
                    double value = g.alpha * sum;
                    // With beta 0 the contents of C are not read at all, neither for the value nor
                    // for the bound.
                    if (g.c[0] != 0 && g.beta != 0) {
                        const Dims& d = g.c;
                        // Each axis of C is picked separately, so a full matrix, a row, a column,
                        // a scalar and a batched C share this one formula.
                        const uint64_t ci =
                            ((uint64_t(pick(d[3], w)) * d[2] + pick(d[2], z)) * d[1] +
                             pick(d[1], y)) *
                                d[0] +
                            pick(d[0], x);
                        value += g.beta * c[ci];
                        // The magnitude of C counts as well, since adding it rounds in proportion
                        // to its size.
                        size += std::fabs(g.beta * c[ci]);
                    }
                    (*out)[i] = value;
                    (*bound)[i] = std::fabs(g.alpha) * size + 1e-30;
                }
}

TYPED_TEST(CudaGemmTypes, ProductsMatchTheDoubleReference) {
    // The shapes are chosen to reach the different execution paths: single products, strided
    // batches, the loop, pointer arrays and the bias epilogue. The degenerate extents M = 1 and N
    // = 1 and a long sum over 4096 terms are included.
    const GemmCase cases[] = {
        {"plain", {7, 5, 1, 1}, {9, 5, 1, 1}, {7, 9, 1, 1}, {0}, false, false, 1, 0},
        {"trans A", {7, 5, 1, 1}, {5, 9, 1, 1}, {7, 9, 1, 1}, {0}, true, false, 1, 0},
        {"trans B", {7, 5, 1, 1}, {9, 5, 1, 1}, {9, 7, 1, 1}, {0}, false, true, 0.5f, 0},
        {"trans both", {7, 5, 1, 1}, {5, 9, 1, 1}, {9, 7, 1, 1}, {0}, true, true, 2, 0},
        {"C full", {7, 5, 1, 1}, {9, 5, 1, 1}, {7, 9, 1, 1}, {7, 5, 1, 1}, false, false, 1, 0.5f},
        {"C row epilogue",
         {7, 5, 1, 1},
         {9, 5, 1, 1},
         {7, 9, 1, 1},
         {7, 1, 1, 1},
         false,
         false,
         1.5f,
         1},
        {"C row beta 0.5",
         {7, 5, 1, 1},
         {9, 5, 1, 1},
         {7, 9, 1, 1},
         {7, 1, 1, 1},
         false,
         false,
         1,
         0.5f},
        {"C column", {7, 5, 1, 1}, {9, 5, 1, 1}, {7, 9, 1, 1}, {1, 5, 1, 1}, false, false, 1, 1},
        {"C scalar", {7, 5, 1, 1}, {9, 5, 1, 1}, {7, 9, 1, 1}, {1, 1, 1, 1}, false, false, 1, 2},
        {"C with beta 0 ignored",
         {7, 5, 1, 1},
         {9, 5, 1, 1},
         {7, 9, 1, 1},
         {7, 5, 1, 1},
         false,
         false,
         1,
         0},
        {"C of the batch",
         {4, 3, 3, 2},
         {5, 3, 3, 2},
         {4, 5, 1, 1},
         {4, 3, 3, 2},
         false,
         false,
         1,
         1},
        {"strided, B shared", {4, 3, 3, 2}, {5, 3, 3, 2}, {4, 5, 1, 1}, {0}, false, false, 1, 0},
        {"strided, A shared", {4, 3, 3, 1}, {5, 3, 1, 1}, {4, 5, 3, 1}, {0}, false, true, 1, 0},
        {"loop of 6", {4, 3, 3, 2}, {5, 3, 3, 2}, {4, 5, 1, 2}, {4, 1, 1, 1}, false, false, 1, 1},
        {"pointer arrays of 14",
         {4, 2, 7, 2},
         {5, 2, 7, 2},
         {4, 5, 1, 2},
         {1, 1, 1, 1},
         true,
         false,
         1,
         1},
        {"M of 1", {7, 1, 1, 1}, {9, 1, 1, 1}, {7, 9, 1, 1}, {0}, false, false, 1, 0},
        {"N of 1", {1, 5, 1, 1}, {9, 5, 1, 1}, {1, 9, 1, 1}, {0}, false, false, 1, 0},
        {"K of 4096",
         {3, 2, 1, 1},
         {4096, 2, 1, 1},
         {3, 4096, 1, 1},
         {3, 1, 1, 1},
         false,
         false,
         1,
         1},
    };
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // A relative tolerance, multiplied by each element's bound. One half rounding is already about
    // 5e-4 relative, so the FP16 module gets 1e-2.
    const double tolerance = sizeof(TypeParam) == 4 ? 1e-4 : 1e-2;
    // Advances three times per case, also when C is absent, so every operand draws its own values.
    uint32_t seed = 1;
    for (const GemmCase& g : cases) {
        SCOPED_TRACE(g.what);
        // The reference must start from the rounded values; otherwise the rounding of the inputs
        // would be counted as an error of the product.
        const std::vector<float> a =
            heldByModule<TypeParam>(randomFloats(countOf(g.a), seed++, -1, 1));
        const std::vector<float> b =
            heldByModule<TypeParam>(randomFloats(countOf(g.b), seed++, -1, 1));
        const std::vector<float> c =
            heldByModule<TypeParam>(randomFloats(g.c[0] != 0 ? countOf(g.c) : 0, seed++, -1, 1));
        const DnnMemoryRef am = memoryOf(device, g.a), bm = memoryOf(device, g.b);
        const DnnMemoryRef out = memoryOf(device, g.out);
        // Left empty when the case has no C; that empty reference is what tells the module so.
        DnnMemoryRef cm;
        module.uploadMemory(am, a.data(), a.size());
        module.uploadMemory(bm, b.data(), b.size());
        if (g.c[0] != 0) {
            cm = memoryOf(device, g.c);
            module.uploadMemory(cm, c.data(), c.size());
        }
        // Stale output contents must not take part.
        const std::vector<float> stale(countOf(g.out), 1000);
        module.uploadMemory(out, stale.data(), stale.size());
        const DnnHandleRef handle =
            module.createGemmHandle(out, am, bm, cm, g.alpha, g.beta, g.transA, g.transB);
        EXPECT_TRUE(module.updateGemmHandle(handle, out, am, bm, cm));
        // Cleared after the handle is made, so the names recorded below come from runGemm alone.
        device.fake.clearCalls();
        module.runGemm(handle);
        // cuBLASLt: the bias epilogue, and the FP16 module's single products.
        const GemmPlan plan = planGemm(g.out, g.a, g.b, g.alpha, g.beta, g.transA, g.transB);
        // The shape test must come first: without a C there is no shape for usesBiasEpilogue to
        // judge.
        const bool epilogue = g.c[0] != 0 && usesBiasEpilogue(plan, g.c);
        // The float module uses cuBLASLt for the epilogue only. The FP16 module uses it for each
        // Loop plan too, which includes the small batch of the "loop of 6" case.
        EXPECT_EQ(!device.fake.callNames("cublasLtMatmul").empty(),
                  epilogue || (sizeof(TypeParam) == 2 && plan.mode == GemmMode::Loop));
        if (epilogue) {
            EXPECT_EQ(device.fake.lastMatmul().epilogue, kCublasLtEpilogueBias);
        }
        // Sized from the output shape, which is also the length of the reference and of its
        // bounds.
        std::vector<float> got(countOf(g.out));
        module.downloadMemory(got.data(), out, got.size());
        std::vector<double> want, bound;
        reference(g, a, b, c, &want, &bound);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], tolerance * bound[i]) << i;
        module.destroyHandle(handle);
    }
    // Every case destroyed its handle, so none may remain registered.
    EXPECT_EQ(module.handleCount(), 0u);
}

TYPED_TEST(CudaGemmTypes, BetaWithoutCActsAsZero) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const Dims o = {2, 2, 1, 1};
    const DnnMemoryRef a = memoryOf(device, o), b = memoryOf(device, o), out = memoryOf(device, o);
    // A is the identity, so the product is B itself. If beta 1 were applied to the old output, the
    // first element would read 51 instead of 1.
    const std::vector<float> one = {1, 0, 0, 1}, x = {1, 2, 3, 4}, stale = {50, 50, 50, 50};
    module.uploadMemory(a, one.data(), 4);
    module.uploadMemory(b, x.data(), 4);
    module.uploadMemory(out, stale.data(), 4);
    const DnnHandleRef handle =
        module.createGemmHandle(out, a, b, DnnMemoryRef(), 1, 1, false, false);
    module.runGemm(handle);
    std::vector<float> got(4);
    module.downloadMemory(got.data(), out, 4);
    // Small integers are exact in both element types, so no tolerance is needed.
    EXPECT_EQ(got, x);
}

TYPED_TEST(CudaGemmTypes, HalfPointerArraysSwitchToPedanticMathForOffsetFour) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // Width 4 gives output items of 4 * 2 = 8 elements, 16 bytes in half; width 2 gives 4
    // elements, only 8 bytes.
    for (const uint32_t width : {4u, 2u}) {
        SCOPED_TRACE(width);
        // The batch of 7 x 2 = 14 items with B lacking the z axis is what forces pointer arrays.
        const Dims o = {width, 2, 7, 2}, a = {width, 2, 7, 2}, b = {width, width, 1, 2};
        const DnnMemoryRef am = memoryOf(device, a), bm = memoryOf(device, b);
        const DnnMemoryRef out = memoryOf(device, o);
        // Constant operands make each output element width * 0.5 * 0.25, that is 0.5 for width 4
        // and 0.25 for width 2, both exact in half.
        const std::vector<float> av(countOf(a), 0.5f), bv(countOf(b), 0.25f);
        module.uploadMemory(am, av.data(), av.size());
        module.uploadMemory(bm, bv.data(), bv.size());
        const DnnHandleRef handle = module.createGemmHandle(out, am, bm, {}, 1, 0, false, false);
        device.fake.clearCalls();
        // The count is taken before the run and compared relatively, so the check does not depend
        // on clearCalls emptying this list.
        const size_t before = device.fake.gemmMathModes().size();
        module.runGemm(handle);
        const std::vector<int> modes = device.fake.gemmMathModes();
        // One new entry means that a single library call served all 14 items. It is fatal because
        // back() is read next.
        ASSERT_EQ(modes.size(), before + 1);
        const bool pedantic = sizeof(TypeParam) == 2 && width == 2;
        EXPECT_EQ(modes.back(), pedantic ? kCublasPedanticMath : kCublasDefaultMath);
        // The default path must leave the mode alone. The pedantic path makes exactly two calls,
        // which leaves room for one switch before the product and one back after it.
        EXPECT_EQ(device.fake.callNames("cublasSetMathMode").size(), pedantic ? 2u : 0u);
        EXPECT_EQ(
            device.fake
                .callNames(sizeof(TypeParam) == 2 ? "cublasHgemmBatched" : "cublasSgemmBatched")
                .size(),
            1u);
        std::vector<float> got(countOf(o));
        module.downloadMemory(got.data(), out, got.size());
        for (const float v : got) EXPECT_EQ(v, 0.125f * float(width));
        module.destroyHandle(handle);
    }
}

// The bias epilogue asks the heuristic once per handle (4 MiB, in-place reduction),
// every cuBLASLt object and workspace of a run is released, and a failing cuBLAS or
// cuBLASLt call raises "cuBLAS failure(...)".
TYPED_TEST(CudaGemmTypes, HeuristicOnceCleanUpAndFailures) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const Dims o = {6, 3, 1, 1}, a = {5, 3, 1, 1}, b = {6, 5, 1, 1}, c = {6, 1, 1, 1};
    const DnnMemoryRef am = memoryOf(device, a), bm = memoryOf(device, b);
    const DnnMemoryRef cm = memoryOf(device, c), out = memoryOf(device, o);
    // Counted before any handle exists and compared while handles are still alive, so neither a
    // run nor a handle may keep a library object.
    const size_t objects = device.fake.liveObjects();
    const DnnHandleRef bias = module.createGemmHandle(out, am, bm, cm, 1, 1, false, false);
    device.fake.clearCalls();
    // The second run has to reuse the algorithm found by the first: one heuristic query but two
    // products are expected below.
    module.runGemm(bias);
    module.runGemm(bias);
    EXPECT_EQ(device.fake.callNames("cublasLtMatmulAlgoGetHeuristic").size(), 1u);
    size_t matmuls = 0;
    // Names are compared exactly, so that cublasLtMatmulAlgoGetHeuristic is not counted as a
    // product.
    for (const std::string& name : device.fake.callNames("cublasLtMatmul"))
        matmuls += name == "cublasLtMatmul" ? 1 : 0;
    EXPECT_EQ(matmuls, 2u);
    const auto preferences = device.fake.preferences();
    ASSERT_FALSE(preferences.empty());
    // 4 * 1024 * 1024 bytes, the 4 MiB limit.
    EXPECT_EQ(preferences.back().maxWorkspace, 4194304u);
    EXPECT_EQ(preferences.back().reductionMask, 2u);
    EXPECT_EQ(device.fake.liveObjects(), objects);
    // The plain product: the FP16 module's single cuBLASLt product with a workspace of
    // the heuristic's size for the call.
    const DnnHandleRef plain = module.createGemmHandle(out, am, bm, {}, 1, 0, false, false);
    // Taken after the handle was created, so the comparison isolates what the run allocates: its
    // workspace must be gone when runGemm returns.
    const size_t allocations = device.fake.liveAllocations();
    module.runGemm(plain);
    EXPECT_EQ(device.fake.liveObjects(), objects);
    EXPECT_EQ(device.fake.liveAllocations(), allocations);
    // The same plan reaches different libraries in the two modules, yet both failures must end in
    // the same message.
    const std::string product = sizeof(TypeParam) == 2 ? "cublasLtMatmul" : "cublasSgemm";
    // Status 7 is CUBLAS_STATUS_INVALID_VALUE, the name expected in the text.
    device.fake.failCall(product, 7);
    try {
        module.runGemm(plain);
        ADD_FAILURE() << "no throw";
    } catch (const nodra::util::exceptions::NodraDnnError& e) {
        EXPECT_STREQ(e.what(), "cuBLAS failure(CUBLAS_STATUS_INVALID_VALUE)");
    }
    // Clears the injected failure again. The counts below then show that leaving runGemm by an
    // exception released the layouts and the workspace too.
    device.fake.failCall(product, 0);
    EXPECT_EQ(device.fake.liveObjects(), objects);
    EXPECT_EQ(device.fake.liveAllocations(), allocations);
}

// The transposed form (reached by no engine layer yet): A stored K x M read through
// permA {8, 4, 1, 2}, with and without a bias row, over a batch of 2 whose A items
// come from A's w axis.
TYPED_TEST(CudaGemmTypes, TransposedMatmulRuns) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const uint32_t m = 3, n = 4, k = 5, items = 2;
    const int32_t permA[] = {8, 4, 1, 2}, permB[] = {8, 4, 2, 1};
    // A has x = M and y = K, the reverse of a plain left operand, and its two items lie along w. B
    // has no batch axis and serves both items.
    const Dims a = {m, k, 1, items}, b = {n, k, 1, 1}, o = {n, m, 1, items}, c = {n, 1, 1, 1};
    const std::vector<float> av = heldByModule<TypeParam>(randomFloats(countOf(a), 41, -1, 1));
    const std::vector<float> bv = heldByModule<TypeParam>(randomFloats(countOf(b), 42, -1, 1));
    const std::vector<float> cv = heldByModule<TypeParam>(randomFloats(n, 43, -1, 1));
    for (const bool bias : {false, true}) {
        SCOPED_TRACE(bias);
        const DnnMemoryRef am = memoryOf(device, a), bm = memoryOf(device, b);
        const DnnMemoryRef out = memoryOf(device, o);
        DnnMemoryRef cm;
        module.uploadMemory(am, av.data(), av.size());
        module.uploadMemory(bm, bv.data(), bv.size());
        if (bias) {
            cm = memoryOf(device, c);
            module.uploadMemory(cm, cv.data(), cv.size());
        }
        // The last argument is alpha, here 2. There is no beta parameter: whether a bias memory is
        // given decides if one is added.
        const DnnHandleRef handle =
            module.createTransposeMatmulHandle(out, am, bm, cm, permA, permB, 2);
        // Handles of the transposed form are updated and run through the same methods as plain
        // Gemm handles.
        EXPECT_TRUE(module.updateGemmHandle(handle, out, am, bm, cm));
        module.runGemm(handle);
        std::vector<float> got(countOf(o));
        module.downloadMemory(got.data(), out, got.size());
        const double tolerance = sizeof(TypeParam) == 4 ? 1e-5 : 1e-2;
        // For q = 1, i = 2 and l = 4 the index into A is 1 * 15 + 4 * 3 + 2 = 29, the last of its
        // 30 values. The index into B does not depend on q.
        for (uint32_t q = 0; q < items; ++q)
            for (uint32_t i = 0; i < m; ++i)
                for (uint32_t j = 0; j < n; ++j) {
                    double want = 0;
                    for (uint32_t l = 0; l < k; ++l)
                        want += double(av[q * m * k + l * m + i]) * bv[l * n + j];
                    // Alpha scales the product only. The bias has one value per column j and is
                    // the same for every row and item.
                    want = 2 * want + (bias ? cv[j] : 0);
                    // The operands lie in [-1, 1], so a doubled sum of k = 5 products is at most
                    // 10 in size. The allowed error is therefore 1e-4 for float and 0.1 for half.
                    EXPECT_NEAR(got[(q * m + i) * n + j], want, tolerance * 2 * k) << q << i << j;
                }
        module.destroyHandle(handle);
    }
}

TYPED_TEST(CudaGemmTypes, UndefinedModeAndUpdates) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const Dims o = {2, 2, 1, 1};
    const DnnMemoryRef a = memoryOf(device, o), b = memoryOf(device, o), out = memoryOf(device, o);
    // Built by hand because createGemmHandle plans a mode from the shapes; a default GemmPlan is
    // how the undefined mode can be reached.
    auto undefined = std::make_shared<GemmHandle>(device.fake, GemmPlan{});
    // The binding order is output, A, B, C, with an empty reference for the absent C.
    undefined->template bind<TypeParam>({out, a, b, DnnMemoryRef()});
    const DnnHandleRef bad = module.registerHandle(undefined);
    try {
        module.runGemm(bad);
        ADD_FAILURE() << "no throw";
    } catch (const nodra::util::exceptions::NodraInvalidState& e) {
        // This is NodraInvalidState, not the NodraDnnError raised for failing library calls, so a
        // caller must handle the two separately.
        EXPECT_STREQ(e.what(), "inst->used_func_type is undefined.");
    }
    const DnnHandleRef handle = module.createGemmHandle(out, a, b, {}, 1, 0, false, false);
    EXPECT_TRUE(module.updateGemmHandle(handle, out, a, b, {}));
    // A and B have equal shapes here, so an update that compared shapes alone would wrongly accept
    // the exchange.
    EXPECT_FALSE(module.updateGemmHandle(handle, out, b, a, {}));
    // A handle created without C does not accept one later, even of a fitting shape.
    EXPECT_FALSE(module.updateGemmHandle(handle, out, a, b, a));
    // The element count stays 4 and only the extents change, which is enough to make the planned
    // product stale.
    module.reshapeMemory(a, DimXYZW{4, 1, 1, 1, 4, 1}, false);
    EXPECT_FALSE(module.updateGemmHandle(handle, out, a, b, {}));
    module.destroyHandle(handle);
    // A destroyed handle is answered with false and not with an exception, so callers can use the
    // update as a test before running.
    EXPECT_FALSE(module.updateGemmHandle(handle, out, a, b, {}));
}
#else
TEST(CudaGemm, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_gemm_test
