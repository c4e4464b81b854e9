// The convolution layer on an accelerator, against the fake module (which computes
// convolutions naively, so results are checked too): the support queries' records,
// handle creation and rebinding, re-creation for weights that change, and the
// cases that stay on the CPU.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/convolution_layer.h"
#include "support/convolution_reference.h"
#include "support/fake_accelerator_module.h"

namespace convolution_layer_dnn_test {
namespace {

using nodra::core::Blob;
using nodra::core::Shape;
using nodra::dnn::DnnShapeDescriptor;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeConvolutionCall;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using namespace nodra::test::conv;  // NOLINT: the reference helpers

// The expected record is built by Blob::dimsOf from plain dims, so the check follows the layer's
// own conversion for any rank instead of spelling out where x, y, z and w come from. absent must
// be 0, which tells a real shape from the zeroed record that expectAbsent wants.
void expectRecord(const DnnShapeDescriptor& record, const Dims& dims) {
    const DnnShapeDescriptor expected = Blob::dimsOf(Shape(dims));
    EXPECT_EQ(record.absent, 0);
    EXPECT_EQ(record.dims.x, expected.dims.x);
    EXPECT_EQ(record.dims.y, expected.dims.y);
    EXPECT_EQ(record.dims.z, expected.dims.z);
    EXPECT_EQ(record.dims.w, expected.dims.w);
    EXPECT_EQ(record.dims.count, expected.dims.count);
    EXPECT_EQ(record.dims.rank, expected.dims.rank);
}

// A convolution without a bias still passes a bias record, marked absent = 1. The other fields
// must all be zero, so a size left over from another shape fails here.
void expectAbsent(const DnnShapeDescriptor& record) {
    EXPECT_EQ(record.absent, 1);
    EXPECT_EQ(record.dims.x, 0);
    EXPECT_EQ(record.dims.y, 0);
    EXPECT_EQ(record.dims.z, 0);
    EXPECT_EQ(record.dims.w, 0);
    EXPECT_EQ(record.dims.count, 0);
    EXPECT_EQ(record.dims.rank, 0);
}

// Works on queries and on creations alike, as the fake module records both as FakeConvolutionCall.
// The number of spatial axes is the kernel's length, and the pads, strides and dilations must
// arrive in the geometry's own order, begin and end pads kept apart.
void expectLists(const FakeConvolutionCall& call, const Geometry& g) {
    EXPECT_EQ(call.spatial, static_cast<int>(g.kernel.size()));
    EXPECT_EQ(call.padsBegin, g.padsBegin);
    EXPECT_EQ(call.padsEnd, g.padsEnd);
    EXPECT_EQ(call.strides, g.strides);
    EXPECT_EQ(call.dilations, g.dilations);
    EXPECT_EQ(call.group, g.group);
    EXPECT_FALSE(call.hasArgs);
}

// query and create name the module's entry points for the rank of g. The test counts calls on
// exactly these two, so a row with a mismatched pair fails even when the numbers computed are
// right.
struct DnnCase {
    const char* what;
    Geometry g;
    FakeOp query;
    FakeOp create;
};

// Two later tests take kCases[1] by index, and one of them arms a failure in
// createConvolution2dHandle, so a 2-D geometry has to stay in second place. The geometries are
// deliberately uneven: in the 1-D row a kernel of 3 with dilation 2 spans 5, so 19 + 1 padded
// positions with stride 2 give (20 - 5) / 2 + 1 = 8 outputs, and swapped begin and end pads show
// in the lists.
const DnnCase kCases[] = {
    {"1-D",
     {{2, 4, 19}, 6, 2, {3}, {2}, {1}, {0}, {2}},
     FakeOp::isConvolution1dSupported,
     FakeOp::createConvolution1dHandle},
    {"2-D",
     {{1, 3, 9, 11}, 4, 1, {3, 2}, {1, 2}, {1, 0}, {2, 1}, {1, 2}},
     FakeOp::isConvolution2dSupported,
     FakeOp::createConvolution2dHandle},
    {"2-D without bias",
     {{1, 4, 7, 7}, 4, 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
     FakeOp::isConvolution2dSupported,
     FakeOp::createConvolution2dHandle},
    {"3-D",
     {{2, 2, 4, 5, 6}, 3, 1, {2, 3, 3}, {1, 1, 2}, {0, 1, 1}, {1, 1, 0}, {1, 1, 1}},
     FakeOp::isConvolution3dSupported,
     FakeOp::createConvolution3dHandle},
};

// Follows one handle through its life: support query while the graph is built, creation in the
// first run, rebinding in the second, release by clearCache. A fresh module per geometry keeps the
// counters at zero when a row starts.
TEST(ConvolutionLayerDnn, QueriesCreatesAndRebinds) {
    for (const DnnCase& c : kCases) {
        SCOPED_TRACE(c.what);
        auto module = FakeAcceleratorModule::create();
        ConvGraph conv(c.g, 1, false, makeInstanceWithAccelerator(module));
        std::vector<double> magnitude;
        const Floats expected = conv.expected(&magnitude);

        // Every reshape of the graph asks again; each query is the same.
        ASSERT_GE(module->convolutionQueries().size(), 1u);
        // The total number of queries equals the calls to this row's query, so no query for
        // another rank was made on the way.
        EXPECT_EQ(module->calls(c.query), static_cast<int>(module->convolutionQueries().size()));
        const FakeConvolutionCall& query = module->convolutionQueries().back();
        expectLists(query, c.g);
        expectRecord(query.output, outputDims(c.g));
        expectRecord(query.input, c.g.input);
        expectRecord(query.weight, weightDims(c.g));
        if (c.g.bias) {
            expectRecord(query.bias, {c.g.m});
        } else {
            expectAbsent(query.bias);
        }
        // For three spatial axes the batch, the input channels and the output channels are also
        // compared as separate numbers, here 2, 2 and 3.
        if (c.g.kernel.size() == 3) {
            EXPECT_EQ(query.inputDim0, static_cast<int32_t>(c.g.input[0]));
            EXPECT_EQ(query.inputDim1, static_cast<int32_t>(c.g.input[1]));
            EXPECT_EQ(query.outputChannels, static_cast<int32_t>(c.g.m));
        }

        expectNear(conv.run(), expected, magnitude);
        EXPECT_TRUE(conv.layer->isDnnEnabled());
        EXPECT_EQ(conv.layer->getDisplayType(),
                  "Conv" + std::to_string(c.g.kernel.size()) + "d_DNN");
        // While the accelerator does the work no CPU algorithm is made, so the weights are not
        // packed a second time for it.
        EXPECT_FALSE(conv.layer->getSimdConvolution());
        ASSERT_EQ(module->convolutionCreations().size(), 1u);
        EXPECT_EQ(module->calls(c.create), 1);
        const FakeConvolutionCall& created = module->convolutionCreations()[0];
        expectLists(created, c.g);
        EXPECT_EQ(created.biasMemoryEmpty, !c.g.bias);
        if (c.g.kernel.size() == 3) {
            EXPECT_EQ(created.inputDim0, static_cast<int32_t>(c.g.input[0]));
            EXPECT_EQ(created.inputDim1, static_cast<int32_t>(c.g.input[1]));
            EXPECT_EQ(created.outputChannels, static_cast<int32_t>(c.g.m));
        }

        // The second run rebinds the handle made by the first.
        conv.x = randomFloats(conv.x.size(), 9);
        // The reference has to be computed again after x changes; the first run's values would no
        // longer match.
        const Floats expected2 = conv.expected(&magnitude);
        expectNear(conv.run(), expected2, magnitude);
        EXPECT_EQ(module->convolutionCreations().size(), 1u);
        // One entry per run, telling whether the handle passed in was already live: false when the
        // first run creates it, true when the second rebinds it.
        EXPECT_EQ(module->convolutionUpdates(), (std::vector<bool>{false, true}));
        EXPECT_EQ(module->calls(FakeOp::runConvolution), 2);
        EXPECT_EQ(module->liveHandles(), 1u);

        // The layer owns the handle, and clearCache has to give it back to the module; otherwise
        // the live count would stay at 1.
        conv.layer->clearCache();
        EXPECT_EQ(module->liveHandles(), 0u);
    }
}

// The third argument of ConvGraph makes the weight a value that may change between runs. A handle
// made with the old weight can't be kept then, so run n ends with n creations and one live handle.
TEST(ConvolutionLayerDnn, WeightThatChangesMakesANewHandleEveryRun) {
    auto module = FakeAcceleratorModule::create();
    const Geometry g = {{1, 3, 8, 8}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    ConvGraph conv(g, 1, true, makeInstanceWithAccelerator(module));
    std::vector<double> magnitude;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // The weight is replaced before both the reference and the run, so a handle still holding
        // the previous weight gives wrong results and not just a wrong count.
        conv.w = randomFloats(conv.w.size(), 20 + run);
        const Floats expected = conv.expected(&magnitude);
        expectNear(conv.run(), expected, magnitude);
        EXPECT_EQ(module->convolutionCreations().size(), static_cast<size_t>(run + 1));
        EXPECT_EQ(module->liveHandles(), 1u);
    }
    // The old handle was released before each update, so no update found it live.
    for (bool live : module->convolutionUpdates()) EXPECT_FALSE(live);
    // Three runs create three handles. The first two are destroyed ahead of runs two and three,
    // and the last is still live: 3 - 2 = 1.
    EXPECT_EQ(module->calls(FakeOp::destroyHandle), 2);
}

// With rebinding switched off in the module, the layer makes a second handle although the weight
// is constant. One live handle after two creations shows that the first was released and not
// leaked.
TEST(ConvolutionLayerDnn, ModuleThatCannotRebindGetsANewHandle) {
    auto module = FakeAcceleratorModule::create();
    module->options().updateConvolution = false;
    ConvGraph conv(kCases[1].g, 1, false, makeInstanceWithAccelerator(module));
    conv.run();
    conv.run();
    EXPECT_EQ(module->convolutionCreations().size(), 2u);
    EXPECT_EQ(module->liveHandles(), 1u);
}

TEST(ConvolutionLayerDnn, CasesThatStayOnTheCpu) {
    struct Case {
        const char* what;
        Geometry g;
        bool moduleSupports;
        bool fusedAdd;
    };
    // The first and last rows leave the module willing to take convolutions, so the layer itself
    // must decline: for a kernel of four axes, and for a fused Add. In the middle row the module's
    // answer decides.
    const Case cases[] = {
        {"4-D kernel",
         {{1, 2, 3, 4, 5, 6},
          2,
          1,
          {2, 2, 3, 3},
          {1, 1, 1, 1},
          {0, 0, 1, 1},
          {1, 0, 1, 0},
          {1, 1, 1, 1}},
         true,
         false},
        {"module declines",
         {{1, 3, 9, 9}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
         false,
         false},
        {"fused Add", {{1, 3, 9, 9}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto module = FakeAcceleratorModule::create();
        // Has to be set before the graph is built, because the layer asks about support when it is
        // reshaped.
        module->options().convolution = c.moduleSupports;
        auto instance = makeInstanceWithAccelerator(module);
        nodra::test::TestGraphBuilder b(instance);
        b.input("x", Shape(c.g.input));
        const Floats w = randomFloats(count(weightDims(c.g)), 2);
        const Floats bias = randomFloats(c.g.m, 3);
        const Dims out = outputDims(c.g);
        const Floats addend = c.fusedAdd ? randomFloats(count(out), 4) : Floats();
        b.weight("w", Shape(weightDims(c.g)), w);
        b.weight("b", Shape(c.g.m), bias);
        std::vector<std::string> inputs = {"x", "w", "b"};
        auto layer = makeLayer(c.g);
        if (c.fusedAdd) {
            b.weight("a", Shape(out), addend);
            inputs.push_back("a");
            // The flag goes with the fourth input: the addend is read from the slot after the
            // bias, and the flag is set before the graph is built.
            layer->fusedAdd = true;
        }
        b.add("conv", layer, inputs, {"y"});
        b.output("y");
        auto graph = b.build();
        const Floats x = randomFloats(count(c.g.input), 1);
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();

        std::vector<double> magnitude;
        Floats expected = reference(c.g, x, w, bias, &magnitude);
        // The addend has the output's shape, so it adds element by element. In rows without a
        // fused Add it is empty and the loop does nothing.
        for (size_t i = 0; i < addend.size(); ++i) expected[i] += addend[i];
        expectNear(nodra::test::readFloats(*graph->getBlobManager().getOutput(0)), expected,
                   magnitude);
        EXPECT_FALSE(layer->isDnnEnabled());
        EXPECT_TRUE(layer->getSimdConvolution());
        EXPECT_EQ(module->convolutionCreations().size(), 0u);
        EXPECT_EQ(module->calls(FakeOp::runConvolution), 0);
    }
}

// An exception thrown while the handle is created must not reach the caller of predict: the same
// run finishes on the CPU with correct values.
TEST(ConvolutionLayerDnn, ModuleFailureFallsBackToTheCpu) {
    auto module = FakeAcceleratorModule::create();
    module->failNext(FakeOp::createConvolution2dHandle,
                     [] { throw nodra::util::exceptions::NodraDnnError("device lost"); });
    ConvGraph conv(kCases[1].g, 1, false, makeInstanceWithAccelerator(module));
    std::vector<double> magnitude;
    const Floats expected = conv.expected(&magnitude);
    expectNear(conv.run(), expected, magnitude);
    EXPECT_FALSE(conv.layer->isDnnEnabled());
    EXPECT_TRUE(conv.layer->getSimdConvolution());
    expectNear(conv.run(), expected, magnitude);
    // Still one attempt after two runs, so the layer stays on the CPU after the failure and
    // doesn't try the module again on the next run.
    EXPECT_EQ(module->calls(FakeOp::createConvolution2dHandle), 1);
}

}  // namespace
}  // namespace convolution_layer_dnn_test
