// The CUDA module's pooling group on the fake device: the support query's refusal of
// asymmetric pads, the cuDNN modes and the pooling descriptor (read back from the
// real cuDNN), the mode refused before the descriptor is set, the layout the output
// takes, and max and average pooling (one and two axes, pads, strides, NaN inputs)
// against a double reference in both modules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/ops/pooling.h"
#include "util/exceptions.h"
#endif

namespace cuda_pooling_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaModule;

// An empty fixture that only carries the element type, so each typed test below runs once with
// float and once with CudaHalf.
template <typename T>
class CudaPoolingTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaPoolingTypes, ElementTypes);

// One pooling case. Each pad applies to both sides of its axis, so an asymmetric pad cannot be
// expressed here.
struct Pooling {
    int32_t mode;  // 0 max, 1 average
    bool includePad;
    int32_t n, c, h, w;
    int32_t kh, kw, ph, pw, sh, sw;
    // Integer division gives the floor rule: height 7, pad 1, window 3 and stride 2 give (7 + 2 -
    // 3) / 2 + 1 = 4. A last partial window is dropped.
    int32_t oh() const { return (h + 2 * ph - kh) / sh + 1; }
    int32_t ow() const { return (w + 2 * pw - kw) / sw + 1; }
};

// The pooling in double precision, NCHW; max ignores NaN.
std::vector<double> reference(const Pooling& p, const std::vector<float>& x) {
    std::vector<double> y;
    for (int32_t n = 0; n < p.n; ++n)
        for (int32_t c = 0; c < p.c; ++c)
            for (int32_t i = 0; i < p.oh(); ++i)
                for (int32_t j = 0; j < p.ow(); ++j) {
                    // Starting at minus infinity lets any finite value win, including negative
                    // ones. A window holding nothing but NaN would yield minus infinity.
                    double best = -HUGE_VAL, sum = 0;
                    int counted = 0;
                    for (int32_t a = 0; a < p.kh; ++a)
                        for (int32_t b = 0; b < p.kw; ++b) {
                            // Input coordinates of the window cell. They turn negative inside the
                            // leading pad: output row 0 with pad 1 starts at r = -1.
                            const int32_t r = i * p.sh - p.ph + a, s = j * p.sw - p.pw + b;
                            // Pad cells are skipped rather than read as zero. Max therefore never
                            // returns a padding zero over negative inputs, and counted holds real
                            // cells only.
                            if (r < 0 || r >= p.h || s < 0 || s >= p.w) continue;
                            const double v = x[size_t(((n * p.c + c) * p.h + r) * p.w + s)];
                            ++counted;
                            sum += v;
                            // A comparison with NaN is false, so NaN never replaces the best
                            // value.
                            if (v > best) best = v;
                        }
                    // A 3x3 window in a corner with pad 1 covers 4 real cells: the sum is divided
                    // by 9 with pads included and by 4 without. Keep pads smaller than the window,
                    // or a window may hold no real cell and counted would be 0.
                    y.push_back(p.mode == 0    ? best
                                : p.includePad ? sum / (p.kh * p.kw)
                                               : sum / counted);
                }
    return y;
}

// Takes sizes in NCHW order and hands them over innermost first, followed by the element count.
template <typename T>
DnnMemoryRef memory(FakeCudaModule<T>& device, int32_t n, int32_t c, int32_t h, int32_t w) {
    return device.memory(DimXYZW{w, h, c, n, n * c * h * w, 4});
}

TEST(CudaPooling, SupportRefusesAsymmetricPadsAndCeilingOutputs) {
    FakeCudaModule<float> device;
    // A 3x3 window at stride 2 over 1x2x8x9.
    const DnnShapeDescriptor input{0, {9, 8, 2, 1, 144, 4}};
    // The rows with unequal pads state output sizes that fit those pads, such as (9 + 1 - 3) / 2 +
    // 1 = 4 for width pads 1 and 0, so only the asymmetry can cause the refusal. In the fifth row
    // the floor rule gives height (8 - 3) / 2 + 1 = 3, not 4.
    const struct {
        int32_t h[2], w[2];
        int32_t outH, outW;
        bool supported;
    } cases[] = {{{0, 0}, {0, 0}, 3, 4, true},  {{1, 1}, {2, 2}, 4, 6, true},
                 {{0, 1}, {0, 0}, 4, 4, false}, {{1, 1}, {1, 0}, 4, 4, false},
                 {{0, 0}, {0, 0}, 4, 4, false},  // the ceiling rule's output
                 {{1, 1}, {1, 1}, 4, 5, true}};
    for (const auto& c : cases) {
        const DnnShapeDescriptor output{0, {c.outW, c.outH, 2, 1, 2 * c.outH * c.outW, 4}};
        for (const int32_t mode : {0, 1})
            EXPECT_EQ(device.module->isPoolingSupported(&output, &input, mode, 3, 3, c.h, c.w, 2, 2,
                                                        true),
                      c.supported)
                << c.h[0] << c.h[1] << c.w[0] << c.w[1] << " " << c.outH << "x" << c.outW;
    }
}

TEST(CudaPooling, ModesAndDescriptorReadBackFromTheLibrary) {
    // The include-pad flag must not affect max, as it only changes the divisor of an average.
    EXPECT_EQ(cudnnPoolingMode(0, true), kCudnnPoolingMax);
    EXPECT_EQ(cudnnPoolingMode(0, false), kCudnnPoolingMax);
    EXPECT_EQ(cudnnPoolingMode(1, true), kCudnnPoolingAverageIncludePadding);
    EXPECT_EQ(cudnnPoolingMode(1, false), kCudnnPoolingAverageExcludePadding);
    EXPECT_THROW(cudnnPoolingMode(2, true), nodra::util::exceptions::NodraInternalLogicError);
    DeviceApi& api = cudaDeviceApi();
    for (const int mode : {kCudnnPoolingMax, kCudnnPoolingAverageIncludePadding,
                           kCudnnPoolingAverageExcludePadding}) {
        LibraryObject descriptor = 0;
        ASSERT_EQ(api.cudnnCreatePoolingDescriptor(&descriptor), kCudnnStatusSuccess);
        // A one-axis pooling: window height 1, no vertical padding, stride 1.
        EXPECT_EQ(api.cudnnSetPooling2dDescriptor(descriptor, mode, kCudnnNotPropagateNan, 1, 3, 0,
                                                  1, 1, 2),
                  kCudnnStatusSuccess);
        int got[8] = {};
        EXPECT_EQ(api.cudnnGetPooling2dDescriptor(descriptor, &got[0], &got[1], &got[2], &got[3],
                                                  &got[4], &got[5], &got[6], &got[7]),
                  kCudnnStatusSuccess);
        // Height comes before width in each pair. Window, pad and stride all differ between the
        // axes, so swapped arguments would show up here.
        EXPECT_EQ(std::vector<int>(got, got + 8),
                  (std::vector<int>{mode, kCudnnNotPropagateNan, 1, 3, 0, 1, 1, 2}));
        EXPECT_EQ(api.cudnnDestroyPoolingDescriptor(descriptor), kCudnnStatusSuccess);
    }
}

TEST(CudaPooling, InvalidModeIsRefusedBeforeTheDescriptorIsSet) {
    FakeCudaModule<float> device;
    const size_t objects = device.fake.liveObjects();
    const DnnMemoryRef in = memory(device, 1, 3, 4, 4), out = memory(device, 1, 3, 2, 2);
    const int32_t pads[2] = {0, 0};
    // Drops the calls recorded during setup, so the check below sees only what createPoolingHandle
    // issued.
    device.fake.clearCalls();
    EXPECT_THROW(device.module->createPoolingHandle(out, in, 2, 2, 2, pads, pads, 2, 2, false),
                 nodra::util::exceptions::NodraInternalLogicError);
    EXPECT_TRUE(device.fake.callNames("cudnnSetPooling2dDescriptor").empty());
    // The throw must leave nothing behind: whatever library objects were created on the way are
    // released again, and no handle is registered.
    EXPECT_EQ(device.fake.liveObjects(), objects);
    EXPECT_EQ(device.module->handleCount(), 0u);
}

TEST(CudaPooling, DescriptorsFollowTheInputsLayout) {
    FakeCudaModule<CudaHalf> device;
    CudaModule<CudaHalf>& module = *device.module;
    const DnnMemoryRef in = memory(device, 1, 3, 4, 4), out = memory(device, 1, 3, 4, 4);
    const std::vector<float> values(48, 1.0f);
    module.uploadMemory(in, values.data(), values.size());
    // Only the input is converted; the output has to change layout through createPoolingHandle.
    module.lockMemory(in)->convertLayout();
    const int32_t pads[2] = {1, 1};
    const DnnHandleRef handle =
        module.createPoolingHandle(out, in, 1, 3, 3, pads, pads, 1, 1, false);
    EXPECT_EQ(module.lockMemory(out)->layout(), kLayoutNhwc);
    auto held = CudaModuleBase::lockHandle<PoolingHandle>(handle);
    // The starting values differ from the expected ones, so a getter that wrote nothing would fail
    // the checks.
    int mode = -1, nan = -1, wh = 0, ww = 0, pv = -1, ph = -1, sv = 0, sh = 0;
    device.fake.cudnnGetPooling2dDescriptor(held->poolingDesc, &mode, &nan, &wh, &ww, &pv, &ph, &sv,
                                            &sh);
    EXPECT_EQ(mode, kCudnnPoolingAverageExcludePadding);
    EXPECT_EQ(pv, 1);
    EXPECT_EQ(ph, 1);
    int type = -1, dims = 0, d[8] = {}, s[8] = {};
    device.fake.cudnnGetTensorNdDescriptor(held->outputDesc, 8, &type, &dims, d, s);
    EXPECT_EQ(type, 2);
    // With channels first, this stride would be 4 * 4 = 16.
    EXPECT_EQ(s[1], 1);  // channels innermost
    // Lets go of the test's own hold on the handle before it is run and destroyed.
    held.reset();
    module.runPooling(handle);
    std::vector<float> got(48);
    module.downloadMemory(got.data(), out, got.size());
    // Averaging ones gives exactly 1 only if pads are left out; counting them would give 4/9 in
    // the corners.
    EXPECT_EQ(got, values);  // padding excluded from the count
    EXPECT_TRUE(module.updatePoolingHandle(handle, out, in));
    // Both memories have the same shape, so sizes cannot explain why the swapped pair is refused.
    EXPECT_FALSE(module.updatePoolingHandle(handle, in, out));
    module.destroyHandle(handle);
    // A destroyed handle is answered with false, not with an exception.
    EXPECT_FALSE(module.updatePoolingHandle(handle, out, in));
}

TYPED_TEST(CudaPoolingTypes, PoolingAgainstTheReference) {
    const bool half = sizeof(TypeParam) == 2;
    const Pooling cases[] = {
        {0, false, 1, 3, 4, 4, 2, 2, 0, 0, 2, 2},   // max 2x2 stride 2: 1x3x2x2
        {0, false, 2, 2, 7, 6, 3, 3, 1, 1, 2, 1},   // max with pads
        {1, true, 2, 2, 7, 6, 3, 3, 1, 1, 2, 2},    // average counting the pads
        {1, false, 2, 2, 7, 6, 3, 3, 1, 1, 2, 2},   // average without them
        {1, false, 1, 4, 1, 11, 1, 3, 0, 1, 1, 2},  // one axis
        {0, false, 1, 3, 1, 9, 1, 2, 0, 0, 1, 1},   // one axis, max
        {1, true, 2, 3, 5, 5, 5, 5, 0, 0, 1, 1},    // global average
    };
    // The fixed seed repeats the inputs on every run. The generator is shared by the cases, so
    // reordering them changes their data.
    std::mt19937 random(228);
    std::uniform_int_distribution<int> steps(-512, 512);
    for (const Pooling& p : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << p.mode << " include " << p.includePad
                                          << " window " << p.kh << "x" << p.kw);
        FakeCudaModule<TypeParam> device;
        CudaModule<TypeParam>& module = *device.module;
        std::vector<float> x(size_t(p.n * p.c * p.h * p.w));
        // Multiples of 1/128 between -4 and 4 fit a half's 11 significant bits, so the upload adds
        // no rounding error.
        for (float& v : x) v = float(steps(random)) / 128;  // exact halves
        // Max only, since a NaN would spread through an average and fail EXPECT_NEAR. Every window
        // that covers element 1 also holds a finite value, so the reference stays finite.
        if (p.mode == 0) x[1] = std::numeric_limits<float>::quiet_NaN();
        const DnnMemoryRef in = memory(device, p.n, p.c, p.h, p.w);
        const DnnMemoryRef out = memory(device, p.n, p.c, p.oh(), p.ow());
        module.uploadMemory(in, x.data(), x.size());
        const int32_t padsH[2] = {p.ph, p.ph}, padsW[2] = {p.pw, p.pw};
        const DnnHandleRef handle = module.createPoolingHandle(out, in, p.mode, p.kh, p.kw, padsH,
                                                               padsW, p.sh, p.sw, p.includePad);
        module.runPooling(handle);
        const std::vector<double> want = reference(p, x);
        std::vector<float> got(want.size());
        module.downloadMemory(got.data(), out, got.size());
        // The half tolerance grows with the result, for example 0.016 at 3, while float uses a
        // fixed bound.
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(got[i], want[i], half ? 4e-3 * (1 + std::fabs(want[i])) : 1e-6) << i;
    }
}
#endif

}  // namespace
}  // namespace cuda_pooling_test
