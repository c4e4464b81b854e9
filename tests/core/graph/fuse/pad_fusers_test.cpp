// UselessPadFuser, PadConvFuser and PadPoolFuser through the graph builder on the
// models of tools/make_pad_fusion_fixtures.py: head = Neg(x), p = Pad(head), then the
// convolution "conv", the pooling "pool" or Neg layers. Every model gives the same
// outputs with fusion on and off on every path, and its graph outputs keep their names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/pooling_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/fusion_fixture.h"

namespace pad_fusers_test {
namespace {

using nodra::core::ConvolutionLayer;
using nodra::core::PoolingLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FusionFixture;
using nodra::test::makeInstanceWithAccelerator;
using Names = std::vector<std::string>;
using Pads = std::vector<int32_t>;

std::string model(const std::string& name) { return "pad_fusion/" + name + ".onnx"; }

// Convolutions and poolings sum in another order once they pad themselves.
constexpr double kTolerance = 1e-5;

// A Pad that adds nothing is dropped and its readers take the tensor it read, whatever its mode,
// fill value or way of giving the pads. One non-zero pad, or no layer in front of the Pad, keeps
// it in the graph.
TEST(UselessPadFuser, LayersAfterFusionAndSameResults) {
    // The names in layers are in sorted order, because layerNames() is compared with them element
    // by element.
    struct Case {
        const char* fixture;
        Names layers;
        const char* tailInput;  // what "tail" reads afterwards; null: no check
    } cases[] = {
        {"up_zero_constant", {"head", "tail"}, "head"},  // value 5 is not looked at
        {"up_zero_reflect", {"head", "tail"}, "head"},
        {"up_zero_edge", {"head", "tail"}, "head"},
        {"up_attribute_zero", {"head", "tail"}, "head"},
        {"up_one_pad", {"head", "p", "tail"}, "p"},
        {"up_graph_input", {"p", "tail"}, "p"},  // no producing layer to bind
        {"up_three_readers", {"head", "r0", "r1", "r2"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        FusionFixture fused = expectFusionKeepsOutputs(model(c.fixture));
        EXPECT_EQ(fused.layerNames(), c.layers);
        // The null row has no layer called "tail" to look up; its three readers are checked after
        // the loop.
        if (c.tailInput) {
            EXPECT_EQ(fused.inputNames("tail"), (Names{c.tailInput}));
        }
    }
    // Built again because the fixture of the loop is gone by now. Each of the three readers must
    // be moved over to "head", not just the first one found.
    FusionFixture readers = expectFusionKeepsOutputs(model("up_three_readers"));
    for (const char* reader : {"r0", "r1", "r2"}) {
        EXPECT_EQ(readers.inputNames(reader), (Names{"head"})) << reader;
    }
    // With no reader left, the padded blob has to leave the graph together with its layer.
    EXPECT_FALSE(readers.graph->getBlobManager().hasBlob("p"));
}

// Dropping this Pad would leave the graph output "p" without a writer, so it stays even though a
// plain reader could have been moved to "head".
TEST(UselessPadFuser, PadWritingAGraphOutputStays) {
    FusionFixture fused = expectFusionKeepsOutputs(model("up_output"));
    EXPECT_EQ(fused.layerNames(), (Names{"head", "p"}));
    EXPECT_EQ(fused.writerOf("p"), "p");
}

TEST(PadConvFuser, LayersAfterFusionAndSameResults) {
    // Pads hold one entry per spatial axis, begins apart from ends: {1, 0} with {0, 0} pads only
    // the start of the first axis, and {2} with {3} is a one-dimensional convolution. A
    // convolution fills its own pads with zeros and only on spatial axes, so a Pad with another
    // fill, on the channel axis or with negative amounts can't move into it.
    struct Case {
        const char* fixture;
        bool folded;
        Pads begins, ends;  // the convolution's pads afterwards
    } cases[] = {
        {"pc_basic", true, {1, 2}, {1, 2}},
        {"pc_conv_padded", true, {2, 3}, {2, 3}},
        {"pc_asymmetric", true, {1, 0}, {0, 0}},
        {"pc_valid", true, {1, 2}, {1, 2}},
        {"pc_conv1d", true, {2}, {3}},
        {"pc_attribute", true, {1, 2}, {1, 2}},
        {"pc_value_one", false, {0, 0}, {0, 0}},
        {"pc_reflect", false, {0, 0}, {0, 0}},
        {"pc_edge", false, {0, 0}, {0, 0}},
        {"pc_channel", false, {0, 0}, {0, 0}},
        {"pc_crop", false, {0, 0}, {0, 0}},
        {"pc_same_upper", false, {}, {}},  // pads derived from the input at reshape
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        FusionFixture fused = expectFusionKeepsOutputs(model(c.fixture), kTolerance);
        auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(fused.layer("conv"));
        // The cast gives null for a missing layer as well as for one of another type, and conv is
        // dereferenced below.
        ASSERT_NE(conv, nullptr);
        if (c.folded) {
            EXPECT_EQ(fused.layerNames(), (Names{"conv", "head"}));
            // Only the first input is compared, since a convolution also reads its weights.
            EXPECT_EQ(fused.inputNames("conv").front(), "head");
            EXPECT_EQ(conv->getPadsBegin(), c.begins);
            EXPECT_EQ(conv->getPadsEnd(), c.ends);
        } else {
            EXPECT_EQ(fused.layerNames(), (Names{"conv", "head", "p"}));
            EXPECT_EQ(fused.inputNames("conv").front(), "p");
            // Empty begins mean that the pads are not compared, as for the row whose pads are not
            // known before reshape.
            if (!c.begins.empty()) {
                EXPECT_EQ(conv->getPadsBegin(), c.begins);
            }
        }
    }
}

// Folding pays only if the Pad can go. Here "p" is still needed by "side" or as a graph output, so
// the convolution keeps reading it.
TEST(PadConvFuser, PaddedTensorWithAnotherReaderOrAsGraphOutputStays) {
    FusionFixture shared = expectFusionKeepsOutputs(model("pc_shared"), kTolerance);
    EXPECT_EQ(shared.layerNames(), (Names{"conv", "head", "p", "side"}));
    FusionFixture output = expectFusionKeepsOutputs(model("pc_pad_output"), kTolerance);
    EXPECT_EQ(output.layerNames(), (Names{"conv", "head", "p"}));
    EXPECT_EQ(output.writerOf("p"), "p");
}

// The CUDA provider (id 2) runs symmetric pads only: a fold that would make a
// symmetric convolution asymmetric is left out there, and only there.
TEST(PadConvFuser, AsymmetricResultIsRefusedForTheCudaProvider) {
    // Begins {1, 0} against ends {0, 0} is asymmetric and is refused on provider 2 but folded on
    // provider 3. {1, 2} and {2, 3} are the same at both ends, so provider 2 folds them too.
    struct Case {
        const char* fixture;
        int32_t provider;
        bool folded;
    } cases[] = {
        {"pc_asymmetric", 2, false},
        {"pc_asymmetric", 3, true},
        {"pc_basic", 2, true},
        {"pc_conv_padded", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " on provider " + std::to_string(c.provider));
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        // Must come before the fixture is built: the passes run while it builds the graph, and the
        // provider id decides whether the fold is allowed.
        instance->setAcceleratorProviderId(c.provider);
        FusionFixture fused(model(c.fixture), instance, module, true);
        EXPECT_EQ(fused.layerNames(),
                  c.folded ? (Names{"conv", "head"}) : (Names{"conv", "head", "p"}));
    }
}

TEST(PadPoolFuser, LayersAfterFusionAndSameResults) {
    // Rows that don't fold leave the pads empty, and they are not compared. Max pooling is one of
    // them because the Pad's zeros take part in the maximum: a window over -3, -1 and a padded 0
    // gives 0, while the pooling's own padding would be ignored and give -1.
    struct Case {
        const char* fixture;
        bool folded;
        Pads begins, ends;
    } cases[] = {
        {"pp_avg", true, {1, 1}, {1, 1}},
        {"pp_avg_strided", true, {1, 2}, {1, 0}},
        {"pp_valid", true, {1, 1}, {1, 1}},
        {"pp_1d", true, {2}, {3}},
        {"pp_max", false, {}, {}},
        {"pp_lp", false, {}, {}},
        {"pp_input_form", false, {}, {}},  // pads from an input: the newer form
        {"pp_avg_padded", false, {}, {}},
        {"pp_same_upper", false, {}, {}},
        {"pp_global", false, {}, {}},
        {"pp_value", false, {}, {}},
        {"pp_reflect", false, {}, {}},
        {"pp_channel", false, {}, {}},
        {"pp_crop", false, {}, {}},
        {"pp_ceil", false, {}, {}},  // its last window would reach past the pads
        {"pp_pad_as_wide_as_window", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        FusionFixture fused = expectFusionKeepsOutputs(model(c.fixture), kTolerance);
        auto pool = std::dynamic_pointer_cast<PoolingLayer>(fused.layer("pool"));
        ASSERT_NE(pool, nullptr);
        if (c.folded) {
            EXPECT_EQ(fused.layerNames(), (Names{"head", "pool"}));
            EXPECT_EQ(fused.inputNames("pool"), (Names{"head"}));
            EXPECT_EQ(pool->getPadsBegin(), c.begins);
            EXPECT_EQ(pool->getPadsEnd(), c.ends);
            // The Pad's zeros were ordinary elements and counted in the divisor, so they must
            // still count. A window of three over 0, 3 and 6 averages to 3; without the padded
            // element it would be 4.5.
            EXPECT_TRUE(pool->getCountIncludePad());
            // Explicit pads apply only in this mode; a pooling that kept VALID would run without
            // any padding.
            EXPECT_EQ(pool->getAutoPad(), PoolingLayer::kAutoPadNotSet);
        } else {
            EXPECT_EQ(fused.layerNames(), (Names{"head", "p", "pool"}));
            EXPECT_EQ(fused.inputNames("pool"), (Names{"p"}));
        }
    }
}

// As for the convolution, a second reader or a graph output keeps "p" alive, so the pooling is
// left reading it.
TEST(PadPoolFuser, PaddedTensorWithAnotherReaderOrAsGraphOutputStays) {
    FusionFixture shared = expectFusionKeepsOutputs(model("pp_shared"), kTolerance);
    EXPECT_EQ(shared.layerNames(), (Names{"head", "p", "pool", "side"}));
    FusionFixture output = expectFusionKeepsOutputs(model("pp_pad_output"), kTolerance);
    EXPECT_EQ(output.layerNames(), (Names{"head", "p", "pool"}));
    EXPECT_EQ(output.writerOf("p"), "p");
}

}  // namespace
}  // namespace pad_fusers_test
