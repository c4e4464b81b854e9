// The CUDA module's activation group on the fake device: every activation kind on
// NCHW and NHWC inputs, apart and in place, against a double reference (the kernels'
// own accuracy is checked in cuda_activation_kernels_test.cpp), the output's layout,
// the cuDNN descriptors the handle builds, Clip without bounds, the update answers
// and the support query's refusal of 2^31 elements, in both modules.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/ops/activation.h"
#include "support/vulkan_activation_kinds.h"
#endif

namespace cuda_activation_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaModule;

// The four extents differ from one another, so a swapped axis changes the result. kCount is 2 * 3
// * 4 * 5 = 120.
constexpr int32_t kN = 2, kC = 3, kH = 4, kW = 5, kCount = kN * kC * kH * kW;

template <typename T>
DnnMemoryRef memory(FakeCudaModule<T>& device, int32_t n, int32_t c, int32_t h, int32_t w) {
    // Takes the extents outermost first and stores them innermost first, with the element count
    // behind them: (2, 3, 4, 5) becomes {5, 4, 3, 2, 120, 4}.
    return device.memory(DimXYZW{w, h, c, n, n * c * h * w, 4});
}

// The bounds of the shared Clip kind.
constexpr float kLower = -1.5f, kUpper = 2.0f;

// Empty fixture that only carries the element type: each TYPED_TEST body below runs once with
// float and once with CudaHalf.
template <typename T>
class CudaActivationTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaActivationTypes, ElementTypes);

// Random inputs of [-4, 4] that are exact halves (multiples of 1/256).
std::vector<float> randomInputs() {
    // The fixed seed gives the same inputs on every run, so a failing element can be reproduced.
    std::mt19937 random(105);
    // At most 1024 steps of 1/256 either way. 1023 / 256 = 3.99609375 needs ten significant bits
    // and a half holds eleven, so narrowing on upload loses nothing and the reference may work
    // from the float values.
    std::uniform_int_distribution<int> steps(-1024, 1024);
    std::vector<float> values(kCount);
    for (float& v : values) v = float(steps(random)) / 256;
    return values;
}

TYPED_TEST(CudaActivationTypes, EveryKindOnNchwAndNhwcInputsApartAndInPlace) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // One slope per channel, broadcast over the other three axes; the reference below therefore
    // gets the channel index beside the value.
    const DnnMemoryRef slope = memory(device, 1, kC, 1, 1);
    const DnnMemoryRef lower = memory(device, 1, 1, 1, 1), upper = memory(device, 1, 1, 1, 1);
    module.uploadMemory(slope, nodra::test::kSlopes, kC);
    module.uploadMemory(lower, &kLower, 1);
    module.uploadMemory(upper, &kUpper, 1);
    const std::vector<float> values = randomInputs();
    // Absolute up to a magnitude of 1 and relative above it (see the fmax below). For halves a
    // result of 3.5 may be off by 0.014, about seven steps of 2^-9.
    const double tolerance = sizeof(TypeParam) == 4 ? 1e-5 : 4e-3;
    for (const nodra::test::Kind& kind : nodra::test::kinds()) {
        for (const bool nhwc : {false, true}) {
            for (const bool inPlace : {false, true}) {
                SCOPED_TRACE(::testing::Message() << kind.name << (nhwc ? " NHWC" : " NCHW")
                                                  << (inPlace ? " in place" : ""));
                const DnnActivationArgsRef args = kind.make(module, slope, lower, upper);
                // Fresh memories in each pass: an in-place run overwrites its input, and the
                // conversion below changes the memory's layout.
                const DnnMemoryRef in = memory(device, kN, kC, kH, kW);
                const DnnMemoryRef out = inPlace ? in : memory(device, kN, kC, kH, kW);
                module.uploadMemory(in, values.data(), values.size());
                // Converted only after the upload, so the values keep their NCHW coordinates and
                // the same reference indexing serves both layouts.
                if (nhwc) module.lockMemory(in)->convertLayout();
                const DnnShapeDescriptor shape{0, {kW, kH, kC, kN, kCount, 4}};
                EXPECT_TRUE(module.isActivationSupported(&shape, &shape, args));
                // An empty input reference is how a caller asks for an in-place run on the output
                // memory.
                const DnnHandleRef handle =
                    module.createActivationHandle(out, inPlace ? DnnMemoryRef() : in, args);
                // Asking again with unchanged memories and arguments must accept the existing
                // handle.
                EXPECT_TRUE(module.updateActivationHandle(handle, out,
                                                          inPlace ? DnnMemoryRef() : in, args));
                module.beginCompute();
                module.runActivation(handle);
                // Kind code 5 must leave its output in NCHW even from an NHWC input, in place too;
                // the other kinds keep the input's layout.
                const bool prelu = kind.code == 5;
                EXPECT_EQ(module.lockMemory(out)->layout(),
                          nhwc && !prelu ? kLayoutNhwc : kLayoutNchw);
                EXPECT_TRUE(module.lockMemory(out)->valid());
                std::vector<float> got(kCount);
                // The comparison below relies on the download being in NCHW order whatever layout
                // the memory has.
                module.downloadMemory(got.data(), out, got.size());
                for (int32_t i = 0; i < kCount; ++i) {
                    // Dividing by the 20 elements of a plane gives the plane, and the remainder by
                    // kC its channel: element 47 is in plane 2, channel 2; element 65 is in plane
                    // 3, which is channel 0 of the second batch entry.
                    const double want = kind.reference(values[i], i / (kH * kW) % kC);
                    ASSERT_NEAR(got[i], want, tolerance * std::fmax(1.0, std::fabs(want)))
                        << "element " << i << " x " << values[i];
                }
                module.destroyHandle(handle);
                module.releaseActivationArgs(args);
            }
        }
    }
    // Each pass destroyed its own handle, so one left over from any kind, layout or in-place
    // variant shows here.
    EXPECT_EQ(module.handleCount(), 0u);
}

TYPED_TEST(CudaActivationTypes, CudnnDescriptorsOfTheFourCudnnKinds) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const struct {
        DnnActivationArgsRef args;
        int mode;
        double coefficient;
    } cases[] = {{module.createReluArgs(), kCudnnActivationRelu, 0},
                 {module.createTanHArgs(), kCudnnActivationTanh, 0},
                 {module.createSigmoidArgs(), kCudnnActivationSigmoid, 0},
                 {module.createEluArgs(0.75f), kCudnnActivationElu, 0.75}};
    const DnnMemoryRef in = memory(device, 1, 2, 3, 4), out = memory(device, 1, 2, 3, 4);
    for (const auto& c : cases) {
        const DnnHandleRef handle = module.createActivationHandle(out, in, c.args);
        const auto held = CudaModuleBase::lockHandle<ActivationHandle>(handle);
        // None of the expected values is -1, so a query that leaves its outputs unwritten fails
        // the checks below.
        int mode = -1, nan = -1;
        double coefficient = -1;
        ASSERT_EQ(device.fake.cudnnGetActivationDescriptor(held->activationDescriptor, &mode, &nan,
                                                           &coefficient),
                  0);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(nan, kCudnnNotPropagateNan);
        EXPECT_EQ(coefficient, c.coefficient);
        EXPECT_NE(held->sourceDescriptor, 0u);
        module.destroyHandle(handle);
    }
    // A kernel kind has no activation descriptor; the handles leave no object behind.
    const DnnHandleRef gelu = module.createActivationHandle(out, in, module.createGeluArgs());
    EXPECT_EQ(CudaModuleBase::lockHandle<ActivationHandle>(gelu)->activationDescriptor, 0u);
    module.destroyHandle(gelu);
    EXPECT_EQ(device.fake.liveObjects(), 3u);  // the module's three library handles
    // Code 2 has no cuDNN mode and must throw instead of mapping to some default.
    EXPECT_THROW(cudnnActivationMode(2), nodra::util::exceptions::NodraDnnError);
}

// The descriptor settings of the four cuDNN kinds read back from the real library
// (no device needed), and a tensor descriptor of each format and data type.
TEST(CudaActivation, DescriptorsReadBackFromTheLibrary) {
    DeviceApi& api = cudaDeviceApi();
    // Only code 6 carries a coefficient other than zero, which shows that the library stores the
    // value passed and not just a default.
    const struct {
        int code;
        double coefficient;
    } cases[] = {{1, 0}, {3, 0}, {4, 0}, {6, 0.75}};
    for (const auto& c : cases) {
        LibraryObject descriptor = 0;
        // Creation is asserted because the later calls need the descriptor; the checks after it
        // only expect, so a mismatch still reaches the destroy call.
        ASSERT_EQ(api.cudnnCreateActivationDescriptor(&descriptor), kCudnnStatusSuccess);
        EXPECT_EQ(api.cudnnSetActivationDescriptor(descriptor, cudnnActivationMode(c.code),
                                                   kCudnnNotPropagateNan, c.coefficient),
                  kCudnnStatusSuccess);
        int mode = -1, nan = -1;
        double coefficient = -1;
        EXPECT_EQ(api.cudnnGetActivationDescriptor(descriptor, &mode, &nan, &coefficient),
                  kCudnnStatusSuccess);
        EXPECT_EQ(mode, cudnnActivationMode(c.code)) << c.code;
        EXPECT_EQ(nan, kCudnnNotPropagateNan) << c.code;
        EXPECT_EQ(coefficient, c.coefficient) << c.code;
        EXPECT_EQ(api.cudnnDestroyActivationDescriptor(descriptor), kCudnnStatusSuccess);
    }
    // The layout constants go to cuDNN unchanged as its tensor format, so their values must be
    // ones the library accepts.
    for (const int format : {int(kLayoutNchw), int(kLayoutNhwc)}) {
        for (const int dataType : {CudaModule<float>::kDataType, CudaModule<CudaHalf>::kDataType}) {
            LibraryObject descriptor = 0;
            ASSERT_EQ(api.cudnnCreateTensorDescriptor(&descriptor), kCudnnStatusSuccess);
            EXPECT_EQ(api.cudnnSetTensor4dDescriptor(descriptor, format, dataType, 2, 3, 4, 5),
                      kCudnnStatusSuccess)
                << format << " " << dataType;
            EXPECT_EQ(api.cudnnDestroyTensorDescriptor(descriptor), kCudnnStatusSuccess);
        }
    }
}

TYPED_TEST(CudaActivationTypes, ClipWithEachBoundAbsent) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DnnMemoryRef bound = memory(device, 1, 1, 1, 1);
    const float limit = 0.5f;
    module.uploadMemory(bound, &limit, 1);
    const float values[4] = {-3, -0.25f, 0.75f, 9};
    const struct {
        // With only the lower bound of 0.5, -3 and -0.25 rise to 0.5 while 0.75 and 9 pass; with
        // only the upper bound, 0.75 and 9 fall to 0.5.
        bool lower, upper;
        std::array<float, 4> want;
    } cases[] = {{true, false, {0.5f, 0.5f, 0.75f, 9}},
                 {false, true, {-3, -0.25f, 0.5f, 0.5f}},
                 {false, false, {-3, -0.25f, 0.75f, 9}}};
    for (const auto& c : cases) {
        const DnnActivationArgsRef args = module.createClipArgs(c.lower ? bound : DnnMemoryRef(),
                                                                c.upper ? bound : DnnMemoryRef());
        const DnnMemoryRef in = memory(device, 1, 1, 1, 4), out = memory(device, 1, 1, 1, 4);
        module.uploadMemory(in, values, 4);
        // Counted once in and out exist, so the difference is the handle's alone. It is one
        // allocation whether one bound is absent or both.
        const size_t allocations = device.fake.liveAllocations();
        const DnnHandleRef handle = module.createActivationHandle(out, in, args);
        // The default bounds: one allocation of the handle's own.
        EXPECT_EQ(device.fake.liveAllocations(), allocations + 1);
        module.runActivation(handle);
        std::array<float, 4> got{};
        module.downloadMemory(got.data(), out, 4);
        // Compared exactly: the inputs and the limit are multiples of 1/4 that a half holds, and
        // clipping only selects among them.
        EXPECT_EQ(got, c.want) << c.lower << c.upper;
        module.destroyHandle(handle);
        EXPECT_EQ(device.fake.liveAllocations(), allocations);
    }
}

// An update answers true only while the handle still fits the request: same kind, same memories,
// same shape. Each refusal below changes one of these.
TYPED_TEST(CudaActivationTypes, UpdateAnswers) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DnnMemoryRef in = memory(device, 1, 3, 2, 2), out = memory(device, 1, 3, 2, 2);
    const DnnMemoryRef slope = memory(device, 1, 3, 1, 1), other = memory(device, 1, 3, 1, 1);
    const DnnMemoryRef low = memory(device, 1, 1, 1, 1), high = memory(device, 1, 1, 1, 1);
    const float x = -2;
    std::vector<float> values(12, x);
    module.uploadMemory(in, values.data(), values.size());

    // A new LeakyRelu alpha on the same memories keeps the handle and its old alpha.
    const DnnActivationArgsRef leaky = module.createLeakyReluArgs(0.5f);
    const DnnHandleRef handle = module.createActivationHandle(out, in, leaky);
    EXPECT_TRUE(module.updateActivationHandle(handle, out, in, module.createLeakyReluArgs(0.25f)));
    module.runActivation(handle);
    float got = 0;
    module.downloadMemory(&got, out, 1);
    // -2 * 0.5 = -1; the alpha of 0.25 passed to the update would have given -0.5.
    EXPECT_EQ(got, -1.0f);
    EXPECT_FALSE(module.updateActivationHandle(handle, out, in, module.createReluArgs()));
    // The handle was built with a separate input, so a request to run in place does not fit it.
    EXPECT_FALSE(module.updateActivationHandle(handle, out, DnnMemoryRef(), leaky));
    EXPECT_FALSE(module.updateActivationHandle(handle, in, in, leaky));
    // An empty handle reference is answered with false, not with an exception.
    EXPECT_FALSE(module.updateActivationHandle(DnnHandleRef(), out, in, leaky));

    const DnnHandleRef prelu =
        module.createActivationHandle(out, in, module.createParameterizedReluArgs(slope));
    EXPECT_TRUE(
        module.updateActivationHandle(prelu, out, in, module.createParameterizedReluArgs(slope)));
    // slope and other have equal extents, so the refusal must come from which memory is bound, not
    // from its shape.
    EXPECT_FALSE(
        module.updateActivationHandle(prelu, out, in, module.createParameterizedReluArgs(other)));

    const DnnHandleRef clip =
        module.createActivationHandle(out, in, module.createClipArgs(low, high));
    EXPECT_TRUE(module.updateActivationHandle(clip, out, in, module.createClipArgs(low, high)));
    // The first refusal changes only the lower bound, the second only the upper, and the third
    // drops the lower, so both bounds must be compared.
    EXPECT_FALSE(module.updateActivationHandle(clip, out, in, module.createClipArgs(high, high)));
    EXPECT_FALSE(module.updateActivationHandle(clip, out, in, module.createClipArgs(low, low)));
    EXPECT_FALSE(
        module.updateActivationHandle(clip, out, in, module.createClipArgs(DnnMemoryRef(), high)));

    // A changed shape of the same memory.
    module.reshapeMemory(in, DimXYZW{3, 2, 2, 1, 12, 4}, false);
    // The count is still 12 and only the extents moved, from 2x2x3x1 to 3x2x2x1, so comparing
    // counts would not be enough. This comes after the other checks because the reshape affects
    // every handle that uses in.
    EXPECT_FALSE(module.updateActivationHandle(handle, out, in, leaky));
    module.destroyHandle(handle);
    EXPECT_FALSE(module.updateActivationHandle(handle, out, in, leaky));
}

TYPED_TEST(CudaActivationTypes, SupportRefusesTwoToThe31Elements) {
    FakeCudaModule<TypeParam> device;
    const DnnActivationArgsRef args = device.module->createReluArgs();
    // 65535 * 32768 = 2147450880, which is 32768 short of 2^31 and must still be accepted. Only
    // descriptors are passed, so no memory of this size is allocated.
    const DnnShapeDescriptor largest{0, {65535, 32768, 1, 1, 2147450880, 2}};
    // 65536 * 32768 is exactly 2^31, one more than a signed 32-bit integer holds. The count field
    // is 0, so the refusal has to come from the extents, multiplied without wrapping.
    const DnnShapeDescriptor tooLarge{0, {65536, 32768, 1, 1, 0, 2}};
    EXPECT_TRUE(device.module->isActivationSupported(&largest, &largest, args));
    EXPECT_FALSE(device.module->isActivationSupported(&tooLarge, &tooLarge, args));
}
#else
// Takes the place of the tests above when NODRA_WITH_CUDA is not defined, so the run reports a
// skip instead of showing nothing.
TEST(CudaActivation, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_activation_test
