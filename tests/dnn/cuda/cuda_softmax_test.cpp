// Softmax and log-softmax: the kernels through the host launchers (per-thread and
// per-row prepare passes, the 32- and 64-bit index forms, in place, the special
// rows) against a double reference in both element types, and the Softmax group of
// the module on the fake device (row geometry, workspace, NHWC input, in place,
// update answers and refusals).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/softmax.h"
#include "dnn/cuda/ops/softmax.h"
#endif

namespace cuda_softmax_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Softmax over [outer, D, inner] in double.
std::vector<double> reference(const std::vector<double>& x, uint64_t D, uint64_t inner, bool log) {
    // The size of x must be a multiple of D * inner, and neither may be 0, because the outer count
    // is found by division.
    std::vector<double> y(x.size());
    const uint64_t outer = x.size() / (D * inner);
    for (uint64_t o = 0; o < outer; ++o) {
        for (uint64_t i = 0; i < inner; ++i) {
            // A row's elements lie inner apart. With D 2 and inner 3, the row at o 1, i 2 starts
            // at 1 * 2 * 3 + 2 = 8 and holds elements 8 and 11.
            const uint64_t base = o * D * inner + i;
            // Subtracting the row's maximum keeps each exponential of a finite row at or below 1
            // and the sum between 1 and D. Without it, inputs near 1e4 would overflow even in
            // double.
            double m = -kInf;
            for (uint64_t k = 0; k < D; ++k) m = std::fmax(m, x[base + k * inner]);
            double sum = 0;
            for (uint64_t k = 0; k < D; ++k) sum += std::exp(x[base + k * inner] - m);
            for (uint64_t k = 0; k < D; ++k) {
                const double s = x[base + k * inner] - m;
                // The log form avoids taking the logarithm of the quotient. In a row of 0 and 1000
                // the first quotient underflows to 0, whose logarithm is -inf, while s - log(sum)
                // gives -1000.
                y[base + k * inner] = log ? s - std::log(sum) : std::exp(s) / sum;
            }
        }
    }
    return y;
}

// Runs the launcher on `values` (rounded to E) and compares with the reference
// within `relative` x the row's sum of |x| (at least 1).
template <typename E>
void checkSoftmax(std::vector<double> values, uint64_t D, uint64_t inner, int log, double relative,
                  uint64_t wideFrom = kSoftmaxWideFrom, bool inPlace = false) {
    std::vector<E> x(values.size());
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = fromDouble<E>(values[i]);
        // The rounded value is written back so that the reference starts from exactly what the
        // kernel receives. Otherwise the rounding of the input to E would count as kernel error.
        values[i] = toDouble(x[i]);
    }
    const uint64_t n = x.size(), rows = n / D;
    // The prepare pass gets two elements of statistics per row. y has one extra element, preset to
    // 7, to catch a write past n.
    std::vector<E> stats(2 * rows), y(n + 1, fromDouble<E>(7.0));
    // In place, input and output are the same buffer, so x no longer holds the input after the
    // launch; the reference works from values for that reason. There is no guard element in this
    // mode.
    E* out = inPlace ? x.data() : y.data();
    ASSERT_EQ(launchSoftmax(n, x.data(), inner, D, 32, stats.data(), out, log, wideFrom),
              cudaSuccess);
    if (!inPlace) {
        EXPECT_EQ(toDouble(y[n]), 7.0) << "written past n";
    }
    const std::vector<double> want = reference(values, D, inner, log != 0);
    std::vector<double> scales(rows, 1.0);  // per row (outer * inner + inner index)
    // i / (D * inner) is the outer index and i % inner the inner one. With D 2 and inner 3,
    // element 11 belongs to row 1 * 3 + 2 = 5. Since the scales start at 1, a row of zeros still
    // has a usable tolerance.
    for (uint64_t i = 0; i < n; ++i)
        scales[i / (D * inner) * inner + i % inner] += std::fabs(values[i]);
    for (uint64_t i = 0; i < n; ++i) {
        const double scale = scales[i / (D * inner) * inner + i % inner];
        ASSERT_NEAR(toDouble(out[i]), want[i], relative * scale) << "element " << i;
    }
}

template <typename E>
void checkShapes(double relative) {
    // Axis lengths 31, 32 and 33 lie around the 32 that checkSoftmax hands to the launcher. The
    // list also has an axis of one, long axes, and inner sizes above 1, where a row is not
    // contiguous.
    const struct {
        uint64_t outer, D, inner;
    } shapes[] = {{4, 1, 3},  {2, 5, 1},   {3, 31, 2},   {2, 32, 1},
                  {2, 33, 3}, {3, 500, 1}, {1, 5000, 1}, {2, 40, 7}};
    // The seed advances for each shape and log setting, so the runs use different but repeatable
    // values.
    uint32_t seed = 11;
    for (const auto& s : shapes) {
        for (const int log : {0, 1}) {
            SCOPED_TRACE(::testing::Message()
                         << s.outer << "x" << s.D << "x" << s.inner << (log ? " log" : ""));
            const size_t n = s.outer * s.D * s.inner;
            std::vector<double> values(n);
            std::mt19937 random(seed++);
            std::uniform_real_distribution<double> uniform(-8, 8);
            for (double& v : values) v = uniform(random);
            checkSoftmax<E>(values, s.D, s.inner, log, relative);
            // The 64-bit index kernels (reached by lowering the switch-over count) and
            // in place, on one shape of each prepare pass.
            if (s.D == 5 || s.D == 33) {
                checkSoftmax<E>(values, s.D, s.inner, log, relative, 0);
                // The switch-over count is passed at its default because the in-place flag comes
                // after it.
                checkSoftmax<E>(values, s.D, s.inner, log, relative, kSoftmaxWideFrom, true);
            }
            // Rows of mean 1e4 and spread 1e-2 stay finite and accurate.
            for (double& v : values) v = 1e4 + v / 800;
            // exp(1e4) overflows, so an unshifted softmax would divide infinity by infinity and
            // give NaN. In half, neighbouring values near 1e4 are 8 apart, so the whole row rounds
            // to 10000 and the expected softmax is 1 / D; in float the spread survives.
            checkSoftmax<E>(values, s.D, s.inner, log, relative);
        }
    }
}

// The tolerances follow the precision of the types: float epsilon is about 1.2e-7, half epsilon
// about 9.8e-4, so half needs a far wider bound.
TEST(CudaSoftmaxKernels, BothPassesAgainstADoubleReference) {
    checkShapes<float>(1e-5);
    checkShapes<__half>(1e-2);
}

// The thread count is rounded up from D, 33 to 64 and 500 to 512, and stays at 512 for longer axes
// such as 5000.
TEST(CudaSoftmaxKernels, PrepareBlockOfTheAxis) {
    const struct {
        uint64_t D;
        unsigned threads;
    } cases[] = {{32, 32}, {33, 64}, {64, 64}, {500, 512}, {511, 512}, {512, 512}, {5000, 512}};
    for (const auto& c : cases) EXPECT_EQ(rowBlockThreads(c.D, 32), c.threads) << c.D;
}

// Rows of -inf give what the CPU layer gives: softmax 1 / D, log-softmax -inf; a
// row with +inf or NaN is NaN; one finite element among -inf takes everything; an
// axis of 1 gives 1 and 0. Each in both prepare passes (D 3 and D 40).
template <typename E>
void checkSpecialRows() {
    for (const uint64_t D : {uint64_t{3}, uint64_t{40}}) {
        for (const int log : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "D " << D << (log ? " log" : ""));
            // Four contiguous rows of D start at 0.5. Row 0 becomes -inf throughout, row 1 gets
            // +inf at index 1, row 2 gets NaN at index 2, and row 3 keeps 0.5 at index 0 among
            // -inf. D must be at least 3 for the NaN to be placed.
            std::vector<E> x(4 * D, fromDouble<E>(0.5));
            for (uint64_t k = 0; k < D; ++k) {
                x[k] = fromDouble<E>(-kInf);
                if (k == 1) x[D + k] = fromDouble<E>(kInf);
                if (k == 2) x[2 * D + k] = fromDouble<E>(std::nan(""));
                if (k != 0) x[3 * D + k] = fromDouble<E>(-kInf);
            }
            std::vector<E> stats(8), y(4 * D);
            ASSERT_EQ(launchSoftmax(4 * D, x.data(), 1, D, 32, stats.data(), y.data(), log),
                      cudaSuccess);
            // 1 / D is rounded through E, because neither 1 / 3 nor 1 / 40 is exact in binary.
            const double uniform = toDouble(fromDouble<E>(1.0 / double(D)));
            for (uint64_t k = 0; k < D; ++k) {
                EXPECT_TRUE(sameSpecial(toDouble(y[k]), log ? -kInf : uniform)) << k;
                // The single +inf or NaN must spread over its whole row, including the elements
                // that were 0.5.
                EXPECT_TRUE(std::isnan(toDouble(y[D + k]))) << k;
                EXPECT_TRUE(std::isnan(toDouble(y[2 * D + k]))) << k;
                EXPECT_TRUE(sameSpecial(toDouble(y[3 * D + k]),
                                        k == 0 ? (log ? 0.0 : 1.0) : (log ? -kInf : 0.0)))
                    << k;
            }
        }
    }
    // Two rows of one element. The result must not depend on the value: exp(-1e4) alone underflows
    // to 0, yet the softmax is still 1 and its logarithm 0.
    std::vector<E> one = {fromDouble<E>(3.0), fromDouble<E>(-1e4)}, stats(4), y(2);
    for (const int log : {0, 1}) {
        ASSERT_EQ(launchSoftmax(2, one.data(), 1, 1, 32, stats.data(), y.data(), log), cudaSuccess);
        EXPECT_TRUE(sameSpecial(toDouble(y[0]), log ? 0.0 : 1.0));
        EXPECT_TRUE(sameSpecial(toDouble(y[1]), log ? 0.0 : 1.0));
    }
    // Nothing to do for no elements or an empty axis.
    EXPECT_EQ(launchSoftmax(0, one.data(), 1, 0, 32, stats.data(), y.data(), 0), cudaSuccess);
}

TEST(CudaSoftmaxKernels, SpecialRows) {
    checkSpecialRows<float>();
    checkSpecialRows<__half>();
}

TEST(CudaSoftmax, RowGeometry) {
    // Bits 1, 2, 4 and 8 select W, H, C and N. Without legacy, extent is that dimension and inner
    // the product of the dimensions inside it: bit 4 gives 3 and 5 * 4 = 20. With legacy, the
    // selected dimension and those inside it are flattened into one row: bit 4 gives 60 and inner
    // 1.
    const std::array<uint32_t, 4> dims = {5, 4, 3, 2};  // W, H, C, N of 2x3x4x5
    const struct {
        int32_t bit;
        bool legacy;
        uint64_t extent, inner;
    } cases[] = {{1, false, 5, 1}, {1, true, 5, 1},   {2, false, 4, 5}, {4, false, 3, 20},
                 {4, true, 60, 1}, {8, false, 2, 60}, {8, true, 120, 1}};
    for (const auto& c : cases) {
        const SoftmaxRows rows = softmaxRows(dims, c.bit, c.legacy);
        EXPECT_EQ(rows.extent, c.extent) << c.bit << c.legacy;
        EXPECT_EQ(rows.inner, c.inner) << c.bit << c.legacy;
    }
    for (const int32_t bit : {1, 2, 4, 8}) EXPECT_TRUE(isSoftmaxAxis(bit));
    // An axis is one bit out of four: 3 sets two bits and 16 lies beyond N.
    for (const int32_t bit : {0, 3, 16, -1}) EXPECT_FALSE(isSoftmaxAxis(bit));
}

template <typename T>
class CudaSoftmaxTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaSoftmaxTypes, ElementTypes);

TYPED_TEST(CudaSoftmaxTypes, RunsOnNchwNhwcAndInPlace) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape{5, 4, 3, 2, 120, 4};
    const DnnShapeDescriptor record{0, shape};
    std::vector<float> values(120);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-4, 4);
    for (float& v : values) v = uniform(random);
    // The module is given the float values, but the half module computes on rounded ones, so the
    // reference input is rounded the same way when the element has two bytes.
    std::vector<double> rounded(values.begin(), values.end());
    if (sizeof(TypeParam) == 2)
        for (double& v : rounded) v = toDouble(fromDouble<__half>(v));
    const double tolerance = sizeof(TypeParam) == 4 ? 1e-6 : 4e-3;
    const struct {
        int32_t mode, bit;
        bool legacy;
        uint64_t extent, inner;
    } cases[] = {
        {0, 1, false, 5, 1}, {1, 4, true, 60, 1}, {0, 4, false, 3, 20}, {1, 8, false, 2, 60}};
    // Mode 0 is softmax and mode 1 log-softmax, as the reference call below shows. The legacy case
    // makes rows of 60 out of C, H and W.
    for (const auto& c : cases) {
        for (const int placement : {0, 1, 2}) {  // NCHW input, NHWC input, in place
            SCOPED_TRACE(::testing::Message() << "bit " << c.bit << " legacy " << c.legacy
                                              << " placement " << placement);
            EXPECT_TRUE(module.isSoftmaxSupported(&record, &record, c.mode, c.bit, c.legacy));
            const DnnMemoryRef in = device.memory(shape), out = device.memory(shape);
            module.uploadMemory(placement == 2 ? out : in, values.data(), values.size());
            if (placement == 1) module.lockMemory(in)->convertLayout();
            // The in-place pass also starts from NHWC data, so it covers the return to NCHW within
            // a single memory.
            if (placement == 2) module.lockMemory(out)->convertLayout();
            // An empty input reference asks for in-place work, with out holding the input as well.
            const DnnMemoryRef input = placement == 2 ? DnnMemoryRef() : in;
            const DnnHandleRef handle =
                module.createSoftmaxHandle(out, input, c.mode, c.bit, c.legacy);
            const auto held = CudaModuleBase::lockHandle<SoftmaxHandle>(handle);
            EXPECT_EQ(held->rows.extent, c.extent);
            EXPECT_EQ(held->rows.inner, c.inner);
            // Rows times two elements: an extent of 5 leaves 24 rows, which is 192 bytes in float
            // and 96 in half.
            EXPECT_EQ(held->statsBytes, 120 / c.extent * 2 * sizeof(TypeParam));
            EXPECT_TRUE(module.updateSoftmaxHandle(handle, out, input));
            // A handle made for a separate input must not be updated to in place, nor the other
            // way round.
            EXPECT_FALSE(
                module.updateSoftmaxHandle(handle, out, placement == 2 ? in : DnnMemoryRef()));
            module.runSoftmax(handle);
            // The update is repeated because the run leaves out in NCHW, even where it started as
            // NHWC, and the handle must still be accepted.
            EXPECT_TRUE(module.updateSoftmaxHandle(handle, out, input));
            EXPECT_EQ(module.lockMemory(out)->layout(), kLayoutNchw);
            std::vector<float> got(120);
            module.downloadMemory(got.data(), out, got.size());
            const std::vector<double> want = reference(rounded, c.extent, c.inner, c.mode == 1);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], want[i], tolerance * (1 + std::fabs(want[i]))) << i;
            module.destroyHandle(handle);
        }
    }
    // Workspace: 8 bytes per row in the float module, 4 in the half one.
    const DnnHandleRef handle =
        module.createSoftmaxHandle(device.memory(shape), DnnMemoryRef(), 0, 1, false);
    EXPECT_EQ(CudaModuleBase::lockHandle<SoftmaxHandle>(handle)->statsBytes,
              24 * (sizeof(TypeParam) == 4 ? 8u : 4u));
    for (const int32_t bit : {0, 3, 16})
        EXPECT_FALSE(module.isSoftmaxSupported(&record, &record, 0, bit, false)) << bit;
    // The axis bit is valid here, so the refusal comes from mode 2, which is neither softmax nor
    // log-softmax.
    EXPECT_FALSE(module.isSoftmaxSupported(&record, &record, 2, 1, false));
}
#else
TEST(CudaSoftmax, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_softmax_test
