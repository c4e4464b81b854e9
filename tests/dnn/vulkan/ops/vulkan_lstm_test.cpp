// LSTM on the Vulkan module. The ONNX LSTM node on both records of the plug-in against
// the same node on the CPU layer (fed the values the device stores): forward, reverse
// and bidirectional, with and without B, initial_h and initial_c, batch 1, 15 and 16
// (the element-per-group and the blocked product), hidden 1, 7 and 32, and the cases
// the support query leaves to the CPU. On the linked module: the product plan, the
// subgroup and shared-memory sums against each other, a sequence of length 0, the
// recording made at the first run and again once the scratch memory grew, the run of
// an expired handle, and the update rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/lstm.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"
#include "support/vulkan_module_fixture.h"
#endif

namespace vulkan_lstm_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::intAttribute;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::randomStored;
using nodra::test::randomTensor;
using nodra::test::Tolerance;
using nodra::test::vulkanDims;
using nodra::test::VulkanModuleTest;

// One row of the table below. The rows fill it by position, so a new field belongs at the end with
// a default; a row that sets a late field has to spell out the ones before it, as "only Y_h" does.
struct LstmCase {
    const char* name;
    int64_t steps, batch, input, hidden;
    const char* direction;
    bool bias, initialH, initialC;
    std::string extra = "";  // further attributes
    // Passed on as the harness's onVulkan expectation: false marks a row whose attributes or
    // peepholes the support query must turn down.
    bool onDevice = true;
    bool peepholes = false;
    // Output names in the node's order Y, Y_h, Y_c. An empty name leaves that optional output out
    // but keeps its place, so {"", "", "y_c"} asks for the last cell state alone.
    std::vector<std::string> outputs = {"y", "y_h", "y_c"};
};

LayerHarness lstmHarness(const LstmCase& c) {
    // The leading extent of the weights, bias, states and peepholes: one slice per direction.
    const int64_t d = std::string(c.direction) == "bidirectional" ? 2 : 1;
    // The order is that of the ONNX node: X, W, R, B, sequence_lens, initial_h, initial_c, P. A
    // default tensor with an empty name holds the place of an absent input, and sequence_lens is
    // absent in every case. The loop below drops only the trailing absent ones; those in the
    // middle must stay or later inputs would shift. With hidden 7 and input 3, forward, W is
    // 1x28x3 and B has 56 values, 28 for W followed by 28 for R.
    std::vector<HarnessTensor> inputs = {
        randomTensor("x", {c.steps, c.batch, c.input}, -1, 1, 21),
        randomTensor("w", {d, 4 * c.hidden, c.input}, -0.6, 0.6, 22),
        randomTensor("r", {d, 4 * c.hidden, c.hidden}, -0.6, 0.6, 23),
        c.bias ? randomTensor("b", {d, 8 * c.hidden}, -0.5, 0.5, 24) : HarnessTensor{},
        HarnessTensor{},
        c.initialH ? randomTensor("h0", {d, c.batch, c.hidden}, -1, 1, 25) : HarnessTensor{},
        c.initialC ? randomTensor("c0", {d, c.batch, c.hidden}, -1, 1, 26) : HarnessTensor{},
        c.peepholes ? randomTensor("p", {d, 3 * c.hidden}, -0.5, 0.5, 27) : HarnessTensor{},
    };
    while (inputs.back().name.empty()) inputs.pop_back();
    const std::string attributes = intAttribute("hidden_size", c.hidden) +
                                   "attribute { name: \"direction\" s: \"" + c.direction +
                                   "\" type: STRING } " + c.extra;
    return LayerHarness(LayerOp::onnx("LSTM", 14, attributes), inputs, c.outputs);
}

TEST(VulkanLstmLayer, MatchesTheCpuLayerOnBothRecords) {
    // Batches 15, 16 and 17 lie on both sides of the switch to the blocked product. The last three
    // rows differ from a supported LSTM by one property each, so a refusal points to that
    // property.
    const LstmCase cases[] = {
        {"forward, batch 1, hidden 7", 5, 1, 3, 7, "forward", true, false, false},
        {"forward, no bias, initial states, batch 15", 3, 15, 6, 7, "forward", false, true, true},
        {"reverse, initial_h, batch 16", 4, 16, 5, 7, "reverse", true, true, false},
        {"reverse, initial_c, hidden 1", 4, 2, 3, 1, "reverse", true, false, true},
        {"bidirectional, initial states, hidden 32", 3, 2, 4, 32, "bidirectional", true, true,
         true},
        {"bidirectional, batch 16, no states", 2, 16, 9, 7, "bidirectional", false, false, false},
        {"bidirectional, batch 17, hidden 32", 2, 17, 4, 32, "bidirectional", true, true, false},
        {"40 steps: two command buffers per direction", 40, 1, 2, 3, "bidirectional", true, false,
         false},
        {"only Y_h", 3, 2, 3, 4, "reverse", false, false, false, "", true, false, {"", "y_h"}},
        {"only Y_c", 3, 2, 3, 4, "forward", true, true, false, "", true, false, {"", "", "y_c"}},
        {"peepholes: on the CPU", 3, 2, 3, 4, "forward", true, false, false, "", false, true},
        {"clip: on the CPU", 3, 2, 3, 4, "forward", true, false, false,
         "attribute { name: \"clip\" f: 0.5 type: FLOAT } ", false},
        {"input_forget: on the CPU", 3, 2, 3, 4, "forward", true, false, false,
         intAttribute("input_forget", 1), false},
    };
    for (const LstmCase& c : cases) {
        SCOPED_TRACE(c.name);
        LayerHarness h = lstmHarness(c);
        HarnessOptions options;
        options.paths = {HarnessPath::VulkanFp32, HarnessPath::VulkanFp16};
        nodra::test::routeInputsThroughModule(h, options);
        // Only X comes through the module (one identity product, few shader variants);
        // the weights and states stay model constants, so the layer keeps its handle.
        for (HarnessTensor& t : h.inputs) t.constant = t.name != "x";
        // A supported case that silently fell back to the CPU would still give the right numbers,
        // so the place of execution is an expectation of its own.
        options.onVulkan = c.onDevice;
        options.tolerance = Tolerance{1e-4, 1e-4};
        options.halfTolerance = Tolerance{1e-2, 1e-2};
        // The callback supplies the expected outputs. It is handed the input values to use and
        // builds the same node, with the same output names, in a new instance for the CPU.
        h.check(
            [&](const std::vector<HarnessTensor>& in) {
                // Built from `in` and not from h.inputs: both sides must start from the same
                // values, or the rounding of the inputs to half precision would count as an error
                // of the layer.
                const LayerHarness cpu(h.op, in, h.outputNames);
                const auto instance = std::make_shared<nodra::NodraInstance>(1);
                const auto graph = cpu.build(instance);
                return cpu.run(*graph);
            },
            options);
    }
}

template <typename T>
class VulkanLstmTest : public VulkanModuleTest<T> {
public:
    static constexpr bool kHalf = std::is_same<T, unsigned short>::value;

    // Tests here mask subgroup operations off and may leave early through a fatal assertion, so
    // the mask is opened again in this place. The module can be null if none was set up.
    void TearDown() override {
        if (this->module) this->module->context().subgroupFeatureMask = ~0u;
    }

    // The operands of a forward LSTM of that size with B, initial_h and initial_c.
    struct Operands {
        // Each operand exists twice: as device memory for the handle and as host values for
        // reference(). The two must hold the same numbers.
        DnnMemoryRef y, yh, yc, x, w, r, b, h0, c0;
        std::vector<float> xValues, wValues, rValues, bValues, h0Values, c0Values;
        int32_t steps, batch, input, hidden;
        // Y, then Y_h and Y_c, of the forward LSTM in double precision.
        std::vector<double> reference() const {
            const int32_t hs = hidden;
            // The states start from the initial values and y collects the hidden state of each
            // step.
            std::vector<double> y, h(h0Values.begin(), h0Values.end()),
                c(c0Values.begin(), c0Values.end());
            const auto sigmoid = [](double v) { return 1 / (1 + std::exp(-v)); };
            for (int32_t t = 0; t < steps; ++t) {
                // The new states go to separate vectors because every unit reads the whole
                // previous h of its batch entry. Written in place, unit 1 would already see the
                // updated unit 0.
                std::vector<double> hn(h.size()), cn(c.size());
                for (int32_t n = 0; n < batch; ++n) {
                    for (int32_t j = 0; j < hs; ++j) {
                        double g[4];
                        // The rows of W, R and B are stacked by gate in the ONNX order: 0 input, 1
                        // output, 2 forget, 3 cell candidate.
                        for (int32_t gate = 0; gate < 4; ++gate) {
                            const int32_t row = gate * hs + j;
                            // B holds the four gates' biases for W and after them the four for R.
                            // With hidden 9, gate 2 and unit 4, row is 2 * 9 + 4 = 22 and the two
                            // terms are bValues[22] and bValues[58].
                            double a = bValues[row] + bValues[4 * hs + row];
                            for (int32_t i = 0; i < input; ++i)
                                a +=
                                    xValues[(t * batch + n) * input + i] * wValues[row * input + i];
                            for (int32_t k = 0; k < hs; ++k)
                                a += h[n * hs + k] * rValues[row * hs + k];
                            g[gate] = a;
                        }
                        const size_t e = size_t(n) * hs + j;
                        // The cell comes first, since the hidden state on the next line is taken
                        // from the new cell and not from the previous one.
                        cn[e] = sigmoid(g[2]) * c[e] + sigmoid(g[0]) * std::tanh(g[3]);
                        hn[e] = sigmoid(g[1]) * std::tanh(cn[e]);
                    }
                }
                h = hn;
                c = cn;
                y.insert(y.end(), h.begin(), h.end());
            }
            // Y_h repeats the last step of Y. With no steps the loop adds nothing and the result
            // is just the two initial states.
            y.insert(y.end(), h.begin(), h.end());
            y.insert(y.end(), c.begin(), c.end());
            return y;
        }
    };
    // Expects `got` in the order outputs() builds: Y, Y_h, Y_c. The size check guards the indexing
    // below; being fatal, it ends this helper but not the test that called it.
    void expectReference(const Operands& o, const std::vector<float>& got) {
        const std::vector<double> expected = o.reference();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], expected[i], kHalf ? 1e-2 : 1e-4) << i;
    }
    Operands operands(int32_t steps, int32_t batch, int32_t input, int32_t hidden) {
        Operands o;
        o.steps = steps, o.batch = batch, o.input = input, o.hidden = hidden;
        // The seeds are fixed and differ per operand, so two calls with the same sizes give equal
        // values in new memories. SubgroupAndSharedSumsAgree relies on this.
        o.xValues = randomStored<T>(size_t(input) * batch * steps, -1, 1, 31);
        o.wValues = randomStored<T>(size_t(input) * 4 * hidden, -0.6f, 0.6f, 32);
        o.rValues = randomStored<T>(size_t(hidden) * 4 * hidden, -0.6f, 0.6f, 33);
        o.bValues = randomStored<T>(size_t(8) * hidden, -0.5f, 0.5f, 34);
        o.h0Values = randomStored<T>(size_t(batch) * hidden, -1, 1, 35);
        o.c0Values = randomStored<T>(size_t(batch) * hidden, -1, 1, 36);
        // Extents are given innermost first: the ONNX shape [steps, batch, input] becomes (input,
        // batch, steps), and the last argument is the rank.
        o.x = this->upload(vulkanDims(input, batch, steps, 1, 3), o.xValues);
        o.w = this->upload(vulkanDims(input, 4 * hidden, 1, 1, 3), o.wValues);
        o.r = this->upload(vulkanDims(hidden, 4 * hidden, 1, 1, 3), o.rValues);
        o.b = this->upload(vulkanDims(8 * hidden, 1, 1, 1, 2), o.bValues);
        o.h0 = this->upload(vulkanDims(hidden, batch, 1, 1, 3), o.h0Values);
        o.c0 = this->upload(vulkanDims(hidden, batch, 1, 1, 3), o.c0Values);
        // Y has rank 4, [steps, directions, batch, hidden], with the single direction as the
        // extent of 1 in between.
        o.y = this->make(vulkanDims(hidden, batch, 1, steps, 4));
        o.yh = this->make(vulkanDims(hidden, batch, 1, 1, 3));
        o.yc = this->make(vulkanDims(hidden, batch, 1, 1, 3));
        return o;
    }
    DnnHandleRef create(const Operands& o) {
        return this->module->createLstmHandle(o.y, o.yh, o.yc, o.x, o.w, o.r, o.b, o.h0, o.c0, 0);
    }
    // Y, Y_h and Y_c after a run.
    std::vector<float> outputs(const Operands& o, size_t y, size_t state) {
        // `y` and `state` are element counts, for example 54 and 18 for 3 steps, batch 2 and
        // hidden 9, which gives 90 values in all.
        std::vector<float> all = this->read(o.y, y);
        for (const DnnMemoryRef& m : {o.yh, o.yc}) {
            const std::vector<float> part = this->read(m, state);
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }
};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanLstmTest, ElementTypes);

TYPED_TEST(VulkanLstmTest, ProductPlanFollowsTheBatchAndTheDevice) {
    VulkanContext& context = this->module->context();
    // Kept because the loop overwrites the family to ask for the plans of other devices. The
    // checks before the restore are non-fatal on purpose of order: a fatal one would skip it, and
    // TearDown resets only the mask.
    const int32_t family = context.gpuFamily;
    // For family 0x200000 the expected size is the power of two that holds the batch: 16 gives 16,
    // 17 gives 32, 40 gives 64. Other families get other sizes for the same batch of 40. The last
    // row shows that a long k does not make a batch of 15 blocked.
    const struct {
        int32_t family;
        uint32_t batch, k;
        bool blocked;
        uint32_t size;
    } blocked[] = {
        {0x200000, 16, 10, true, 16},    {0x200000, 17, 10, true, 32}, {0x200000, 40, 10, true, 64},
        {0x400000, 40, 10, true, 16},    {0x300021, 40, 10, true, 32}, {0x300010, 40, 10, true, 64},
        {0x500005, 15, 2000, false, 64},
    };
    for (const auto& c : blocked) {
        context.gpuFamily = c.family;
        const LstmGemmPlan plan = lstmGemmPlanOf(context, c.batch, c.k);
        EXPECT_EQ(plan.blocked, c.blocked) << c.family << " " << c.batch;
        // The table's sizes go up to 64, and the device running the test may allow less in x.
        EXPECT_EQ(plan.size,
                  std::min(c.size, context.properties.properties.limits.maxComputeWorkGroupSize[0]))
            << c.family << " " << c.batch;
    }
    context.gpuFamily = family;
    const uint32_t sg = context.subgroupProperties.subgroupSize;
    const bool arithmetic =
        (context.subgroupProperties.supportedOperations & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) != 0;
    EXPECT_EQ(lstmGemmPlanOf(context, 15, 5).subgroups, arithmetic && sg > 0);
    if (arithmetic && sg > 0) {
        EXPECT_EQ(lstmGemmPlanOf(context, 1, 5).size, sg);
    }
    // Only the arithmetic bit is cleared. The plan must then give up subgroups whatever the device
    // reports, and its size depends on k: 8 for 100, 1 for 3.
    context.subgroupFeatureMask = ~uint32_t(VK_SUBGROUP_FEATURE_ARITHMETIC_BIT);
    EXPECT_FALSE(lstmGemmPlanOf(context, 1, 5).subgroups);
    EXPECT_EQ(lstmGemmPlanOf(context, 1, 100).size, 8u);
    EXPECT_EQ(lstmGemmPlanOf(context, 1, 3).size, 1u);
}

TYPED_TEST(VulkanLstmTest, SubgroupAndSharedSumsAgree) {
    VulkanModule<TypeParam>& m = *this->module;
    // The length of the sum over the input: one shorter and one much longer than the 9 terms of
    // the recurrent sum.
    for (const int32_t input : {3, 70}) {
        SCOPED_TRACE("input " + std::to_string(input));
        std::vector<float> results[2];
        for (const bool subgroups : {true, false}) {
            // Set before the handle is created and run, so that both see the same set of
            // operations.
            m.context().subgroupFeatureMask =
                subgroups ? ~0u : ~uint32_t(VK_SUBGROUP_FEATURE_ARITHMETIC_BIT);
            auto o = this->operands(3, 2, input, 9);
            const DnnHandleRef handle = this->create(o);
            m.runLstm(handle);
            // The bool is the index: 0 holds the shared-memory result, 1 the subgroup result.
            results[subgroups] = this->outputs(o, 3 * 2 * 9, 2 * 9);
            this->expectReference(o, results[subgroups]);
            m.destroyHandle(handle);
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        // Tighter than the reference check: two results within 1e-4 of the reference could lie
        // 2e-4 apart, while here they may differ by 1e-5 at most.
        for (size_t i = 0; i < results[0].size(); ++i)
            EXPECT_NEAR(results[0][i], results[1][i], this->kHalf ? 2e-3 : 1e-5) << i;
    }
}

TYPED_TEST(VulkanLstmTest, RecordsAtTheFirstRunAndAgainAfterTheScratchMemoryGrew) {
    VulkanModule<TypeParam>& m = *this->module;
    VulkanContext& context = m.context();
    auto o = this->operands(4, 3, 5, 6);
    const DnnHandleRef handle = this->create(o);
    const size_t ySize = 4 * 3 * 6, stateSize = 3 * 6;
    m.runLstm(handle);
    const std::vector<float> first = this->outputs(o, ySize, stateSize);
    this->expectReference(o, first);
    // Taken after the first run, which may itself grow the scratch memory. The second run must
    // find enough and leave the generation as it is.
    const uint64_t generation = context.scratchGeneration;
    m.runLstm(handle);
    EXPECT_EQ(context.scratchGeneration, generation);
    // Exact equality, here and below: the same work on unchanged inputs has to repeat its values
    // bit for bit, also after a new recording.
    EXPECT_EQ(this->outputs(o, ySize, stateSize), first);
    // Another user grows the scratch memory: the next run records again, the same values.
    context.growScratchMemory(context.workMemorySize + 4096);
    m.runLstm(handle);
    EXPECT_EQ(this->outputs(o, ySize, stateSize), first);
    // A failed recording leaves the handle unrecorded; the next run records.
    context.growScratchMemory(context.workMemorySize + 4096);
    context.failScratchAllocation = true;
    EXPECT_THROW(context.growScratchMemory(context.workMemorySize + 4096),
                 nodra::util::exceptions::NodraMemoryInsufficient);
    // The growth above made the earlier recording stale, so this run has to record and meets the
    // failing allocation. It must report that and not submit the old commands.
    EXPECT_THROW(m.runLstm(handle), nodra::util::exceptions::NodraMemoryInsufficient);
    context.failScratchAllocation = false;
    // The same handle is used again without being created anew, which shows that the failure did
    // not spoil it.
    m.runLstm(handle);
    EXPECT_EQ(this->outputs(o, ySize, stateSize), first);

    EXPECT_TRUE(m.updateLstmHandle(handle, o.y, o.yh, o.yc, o.x, o.w, o.r, o.b, o.h0, o.c0));
    // Five steps where the handle was created for four, all else equal: an update may exchange
    // memories but not shapes.
    const DnnMemoryRef longer = this->make(vulkanDims(5, 3, 5, 1, 3));
    EXPECT_FALSE(m.updateLstmHandle(handle, o.y, o.yh, o.yc, longer, o.w, o.r, o.b, o.h0, o.c0));
    m.destroyHandle(handle);
    m.runLstm(handle);  // expired: nothing
    // The very operands accepted before the handle was destroyed, so the refusal can only come
    // from the expiry.
    EXPECT_FALSE(m.updateLstmHandle(handle, o.y, o.yh, o.yc, o.x, o.w, o.r, o.b, o.h0, o.c0));
}

TYPED_TEST(VulkanLstmTest, LengthZeroGivesTheInitialStates) {
    VulkanModule<TypeParam>& m = *this->module;
    // With 0 steps x and y have no elements, which leaves only Y_h and Y_c to read.
    auto o = this->operands(0, 3, 4, 5);
    // The order matters: both rounds share the output memories, so in the second one the zeros
    // must overwrite the states the first left there.
    for (const bool states : {true, false}) {
        SCOPED_TRACE(states ? "initial states" : "none");
        const DnnHandleRef handle =
            m.createLstmHandle(o.y, o.yh, o.yc, o.x, o.w, o.r, o.b, states ? o.h0 : DnnMemoryRef(),
                               states ? o.c0 : DnnMemoryRef(), 0);
        m.runLstm(handle);
        // Batch 3 times hidden 5. The comparison is exact because the states are passed through
        // without arithmetic, and an absent state counts as zeros.
        const std::vector<float> zeros(15, 0.0f);
        EXPECT_EQ(this->read(o.yh, 15), states ? o.h0Values : zeros);
        EXPECT_EQ(this->read(o.yc, 15), states ? o.c0Values : zeros);
        m.destroyHandle(handle);
    }
}
#endif

}  // namespace
}  // namespace vulkan_lstm_test
