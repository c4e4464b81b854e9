// nodra:isa-test
// A convolution with a fused activation (Relu, LeakyRelu, HardSwish, Clip with its bounds as
// inputs, PRelu with its slope as an input) and with a fused Add after it, against
// conv -> activation -> add in double precision, on 1 and 3 threads; an activation
// after the fused Add (conv -> add -> activation); and a fused Relu on the fake
// accelerator with its argument objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/relu_layer.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/activation_prelu.h"
#include "support/convolution_reference.h"
#include "support/fake_accelerator_module.h"

namespace convolution_fused_test {
namespace {

using nodra::NodraInstance;
using nodra::core::ActivationLayer;
using nodra::core::Shape;
using nodra::core::activation::HardSwishLayer;
using nodra::core::activation::ReluLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::TestGraphBuilder;
using namespace nodra::test::conv;  // NOLINT: the reference helpers

// Clip and PRelu as a fusion pass hands them to the convolution: layers whose extra
// inputs (bounds, slope) the convolution fills from its own inputs 3 on.
class ClipForTest : public ActivationLayer {
public:
    ClipForTest() { setBlobCounts(3, 1); }
    std::string getTypeName() override { return "Clip"; }
    nodra::dnn::DnnActivationArgsRef makeDnnArgs() override { return {}; }
    std::shared_ptr<nodra::core::simd::Activation> makeSimdActivation(int32_t datatype,
                                                                      const Shape&) override {
        return nodra::core::simd::ActivationClip::create(
            instance_, datatype, nodra::core::floatTensorSource(inputs_[1]),
            nodra::core::floatTensorSource(inputs_[2]));
    }
};

class PReluForTest : public ActivationLayer {
public:
    PReluForTest() { setBlobCounts(2, 1); }
    std::string getTypeName() override { return "PRelu"; }
    nodra::dnn::DnnActivationArgsRef makeDnnArgs() override { return {}; }
    std::shared_ptr<nodra::core::simd::Activation> makeSimdActivation(int32_t datatype,
                                                                      const Shape&) override {
        return nodra::core::simd::ActivationPRelu::create(
            instance_, datatype, nodra::core::floatTensorSource(inputs_[1]));
    }
    bool canRunInPlace() override { return false; }
};

enum class Kind { Relu, LeakyRelu, Clip, PRelu, HardSwish };

struct Fused {
    const char* name;
    Kind kind;
};

// The slope of PRelu: one value per output channel, shaped [M, 1, ...] to broadcast
// over the spatial axes.
Dims slopeDims(const Geometry& g) {
    Dims dims(g.kernel.size() + 1, 1);
    dims[0] = g.m;
    return dims;
}

// The addend of a fused Add: none, one of the output's shape, or one value per
// output channel ([M, 1, ...], broadcast: the algorithms refuse it and the layer
// adds it).
enum class Addend { None, Full, PerChannel };

// afterAdd: the activation applies to the sum (Conv -> Add -> activation);
// otherwise the addend follows the activation.
void runFusedCase(const Geometry& g, Kind kind, Addend addendKind, uint32_t threads,
                  bool afterAdd = false) {
    const bool add = addendKind != Addend::None;
    auto instance = std::make_shared<NodraInstance>(threads);
    TestGraphBuilder b(instance);
    b.input("x", Shape(g.input));
    const Floats w = randomFloats(count(weightDims(g)), 2);
    const Floats bias = randomFloats(g.m, 3);
    b.weight("w", Shape(weightDims(g)), w);
    b.weight("b", Shape(g.m), bias);
    std::vector<std::string> inputs = {"x", "w", "b"};

    std::shared_ptr<ActivationLayer> activation;
    const Floats slope = randomFloats(g.m, 5);
    const float low = -0.2f, high = 0.3f;
    std::function<double(double, size_t)> f;  // (value, output channel)
    switch (kind) {
        case Kind::Relu:
            activation = std::make_shared<ReluLayer>(0.0f);
            f = [](double v, size_t) { return v > 0 ? v : 0.0; };
            break;
        case Kind::LeakyRelu:
            activation = std::make_shared<ReluLayer>(0.1f);
            f = [](double v, size_t) { return v < 0 ? v * static_cast<double>(0.1f) : v; };
            break;
        case Kind::Clip:
            activation = std::make_shared<ClipForTest>();
            b.weight("min", Shape::makeScalar(), {low});
            b.weight("max", Shape::makeScalar(), {high});
            inputs.push_back("min");
            inputs.push_back("max");
            f = [=](double v, size_t) { return std::min<double>(std::max<double>(v, low), high); };
            break;
        case Kind::HardSwish:
            // An inline form in the depthwise family's registers, a pass of its own
            // after the sgemm-based families.
            activation = std::make_shared<HardSwishLayer>();
            f = [](double v, size_t) { return v * std::max(0.0, std::min(1.0, v / 6.0 + 0.5)); };
            break;
        case Kind::PRelu:
            activation = std::make_shared<PReluForTest>();
            b.weight("slope", Shape(slopeDims(g)), slope);
            inputs.push_back("slope");
            f = [&slope](double v, size_t c) { return v < 0 ? v * slope[c] : v; };
            break;
    }
    activation->setup("act", 1, instance);
    const Dims out = outputDims(g);
    Dims addendDims = out;
    if (addendKind == Addend::PerChannel) addendDims = slopeDims(g);
    const Floats addend = add ? randomFloats(count(addendDims), 6) : Floats();
    if (add) {
        b.weight("a", Shape(addendDims), addend);
        inputs.push_back("a");
    }
    auto layer = makeLayer(g);
    layer->setFusedActivation(activation);
    layer->fusedAdd = add;
    layer->activationAfterAdd = afterAdd;
    b.add("conv", layer, inputs, {"y"});
    b.output("y");
    auto graph = b.build();
    EXPECT_EQ(layer->getTypeName(), "Conv" + std::to_string(g.kernel.size()) + "d/" +
                                        (afterAdd ? "Add[FUSED]/" : "") +
                                        activation->getTypeName() + "[FUSED]");

    const Floats x = randomFloats(count(g.input), 1);
    std::vector<double> magnitude;
    Floats expected = reference(g, x, w, bias, &magnitude);
    const uint64_t plane = count(out) / (out[0] * out[1]);
    for (size_t i = 0; i < expected.size(); ++i) {
        const size_t channel = (i / plane) % g.m;
        const float a = !add ? 0.0f : addendKind == Addend::Full ? addend[i] : addend[channel];
        if (afterAdd) {
            expected[i] = static_cast<float>(f(static_cast<double>(expected[i]) + a, channel));
        } else {
            expected[i] = static_cast<float>(f(expected[i], channel)) + a;
        }
        magnitude[i] += std::fabs(a);
    }
    for (int run = 0; run < 2; ++run) {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        expectNear(nodra::test::readFloats(*graph->getBlobManager().getOutput(0)), expected,
                   magnitude);
    }
}

TEST(ConvolutionFusedActivation, MatchesConvolutionThenActivation) {
    const NamedGeometry geometries[] = {
        {"3x3 s1", {{1, 4, 11, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"1x1 batch 3", {{3, 8, 6, 7}, 5, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
        {"1x1 on one position", {{2, 8, 1, 1}, 6, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
        {"depthwise 3x3 s2", {{1, 6, 13, 10}, 6, 6, {3, 3}, {2, 2}, {1, 1}, {1, 0}, {1, 1}}},
        {"3x3 s2 stem from 3 channels",
         {{1, 3, 17, 15}, 16, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}}},
        {"5x5 group 2 dilated", {{1, 4, 14, 12}, 6, 2, {5, 3}, {1, 2}, {2, 1}, {2, 1}, {1, 2}}},
        {"1-D", {{2, 3, 30}, 4, 1, {3}, {2}, {1}, {1}, {1}}},
        {"3-D", {{1, 2, 4, 5, 6}, 3, 1, {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
    };
    const Fused kinds[] = {{"Relu", Kind::Relu},
                           {"LeakyRelu", Kind::LeakyRelu},
                           {"Clip", Kind::Clip},
                           {"PRelu", Kind::PRelu},
                           {"HardSwish", Kind::HardSwish}};
    for (const NamedGeometry& c : geometries) {
        for (const Fused& k : kinds) {
            for (uint32_t threads : {1u, 3u}) {
                SCOPED_TRACE(std::string(c.what) + ", " + k.name + ", threads " +
                             std::to_string(threads));
                runFusedCase(c.g, k.kind, Addend::None, threads);
            }
        }
    }
}

TEST(ConvolutionFusedActivation, AddComesAfterTheActivation) {
    // Every family that could take the addend: Winograd, PointwiseND, Depthwise,
    // Im2Col2D, Im2ColND.
    const NamedGeometry geometries[] = {
        {"3x3 s1", {{1, 4, 9, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"1x1", {{2, 8, 6, 7}, 5, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
        {"depthwise 3x3 s2", {{1, 6, 13, 10}, 6, 6, {3, 3}, {2, 2}, {1, 1}, {1, 0}, {1, 1}}},
        {"5x5", {{1, 3, 12, 11}, 4, 1, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1}}},
        {"1-D", {{2, 3, 30}, 4, 1, {3}, {2}, {1}, {1}, {1}}},
    };
    for (const NamedGeometry& c : geometries) {
        for (Kind kind : {Kind::Relu, Kind::PRelu}) {
            SCOPED_TRACE(std::string(c.what) + (kind == Kind::Relu ? ", Relu" : ", PRelu"));
            runFusedCase(c.g, kind, Addend::Full, 2);
        }
    }
}

TEST(ConvolutionFusedActivation, ActivationAfterTheAddAppliesToTheSum) {
    // The families that add an accepted addend before the activation (Winograd,
    // PointwiseND, SingleND, Im2Col2D with its narrow-plane form, Im2ColND), and
    // Depthwise, which activates first: the layer then adds the addend and applies
    // the activation itself, as for an addend broadcast per channel.
    const NamedGeometry geometries[] = {
        {"3x3 s1", {{1, 4, 9, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"1x1", {{2, 8, 6, 7}, 5, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
        {"1x1 on one position", {{2, 8, 1, 1}, 6, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}}},
        {"depthwise 3x3 s2", {{1, 6, 13, 10}, 6, 6, {3, 3}, {2, 2}, {1, 1}, {1, 0}, {1, 1}}},
        {"5x5", {{1, 3, 12, 11}, 4, 1, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1}}},
        {"3x3 s1 on 7x7, 40 channels",
         {{1, 3, 7, 7}, 40, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {"1-D", {{2, 3, 30}, 4, 1, {3}, {2}, {1}, {1}, {1}}},
    };
    for (const NamedGeometry& c : geometries) {
        for (Kind kind : {Kind::Relu, Kind::LeakyRelu}) {
            for (Addend addend : {Addend::Full, Addend::PerChannel}) {
                for (uint32_t threads : {1u, 3u}) {
                    SCOPED_TRACE(
                        std::string(c.what) + (kind == Kind::Relu ? ", Relu" : ", LeakyRelu") +
                        (addend == Addend::Full ? ", full addend" : ", per-channel addend") +
                        ", threads " + std::to_string(threads));
                    runFusedCase(c.g, kind, addend, threads, true);
                }
            }
        }
    }
}

TEST(ConvolutionFusedActivation, ReplacingTheActivationRemakesTheAlgorithm) {
    const Geometry g = {{1, 4, 9, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    ConvGraph conv(g, 1);
    conv.run();
    ASSERT_TRUE(conv.layer->getSimdConvolution());
    conv.layer->setFusedActivation(std::make_shared<ReluLayer>(0.0f));
    EXPECT_FALSE(conv.layer->getSimdConvolution());
    std::vector<double> magnitude;
    Floats expected = conv.expected(&magnitude);
    for (float& v : expected) v = std::max(v, 0.0f);
    expectNear(conv.run(), expected, magnitude);
    EXPECT_EQ(conv.layer->getTypeName(), "Conv2d/Relu[FUSED]");
}

// An activation whose kernel is neither element-wise nor positional (a general
// broadcast loop): the convolution kernels cannot apply it, so the run fails instead
// of returning the convolution without its activation.
class OtherKernelForTest : public ActivationLayer {
public:
    OtherKernelForTest() { setBlobCounts(1, 1); }
    std::string getTypeName() override { return "Other"; }
    nodra::dnn::DnnActivationArgsRef makeDnnArgs() override { return {}; }
    std::shared_ptr<nodra::core::simd::Activation> makeSimdActivation(int32_t,
                                                                      const Shape&) override {
        class Kernel : public nodra::core::simd::Activation {
        public:
            void prepare() override {}
            void finish() override {}
            int32_t getDatatype() const override { return 1; }
        };
        return std::make_shared<Kernel>();
    }
};

TEST(ConvolutionFusedActivation, ActivationTheKernelsCannotApplyFails) {
    const Geometry g = {{1, 4, 9, 9}, 8, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    auto instance = std::make_shared<NodraInstance>(1);
    ConvGraph conv(g, 1, false, instance);
    auto other = std::make_shared<OtherKernelForTest>();
    other->setup("other", 1, instance);
    conv.layer->setFusedActivation(other);
    try {
        conv.run();
        FAIL() << "the convolution ran without its activation";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "The fused activation cannot be applied by the convolution."),
                  std::string::npos)
            << e.what();
    }
}

TEST(ConvolutionFusedActivation, ReluOnTheAccelerator) {
    auto module = FakeAcceleratorModule::create();
    auto instance = nodra::test::makeInstanceWithAccelerator(module);
    const Geometry g = {{1, 3, 9, 8}, 4, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    TestGraphBuilder b(instance);
    b.input("x", Shape(g.input));
    const Floats w = randomFloats(count(weightDims(g)), 2);
    const Floats bias = randomFloats(g.m, 3);
    b.weight("w", Shape(weightDims(g)), w);
    b.weight("b", Shape(g.m), bias);
    auto relu = std::make_shared<ReluLayer>(0.0f);
    relu->setup("relu", 1, instance);
    auto layer = makeLayer(g);
    layer->setFusedActivation(relu);
    b.add("conv", layer, {"x", "w", "b"}, {"y"});
    b.output("y");
    auto graph = b.build();
    // The support query received the argument object made for it.
    ASSERT_FALSE(module->convolutionQueries().empty());
    EXPECT_TRUE(module->convolutionQueries().back().hasArgs);

    const Floats x = randomFloats(count(g.input), 1);
    std::vector<double> magnitude;
    Floats expected = reference(g, x, w, bias, &magnitude);
    for (float& v : expected) v = std::max(v, 0.0f);
    for (int run = 0; run < 2; ++run) {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        expectNear(nodra::test::readFloats(*graph->getBlobManager().getOutput(0)), expected,
                   magnitude);
    }
    EXPECT_EQ(layer->getDisplayType(), "Conv2d/Relu[FUSED]_DNN");
    ASSERT_EQ(module->convolutionCreations().size(), 1u);
    EXPECT_TRUE(module->convolutionCreations()[0].hasArgs);
    EXPECT_EQ(module->convolutionUpdates(), (std::vector<bool>{false, true}));
    // One argument object stays with the handle; those made for the query it replaced
    // and for the successful update went back to the module.
    EXPECT_EQ(module->liveActivationArgs(), 1u);
    EXPECT_EQ(module->calls(FakeOp::releaseActivationArgs),
              static_cast<int>(module->createdActivationKinds().size()) - 1);

    // Removing the activation hands back its argument object and the handle.
    layer->setFusedActivation(nullptr);
    EXPECT_EQ(module->liveActivationArgs(), 0u);
    EXPECT_EQ(module->liveHandles(), 0u);
}

}  // namespace
}  // namespace convolution_fused_test
