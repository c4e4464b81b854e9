// nodra:isa-test
// A convolution with a fused Add whose output takes over the addend's buffer (the
// blob optimizer's in-place takeover): on every family that may take the addend,
// at this level, on 1 and 3 threads, the output bits equal those of the same graph
// with separate buffers, and the buffer is taken where the family's plan reads
// every addend element before writing over it. An addend that a later layer still
// reads, or that is the convolution's own data input, keeps its buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/relu_layer.h"
#include "core/simd/conv.h"
#include "support/convolution_reference.h"
#include "support/test_layers.h"

namespace convolution_inplace_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Shape;
using nodra::core::activation::ReluLayer;
using nodra::core::simd::IsaLevel;
using nodra::test::AddConstantLayer;
using nodra::test::TestGraphBuilder;
using namespace nodra::test::conv;  // NOLINT: the reference helpers

enum class Act { None, ReluAfterAdd, ReluBeforeAdd };

// z -> (+0.5) -> a; conv(x, w, b, a) -> y with the fused Add (and Relu). With
// laterReader, s = y + a is the graph's output and a is read after the convolution;
// with addendIsData the convolution's data input is a itself.
struct AddendGraph {
    AddendGraph(const Geometry& g, Act act, uint32_t threads, bool inPlace, bool laterReader,
                bool addendIsData)
        : b(std::make_shared<NodraInstance>(threads)) {
        b.parameter->reuseInPlace = inPlace ? 1 : 0;
        b.parameter->inPlaceOrder = inPlace ? 1 : 0;
        const Dims out = outputDims(g);
        x = randomFloats(count(g.input), 1);
        z = randomFloats(count(out), 4);
        b.input("x", Shape(g.input));
        b.input("z", Shape(out));
        b.weight("w", Shape(weightDims(g)), randomFloats(count(weightDims(g)), 2));
        b.weight("b", Shape(g.m), randomFloats(g.m, 3));
        b.add("src", std::make_shared<AddConstantLayer>("Add", 0.5f), {"z"}, {"a"});
        layer = makeLayer(g);
        if (act != Act::None) {
            auto relu = std::make_shared<ReluLayer>(0.0f);
            relu->setup("relu", 1, b.instance);
            layer->setFusedActivation(relu);
        }
        layer->fusedAdd = true;
        layer->activationAfterAdd = act == Act::ReluAfterAdd;
        b.add("conv", layer, {addendIsData ? "a" : "x", "w", "b", "a"}, {"y"});
        if (laterReader) {
            b.add("later", std::make_shared<AddConstantLayer>("Add", 0.0f, 2), {"y", "a"}, {"s"});
            b.output("s");
        } else {
            b.output("y");
        }
        graph = b.build();
    }

    // Runs once; the output's values.
    Floats run() {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->setInputBlobData(1, z.data(), z.size() * sizeof(float));
        graph->predict();
        return nodra::test::readFloats(*graph->getBlobManager().getOutput(0));
    }

    bool shared() {
        const auto& blobs = graph->getBlobManager();
        return Blob::sharesMainBuffer(*blobs.getBlob("a"), *blobs.getBlob("y"));
    }

    TestGraphBuilder b;
    Floats x, z;
    std::shared_ptr<nodra::core::ConvolutionLayer> layer;
    std::unique_ptr<nodra::core::Graph> graph;
};

// The bits of run after run, taken over the addend's buffer or not, against the same
// graph with separate buffers; whether the buffer was taken, in the runs on the
// blob optimizer's plan (from the third on: the second is the one it watches, and
// gives the addend up after its last reader).
struct Outcome {
    bool shared = false;
    std::string algorithm;
    IsaLevel level = IsaLevel::NOSIMD;
};

Outcome compareWithSeparateBuffers(const Geometry& g, Act act, uint32_t threads,
                                   bool laterReader = false, bool addendIsData = false) {
    AddendGraph separate(g, act, threads, false, laterReader, addendIsData);
    AddendGraph inPlace(g, act, threads, true, laterReader, addendIsData);
    Outcome outcome;
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const Floats expected = separate.run();
        const Floats actual = inPlace.run();
        EXPECT_FALSE(separate.shared());
        EXPECT_EQ(actual.size(), expected.size());
        size_t differing = 0;
        for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
            if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0) ++differing;
        }
        EXPECT_EQ(differing, 0u) << "of " << expected.size();
        if (run == 2) {
            outcome.shared = inPlace.shared();
        } else if (run == 3) {
            EXPECT_EQ(inPlace.shared(), outcome.shared);
        }
    }
    outcome.algorithm = inPlace.layer->getSimdConvolution()->getAlgorithmName();
    outcome.level = inPlace.layer->getSimdConvolution()->getIsaLevel();
    return outcome;
}

constexpr IsaLevel kSgemmLevels[] = {IsaLevel::AVX512, IsaLevel::AVX2};

struct Case {
    const char* what;
    Geometry g;
    Act act;
    const char* algorithm;
    // The levels whose plan for it keeps the addend's buffer (the others take it).
    std::vector<IsaLevel> refusedOn;
};

TEST(ConvolutionInPlaceAddend, SameBitsAndTakenWhereThePlanAllows) {
    const std::vector<IsaLevel> sgemm(std::begin(kSgemmLevels), std::end(kSgemmLevels));
    const std::vector<IsaLevel> all = {IsaLevel::AVX512, IsaLevel::AVX2, IsaLevel::SSE2,
                                       IsaLevel::NOSIMD};
    const Case cases[] = {
        // One K block on the sgemm, whole register panels of pixels.
        {"1x1 64->48 on 2 x 8x8, Relu after the Add",
         {{2, 64, 8, 8}, 48, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluAfterAdd,
         "PointwiseND",
         {}},
        {"1x1 32->40 on 16x12, no activation",
         {{1, 32, 16, 12}, 40, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         Act::None,
         "PointwiseND",
         {}},
        // K = 256: exactly one block.
        {"1x1 256->32 on 8x8",
         {{1, 256, 8, 8}, 32, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluAfterAdd,
         "PointwiseND",
         {}},
        // Two K blocks: the sgemm writes partial sums first; the own tiles add the
        // addend at the first block and keep the partial sums in the output; AVX2
        // takes the output-channel tiles, which store each element once.
        {"1x1 300->24 on 8x8",
         {{1, 300, 8, 8}, 24, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluAfterAdd,
         "PointwiseND",
         {IsaLevel::AVX512}},
        // 49 pixels: AVX2 gives the last one to dot products, which read each
        // element's addend as they store it.
        {"1x1 64->32 on 7x7",
         {{1, 64, 7, 7}, 32, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluAfterAdd,
         "PointwiseND",
         {}},
        // AVX-512 takes the transposed products on small images with many input
        // channels (plain sums first); AVX2 has two K blocks.
        {"1x1 512->32 on 4x4",
         {{1, 512, 4, 4}, 32, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluAfterAdd,
         "PointwiseND",
         sgemm},
        // Stride 2: chunks on the sgemm with one K block.
        {"1x1 s2 64->48 from 32x32",
         {{1, 64, 32, 32}, 48, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluAfterAdd,
         "Im2Col2D",
         {}},
        // A 3x3 kernel of stride 2: AVX-512 takes the phase form, which copies a
        // chunk's sums into the output before adding the addend.
        {"3x3 s2 16->24 from 32x32",
         {{1, 16, 32, 32}, 24, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
         Act::ReluAfterAdd,
         "Im2Col2D",
         {IsaLevel::AVX512}},
        // Two K blocks on AVX-512; AVX2 hands 1x1 kernels to the pointwise
        // products over compact planes, here its output-channel tiles.
        {"1x1 s2 300->32 from 32x32",
         {{1, 300, 32, 32}, 32, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluAfterAdd,
         "Im2Col2D",
         {IsaLevel::AVX512}},
        // A plane of 8 x 8 takes the flipped products on AVX-512, the pointwise
        // products with one K block on AVX2.
        {"1x1 s2 64->48 from 16x16",
         {{1, 64, 16, 16}, 48, 1, {1, 1}, {2, 2}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluAfterAdd,
         "Im2Col2D",
         {IsaLevel::AVX512}},
        // A Relu before the Add: the layer adds the addend after the output is written.
        {"1x1 64->48 on 8x8, Relu before the Add",
         {{1, 64, 8, 8}, 48, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}},
         Act::ReluBeforeAdd,
         "PointwiseND",
         all},
        // Large kernels: each tile's addend is read just before its output is written.
        {"5x5 16->8 on 16x16",
         {{1, 16, 16, 16}, 8, 1, {5, 5}, {1, 1}, {2, 2}, {2, 2}, {1, 1}},
         Act::ReluAfterAdd,
         "LargeKernel",
         {}},
        // A family that does not answer for its plan.
        {"3x3 16->16 on 12x12",
         {{1, 16, 12, 12}, 16, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
         Act::ReluAfterAdd,
         nullptr,
         all},
    };
    for (const Case& c : cases) {
        for (uint32_t threads : {1u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            const Outcome outcome = compareWithSeparateBuffers(c.g, c.act, threads);
            if (c.algorithm != nullptr) {
                EXPECT_EQ(outcome.algorithm, c.algorithm);
            }
            const bool refused = std::find(c.refusedOn.begin(), c.refusedOn.end(), outcome.level) !=
                                 c.refusedOn.end();
            EXPECT_EQ(outcome.shared, !refused)
                << outcome.algorithm << " at " << nodra::core::simd::isaLevelName(outcome.level);
        }
    }
}

TEST(ConvolutionInPlaceAddend, AddendReadLaterOrAsTheDataKeepsItsBuffer) {
    const Geometry g{{1, 48, 8, 8}, 48, 1, {1, 1}, {1, 1}, {0, 0}, {0, 0}, {1, 1}};
    for (uint32_t threads : {1u, 3u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // A later layer adds the addend to the convolution's output again.
        EXPECT_FALSE(compareWithSeparateBuffers(g, Act::ReluAfterAdd, threads, true).shared);
        // Every job reads the data input, the addend here, across all its channels.
        EXPECT_FALSE(compareWithSeparateBuffers(g, Act::ReluAfterAdd, threads, false, true).shared);
    }
}

}  // namespace
}  // namespace convolution_inplace_test
