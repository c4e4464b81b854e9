// The passes that replace an activation written out in element-wise layers by one
// activation layer: GELU, hard sigmoid and hard swish. The fused graphs run the
// activation kernels, compared with the unfused chains at every instruction-set level.
// nodra:isa-test
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fusion_driver.h"
#include "core/graph/fuse/gelu_fuser.h"
#include "core/graph/fuse/hard_sigmoid_fuser.h"
#include "core/graph/fuse/hard_swish_fuser.h"
#include "core/graph/graph.h"
#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "support/fusion_fixture.h"
#include "support/test_graph_builder.h"
#include "util/datatype.h"

namespace activation_fusers_test {
namespace {

using nodra::core::Shape;
using nodra::core::activation::ClipLayer;
using nodra::core::activation::HardSigmoidLayer;
using nodra::test::allFusionPaths;
using nodra::test::expectSameOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using nodra::test::fusionPathName;
using Types = std::vector<std::string>;

// Layer type lists compare as sorted lists: the execution order of independent
// layers is the sorter's choice.
Types sorted(Types types) {
    std::sort(types.begin(), types.end());
    return types;
}

struct Case {
    const char* file;
    Types fusedTypes;  // the layers of the fused graph
    // Constants that the passes accept within their tolerance change results by
    // about as much.
    double tolerance = 1e-5;
};

// Fused and unfused graphs give the same outputs, twice in a row, on one and four
// threads and on the fake accelerator; the fused graph holds the expected layers.
void checkFixtures(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = std::string("activation_fusion/") + c.file + ".onnx";
        for (FusionPath path : allFusionPaths()) {
            SCOPED_TRACE(fusionPathName(path));
            FusionFixture plain(file, path, false);
            FusionFixture fused(file, path, true);
            EXPECT_EQ(sorted(fused.layerTypes()), sorted(c.fusedTypes));
            for (int run = 0; run < 2; ++run) {
                SCOPED_TRACE(run);
                expectSameOutputs(plain.run(), fused.run(), c.tolerance);
            }
        }
    }
}

const Types kGeluChain = {"Add", "Div", "Erf", "Add", "Mul", "Mul"};
const Types kHardSigmoidChain = {"Add", "Add", "Clip", "Div"};

TEST(GeluFuser, FusedAndUnfusedGraphsAgree) {
    const Types fused = {"Add", "Gelu"};
    Types mulChain = kGeluChain;
    mulChain[1] = "Mul";
    checkFixtures({
        {"gelu_div", fused},
        {"gelu_mul", fused},
        {"gelu_operands_swapped", fused},
        {"gelu_rank1_constants", fused},
        // Within 2e-4 of sqrt(2), 1 and 0.5.
        {"gelu_near_constants", fused, 1e-3},
        {"gelu_mul_near", fused, 1e-3},
        {"gelu_x_output", fused},
        {"gelu_x_shared", {"Add", "Gelu", "Relu"}},
        // The convolution pass then takes the Gelu in.
        {"gelu_after_conv", {"Conv2d/Gelu[FUSED]"}},
        // Left alone.
        {"gelu_mul_off", mulChain},
        {"gelu_add_off", kGeluChain},
        {"gelu_sqrt2_dividend", kGeluChain},
        {"gelu_half_first", kGeluChain},
        {"gelu_half_two_elements", kGeluChain},
        // A one-element 0.5 of rank 5 makes the result rank 5; the Gelu would not.
        {"gelu_half_wide", kGeluChain},
        {"gelu_other_factor", kGeluChain},
        {"gelu_erf_output", kGeluChain},
        {"gelu_graph_input", {"Div", "Erf", "Add", "Mul", "Mul"}},
        {"gelu_name_taken", kGeluChain},
    });
}

TEST(GeluFuser, GeluReadsXAndWritesTheLastProduct) {
    FusionFixture fused("activation_fusion/gelu_x_shared.onnx", FusionPath::CpuOneThread, true);
    auto gelu = fused.layer("gelu_fused_y");
    ASSERT_TRUE(gelu);
    auto* layer = dynamic_cast<nodra::core::activation::GeluLayer*>(gelu.get());
    ASSERT_TRUE(layer);
    EXPECT_FALSE(layer->isTanhForm());
    EXPECT_EQ(fused.inputNames("gelu_fused_y"), (Types{"x"}));
    ASSERT_EQ(gelu->getOutputs().size(), 1u);
    EXPECT_EQ(gelu->getOutputs()[0]->getName(), "y");
    EXPECT_EQ(gelu->getOutputs()[0]->getFlags().writer, "gelu_fused_y");
    EXPECT_EQ(fused.blob("x")->getFlags().readers, (std::set<std::string>{"gelu_fused_y", "r"}));
    // The intermediate blobs and the constants are gone.
    for (const char* name : {"s", "e", "d", "m", "sqrt2", "one", "half"}) {
        EXPECT_FALSE(fused.blob(name)) << name;
    }
    for (const char* name : {"s", "e", "d", "m", "y"}) EXPECT_FALSE(fused.layer(name)) << name;
}

TEST(HardSigmoidFuser, FusedAndUnfusedGraphsAgree) {
    const Types fused = {"Add", "HardSigmoid"};
    Types mulChain = kHardSigmoidChain;
    mulChain[3] = "Mul";
    checkFixtures({
        {"hardsigmoid_div", fused},
        {"hardsigmoid_mul", fused},
        {"hardsigmoid_operands_swapped", fused},
        {"hardsigmoid_clip_attributes", fused},
        {"hardsigmoid_add_near", fused, 1e-4},
        {"hardsigmoid_mul_near", fused, 1e-3},
        {"hardsigmoid_x_output", fused},
        // Left alone.
        {"hardsigmoid_add_off", kHardSigmoidChain},
        {"hardsigmoid_mul_off", mulChain},
        {"hardsigmoid_six_dividend", kHardSigmoidChain},
        {"hardsigmoid_clip_high", kHardSigmoidChain},
        {"hardsigmoid_clip_low", kHardSigmoidChain},
        {"hardsigmoid_clip_attributes_high", kHardSigmoidChain},
        {"hardsigmoid_clip_max_omitted", kHardSigmoidChain},
        {"hardsigmoid_clip_bound_input", kHardSigmoidChain},
        {"hardsigmoid_three_wide", kHardSigmoidChain},
        {"hardsigmoid_clip_output", kHardSigmoidChain},
    });
}

TEST(HardSigmoidFuser, NewLayerHasTheHardSwishParameters) {
    for (const char* file : {"hardsigmoid_div", "hardsigmoid_clip_attributes"}) {
        SCOPED_TRACE(file);
        FusionFixture fused(std::string("activation_fusion/") + file + ".onnx",
                            FusionPath::CpuOneThread, true);
        auto layer = std::dynamic_pointer_cast<HardSigmoidLayer>(fused.layer("hardsigmoid_fused_y"));
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->alpha(), 0.166666672f);
        EXPECT_EQ(layer->beta(), 0.5f);
        EXPECT_EQ(fused.inputNames("hardsigmoid_fused_y"), (Types{"x"}));
        EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
        // The intermediate blobs and the constants the chain read are gone (the
        // attribute form reads no "zero").
        for (const char* name : {"c", "k", "three", "six"}) EXPECT_FALSE(fused.blob(name)) << name;
        if (std::string(file) == "hardsigmoid_div") {
            EXPECT_FALSE(fused.blob("zero"));
        }
    }
}

TEST(HardSwishFuser, FusedAndUnfusedGraphsAgree) {
    const Types fused = {"Add", "HardSwish"};
    const Types subformChain = {"Add", "Add", "Clip", "Mul", "Div"};
    checkFixtures({
        {"hardswish_normal", fused},
        {"hardswish_normal_swapped", fused},
        // Hard sigmoid pass first, then the "normal" form.
        {"hardswish_spelled_out", fused},
        {"hardswish_subform", fused},
        {"hardswish_subform_clip_attributes", fused},
        {"hardswish_subform_outputs", fused},
        {"hardswish_after_conv", {"Conv2d/HardSwish[FUSED]"}},
        // Left alone.
        {"hardswish_default_alpha", {"Add", "HardSigmoid", "Mul"}},
        {"hardswish_sigmoid_output", {"Add", "HardSigmoid", "Mul"}},
        {"hardswish_subform_other_factor", subformChain},
        {"hardswish_subform_six_dividend", subformChain},
        {"hardswish_subform_product_output", subformChain},
        {"hardswish_graph_input", {"HardSigmoid", "Mul"}},
    });
}

TEST(HardSwishFuser, NewLayerReadsXAndIsNamedAfterTheLastLayer) {
    const struct {
        const char* file;
        const char* layer;
    } cases[] = {
        {"hardswish_normal", "hardswish_fused_y"},
        {"hardswish_subform", "hardswish_fused_y"},
        // The hard-swish layer replaces the hard sigmoid the other pass made.
        {"hardswish_spelled_out", "hardswish_fused_y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FusionFixture fused(std::string("activation_fusion/") + c.file + ".onnx",
                            FusionPath::CpuOneThread, true);
        auto layer = fused.layer(c.layer);
        ASSERT_TRUE(std::dynamic_pointer_cast<nodra::core::activation::HardSwishLayer>(layer));
        EXPECT_EQ(fused.inputNames(c.layer), (Types{"x"}));
        EXPECT_EQ(layer->getOutputs()[0]->getName(), "y");
        EXPECT_EQ(fused.graph->getLayerManager().layersByName().size(), 2u);
    }
}

TEST(ActivationFusers, FusedLayersRunOnTheAccelerator) {
    const struct {
        const char* file;
        const char* layer;
        const char* kind;
    } cases[] = {
        {"gelu_div", "gelu_fused_y", "Gelu"},
        {"hardsigmoid_div", "hardsigmoid_fused_y", "HardSigmoid"},
        {"hardswish_subform", "hardswish_fused_y", "HardSwish"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FusionFixture fused(std::string("activation_fusion/") + c.file + ".onnx",
                            FusionPath::Accelerator, true);
        fused.run();
        auto layer = fused.layer(c.layer);
        ASSERT_TRUE(layer);
        const std::string type = layer->getDisplayType();
        EXPECT_EQ(type, std::string(c.kind) + "_DNN");
        const Types& kinds = fused.module->createdActivationKinds();
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.kind), kinds.end());
    }
}

// A failed match leaves the Clip as it was: no bound blobs are made on it.
TEST(HardSigmoidFuser, FailedMatchMakesNothingOnTheClip) {
    FusionFixture fused("activation_fusion/hardsigmoid_clip_attributes_high.onnx",
                        FusionPath::CpuOneThread, false);
    nodra::core::fuse::HardSigmoidFuser fuser(*fused.graph, fused.instance);
    nodra::core::fuse::HardSwishFuser swish(*fused.graph, fused.instance);
    auto x = fused.layer("x");
    ASSERT_TRUE(x);
    EXPECT_FALSE(fuser.fuse(x));
    EXPECT_FALSE(swish.fuse(x));
    auto clip = std::dynamic_pointer_cast<ClipLayer>(fused.layer("k"));
    ASSERT_TRUE(clip);
    EXPECT_FALSE(clip->minConstBlob);
    EXPECT_FALSE(clip->maxConstBlob);
}

// A chain on an integer tensor is left alone: integer division by 6 is not the hard
// sigmoid's scaling.
TEST(HardSigmoidFuser, RefusesANonFloatInput) {
    using namespace nodra::core;
    nodra::test::TestGraphBuilder b;
    b.input("a", Shape(2, 3));
    b.weight("three", Shape(std::vector<uint32_t>{}), {3});
    b.weight("six", Shape(std::vector<uint32_t>{}), {6});
    b.weight("zero", Shape(std::vector<uint32_t>{}), {0});
    b.add("x", std::make_shared<EltwiseLayer>(kEltwiseAdd), {"a", "a"}, {"x"});
    b.add("c", std::make_shared<EltwiseLayer>(kEltwiseAdd), {"x", "three"}, {"c"});
    b.add("k", std::make_shared<ClipLayer>(0.0f, 6.0f), {"c", "zero", "six"}, {"k"});
    b.add("y", std::make_shared<EltwiseLayer>(kEltwiseDiv), {"k", "six"}, {"y"});
    b.output("y");
    auto graph = b.build();
    nodra::core::fuse::HardSigmoidFuser fuser(*graph, b.instance);
    auto source = graph->getLayerManager().getLayer("x");
    graph->getBlobManager().getBlob("x")->setDatatype(nodra::util::kDatatypeInt32);
    EXPECT_FALSE(fuser.fuse(source));
    EXPECT_TRUE(graph->getLayerManager().hasLayer("k"));
    // The same chain on float32 is fused.
    graph->getBlobManager().getBlob("x")->setDatatype(nodra::util::kDatatypeFloat32);
    EXPECT_TRUE(fuser.fuse(source));
    EXPECT_FALSE(graph->getLayerManager().hasLayer("k"));
    EXPECT_TRUE(graph->getLayerManager().hasLayer("hardsigmoid_fused_y"));
}

// The three passes sit in the driver's table in the fixed order, before the
// convolution batch-normalization fold.
TEST(ActivationFusers, DriverRunsThemInTheFixedOrder) {
    FusionFixture fixture("activation_fusion/gelu_div.onnx", FusionPath::CpuOneThread, false);
    std::vector<std::string> names;
    for (const auto& make : nodra::core::fuse::defaultFusionPasses()) {
        names.push_back(make(*fixture.graph, fixture.instance)->name());
    }
    auto at = [&](const char* name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    ASSERT_LT(at("GeluFuser"), static_cast<long>(names.size()));
    EXPECT_LT(at("GeluFuser"), at("HardSigmoidFuser"));
    EXPECT_LT(at("HardSigmoidFuser"), at("HardSwishFuser"));
    EXPECT_LT(at("HardSwishFuser"), at("ConvBnFuser"));
    EXPECT_LT(at("ConvParallelAddFuser"), at("GeluFuser"));
}

}  // namespace
}  // namespace activation_fusers_test
