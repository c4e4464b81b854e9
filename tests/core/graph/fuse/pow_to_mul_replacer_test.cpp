// PowToMulReplacer through the graph builder: head = Neg(x), pow = Pow(head, e), and
// usually tail = Neg(pow).
#include "core/graph/fuse/pow_to_mul_replacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/eltwise_layer.h"
#include "support/fusion_fixture.h"

namespace pow_to_mul_replacer_test {
namespace {

using nodra::core::EltwiseLayer;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using Names = std::vector<std::string>;

// A model of tools/make_eltwise_fusion_fixtures.py.
std::string model(const std::string& name) { return "eltwise_fusion/" + name + ".onnx"; }

struct Case {
    const char* fixture;
    Names layers;  // after fusion, sorted
};

TEST(PowToMulReplacer, LayersAfterFusionAndSameResults) {
    const Case cases[] = {
        {"pm_two", {"head", "mul_replaced_pow", "tail"}},
        {"pm_output", {"head", "mul_replaced_pow"}},  // the Mul writes the graph output
        // The exponent constant stays for the other reader.
        {"pm_shared_exponent", {"head", "mul_replaced_pow", "plus_two", "tail"}},
        // Left alone:
        {"pm_near", {"head", "pow", "tail"}},  // 2.000005 is not 2
        {"pm_three", {"head", "pow", "tail"}},
        {"pm_half", {"head", "pow", "tail"}},
        {"pm_vector", {"head", "pow", "tail"}},            // four exponents of 2
        {"pm_graph_input", {"pow", "tail"}},               // no producing layer
        {"pm_runtime_exponent", {"head", "pow", "tail"}},  // the exponent is an input
        {"pm_name_taken", {"head", "mul_replaced_pow", "pow", "tail"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto fused = expectFusionKeepsOutputs(model(c.fixture));
        EXPECT_EQ(fused.layerNames(), c.layers);
    }
}

TEST(PowToMulReplacer, MulSquaresTheBaseIntoThePowOutput) {
    for (const char* fixture : {"pm_two", "pm_output", "pm_shared_exponent"}) {
        SCOPED_TRACE(fixture);
        auto fused = FusionFixture(model(fixture), FusionPath::CpuOneThread, true);
        auto mul = std::dynamic_pointer_cast<EltwiseLayer>(fused.layer("mul_replaced_pow"));
        ASSERT_TRUE(mul);
        EXPECT_EQ(mul->getMode(), nodra::core::kEltwiseMul);
        ASSERT_EQ(mul->getInputs().size(), 2u);
        EXPECT_EQ(mul->getInputs()[0]->getName(), "head");
        EXPECT_EQ(mul->getInputs()[1]->getName(), "head");
        EXPECT_EQ(mul->getOutputs()[0]->getName(), "pow");
        EXPECT_EQ(fused.writerOf("pow"), "mul_replaced_pow");
        EXPECT_EQ(fused.graph->getBlobManager().hasBlob("e"),
                  std::string(fixture) == "pm_shared_exponent");
    }
}

}  // namespace
}  // namespace pow_to_mul_replacer_test
