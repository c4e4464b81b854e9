// Resize: the support table and the kernel chosen, the kernels through the host
// launchers against a double-precision reference of the CPU layer's rules (nearest in
// the Upsample rounding, linear in every coordinate mode, 1-D to 4-D, factors as
// elements and as float bytes) within 1e-5 in float and half rounding in __half, and
// the group on the fake device with NCHW and NHWC inputs in both modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/resize.h"
#include "dnn/cuda/ops/resize.h"
#endif

namespace cuda_resize_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;
using nodra::test::recordOf;
using Dims = std::array<uint32_t, 4>;  // innermost first

TEST(CudaResizeSupport, TheTableAndTheKernel) {
    // Extents are given innermost first, followed by the rank. The support calls below take the
    // output before the input, so (large, small) enlarges and (small, large) shrinks.
    const DimXYZW small = recordOf({4, 4, 3, 1}, 4), large = recordOf({8, 8, 3, 1}, 4);
    const DimXYZW four = recordOf({4, 1, 1, 1}, 1), three = recordOf({3, 1, 1, 1}, 1);
    // Four factors of four bytes each, the form in which the factors arrive as the raw bytes of
    // floats.
    const DimXYZW bytes = recordOf({4, 4, 1, 1}, 2);
    // Linear in every coordinate mode but tf_crop_and_resize, either direction.
    for (int32_t c = 0; c < 5; ++c) {
        EXPECT_TRUE(resizeSupported(large, small, four, kResizeLinear, 1, c));
        EXPECT_TRUE(resizeSupported(small, large, bytes, kResizeLinear, 1, c));
    }
    EXPECT_FALSE(resizeSupported(large, small, four, kResizeLinear, 1, 5));
    EXPECT_FALSE(resizeSupported(large, small, four, 2, 1, 0));  // cubic
    // Nearest: the Upsample rounding both ways, asymmetric only.
    EXPECT_TRUE(resizeSupported(large, small, four, kResizeNearest, 0, kResizeAsymmetric));
    EXPECT_TRUE(resizeSupported(small, large, four, kResizeNearest, 0, kResizeAsymmetric));
    EXPECT_FALSE(resizeSupported(large, small, four, kResizeNearest, 0, kResizeHalfPixel));
    // These two nearest settings are refused even with the asymmetric coordinates that setting 0
    // accepts.
    for (const int32_t nearest : {1, 2}) {
        EXPECT_FALSE(
            resizeSupported(large, small, four, kResizeNearest, nearest, kResizeAsymmetric));
    }
    // Floor only where nothing shrinks, ceil only where nothing grows; equal both.
    EXPECT_TRUE(resizeSupported(large, small, four, kResizeNearest, 3, kResizeAsymmetric));
    // The nearest kernel truncates on an axis that grows and takes the ceiling on one that
    // shrinks. Floor therefore gives the same result only without a shrinking axis, and ceil only
    // without a growing one.
    EXPECT_FALSE(resizeSupported(small, large, four, kResizeNearest, 3, kResizeAsymmetric));
    EXPECT_FALSE(resizeSupported(large, small, four, kResizeNearest, 4, kResizeAsymmetric));
    EXPECT_TRUE(resizeSupported(small, large, four, kResizeNearest, 4, kResizeAsymmetric));
    // An axis of factor 1 copies its index without rounding, so both settings hold when the
    // extents are equal.
    EXPECT_TRUE(resizeSupported(small, small, four, kResizeNearest, 3, kResizeAsymmetric));
    EXPECT_TRUE(resizeSupported(small, small, four, kResizeNearest, 4, kResizeAsymmetric));
    // There are four axes at most, so a fifth factor has no axis to apply to.
    const DimXYZW five = recordOf({5, 1, 1, 1}, 1);
    EXPECT_FALSE(resizeSupported(large, small, five, kResizeLinear, 1, 0));
    // The kernel of the half_pixel linear example, and of three factors.
    const ResizeKernel k = resizeKernel(four, kResizeLinear, kResizeHalfPixel);
    EXPECT_EQ(k.scaleCount, 4u);
    EXPECT_EQ(k.mode, 1);
    EXPECT_EQ(k.layout, 0);
    EXPECT_EQ(k.coordinateMode, 0);
    EXPECT_EQ(resizeKernel(three, kResizeLinear, kResizeHalfPixel).scaleCount, 3u);
    // Sixteen byte elements still count as four factors.
    EXPECT_EQ(resizeKernel(bytes, kResizeNearest, kResizeAsymmetric).scaleCount, 4u);
}

// The CPU layer's source coordinate (formed in double, rounded to float).
float coordinate(int32_t mode, uint32_t o, float scale, uint32_t nOut, uint32_t nIn) {
    // The factor is widened before the division, so the one rounding to float happens at the end.
    // With scale 2, output 1 in half_pixel is 1.5 * 0.5 - 0.5 = 0.25.
    const double inv = 1.0 / double(scale);
    switch (mode) {
        case kResizeHalfPixel:
            return float((o + 0.5) * inv - 0.5);
        case kResizePytorchHalfPixel:
            // A single output position reads the first input instead of the centre: for 4 to 1
            // with scale 0.25, half_pixel gives 1.5 and this mode gives 0.
            return nOut > 1 ? float((o + 0.5) * inv - 0.5) : 0.0f;
        case kResizeAlignCorners:
            // The extents decide here and the scale is not used: from 5 to 10, output 9 gives 36 *
            // (1/9), about 4, the last input. The product is formed in 64 bits so that it cannot
            // wrap, and a single output avoids the division by zero.
            return float(uint64_t(o) * (nIn - 1)) * (nOut == 1 ? 1.0f : 1.0f / float(nOut - 1));
        case kResizeAsymmetric:
            return float(o * inv);
        default:
            // Half_pixel without the final shift: with scale 2, output 0 maps to 0.25 where
            // half_pixel gives -0.25.
            return float((o + 0.5) * inv);
    }
}

// Per axis: the taps (index, weight) of each output position.
std::vector<std::vector<std::pair<uint32_t, double>>> axisTaps(int32_t mode, int32_t c, float scale,
                                                               uint32_t nOut, uint32_t nIn) {
    std::vector<std::vector<std::pair<uint32_t, double>>> taps(nOut);
    for (uint32_t o = 0; o < nOut; ++o) {
        // An axis of factor 1 keeps its index whatever the coordinate mode. Without this shortcut
        // the last mode would map output 0 to 0.5 and blend two neighbours.
        if (scale == 1.0f) {
            taps[o] = {{std::min(o, nIn - 1), 1.0}};
            continue;
        }
        const float x = coordinate(c, o, scale, nOut, nIn);
        // Clamping is done in double before the conversion, because converting a negative value to
        // unsigned is undefined.
        const auto clamp = [nIn](double v) {
            return uint32_t(std::min(std::max(v, 0.0), double(nIn - 1)));
        };
        if (mode == kResizeNearest) {
            // The rounding follows the factor's direction. Shrinking 5 to 2 by 0.4 puts output 1
            // near 2.5, which reads input 3; enlarging 4 to 7 by 1.75 puts output 6 near 3.43,
            // which also reads input 3.
            taps[o] = {{clamp(scale >= 1.0f ? std::trunc(x) : std::ceil(x)), 1.0}};
        } else if (x >= 0.0f && x < float(nIn) - 1.0f) {
            // Here x lies below the last index, so i + 1 is a valid input. For x = 1.25 the taps
            // are input 1 with weight 0.75 and input 2 with 0.25.
            const uint32_t i = clamp(std::floor(x));
            taps[o] = {{i, 1.0 - (double(x) - i)}, {i + 1, double(x) - i}};
        } else {
            // Outside the input, or exactly on its last element, the edge value is taken whole.
            // Enlarging 5 to 10 in half_pixel, output 0 is at -0.25 and reads input 0, and output
            // 9 is at 4.25 and reads input 4.
            taps[o] = {{clamp(std::floor(x)), 1.0}};
        }
    }
    return taps;
}

// Resamples by separable weights: the taps are found per axis first, then each output sums the
// products over the four axes.
std::vector<double> reference(const std::vector<double>& in, const Dims& i, const Dims& o,
                              const std::vector<float>& factors, int32_t mode, int32_t c) {
    std::array<std::vector<std::vector<std::pair<uint32_t, double>>>, 4> taps;
    for (uint32_t k = 0; k < 4; ++k) {
        // Factors are listed outermost first and extents innermost first, so they are read from
        // the back. {1.75, 0.5} gives 0.5 to axis 0, 1.75 to axis 1, and the axes beyond the list
        // get 1.
        const float f = k < factors.size() ? factors[factors.size() - 1 - k] : 1.0f;
        taps[k] = axisTaps(mode, c, f, o[k], i[k]);
    }
    std::vector<double> out;
    // The outermost axis is the slowest loop, so push_back fills the result in memory order with x
    // fastest.
    for (uint32_t a = 0; a < o[3]; ++a)
        for (uint32_t b = 0; b < o[2]; ++b)
            for (uint32_t y = 0; y < o[1]; ++y)
                for (uint32_t x = 0; x < o[0]; ++x) {
                    // At most two taps per axis, so up to 16 products in the linear mode and
                    // exactly one in the nearest mode.
                    double sum = 0;
                    for (const auto& ta : taps[3][a])
                        for (const auto& tb : taps[2][b])
                            for (const auto& ty : taps[1][y])
                                for (const auto& tx : taps[0][x])
                                    sum +=
                                        ta.second * tb.second * ty.second * tx.second *
                                        in[((ta.first * i[2] + tb.first) * i[1] + ty.first) * i[0] +
                                           tx.first];
                    out.push_back(sum);
                }
    return out;
}

// The factors as the module holds them: elements, or the bytes of each float.
template <typename E>
std::vector<E> scaleElements(const std::vector<float>& factors, bool bytes) {
    std::vector<E> s;
    for (float f : factors) {
        if (!bytes) {
            s.push_back(fromDouble<E>(f));
            continue;
        }
        // Copying the bits avoids reading a float through an integer pointer.
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        // The lowest byte comes first: 2.0f is 0x40000000 and gives 0, 0, 0, 64. A byte is at most
        // 255, which half holds exactly, so this form loses nothing.
        for (int b = 0; b < 4; ++b) s.push_back(fromDouble<E>(double((bits >> (8 * b)) & 0xffu)));
    }
    return s;
}

struct ResizeCase {
    // Both are innermost first. The output extents are written out and not derived from the
    // factors: 3 times 1.333333 is just under 4, yet the 4-D case asks for 4.
    Dims in, out;
    std::vector<float> factors;  // outermost first
};

const ResizeCase kCases[] = {
    {{5, 1, 1, 1}, {10, 1, 1, 1}, {2.0f}},                        // 1-D
    {{6, 4, 1, 1}, {3, 7, 1, 1}, {1.75f, 0.5f}},                  // 2-D, both ways
    {{4, 3, 2, 1}, {8, 3, 3, 1}, {1.5f, 1.0f, 2.0f}},             // 3-D, an axis kept
    {{4, 4, 3, 1}, {8, 8, 3, 1}, {1.0f, 1.0f, 2.0f, 2.0f}},       // 1x3x4x4 to 1x3x8x8
    {{5, 3, 2, 2}, {2, 4, 3, 1}, {0.5f, 1.5f, 1.333333f, 0.4f}},  // 4-D
};

template <typename E>
void kernelCases() {
    const bool half = sizeof(E) == 2;
    for (const bool bytes : {false, true}) {
        for (const ResizeCase& c : kCases) {
            std::vector<double> values(elementsOf(c.in));
            // Passing each value through E gives the reference the same rounded inputs as the
            // kernel.
            for (size_t k = 0; k < values.size(); ++k)
                values[k] = toDouble(fromDouble<E>(std::sin(double(k) * 0.7) * 3.0));
            std::vector<E> in;
            for (double v : values) in.push_back(fromDouble<E>(v));
            // The module holds the factors in its element type (bytes: exact).
            std::vector<float> held = c.factors;
            // In half, 1.333333 is held as 1.3330078125, and the shifted source coordinates must
            // appear in the reference too. In float this changes nothing.
            if (!bytes)
                for (float& f : held) f = float(toDouble(fromDouble<E>(f)));
            const std::vector<E> scales = scaleElements<E>(c.factors, bytes);
            const ResizeRecords r = {{c.in[0], c.in[1], c.in[2], c.in[3]},
                                     {c.out[0], c.out[1], c.out[2], c.out[3]},
                                     uint32_t(c.factors.size()),
                                     bytes ? 1u : 0u};
            const struct {
                int32_t mode, coordinate;
            } modes[] = {{kResizeNearest, kResizeAsymmetric},
                         {kResizeLinear, 0},
                         {kResizeLinear, 1},
                         {kResizeLinear, 2},
                         {kResizeLinear, 3},
                         {kResizeLinear, 4}};
            for (const auto& m : modes) {
                SCOPED_TRACE(::testing::Message()
                             << c.factors.size() << " factors, mode " << m.mode << " coordinates "
                             << m.coordinate << (bytes ? " bytes" : ""));
                const std::vector<double> want =
                    reference(values, c.in, c.out, held, m.mode, m.coordinate);
                // One element more than the output serves as a guard. Inputs stay within 3 and the
                // weights of an output sum to 1, so -99 cannot be a result, and an element left
                // unwritten fails as well.
                std::vector<E> got(want.size() + 1, fromDouble<E>(-99));
                ASSERT_EQ(launchResizeForward(want.size(), in.data(), scales.data(), got.data(), &r,
                                              m.mode, m.coordinate),
                          cudaSuccess);
                EXPECT_EQ(toDouble(got.back()), -99.0);
                for (size_t k = 0; k < want.size(); ++k) {
                    // The half tolerance is taken at 3.0 because no result is larger than that in
                    // size.
                    const double tolerance = half ? 2 * ulpAt<E>(3.0) : 1e-5;
                    ASSERT_NEAR(toDouble(got[k]), want[k], tolerance) << "element " << k;
                }
            }
        }
    }
    // The records are valid for one element, so the unknown mode 2 is the reason for the refusal.
    const ResizeRecords r = {{1, 1, 1, 1}, {1, 1, 1, 1}, 1, 0};
    const E one = fromDouble<E>(1);
    E out = one;
    EXPECT_EQ(launchResizeForward(1, &one, &one, &out, &r, 2, 0), cudaErrorInvalidValue);
}

TEST(CudaResizeKernels, MatchTheReferenceOfTheCpuRules) {
    kernelCases<float>();
    kernelCases<__half>();
}

template <typename T>
class CudaResizeGroup : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaResizeGroup, ElementTypes);

TYPED_TEST(CudaResizeGroup, RunsOnNchwAndNhwcInputs) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const Dims in = {4, 3, 2, 2}, out = {8, 6, 2, 2};
    const std::vector<float> factors = {1, 1, 2, 2};
    std::vector<float> values(elementsOf(in));
    // Multiples of 0.5 from -3 to 3 are exact in half, so the reference can use the float values
    // for both modules.
    for (size_t k = 0; k < values.size(); ++k) values[k] = float(k % 13) * 0.5f - 3.0f;
    const std::vector<double> input(values.begin(), values.end());
    for (const bool nhwc : {false, true}) {
        for (const int32_t mode : {kResizeNearest, kResizeLinear}) {
            SCOPED_TRACE(::testing::Message() << (nhwc ? "NHWC" : "NCHW") << " mode " << mode);
            // Nearest is supported with asymmetric coordinates alone, so each mode gets a pairing
            // that the support table accepts.
            const int32_t coordinates =
                mode == kResizeNearest ? kResizeAsymmetric : kResizeHalfPixel;
            const DnnMemoryRef x = device.memory(recordOf(in, 4)),
                               y = device.memory(recordOf(out, 4));
            const DnnMemoryRef s = device.memory(recordOf({4, 1, 1, 1}, 1));
            module.uploadMemory(x, values.data(), values.size());
            module.uploadMemory(s, factors.data(), factors.size());
            // Converted after the upload, which passes the values in NCHW order. The memories are
            // made anew on each pass, so the conversion does not carry over.
            if (nhwc) module.lockMemory(x)->convertLayout();
            const DnnShapeDescriptor o{0, recordOf(out, 4)}, i{0, recordOf(in, 4)},
                sd{0, recordOf({4, 1, 1, 1}, 1)};
            EXPECT_TRUE(module.isResizeSupported(&o, &i, &sd, mode, 0, coordinates));
            const DnnHandleRef h = module.createResizeHandle(y, x, s, mode, 0, coordinates);
            EXPECT_TRUE(module.updateResizeHandle(h, y, x, s));
            // Swapping input and output gives shapes that do not fit the handle. The refusal must
            // leave the handle as it was, because it is run next and y is checked.
            EXPECT_FALSE(module.updateResizeHandle(h, x, y, s));
            module.runResize(h);
            // The output is in NCHW even for an NHWC input, so the download can be compared with
            // the reference element by element.
            EXPECT_EQ(module.lockMemory(y)->layout(), kLayoutNchw);
            std::vector<float> got(elementsOf(out));
            module.downloadMemory(got.data(), y, got.size());
            const std::vector<double> want = reference(input, in, out, factors, mode, coordinates);
            // Between 2 and 4 the half values are 1/512 apart, so 4e-3 allows about two steps.
            for (size_t k = 0; k < want.size(); ++k)
                ASSERT_NEAR(got[k], want[k], sizeof(TypeParam) == 2 ? 4e-3 : 1e-5) << k;
            module.destroyHandle(h);
        }
    }
}
#else
TEST(CudaResize, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_resize_test
