// The cast kernels through the host launchers (float and __half) against the engine's
// CPU cast (the conversion of a floating-point tensor) on random and special values,
// bit for bit, and the Cast group on the fake device: runs on NCHW and NHWC
// memories, the update answers and the refusal of the codes outside the nine targets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/cast.h"
#include "support/cast_reference.h"
#endif

namespace cuda_cast_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The first nine codes are judged by the CPU cast and the last two by plain rounding. The kernel
// sweep and the support query both walk this list, so a code added here needs a reference in the
// sweep and must not appear in either list of refused codes.
const int32_t kTargets[] = {kCastUint8,  kCastInt8,  kCastUint16, kCastInt16,
                            kCastInt32,  kCastInt64, kCastBool,   kCastUint32,
                            kCastUint64, kCastFloat, kCastFloat16};

// The expectation starts from the value the kernel really reads: each input is rounded to E, then
// read back as a double. The wanted result is rounded to E as well, so 7e4 is already infinite
// before the half build casts it.
template <typename E>
void checkAgainstReference() {
    std::mt19937 random(108);
    std::uniform_real_distribution<double> wide(-1e5, 1e5), huge(-1e20, 1e20), small(-300, 300);
    // Values on both sides of the integer limits: 3e9 is past int32 but inside uint32, 5e9 is past
    // both, 1e19 is past int64 but inside uint64, and 1e20 is past every integer target. 65504 is
    // the largest finite half, and 1e-45 survives as a float subnormal but becomes 0 in half
    // precision.
    std::vector<double> inputs = {0.0,  -0.0,  1.9,  -1.9,  200.7, -129.5,  3e9,     -3e9, 300.9,
                                  1e10, 4e4,   -4e4, 7e4,   6e4,   5e9,     1e19,    1e20, -1,
                                  kInf, -kInf, kNan, 1e-45, 65504, 32767.5, -32768.5};
    // Three ranges in turn. In the half build nearly all the huge draws and about a third of the
    // wide ones become infinite, so the small range is what keeps finite fractions there.
    for (int i = 0; i < 2000; ++i)
        inputs.push_back(i % 3 == 0 ? huge(random) : i % 3 == 1 ? wide(random) : small(random));
    std::vector<E> x;
    for (const double v : inputs) x.push_back(fromDouble<E>(v));
    for (const int32_t target : kTargets) {
        SCOPED_TRACE(target);
        // The fill of 7 makes an element the kernel skips show up as a mismatch for nearly every
        // input.
        std::vector<E> y(x.size(), fromDouble<E>(7));
        ASSERT_EQ(launchCastForward(x.size(), y.data(), x.data(), target), cudaSuccess);
        // The float targets: a copy, or a rounding to half precision; the others the
        // CPU's cast of a float tensor.
        const bool floating = target == kCastFloat || target == kCastFloat16;
        for (size_t i = 0; i < x.size(); ++i) {
            const double in = toDouble(x[i]);
            const double want =
                target == kCastFloat ? in
                : target == kCastFloat16
                    ? toDouble(fromDouble<E>(toDouble(fromDouble<__half>(in))))
                    : toDouble(fromDouble<E>(nodra::test::cpuCast(target, static_cast<float>(in))));
            const double got = toDouble(y[i]);
            // NaN compares unequal even to itself, so it is matched by kind before the equality
            // check; its payload bits are not compared.
            if (std::isnan(want)) {
                ASSERT_TRUE(std::isnan(got)) << "x " << in;
                continue;
            }
            ASSERT_EQ(got, want) << "x " << in;
            // Equality treats -0.0 and 0.0 as the same, so the sign is checked apart. Float
            // targets keep the input's sign, while integer and bool targets must give +0, for
            // example for -0.0 or a small negative fraction.
            if (want == 0) {
                ASSERT_EQ(std::signbit(got), floating && std::signbit(in)) << "x " << in;
            }
        }
    }
    // Codes outside the eleven launch nothing.
    for (const int32_t code : {8, 11, 14, 16, 0, -1}) {
        // The launcher still reports success for such a code, so the untouched fill is the only
        // evidence that nothing ran.
        std::vector<E> y(x.size(), fromDouble<E>(7));
        ASSERT_EQ(launchCastForward(x.size(), y.data(), x.data(), code), cudaSuccess);
        for (const E v : y) ASSERT_EQ(toDouble(v), 7.0) << code;
    }
}

TEST(CudaCastKernels, EveryTargetBitForBitInBothBuilds) {
    checkAgainstReference<float>();
    checkAgainstReference<__half>();
}

TEST(CudaCastKernels, EdgeCases) {
    // Literal results that do not depend on the CPU reference. Narrow targets truncate, then wrap:
    // 200.7 to int8 gives 200 - 256 = -56, and 70000 to uint16 gives 70000 - 65536 = 4464. The
    // wants are values after storage in the element type, so -5 to uint32 is 4294967291, which a
    // float holds as 4294967296 and a half as infinity.
    const struct {
        int32_t target;
        double x, floatWant, halfWant;
    } cases[] = {
        {kCastInt8, 200.7, -56, -56},
        {kCastInt8, -129.5, 127, 127},
        {kCastInt8, 3e9, 0, 0},
        {kCastInt8, kInf, 0, 0},
        {kCastInt8, -kInf, 0, 0},
        {kCastInt8, kNan, 0, 0},
        {kCastUint8, -1.5, 255, 255},
        {kCastUint8, -27.5, 229, 229},
        {kCastUint8, 300.9, 44, 45},
        {kCastUint8, kInf, 0, 0},
        {kCastInt16, 40000, -25536, -25536},
        {kCastInt16, -40000, 25536, 25536},
        {kCastInt16, kInf, 0, 0},
        {kCastUint16, 70000, 4464, 0},
        {kCastUint16, kInf, 0, 0},
        {kCastUint16, 60000, 60000, 60000},
        {kCastInt32, 1.9, 1, 1},
        {kCastInt32, -1.9, -1, -1},
        {kCastInt32, 3e9, -2147483648.0, -kInf},
        {kCastInt32, -kInf, -2147483648.0, -kInf},
        {kCastInt32, kNan, -2147483648.0, -kInf},
        {kCastUint32, -5, 4294967296.0, kInf},
        {kCastUint32, 5e9, 705032704.0, 0},
        {kCastUint32, kNan, 0, 0},
        {kCastInt64, 1e19, -std::ldexp(1.0, 63), -kInf},
        {kCastInt64, -7.9, -7, -7},
        {kCastUint64, -1, std::ldexp(1.0, 64), kInf},
        {kCastUint64, 1e19, 1e19f, kInf},
        {kCastUint64, 1e20, std::ldexp(1.0, 63), kInf},
        {kCastUint64, -kInf, std::ldexp(1.0, 63), kInf},
        {kCastBool, -0.0, 0, 0},
        {kCastBool, 1e-45, 1, 0},
        {kCastBool, kNan, 1, 1},
        {kCastBool, 6e-8, 1, 1},
        {kCastFloat, std::ldexp(1.0, -149), std::ldexp(1.0, -149), 0},
        {kCastFloat, 7e4, 7e4, kInf},
        {kCastFloat16, 0.1, 0.0999755859375, 0.0999755859375},
        {kCastFloat16, 7e4, kInf, kInf},
        {kCastFloat16, 65519, 65504, 65504},
        {kCastFloat16, std::ldexp(1.0, -149), 0, 0},
    };
    // (300.9 is 301 in half precision; the half build's results past 65504 are
    // infinite.)
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "target " << c.target << " of " << c.x);
        // The half input is made from this float, not from the double, so both builds start from
        // the same rounding.
        const float xf = float(c.x);
        float yf = 7;
        ASSERT_EQ(launchCastForward(1, &yf, &xf, c.target), cudaSuccess);
        // Plain equality works because no row expects NaN; a row that did would fail even on a
        // correct result.
        EXPECT_EQ(yf, c.floatWant);
        const __half xh = __float2half(xf);
        __half yh = __float2half(7.0f);
        ASSERT_EQ(launchCastForward(1, &yh, &xh, c.target), cudaSuccess);
        EXPECT_EQ(toDouble(yh), c.halfWant);
    }
}

template <typename T>
class CudaCastTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaCastTypes, ElementTypes);

TYPED_TEST(CudaCastTypes, RunsAndUpdatesOnTheModule) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape{4, 3, 2, 1, 24, 4};
    std::vector<float> values(24);
    // Steps of 0.75 from -9 to 8.25 are exact in half precision too, so one expectation serves
    // both element types. The negative fractions tell truncation from flooring: -8.25 must give
    // -8, not -9.
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.75f - 9.0f;
    for (const bool nhwc : {false, true}) {
        const DnnMemoryRef in = device.memory(shape), out = device.memory(shape);
        module.uploadMemory(in, values.data(), values.size());
        // Converted after the upload, so the values themselves are already stored when the layout
        // changes.
        if (nhwc) module.lockMemory(in)->convertLayout();
        const DnnShapeDescriptor d{0, shape};
        EXPECT_TRUE(module.isCastSupported(&d, &d, kCastInt32));
        const DnnHandleRef handle = module.createCastHandle(out, in, kCastInt32);
        EXPECT_TRUE(module.updateCastHandle(handle, out, in));
        // Both memories have the same shape, so the shape cannot be what refuses the swapped pair.
        // The run below also shows that the handle still casts from in to out after this refusal.
        EXPECT_FALSE(module.updateCastHandle(handle, in, out));
        // The stored order of both memories: the output takes the input's layout.
        module.lockMemory(out)->setLayout(module.lockMemory(in)->layout());
        // The kernel launcher receives a count and no shape, so it casts in stored order; with
        // differing layouts the download would return the elements permuted.
        module.runCast(handle);
        std::vector<float> got(24);
        module.downloadMemory(got.data(), out, got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::trunc(values[i])) << i;
        module.destroyHandle(handle);
        // A destroyed handle is answered with false, even with the operands it was created for.
        EXPECT_FALSE(module.updateCastHandle(handle, out, in));
    }
}

TYPED_TEST(CudaCastTypes, SupportRefusesTheOtherCodes) {
    FakeCudaModule<TypeParam> device;
    const DnnShapeDescriptor d{0, {4, 3, 2, 1, 24, 4}};
    for (const int32_t code : kTargets) EXPECT_TRUE(device.module->isCastSupported(&d, &d, code));
    for (const int32_t code : {8, 11, 14, 16})
        EXPECT_FALSE(device.module->isCastSupported(&d, &d, code)) << code;
    // 65536 * 32768 is 2^31 elements, one more than a signed 32-bit integer can hold. The code is
    // one accepted above, so the refusal comes from the shape.
    const DnnShapeDescriptor large{0, {65536, 32768, 1, 1, 0, 2}};
    EXPECT_FALSE(device.module->isCastSupported(&large, &large, kCastInt32));
}
#else
// Leaves one visible, skipped test in a build without the plug-in, where every other test here is
// compiled out.
TEST(CudaCast, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_cast_test
