#include "core/graph/fuse/conv_parallel_add_fuser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/graph.h"
#include "core/graph/layer/eltwise_layer.h"
#include "support/fusion_fixture.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "support/weighted_sum_graph.h"

namespace conv_parallel_add_fuser_test {
namespace {

using nodra::core::ConvolutionLayer;
using nodra::test::allFusionPaths;
using nodra::test::expectSameOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using nodra::test::fusionPathName;
using nodra::test::readFloats;
using Types = std::vector<std::string>;

// Layer type lists compare as sets with repeats: the execution order of independent
// layers is the sorter's choice.
Types sorted(Types types) {
    std::sort(types.begin(), types.end());
    return types;
}

struct Case {
    const char* file;
    Types fusedTypes;
    // With the accelerator, where the residual-add pass stays out (empty: the same).
    Types acceleratorTypes = {};
};

std::string fixture(const char* name) { return std::string("conv_fusion/") + name + ".onnx"; }

TEST(ConvParallelAddFuser, FusedAndUnfusedGraphsAgree) {
    // Not merged; on the CPU the residual-add pass then takes the addition into the
    // second convolution.
    const Types cpu = {"Relu", "Conv2d", "Conv2d/Add[FUSED]"};
    const Types unchanged = {"Relu", "Conv2d", "Conv2d", "Add"};
    const std::vector<Case> cases = {
        {"parallel", {"Relu", "Conv2d"}},
        {"parallel_second_bias", {"Relu", "Conv2d"}},
        {"parallel_first_bias", {"Relu", "Conv2d"}},
        {"parallel_no_bias", {"Relu", "Conv2d"}},
        // Equal output shapes, different geometry.
        {"parallel_pads", cpu, unchanged},
        {"parallel_dilations", cpu, unchanged},
        {"parallel_kernels", cpu, unchanged},
        {"parallel_strides", cpu, unchanged},
        {"parallel_third_reader", {"Relu", "Conv2d", "Sigmoid", "Conv2d/Add[FUSED]"},
         {"Relu", "Conv2d", "Conv2d", "Add", "Sigmoid"}},
        // The second convolution's output is a graph output; on the CPU the first one
        // takes the addition.
        {"parallel_conv_output", {"Relu", "Conv2d", "Conv2d/Add[FUSED]"}, unchanged},
        // The merged convolution then takes the activation.
        {"parallel_relu", {"Relu", "Conv2d/Relu[FUSED]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (FusionPath path : allFusionPaths()) {
            SCOPED_TRACE(fusionPathName(path));
            FusionFixture plain(fixture(c.file), path, false);
            FusionFixture fused(fixture(c.file), path, true);
            const bool accelerator = path == FusionPath::Accelerator;
            EXPECT_EQ(sorted(fused.layerTypes()), accelerator && !c.acceleratorTypes.empty()
                                              ? sorted(c.acceleratorTypes)
                                              : sorted(c.fusedTypes));
            for (int run = 0; run < 2; ++run) {
                SCOPED_TRACE(run);
                expectSameOutputs(plain.run(), fused.run(), 1e-5);
            }
            if (path == FusionPath::Accelerator && c.fusedTypes.size() == 2) {
                const std::string type = fused.graph->getLayerManager().layers().back()->getDisplayType();
                EXPECT_EQ(type.substr(type.size() - 4), "_DNN") << type;
            }
        }
    }
}

TEST(ConvParallelAddFuser, FirstConvolutionKeepsTheSummedParameters) {
    struct Expect {
        const char* file;
        bool bias;
    };
    for (const Expect& e : {Expect{"parallel", true}, Expect{"parallel_second_bias", true},
                            Expect{"parallel_first_bias", true}, Expect{"parallel_no_bias", false}}) {
        SCOPED_TRACE(e.file);
        FusionFixture plain(fixture(e.file), FusionPath::CpuOneThread, false);
        FusionFixture fused(fixture(e.file), FusionPath::CpuOneThread, true);
        // The first convolution survives; the second and the addition are gone.
        auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(fused.layer("c1"));
        ASSERT_TRUE(conv);
        EXPECT_FALSE(fused.layer("c2"));
        EXPECT_FALSE(fused.layer("y"));
        EXPECT_EQ(conv->getOutputs()[0]->getName(), "y");
        for (const char* gone : {"c1", "c2", "w1", "w2", "b2"}) EXPECT_FALSE(fused.blob(gone)) << gone;
        const Types inputs = fused.inputNames("c1");
        ASSERT_EQ(inputs.size(), e.bias ? 3u : 2u);
        EXPECT_EQ(inputs[1], "c1_cw_fuser_created");
        auto sumOf = [&](const char* a, const char* b) {
            std::vector<float> x = plain.blob(a) ? readFloats(*plain.blob(a)) : std::vector<float>();
            std::vector<float> y = plain.blob(b) ? readFloats(*plain.blob(b)) : std::vector<float>();
            if (x.empty()) return y;
            for (size_t i = 0; i < y.size(); ++i) x[i] += y[i];
            return x;
        };
        EXPECT_EQ(readFloats(*conv->getInputs()[1]), sumOf("w1", "w2"));
        EXPECT_TRUE(conv->getInputs()[1]->isConstant());
        if (e.bias) {
            EXPECT_EQ(inputs[2], std::string(e.file) == "parallel_first_bias" ? "b1"
                                                                              : "c1_cb_fuser_created");
            EXPECT_EQ(readFloats(*conv->getInputs()[2]), sumOf("b1", "b2"));
        }
    }
}


// A weighted sum is no plain addition: with coefficients other than 1 the pass
// leaves it; with coefficients of 1 it fuses.
TEST(ConvParallelAddFuser, WeighsCaffeSumCoefficients) {
    nodra::test::expectOnlyPlainSumsFuse<nodra::core::fuse::ConvParallelAddFuser>();
}

}  // namespace
}  // namespace conv_parallel_add_fuser_test
