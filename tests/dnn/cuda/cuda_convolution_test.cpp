// The CUDA module's convolution group on the fake device: the support table, the
// descriptors the handles build (read back from the real cuDNN, which needs no
// device for them), the saved algorithms and the choice rules on the fake's search
// results, a null cuDNN handle, and convolutions of ranks 1 to 3 with and without
// bias, grouped, dilated and with fused activations against the double reference
// (support/convolution_reference.h), in both modules.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/convolution_reference.h"

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/ops/activation.h"
#include "dnn/cuda/ops/convolution.h"
#include "util/exceptions.h"
#endif

namespace cuda_convolution_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaDevice;
using nodra::test::FakeCudaModule;
using nodra::test::conv::Dims;
using nodra::test::conv::Floats;
using nodra::test::conv::Geometry;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraUnsupportedDnnLayer;

// The engine's record of a tensor.
DimXYZW recordOf(const Dims& dims) { return nodra::core::Shape(dims).toDimXYZW(); }

// The host side is Floats for either element type, so a half module receives 32-bit values as
// well. The last argument of uploadMemory is a count of elements, not of bytes.
template <typename T>
DnnMemoryRef upload(FakeCudaModule<T>& device, const Dims& dims, const Floats& values) {
    const DnnMemoryRef memory = device.memory(recordOf(dims));
    device.module->uploadMemory(memory, values.data(), values.size());
    return memory;
}

// The memories of one convolution and the handle made on them.
struct Convolution {
    // The bias reference stays null when the geometry has no bias, and that null is what the
    // handle creation then receives.
    DnnMemoryRef output, input, weight, bias;
    DnnHandleRef handle;
};

// Uploads input, weight and optional bias, makes an output memory of the shape derived from the
// geometry, then calls the creation entry point for the kernel's rank. An exception from the
// module passes straight to the caller, which the failure tests rely on. When the geometry has no
// bias the values in b are ignored.
template <typename T>
Convolution create(FakeCudaModule<T>& device, const Geometry& g, const Floats& x, const Floats& w,
                   const Floats& b, DnnActivationArgsRef args = {},
                   const std::function<void()>& beforeCreate = {}) {
    CudaModule<T>& module = *device.module;
    Convolution c;
    c.input = upload(device, g.input, x);
    c.weight = upload(device, nodra::test::conv::weightDims(g), w);
    if (g.bias) c.bias = upload(device, Dims{g.m}, b);
    const Dims out = nodra::test::conv::outputDims(g);
    c.output = device.memory(recordOf(out));
    // The hook runs once all memories exist, so a failure armed in it strikes the handle creation
    // and not the allocation of the operands.
    if (beforeCreate) beforeCreate();
    // The number of kernel extents is the rank; anything but 1 or 2 is taken as 3.
    switch (g.kernel.size()) {
        case 1:
            c.handle = module.createConvolution1dHandle(c.output, c.input, c.weight, c.bias,
                                                        g.padsBegin[0], g.padsEnd[0], g.strides[0],
                                                        g.dilations[0], g.group, args);
            break;
        case 2:
            c.handle = module.createConvolution2dHandle(
                c.output, c.input, c.weight, c.bias, g.padsBegin.data(), g.padsEnd.data(),
                g.strides.data(), g.dilations.data(), g.group, args);
            break;
        default:
            // Rank 3 passes batch, input channels and output channels as numbers, because a
            // four-extent record of a five-dimensional tensor cannot keep batch and channels
            // apart.
            c.handle = module.createConvolution3dHandle(
                c.output, c.input, c.weight, c.bias, int32_t(g.input[0]), int32_t(g.input[1]),
                int32_t(g.m), g.padsBegin.data(), g.padsEnd.data(), g.strides.data(),
                g.dilations.data(), g.group, args);
            break;
    }
    return c;
}

// Reads count elements back as floats for either element type, so results compare directly with
// the reference. The caller supplies the element count, usually the size of the reference output.
template <typename T>
Floats download(FakeCudaModule<T>& device, const DnnMemoryRef& memory, size_t count) {
    Floats values(count);
    device.module->downloadMemory(values.data(), memory, count);
    return values;
}

// An empty fixture: it exists so that a typed test runs once with a float module and once with a
// CudaHalf module.
template <typename T>
class CudaConvolutionTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaConvolutionTypes, ElementTypes);

// An activation the module makes and its double reference.
struct Activation {
    // Shown in failure traces, and also compared with "none" to pick out the unfused run, so
    // renaming that entry changes which cases run.
    const char* name;
    // The arguments come from the module under test, hence a factory called per device instead of
    // a ready object. The "none" entry returns a null reference, which means no fused activation.
    std::function<DnnActivationArgsRef(DnnAcceleratorModuleImpl&)> make;
    // Applied in double precision to the reference output of the bare convolution, to give the
    // value expected from the fused one.
    std::function<double(double)> f;
};
// Clip is made without bounds, so its reference is the identity. Hard swish is v times v + 3
// clamped to 0..6, divided by 6: v = 1 gives 4 / 6, about 0.667, and any v of -3 or less gives 0.
std::vector<Activation> activations() {
    return {
        {"none", [](DnnAcceleratorModuleImpl&) { return DnnActivationArgsRef(); },
         [](double v) { return v; }},
        {"relu", [](DnnAcceleratorModuleImpl& m) { return m.createReluArgs(); },
         [](double v) { return v > 0 ? v : 0; }},
        {"leaky relu", [](DnnAcceleratorModuleImpl& m) { return m.createLeakyReluArgs(0.125f); },
         [](double v) { return v > 0 ? v : 0.125 * v; }},
        {"sigmoid", [](DnnAcceleratorModuleImpl& m) { return m.createSigmoidArgs(); },
         [](double v) { return 1 / (1 + std::exp(-v)); }},
        {"tanh", [](DnnAcceleratorModuleImpl& m) { return m.createTanHArgs(); },
         [](double v) { return std::tanh(v); }},
        {"clip", [](DnnAcceleratorModuleImpl& m) { return m.createClipArgs({}, {}); },
         [](double v) { return v; }},
        {"hard swish", [](DnnAcceleratorModuleImpl& m) { return m.createHardSwishArgs(); },
         [](double v) { return v * std::fmin(std::fmax(v + 3, 0.0), 6.0) / 6; }}};
}

// Each pad pair is tried with two group counts, with and without an activation, and with strides
// and dilations other than 1. The expected answer depends on the pads alone, so a check that began
// to look at another argument would break some combination.
TEST(CudaConvolution, SupportLooksAtThePadsAlone) {
    FakeCudaModule<float> device;
    CudaModule<float>& module = *device.module;
    // One zeroed descriptor stands for all four shapes, so the answers cannot come from the
    // extents.
    const DnnShapeDescriptor shape{};
    const DnnActivationArgsRef sigmoid = module.createSigmoidArgs();
    const int32_t strides[3] = {3, 1, 2}, dilations[3] = {2, 1, 1};
    const struct {
        std::array<int32_t, 3> begin, end;
        // Expected answers for ranks 2 and 3. Begin {1, 1, 0} with end {1, 1, 1} differs only on
        // the third axis, so rank 2 accepts it and rank 3 does not.
        bool two, three;
    } cases[] = {{{1, 1, 0}, {1, 2, 0}, false, false},
                 {{2, 2, 0}, {2, 2, 0}, true, true},
                 {{0, 1, 1}, {1, 1, 1}, false, false},
                 {{1, 1, 0}, {1, 1, 1}, true, false},
                 {{0, 0, 0}, {0, 0, 0}, true, true}};
    for (const auto& c : cases) {
        for (const int32_t group : {1, 4}) {
            for (const DnnActivationArgsRef& args : {DnnActivationArgsRef(), sigmoid}) {
                EXPECT_EQ(
                    module.isConvolution2dSupported(&shape, &shape, &shape, &shape, c.begin.data(),
                                                    c.end.data(), strides, dilations, group, args),
                    c.two);
                EXPECT_EQ(module.isConvolution3dSupported(&shape, &shape, &shape, &shape, 1, 4, 8,
                                                          c.begin.data(), c.end.data(), strides,
                                                          dilations, group, args),
                          c.three);
                // Rank 1 compares the first pad pair only. Begin {1, 1, 0} with end {1, 2, 0} is
                // therefore supported here, though ranks 2 and 3 refuse it.
                EXPECT_EQ(module.isConvolution1dSupported(&shape, &shape, &shape, &shape,
                                                          c.begin[0], c.end[0], 2, 2, group, args),
                          c.begin[0] == c.end[0]);
            }
        }
    }
}

TEST(CudaConvolution, ThreeDimensionalFusedActivationIsReluWithBiasOnly) {
    FakeCudaModule<float> device;
    CudaModule<float>& module = *device.module;
    // The fields run: input as n, c and spatial extents, output channels, group, kernel, strides,
    // begin pads, end pads, dilations, then an optional bias flag. With pads 1 and a 3x3x3 kernel
    // the 4x4x4 extent is kept.
    Geometry g{{1, 2, 4, 4, 4}, 3, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    const Floats x(64 * 2, 0.5f), w(3 * 2 * 27, 0.25f), b(3, 1.0f);
    // Taken before any creation. A refused creation must return to this number, which shows that
    // the library objects it had already made were released.
    const size_t objects = device.fake.liveObjects();
    const struct {
        const char* what;
        bool bias;
        std::function<DnnActivationArgsRef()> args;
        const char* message;
    } cases[] = {{"sigmoid", true, [&] { return module.createSigmoidArgs(); },
                  "cudnn not support fused convolution-activation except relu"},
                 {"relu without bias", false, [&] { return module.createReluArgs(); },
                  "cudnn not support fused convolution-activation without bias"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g.bias = c.bias;
        // A try block instead of EXPECT_THROW, because the message matters too: both refusals have
        // the same exception type and differ only in their text.
        try {
            create(device, g, x, w, b, c.args());
            // Reached only when the creation did not throw.
            ADD_FAILURE() << "created";
        } catch (const NodraUnsupportedDnnLayer& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // A refused handle must not stay registered in the module either.
        EXPECT_EQ(module.handleCount(), 0u);
        EXPECT_EQ(device.fake.liveObjects(), objects);
    }
    // ReLU with a bias: one fused call per run.
    g.bias = true;
    const Convolution conv = create(device, g, x, w, b, module.createReluArgs());
    // Drops the calls recorded during creation, so the lists below hold those of the single run.
    device.fake.clearCalls();
    module.runConvolution(conv.handle);
    // The filter takes part of a function name, so comparing the whole list also proves that no
    // plain cudnnConvolutionForward ran beside the fused call. The fused call adds the bias
    // itself, hence no cudnnAddTensor.
    EXPECT_EQ(device.fake.callNames("cudnnConvolution"),
              std::vector<std::string>{"cudnnConvolutionBiasActivationForward"});
    EXPECT_TRUE(device.fake.callNames("cudnnAddTensor").empty());
}

// What a real cuDNN descriptor holds.
struct TensorReadBack {
    // The start values are ones a successful read does not leave, so an output the library did not
    // write shows up in the comparisons.
    int dataType = -1, nbDims = 0;
    std::array<int, 8> dims{}, strides{};
};
// The 8 is the room in the two arrays; nbDims receives the real rank. Entries past the rank mean
// nothing, so callers compare only the leading ones. A failed query is recorded by EXPECT_EQ and
// the defaults are returned.
TensorReadBack readTensor(DeviceApi& api, LibraryObject descriptor) {
    TensorReadBack t;
    EXPECT_EQ(api.cudnnGetTensorNdDescriptor(descriptor, 8, &t.dataType, &t.nbDims, t.dims.data(),
                                             t.strides.data()),
              kCudnnStatusSuccess);
    return t;
}
// The result is cut to the reported rank, so comparing it with a vector checks rank and extents
// together. If the query fails, the rank stays 0 and the result is empty.
std::vector<int> readFilter(DeviceApi& api, LibraryObject descriptor, int* dataType, int* format) {
    int nbDims = 0;
    std::vector<int> dims(8);
    EXPECT_EQ(api.cudnnGetFilterNdDescriptor(descriptor, 8, dataType, format, &nbDims, dims.data()),
              kCudnnStatusSuccess);
    dims.resize(size_t(nbDims));
    return dims;
}
// Room for three spatial axes, the highest rank the module builds; length says how many of them
// are in use.
struct ConvolutionReadBack {
    int length = 0, mode = -1, computeType = -1, groups = 0, mathType = -1;
    std::array<int, 3> pads{}, strides{}, dilations{};
};
// Gathers three separate queries into one value, since the library reports group count and math
// type apart from the geometry.
ConvolutionReadBack readConvolution(DeviceApi& api, LibraryObject descriptor) {
    ConvolutionReadBack c;
    EXPECT_EQ(api.cudnnGetConvolutionNdDescriptor(descriptor, 3, &c.length, c.pads.data(),
                                                  c.strides.data(), c.dilations.data(), &c.mode,
                                                  &c.computeType),
              kCudnnStatusSuccess);
    EXPECT_EQ(api.cudnnGetConvolutionGroupCount(descriptor, &c.groups), kCudnnStatusSuccess);
    EXPECT_EQ(api.cudnnGetConvolutionMathType(descriptor, &c.mathType), kCudnnStatusSuccess);
    return c;
}

TEST(CudaConvolution, DescriptorsReadBackFromTheLibrary) {
    // The descriptors in this test come from the real library, so what is read back is its own
    // view of them, not a record kept by the fake.
    DeviceApi& api = cudaDeviceApi();
    int type = -1, format = -1;
    {
        // 2-D: a 3x3 convolution of 1x64x56x56 to 1x64x28x28, pads 1, strides 2, with
        // group counts 1 and 32, in both formats and data types.
        for (const int32_t group : {1, 32}) {
            for (const uint32_t layout : {kLayoutNchw, kLayoutNhwc}) {
                // These are cuDNN's data type numbers: 0 is float and 2 is half.
                for (const int dataType : {0, 2}) {
                    SCOPED_TRACE(::testing::Message() << "group " << group << " format " << layout
                                                      << " type " << dataType);
                    ConvolutionHandle h(api);
                    ConvolutionSetup s;
                    // A setup lists extents innermost first: width, height, channels, batch. The
                    // library reports them outermost first, so {56, 56, 64, 1} reads back as {1,
                    // 64, 56, 56}.
                    s.input = {56, 56, 64, 1};
                    s.output = {28, 28, 64, 1};
                    // The third weight extent is the input channels of one group: 64 for group 1,
                    // and 64 / 32 = 2 for group 32.
                    s.weight = {3, 3, uint32_t(64 / group), 64};
                    s.biasCount = 64;
                    s.pads = {1, 1, 0};
                    s.strides = {2, 2, 1};
                    s.group = group;
                    s.dataType = dataType;
                    s.format = layout;
                    setConvolutionDescriptors(api, h, 2, s);
                    const TensorReadBack in = readTensor(api, h.inputDesc);
                    EXPECT_EQ(in.nbDims, 4);
                    EXPECT_EQ(in.dataType, dataType);
                    EXPECT_EQ((std::array<int, 4>{in.dims[0], in.dims[1], in.dims[2], in.dims[3]}),
                              (std::array<int, 4>{1, 64, 56, 56}));
                    // The layout changes only the strides; the extents stay in n, c, h, w order.
                    // NCHW gives 200704, 3136, 56, 1. In NHWC the channel is innermost with stride
                    // 1, a step in width is 64 and a step in height is 56 * 64 = 3584.
                    const std::array<int, 4> strides =
                        layout == kLayoutNchw ? std::array<int, 4>{64 * 56 * 56, 56 * 56, 56, 1}
                                              : std::array<int, 4>{64 * 56 * 56, 1, 56 * 64, 64};
                    EXPECT_EQ((std::array<int, 4>{in.strides[0], in.strides[1], in.strides[2],
                                                  in.strides[3]}),
                              strides);
                    const TensorReadBack bias = readTensor(api, h.biasDesc);
                    EXPECT_EQ(bias.dims[1], 64);
                    EXPECT_EQ(readFilter(api, h.filterDesc, &type, &format),
                              (std::vector<int>{64, 64 / group, 3, 3}));
                    // The filter is in format 0, NCHW, even when the tensors are NHWC, so the
                    // weights need no conversion for an NHWC run.
                    EXPECT_EQ(format, 0);
                    EXPECT_EQ(type, dataType);
                    const ConvolutionReadBack c = readConvolution(api, h.convDesc);
                    EXPECT_EQ(c.length, 2);
                    EXPECT_EQ((std::array<int, 2>{c.pads[0], c.pads[1]}),
                              (std::array<int, 2>{1, 1}));
                    EXPECT_EQ((std::array<int, 2>{c.strides[0], c.strides[1]}),
                              (std::array<int, 2>{2, 2}));
                    EXPECT_EQ(c.mode, kCudnnCrossCorrelation);
                    // At rank 2 the compute type equals the data type, half included. The rank 3
                    // block below expects float for half data.
                    EXPECT_EQ(c.computeType, dataType);
                    EXPECT_EQ(c.groups, group);
                    EXPECT_EQ(h.tensorFormat, layout);
                    EXPECT_TRUE(h.hasBias);
                    // The math type can be changed on a finished descriptor, so a choice made
                    // after the descriptors are built still takes effect.
                    for (const int math :
                         {kDefaultMath, kTensorOpMath, kTensorOpMathAllowConversion}) {
                        EXPECT_EQ(api.cudnnSetConvolutionMathType(h.convDesc, math),
                                  kCudnnStatusSuccess);
                        EXPECT_EQ(readConvolution(api, h.convDesc).mathType, math);
                    }
                }
            }
        }
    }
    {
        // 1-D: a 1x16x100 input by a 32x16x3 filter, pad 1, stride 2, dilation 2; no
        // bias.
        ConvolutionHandle h(api);
        ConvolutionSetup s;
        s.input = {100, 16, 1, 1};
        // The output length is (100 + 2 * 1 - 2 * (3 - 1) - 1) / 2 + 1 = 97 / 2 + 1 = 49, rounding
        // down.
        s.output = {49, 32, 1, 1};
        s.weight = {3, 16, 32, 1};
        s.pads = {1, 0, 0};
        s.strides = {2, 1, 1};
        s.dilations = {2, 1, 1};
        setConvolutionDescriptors(api, h, 1, s);
        const TensorReadBack in = readTensor(api, h.inputDesc);
        // Rank 1 is described as rank 2 with a last extent of 1: length 100 becomes the height and
        // the width is 1.
        EXPECT_EQ((std::array<int, 4>{in.dims[0], in.dims[1], in.dims[2], in.dims[3]}),
                  (std::array<int, 4>{1, 16, 100, 1}));
        EXPECT_EQ(readFilter(api, h.filterDesc, &type, &format), (std::vector<int>{32, 16, 3, 1}));
        const ConvolutionReadBack c = readConvolution(api, h.convDesc);
        // The added axis must be neutral: pad 0, stride 1, dilation 1. Any other value there would
        // change the output shape.
        EXPECT_EQ((std::array<int, 6>{c.pads[0], c.pads[1], c.strides[0], c.strides[1],
                                      c.dilations[0], c.dilations[1]}),
                  (std::array<int, 6>{1, 0, 2, 1, 2, 1}));
        EXPECT_EQ(c.groups, 1);
        // biasCount was left alone in this setup, and then no bias descriptor is created.
        EXPECT_EQ(h.biasDesc, 0u);
        EXPECT_FALSE(h.hasBias);
    }
    {
        // 3-D: 2x4x5x6x7 by 8x(4/2)x3x3x3, group 2, in a half module: packed 5-D
        // strides, float compute type.
        ConvolutionHandle h(api);
        ConvolutionSetup s;
        // The fourth extent folds two: batch 2 times 4 channels is 8, and for the output 2 * 8 is
        // 16. Only batch, inputChannels and outputChannels below tell how to split it.
        s.input = {7, 6, 5, 8};
        s.output = {7, 6, 5, 16};
        // The weight folds in the same way: 8 output channels times 4 / 2 = 2 input channels per
        // group gives 16.
        s.weight = {3, 3, 3, 16};
        s.biasCount = 8;
        s.pads = {1, 1, 1};
        s.group = 2;
        s.dataType = 2;
        s.batch = 2;
        s.inputChannels = 4;
        s.outputChannels = 8;
        setConvolutionDescriptors(api, h, 3, s);
        const TensorReadBack in = readTensor(api, h.inputDesc);
        EXPECT_EQ(in.nbDims, 5);
        EXPECT_EQ(in.dataType, 2);
        EXPECT_EQ((std::array<int, 5>{in.dims[0], in.dims[1], in.dims[2], in.dims[3], in.dims[4]}),
                  (std::array<int, 5>{2, 4, 5, 6, 7}));
        // Each stride is the product of the extents inside it: 7, 6 * 7 = 42, 5 * 42 = 210 and 4 *
        // 210 = 840.
        EXPECT_EQ((std::array<int, 5>{in.strides[0], in.strides[1], in.strides[2], in.strides[3],
                                      in.strides[4]}),
                  (std::array<int, 5>{4 * 210, 210, 42, 7, 1}));
        const TensorReadBack out = readTensor(api, h.outputDesc);
        EXPECT_EQ(out.dims[1], 8);
        const TensorReadBack bias = readTensor(api, h.biasDesc);
        EXPECT_EQ((std::array<int, 5>{bias.dims[0], bias.dims[1], bias.dims[2], bias.dims[3],
                                      bias.dims[4]}),
                  (std::array<int, 5>{1, 8, 1, 1, 1}));
        EXPECT_EQ(readFilter(api, h.filterDesc, &type, &format), (std::vector<int>{8, 2, 3, 3, 3}));
        const ConvolutionReadBack c = readConvolution(api, h.convDesc);
        EXPECT_EQ(c.length, 3);
        EXPECT_EQ(c.computeType, 0);
        EXPECT_EQ(c.groups, 2);
    }
    // From the innermost outwards: 1, 6, 5 * 6 = 30, 4 * 30 = 120, 3 * 120 = 360. The outermost
    // extent, 2, does not enter into any stride.
    EXPECT_EQ(packedStrides({2, 3, 4, 5, 6}), (std::array<int, 5>{360, 120, 30, 6, 1}));
}

TEST(CudaConvolution, ChoiceRules) {
    const struct {
        // The device name is matched by its beginning: "NVIDIA Tegra X1 (7.5, FP16)" falls under
        // the rule for the X1, while "NVIDIA Tegra X" does not. On the X1 both Winograd algorithms
        // are refused and GEMM is still allowed.
        const char* device;
        int dataType, algorithm;
        // The cuDNN version matters for IMPLICIT_PRECOMP_GEMM, which is refused at 7605 and
        // allowed at 8000. Non-fused Winograd is refused for half data on any device name tried
        // here, fused Winograd is not.
        size_t version;
        bool allowed;
    } cases[] = {{"GPU", 2, kFwdWinogradNonfused, 91900, false},
                 {"GPU", 0, kFwdWinogradNonfused, 91900, true},
                 {"GPU", 2, kFwdWinograd, 91900, true},
                 {"NVIDIA Tegra X1 (7.5, FP16)", 0, kFwdWinograd, 91900, false},
                 {"NVIDIA Tegra X1", 0, kFwdWinogradNonfused, 91900, false},
                 {"NVIDIA Tegra X", 0, kFwdWinograd, 91900, true},
                 {"NVIDIA Tegra X1", 0, kFwdGemm, 91900, true},
                 {"GPU", 0, kFwdImplicitPrecompGemm, 7605, false},
                 {"GPU", 0, kFwdImplicitPrecompGemm, 8000, true}};
    for (const auto& c : cases)
        EXPECT_EQ(isConvolutionAlgorithmAllowed(c.device, c.dataType, c.algorithm, c.version),
                  c.allowed)
            << c.device << " " << c.dataType << " " << c.algorithm << " " << c.version;
    // Group 32 on 56x56: IMPLICIT_GEMM; group 8, or a 7x7 output: GEMM.
    EXPECT_EQ(chooseDepthwiseAlgorithm(32, 56 * 56), kFwdImplicitGemm);
    EXPECT_EQ(chooseDepthwiseAlgorithm(8, 56 * 56), kFwdGemm);
    EXPECT_EQ(chooseDepthwiseAlgorithm(32, 49), kFwdGemm);
    // Both values lie just inside the IMPLICIT_GEMM side. With the lines above, the switch falls
    // between 8 and 17 groups and between 49 and 64 output elements.
    EXPECT_EQ(chooseDepthwiseAlgorithm(17, 64), kFwdImplicitGemm);
}

// A 2-D convolution of 1x4x9x9 by 8x4x3x3 with pads 1.
Geometry plain2d() { return {{1, 4, 9, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}; }

// The seeds 1, 2 and 3 are constant, so each call with the same geometry uses the same input,
// weight and bias values. Bias values are generated even if the geometry has no bias; create then
// ignores them.
template <typename T>
Convolution createRandom(FakeCudaModule<T>& device, const Geometry& g,
                         DnnActivationArgsRef args = {},
                         const std::function<void()>& beforeCreate = {}) {
    using namespace nodra::test::conv;
    return create(device, g, randomFloats(count(g.input), 1), randomFloats(count(weightDims(g)), 2),
                  randomFloats(g.m, 3), args, beforeCreate);
}

TEST(CudaConvolution, SearchResultsPickTheFastestAcceptableOne) {
    using R = ConvolutionAlgorithmResult;
    const size_t mib = size_t{1} << 20;
    const struct {
        const char* what;
        // Each result reads: algorithm, status, time, workspace bytes, math type. In the third
        // case algorithm 1 has status 3 and algorithm 2 asks for 200 MiB, so algorithm 6 wins at
        // 4.0 although both others report 0.5.
        std::vector<R> results;
        // What the handle must end up with. In the tie at 2.0 the first result, algorithm 6,
        // stays, so a later one must be strictly faster to replace it.
        int algorithm, mathType;
    } cases[] = {{"fastest", {{0, 0, 3.0f, 0, 1}, {1, 0, 2.0f, 0, 2}, {2, 0, 2.5f, 0, 0}}, 1, 2},
                 {"tie keeps the earlier", {{6, 0, 2.0f, 0, 0}, {1, 0, 2.0f, 0, 2}}, 6, 0},
                 {"failed and too large skipped",
                  {{1, 3, 0.5f, 0, 0}, {2, 0, 0.5f, 200 * mib, 0}, {6, 0, 4.0f, 0, 1}},
                  6,
                  1},
                 {"none acceptable", {{1, 3, 1.0f, 0, 0}}, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCudaModule<float> device;
        // Must come before the creation, since the search runs while the handle is being made.
        device.fake.setForwardResults(c.results);
        const Convolution conv = createRandom(device, plain2d());
        const auto held = CudaModuleBase::lockHandle<ConvolutionHandle>(conv.handle);
        EXPECT_EQ(held->algorithm, c.algorithm);
        int math = -1;
        // The math type is read from the library descriptor, which shows that the choice was
        // really set there and not merely noted in the handle.
        device.fake.cudnnGetConvolutionMathType(held->convDesc, &math);
        EXPECT_EQ(math, c.mathType);
        // A float module searches NCHW only; with no acceptable result the handle
        // runs NHWC.
        EXPECT_EQ(device.fake.callNames("cudnnFindConvolutionForwardAlgorithmEx").size(), 1u);
        // In this table only the case without an acceptable result ends with algorithm 0, so that
        // number can stand for the fallback.
        EXPECT_EQ(held->tensorFormat, c.algorithm == 0 ? kLayoutNhwc : kLayoutNchw);
        // The group count is set only above 1.
        EXPECT_TRUE(device.fake.callNames("cudnnSetConvolutionGroupCount").empty());
    }
    // Rank 1 with no acceptable result: algorithm 0, math type 1, NCHW.
    FakeCudaModule<float> device;
    // Status 3 marks the only result as failed, which forces the fallback at rank 1.
    device.fake.setForwardResults({{1, 3, 1.0f, 0, 0}});
    const Convolution conv =
        createRandom(device, {{2, 4, 20}, 6, 1, {3}, {1}, {1}, {1}, {1}, true});
    const auto held = CudaModuleBase::lockHandle<ConvolutionHandle>(conv.handle);
    EXPECT_EQ(held->algorithm, 0);
    EXPECT_EQ(held->tensorFormat, kLayoutNchw);
    int math = -1;
    device.fake.cudnnGetConvolutionMathType(held->convDesc, &math);
    EXPECT_EQ(math, kTensorOpMath);
}

TEST(CudaConvolution, HalfModuleOnSevenXTakesNhwcUnlessNchwIsTenMillisecondsFaster) {
    using R = ConvolutionAlgorithmResult;
    const struct {
        // The times are 9 ms, 10.5 ms and 1 ms apart in favour of NCHW. Only the 10.5 ms lead is
        // enough; in the last row NCHW takes half the time and still loses.
        float nchw, nhwc;
        uint32_t format;
    } cases[] = {{5.0f, 14.0f, kLayoutNhwc}, {5.0f, 15.5f, kLayoutNchw}, {1.0f, 2.0f, kLayoutNhwc}};
    for (const auto& c : cases) {
        FakeCudaModule<CudaHalf> device(7, 5);
        // The last argument selects which format's search gets the answer. The algorithms differ,
        // 1 for NCHW and 0 for NHWC, so the handle's algorithm also tells which search it was
        // taken from.
        device.fake.setForwardResults({R{1, 0, c.nchw, 0, 1}}, 0);
        device.fake.setForwardResults({R{0, 0, c.nhwc, 0, 1}}, 1);
        const Convolution conv = createRandom(device, plain2d());
        const auto held = CudaModuleBase::lockHandle<ConvolutionHandle>(conv.handle);
        EXPECT_EQ(held->tensorFormat, c.format) << c.nchw << " " << c.nhwc;
        EXPECT_EQ(held->algorithm, c.format == kLayoutNchw ? 1 : 0);
        // No run has happened yet: creating the handle is enough to label the output memory with
        // the chosen layout.
        EXPECT_EQ(device.module->lockMemory(conv.output)->layout(), c.format);
        EXPECT_EQ(device.fake.callNames("cudnnFindConvolutionForwardAlgorithmEx").size(), 2u);
    }
    // Below 7.0 the half module searches NCHW alone.
    FakeCudaModule<CudaHalf> device(6, 1);
    const Convolution conv = createRandom(device, plain2d());
    EXPECT_EQ(device.fake.callNames("cudnnFindConvolutionForwardAlgorithmEx").size(), 1u);
    EXPECT_EQ(CudaModuleBase::lockHandle<ConvolutionHandle>(conv.handle)->tensorFormat,
              kLayoutNchw);
}

TEST(CudaConvolution, WorkspaceGrowsToTheLargestAnswerUpTo512MiB) {
    const size_t mib = size_t{1} << 20;
    FakeCudaModule<float> device;
    // The arguments are algorithm, status and bytes. Of the three answers set here only this one
    // is both successful and within the limit, so the workspace must become 160 MiB and not 300 or
    // 600.
    device.fake.setForwardWorkspace(0, 0, 160 * mib);
    device.fake.setForwardWorkspace(2, 0, 600 * mib);  // beyond the limit: ignored
    device.fake.setForwardWorkspace(3, 3, 300 * mib);  // failed: ignored
    createRandom(device, plain2d());
    EXPECT_EQ(device.module->workspaceBytes(), 160 * mib);
    // Sixteen queries, eight algorithms in each format.
    EXPECT_EQ(device.fake.callNames("cudnnGetConvolutionForwardWorkspaceSize").size(), 16u);
    // A failing regrowth leaves no workspace behind.
    device.fake.setForwardWorkspace(0, 0, 200 * mib);
    // Counted before the failing creation, because the handle made earlier may still be
    // registered.
    const size_t handles = device.module->handleCount();
    // A 5x5 kernel makes this a different convolution, so no saved choice can skip the workspace
    // queries. Its need of 200 MiB exceeds the present 160 MiB and forces a new allocation, which
    // fails through the hook.
    EXPECT_THROW(createRandom(device, {{1, 4, 9, 9}, 8, 1, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1}},
                              {}, [&] { device.fake.failCall("cudaMalloc", 2); }),
                 NodraDnnError);
    EXPECT_EQ(device.module->handleCount(), handles);
    // The former 160 MiB are gone as well, so after this error the module has no workspace until a
    // later creation makes one.
    EXPECT_EQ(device.module->workspaceBytes(), 0u);
    device.fake.failCall("cudaMalloc", 0);
    device.fake.setForwardWorkspace(0, 0, 0);
    createRandom(device, {{1, 4, 9, 9}, 8, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}});
    // With nothing larger asked for, the next creation brings back a workspace of the default
    // size, which shows that the module recovers from the failed regrowth.
    EXPECT_EQ(device.module->workspaceBytes(), CudaModule<float>::kWorkspaceBytes);
}

TEST(CudaConvolution, FloatDepthwiseTakesTheRuleWithoutMeasuring) {
    const struct {
        // The size is the input's edge. Without pads a 3x3 kernel takes 2 off it: 58 gives a 56x56
        // output, and 9 gives 7x7 = 49 elements, too few for IMPLICIT_GEMM even with 32 groups.
        uint32_t n, group, size;
        int algorithm;
    } cases[] = {{1, 32, 58, kFwdImplicitGemm}, {1, 8, 58, kFwdGemm}, {1, 32, 9, kFwdGemm}};
    for (const auto& c : cases) {
        FakeCudaModule<float> device;
        // Input channels, output channels and group are all equal, which is what makes the
        // convolution depthwise.
        const Geometry g{{c.n, c.group, c.size, c.size},
                         c.group,
                         int32_t(c.group),
                         {3, 3},
                         {1, 1},
                         {0, 0},
                         {0, 0},
                         {1, 1}};
        const Convolution conv = createRandom(device, g);
        const auto held = CudaModuleBase::lockHandle<ConvolutionHandle>(conv.handle);
        EXPECT_EQ(held->algorithm, c.algorithm) << c.group << " " << c.size;
        EXPECT_EQ(held->tensorFormat, kLayoutNchw);
        // The filter covers every search function whose name contains this text, so no measurement
        // of any kind took place.
        EXPECT_TRUE(device.fake.callNames("cudnnFindConvolution").empty());
        EXPECT_EQ(device.fake.callNames("cudnnSetConvolutionGroupCount").size(), 1u);
    }
    // A half module measures its depthwise convolutions.
    FakeCudaModule<CudaHalf> device;
    createRandom(device, {{1, 8, 9, 9}, 8, 8, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
    EXPECT_FALSE(device.fake.callNames("cudnnFindConvolution").empty());
}

TEST(CudaConvolution, SavedAlgorithmsServeTheSecondIdenticalCreation) {
    using R = ConvolutionAlgorithmResult;
    FakeCudaDevice none;
    auto registry = std::make_shared<CudaResource>(none);
    // The registry is handed to each module in this test; it is the only thing they share, so a
    // choice can pass between them by no other way.
    FakeCudaModule<float> device(8, 6, false, registry);
    device.fake.setForwardResults({R{6, 0, 1.0f, 0, 2}});
    const Geometry g = plain2d();
    const Convolution first = createRandom(device, g);
    EXPECT_EQ(device.fake.callNames("cudnnFindConvolution").size(), 1u);
    device.fake.clearCalls();
    // A search would now return algorithm 1 at half the time. The second handle still getting
    // algorithm 6 proves that the saved entry was used.
    device.fake.setForwardResults({R{1, 0, 0.5f, 0, 0}});
    const Convolution second = createRandom(device, g);
    EXPECT_TRUE(device.fake.callNames("cudnnFindConvolution").empty());
    // A saved choice also skips the workspace queries, not only the search.
    EXPECT_TRUE(device.fake.callNames("cudnnGetConvolutionForwardWorkspaceSize").empty());
    const auto a = CudaModuleBase::lockHandle<ConvolutionHandle>(first.handle);
    const auto b = CudaModuleBase::lockHandle<ConvolutionHandle>(second.handle);
    EXPECT_EQ(b->algorithm, 6);
    EXPECT_EQ(b->tensorFormat, a->tensorFormat);
    int math = -1;
    device.fake.cudnnGetConvolutionMathType(b->convDesc, &math);
    // The math type is saved with the algorithm: 2 comes from the first search, while a new one
    // would have given 0.
    EXPECT_EQ(math, 2);
    // The key starts with the data type, then "s" with the rank and the input extents innermost
    // first, and "w" with the same for the weight: 3, 3, 4, 8. The pads follow, then strides,
    // dilations and group, all 1 here. Changing this form makes existing entries unreachable.
    const std::string key = "0:s:4:9:9:4:1:w:4:3:3:4:8:1:1:1:1:1:1:1";
    ASSERT_TRUE(registry->savedAlgorithms().findForward(key));
    EXPECT_EQ(registry->savedAlgorithms().findForward(key)->algorithm, 6);
    // A module of another device measures nothing either; a half module has its own
    // entry; a 1-D convolution never shares one.
    FakeCudaModule<float> other(8, 9, false, registry);
    createRandom(other, g);
    EXPECT_TRUE(other.fake.callNames("cudnnFindConvolution").empty());
    FakeCudaModule<CudaHalf> half(8, 6, false, registry);
    createRandom(half, g);
    EXPECT_FALSE(half.fake.callNames("cudnnFindConvolution").empty());
    EXPECT_TRUE(registry->savedAlgorithms().findForward("2:s:4:9:9:4:1:w:4:3:3:4:8:1:1:1:1:1:1:1"));
    createRandom(device, {{2, 4, 20}, 6, 1, {3}, {1}, {1}, {1}, {1}, true});
    // At rank 1 three extents are listed, and the first pair after the weight is pad 1 and the 0
    // of the added axis.
    EXPECT_TRUE(registry->savedAlgorithms().findForward("0:s:3:20:4:2:w:3:3:4:6:1:0:1:1:1:1:1"));
    // One entry each for the float 2-D, half 2-D and float 1-D convolutions. The module of the
    // other device added none, as it found the first.
    EXPECT_EQ(registry->savedAlgorithms().forwardCount(), 3u);
    EXPECT_EQ(registry->savedAlgorithms().backwardDataCount(), 0u);
}

// Four threads create the same convolution at once on modules of their own over one
// registry: one entry, every handle with the same choice (ThreadSanitizer checks the
// registry alone in cuda_saved_algorithms_test).
TEST(CudaConvolution, FourThreadsCreateAtOnce) {
    FakeCudaDevice none;
    auto registry = std::make_shared<CudaResource>(none);
    // Works as a starting gate: each thread raises it once its module is built and spins until it
    // reads 4, so that the creations overlap instead of running one after another.
    std::atomic<int> ready{0};
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The -1 would reveal a thread that did not store its result.
    std::vector<int> algorithms(4, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Device and module belong to the thread; the registry is the only object under
            // contention.
            FakeCudaModule<float> device(8, 6, false, registry);
            device.fake.setForwardResults({{2, 0, 1.0f, 0, 0}});
            ++ready;
            while (ready.load() < 4) std::this_thread::yield();
            const Convolution conv = createRandom(device, plain2d());
            algorithms[size_t(t)] =
                CudaModuleBase::lockHandle<ConvolutionHandle>(conv.handle)->algorithm;
        });
    }
    // The joins must come before the checks below, since they make the threads' writes visible
    // here.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(algorithms, std::vector<int>(4, 2));
    EXPECT_EQ(registry->savedAlgorithms().forwardCount(), 1u);
}

TEST(CudaConvolution, NullCudnnHandleFailsCreationAndLeavesTheModuleUsable) {
    // A normal module serves as the measure of how many library objects one holds.
    FakeCudaModule<float> healthy;
    const size_t objects = healthy.fake.liveObjects();
    nodra::test::FakeCudaDevice fake;
    fake.addDevice(FakeCudaDevice::device("GPU", 8, 6));
    // Has to be set before the module is constructed, because the constructor obtains the cuDNN
    // handle. That is why the module is built by hand here and not through the fixture.
    fake.makeNullCudnnHandles(true);
    CudaModule<float> module(
        fake, {}, std::make_shared<_DnnAcceleratorSpec>(_DnnAcceleratorSpec{"key", 0, 0}), 0);
    // Construction itself succeeds with a null cuDNN handle; the error is put off until a
    // convolution is created.
    EXPECT_EQ(module.cudnnHandle(), 0u);
    const size_t before = fake.liveObjects();
    EXPECT_EQ(before, objects - 1);  // cuBLAS and cuBLASLt
    for (const Geometry& g :
         {plain2d(), Geometry{{2, 4, 20}, 6, 1, {3}, {1}, {1}, {1}, {1}},
          Geometry{{1, 2, 4, 4, 4}, 3, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}}) {
        SCOPED_TRACE(g.kernel.size());
        using namespace nodra::test::conv;
        // Buffers are sized in bytes, hence the 4 for each float element.
        const DnnMemoryRef x =
            module.createMemory(module.createBuffer(count(g.input) * 4), recordOf(g.input), 0);
        const DnnMemoryRef w = module.createMemory(module.createBuffer(count(weightDims(g)) * 4),
                                                   recordOf(weightDims(g)), 0);
        const DnnMemoryRef y = module.createMemory(module.createBuffer(count(outputDims(g)) * 4),
                                                   recordOf(outputDims(g)), 0);
        EXPECT_THROW(
            {
                if (g.kernel.size() == 1)
                    module.createConvolution1dHandle(y, x, w, {}, 1, 1, 1, 1, 1, {});
                else if (g.kernel.size() == 2)
                    module.createConvolution2dHandle(y, x, w, {}, g.padsBegin.data(),
                                                     g.padsEnd.data(), g.strides.data(),
                                                     g.dilations.data(), 1, {});
                else
                    module.createConvolution3dHandle(y, x, w, {}, 1, 2, 3, g.padsBegin.data(),
                                                     g.padsEnd.data(), g.strides.data(),
                                                     g.dilations.data(), 1, {});
            },
            NodraDnnError);
        EXPECT_EQ(module.handleCount(), 0u);
        // Each rank must leave the count where it was, so the failure releases whatever objects
        // the creation had made up to then.
        EXPECT_EQ(fake.liveObjects(), before);
        // The module still moves data.
        const Floats values(count(g.input), 0.5f);
        // The input memory made for the failed convolution is used again. A float module stores
        // the values unchanged, so the round trip can be compared exactly.
        module.uploadMemory(x, values.data(), values.size());
        Floats back(values.size());
        module.downloadMemory(back.data(), x, back.size());
        EXPECT_EQ(back, values);
    }
}

TYPED_TEST(CudaConvolutionTypes, ConvolutionsAgainstTheReference) {
    using namespace nodra::test::conv;
    // The element size tells the half module from the float one; only the tolerance depends on it.
    const bool half = sizeof(TypeParam) == 2;
    // The rows mix strides, dilations, groups, a depthwise case and missing bias, shown by a
    // trailing false. In the first 1-D row a kernel of 5 with dilation 2 spans 9, so length 15
    // with pads 2 and stride 2 gives (15 + 4 - 9) / 2 + 1 = 6.
    const Geometry cases[] = {
        {{2, 4, 9, 8}, 6, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
        {{1, 6, 11, 11}, 4, 2, {5, 5}, {2, 2}, {2, 2}, {2, 2}, {1, 1}, false},
        {{1, 3, 13, 12}, 5, 1, {7, 7}, {3, 3}, {3, 3}, {3, 3}, {1, 1}},
        {{2, 6, 10, 10}, 6, 6, {3, 3}, {1, 2}, {2, 1}, {2, 1}, {2, 1}},
        {{1, 4, 7, 7}, 8, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
        {{2, 4, 15}, 6, 2, {5}, {2}, {2}, {2}, {2}, false},
        {{1, 3, 17}, 4, 1, {3}, {3}, {1}, {1}, {1}},
        {{1, 2, 5, 6, 5}, 3, 1, {3, 3, 3}, {1, 2, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        {{2, 4, 4, 5, 4}, 4, 2, {2, 3, 2}, {1, 1, 2}, {0, 1, 0}, {0, 1, 0}, {1, 1, 1}, false}};
    for (const Geometry& g : cases) {
        for (const Activation& a : activations()) {
            // Rank 3 refuses fused activations other than ReLU with a bias, so here it runs
            // unfused only.
            if (g.kernel.size() == 3 && std::string(a.name) != "none") continue;
            SCOPED_TRACE(::testing::Message()
                         << g.kernel.size() << "-D k" << g.kernel[0] << " s" << g.strides[0]
                         << " group " << g.group << " " << a.name);
            FakeCudaModule<TypeParam> device;
            const Floats x = randomFloats(count(g.input), 1),
                         w = randomFloats(count(weightDims(g)), 2), b = randomFloats(g.m, 3);
            const DnnActivationArgsRef args = a.make(*device.module);
            const Convolution conv = create(device, g, x, w, b, args);
            // Updating with the very same memories and arguments must answer true, and the run
            // that follows shows that the handle still works afterwards.
            EXPECT_TRUE(device.module->updateConvolutionHandle(conv.handle, conv.output, conv.input,
                                                               conv.weight, conv.bias, args));
            device.module->beginCompute();
            device.module->runConvolution(conv.handle);
            // The reference fills in one scale per output element, by which the tolerance below
            // grows.
            std::vector<double> magnitude;
            Floats want = reference(g, x, w, b, &magnitude);
            const Floats got = download(device, conv.output, want.size());
            int reported = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                const double expected = a.f(want[i]);
                // A magnitude of 10 allows about 0.001 for float and 0.1 for half. The small
                // constant keeps the bound above zero where the magnitude is 0.
                const double tolerance = (half ? 1e-2 : 1e-4) * magnitude[i] + 1e-6;
                // Written as a negated comparison so that a NaN result counts as a mismatch. At
                // most five elements are reported per case, though a single one already fails the
                // test.
                if (!(std::fabs(got[i] - expected) <= tolerance) && reported++ < 5)
                    ADD_FAILURE() << "element " << i << ": " << got[i] << " vs " << expected;
            }
        }
    }
}

TEST(CudaConvolution, RankThreeFusedReluMatchesTheReference) {
    using namespace nodra::test::conv;
    FakeCudaModule<float> device;
    // The bias flag is not given and must default to true, since ReLU at rank 3 is refused without
    // a bias.
    const Geometry g{{1, 2, 5, 6, 5}, 3, 1, {3, 3, 3}, {1, 2, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    const Floats x = randomFloats(count(g.input), 1), w = randomFloats(count(weightDims(g)), 2),
                 b = randomFloats(g.m, 3);
    const Convolution conv = create(device, g, x, w, b, device.module->createReluArgs());
    device.module->runConvolution(conv.handle);
    std::vector<double> magnitude;
    const Floats want = reference(g, x, w, b, &magnitude);
    const Floats got = download(device, conv.output, want.size());
    // ReLU is applied here to the reference of the bare convolution, as max(want, 0).
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], std::fmax(want[i], 0.0f), 1e-4 * magnitude[i] + 1e-6) << i;
}

TEST(CudaConvolution, UpdateAnswers) {
    FakeCudaModule<float> device;
    CudaModule<float>& module = *device.module;
    Geometry g = plain2d();
    const DnnActivationArgsRef clip = module.createClipArgs({}, {});
    const Convolution withBias = createRandom(device, g, clip);
    // The spare memories have the same shapes as the ones in use, so a refusal below can only come
    // from their being different memories.
    const DnnMemoryRef other = device.memory(recordOf(nodra::test::conv::weightDims(g)));
    const DnnMemoryRef otherBias = device.memory(recordOf({g.m}));
    EXPECT_TRUE(module.updateConvolutionHandle(withBias.handle, withBias.output, withBias.input,
                                               withBias.weight, withBias.bias, clip));
    // Swapping the weight alone is enough for a refusal; the next call does the same with the
    // bias. The caller then has to create a new handle.
    EXPECT_FALSE(module.updateConvolutionHandle(withBias.handle, withBias.output, withBias.input,
                                                other, withBias.bias, clip));
    EXPECT_FALSE(module.updateConvolutionHandle(withBias.handle, withBias.output, withBias.input,
                                                withBias.weight, otherBias, clip));
    // The activation handle answers for a new activation.
    EXPECT_FALSE(module.updateConvolutionHandle(withBias.handle, withBias.output, withBias.input,
                                                withBias.weight, withBias.bias,
                                                module.createSigmoidArgs()));
    // Without bias any bias argument is accepted; without activation the arguments are
    // not looked at.
    g.bias = false;
    const Convolution plain = createRandom(device, g);
    EXPECT_TRUE(module.updateConvolutionHandle(plain.handle, plain.output, plain.input,
                                               plain.weight, otherBias, clip));
    // An update on a destroyed handle answers false and does not throw, although every memory
    // passed is the right one.
    module.destroyHandle(plain.handle);
    EXPECT_FALSE(module.updateConvolutionHandle(plain.handle, plain.output, plain.input,
                                                plain.weight, {}, {}));
    // The handles leave no object behind (the activation handle goes with its
    // convolution).
    module.destroyHandle(withBias.handle);
    // The three left are the module's own cuDNN, cuBLAS and cuBLASLt handles. The memories are
    // still alive at this point, so they do not enter into this count.
    EXPECT_EQ(device.fake.liveObjects(), 3u);
}

TEST(CudaConvolution, NhwcHandleConvertsItsInputAndLabelsItsOutput) {
    using R = ConvolutionAlgorithmResult;
    using namespace nodra::test::conv;
    FakeCudaModule<CudaHalf> device;
    // NCHW is given no lead of ten milliseconds, so the half module settles on NHWC. The ASSERT
    // below stops the test if that changes, since the rest would then check nothing of the
    // conversion.
    device.fake.setForwardResults({R{0, 0, 1.0f, 0, 1}});
    const Geometry g = plain2d();
    const Floats x = randomFloats(count(g.input), 1), w = randomFloats(count(weightDims(g)), 2),
                 b = randomFloats(g.m, 3);
    const Convolution conv = create(device, g, x, w, b);
    ASSERT_EQ(CudaModuleBase::lockHandle<ConvolutionHandle>(conv.handle)->tensorFormat,
              kLayoutNhwc);
    device.fake.clearCalls();
    device.module->runConvolution(conv.handle);
    EXPECT_EQ(device.module->lockMemory(conv.output)->layout(), kLayoutNhwc);
    // The input keeps its NCHW label: the conversion goes into a shadow copy, marked valid after
    // the run, and the user's memory is not rewritten.
    EXPECT_EQ(device.module->lockMemory(conv.input)->layout(), kLayoutNchw);
    EXPECT_TRUE(device.module->lockMemory(conv.input)->shadowValid());
    std::vector<double> magnitude;
    const Floats want = reference(g, x, w, b, &magnitude);
    const Floats got = download(device, conv.output, want.size());
    // The reference lists its values in n, c, h, w order. Matching index by index therefore shows
    // that the download turns the NHWC output back into that order.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-2 * magnitude[i]) << i;
    // With the profile mode every run waits for the device.
    device.module->setProfileMode(true);
    // The downloads above may wait for the device too; clearing the calls leaves only what the
    // next run does.
    device.fake.clearCalls();
    device.module->runConvolution(conv.handle);
    EXPECT_EQ(device.fake.callNames("cudaStreamSynchronize").size(), 1u);
}
#endif

}  // namespace
}  // namespace cuda_convolution_test
