// The pointwise convolution's cores and each of its kernel forms, at every level,
// against the double-precision reference.
#include "core/simd/conv_pointwise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/simd/compute_scratch.h"
#include "core/simd/conv_family_test_support.h"
#include "core/simd/conv_select.h"
#include "core/simd/kernel_forms.h"
#include "util/exceptions.h"

// nodra:any-level PointwiseForms

namespace nodra::test {
namespace conv_pointwise_test {
namespace {

using core::Shape;
using core::simd::Convolution;
using core::simd::IsaLevel;
using core::simd::PointwiseND;
using core::simd::PointwiseProblem;

// The core of one row of the family table.
std::shared_ptr<PointwiseND> makeCore(IsaLevel level) {
    return tableFactory(PointwiseND::kernelTable(), level)(1);
}

// A 1x1 convolution of an input [N, C, spatial...] to M channels.
ConvCase pointwise(std::initializer_list<int32_t> in, int32_t M) {
    const size_t r = in.size() - 2;
    return ConvCase{std::vector<int32_t>(in),
                    M,
                    1,
                    std::vector<int32_t>(r, 1),
                    std::vector<int32_t>(r, 1),
                    std::vector<int32_t>(r, 0),
                    std::vector<int32_t>(r, 0),
                    std::vector<int32_t>(r, 1)};
}

// Channel counts below, at and across the 256-channel block (257: blocks of 130
// and 127; 300: blocks of 150, above the 64-pixel tile limit of the narrow cores);
// pixel counts taking 64-, 16-, 8- and 4-pixel steps and their short tails; on the
// cores that hand the products to the sgemm, chunks of 256 pixels with a tail and
// output channels past one 96-row tile, not a multiple of the 6-row register tile.
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = {
        pointwise({1, 3, 3}, 6),          // one 4-pixel step covering 3 pixels
        pointwise({2, 5, 13}, 10),        // 8 + 4 + 1
        pointwise({1, 8, 4, 5}, 7),       // 16 + 4
        pointwise({3, 7, 27}, 5),         // 16 + 8 + 3
        pointwise({1, 64, 9, 10}, 12),    // 64 + 16 + 8 + 2
        pointwise({1, 32, 151}, 37),      // 2 x 64 + 16 + 4 + 3
        pointwise({2, 256, 5, 7}, 9),     // one full block
        pointwise({1, 257, 3, 29}, 6),    // two blocks
        pointwise({1, 300, 67}, 13),      // S = 150: 16-pixel steps and shorter
        pointwise({1, 600, 21}, 4),       // three blocks
        pointwise({2, 6, 2, 3, 5}, 70),   // three spatial axes, many channels
        pointwise({3, 11}, 5),            // no spatial axis
        pointwise({1, 13, 19, 17}, 101),  // 323 pixels: 256 + 67; 101 rows: 96 + 5
        pointwise({2, 9, 1, 1}, 19),      // 1x1 images
        // On the AVX2 core, the last pixels of each image past the whole 16-column
        // panels are dot products when they are 8 or fewer (at AVX-512 the sgemm's
        // narrow tiles take the last 16 or fewer past the 32-column panels):
        // 48 + 1 pixels with cin 20 (8-channel vectors and 4 more) and 13
        // rows (row groups of 8 with a short last one); 192 + 4; 16 + 8, the most
        // they take; 16 + 9, the fewest they leave to the sgemm; 6 pixels, every
        // one a dot product.
        pointwise({2, 20, 7, 7}, 13),
        pointwise({1, 24, 14, 14}, 11),
        pointwise({1, 17, 24}, 9),
        pointwise({1, 8, 25}, 6),
        pointwise({1, 40, 2, 3}, 21),
        // Narrow planes with many output channels (ResNet's and MobileNet's last
        // stages, shrunk): 7 x 7 and 14 x 14 with odd input channel counts, output
        // channels past a 128-column sgemm tile and not a multiple of 6 or 16.
        pointwise({2, 33, 7, 7}, 150),
        pointwise({1, 65, 14, 14}, 130),
        // Expansions on narrow planes, on 8 threads at AVX2 in more output-channel
        // blocks than their first split when those fall short of the jobs: 13
        // pixel units in 2 pieces, blocks of 48 rows (16 items) where 96 gave 8;
        // 12 blocks of 52 rows, the last of 8 (24 items); a 7 x 7 plane in 32
        // blocks of 24 rows, one piece each.
        pointwise({1, 40, 14, 14}, 384),
        pointwise({1, 64, 14, 14}, 580),
        pointwise({1, 128, 7, 7}, 768),
        // Planes of several sgemm chunks, enough work for several jobs per thread
        // on 8 threads: jobs of whole pieces of a plane (139 units with a 1-pixel
        // last one and a dot product, in two output-channel blocks of 100 rows;
        // two images of 100 units in blocks of 76 and 74 rows, jobs of one and two
        // pieces, some across an image's or a block's end).
        pointwise({1, 16, 47, 47}, 200),
        pointwise({2, 32, 39, 41}, 150),
        // One output-channel block whose pieces of 8 units (13) fall short of the
        // jobs on 8 threads: cut into 16 pieces instead, two rounds of the threads
        // (at AVX-512 pieces of 3-4 register panels of 32 pixels, 6-7 units at
        // AVX2).
        pointwise({1, 48, 40, 40}, 60),
        // 32 + 8 pixels with cin 20 and 19 rows (12 + 7); 32 + 3 with cin 35 and
        // 37 rows (36 + 1): narrow tiles of 8 and 4 columns at AVX-512.
        pointwise({1, 20, 40}, 19),
        pointwise({2, 35, 5, 7}, 37),
        // Small images with many input channels: at AVX-512 the products take the
        // pixels as rows against the pre-packed weights, the pixels past the
        // 12-row register tiles on a short last group: 48 + 1 pixels and 300
        // channels (a 256-column tile column and 44); 24 + 1; 12 + 10.
        pointwise({2, 512, 7, 7}, 300),
        pointwise({1, 520, 5, 5}, 40),
        pointwise({1, 512, 22}, 33),
        // Last panels of at most 16 pixels and last groups of 4 or 8 output
        // channels (past the 12-row register tiles), odd input channel counts: 14 x
        // 14 (6 panels and 4 pixels) to 64 channels (5 x 12 + 4); 45 pixels (32 +
        // 13) to 104 (96 + 8); 48 (32 + 16) to 136 (11 x 12 + 4) over two K blocks;
        // 1x1 images to 20 (12 + 8); 121 pixels (3 x 32 + 25, the two-vector tile)
        // to 40 (36 + 4).
        pointwise({1, 69, 14, 14}, 64),
        pointwise({1, 31, 9, 5}, 104),
        pointwise({2, 259, 6, 8}, 136),
        pointwise({3, 257, 1, 1}, 20),
        pointwise({1, 33, 11, 11}, 40),
        // A projection on a 14 x 14 plane (13 units, the last of 4 pixels, dot
        // products at AVX2): on 8 threads at AVX2 two output-channel blocks of 20
        // rows in 7 pieces of 1-2 units each, 14 items in 8 jobs, job ends inside
        // the blocks.
        pointwise({1, 192, 14, 14}, 40),
        // One block of more than 128 output channels whose pieces fall short of
        // half the jobs on 8 threads: at AVX-512 25 pieces of one register panel
        // (the last of 16 pixels), 130 rows (10 x 12 + 10).
        pointwise({1, 200, 28, 28}, 130),
        // A reducer with many input channels on a 14 x 14 plane: on 8 threads at
        // AVX-512 four output-channel blocks of 32 rows in 4 pieces each (larger
        // images keep blocks of at least 128 rows).
        pointwise({1, 512, 14, 14}, 128),
        // Images of at least one 256-pixel chunk with few weights: on the AVX2
        // core the small-K tiles, row groups of 6 with last groups of 4 or 2 and
        // last panels of 1 to 16 pixels. 16 rows (6 + 6 + 4) over 256 + 16 pixels;
        // 32 (4 x 6 + 4 + 4) over 256 + 67; 15 (6 + 6 + 3 on a 4-row tile) over 256
        // + 4; 13 (6 + 6 + 1 on a 2-row tile) over 256 + 14 with cin 200 (strips
        // of 5 panels); 2 rows with cin 256, the most; 8 (4 + 4) over 256 + 44; 17
        // (6 + 6 + 5 on a 6-row tile) over 256 + 1.
        pointwise({1, 32, 16, 17}, 16),
        pointwise({1, 16, 17, 19}, 32),
        pointwise({2, 24, 260}, 15),
        pointwise({1, 200, 270}, 13),
        pointwise({1, 256, 16, 16}, 2),
        pointwise({1, 64, 300}, 8),
        pointwise({2, 40, 257}, 17),
        // Smaller images with at least as many output as input channels take them
        // too: 64 rows (10 x 6 + 4) over 125 pixels (7 panels + 13), 24 (4 x 6)
        // over 64 pixels, the fewest, from 16 channels.
        pointwise({1, 64, 25, 5}, 64),
        pointwise({1, 16, 8, 8}, 24),
        // Layers with fewer output than input channels, at most 512 of them, on
        // images of 64 to 1024 pixels, but for the small-K tiles' (more than 256
        // input channels or fewer than 256 pixels here): on the AVX2 core the
        // output-channel tiles, octets of 8 channels in blocks of up to 4 (tiles of
        // 8, 6, 4 and 3 pixels), rectangles of up to 256 pixels and 4 blocks of
        // octets, input channels in blocks of at most 64 (near-equal, the outer
        // loop). 21 rows (3 octets, the last of 5 rows) over 99 pixels (24 tiles
        // of 4 and a last partial one); 32 (4 octets) over 100 (33 + 1), two
        // images, 2 input blocks of 50; 16 with cin 450 (8 blocks, the last of 51)
        // over 72; 7 (one octet) over 77 (9 x 8 + 5); 104 (13 octets: 4 + 3 + 3 + 3)
        // with cin 300 on 14 x 14, on 8 threads one block of all 13 octets in 8
        // pieces of 1-2 units (few weights); 256 (8 blocks of 4 octets, 2 rectangles
        // of 4 blocks) over 64; 40 (3 + 2 octets) with cin 257 over 65; 20 with cin
        // 260 over 300 (2 rectangles of 150); 512 (16 blocks of 4 octets, 4
        // rectangles of 4 blocks), the most, with cin 530 over 81; 270 (34 octets,
        // the last of 6 rows: 7 blocks of 4 and 2 of 3) over 77, two images, in
        // output-channel blocks on 8 threads.
        pointwise({1, 40, 9, 11}, 21),
        pointwise({2, 100, 10, 10}, 32),
        pointwise({1, 450, 8, 9}, 16),
        pointwise({1, 96, 77}, 7),
        pointwise({1, 300, 14, 14}, 104),
        pointwise({1, 320, 64}, 256),
        pointwise({1, 257, 65}, 40),
        pointwise({1, 260, 300}, 20),
        pointwise({1, 530, 9, 9}, 512),
        pointwise({2, 300, 11, 7}, 270),
        // A projection on a 13 x 15 plane (13 units, the last of 3 pixels) with
        // enough work for 4 jobs per thread on 8 threads: at AVX2 three blocks of
        // 3 octets (24, 24 and 22 rows) whose 7 pieces (21 items) fall short of
        // whole rounds of the threads, cut into 8 pieces of 24-27 pixels instead
        // (24 items; the tiles' pieces end on multiples of 8 pixels).
        pointwise({1, 400, 13, 15}, 70),
        // A reducer on two 28 x 28 planes (49 units each) with enough work for 4
        // jobs per thread on 8 threads: at AVX2 on the output-channel tiles in 2
        // blocks of 8 octets whose 13 pieces of 3-4 units an image (52 items) fall
        // short of whole rounds of the jobs, cut into 16 pieces of 48-56 pixels
        // instead (64 items, 2 a job), 8 of them ending at a multiple of 8 pixels
        // that is not one of 16.
        pointwise({2, 136, 28, 28}, 128),
        // Reducers with few weights on small images, on 8 threads at AVX2: two
        // 12 x 12 planes (9 units) to 61 channels (7 octets and 5 rows) in one
        // block of all of them, 8 pieces of 16-24 pixels an image (16 items); a 7 x 7
        // plane (4 units, the last of one pixel, a dot product) to 150 channels
        // on the sgemm in 8 blocks of 20 rows (the last of 10) of the whole plane.
        pointwise({2, 260, 12, 12}, 61),
        pointwise({1, 520, 7, 7}, 150),
        // Expansions from few input channels on large images, on 8 threads at
        // AVX2 one output-channel block per thread, each in 8 pieces: 16 -> 96
        // on 112 x 112 in blocks of 12 rows; a 100 x 126 image (788 units, the
        // last of 8 pixels) 12 -> 150 in blocks of 20 rows, the last of 10.
        pointwise({1, 16, 112, 112}, 96),
        pointwise({1, 12, 100, 126}, 150),
        // Just past those few input channels: 32 -> 48 on 112 x 112 (RegNet-Y-400MF's)
        // in pieces of pixels of all 48 output channels.
        pointwise({1, 32, 112, 112}, 48),
        // A reducer on a 56 x 56 plane (196 units) to one block of 64 channels on
        // the sgemm, 32 jobs on 8 threads: 49 pieces of 4 units make no whole
        // round of the jobs, 56 of 3-4 units make whole rounds of the threads (7
        // a thread).
        pointwise({1, 264, 56, 56}, 64),
        // A reducer on a 32 x 32 plane whose whole image (one thread) goes in
        // rectangles of 256 pixels: at AVX2 the last tile of 3 pixels (4 octets)
        // holds one pixel, 256 output channels in 2 rectangles of 4 blocks of
        // octets, 192 input channels in 3 blocks.
        pointwise({1, 192, 32, 32}, 256),
        // Reducers whose input channels go in 8 slices (many weights on a small
        // image): 14 x 14 1024 -> 256, ResNet-50's; two 9 x 9 images 576 -> 120
        // (15 octets: 4 + 4 + 4 + 3) in slices of 72 (2 blocks of 36); 512 -> 136
        // (17 octets: 4 + 4 + 3 + 3 + 3) over 100 pixels in slices of one block of
        // 64. On 8 threads at AVX2 the slices' products run as jobs of their own.
        pointwise({1, 1024, 14, 14}, 256),
        pointwise({2, 576, 9, 9}, 120),
        pointwise({1, 512, 10, 10}, 136),
        // Slices on a 16 x 16 plane: one thread's rectangle of 256 pixels ends in a
        // tile of 3 holding one pixel, whose rows past the rectangle are the next
        // block's, as each later slice's chain is added to the sums.
        pointwise({1, 512, 16, 16}, 256),
        // Input channels a multiple of 32 but not of 64 (DenseNet-121's 14 x 14
        // 544 -> 128): slices of 68 channels, whole groups of 4 but not octets.
        pointwise({1, 544, 14, 14}, 128),
        // Dot products of several columns over input channels a multiple of 8 (at
        // AVX2 a row's sums in one vector, stored in as many lanes as columns):
        // 16 + 2 pixels (passes of 4 rows, 11 = 4 + 4 + 3), 32 + 3, 16 + 5 on two
        // images, 16 + 7, and 16 + 8 (every lane).
        pointwise({1, 16, 18}, 11),
        pointwise({1, 32, 5, 7}, 10),
        pointwise({2, 24, 21}, 9),
        pointwise({1, 40, 23}, 14),
        pointwise({1, 48, 3, 8}, 20),
    };
    return all;
}

class PointwiseCoreTest : public ConvCoreLevelTest<PointwiseND> {
protected:
    std::shared_ptr<Convolution> make(const ConvCase& c,
                                      const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<PointwiseND> conv = makeCore(GetParam());
        conv->init(kernelContextOf(instance), c.r(), c.M, c.input[1]);
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

TEST_P(PointwiseCoreTest, MatchesTheReferenceWithAndWithoutBias) {
    uint32_t seed = 10;
    for (const ConvCase& c : cases()) {
        for (bool bias : {true, false}) {
            runAndCheck(*make(c, instance_), c, seed++, bias, noActivation(), {}, instance_,
                        bias ? "bias" : "no bias");
        }
    }
}

// Every activation of a case on the same data (one reference).
TEST_P(PointwiseCoreTest, FusedActivationsRunAfterTheLastBlock) {
    uint32_t seed = 100;
    for (const ConvCase& c : cases()) {
        const uint32_t dataSeed = seed;
        const std::vector<int32_t> out = c.outputDims();
        std::vector<FusedActivation> acts = {reluActivation(), clipActivation(),
                                             leakyReluActivation(), hardSwishActivation(),
                                             swishActivation()};
        if (c.r() <= 2) {
            std::vector<int32_t> perChannel(out.size() - 1, 1);
            perChannel[0] = c.M;
            std::vector<int32_t> full(out.begin() + 1, out.end());
            acts.push_back(preluActivation(perChannel, out, seed));
            acts.push_back(preluActivation(full, out, seed + 1));
        }
        for (const FusedActivation& act : acts) {
            runAndCheck(*make(c, instance_), c, dataSeed, true, act, {}, instance_, act.name);
            ++seed;
        }
    }
}

// A fused Relu, Clip, LeakyRelu, HardSwish or Swish gives the bits of the same activation
// applied to the stored output afterwards, NaN (Relu: 0, Clip: the lower bound) and
// infinities included, with and without the addend, on 1 and 8 threads. On the
// sgemm cores the bias, the addend and these activations are applied as the last
// K block of each tile is stored; a LeakyRelu with a negative slope and Swish stay a
// pass of their own after them (over a block of whole rows where the rows are short
// images). Cases: one K block with short tails, two and three K
// blocks, 96 + 5 rows with a 256 + 67 chunk, dot-product tails of 1, 4 and 8
// pixels beside the sgemm's columns (and of 2, 3, 5, 7 and 8 over input channels a
// multiple of 8, a row's sums in one vector), last panels of 4 and 13 pixels with last
// groups of 4 and 8 rows, the small-K tiles' last groups of 4 and 2 rows (16,
// 32 and 15 rows) with last panels of 16, 3, 4 and 1 pixels, and the
// output-channel tiles (each tile shape, partial last tiles and octets, blocks of
// octets and of input channels).
TEST_P(PointwiseCoreTest, FusedActivationGivesTheBitsOfTheSeparatePass) {
    uint32_t seed = 400;
    FusedActivation negativeSlope = leakyReluActivation();
    negativeSlope.name = "LeakyRelu -0.5";
    negativeSlope.activation = core::simd::ActivationLeakyRelu::create({}, 1, -0.5f);
    const std::vector<FusedActivation> acts = {reluActivation(),      clipActivation(),
                                               leakyReluActivation(), negativeSlope,
                                               hardSwishActivation(), swishActivation()};
    for (size_t i : {1u,  7u,  9u,  12u, 14u, 15u, 19u, 22u, 25u, 28u, 29u, 36u, 37u, 38u, 42u,
                     44u, 45u, 47u, 48u, 50u, 51u, 52u, 53u, 54u, 72u, 73u, 74u, 75u, 76u}) {
        for (const FusedActivation& act : acts) {
            expectFusedGivesTheBitsOfItsPass(
                cases()[i], act, seed++,
                [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
                    return make(c, inst);
                },
                instance_);
        }
    }
}

TEST_P(PointwiseCoreTest, PReluAboveTwoAxesIsRefused) {
    const ConvCase c = pointwise({1, 4, 2, 3, 5}, 4);
    std::shared_ptr<Convolution> conv = make(c, instance_);
    const FusedActivation act = preluActivation({4, 1, 1, 1}, c.outputDims(), 3);
    EXPECT_THROW(runAndCheck(*conv, c, 1, true, act, {}, instance_, "PRelu rank 3"),
                 util::exceptions::NodraUnsupportLayer);
}

// Every addend of a case on the same data (one reference).
TEST_P(PointwiseCoreTest, AddendEntersWithTheBiasBeforeTheActivation) {
    uint32_t seed = 200;
    for (size_t i : {1u, 4u, 7u, 10u, 12u, 14u, 28u, 30u, 31u, 36u, 39u, 41u, 44u, 46u, 48u, 49u}) {
        const ConvCase& c = cases()[i];
        const uint32_t dataSeed = seed;
        const std::vector<int32_t> out = c.outputDims();
        std::vector<int32_t> noBatch = out;
        noBatch[0] = 1;
        std::vector<int32_t> noChannel = out;
        noChannel[1] = 1;
        std::vector<int32_t> noPixels(out.size(), 1);
        noPixels[0] = out[0];
        noPixels[1] = out[1];
        const std::vector<std::pair<std::vector<int32_t>, bool>> addends = {
            {out, true}, {noBatch, true}, {noChannel, true}, {noPixels, false}};
        for (const auto& [dims, expected] : addends) {
            const bool taken = runAndCheck(*make(c, instance_), c, dataSeed, true, reluActivation(),
                                           dims, instance_, "addend");
            ++seed;
            EXPECT_EQ(taken, expected) << c.describe();
        }
    }
}

// Where the core says it may write over the addend, the output written into the
// addend's own buffer gives the bits of the output in a buffer of its own: each
// element's addend is read before anything overwrites it. Without an activation
// too, which would hide an addend added twice where both sums fall below zero.
// Cases on the sgemm's tiled path and small-K tiles and on the output-channel
// tiles; at AVX2 the last pixels' dot products too: 320 + 3 pixels with 101 rows,
// 48 + 1 with 13 rows (a short last group of rows), 6 pixels all dot products,
// 14 x 14 to 130, and rows' sums in one vector (16 + 2, 16 + 5 and 16 + 8 pixels).
TEST_P(PointwiseCoreTest, WritingOverTheAddendGivesTheBitsOfASeparateOutput) {
    using core::ConstTensor;
    using core::Tensor;
    uint32_t seed = 500;
    for (size_t i :
         {1u, 4u, 12u, 14u, 18u, 20u, 38u, 44u, 45u, 48u, 49u, 50u, 51u, 53u, 54u, 72u, 74u, 76u}) {
        for (bool relu : {false, true}) {
            const ConvCase& c = cases()[i];
            const Shape outShape = shapeOf(c.outputDims());
            ConvData data(c, seed);
            std::vector<float> addend(data.output.size());
            std::mt19937 gen(seed++);
            fillRandom(addend.data(), addend.size(), gen);
            std::vector<float> results[2];
            for (int over = 0; over < 2; ++over) {
                std::shared_ptr<Convolution> conv = make(c, instance_);
                conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
                std::vector<int32_t> biasDims(c.input.size(), 1);
                biasDims[1] = c.M;
                conv->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
                if (relu) conv->setActivation(reluActivation().activation);
                if (over == 1 && !conv->mayWriteOverAddend(outShape, shapeOf(c.input))) break;
                std::vector<float> out =
                    over == 1 ? addend : std::vector<float>(addend.size(), 0.0f);
                const float* add = over == 1 ? out.data() : addend.data();
                ASSERT_TRUE(conv->prepare(ConstTensor(add, outShape, 1, {}), outShape));
                const core::KernelContext context = kernelContextOf(instance_);
                conv->compute(Tensor(out.data(), outShape, 1, context),
                              ConstTensor(data.input.data(), shapeOf(c.input), 1, context));
                results[over] = std::move(out);
            }
            if (results[1].empty()) continue;
            EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(),
                                  results[0].size() * sizeof(float)),
                      0)
                << c.describe() << (relu ? " with Relu" : "");
        }
    }
}

TEST_P(PointwiseCoreTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 300, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

// One layer, its weights set once, run on a narrow plane (on 8 threads split into
// output-channel blocks of 96 rows), a wide one (larger blocks), the narrow one
// again and then on 1 thread (one block): every result is that of its own shapes,
// whatever weights the blocks of the previous plan took.
TEST_P(PointwiseCoreTest, OutputChannelBlocksFollowTheShapeAndThreads) {
    using core::ConstTensor;
    using core::Tensor;
    const ConvCase narrow = pointwise({1, 40, 14, 14}, 385);
    const ConvCase wide = pointwise({2, 40, 47, 47}, 385);
    auto oneThread = std::make_shared<NodraInstance>(1);
    std::shared_ptr<Convolution> conv = make(narrow, instance_);
    ConvData narrowData(narrow, 71);
    ConvData wideData(wide, 72);
    std::memcpy(wideData.weights.data(), narrowData.weights.data(),
                narrowData.weights.size() * sizeof(float));
    std::memcpy(wideData.bias.data(), narrowData.bias.data(),
                narrowData.bias.size() * sizeof(float));
    conv->setWeights(ConstTensor(narrowData.weights.data(), shapeOf(narrow.weightDims()), 1, {}));
    std::vector<int32_t> biasDims(narrow.input.size(), 1);
    biasDims[1] = narrow.M;
    conv->setBias(ConstTensor(narrowData.bias.data(), shapeOf(biasDims), 1, {}));
    const std::pair<const ConvCase*, const std::shared_ptr<NodraInstance>*> runs[] = {
        {&narrow, &instance_}, {&wide, &instance_}, {&narrow, &instance_}, {&narrow, &oneThread}};
    int step = 0;
    for (const auto& [c, instance] : runs) {
        ConvData& data = c == &narrow ? narrowData : wideData;
        for (size_t i = 0; i < data.output.size(); ++i) data.output[i] = std::nanf("");
        const core::KernelContext context = kernelContextOf(*instance);
        conv->compute(Tensor(data.output.data(), shapeOf(c->outputDims()), 1, context),
                      ConstTensor(data.input.data(), shapeOf(c->input), 1, context));
        expectMatches(
            data.output.data(),
            referenceConvolution(*c, data.input.data(), data.weights.data(), data.bias.data()),
            static_cast<size_t>(c->cg()), nullptr,
            "run " + std::to_string(step++) + " " + c->describe());
    }
}

// Reducers on small images with few weights take one block of all output channels
// in pieces of pixels, at most two rounds of the threads: on 2, 3 and 4 threads at
// AVX2, 14 x 14 576 -> 96 and 384 -> 64 (13 units, 8 of 12 pieces on 4 threads,
// 6 on 3, 4 on 2) and 10 x 10 200 -> 40 (7 units); each against the reference and
// the same bits as on 1 thread.
TEST_P(PointwiseCoreTest, SmallReducersInPiecesOfPixelsOnFewThreads) {
    using core::ConstTensor;
    using core::Tensor;
    const ConvCase cases[] = {pointwise({1, 576, 14, 14}, 96), pointwise({1, 384, 14, 14}, 64),
                              pointwise({1, 200, 10, 10}, 40)};
    uint32_t seed = 900;
    for (const ConvCase& c : cases) {
        ConvData data(c, seed++);
        const std::vector<RefValue> reference =
            referenceConvolution(c, data.input.data(), data.weights.data(), data.bias.data());
        std::vector<float> oneThread;
        for (int threads : {1, 2, 3, 4}) {
            auto instance = std::make_shared<NodraInstance>(threads);
            std::shared_ptr<Convolution> conv = make(c, instance);
            conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
            std::vector<int32_t> biasDims(c.input.size(), 1);
            biasDims[1] = c.M;
            conv->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
            for (size_t i = 0; i < data.output.size(); ++i) data.output[i] = std::nanf("");
            const core::KernelContext context = kernelContextOf(instance);
            conv->compute(Tensor(data.output.data(), shapeOf(c.outputDims()), 1, context),
                          ConstTensor(data.input.data(), shapeOf(c.input), 1, context));
            const std::string what = std::to_string(threads) + " threads " + c.describe();
            expectMatches(data.output.data(), reference, static_cast<size_t>(c.cg()), nullptr,
                          what);
            if (threads == 1) {
                oneThread.assign(data.output.data(), data.output.data() + data.output.size());
            } else {
                EXPECT_EQ(std::memcmp(oneThread.data(), data.output.data(),
                                      oneThread.size() * sizeof(float)),
                          0)
                    << what;
            }
        }
    }
}

// The problem a case poses to the forms' rules.
PointwiseProblem problemOf(const ConvCase& c) {
    int64_t pixels = 1;
    for (size_t d = 2; d < c.input.size(); ++d) pixels *= c.input[d];
    return {c.input[1], c.M, c.input[0], pixels};
}

// Each form's own cases: shapes its rule takes at one level or more (the table's
// rows say which), on 1 or 8 threads. The transposed products: from 512 input
// channels and from the fewest they take (320, one K block and a short second),
// 7 x 7 440 -> 440 (2 K blocks, the last of 184). The slices' rounds: 14 x 14 1024 -> 256
// (slices of 2 blocks of 64), two 9 x 9 images 576 -> 120 (slices of one block
// of 72), 512 -> 136 over 100 pixels (5 blocks of octets: the sums in 8 pieces of
// 1 or 2 groups of 8 pixels, the last group partial), 14 x 14 544 -> 128 (slices
// of 68 channels), 8 x 8 768 -> 96 (3 blocks of octets: the sums in pieces of one
// group, as many as the image has, so that every thread adds the same number),
// and the deepest blocks on the tiles whose last partial tile packs the most
// floats: 9 x 9 8224 -> 8 (one octet, tiles of 8 pixels; slices of 11 blocks of
// 94 + 94 ... + 88) and 7 x 11 4128 -> 16 (tiles of 6 pixels; slices of 6 blocks of
// 86); the slices as well on a 16 x 16 plane whose rectangle of 256 pixels ends in
// a tile of one pixel. The output-channel
// tiles: each tile shape, partial last tiles and octets, 2 input blocks, 8 blocks of octets in 2
// rectangles, the most output channels, and a slices' shape in one chain. The small-K tiles: row
// groups with last groups of 4 and 2 rows, last panels of 1 to 16 pixels, images
// of fewer than 256 pixels. The
// tail dots: 48 + 1, 192 + 4, 16 + 8 pixels and 6 pixels, all dot products,
// one of them a shape the output-channel tiles take too; with the input packed once
// for all the jobs (8 threads only), layers in several output-channel blocks:
// ResNet-50's 14x14 256 -> 1024 (16 blocks of 64 rows in pieces across the tile
// columns of 128 pixels), two images of 96 + 4 pixels from 400 channels (2 K
// blocks, the last of 144) in 12 blocks, 96 + 4 pixels from 360 channels to 900;
// and two shapes that packing does not take (small images, a deep input), whose
// jobs pack their own pixels; on 1 thread, one job whose rows go to the sgemm in
// tiles that share the pack: the first, third and fourth of those, 14 x 14 208 ->
// 208 (3 tiles of rows, the last of 16), 7 x 7 440 -> 440 (48 + 1 pixels, 2 K
// blocks) and two images of 96 + 4 pixels from 96 channels to 200. The sgemm: 256 + 67
// pixels to 96 + 5 rows, expansions on narrow planes in output-channel blocks,
// pieces of planes across images, a 160 x 160 16 -> 96 expansion whose share of
// the output on 8 threads outgrows kExpansionsByBlockMostThreadFloats (pieces of
// pixels instead of output-channel blocks), and shapes the other forms take (transposed,
// output-channel tiles, small-K tiles, tail dots), forced onto the tiled path.
const std::vector<FormCases>& formCases() {
    static const std::vector<FormCases> all = {
        {"own-tiles",
         {pointwise({1, 3, 3}, 6), pointwise({2, 5, 13}, 10), pointwise({1, 64, 9, 10}, 12),
          pointwise({1, 257, 3, 29}, 6), pointwise({1, 300, 67}, 13), pointwise({3, 11}, 5)}},
        {"transposed",
         {pointwise({2, 512, 7, 7}, 300), pointwise({1, 520, 5, 5}, 40),
          pointwise({1, 512, 22}, 33), pointwise({1, 320, 7, 7}, 136),
          pointwise({1, 440, 7, 7}, 440)}},
        {"channel-slice-rounds",
         {pointwise({1, 1024, 14, 14}, 256), pointwise({2, 576, 9, 9}, 120),
          pointwise({1, 512, 10, 10}, 136), pointwise({1, 544, 14, 14}, 128),
          pointwise({1, 768, 8, 8}, 96), pointwise({1, 8224, 9, 9}, 8),
          pointwise({1, 4128, 7, 11}, 16)}},
        {"channel-slices",
         {pointwise({1, 1024, 14, 14}, 256), pointwise({2, 576, 9, 9}, 120),
          pointwise({1, 512, 16, 16}, 256), pointwise({1, 544, 14, 14}, 128),
          pointwise({1, 8224, 9, 9}, 8), pointwise({1, 4128, 7, 11}, 16)}},
        {"channel-tiles",
         {pointwise({1, 40, 9, 11}, 21), pointwise({2, 100, 10, 10}, 32),
          pointwise({1, 450, 8, 9}, 16), pointwise({1, 96, 77}, 7), pointwise({1, 320, 64}, 256),
          pointwise({1, 530, 9, 9}, 512), pointwise({1, 1024, 14, 14}, 256)}},
        {"small-k",
         {pointwise({1, 32, 16, 17}, 16), pointwise({2, 24, 260}, 15), pointwise({1, 200, 270}, 13),
          pointwise({1, 256, 16, 16}, 2), pointwise({1, 64, 25, 5}, 64),
          pointwise({1, 16, 8, 8}, 24), pointwise({1, 24, 28, 28}, 72),
          pointwise({1, 16, 23, 24}, 16)}},
        {"sgemm-tail-dots-shared",
         {pointwise({1, 256, 14, 14}, 1024), pointwise({2, 400, 10, 10}, 600),
          pointwise({1, 360, 10, 10}, 900), pointwise({1, 64, 14, 14}, 580),
          pointwise({1, 520, 7, 7}, 150), pointwise({1, 208, 14, 14}, 208),
          pointwise({1, 440, 7, 7}, 440), pointwise({2, 96, 10, 10}, 200),
          pointwise({1, 512, 7, 7}, 2048)}},
        {"sgemm-tail-dots",
         {pointwise({2, 20, 7, 7}, 13), pointwise({1, 24, 14, 14}, 11), pointwise({1, 17, 24}, 9),
          pointwise({1, 40, 2, 3}, 21)}},
        {"sgemm",
         {pointwise({1, 13, 19, 17}, 101), pointwise({1, 40, 14, 14}, 384),
          pointwise({2, 32, 39, 41}, 150), pointwise({1, 16, 160, 160}, 96),
          pointwise({2, 512, 7, 7}, 300), pointwise({1, 40, 9, 11}, 21),
          pointwise({1, 32, 16, 17}, 16), pointwise({2, 20, 7, 7}, 13)}},
    };
    return all;
}

// Every form on its own cases at this level, forced on each thread count where
// its rule takes the case: against the reference, and the same bits on 1 and 8
// threads (where the form takes only one of them, forcing it on the other is
// refused and the selection's output stands in there).
TEST_P(PointwiseCoreTest, EveryFormMatchesTheReferenceOnItsCases) {
    checkEveryFormOnItsCases(
        core::simd::kPointwiseFamily, PointwiseND::formTable(), formCases(), GetParam(), problemOf,
        [this](const ConvCase& c, const std::shared_ptr<NodraInstance>& i) { return make(c, i); },
        instance_, 8, 700);
}

// The input normalization of a batch normalization with its clamp, channel c as
// min(max(scale[c] x x + shift[c], lo), hi): Relu's [0, inf] and Clip's [-0.5, 0.75],
// scales of both signs and 0, an input holding NaN, infinities and -0. Every form
// on its own cases, forced on 1 and 8 threads where its rule takes the case: the
// forms that pack the input (the sgemm's tiled path and small-K tiles on the cores
// with an sgemm, the transposed products at AVX-512) take it and give the bits of
// the normalization's own pass before the same convolution; the others decline it
// (the layer then makes that pass). Detached again, the next compute reads the
// input as it is.
TEST_P(PointwiseCoreTest, ANormalizedInputGivesTheBitsOfTheNormalizationsPass) {
    using core::ConstTensor;
    using core::Tensor;
    const IsaLevel level = GetParam();
    const bool sgemmLevel = level == IsaLevel::AVX512 || level == IsaLevel::AVX2;
    const auto takes = [&](const std::string& form) {
        return (sgemmLevel && (form == "sgemm" || form == "small-k")) ||
               (level == IsaLevel::AVX512 && form == "transposed");
    };
    struct Clamp {
        const char* name;
        float lo, hi;
    };
    const Clamp clamps[] = {{"Relu", 0.0f, std::numeric_limits<float>::infinity()},
                            {"Clip", -0.5f, 0.75f}};
    const auto one = std::make_shared<NodraInstance>(1);
    const std::shared_ptr<NodraInstance>* instances[2] = {&one, &instance_};
    const int threads[2] = {1, 8};
    uint32_t seed = 1300;
    for (const FormCases& f : formCases()) {
        const auto* row = core::simd::findKernelForm(PointwiseND::formTable(), f.form);
        ASSERT_NE(row, nullptr) << f.form;
        for (const ConvCase& c : f.cases) {
            for (int t = 0; t < 2; ++t) {
                if (!row->applies(problemOf(c), level, threads[t])) continue;
                const Clamp& clamp = clamps[seed % 2];
                core::simd::ScopedKernelForm forced(core::simd::kPointwiseFamily, f.form);
                ConvData data(c, seed++);
                const int32_t channels = c.input[1];
                const size_t inner =
                    data.input.size() / (static_cast<size_t>(c.input[0]) * channels);
                for (size_t i = 0; i < data.input.size(); i += 97) {
                    data.input[i] = std::numeric_limits<float>::quiet_NaN();
                    if (i + 11 < data.input.size()) {
                        data.input[i + 11] = std::numeric_limits<float>::infinity();
                    }
                    if (i + 23 < data.input.size()) {
                        data.input[i + 23] = -std::numeric_limits<float>::infinity();
                    }
                    if (i + 31 < data.input.size()) data.input[i + 31] = -0.0f;
                }
                std::vector<float> scale(channels), shift(channels);
                std::mt19937 gen(seed);
                fillRandom(scale.data(), scale.size(), gen);
                fillRandom(shift.data(), shift.size(), gen);
                scale[0] = 0.0f;
                // The normalization's own pass, as the layer makes it.
                std::vector<float> normalized(data.input.size());
                for (size_t i = 0; i < normalized.size(); ++i) {
                    const size_t ch = i / inner % static_cast<size_t>(channels);
                    const float product = scale[ch] * data.input[i];
                    const float v = product + shift[ch];
                    const float low = v > clamp.lo ? v : clamp.lo;
                    normalized[i] = low < clamp.hi ? low : clamp.hi;
                }
                const Shape inShape = shapeOf(c.input);
                const Shape outShape = shapeOf(c.outputDims());
                const core::KernelContext context = kernelContextOf(*instances[t]);
                std::vector<float> outputs[3];
                for (int run = 0; run < 2; ++run) {
                    std::shared_ptr<Convolution> conv = make(c, *instances[t]);
                    conv->setWeights(
                        ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
                    std::vector<int32_t> biasDims(c.input.size(), 1);
                    biasDims[1] = c.M;
                    conv->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
                    conv->setActivation(reluActivation().activation);
                    bool taken = false;
                    if (run == 1) {
                        const Convolution::InputNormalization n{scale.data(), shift.data(),
                                                                clamp.lo, clamp.hi};
                        taken = conv->normalizesInput(&n, outShape, inShape);
                        EXPECT_EQ(taken, takes(f.form)) << f.form << " " << c.describe();
                    }
                    std::vector<float> out(data.output.size(), 0.0f);
                    conv->compute(Tensor(out.data(), outShape, 1, context),
                                  ConstTensor(taken ? data.input.data() : normalized.data(),
                                              inShape, 1, context));
                    outputs[run] = std::move(out);
                    if (run == 0) continue;
                    // Detached: the input as it is, against a new object's output.
                    EXPECT_FALSE(conv->normalizesInput(nullptr, outShape, inShape));
                    std::vector<float> plain(data.output.size(), 0.0f);
                    conv->compute(Tensor(plain.data(), outShape, 1, context),
                                  ConstTensor(data.input.data(), inShape, 1, context));
                    std::shared_ptr<Convolution> fresh = make(c, *instances[t]);
                    fresh->setWeights(
                        ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
                    fresh->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
                    fresh->setActivation(reluActivation().activation);
                    outputs[2].assign(data.output.size(), 0.0f);
                    fresh->compute(Tensor(outputs[2].data(), outShape, 1, context),
                                   ConstTensor(data.input.data(), inShape, 1, context));
                    EXPECT_EQ(
                        std::memcmp(plain.data(), outputs[2].data(), plain.size() * sizeof(float)),
                        0)
                        << "detached " << f.form << " " << c.describe();
                }
                EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(),
                                      outputs[0].size() * sizeof(float)),
                          0)
                    << clamp.name << " " << f.form << " on " << threads[t] << " threads "
                    << c.describe();
            }
        }
    }
}

// The slices' rounds keep their partial sums in the compute's scratch, which the
// computes of other layers on the calling thread leave full of their own values:
// here NaN in every float before each run. The slack rows past the pixels (196,
// 81 and 100 pixels end inside a group of 8) and every partial sum must still come
// from this run alone.
TEST_P(PointwiseCoreTest, SliceRoundsIgnoreWhatTheScratchHeldBefore) {
    const auto eight = std::make_shared<NodraInstance>(8);
    uint32_t seed = 900;
    for (const ConvCase& c : {pointwise({1, 1024, 14, 14}, 256), pointwise({2, 576, 9, 9}, 120),
                              pointwise({1, 512, 10, 10}, 136), pointwise({1, 544, 14, 14}, 128)}) {
        const auto* row =
            core::simd::findKernelForm(PointwiseND::formTable(), "channel-slice-rounds");
        ASSERT_NE(row, nullptr);
        if (!row->applies(problemOf(c), GetParam(), 8)) continue;
        const std::shared_ptr<Convolution> conv = make(c, eight);
        for (int run = 0; run < 2; ++run) {
            {
                // More floats than every case's partial sums.
                const uint64_t floats = uint64_t{1} << 22;
                core::simd::ComputeScratch poison({floats});
                std::fill(poison.area(0), poison.area(0) + floats,
                          std::numeric_limits<float>::quiet_NaN());
            }
            runFormCase(core::simd::kPointwiseFamily, conv, c, "channel-slice-rounds", eight,
                        seed++);
        }
    }
}

// The rows of the output-channel tiles and the two slices forms, which the rules'
// tests below compare.
struct SliceForms {
    const core::simd::PointwiseFormTable::value_type* tiles;
    const core::simd::PointwiseFormTable::value_type* slices;
    const core::simd::PointwiseFormTable::value_type* rounds;
};

SliceForms sliceForms() {
    const core::simd::PointwiseFormTable& table = PointwiseND::formTable();
    return {core::simd::findKernelForm(table, "channel-tiles"),
            core::simd::findKernelForm(table, "channel-slices"),
            core::simd::findKernelForm(table, "channel-slice-rounds")};
}

// The slices take input channels in whole groups of 4 a slice: DenseNet-121's
// 14 x 14 544 -> 128 (slices of 68) as ResNet-50's 1024 -> 256, on 8 threads their
// rounds, where the level runs the output-channel tiles; 536 -> 128 (slices of 67)
// stays on the tiles.
TEST_P(PointwiseCoreTest, SlicesTakeInputChannelsInWholeGroupsOfFour) {
    const core::simd::PointwiseFormTable& table = PointwiseND::formTable();
    const auto [tiles, slices, rounds] = sliceForms();
    ASSERT_TRUE(tiles != nullptr && slices != nullptr && rounds != nullptr);
    const IsaLevel level = GetParam();
    struct Row {
        ConvCase c;
        bool sliced;
    };
    for (const Row& row :
         {Row{pointwise({1, 544, 14, 14}, 128), true}, Row{pointwise({1, 1024, 14, 14}, 256), true},
          Row{pointwise({1, 536, 14, 14}, 128), false}}) {
        const PointwiseProblem p = problemOf(row.c);
        const bool takes = row.sliced && tiles->applies(p, level, 1);
        EXPECT_EQ(slices->applies(p, level, 1), takes) << row.c.describe();
        EXPECT_EQ(rounds->applies(p, level, 8), takes) << row.c.describe();
        if (!takes) continue;
        EXPECT_STREQ(
            core::simd::selectKernelForm(core::simd::kPointwiseFamily, table, p, level, 8)->name,
            "channel-slice-rounds")
            << row.c.describe();
    }
}

// A depthwise layer before the layer (setInputFromDepthwise) takes MobileNet-v2's
// 14 x 14 projections 384 -> 64, 384 -> 96 and 576 -> 96 into the slices, on 8
// threads their rounds, at the levels that run the output-channel tiles; not told,
// they stay off the slices, as do a projection of fewer weights (192 -> 64) told and
// DenseNet-121's 256 -> 128 not told. Where the hint takes them: selected and forced
// against the reference, the same bits on 1 and 8 threads; the slices forced on an
// object not told, or told and then told otherwise after a run, are refused.
TEST_P(PointwiseCoreTest, AnInputFromADepthwiseLayerTakesProjectionsIntoSlices) {
    const core::simd::PointwiseFormTable& table = PointwiseND::formTable();
    const auto [tiles, slices, rounds] = sliceForms();
    ASSERT_TRUE(tiles != nullptr && slices != nullptr && rounds != nullptr);
    const IsaLevel level = GetParam();
    const auto told = [](const ConvCase& c) {
        PointwiseProblem p = problemOf(c);
        p.inputFromDepthwise = true;
        return p;
    };
    struct Off {
        ConvCase c;
        bool told;
    };
    for (const Off& off : {Off{pointwise({1, 192, 14, 14}, 64), true},
                           Off{pointwise({1, 256, 14, 14}, 128), false}}) {
        const PointwiseProblem p = off.told ? told(off.c) : problemOf(off.c);
        EXPECT_FALSE(slices->applies(p, level, 1)) << off.c.describe();
        EXPECT_FALSE(rounds->applies(p, level, 8)) << off.c.describe();
    }
    const auto one = std::make_shared<NodraInstance>(1);
    const auto eight = std::make_shared<NodraInstance>(8);
    const auto makeTold = [this](const ConvCase& c, const std::shared_ptr<NodraInstance>& i) {
        const std::shared_ptr<Convolution> conv = make(c, i);
        conv->setInputFromDepthwise(true);
        return conv;
    };
    uint32_t seed = 950;
    for (const ConvCase& c : {pointwise({1, 384, 14, 14}, 64), pointwise({1, 384, 14, 14}, 96),
                              pointwise({1, 576, 14, 14}, 96)}) {
        EXPECT_FALSE(slices->applies(problemOf(c), level, 1)) << c.describe();
        EXPECT_FALSE(rounds->applies(problemOf(c), level, 8)) << c.describe();
        const bool takes = tiles->applies(problemOf(c), level, 1);
        EXPECT_EQ(slices->applies(told(c), level, 1), takes) << c.describe();
        EXPECT_EQ(rounds->applies(told(c), level, 8), takes) << c.describe();
        if (!takes) continue;
        EXPECT_STREQ(
            core::simd::selectKernelForm(core::simd::kPointwiseFamily, table, told(c), level, 1)
                ->name,
            "channel-slices");
        EXPECT_STREQ(
            core::simd::selectKernelForm(core::simd::kPointwiseFamily, table, told(c), level, 8)
                ->name,
            "channel-slice-rounds");
        ++seed;
        const std::vector<float> single = runFormCase(
            core::simd::kPointwiseFamily, makeTold(c, one), c, "channel-slices", one, seed);
        const std::shared_ptr<Convolution> pooled = makeTold(c, eight);
        const std::vector<float> forced = runFormCase(core::simd::kPointwiseFamily, pooled, c,
                                                      "channel-slice-rounds", eight, seed);
        const std::vector<float> selected =
            runFormCase(core::simd::kPointwiseFamily, makeTold(c, eight), c, "", eight, seed);
        for (const std::vector<float>* other : {&forced, &selected}) {
            EXPECT_EQ(std::memcmp(single.data(), other->data(), single.size() * sizeof(float)), 0)
                << c.describe();
        }
        EXPECT_THROW(runFormCase(core::simd::kPointwiseFamily, make(c, eight), c,
                                 "channel-slice-rounds", eight, seed),
                     util::exceptions::NodraInvalidArgument)
            << c.describe();
        pooled->setInputFromDepthwise(false);
        EXPECT_THROW(runFormCase(core::simd::kPointwiseFamily, pooled, c, "channel-slice-rounds",
                                 eight, seed),
                     util::exceptions::NodraInvalidArgument)
            << c.describe();
    }
}

// Expansions that no layer of several groups reads (setOutputToGroups(false)) go by
// pieces of pixels instead of output-channel blocks at AVX2: ResNet-50's 56 x 56
// 64 -> 256 (small-K tiles; a 40 x 40 plane here) and 28 x 28 128 -> 512 (the sgemm),
// and 28 x 28 24 -> 58. On the sgemm and its small-K tiles such pieces, and those of
// the reducers whose few pixels take several output-channel blocks, take one block of
// all output channels (piecesOfAllRows()): the 28 x 28 128 -> 512 and 256 -> 512 and
// 56 x 56 256 -> 128 on 4 threads, the 56 x 56 256 -> 128 on 8, the 64 -> 256 on 4
// and 8; where such pieces would be too short, fewer, larger blocks (the 28 x 28
// 128 -> 512 and 256 -> 512 on 8 threads). At AVX-512, whose reducers keep their
// least block rows, the expansions take the one block too (the 64 -> 256 on 8
// threads, the 28 x 28 ones on 4), but not the fewer, larger blocks.
// Images of at most kSlicedMostPixels pixels keep their blocks either way (ResNet-50's
// 14 x 14 256 -> 1024). Told so and told otherwise (and told so again after a run, which
// makes a new plan), on 1, 4 and 8 threads: against the reference with a fused addend
// and Relu, and the bits of 1 thread on every split.
TEST_P(PointwiseCoreTest, ExpansionsNotReadByGroupsKeepTheirBitsOnEverySplit) {
    const uint32_t threads[] = {1, 4, 8};
    std::vector<std::shared_ptr<NodraInstance>> instances;
    for (const uint32_t t : threads) instances.push_back(std::make_shared<NodraInstance>(t));
    uint32_t seed = 980;
    for (const ConvCase& c :
         {pointwise({1, 64, 40, 40}, 256), pointwise({1, 128, 28, 28}, 512),
          pointwise({1, 24, 28, 28}, 58), pointwise({1, 256, 28, 28}, 512),
          pointwise({1, 256, 56, 56}, 128), pointwise({1, 256, 14, 14}, 1024)}) {
        ++seed;
        std::vector<float> single;
        for (size_t i = 0; i < instances.size(); ++i) {
            const std::shared_ptr<NodraInstance>& instance = instances[i];
            for (const bool toGroups : {false, true}) {
                const std::shared_ptr<Convolution> conv = make(c, instance);
                conv->setOutputToGroups(toGroups);
                std::vector<float> out =
                    runFormCase(core::simd::kPointwiseFamily, conv, c, "", instance, seed);
                if (!toGroups) {
                    const uint64_t plans = conv->getPlanCount();
                    conv->setOutputToGroups(true);
                    conv->setOutputToGroups(false);
                    const std::vector<float> again =
                        runFormCase(core::simd::kPointwiseFamily, conv, c, "", instance, seed);
                    EXPECT_EQ(conv->getPlanCount(), plans + 1) << c.describe();
                    EXPECT_EQ(std::memcmp(out.data(), again.data(), out.size() * sizeof(float)), 0)
                        << c.describe();
                }
                if (single.empty()) single = out;
                EXPECT_EQ(std::memcmp(single.data(), out.data(), out.size() * sizeof(float)), 0)
                    << c.describe() << " on " << threads[i] << " threads, "
                    << (toGroups ? "told a grouped layer reads it" : "told none does");
            }
        }
    }
}

// A form forced where its rule does not take the problem is refused, never run, as
// is a name the table does not hold.
TEST_P(PointwiseCoreTest, AForcedFormThatDoesNotApplyIsRefused) {
    const ConvCase c = pointwise({1, 8, 4, 5}, 7);
    for (const char* form : {"transposed", "channel-slice-rounds", "no-such-form"}) {
        EXPECT_THROW(
            runFormCase(core::simd::kPointwiseFamily, make(c, instance_), c, form, instance_, 1),
            util::exceptions::NodraInvalidArgument)
            << form;
    }
}

// The selection on the wider panels of AVX-512: the small-K tiles from 512 pixels on
// (784 and 552 take them, 196 and 272 stay on the sgemm, which AVX2 gives to the
// small-K tiles too), the transposed products on images of at most 64 pixels from
// 320 input channels (7x7 320->1280 and 1x1 512->128 are transposed; 7x7 160->960,
// 1x1 240->960 and 4x7 160->96 stay on the sgemm).
TEST(PointwiseForms, TheWidePanelsTakeTheSmallKTilesOnLargeImagesAndTransposeSmallOnes) {
    const core::simd::PointwiseFormTable& table = PointwiseND::formTable();
    struct Row {
        ConvCase c;
        IsaLevel level;
        const char* form;
    };
    const Row rows[] = {
        {pointwise({1, 16, 28, 28}, 48), IsaLevel::AVX512, "small-k"},
        {pointwise({1, 16, 23, 24}, 16), IsaLevel::AVX512, "small-k"},
        {pointwise({1, 16, 14, 14}, 48), IsaLevel::AVX512, "sgemm"},
        {pointwise({1, 32, 16, 17}, 16), IsaLevel::AVX512, "sgemm"},
        {pointwise({1, 16, 14, 14}, 48), IsaLevel::AVX2, "small-k"},
        {pointwise({1, 320, 7, 7}, 1280), IsaLevel::AVX512, "transposed"},
        {pointwise({1, 160, 7, 7}, 960), IsaLevel::AVX512, "sgemm"},
        {pointwise({1, 96, 7, 7}, 576), IsaLevel::AVX512, "sgemm"},
        {pointwise({1, 240, 1, 1}, 960), IsaLevel::AVX512, "sgemm"},
        {pointwise({1, 160, 4, 7}, 96), IsaLevel::AVX512, "sgemm"},
        {pointwise({1, 512, 1, 1}, 128), IsaLevel::AVX512, "transposed"},
    };
    for (const Row& row : rows) {
        const core::simd::PointwiseFormTable::value_type* form = core::simd::selectKernelForm(
            core::simd::kPointwiseFamily, table, problemOf(row.c), row.level, 1);
        ASSERT_NE(form, nullptr) << row.c.describe();
        EXPECT_STREQ(form->name, row.form) << row.c.describe();
    }
}

// Each form's cases are taken by its rule at one level of the family or more.
TEST(PointwiseForms, EveryFormCaseAppliesAtSomeLevel) {
    expectEveryFormCaseApplies(PointwiseND::formTable(), formCases(),
                               tableLevels(PointwiseND::kernelTable()), problemOf);
}

INSTANTIATE_TEST_SUITE_P(Cores, PointwiseCoreTest,
                         ::testing::ValuesIn(tableLevels(PointwiseND::kernelTable())),
                         levelParamName);

}  // namespace
}  // namespace conv_pointwise_test
}  // namespace nodra::test
