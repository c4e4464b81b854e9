// The normalization family: the correctly rounded reciprocal square root of the host
// build, batch, layer and root-mean-square normalization through the host launchers
// (the block kernels on the block emulator) against double references in both
// element types, the RMS slot records and kernel choice, the channel run of batch
// normalization in both layouts, and the three groups of the module on the fake
// device.
#include <gtest/gtest.h>

#include <array>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/normalization.h"
#include "dnn/cuda/kernels/normalization_items.h"
#include "dnn/cuda/ops/normalization.h"
#endif

namespace cuda_normalization_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;

// Within half an ulp of the long double quotient, over random normal and denormal
// arguments; the special arguments as 1 / sqrt gives them. In the default floating-
// point environment: the engine's CPU runs leave denormals flushed on their threads.
TEST(CudaNormalizationKernels, ReciprocalSqrtIsCorrectlyRounded) {
    fenv_t saved;
    ASSERT_EQ(fegetenv(&saved), 0);
    ASSERT_EQ(fesetenv(FE_DFL_ENV), 0);
    // A failing ASSERT returns from the function it stands in. Inside this lambda it leaves only
    // the lambda, so the saved floating-point environment is restored below even after a failure.
    [] {
        std::mt19937 random(17);
        // The patterns 1 to 0x7f7fffff are the positive finite floats, from the smallest denormal
        // to the largest normal. Drawing patterns rather than values gives every exponent about
        // the same share; a uniform draw of values would hardly ever reach the small ones.
        std::uniform_int_distribution<uint32_t> patterns(1, 0x7f7fffff);
        for (int i = 0; i < 200000; ++i) {
            const float x = bits<float>(patterns(random));
            const float y = reciprocalSqrtRn(x);
            const long double exact = 1.0L / std::sqrt(static_cast<long double>(x));
            const long double error = std::fabs(static_cast<long double>(y) - exact);
            // The distance from y to the next float above is one ulp of the result, and a
            // correctly rounded result is off by at most half of it.
            const long double halfUlp =
                (static_cast<long double>(std::nextafter(y, INFINITY)) - y) / 2;
            ASSERT_LE(error, halfUlp) << std::hexfloat << x;
        }
        EXPECT_EQ(reciprocalSqrtRn(4.0f), 0.5f);
        EXPECT_EQ(reciprocalSqrtRn(0.0f), INFINITY);
        // The square root of -0 is -0, and 1 / -0 is negative infinity, so the sign of zero has to
        // survive the kernel's special-case path.
        EXPECT_EQ(reciprocalSqrtRn(-0.0f), -INFINITY);
        EXPECT_EQ(reciprocalSqrtRn(INFINITY), 0.0f);
        EXPECT_TRUE(std::isnan(reciprocalSqrtRn(-1.0f)));
        EXPECT_TRUE(std::isnan(reciprocalSqrtRn(NAN)));
    }();
    fesetenv(&saved);
}

// Rounds the doubles to the element type. The tests turn the result back with `doubles` and
// compute their references from that, so the rounding of the input is not counted as an error of
// the kernel.
template <typename E>
std::vector<E> elements(const std::vector<double>& values) {
    std::vector<E> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = fromDouble<E>(values[i]);
    return out;
}
template <typename E>
std::vector<double> doubles(const std::vector<E>& values) {
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = toDouble(values[i]);
    return out;
}
// The fixed seed makes the sequence repeat from run to run, so a failing index can be looked at
// again.
std::vector<double> uniform(size_t n, double low, double high, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> d(low, high);
    std::vector<double> v(n);
    for (double& x : v) x = d(random);
    return v;
}

// Rows of lengths 1, 5, 40, 513 and 1500, with and without the statistics outputs
// and the bias, at offsets 0 and 1e4 (spread 1e-2): within `relative` x the row's sum
// of |x| (at least 1); a constant row gives the bias.
template <typename E>
void checkLayerNorm(double relative) {
    const float epsilon = 1e-5f;
    // The seed moves on with each buffer, so values, scale and bias differ from each other and
    // from one form to the next.
    uint32_t seed = 3;
    for (const uint32_t length : {1u, 5u, 40u, 513u, 1500u}) {
        for (const bool far : {false, true}) {
            for (const bool extras : {false, true}) {
                // Long rows (512-thread blocks) in two of the four forms.
                if (length > 512 && far != extras) continue;
                SCOPED_TRACE(::testing::Message() << "length " << length << (far ? " far" : "")
                                                  << (extras ? " with mean, rstd, bias" : ""));
                const uint64_t rows = 2;
                std::vector<double> v = uniform(rows * length, -3, 3, seed++);
                // The far rows lie within 0.01 of 1e4. The square of 1e4 is 1e8, beyond the
                // largest finite half of 65504, so a kernel that summed squares in half would
                // overflow. In half, neighbouring values near 1e4 are 8 apart, so the whole row
                // rounds to 10000 and its variance is 0.
                if (far)
                    for (double& x : v) x = 1e4 + x / 300;
                const std::vector<E> x = elements<E>(v),
                                     scale = elements<E>(uniform(length, 0.5, 2, seed++)),
                                     bias = elements<E>(uniform(length, -1, 1, seed++));
                std::vector<E> y(x.size()), mean(rows), rstd(rows);
                // A null pointer stands for an output or bias that is not wanted; mean, rstd and
                // bias are switched together, while y, x and scale are always given.
                ASSERT_EQ(launchLayerNormalizationForward(
                              rows, length, epsilon, y.data(), extras ? mean.data() : nullptr,
                              extras ? rstd.data() : nullptr, x.data(), scale.data(),
                              extras ? bias.data() : nullptr),
                          cudaSuccess);
                const std::vector<double> xs = doubles(x), s = doubles(scale), b = doubles(bias);
                for (uint64_t r = 0; r < rows; ++r) {
                    double m = 0, q = 0, magnitude = 1;
                    // The reference takes the mean first and sums squared deviations in a second
                    // pass. The shorter form, mean of squares minus squared mean, would lose most
                    // digits on the far rows.
                    for (uint32_t j = 0; j < length; ++j) m += xs[r * length + j];
                    m /= length;
                    for (uint32_t j = 0; j < length; ++j) {
                        q += (xs[r * length + j] - m) * (xs[r * length + j] - m);
                        magnitude += std::fabs(xs[r * length + j]);
                    }
                    // Epsilon is added to the variance under the root. A row of length 1 has q =
                    // 0, so inv is about 316, but its deviation is 0 as well and the output is
                    // just the bias, or 0 without one.
                    const double inv = 1 / std::sqrt(q / length + double(epsilon));
                    for (uint32_t j = 0; j < length; ++j) {
                        const double want =
                            (xs[r * length + j] - m) * inv * s[j] + (extras ? b[j] : 0.0);
                        const double got = toDouble(y[r * length + j]);
                        // Checked apart from the value, so that an overflow is reported as such.
                        ASSERT_TRUE(std::isfinite(got)) << r << " " << j;
                        ASSERT_NEAR(got, want, relative * magnitude) << r << " " << j;
                    }
                    if (extras) {
                        EXPECT_NEAR(toDouble(mean[r]), m, relative * magnitude) << r;
                        // The tolerance grows with inv because rstd itself may be as large as 1 /
                        // sqrt(1e-5), about 316.
                        EXPECT_NEAR(toDouble(rstd[r]), inv, relative * inv * magnitude) << r;
                    }
                }
            }
        }
    }
    // A constant row: variance 0, rstd 1 / sqrt(epsilon), outputs the bias.
    const std::vector<E> x(40, fromDouble<E>(2.5)), scale(40, fromDouble<E>(1.0)),
        bias(40, fromDouble<E>(0.75));
    std::vector<E> y(40), rstd(1);
    ASSERT_EQ(launchLayerNormalizationForward(1, 40, epsilon, y.data(), nullptr, rstd.data(),
                                              x.data(), scale.data(), bias.data()),
              cudaSuccess);
    // No tolerance is needed: 40 times 2.5 is exactly 100, the mean is exactly 2.5 and the
    // variance exactly 0. What remains is the reciprocal root of epsilon, rounded once to float
    // and once to the element type.
    EXPECT_EQ(toDouble(rstd[0]), toDouble(fromDouble<E>(reciprocalSqrtRn(epsilon))));
    for (const E v : y) EXPECT_EQ(toDouble(v), 0.75);
}

TEST(CudaNormalizationKernels, LayerNormAgainstADoubleReference) {
    // A fatal assertion inside the helper returns from the helper only, so the half run still
    // happens when the float run fails.
    checkLayerNorm<float>(1e-5);
    checkLayerNorm<__half>(1e-2);
}

TEST(CudaNormalizationKernels, RmsSlotsAndKernel) {
    const std::array<uint32_t, 4> dims = {4, 3, 2, 1};  // 1x2x3x4
    // Bit a of the mask reduces dims[a], counted from W. Neighbouring axes of the same kind merge
    // into one slot: mask 1 reduces W (norm 4) and joins H and C into one kept slot of 3 x 2 = 6
    // with stride 4; mask 3 reduces W and H as one run of 12 and keeps C with stride 12.
    const struct {
        uint32_t mask;
        uint4 kept, strides, norm;
        bool block;
    } cases[] = {
        {1, {1, 6, 1, 1}, {1, 4, 0, 0}, {4, 1, 1, 1}, true},
        {2, {4, 1, 2, 1}, {1, 4, 12, 0}, {1, 3, 1, 1}, false},
        {3, {1, 2, 1, 1}, {1, 12, 0, 0}, {12, 1, 1, 1}, true},
        {8, {24, 1, 1, 1}, {1, 0, 0, 0}, {1, 1, 1, 1}, false},  // N of extent 1 merges
    };
    const auto same = [](const uint4& a, const uint4& b) {
        return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
    };
    for (const auto& c : cases) {
        const RmsSlots s = rmsSlots(dims, c.mask);
        EXPECT_TRUE(same(s.kept, c.kept)) << c.mask;
        EXPECT_TRUE(same(s.strides, c.strides)) << c.mask;
        EXPECT_TRUE(same(s.norm, c.norm)) << c.mask;
        // In these cases the block kernel goes with kept.x = 1, that is, with a reduced innermost
        // run.
        EXPECT_EQ(rmsUsesBlockKernel(s.kept), c.block) << c.mask;
    }
}

// Every mask of 3x5x4x70 (W 70) and of 2x3x1x7, against a double reference; both
// kernels are reached (masks with and without bit 0).
template <typename E>
void checkRms(double relative) {
    const std::array<uint32_t, 4> shapes[] = {{70, 4, 5, 3}, {7, 1, 3, 2}};
    for (const auto& dims : shapes) {
        const size_t n = size_t(dims[0]) * dims[1] * dims[2] * dims[3];
        // The element count serves as the seed, so every mask of one shape works on the same
        // input.
        const std::vector<E> x = elements<E>(uniform(n, -4, 4, uint32_t(n)));
        const std::vector<double> xs = doubles(x);
        // Masks 1 to 15 cover every non-empty choice of the four axes. In the second shape H has
        // extent 1, so mask 2 gives groups of one element, whose result is x / sqrt(x * x + 1e-6).
        for (uint32_t mask = 1; mask < 16; ++mask) {
            SCOPED_TRACE(::testing::Message() << "W " << dims[0] << " mask " << mask);
            const RmsSlots s = rmsSlots(dims, mask);
            std::vector<E> y(n);
            ASSERT_EQ(launchRootMeanSquareNormalizationForward(y.data(), x.data(), &s.kept,
                                                               &s.strides, &s.norm, 1e-6f),
                      cudaSuccess);
            // Groups: elements sharing the coordinates of the kept axes.
            std::vector<double> sums(n, 0.0), counts(n, 0.0);
            // Gives the index of the group's first element: the coordinates of reduced axes are
            // dropped, but `scale` still advances over them, so different groups cannot collide.
            // With dims {7, 1, 3, 2} and mask 1, element 10 has W 3 and C 1; W is dropped and the
            // key is 1 * 7 = 7, shared by elements 7 to 13.
            const auto key = [&](size_t i) {
                size_t k = 0, scale = 1, rest = i;
                for (uint32_t a = 0; a < 4; ++a) {
                    const size_t c = rest % dims[a];
                    rest /= dims[a];
                    if (!((mask >> a) & 1u)) k += c * scale;
                    scale *= dims[a];
                }
                return k;
            };
            // The keys are spread over 0 to n - 1 with gaps, which is why both tables have n
            // entries. The count divides the sum, making the divisor a root of the mean and not of
            // the sum.
            for (size_t i = 0; i < n; ++i) sums[key(i)] += xs[i] * xs[i], counts[key(i)] += 1;
            for (size_t i = 0; i < n; ++i) {
                const double want = xs[i] / std::sqrt(sums[key(i)] / counts[key(i)] + 1e-6);
                // The bound is absolute for small results and relative for large ones.
                ASSERT_NEAR(toDouble(y[i]), want, relative * (1 + std::fabs(want))) << i;
            }
        }
    }
}

TEST(CudaNormalizationKernels, RmsAgainstADoubleReference) {
    checkRms<float>(1e-5);
    checkRms<__half>(4e-3);
}

TEST(CudaNormalizationKernels, BatchNormChannelRunsAndKernel) {
    // In NHWC the channel changes with every element, so the stride is 1. In NCHW a channel holds
    // for a whole plane of W x H = 4 x 4 = 16 elements. Both count 8 channels.
    const ChannelRun nhwc = channelRun({4, 4, 8, 1}, kLayoutNhwc, 4);
    const ChannelRun nchw = channelRun({4, 4, 8, 1}, kLayoutNchw, 4);
    EXPECT_EQ(nhwc.stride, 1u);
    EXPECT_EQ(nhwc.count, 8u);
    EXPECT_EQ(nchw.stride, 16u);
    EXPECT_EQ(nchw.count, 8u);
    // With a single axis there is no plane inside the channel, so even NCHW has stride 1.
    EXPECT_EQ(channelRun({6, 1, 1, 1}, kLayoutNchw, 1).stride, 1u);
    const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // All values are small binary fractions, so the kernel's result is exact and can be compared
    // for equality. Element 4 is in channel 2: -1 * (5 - 0.5) = -4.5, and -1.5 with the bias of 3.
    const std::vector<float> mean = {1, -2, 0.5f}, factor = {2, 0.25f, -1}, bias = {0.5f, 0, 3};
    for (const bool withBias : {false, true}) {
        const std::vector<float> in(x.begin(), x.end());
        std::vector<float> out(12);
        ASSERT_EQ(
            launchBatchNormalizationForward(12, in.data(), mean.data(), factor.data(),
                                            withBias ? bias.data() : nullptr, 2, 3, out.data()),
            cudaSuccess);
        for (size_t i = 0; i < 12; ++i) {
            // Stride 2 and count 3: elements 0 and 1 belong to channel 0, 2 and 3 to channel 1, 4
            // and 5 to channel 2, and element 6 starts again at channel 0.
            const size_t c = i / 2 % 3;
            EXPECT_EQ(out[i], factor[c] * (in[i] - mean[c]) + (withBias ? bias[c] : 0.0f)) << i;
        }
    }
}

template <typename T>
class CudaNormalizationTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaNormalizationTypes, ElementTypes);

// Multiples of 1/8 in [-3, 3].
std::vector<float> floats(size_t n, uint32_t seed) { return randomEighths(n, seed, 3); }

// In place and not, with and without bias, on NCHW and NHWC sources: the output in
// the source's layout, the values against the formula.
TYPED_TEST(CudaNormalizationTypes, BatchNormalizationHandle) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // The fields of DimXYZW run from the innermost axis outwards and end with the element count
    // and the rank: W 4, H 4, C 8, N 2, 256 elements, rank 4.
    const DimXYZW shape{4, 4, 8, 2, 256, 4}, channels{8, 1, 1, 1, 8, 1};
    const std::vector<float> x = floats(256, 1), mean = floats(8, 2), factor = floats(8, 3),
                             bias = floats(8, 4);
    const DnnShapeDescriptor record{0, shape}, perChannel{0, channels};
    for (const int32_t code : {1, 2, 4})
        EXPECT_TRUE(module.isBatchNormalizationSupported(&record, &record, &perChannel, &perChannel,
                                                         &perChannel, code));
    // Rank 5 of w = 2 cannot hold 8 channels (Rank5BatchNormalization has the rest).
    for (const int32_t code : {0, 3, 8, 16})
        EXPECT_FALSE(module.isBatchNormalizationSupported(&record, &record, &perChannel,
                                                          &perChannel, &perChannel, code));
    for (const bool inPlace : {false, true}) {
        for (const bool withBias : {false, true}) {
            for (const bool nhwc : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << (inPlace ? "in place" : "") << (withBias ? " bias" : "")
                             << (nhwc ? " NHWC" : ""));
                const DnnMemoryRef in = device.memory(shape), out = device.memory(shape),
                                   m = device.memory(channels), f = device.memory(channels),
                                   b = device.memory(channels);
                // In place, the data goes straight into the destination and the handle gets an
                // empty source reference.
                module.uploadMemory(inPlace ? out : in, x.data(), x.size());
                module.uploadMemory(m, mean.data(), 8);
                module.uploadMemory(f, factor.data(), 8);
                module.uploadMemory(b, bias.data(), 8);
                // The upload takes the values in NCHW order; converting afterwards gives the run
                // an NHWC source that still holds the same tensor.
                if (nhwc) module.lockMemory(inPlace ? out : in)->convertLayout();
                const DnnMemoryRef source = inPlace ? DnnMemoryRef() : in;
                const DnnMemoryRef biasRef = withBias ? b : DnnMemoryRef();
                const DnnHandleRef handle =
                    module.createBatchNormalizationHandle(out, source, m, f, biasRef, 4);
                EXPECT_TRUE(
                    module.updateBatchNormalizationHandle(handle, out, source, m, f, biasRef));
                // An in-place handle ignores the source, one without bias the bias.
                EXPECT_EQ(module.updateBatchNormalizationHandle(handle, out, out, m, f, biasRef),
                          inPlace);
                // The mean stands in for the bias here. A handle made with a bias must refuse the
                // changed reference, while one made without a bias does not look at it.
                EXPECT_EQ(module.updateBatchNormalizationHandle(handle, out, source, m, f, m),
                          !withBias);
                // Mean and factor have the same shape, so swapping them can be noticed only by
                // comparing the memories themselves, not their sizes.
                EXPECT_FALSE(
                    module.updateBatchNormalizationHandle(handle, out, source, f, m, biasRef));
                module.runBatchNormalization(handle);
                // The run must leave the handle matching the same memories, so that it can be used
                // again.
                EXPECT_TRUE(
                    module.updateBatchNormalizationHandle(handle, out, source, m, f, biasRef));
                EXPECT_EQ(module.lockMemory(out)->layout(), nhwc ? kLayoutNhwc : kLayoutNchw);
                std::vector<float> got(256);
                // The download returns NCHW order even when the memory is held as NHWC, so one
                // index formula below serves both layouts.
                module.downloadMemory(got.data(), out, got.size());
                const double tolerance = sizeof(TypeParam) == 4 ? 1e-6 : 1e-2;
                for (size_t i = 0; i < 256; ++i) {
                    // A channel plane has 4 x 4 = 16 elements and there are 8 channels. Element
                    // 130 gives 130 / 16 = 8 and 8 % 8 = 0, which is channel 0 of the second batch
                    // item.
                    const size_t c = i / 16 % 8;
                    const double want =
                        double(factor[c]) * (x[i] - mean[c]) + (withBias ? bias[c] : 0.0);
                    ASSERT_NEAR(got[i], want, tolerance * (1 + std::fabs(want))) << i;
                }
                module.destroyHandle(handle);
            }
        }
    }
}

// Rank 5, [2, 3, 2, 2, 2]: w = 6 is the batch times the channels, which the support
// query and the run take from the mean (a 6-channel run would read the mean's
// elements 3 to 5, which do not exist), on NCHW and NHWC sources.
TYPED_TEST(CudaNormalizationTypes, Rank5BatchNormalization) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape{2, 2, 2, 6, 48, 4}, channels{3, 1, 1, 1, 3, 1};
    const DnnShapeDescriptor record{0, shape}, three{0, channels},
        four{0, DimXYZW{4, 1, 1, 1, 4, 1}}, absent = absentDescriptor();
    // The channel count comes from the mean. Three channels divide w = 6 into two batch items, so
    // the shape is accepted; four do not divide 6, and without a mean the count is unknown, so
    // both of those are refused.
    EXPECT_TRUE(module.isBatchNormalizationSupported(&record, &record, &three, &three, &three, 8));
    EXPECT_FALSE(module.isBatchNormalizationSupported(&record, &record, &four, &four, &four, 8));
    EXPECT_FALSE(
        module.isBatchNormalizationSupported(&record, &record, &absent, &three, &three, 8));
    const std::vector<float> x = floats(48, 5), mean = floats(3, 6), factor = floats(3, 7),
                             bias = floats(3, 8);
    for (const bool nhwc : {false, true}) {
        SCOPED_TRACE(nhwc ? "NHWC" : "NCHW");
        const DnnMemoryRef in = device.memory(shape), out = device.memory(shape),
                           m = device.memory(channels), f = device.memory(channels),
                           b = device.memory(channels);
        module.uploadMemory(in, x.data(), x.size());
        module.uploadMemory(m, mean.data(), 3);
        module.uploadMemory(f, factor.data(), 3);
        module.uploadMemory(b, bias.data(), 3);
        if (nhwc) module.lockMemory(in)->convertLayout();
        const DnnHandleRef handle = module.createBatchNormalizationHandle(out, in, m, f, b, 8);
        module.runBatchNormalization(handle);
        std::vector<float> got(48);
        module.downloadMemory(got.data(), out, got.size());
        const double tolerance = sizeof(TypeParam) == 4 ? 1e-6 : 1e-2;
        for (size_t i = 0; i < 48; ++i) {
            // One channel spans the three spatial axes, 2 x 2 x 2 = 8 elements. Element 24 gives
            // 24 / 8 = 3 and 3 % 3 = 0: the second batch item begins again at channel 0, where a
            // run over 6 channels would go on to channel 3.
            const size_t c = i / 8 % 3;
            const double want = double(factor[c]) * (x[i] - mean[c]) + bias[c];
            ASSERT_NEAR(got[i], want, tolerance * (1 + std::fabs(want))) << i;
        }
        module.destroyHandle(handle);
    }
}

// Rows from axis bits 1 and 4 of 2x3x4x5, with and without Mean and InvStdDev, an NHWC
// input; the support query refuses other axis codes.
TYPED_TEST(CudaNormalizationTypes, LayerNormalizationHandle) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape{5, 4, 3, 2, 120, 4};
    const std::vector<float> x = floats(120, 5);
    const LayerNormRows last = layerNormRows({5, 4, 3, 2}, 1),
                        channel = layerNormRows({5, 4, 3, 2}, 4);
    // A row covers the axis of the code and everything inside it. With W 5, H 4, C 3, N 2, code 1
    // gives 24 rows of 5, code 4 gives 2 rows of 5 * 4 * 3 = 60, and code 8 a single row of 120.
    EXPECT_EQ(last.count, 24u);
    EXPECT_EQ(last.length, 5u);
    EXPECT_EQ(channel.count, 2u);
    EXPECT_EQ(channel.length, 60u);
    EXPECT_EQ(layerNormRows({5, 4, 3, 2}, 8).length, 120u);
    const DnnShapeDescriptor record{0, shape};
    for (const uint8_t code : {1, 2, 4, 8})
        EXPECT_TRUE(module.isLayerNormalizationSupported(&record, &record, &record, &record,
                                                         &record, &record, code, 1e-5f, 1));
    // Code 0 names no axis, 3 has two bits set and 16 lies beyond the four axes.
    for (const uint8_t code : {0, 3, 16})
        EXPECT_FALSE(module.isLayerNormalizationSupported(&record, &record, &record, &record,
                                                          &record, &record, code, 1e-5f, 1));
    for (const uint8_t code : {uint8_t(1), uint8_t(4)}) {
        for (const bool extras : {false, true}) {
            const LayerNormRows rows = code == 1 ? last : channel;
            SCOPED_TRACE(::testing::Message() << "axis " << int(code) << (extras ? " extras" : ""));
            // Scale and bias have one element per position in a row and are shared by all rows;
            // mean and inverse deviation have one element per row.
            const int32_t len = int32_t(rows.length), count = int32_t(rows.count);
            const DnnMemoryRef in = device.memory(shape), out = device.memory(shape),
                               scale = device.memory({len, 1, 1, 1, len, 1}),
                               bias = device.memory({len, 1, 1, 1, len, 1}),
                               mean = device.memory({count, 1, 1, 1, count, 1}),
                               inv = device.memory({count, 1, 1, 1, count, 1});
            const std::vector<float> s = floats(rows.length, 6), b = floats(rows.length, 7);
            module.uploadMemory(in, x.data(), x.size());
            module.lockMemory(in)->convertLayout();
            module.uploadMemory(scale, s.data(), s.size());
            module.uploadMemory(bias, b.data(), b.size());
            const DnnMemoryRef meanRef = extras ? mean : DnnMemoryRef(),
                               invRef = extras ? inv : DnnMemoryRef(),
                               biasRef = extras ? bias : DnnMemoryRef();
            const DnnHandleRef handle = module.createLayerNormalizationHandle(
                out, meanRef, invRef, in, scale, biasRef, code, 1e-5f, 1);
            EXPECT_TRUE(module.updateLayerNormalizationHandle(handle, out, meanRef, invRef, in,
                                                              scale, biasRef));
            // The inverse deviation is passed where the mean belongs. With the extras it is the
            // wrong memory; without them the handle was made with no mean and refuses one that is
            // present. This is stricter than batch normalization, which ignores a bias it was made
            // without.
            EXPECT_FALSE(module.updateLayerNormalizationHandle(handle, out, inv, invRef, in, scale,
                                                               biasRef));
            module.runLayerNormalization(handle);
            EXPECT_TRUE(module.updateLayerNormalizationHandle(handle, out, meanRef, invRef, in,
                                                              scale, biasRef));
            // The input is NHWC but the output is NCHW, because a row is a run of consecutive
            // elements only in NCHW order.
            EXPECT_EQ(module.lockMemory(out)->layout(), kLayoutNchw);
            std::vector<float> got(120), gotMean(rows.count), gotInv(rows.count);
            module.downloadMemory(got.data(), out, got.size());
            // Without the extras these two memories are not handed to the handle, so there is
            // nothing to read back.
            if (extras) {
                module.downloadMemory(gotMean.data(), mean, gotMean.size());
                module.downloadMemory(gotInv.data(), inv, gotInv.size());
            }
            const double tolerance = sizeof(TypeParam) == 4 ? 1e-5 : 1e-2;
            for (uint64_t r = 0; r < rows.count; ++r) {
                double m = 0, q = 0;
                for (uint64_t j = 0; j < rows.length; ++j) m += x[r * rows.length + j];
                m /= double(rows.length);
                for (uint64_t j = 0; j < rows.length; ++j)
                    q += (x[r * rows.length + j] - m) * (x[r * rows.length + j] - m);
                // The handle got 1e-5 as a float and the reference uses the double; they differ by
                // less than 1e-12, far below the tolerances.
                const double rstd = 1 / std::sqrt(q / double(rows.length) + 1e-5);
                for (uint64_t j = 0; j < rows.length; ++j) {
                    const double want =
                        (x[r * rows.length + j] - m) * rstd * s[j] + (extras ? b[j] : 0.0);
                    ASSERT_NEAR(got[r * rows.length + j], want, tolerance * (1 + std::fabs(want)));
                }
                if (extras) {
                    EXPECT_NEAR(gotMean[r], m, tolerance);
                    // The mean is checked with an absolute bound, the inverse deviation relative
                    // to its size.
                    EXPECT_NEAR(gotInv[r], rstd, tolerance * rstd);
                }
            }
            module.destroyHandle(handle);
        }
    }
}

TYPED_TEST(CudaNormalizationTypes, RmsNormalizationHandle) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape{4, 3, 2, 1, 24, 4};
    const std::vector<float> x = floats(24, 9);
    for (const uint32_t mask : {1u, 2u, 3u}) {
        SCOPED_TRACE(mask);
        const DnnMemoryRef in = device.memory(shape), out = device.memory(shape);
        module.uploadMemory(in, x.data(), x.size());
        module.lockMemory(in)->convertLayout();
        const DnnHandleRef handle =
            module.createRootMeanSquareNormalizationHandle(out, in, mask, 1e-6f);
        EXPECT_TRUE(module.updateRootMeanSquareNormalizationHandle(handle, out, in));
        // Source and destination have the same shape, so only their identity tells that they were
        // swapped.
        EXPECT_FALSE(module.updateRootMeanSquareNormalizationHandle(handle, in, out));
        module.runRootMeanSquareNormalization(handle);
        EXPECT_TRUE(module.updateRootMeanSquareNormalizationHandle(handle, out, in));
        EXPECT_EQ(module.lockMemory(out)->layout(), kLayoutNchw);
        std::vector<float> got(24);
        module.downloadMemory(got.data(), out, got.size());
        for (size_t i = 0; i < 24; ++i) {
            const size_t w = i % 4, h = i / 4 % 3, c = i / 12;
            double sum = 0, count = 0;
            for (size_t j = 0; j < 24; ++j) {
                const size_t w2 = j % 4, h2 = j / 4 % 3, c2 = j / 12;
                // Skips elements outside the group of i. C is kept under all three masks; W and H
                // must match only when their bit is clear. With mask 2, element 5 (W 1, H 1, C 0)
                // shares its group with elements 1 and 9.
                if (c2 != c || ((mask & 1) == 0 && w2 != w) || ((mask & 2) == 0 && h2 != h))
                    continue;
                sum += double(x[j]) * x[j], count += 1;
            }
            const double want = x[i] / std::sqrt(sum / count + 1e-6);
            ASSERT_NEAR(got[i], want,
                        (sizeof(TypeParam) == 4 ? 1e-5 : 4e-3) * (1 + std::fabs(want)))
                << i;
        }
        module.destroyHandle(handle);
    }
    // Bit 4 lies beyond the four axes; creating the handle throws at once, with no run needed.
    EXPECT_THROW(module.createRootMeanSquareNormalizationHandle(device.memory(shape),
                                                                device.memory(shape), 16, 1e-6f),
                 nodra::util::exceptions::NodraUnsupportedDnnLayer);
}
// Instance normalization of [N, C, spatial] in double: every (n, c) plane.
std::vector<double> referenceInstanceNorm(const std::vector<double>& x, size_t n, size_t c,
                                          size_t plane, const std::vector<double>& gamma,
                                          const std::vector<double>& beta, double epsilon) {
    std::vector<double> y(x.size());
    // The planes are numbered p = n * C + c, so p % c in the last step finds the channel. Gamma
    // and beta are shared by all batch items, while mean and deviation belong to one plane.
    for (size_t p = 0; p < n * c; ++p) {
        double m = 0, q = 0;
        for (size_t k = 0; k < plane; ++k) m += x[p * plane + k];
        m /= double(plane);
        for (size_t k = 0; k < plane; ++k) q += (x[p * plane + k] - m) * (x[p * plane + k] - m);
        const double rstd = 1 / std::sqrt(q / double(plane) + epsilon);
        for (size_t k = 0; k < plane; ++k)
            y[p * plane + k] = (x[p * plane + k] - m) * rstd * gamma[p % c] + beta[p % c];
    }
    return y;
}

// The channel-last kernels of ranks 4 (stored C, W, H, N) and 3 (stored N, L, C)
// against the reference, rows near 0 and at 1e4 (spread 1e-2: finite).
template <typename E>
void checkInstanceNormNhwc(double relative) {
    // The shapes differ in batch, channels and plane so that a mix-up of two axes changes the
    // result; the plane of 700 adds a long row.
    const struct {
        int rank;
        size_t n, c, plane;
    } cases[] = {{4, 2, 3, 35}, {4, 1, 5, 700}, {3, 2, 3, 9}};
    for (const auto& k : cases) {
        for (const bool far : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "rank " << k.rank << " plane " << k.plane << (far ? " far" : ""));
            std::vector<double> nchw = uniform(k.n * k.c * k.plane, -3, 3, uint32_t(k.plane));
            if (far)
                for (double& v : nchw) v = 1e4 + v / 300;
            const std::vector<E> gamma = elements<E>(uniform(k.c, 0.5, 2, 1)),
                                 beta = elements<E>(uniform(k.c, -1, 1, 2));
            // Stored channel-last: rank 4 (c fastest), rank 3 (n fastest, then plane, c).
            std::vector<E> stored(nchw.size());
            // The position of batch b, channel ch and spatial index s in the stored data. For (1,
            // 2, 4), the rank-4 case of plane 35 gives (35 + 4) * 3 + 2 = 119 and the rank-3 case
            // of plane 9 gives (2 * 9 + 4) * 2 + 1 = 45.
            const auto at = [&](size_t b, size_t ch, size_t s) {
                return k.rank == 4 ? (b * k.plane + s) * k.c + ch : (ch * k.plane + s) * k.n + b;
            };
            for (size_t b = 0; b < k.n; ++b)
                for (size_t ch = 0; ch < k.c; ++ch)
                    for (size_t s = 0; s < k.plane; ++s)
                        stored[at(b, ch, s)] = fromDouble<E>(nchw[(b * k.c + ch) * k.plane + s]);
            // Reads the rounded values back into the NCHW copy, so the reference works on exactly
            // what the kernel gets. This matters most for the far rows in half, which collapse to
            // 10000.
            for (size_t b = 0; b < k.n; ++b)
                for (size_t ch = 0; ch < k.c; ++ch)
                    for (size_t s = 0; s < k.plane; ++s)
                        nchw[(b * k.c + ch) * k.plane + s] = toDouble(stored[at(b, ch, s)]);
            // The extents in storage order, fastest first. They must agree with `at`: {C, plane,
            // 1, N} for rank 4 and {N, plane, C, 1} for rank 3.
            const uint4 S = k.rank == 4 ? uint4{uint32_t(k.c), uint32_t(k.plane), 1, uint32_t(k.n)}
                                        : uint4{uint32_t(k.n), uint32_t(k.plane), uint32_t(k.c), 1};
            std::vector<E> y(stored.size());
            // The launcher needs work space of two floats for each pair of batch item and channel,
            // in float even for half elements.
            std::vector<float> work(2 * k.n * k.c);
            // The launcher takes beta before gamma, while the reference below takes gamma before
            // beta. Both have the same type, so the compiler does not notice a swap.
            ASSERT_EQ(
                launchInstanceNormalizationNHWC(stored.size(), y.data(), stored.data(), beta.data(),
                                                gamma.data(), &S, k.rank, 32, 1e-5f, work.data()),
                cudaSuccess);
            const std::vector<double> want = referenceInstanceNorm(
                nchw, k.n, k.c, k.plane, doubles(gamma), doubles(beta), double(1e-5f));
            for (size_t b = 0; b < k.n; ++b)
                for (size_t ch = 0; ch < k.c; ++ch) {
                    // The bound is taken per plane, so a far plane near 1e4 does not loosen the
                    // check of another one.
                    double magnitude = 1;
                    for (size_t s = 0; s < k.plane; ++s)
                        magnitude += std::fabs(nchw[(b * k.c + ch) * k.plane + s]);
                    for (size_t s = 0; s < k.plane; ++s) {
                        const double got = toDouble(y[at(b, ch, s)]);
                        ASSERT_TRUE(std::isfinite(got));
                        ASSERT_NEAR(got, want[(b * k.c + ch) * k.plane + s], relative * magnitude)
                            << b << " " << ch << " " << s;
                    }
                }
        }
    }
}

TEST(CudaNormalizationKernels, ChannelLastInstanceNormAgainstADoubleReference) {
    checkInstanceNormNhwc<float>(1e-5);
    checkInstanceNormNhwc<__half>(1e-2);
}

// The instance descriptors of both data types and their derived parameter descriptor
// read back from the real library (no device needed): float, 1 x C x 1 x 1.
TEST(CudaNormalization, InstanceDescriptorsReadBackFromTheLibrary) {
    DeviceApi& api = cudaDeviceApi();
    // These are calls to the real library and not to the fake, so they check the enum values and
    // the argument order that the fake only imitates.
    for (const int dataType : {CudaModule<float>::kDataType, CudaModule<CudaHalf>::kDataType}) {
        LibraryObject x = 0, derived = 0;
        ASSERT_EQ(api.cudnnCreateTensorDescriptor(&x), kCudnnStatusSuccess);
        ASSERT_EQ(api.cudnnCreateTensorDescriptor(&derived), kCudnnStatusSuccess);
        EXPECT_EQ(api.cudnnSetTensor4dDescriptor(x, kLayoutNchw, dataType, 1, 3, 1, 5),
                  kCudnnStatusSuccess);
        EXPECT_EQ(api.cudnnDeriveBNTensorDescriptor(derived, x, kCudnnBatchNormSpatial),
                  kCudnnStatusSuccess);
        // The type starts at -1 and the extents at 0, none of them an expected value, so a call
        // that reports success without writing anything is noticed.
        int type = -1, n = 0, c = 0, h = 0, w = 0;
        EXPECT_EQ(api.cudnnGetTensor4dDescriptor(x, &type, &n, &c, &h, &w), kCudnnStatusSuccess);
        EXPECT_EQ(std::vector<int>({type, n, c, h, w}), std::vector<int>({dataType, 1, 3, 1, 5}));
        EXPECT_EQ(api.cudnnGetTensor4dDescriptor(derived, &type, &n, &c, &h, &w),
                  kCudnnStatusSuccess);
        // The derived descriptor keeps only the channel count and has type 0, which is float, for
        // half data too. The statistics and scale buffers handed to cuDNN therefore have to be
        // float in both modules.
        EXPECT_EQ(std::vector<int>({type, n, c, h, w}), std::vector<int>({0, 1, 3, 1, 1}));
        EXPECT_EQ(api.cudnnDestroyTensorDescriptor(derived), kCudnnStatusSuccess);
        EXPECT_EQ(api.cudnnDestroyTensorDescriptor(x), kCudnnStatusSuccess);
    }
}

// [2, 3, 5] takes two cuDNN calls on 1 x 3 x 1 x 5, [1, 4, 8, 8] one on 1 x 4 x 8 x 8;
// both layouts in both modules (the half module's channel-last input on the kernels,
// its output staying channel-last); epsilon 1e-9 is raised to 2^-23; a rank-2
// destination is refused with the rank in the message.
TYPED_TEST(CudaNormalizationTypes, InstanceNormalizationHandle) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // 2^-23 is about 1.2e-7. The smaller 1e-9 is raised to it, while 1e-5 is above it and passes
    // through as the exact double value of the float.
    EXPECT_EQ(instanceNormEpsilon(1e-9f), std::ldexp(1.0, -23));
    EXPECT_EQ(instanceNormEpsilon(1e-5f), double(1e-5f));
    const bool half = sizeof(TypeParam) == 2;
    // One cuDNN call handles one batch item with N set to 1, so that statistics are not shared
    // between items: two calls for [2, 3, 5], one for [1, 4, 8, 8]. The rank-3 length of 5 sits in
    // the last descriptor axis, with H = 1.
    const struct {
        DimXYZW shape;
        size_t n, c, plane;
        int calls;
        std::vector<int> descriptor;  // n, c, h, w of one instance
    } cases[] = {{{5, 3, 2, 1, 30, 3}, 2, 3, 5, 2, {1, 3, 1, 5}},
                 {{8, 8, 4, 1, 256, 4}, 1, 4, 64, 1, {1, 4, 8, 8}}};
    for (const auto& k : cases) {
        for (const bool nhwc : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "rank " << k.shape.rank << (nhwc ? " NHWC" : ""));
            const std::vector<float> x = floats(size_t(k.shape.count), 11);
            const std::vector<float> g = floats(k.c, 12), b = floats(k.c, 13);
            const DnnMemoryRef in = device.memory(k.shape), out = device.memory(k.shape);
            const DimXYZW channels{int32_t(k.c), 1, 1, 1, int32_t(k.c), 1};
            const DnnMemoryRef scale = device.memory(channels), bias = device.memory(channels);
            module.uploadMemory(in, x.data(), x.size());
            module.uploadMemory(scale, g.data(), g.size());
            module.uploadMemory(bias, b.data(), b.size());
            if (nhwc) module.lockMemory(in)->convertLayout();
            const DnnShapeDescriptor record{0, k.shape};
            // The query takes the small epsilon as it is: it is raised later, not refused.
            EXPECT_TRUE(
                module.isInstanceNormalizationSupported(&record, &record, &record, &record, 1e-9f));
            const DnnHandleRef handle =
                module.createInstanceNormalizationHandle(out, in, scale, bias, 1e-9f);
            EXPECT_TRUE(module.updateInstanceNormalizationHandle(handle, out, in, scale, bias));
            // Scale and bias have equal shapes; a swap must still be seen as a change.
            EXPECT_FALSE(module.updateInstanceNormalizationHandle(handle, out, in, bias, scale));
            const auto held = CudaModuleBase::lockHandle<InstanceNormalizationHandle>(handle);
            int type = -1, dn = 0, dc = 0, dh = 0, dw = 0;
            // The fake kept the extents given at creation, so the shape of one instance can be
            // checked before anything runs.
            ASSERT_EQ(device.fake.cudnnGetTensor4dDescriptor(held->xDescriptor, &type, &dn, &dc,
                                                             &dh, &dw),
                      0);
            EXPECT_EQ(std::vector<int>({dn, dc, dh, dw}), k.descriptor);
            // Drops the calls made by the uploads and by creating the handle, so that the count
            // below belongs to the run.
            device.fake.clearCalls();
            module.runInstanceNormalization(handle);
            EXPECT_TRUE(module.updateInstanceNormalizationHandle(handle, out, in, scale, bias));
            // Only half data in NHWC goes to the kernels. Float in NHWC still takes cuDNN and
            // gives an NCHW output, which is why both the call count and the layout depend on this
            // flag.
            const bool kernels = half && nhwc;
            EXPECT_EQ(device.fake.callNames("cudnnBatchNormalizationForwardTraining").size(),
                      size_t(kernels ? 0 : k.calls));
            EXPECT_EQ(module.lockMemory(out)->layout(), kernels ? kLayoutNhwc : kLayoutNchw);
            std::vector<float> got(x.size());
            module.downloadMemory(got.data(), out, got.size());
            // The reference uses the raised epsilon, 2^-23, and not the 1e-9 that was passed in.
            const std::vector<double> want = referenceInstanceNorm(
                std::vector<double>(x.begin(), x.end()), k.n, k.c, k.plane,
                std::vector<double>(g.begin(), g.end()), std::vector<double>(b.begin(), b.end()),
                std::ldexp(1.0, -23));
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], want[i], (half ? 2e-2 : 1e-5) * (1 + std::fabs(want[i]))) << i;
            module.destroyHandle(handle);
        }
    }
    const DnnMemoryRef flat = device.memory({6, 4, 1, 1, 24, 2});
    try {
        // The same memory fills all four places; the rank of the destination is enough to refuse
        // it.
        module.createInstanceNormalizationHandle(flat, flat, flat, flat, 1e-5f);
        ADD_FAILURE() << "a rank-2 destination was taken";
    } catch (const nodra::util::exceptions::NodraUnsupportedDnnLayer& error) {
        EXPECT_NE(std::string(error.what())
                      .find("Dimension of destination tensors should be 3 or 4 but 2 is input."),
                  std::string::npos)
            << error.what();
    }
    const DnnShapeDescriptor rank2{0, {6, 4, 1, 1, 24, 2}};
    // For the same shape the query answers false and does not throw, so a caller can ask before
    // creating.
    EXPECT_FALSE(module.isInstanceNormalizationSupported(&rank2, &rank2, &rank2, &rank2, 1e-5f));
}
TEST(CudaNormalizationKernels, NormalizeRuns) {
    const auto same = [](const uint32_t(&a)[2], std::array<uint32_t, 2> b) {
        return a[0] == b[0] && a[1] == b[1];
    };
    // Mask 10 of (W 5, H 4, C 3, N 2): reduced H and N, kept W and C.
    const NormalizeRecord r = normalizeRecord({5, 4, 3, 2}, 10, 2);
    // H steps over W (stride 5) and N over W, H and C (5 * 4 * 3 = 60). Kept and reduced axes
    // alternate here, so nothing merges and both run slots of each kind are in use.
    EXPECT_TRUE(same(r.reduceExtent, {4, 2}));
    EXPECT_TRUE(same(r.reduceStride, {5, 60}));
    EXPECT_TRUE(same(r.keptExtent, {5, 3}));
    EXPECT_TRUE(same(r.keptStride, {1, 20}));
    // L2 over the last axis of [2, 3, 4]: 6 groups of 4.
    const NormalizeRecord l2 = normalizeRecord({4, 3, 2, 1}, 1, 1);
    EXPECT_EQ(l2.mode, 1u);
    EXPECT_TRUE(same(l2.reduceExtent, {4, 1}));
    EXPECT_TRUE(same(l2.reduceStride, {1, 0}));
    // H and C are neighbours and both kept, so they merge into one run of 3 * 2 = 6 with stride 4.
    // An unused slot has extent 1 and stride 0 and adds nothing to an offset.
    EXPECT_TRUE(same(l2.keptExtent, {6, 1}));
    EXPECT_TRUE(same(l2.keptStride, {4, 0}));
    // Masks 11 and 7: one run of each kind.
    const NormalizeRecord r11 = normalizeRecord({5, 4, 3, 2}, 11, 2);
    // Mask 11 reduces W, H and N: W and H merge into 20, N stays a second run of 2 and C remains
    // as the kept run of 3.
    EXPECT_TRUE(same(r11.reduceExtent, {20, 2}));
    EXPECT_TRUE(same(r11.keptExtent, {3, 1}));
    const NormalizeRecord r7 = normalizeRecord({5, 4, 3, 2}, 7, 2);
    // Mask 7 reduces W, H and C, which merge into a single run of 60 and leave N as the kept run
    // of 2.
    EXPECT_TRUE(same(r7.reduceExtent, {60, 1}));
    EXPECT_TRUE(same(r7.keptExtent, {2, 1}));
}

// The CPU layer's Normalize in double over the groups of `r` (a divisor that is not
// positive gives 0), and per element the scale of its tolerance: 1 + the group's sum
// of |x|, for mean-variance plus |mean| / deviation (the conditioning of a float
// mean).
struct NormalizeReference {
    std::vector<double> values, scales;
};
NormalizeReference referenceNormalize(const std::vector<double>& x, const NormalizeRecord& r) {
    // Groups times group size is the whole tensor, so the loops below write each element of both
    // result vectors.
    const uint64_t groups = uint64_t(r.keptExtent[0]) * r.keptExtent[1];
    const uint64_t size = uint64_t(r.reduceExtent[0]) * r.reduceExtent[1];
    NormalizeReference out{std::vector<double>(x.size()), std::vector<double>(x.size())};
    for (uint64_t g = 0; g < groups; ++g) {
        double s1 = 0, s2 = 0, magnitude = 1;
        for (uint64_t j = 0; j < size; ++j) {
            const double e = x[normalizeOffset(r, g, j)];
            // s1 serves two modes: the sum of absolute values is the L1 divisor, and the plain sum
            // gives the mean in mode 2. Mode 1 uses only s2.
            s1 += r.mode == 0 ? std::fabs(e) : e;
            s2 += e * e;
            magnitude += std::fabs(e);
        }
        // The mean stays 0 for the L1 and L2 modes, so one formula, (x - mean) / divisor, serves
        // all three.
        const double mean = r.mode == 2 ? s1 / double(size) : 0.0;
        double q = 0;
        for (uint64_t j = 0; j < size; ++j)
            q += (x[normalizeOffset(r, g, j)] - mean) * (x[normalizeOffset(r, g, j)] - mean);
        const double divisor = r.mode == 0   ? s1
                               : r.mode == 1 ? std::sqrt(s2)
                                             : std::sqrt(q / double(size));
        // The deviation divides the error of the mean, so the bound grows with their ratio: a mean
        // of 1.5 with a deviation of 0.01 adds 150.
        if (r.mode == 2 && divisor > 1e-6) magnitude += std::fabs(mean) / divisor;
        for (uint64_t j = 0; j < size; ++j) {
            const uint64_t e = normalizeOffset(r, g, j);
            // No epsilon is added to the divisor, so a group without spread would come to 0 / 0;
            // the threshold turns such a group into zeros and also catches a deviation that is
            // only rounding noise.
            out.values[e] = divisor > 1e-6 ? (x[e] - mean) / divisor : 0.0;
            out.scales[e] = magnitude;
        }
    }
    return out;
}

// The cuDNN path of mean-variance normalization on (W 5, H 4, C 3, N 2): mask 11
// (C kept) as 2 x 3 x 20 x 1 in the input's layout, mask 7 (N kept) as 1 x 2 x 60
// x 1 in NCHW, every axis as 1 x 1 x 120 x 1 in NCHW; mask 10 (kept W and C between) and the
// Lp norms take the kernels.
TEST(CudaNormalization, NormalizeCudnnPlan) {
    const std::array<uint32_t, 4> dims = {5, 4, 3, 2};
    // In every plan that uses cuDNN, inner * kept * outer is the full 120 elements: 20 * 3 * 2, 60
    // * 2 * 1 and 120 * 1 * 1.
    const struct {
        uint32_t mask, mode;
        bool use;
        uint32_t inner, kept, outer;
        bool convert;
    } cases[] = {{11, 2, true, 20, 3, 2, false}, {7, 2, true, 60, 2, 1, true},
                 {15, 2, true, 120, 1, 1, true}, {10, 2, false, 1, 1, 1, false},
                 {11, 1, false, 1, 1, 1, false}, {1, 0, false, 1, 1, 1, false}};
    for (const auto& c : cases) {
        const NormalizeCudnnPlan plan = normalizeCudnnPlan(dims, c.mask, c.mode, 4);
        SCOPED_TRACE(::testing::Message() << "mask " << c.mask << " mode " << c.mode);
        EXPECT_EQ(plan.use, c.use);
        // A plan that does not use cuDNN is judged by `use` alone; the ones in its table row only
        // fill the fields.
        if (!c.use) continue;
        EXPECT_EQ(plan.inner, c.inner);
        EXPECT_EQ(plan.kept, c.kept);
        EXPECT_EQ(plan.outer, c.outer);
        EXPECT_EQ(plan.convertToNchw, c.convert);
    }
}

// The per-channel descriptors of both data types read back from the real library
// (no device needed): float, 1 x C x 1 x 1.
TEST(CudaNormalization, NormDescriptorsReadBackFromTheLibrary) {
    DeviceApi& api = cudaDeviceApi();
    // The data descriptor changes with layout and data type, yet the expected result below is the
    // same for all four combinations: the layout of the input must not move the channel count to
    // another axis.
    for (const int format : {int(kLayoutNchw), int(kLayoutNhwc)}) {
        for (const int dataType : {CudaModule<float>::kDataType, CudaModule<CudaHalf>::kDataType}) {
            LibraryObject x = 0, scaleBias = 0, meanVar = 0;
            for (LibraryObject* d : {&x, &scaleBias, &meanVar})
                ASSERT_EQ(api.cudnnCreateTensorDescriptor(d), kCudnnStatusSuccess);
            EXPECT_EQ(api.cudnnSetTensor4dDescriptor(x, format, dataType, 2, 3, 20, 1),
                      kCudnnStatusSuccess);
            // One call fills two descriptors, so both must have been created before it.
            EXPECT_EQ(api.cudnnDeriveNormTensorDescriptor(scaleBias, meanVar, x),
                      kCudnnStatusSuccess);
            for (const LibraryObject d : {scaleBias, meanVar}) {
                int type = -1, n = 0, c = 0, h = 0, w = 0;
                EXPECT_EQ(api.cudnnGetTensor4dDescriptor(d, &type, &n, &c, &h, &w),
                          kCudnnStatusSuccess);
                EXPECT_EQ(std::vector<int>({type, n, c, h, w}), std::vector<int>({0, 1, 3, 1, 1}));
            }
            for (const LibraryObject d : {x, scaleBias, meanVar})
                EXPECT_EQ(api.cudnnDestroyTensorDescriptor(d), kCudnnStatusSuccess);
        }
    }
}

// L1, L2 and mean-variance over masks of one and two runs of (W 37, H 3, C 2, N 2),
// within `relative` x the reference's scale; a constant group gives 0 in every mode.
template <typename E>
void checkNormalize(double relative) {
    const std::array<uint32_t, 4> dims = {37, 3, 2, 2};
    std::vector<double> v = uniform(444, -3, 3, 23);
    // Under mask 1 this row is a group of its own. In mean-variance mode its deviation is 0 and it
    // gives zeros; in L1 mode each element becomes 1.5 / 55.5, which is 1 / 37.
    for (size_t i = 0; i < 37; ++i) v[i] = 1.5;  // (h 0, c 0, n 0) is constant along W
    const std::vector<E> x = elements<E>(v);
    const std::vector<double> xs = doubles(x);
    for (uint32_t mode = 0; mode < 3; ++mode) {
        // Mask 1 makes 12 groups of 37, mask 6 merges H and C into 74 groups of 6, mask 10 has the
        // same counts but two separate reduced runs, and mask 15 puts all 444 elements into one
        // group.
        for (const uint32_t mask : {1u, 6u, 10u, 15u}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " mask " << mask);
            const NormalizeRecord r = normalizeRecord(dims, mask, mode);
            const uint64_t groups = uint64_t(r.keptExtent[0]) * r.keptExtent[1];
            const uint64_t size = uint64_t(r.reduceExtent[0]) * r.reduceExtent[1];
            std::vector<E> y(x.size());
            // Two floats of statistics per group, in float for half elements as well.
            std::vector<float> stats(2 * groups);
            ASSERT_EQ(
                launchNormalizeForward(groups, size, 32, &r, x.data(), y.data(), stats.data()),
                cudaSuccess);
            const NormalizeReference want = referenceNormalize(xs, r);
            for (size_t e = 0; e < y.size(); ++e)
                ASSERT_NEAR(toDouble(y[e]), want.values[e], relative * want.scales[e]) << e;
        }
    }
}

TEST(CudaNormalizationKernels, NormalizeAgainstADoubleReference) {
    checkNormalize<float>(1e-5);
    checkNormalize<__half>(1e-2);
}

TYPED_TEST(CudaNormalizationTypes, NormalizeHandle) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape{5, 4, 3, 2, 120, 4};
    const std::vector<float> x = floats(120, 31);
    const DnnShapeDescriptor record{0, shape};
    for (const int32_t mode : {0, 1, 2}) {
        for (const int32_t mask : {11, 7, 10, 1}) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << " mask " << mask);
            EXPECT_TRUE(module.isNormalizationSupported(&record, &record, mask, mode));
            const DnnMemoryRef in = device.memory(shape), out = device.memory(shape);
            module.uploadMemory(in, x.data(), x.size());
            // Every case starts from an NHWC input, so the kernels and some cuDNN plans have to
            // bring it back to NCHW, while the others use it unchanged.
            module.lockMemory(in)->convertLayout();
            const DnnHandleRef handle = module.createNormalizationHandle(out, in, mask, mode);
            EXPECT_TRUE(module.updateNormalizationHandle(handle, out, in));
            EXPECT_FALSE(module.updateNormalizationHandle(handle, out, out));
            // The test asks the planner the same question as the handle should have asked; the
            // held flag, the number of cuDNN calls and the output layout must all agree with the
            // answer.
            const NormalizeCudnnPlan plan =
                normalizeCudnnPlan({5, 4, 3, 2}, uint32_t(mask), uint32_t(mode), 4);
            EXPECT_EQ(CudaModuleBase::lockHandle<NormalizeHandle>(handle)->useCudnn, plan.use);
            // Leaves only the calls of the run in the record.
            device.fake.clearCalls();
            module.runNormalization(handle);
            EXPECT_EQ(device.fake.callNames("cudnnNormalizationForwardTraining").size(),
                      plan.use ? 1u : 0u);
            EXPECT_TRUE(module.updateNormalizationHandle(handle, out, in));
            // cuDNN takes the NHWC input as it is where the axes keep their order.
            EXPECT_EQ(module.lockMemory(out)->layout(),
                      plan.use && !plan.convertToNchw ? kLayoutNhwc : kLayoutNchw);
            std::vector<float> got(120);
            module.downloadMemory(got.data(), out, got.size());
            // The offsets of the record refer to NCHW order, which is also the order of the
            // uploaded and the downloaded values, whatever layout the run used.
            const NormalizeRecord r = normalizeRecord({5, 4, 3, 2}, uint32_t(mask), uint32_t(mode));
            const NormalizeReference want =
                referenceNormalize(std::vector<double>(x.begin(), x.end()), r);
            const double tolerance = sizeof(TypeParam) == 4 ? 1e-5 : 1e-2;
            for (size_t e = 0; e < got.size(); ++e)
                ASSERT_NEAR(got[e], want.values[e], tolerance * want.scales[e]) << e;
            module.destroyHandle(handle);
        }
    }
    // Mask 0 reduces nothing and 16 lies beyond the four axes; both are refused, as is mode 3
    // below, since the modes end at 2.
    for (const int32_t mask : {0, 16})
        EXPECT_FALSE(module.isNormalizationSupported(&record, &record, mask, 2)) << mask;
    EXPECT_FALSE(module.isNormalizationSupported(&record, &record, 1, 3));
}
#else
TEST(CudaNormalization, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_normalization_test
