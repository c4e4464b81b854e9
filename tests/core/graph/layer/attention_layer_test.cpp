// nodra:isa-test
// nodra:any-level AttentionLayerAccelerator.RunsOnTheModule
// The fused attention layers wired directly into a graph (no model names them): the
// kernel path and the general path against a double reference on one and four
// threads, their agreement, the path choice by mask form, permuted operands and outputs,
// operands sliced from stacked tensors, the
// shape refusals, the type names, and the accelerator group on the fake module with
// its fallback to the CPU.
#include "core/graph/layer/attention_layer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "support/attention_reference.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/node_tree.h"
#include "support/test_graph_builder.h"
#include "util/exceptions.h"

namespace attention_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::AttentionLayer;
using nodra::core::AttentionLayerCommon;
using nodra::core::Shape;
using nodra::core::TransposeAttentionLayer;
using nodra::test::attentionReference;
using nodra::test::expectNodraError;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HostTensor;
using nodra::test::LayerHarness;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::permuted;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraDnnError;
using Perm = std::optional<std::vector<int32_t>>;
using Dims = std::vector<uint32_t>;

// The rows below fill this struct by position, so the order of the fields matters. The last three
// have defaults, and a row may end at kernelPath. After its permutation the key is stored with
// depth before length: q (5, 8) times k (8, 7) gives scores (5, 7), and with v (7, 6) the output
// is (5, 6).
struct AttentionCase {
    std::string name;
    Dims q, k, v, mask;  // stored; an empty mask: none
    Perm permQ, permK, permV;
    bool kernelPath;
    Perm permOut = {};  // y stored as the ONNX Transpose of the attention by it
    // Each operand read as Gather(Transpose(stored, stack), index) along axis 0,
    // then through its permutation (readLeadingSlice).
    Perm stack = {};
    // One index for each of q, k and v; it must have three entries whenever stack is set.
    std::vector<uint32_t> index = {};
};

// Slice i of the first axis.
HostTensor leadingSlice(const HostTensor& t, uint32_t i) {
    // The first axis is the outermost, so a slice is one contiguous block. For dims (3, 1, 2, 9,
    // 8) n is 144, and slice 2 covers the values 288 to 431. The index must be below the first
    // dim.
    HostTensor out;
    out.dims.assign(t.dims.begin() + 1, t.dims.end());
    const size_t n = nodra::test::attentionCount(out.dims);
    out.data.assign(t.data.begin() + i * n, t.data.begin() + (i + 1) * n);
    return out;
}

// q, k, v (and mask) -> the layer -> y, on the given instance.
struct AttentionGraph {
    // The constructor wires the graph, builds it and computes the expected output at once. The
    // operands come from fixed seeds, so two graphs with equal dims hold equal operands. Without a
    // mask a one-value tensor fills the member and is not wired.
    AttentionGraph(const AttentionCase& c, std::shared_ptr<NodraInstance> instance, float scale)
        : b(std::move(instance)),
          q(HostTensor::random(c.q, 1)),
          k(HostTensor::random(c.k, 2)),
          v(HostTensor::random(c.v, 3)),
          mask(HostTensor::random(c.mask.empty() ? Dims{1} : c.mask, 4, 2.0f)),
          hasMask(!c.mask.empty()) {
        std::vector<std::string> names{"q", "k", "v"};
        b.input("q", Shape(q.dims));
        b.input("k", Shape(k.dims));
        b.input("v", Shape(v.dims));
        if (hasMask) {
            b.input("mask", Shape(mask.dims));
            names.push_back("mask");
        }
        // One permutation or a stack is enough to need the transposing layer; the plain layer is
        // used when none is set.
        if (c.permQ || c.permK || c.permV || c.permOut || c.stack) {
            auto transposed = std::make_shared<TransposeAttentionLayer>(
                "att", b.instance, scale, c.permQ, c.permK, c.permV, hasMask, c.permOut);
            // The slices are set before the graph is built. The permutations then count the axes
            // of the slice and not those of the stored tensor, which has one more.
            if (c.stack) {
                for (size_t i = 0; i < 3; ++i)
                    transposed->readLeadingSlice(i, *c.stack, c.index[i]);
            }
            layer = transposed;
        } else {
            layer = std::make_shared<AttentionLayer>("att", b.instance, scale, hasMask);
        }
        b.add("att", layer, names, {"y"});
        b.output("y");
        graph = b.build();
        // Repeats for the reference what the layer has to do with a stacked operand. The stored
        // (1, 9, 3, 2, 8) permuted by (2, 0, 3, 1, 4) becomes (3, 1, 2, 9, 8), and one slice of it
        // is (1, 2, 9, 8).
        const auto sliced = [&c](const HostTensor& t, size_t i) {
            return c.stack ? leadingSlice(permuted(t, *c.stack), c.index[i]) : t;
        };
        const HostTensor q1 = sliced(q, 0), k1 = sliced(k, 1), v1 = sliced(v, 2);
        // The slice is taken before the permutation, the same order as in the layer. A key slice
        // (1, 2, 9, 8) with (0, 1, 3, 2) then has the (1, 2, 8, 9) that the product needs.
        const HostTensor q2 = c.permQ ? permuted(q1, *c.permQ) : q1;
        const HostTensor k2 = c.permK ? permuted(k1, *c.permK) : k1;
        const HostTensor v2 = c.permV ? permuted(v1, *c.permV) : v1;
        // The output shape is read from the built graph, so this part must stay after b.build().
        const std::vector<uint32_t>& outDims =
            graph->getBlobManager().getOutputs()[0]->getShape().dims();
        // The attention's own dims: stored axis i is its axis permOut[i].
        std::vector<uint32_t> dims = outDims;
        if (c.permOut) {
            // This undoes the output permutation. With (2, 0, 1, 3) the stored (5, 2, 3, 6) gives
            // dims[2] = 5, dims[0] = 2, dims[1] = 3 and dims[3] = 6, so the attention itself is
            // (2, 3, 5, 6).
            for (size_t i = 0; i < outDims.size(); ++i) dims[(*c.permOut)[i]] = outDims[i];
        }
        std::vector<double> want =
            attentionReference(q2, k2, v2, hasMask ? &mask : nullptr, dims, scale);
        // The reference works in the attention's own axis order, so its result is permuted into
        // the stored order before the comparison. On the way the values pass through the tensor's
        // float storage.
        if (c.permOut) {
            HostTensor y;
            y.dims = dims;
            y.data.assign(want.begin(), want.end());
            const HostTensor stored = permuted(y, *c.permOut);
            want.assign(stored.data.begin(), stored.data.end());
        }
        expected = {HarnessOutput{std::vector<int64_t>(outDims.begin(), outDims.end()),
                                  std::move(want), 1}};
    }
    HarnessOutputs run() {
        // The order must match the b.input calls in the constructor. The mask is last, so leaving
        // it out does not shift the other indices.
        const HostTensor* fed[] = {&q, &k, &v, &mask};
        for (uint32_t i = 0; i < (hasMask ? 4u : 3u); ++i) {
            graph->setInputBlobData(i, fed[i]->data.data(), fed[i]->data.size() * sizeof(float));
        }
        graph->predict();
        return LayerHarness::readOutputs(*graph);
    }

    TestGraphBuilder b;
    HostTensor q, k, v, mask;
    bool hasMask;
    std::shared_ptr<AttentionLayerCommon> layer;
    std::unique_ptr<nodra::core::Graph> graph;
    HarnessOutputs expected;
};

// Swaps the two middle axes: (1, 16, 4, 8), with the length before the heads, becomes (1, 4, 16,
// 8). It is its own inverse, so the same value also merges the heads back in permOut.
const Perm kHeads = std::vector<int32_t>{0, 2, 1, 3};

// The flag in each row follows from the last axis of the mask. No mask, or a mask as long as the
// keys such as (5, 7) for seven keys, takes the kernel path. A last axis of 1, as in (5, 1), takes
// the general path. In the broadcast row the batches (1, 3) and (2, 1) and a value without batch
// axes combine to an output of (2, 3, 5, 6).
std::vector<AttentionCase> pathCases() {
    return {
        {"no mask", {2, 3, 5, 8}, {2, 3, 8, 7}, {2, 3, 7, 6}, {}, {}, {}, {}, true},
        {"mask (Lq,Lk)", {2, 3, 5, 8}, {2, 3, 8, 7}, {2, 3, 7, 6}, {5, 7}, {}, {}, {}, true},
        {"mask (1,Lk)", {2, 3, 5, 8}, {2, 3, 8, 7}, {2, 3, 7, 6}, {1, 7}, {}, {}, {}, true},
        {"mask (B,H,Lq,Lk)",
         {2, 3, 5, 8},
         {2, 3, 8, 7},
         {2, 3, 7, 6},
         {2, 3, 5, 7},
         {},
         {},
         {},
         true},
        {"mask (Lq,1)", {2, 3, 5, 8}, {2, 3, 8, 7}, {2, 3, 7, 6}, {5, 1}, {}, {}, {}, false},
        {"mask (B,1,Lq,1)",
         {2, 3, 5, 8},
         {2, 3, 8, 7},
         {2, 3, 7, 6},
         {2, 1, 5, 1},
         {},
         {},
         {},
         false},
        {"broadcast batch and heads", {1, 3, 5, 8}, {2, 1, 8, 300}, {300, 6}, {}, {}, {}, {}, true},
        {"rank 3", {3, 5, 8}, {3, 8, 7}, {3, 7, 8}, {7}, {}, {}, {}, true},
        {"heads split, row mask",
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 1, 1, 16},
         kHeads,
         std::vector<int32_t>{0, 2, 3, 1},
         kHeads,
         true},
        {"heads split, column mask",
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 1, 16, 1},
         kHeads,
         std::vector<int32_t>{0, 2, 3, 1},
         kHeads,
         false},
        {"key (0,1,3,2), value (0,1,3,2)",
         {2, 3, 5, 8},
         {2, 3, 7, 8},
         {2, 3, 6, 7},
         {},
         {},
         std::vector<int32_t>{0, 1, 3, 2},
         std::vector<int32_t>{0, 1, 3, 2},
         true},
        {"(1,128,8,64) row mask",
         {1, 128, 8, 64},
         {1, 128, 8, 64},
         {1, 128, 8, 64},
         {1, 1, 1, 128},
         kHeads,
         std::vector<int32_t>{0, 2, 3, 1},
         kHeads,
         true},
        {"(1,128,8,64) column mask",
         {1, 128, 8, 64},
         {1, 128, 8, 64},
         {1, 128, 8, 64},
         {1, 1, 128, 1},
         kHeads,
         std::vector<int32_t>{0, 2, 3, 1},
         kHeads,
         false},
        // The output stored with the heads merged back, (B, Lq, H, dv), on both paths;
        // queries outermost over the streamed keys.
        {"heads split and merged, row mask",
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 1, 1, 16},
         kHeads,
         std::vector<int32_t>{0, 2, 3, 1},
         kHeads,
         true,
         kHeads},
        {"heads split and merged, column mask",
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 1, 16, 1},
         kHeads,
         std::vector<int32_t>{0, 2, 3, 1},
         kHeads,
         false,
         kHeads},
        {"output (2,0,1,3), 300 keys",
         {2, 3, 5, 8},
         {2, 3, 8, 300},
         {2, 3, 300, 6},
         {},
         {},
         {},
         {},
         true,
         std::vector<int32_t>{2, 0, 1, 3}},
        // Slices of stacked projections (B, S, 3, H, D) by (2, 0, 3, 1, 4): the
        // kernel reads them in place, the general path copies them.
        {"stacked slices, row mask",
         {1, 9, 3, 2, 8},
         {1, 9, 3, 2, 8},
         {1, 9, 3, 2, 8},
         {1, 1, 1, 9},
         {},
         std::vector<int32_t>{0, 1, 3, 2},
         {},
         true,
         kHeads,
         std::vector<int32_t>{2, 0, 3, 1, 4},
         {0, 1, 2}},
        {"stacked slices, column mask",
         {1, 9, 3, 2, 8},
         {1, 9, 3, 2, 8},
         {1, 9, 3, 2, 8},
         {1, 1, 9, 1},
         {},
         std::vector<int32_t>{0, 1, 3, 2},
         {},
         false,
         {},
         std::vector<int32_t>{2, 0, 3, 1, 4},
         {2, 0, 1}},
    };
}

TEST(AttentionLayerCpu, PathsMatchTheReference) {
    for (uint32_t threads : {1u, 4u}) {
        for (const AttentionCase& c : pathCases()) {
            SCOPED_TRACE(c.name + ", threads " + std::to_string(threads));
            AttentionGraph g(c, std::make_shared<NodraInstance>(threads), 0.35f);
            // The second run repeats the same inputs on the same graph, so state left by the first
            // run must not change the result or the path.
            for (int run = 0; run < 2; ++run) {
                LayerHarness::expectNear(g.expected, g.run(), {2e-5, 2e-5});
                // The flag describes the last run, so it is read after g.run().
                EXPECT_EQ(g.layer->lastRunUsedKernel(), c.kernelPath);
            }
        }
    }
}

// A mask constant along the keys leaves the softmax unchanged: the general path with
// such a mask and the kernel path without one give the same result.
TEST(AttentionLayerCpu, GeneralAndKernelPathsAgree) {
    // The first round stores the operands with the heads already split and uses the plain layer;
    // the second stores them unsplit and uses the transposing one.
    for (const Perm& perm : {Perm{}, kHeads}) {
        AttentionCase kernelCase{"kernel",
                                 {2, 9, 3, 8},
                                 {2, 9, 3, 8},
                                 {2, 9, 3, 8},
                                 {},
                                 perm,
                                 std::vector<int32_t>{0, 2, 3, 1},
                                 perm,
                                 true};
        // Without permutations the dims are written as the permutations would have left them: (2,
        // 9, 3, 8) becomes (2, 3, 9, 8) for q and v and (2, 3, 8, 9) for the key. The key
        // permutation has to be cleared too, or the constructor would still choose the transposing
        // layer.
        if (!perm) {
            kernelCase.q = kernelCase.v = {2, 3, 9, 8};
            kernelCase.k = {2, 3, 8, 9};
            kernelCase.permK.reset();
        }
        AttentionCase generalCase = kernelCase;
        // One value per query is added to all nine of its scores. It multiplies each exponential
        // by the same factor, which the softmax divides out again. The last axis of 1 is what
        // forces the general path.
        generalCase.mask = {9, 1};
        AttentionGraph kernel(kernelCase, std::make_shared<NodraInstance>(4), 0.5f);
        AttentionGraph general(generalCase, std::make_shared<NodraInstance>(4), 0.5f);
        const HarnessOutputs a = kernel.run();
        const HarnessOutputs b = general.run();
        // Without these two checks the comparison could pass with both graphs on the same path.
        EXPECT_TRUE(kernel.layer->lastRunUsedKernel());
        EXPECT_FALSE(general.layer->lastRunUsedKernel());
        LayerHarness::expectNear(a, b, {1e-5, 1e-5});
    }
}

TEST(AttentionLayerCpu, TypeNames) {
    // An empty instance pointer is enough here, since the type names and codes are read without
    // building a graph.
    AttentionLayer plain("a", std::weak_ptr<NodraInstance>(), 1.0f);
    TransposeAttentionLayer transposed("t", std::weak_ptr<NodraInstance>(), 1.0f, kHeads, {}, {});
    EXPECT_EQ(plain.getTypeName(), "Attention");
    EXPECT_EQ(transposed.getTypeName(), "TransposeAttention");
    // Each entry is the code of a source axis, counted from the end: the last axis is 1, then 2, 4
    // and 8. For rank 4 the axes 0, 2, 3, 1 therefore give 8, 2, 1, 4.
    EXPECT_EQ(TransposeAttentionLayer::permutationCodes({0, 2, 3, 1}),
              (std::vector<uint8_t>{8, 2, 1, 4}));
    // With five axes the first one lies beyond the four codes and becomes 0, while axis 4, now the
    // last, is 1.
    EXPECT_EQ(TransposeAttentionLayer::permutationCodes({4, 0, 1, 2, 3}),
              (std::vector<uint8_t>{1, 0, 8, 4, 2}));
}

// Operands that do not fit each other are refused at the build with status -10.
TEST(AttentionLayerCpu, RefusesShapesThatDoNotFit) {
    struct Case {
        AttentionCase c;
        const char* message;
    };
    // The mask (4, 2, 5, 7) would broadcast with scores of (2, 5, 7), but the sum would gain an
    // axis, so it is refused: a mask may not enlarge the scores. The operand permutation (2, 0, 1)
    // names each axis once and is still refused. The output permutation (0, 2, 1) moves the last
    // axis, whereas (2, 0, 1, 3) in pathCases keeps it in place. The path flag is not read here.
    const Case cases[] = {
        {{"key rows", {2, 5, 8}, {2, 6, 7}, {2, 7, 8}, {}, {}, {}, {}, true},
         "The key has 6 rows, the query depth is 8."},
        {{"value rows", {2, 5, 8}, {2, 8, 7}, {2, 6, 8}, {}, {}, {}, {}, true},
         "The value has 6 rows, the key length is 7."},
        {{"batch", {2, 5, 8}, {3, 8, 7}, {2, 7, 8}, {}, {}, {}, {}, true},
         "The batch axes of query, key and value cannot be broadcast."},
        {{"value batch", {2, 5, 8}, {2, 8, 7}, {3, 7, 8}, {}, {}, {}, {}, true},
         "The batch axes of query, key and value cannot be broadcast."},
        {{"mask widens", {2, 5, 8}, {2, 8, 7}, {2, 7, 8}, {4, 2, 5, 7}, {}, {}, {}, true},
         "The mask (4,2,5,7) cannot be added to scores of (2,5,7)."},
        {{"mask keys", {2, 5, 8}, {2, 8, 7}, {2, 7, 8}, {5, 6}, {}, {}, {}, true},
         "The mask (5,6) cannot be added to scores of (2,5,7)."},
        {{"rank 1", {8}, {8, 7}, {7, 8}, {}, {}, {}, {}, true},
         "Input 0 of Attention needs at least two axes, not 1."},
        {{"permutation",
          {2, 5, 8},
          {2, 8, 7},
          {2, 7, 8},
          {},
          std::vector<int32_t>{2, 0, 1},
          {},
          {},
          true},
         "The permutation of input 0 does not fit its 3 axes."},
        {{"output permutation",
          {2, 5, 8},
          {2, 8, 7},
          {2, 7, 8},
          {},
          {},
          {},
          {},
          true,
          std::vector<int32_t>{0, 2, 1}},
         "The permutation of the output does not keep the last of its 3 axes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c.name);
        // The error leaves the constructor of AttentionGraph from its b.build() call, before the
        // reference is computed, so the misfitting dims do not reach attentionReference.
        expectNodraError([&] { AttentionGraph g(c.c, std::make_shared<NodraInstance>(1), 1.0f); },
                         -10, c.message);
    }
}

TEST(AttentionLayerCpu, RefusesWrongBlobCounts) {
    struct Case {
        std::vector<std::string> inputs, outputs;
        const char* message;
    };
    // The first row names m twice. Inputs are counted by position and not by distinct name, so
    // this makes five.
    const Case cases[] = {
        {{"q", "k", "v", "m", "m"}, {"y"}, "Expected 3-4 input blobs, but 5 blobs specified."},
        {{"q", "k", "v", "m"}, {"y", "z"}, "Expected 1 output blobs, but 2 blobs specified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TestGraphBuilder b;
        // With 2 x 2 for each operand and the mask all shapes fit together, which leaves the
        // number of blobs as the reason for the refusal.
        for (const char* name : {"q", "k", "v", "m"}) b.input(name, Shape(2u, 2u));
        auto layer = std::make_shared<AttentionLayer>("att", b.instance, 1.0f, true);
        b.add("att", layer, c.inputs, c.outputs);
        for (const std::string& output : c.outputs) b.output(output);
        expectNodraError([&] { b.build(); }, -10, c.message);
    }
}

// ---- accelerator

TEST(AttentionLayerAccelerator, RunsOnTheModule) {
    // The path flag plays no part in this test. The column mask of the last case, which the CPU
    // takes on its general path, must run on the module like the others.
    const AttentionCase cases[] = {
        {"plain with mask", {2, 3, 5, 8}, {2, 3, 8, 7}, {2, 3, 7, 6}, {5, 7}, {}, {}, {}, true},
        {"plain without mask", {2, 3, 5, 8}, {2, 3, 8, 7}, {2, 3, 7, 6}, {}, {}, {}, {}, true},
        {"heads split",
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 16, 4, 8},
         {1, 1, 16, 1},
         kHeads,
         std::vector<int32_t>{0, 2, 3, 1},
         kHeads,
         false},
    };
    for (const AttentionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new module, so the counts below start at zero.
        auto module = FakeAcceleratorModule::create({});
        AttentionGraph g(c, makeInstanceWithAccelerator(module), 0.25f);
        for (int run = 0; run < 2; ++run)
            LayerHarness::expectNear(g.expected, g.run(), {1e-5, 1e-5});
        const std::string type = g.layer->getTypeName();
        EXPECT_EQ(g.layer->getDisplayType(), type + "_DNN");
        // The reference would also match after a fallback, so the module's own call count proves
        // that both runs took place there.
        EXPECT_EQ(module->calls(FakeOp::runAttention), 2);
        ASSERT_FALSE(module->attentionQueries.empty());
        // Entry 4 of the query describes the mask and must be marked absent when the layer has
        // none.
        EXPECT_EQ(module->attentionQueries.back().shapes[4].absent, c.mask.empty() ? 1 : 0);
        ASSERT_EQ(module->attentionCreations.size(), 1u);  // the second run rebinds
        EXPECT_FLOAT_EQ(module->attentionCreations[0].scale, 0.25f);
        EXPECT_EQ(module->attentionCreations[0].maskAbsent, c.mask.empty());
        // An operand without a permutation is recorded with an empty list, not with the identity.
        const std::vector<int32_t> none;
        EXPECT_EQ(module->attentionCreations[0].permQ, c.permQ ? *c.permQ : none);
        EXPECT_EQ(module->attentionCreations[0].permK, c.permK ? *c.permK : none);
    }
}

// A module that refuses, or fails to create the handle: the layer runs on the CPU.
TEST(AttentionLayerAccelerator, FallsBackToTheCpu) {
    // The mask is as long as the seven keys, so the CPU fallback is expected on the kernel path.
    const AttentionCase c{"plain", {2, 3, 5, 8}, {2, 3, 8, 7}, {2, 3, 7, 6}, {5, 7},
                          {},      {},           {},           true};
    FakeAcceleratorModule::Options refusing;
    refusing.operatorsSupported = false;
    auto unsupported = FakeAcceleratorModule::create(refusing);
    AttentionGraph g(c, makeInstanceWithAccelerator(unsupported), 0.25f);
    LayerHarness::expectNear(g.expected, g.run(), {2e-5, 2e-5});
    EXPECT_EQ(unsupported->calls(FakeOp::runAttention), 0);
    // The kernel flag is set by the CPU run, so it confirms which path replaced the module.
    EXPECT_TRUE(g.layer->lastRunUsedKernel());

    auto failing = FakeAcceleratorModule::create({});
    AttentionGraph f(c, makeInstanceWithAccelerator(failing), 0.25f);
    // Armed after the graph is built: the handle is created during the first run, so the error is
    // thrown inside predict and must not reach the caller.
    failing->failNext(FakeOp::createAttentionHandle, [] { throw NodraDnnError("lost"); });
    LayerHarness::expectNear(f.expected, f.run(), {2e-5, 2e-5});
    // Without a handle the module must not be asked to run at all.
    EXPECT_EQ(failing->calls(FakeOp::runAttention), 0);
    EXPECT_TRUE(f.layer->lastRunUsedKernel());
}

}  // namespace
}  // namespace attention_layer_test
