// The large-kernel convolution's cores and its kernel forms, at every level and on
// one and eight threads, against the double-precision reference: kernels, pads,
// partial tiles, channel counts, bias, fused activations and addends in one table.
#include "core/simd/conv_large_kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "core/simd/conv_large_kernel_forms.h"
#include "core/simd/kernel_forms.h"
#include "support/fenced_floats.h"
#include "util/exceptions.h"

// nodra:any-level LargeKernelForms

namespace nodra::test {
namespace conv_large_kernel_test {
namespace {

using core::ConstTensor;
using core::Tensor;
using core::simd::Convolution;
using core::simd::IsaLevel;
using core::simd::LargeKernel;
using core::simd::LargeKernelProblem;
using core::simd::largeKernelForms;

std::shared_ptr<LargeKernel> makeCore(IsaLevel level) {
    return tableFactory(LargeKernel::kernelTable(), level)(1);
}

// A stride-1 convolution of batch n, cin -> cout channels and kernel kh x kw whose
// output is outH x outW with the pads (top, left, bottom, right); the input's
// extents follow.
ConvCase large(int32_t n, int32_t cin, int32_t cout, int32_t kh, int32_t kw,
               std::vector<int32_t> pads, int32_t outH, int32_t outW) {
    const int32_t inH = outH + kh - 1 - pads[0] - pads[2];
    const int32_t inW = outW + kw - 1 - pads[1] - pads[3];
    return ConvCase{{n, cin, inH, inW}, cout,  1, {kh, kw}, {1, 1}, {pads[0], pads[1]},
                    {pads[2], pads[3]}, {1, 1}};
}

// Kernels 5x5, 7x7, 9x9, 5x7 and 11x11; pads from none to k - 1 on a side,
// symmetric and not ((2, 2, 0, 0) and (0, 0, 2, 2) among them); outputs of 6 x 13
// (two tile rows, the second storing 2 of its 4 rows; two tiles a row, the second
// storing 5 of its 8 columns) and 3 x 5 (one partial tile); 1, 3, 16 and 65 input
// channels, 1, 7 and 33 output channels (groups of the AVX2 and AVX-512 cores
// partly filled) and 16 (whole groups of every core, all stored from the
// registers); batches 1, 2 and 3. 26 x 21 over 16 -> 7 channels gives seven tile
// rows of three tiles, enough tiles for the pool on its own. On the AVX-512 core
// the rows of up to 28 columns over 33 output channels take the channel lanes (13
// and 5 columns: one partial segment; 28: two whole ones); fewer channels, and 37
// and 29 columns, take the tiles there.
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = {
        large(1, 3, 7, 5, 5, {2, 2, 2, 2}, 6, 13),     large(1, 16, 33, 5, 5, {2, 2, 0, 0}, 6, 13),
        large(3, 1, 1, 5, 5, {0, 0, 2, 2}, 3, 5),      large(1, 65, 7, 7, 7, {3, 3, 3, 3}, 6, 13),
        large(3, 16, 33, 7, 7, {0, 0, 0, 0}, 3, 5),    large(1, 3, 1, 7, 7, {6, 6, 0, 0}, 6, 13),
        large(1, 1, 7, 7, 7, {0, 0, 6, 6}, 6, 13),     large(1, 16, 7, 9, 9, {4, 4, 4, 4}, 6, 13),
        large(1, 3, 33, 9, 9, {8, 0, 0, 8}, 3, 5),     large(1, 65, 33, 5, 7, {2, 3, 2, 3}, 6, 13),
        large(3, 1, 7, 5, 7, {1, 0, 3, 6}, 3, 5),      large(1, 3, 7, 11, 11, {5, 5, 5, 5}, 6, 13),
        large(3, 16, 1, 11, 11, {0, 10, 10, 0}, 3, 5), large(1, 16, 7, 5, 5, {2, 2, 2, 2}, 26, 21),
        large(1, 3, 16, 7, 7, {3, 3, 3, 3}, 6, 37),    large(2, 16, 33, 5, 5, {2, 2, 2, 2}, 5, 29),
        large(1, 16, 33, 5, 5, {2, 2, 2, 2}, 5, 28),
    };
    return all;
}

class LargeKernelCoreTest : public ConvCoreLevelTest<LargeKernel> {
protected:
    std::shared_ptr<LargeKernel> make(const ConvCase& c,
                                      const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<LargeKernel> conv = makeCore(GetParam());
        conv->init(kernelContextOf(instance), c.kernel[0], c.kernel[1], c.padsBegin[0],
                   c.padsBegin[1], c.M, c.input[1]);
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

TEST_P(LargeKernelCoreTest, MatchesTheReferenceWithAndWithoutBias) {
    uint32_t seed = 10;
    for (const ConvCase& c : cases()) {
        for (bool bias : {true, false}) {
            runAndCheck(*make(c, instance_), c, seed++, bias, noActivation(), {}, instance_,
                        bias ? "bias" : "no bias");
        }
    }
}

// Every activation and addend of a case on the same data (one reference): Relu
// and Clip (clamped in the cores' registers), LeakyRelu (applied to the tile
// blocks), a per-channel and a per-position PRelu; addends of the output's shape and
// broadcast over the batch, the channels and the rows, added before the activation.
TEST_P(LargeKernelCoreTest, FusedActivationsAndAddendsMatch) {
    uint32_t seed = 100;
    for (const ConvCase& c : cases()) {
        const uint32_t dataSeed = seed;
        const std::vector<int32_t> out = c.outputDims();
        const std::vector<FusedActivation> acts = {
            reluActivation(), clipActivation(), leakyReluActivation(),
            preluActivation({c.M, 1, 1}, out, seed),
            preluActivation({c.M, out[2], out[3]}, out, seed + 1)};
        for (const FusedActivation& act : acts) {
            runAndCheck(*make(c, instance_), c, dataSeed, true, act, {}, instance_, act.name);
            ++seed;
        }
        const std::vector<std::vector<int32_t>> addends = {out,
                                                           {1, out[1], out[2], out[3]},
                                                           {out[0], 1, out[2], out[3]},
                                                           {out[0], out[1], 1, out[3]}};
        for (const auto& dims : addends) {
            EXPECT_TRUE(runAndCheck(*make(c, instance_), c, dataSeed, true, reluActivation(), dims,
                                    instance_, "addend"));
            ++seed;
        }
        // An addend of another width is refused (the layer adds it): the output is
        // the convolution's alone.
        EXPECT_FALSE(runAndCheck(*make(c, instance_), c, dataSeed, true, noActivation(),
                                 {out[0], out[1], out[2], 1}, instance_, "refused addend"));
    }
}

// A fused Relu and Clip (clamped in the cores' registers, whole tiles stored from
// them) and a per-channel PRelu (through the positional tile entry) give the bits
// of the activation applied to the unfused output, bias included.
TEST_P(LargeKernelCoreTest, FusedActivationsEqualTheActivationOnTheOutput) {
    uint32_t seed = 200;
    for (const ConvCase& c : cases()) {
        const std::vector<int32_t> out = c.outputDims();
        const size_t plane = static_cast<size_t>(out[2]) * out[3];
        const FusedActivation prelu = preluActivation({c.M, 1, 1}, out, seed);
        const float* slope = prelu.blob->getTensorForRead(1)->getDataAs<float>();
        struct Fused {
            FusedActivation act;
            std::function<float(float, size_t)> rule;  // value, output index
        };
        const std::vector<Fused> table = {
            {reluActivation(), [](float v, size_t) { return v > 0.0f ? v : 0.0f; }},
            {clipActivation(),
             [](float v, size_t) {
                 v = v > -0.5f ? v : -0.5f;
                 return v < 0.7f ? v : 0.7f;
             }},
            {prelu,
             [&](float v, size_t i) {
                 return v < 0.0f ? v * slope[i / plane % static_cast<size_t>(c.M)] : v;
             }},
        };
        for (const Fused& f : table) {
            std::vector<float> plain, fused;
            for (bool withActivation : {false, true}) {
                ConvData data(c, seed);
                std::shared_ptr<LargeKernel> conv = make(c, instance_);
                conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
                conv->setBias(ConstTensor(data.bias.data(), shapeOf({c.M}), 1, {}));
                if (withActivation) conv->setActivation(f.act.activation);
                const core::KernelContext context = kernelContextOf(instance_);
                conv->compute(Tensor(data.output.data(), shapeOf(out), 1, context),
                              ConstTensor(data.input.data(), shapeOf(c.input), 1, context));
                (withActivation ? fused : plain)
                    .assign(data.output.data(), data.output.data() + data.output.size());
            }
            for (size_t i = 0; i < plain.size(); ++i) {
                const float expected = f.rule(plain[i], i);
                ASSERT_EQ(std::memcmp(&fused[i], &expected, sizeof(float)), 0)
                    << c.describe() << " " << f.act.name << " at " << i;
            }
        }
        ++seed;
    }
}

TEST_P(LargeKernelCoreTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 300, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

// One object keeps its plan for equal shapes and makes a new one for a new input
// size (with its output), whose results match the reference again.
TEST_P(LargeKernelCoreTest, ThePlanIsKeptForEqualShapesAndRemadeForANewSize) {
    const ConvCase first = large(1, 3, 7, 5, 5, {2, 2, 2, 2}, 6, 13);
    const ConvCase second = large(1, 3, 7, 5, 5, {2, 2, 2, 2}, 9, 20);
    std::shared_ptr<LargeKernel> conv = make(first, instance_);
    EXPECT_EQ(conv->getPlanCount(), 0u);
    runAndCheck(*conv, first, 1, true, noActivation(), {}, instance_, "first");
    runAndCheck(*conv, first, 2, true, noActivation(), {}, instance_, "first again");
    EXPECT_EQ(conv->getPlanCount(), 1u);
    runAndCheck(*conv, second, 3, true, noActivation(), {}, instance_, "new size");
    EXPECT_EQ(conv->getPlanCount(), 2u);
    runAndCheck(*conv, first, 4, true, noActivation(), {}, instance_, "first size back");
    EXPECT_EQ(conv->getPlanCount(), 3u);
}

// Input and output between protected pages, flush against their start and their
// end in turn: the patch copies read no input outside the image and the stores of
// partial tiles write nothing before or past the output (a single partial tile of
// 3 x 5, and 6 x 13 with partial rows and columns).
TEST_P(LargeKernelCoreTest, NothingIsReadOrWrittenOutsideTheTensors) {
    for (const ConvCase& c :
         {large(1, 3, 7, 5, 5, {2, 2, 2, 2}, 3, 5), large(3, 16, 33, 7, 7, {3, 3, 3, 3}, 6, 13)}) {
        for (FencedFloats::Flush flush : {FencedFloats::Flush::Start, FencedFloats::Flush::End}) {
            ConvData data(c, 7);
            const std::vector<int32_t> out = c.outputDims();
            FencedFloats input(data.input.size(), flush);
            FencedFloats output(data.output.size(), flush);
            std::memcpy(input.data(), data.input.data(), data.input.size() * sizeof(float));
            std::shared_ptr<LargeKernel> conv = make(c, instance_);
            conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
            const core::KernelContext context = kernelContextOf(instance_);
            conv->compute(Tensor(output.data(), shapeOf(out), 1, context),
                          ConstTensor(input.data(), shapeOf(c.input), 1, context));
            expectMatches(output.data(),
                          referenceConvolution(c, data.input.data(), data.weights.data(), nullptr),
                          static_cast<size_t>(c.input[1]) * countOf(c.kernel), nullptr,
                          "fenced " + c.describe());
        }
    }
}

TEST(LargeKernelSelection, TakesKernelsOfFiveByFiveAndMoreAtStrideOneGroupOne) {
    struct Case {
        int32_t kh, kw, sh, sw, group;
        bool taken;
    };
    const Case cases[] = {
        {5, 5, 1, 1, 1, true},  {7, 7, 1, 1, 1, true},   {5, 9, 1, 1, 1, true},
        {9, 5, 1, 1, 1, true},  {11, 11, 1, 1, 1, true}, {4, 4, 1, 1, 1, false},
        {3, 3, 1, 1, 1, false}, {5, 4, 1, 1, 1, false},  {4, 5, 1, 1, 1, false},
        {5, 5, 2, 2, 1, false}, {5, 5, 1, 2, 1, false},  {5, 5, 1, 1, 2, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LargeKernel::isSupported({}, 1, c.kh, c.kw, c.sh, c.sw, c.group), c.taken)
            << c.kh << "x" << c.kw << " s" << c.sh << "," << c.sw << " g" << c.group;
        EXPECT_FALSE(LargeKernel::isSupported({}, 10, c.kh, c.kw, c.sh, c.sw, c.group));
    }
    EXPECT_FALSE(LargeKernel::create({}, 10, 5, 5, 2, 2, 8, 4));
    std::shared_ptr<Convolution> conv = LargeKernel::create({}, 1, 5, 5, 2, 2, 8, 4);
    ASSERT_TRUE(conv);
    EXPECT_STREQ(conv->getAlgorithmName(), "LargeKernel");
}

LargeKernelProblem problemOf(const ConvCase& c) {
    const std::vector<int32_t> out = c.outputDims();
    return {out[0], out[2], out[3], c.M, c.input[1], c.kernel[0], c.kernel[1]};
}

// Each form's own cases. Channel lanes (where they store at least the tiles'
// share of their values): rows of a partial segment, of a whole and a partial one
// and of two whole ones, one and two lane blocks (the second partly filled), many
// rows for the pool of 8, batch 3; channel
// blocks: few tiles with work for the pool of 8 (6 x 13 over 65 -> 33 channels, 3
// images of a single tile over 16 -> 33); the tiles: every shape, those of the
// channel blocks forced onto it.
const std::vector<FormCases>& formCases() {
    static const std::vector<FormCases> all = {
        {"channel-lanes",
         {large(1, 3, 32, 5, 5, {2, 2, 2, 2}, 6, 13), large(1, 16, 40, 5, 5, {2, 2, 2, 2}, 5, 28),
          large(3, 16, 33, 7, 7, {0, 0, 0, 0}, 3, 5), large(1, 16, 32, 5, 5, {2, 2, 2, 2}, 26, 21),
          large(1, 65, 33, 5, 7, {2, 3, 2, 3}, 6, 13)}},
        {"channel-blocks",
         {large(1, 65, 33, 5, 7, {2, 3, 2, 3}, 6, 13), large(3, 16, 33, 7, 7, {0, 0, 0, 0}, 3, 5),
          large(1, 65, 7, 7, 7, {3, 3, 3, 3}, 6, 13)}},
        {"tiles",
         {large(1, 3, 7, 5, 5, {2, 2, 2, 2}, 6, 13), large(1, 16, 7, 5, 5, {2, 2, 2, 2}, 26, 21),
          large(1, 65, 33, 5, 7, {2, 3, 2, 3}, 6, 13), large(3, 16, 33, 7, 7, {0, 0, 0, 0}, 3, 5)}},
    };
    return all;
}

TEST_P(LargeKernelCoreTest, EveryFormMatchesTheReferenceOnItsCases) {
    checkEveryFormOnItsCases(
        core::simd::kLargeKernelFamily, largeKernelForms(), formCases(), GetParam(), problemOf,
        [this](const ConvCase& c, const std::shared_ptr<NodraInstance>& i) { return make(c, i); },
        instance_, 8, 700);
}

// The forms sum every output in the same order: where the channel lanes apply,
// they give the tiles' bits (bias, addend and Relu fused, one and eight threads).
TEST_P(LargeKernelCoreTest, TheChannelLanesGiveTheTilesBits) {
    const auto* lanes = core::simd::findKernelForm(largeKernelForms(), "channel-lanes");
    ASSERT_NE(lanes, nullptr);
    const auto one = std::make_shared<NodraInstance>(1);
    uint32_t seed = 800;
    for (const ConvCase& c : cases()) {
        for (const auto& [instance, threads] :
             {std::make_pair(one, 1), std::make_pair(instance_, 8)}) {
            ++seed;
            if (!lanes->applies(problemOf(c), GetParam(), threads)) continue;
            const std::vector<float> tiles = runFormCase(
                core::simd::kLargeKernelFamily, make(c, instance), c, "tiles", instance, seed);
            const std::vector<float> laned =
                runFormCase(core::simd::kLargeKernelFamily, make(c, instance), c, "channel-lanes",
                            instance, seed);
            ASSERT_EQ(tiles.size(), laned.size());
            EXPECT_EQ(std::memcmp(tiles.data(), laned.data(), tiles.size() * sizeof(float)), 0)
                << c.describe() << " on " << threads << " threads";
        }
    }
}

// Forcing the channel blocks on one thread or on a single channel group is
// refused, as are the channel lanes on rows wider than they take (at every level)
// and a name the table does not hold.
TEST_P(LargeKernelCoreTest, AForcedFormThatDoesNotApplyIsRefused) {
    const ConvCase oneGroup = large(3, 1, 1, 5, 5, {0, 0, 2, 2}, 3, 5);
    const ConvCase blocked = large(1, 65, 33, 5, 7, {2, 3, 2, 3}, 6, 13);
    const ConvCase wide = large(1, 3, 16, 7, 7, {3, 3, 3, 3}, 6, 37);
    const auto one = std::make_shared<NodraInstance>(1);
    for (const auto& [form, c, instance] : {std::make_tuple("channel-blocks", oneGroup, instance_),
                                            std::make_tuple("channel-blocks", blocked, one),
                                            std::make_tuple("channel-lanes", wide, instance_),
                                            std::make_tuple("no-such-form", blocked, instance_)}) {
        EXPECT_THROW(
            runFormCase(core::simd::kLargeKernelFamily, make(c, instance), c, form, instance, 1),
            util::exceptions::NodraInvalidArgument)
            << form << " " << c.describe();
    }
}

// Each form's cases are taken by its rule at some level, and the tiles take every
// problem.
TEST(LargeKernelForms, EveryFormCaseAppliesAtSomeLevel) {
    const std::vector<IsaLevel> levels = tableLevels(LargeKernel::kernelTable());
    expectEveryFormCaseApplies(largeKernelForms(), formCases(), levels, problemOf);
    const auto* tiles = core::simd::findKernelForm(largeKernelForms(), "tiles");
    ASSERT_NE(tiles, nullptr);
    for (const ConvCase& c : cases()) {
        for (IsaLevel level : levels) {
            for (int threads : {1, 8}) EXPECT_TRUE(tiles->applies(problemOf(c), level, threads));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, LargeKernelCoreTest,
                         ::testing::ValuesIn(tableLevels(LargeKernel::kernelTable())),
                         levelParamName);

}  // namespace
}  // namespace conv_large_kernel_test
}  // namespace nodra::test
