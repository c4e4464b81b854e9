// The grouped direct convolution's cores and its kernel forms, at every level,
// against the double-precision reference: row tails of every vector width, pads on
// each side, strides 1, 2 and 3, group widths 4, 6, 8 and 16, one-group stems from
// 1 and 3 input channels, bands of a tall map,
// batches, the fused activations and addends, HardSwish in the tiles' stores against
// its own pass, and 1 against 8 threads.
#include "core/simd/conv_grouped_direct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "core/simd/conv_grouped_direct_forms.h"
#include "core/simd/kernel_forms.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_grouped_direct_test {
namespace {

using core::simd::Convolution;
using core::simd::GroupedDirect;
using core::simd::GroupedDirectProblem;
using core::simd::groupedDirectForms;
using core::simd::IsaLevel;

std::shared_ptr<GroupedDirect> makeCore(IsaLevel level) {
    return tableFactory(GroupedDirect::kernelTable(), level)(1);
}

// A grouped convolution: kernel, strides, pads (top/left, bottom/right per axis).
ConvCase grouped(std::initializer_list<int32_t> in, int32_t M, int32_t group,
                 std::initializer_list<int32_t> kernel, std::initializer_list<int32_t> strides,
                 std::initializer_list<int32_t> begin, std::initializer_list<int32_t> end) {
    return ConvCase{std::vector<int32_t>(in),
                    M,
                    group,
                    std::vector<int32_t>(kernel),
                    std::vector<int32_t>(strides),
                    std::vector<int32_t>(begin),
                    std::vector<int32_t>(end),
                    {1, 1}};
}

// Output widths 3 to 18 (one vector with a tail, whole vectors, two and three
// vectors to a row; tiles that take vectors of two rows), no pads and pads on one
// side only, a block of channels cut short (6 a group), batch 2, a tall wide map
// cut into bands (40 x 70: two bands of 20 rows on one thread, more on 8), strides 2
// and 3 (the phases of the padded rows), a 5x5 and a 1x3 kernel; and the stems of
// one group from 3 and 1 input channels (16, 12 and 32 outputs, batch 2). Then the
// padded rows in whole vectors (strides 1 and 2): rows of exactly 16 padded
// columns and of one column past whole vectors, pads of 2 at stride 2, groups of 8
// at stride 2 on 14 x 14 (RegNet's), each in a batch of 2 so that the rows at both
// ends of the input take the copy value by value and the others whole vectors; and
// rows of more phase vectors at stride 2 than a band makes masks for (271 columns:
// 137 a phase, nine vectors of 16 at AVX-512, the last one masked). Last, padded
// rows of one or two vectors at stride 1 (the short rows' copy): RegNet's 7 x 7 in
// groups of 8 (7-lane tails, a padded row's second vector wholly outside the input
// at AVX2) and a row padded on the right only. Last, for the channel-lane tiles at
// AVX-512, groups of 16 on 14 x 14, and at AVX2 a 5x5 kernel in groups of 8 on 10-wide
// rows (two segments of 5).
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = {
        grouped({1, 24, 9, 11}, 24, 3, {3, 3}, {1, 1}, {1, 1}, {1, 1}),
        grouped({2, 16, 7, 5}, 16, 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}),
        grouped({1, 12, 6, 20}, 18, 3, {3, 3}, {1, 1}, {0, 0}, {0, 0}),
        grouped({1, 32, 10, 13}, 32, 2, {3, 3}, {2, 2}, {1, 1}, {1, 1}),
        grouped({1, 40, 9, 9}, 40, 5, {3, 3}, {2, 2}, {1, 1}, {0, 0}),
        grouped({1, 24, 14, 14}, 24, 3, {3, 3}, {2, 2}, {0, 0}, {1, 1}),
        grouped({1, 16, 40, 70}, 16, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}),
        grouped({1, 16, 8, 8}, 16, 2, {5, 5}, {1, 1}, {2, 2}, {2, 2}),
        grouped({1, 8, 11, 10}, 8, 2, {3, 3}, {3, 3}, {1, 1}, {1, 1}),
        grouped({1, 16, 6, 17}, 32, 4, {1, 3}, {2, 1}, {0, 1}, {0, 1}),
        grouped({1, 3, 17, 19}, 16, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}),
        grouped({1, 1, 13, 10}, 12, 1, {3, 3}, {2, 2}, {1, 1}, {1, 1}),
        grouped({2, 3, 48, 40}, 32, 1, {3, 3}, {2, 2}, {0, 0}, {1, 1}),
        grouped({2, 16, 5, 14}, 16, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}),
        grouped({2, 8, 4, 15}, 8, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}),
        grouped({2, 16, 15, 33}, 16, 2, {3, 3}, {2, 2}, {1, 1}, {1, 1}),
        grouped({2, 16, 14, 14}, 16, 2, {3, 3}, {2, 2}, {2, 2}, {2, 2}),
        grouped({2, 64, 14, 14}, 64, 8, {3, 3}, {2, 2}, {1, 1}, {1, 1}),
        grouped({2, 8, 5, 271}, 8, 2, {3, 3}, {2, 2}, {1, 1}, {1, 1}),
        grouped({2, 16, 7, 7}, 16, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}),
        grouped({2, 8, 6, 12}, 8, 1, {3, 3}, {1, 1}, {0, 0}, {1, 1}),
        grouped({2, 32, 14, 14}, 32, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1}),
        grouped({1, 16, 8, 10}, 16, 2, {5, 5}, {1, 1}, {2, 2}, {2, 2}),
    };
    return all;
}

class GroupedDirectCoreTest : public ConvCoreLevelTest<GroupedDirect> {
protected:
    std::shared_ptr<Convolution> make(const ConvCase& c,
                                      const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<GroupedDirect> conv = makeCore(GetParam());
        conv->init(kernelContextOf(instance), c.kernel[0], c.kernel[1], c.strides[0], c.strides[1],
                   c.padsBegin[0], c.padsBegin[1], c.group, c.M, c.cg());
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

// With and without bias; Relu, Clip, LeakyRelu and HardSwish after the bias; an
// addend of the output's shape and one broadcast along the batch and the rows,
// added before the activation.
TEST_P(GroupedDirectCoreTest, MatchesTheReference) {
    uint32_t seed = 10;
    for (const ConvCase& c : cases()) {
        for (bool bias : {true, false}) {
            runAndCheck(*make(c, instance_), c, seed++, bias, noActivation(), {}, instance_,
                        bias ? "bias" : "no bias");
        }
        for (const FusedActivation& act :
             {reluActivation(), clipActivation(), leakyReluActivation(), hardSwishActivation()}) {
            runAndCheck(*make(c, instance_), c, seed++, true, act, {}, instance_, act.name);
        }
        const std::vector<int32_t> out = c.outputDims();
        const std::vector<int32_t> rowBroadcast = {1, out[1], 1, out[3]};
        for (const auto& dims : {out, rowBroadcast}) {
            EXPECT_TRUE(runAndCheck(*make(c, instance_), c, seed++, true, reluActivation(), dims,
                                    instance_, "addend"));
        }
    }
}

// HardSwish fused gives the bits of the convolution followed by HardSwish's own
// pass (NaN and infinities in the input included), with and without an addend, on
// 8 threads and on 1: the cores with its inline form apply it in the tiles'
// stores where no addend comes before it (the one-group stems from 3 and 1
// channels, 7-lane row tails, bands of a tall map, rows of many vectors; the
// channel-lane tiles' transposed stores), the others after the tiles.
TEST_P(GroupedDirectCoreTest, FusedHardSwishGivesTheBitsOfItsPass) {
    uint32_t seed = 900;
    for (size_t i : {0u, 3u, 6u, 10u, 11u, 12u, 18u, 19u, 21u}) {
        expectFusedGivesTheBitsOfItsPass(
            cases()[i], hardSwishActivation(), seed++,
            [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
                return make(c, inst);
            },
            instance_);
    }
}

TEST_P(GroupedDirectCoreTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 300, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

// A new input shape plans again and gives the reference's values.
TEST_P(GroupedDirectCoreTest, ANewShapePlansAgain) {
    const ConvCase small = grouped({1, 16, 6, 9}, 16, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1});
    const ConvCase tall = grouped({2, 16, 30, 21}, 16, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1});
    std::shared_ptr<Convolution> conv = make(small, instance_);
    runAndCheck(*conv, small, 1, true, noActivation(), {}, instance_, "first");
    runAndCheck(*conv, tall, 2, true, noActivation(), {}, instance_, "second");
    EXPECT_EQ(conv->getPlanCount(), 2u);
}

TEST_P(GroupedDirectCoreTest, PReluIsRefused) {
    const ConvCase c = cases()[0];
    const FusedActivation act = preluActivation({c.M, 1, 1}, c.outputDims(), 3);
    EXPECT_THROW(runAndCheck(*make(c, instance_), c, 1, true, act, {}, instance_, "PRelu"),
                 util::exceptions::NodraUnsupportLayer);
}

GroupedDirectProblem problemOf(const ConvCase& c) {
    const std::vector<int32_t> out = c.outputDims();
    GroupedDirectProblem p{};
    p.batch = out[0];
    p.outH = out[2];
    p.outW = out[3];
    p.groups = c.group;
    p.mg = c.M / c.group;
    p.cg = c.cg();
    p.kh = c.kernel[0];
    p.kw = c.kernel[1];
    p.sh = c.strides[0];
    p.sw = c.strides[1];
    p.positional = false;
    return p;
}

// One set of weights through a change of form and back, with no setWeights between
// (each form reads its own layout of them): a 7-wide output the channel-lane tiles
// take (groups of the level's lanes), one of 16-wide rows (whole vectors) the row
// tiles take, then the first again.
TEST_P(GroupedDirectCoreTest, TheWeightsFollowTheFormFromShapeToShape) {
    const auto* lanes = core::simd::findKernelForm(groupedDirectForms(), "channel_lanes");
    ASSERT_NE(lanes, nullptr);
    for (int32_t mg : {4, 8, 16}) {
        const ConvCase narrow =
            grouped({1, 2 * mg, 7, 7}, 2 * mg, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1});
        const ConvCase wide =
            grouped({1, 2 * mg, 5, 16}, 2 * mg, 2, {3, 3}, {1, 1}, {1, 1}, {1, 1});
        if (!lanes->applies(problemOf(narrow), GetParam(), 1)) continue;
        ASSERT_FALSE(lanes->applies(problemOf(wide), GetParam(), 1));
        std::shared_ptr<GroupedDirect> conv = makeCore(GetParam());
        conv->init(kernelContextOf(instance_), 3, 3, 1, 1, 1, 1, 2, 2 * mg, mg);
        const ConvData weights(narrow, 5);
        conv->setWeights(
            core::ConstTensor(weights.weights.data(), shapeOf(narrow.weightDims()), 1, {}));
        uint32_t seed = 6;
        for (const ConvCase* c : {&narrow, &wide, &narrow}) {
            ConvData d(*c, seed++);
            conv->compute(core::Tensor(d.output.data(), shapeOf(c->outputDims()), 1,
                                       kernelContextOf(instance_)),
                          core::ConstTensor(d.input.data(), shapeOf(c->input), 1,
                                            kernelContextOf(instance_)));
            EXPECT_STREQ(conv->formName(), c == &wide ? "row_tiles" : "channel_lanes");
            expectMatches(
                d.output.data(),
                referenceConvolution(*c, d.input.data(), weights.weights.data(), nullptr),
                static_cast<size_t>(mg) * 9, [](double v, size_t) { return v; }, c->describe());
        }
        return;
    }
    GTEST_SKIP() << "no group width takes the channel-lane tiles at this level";
}

const std::vector<FormCases>& formCases() {
    static const std::vector<FormCases> all = {
        {"channel_lanes",
         {cases()[0], cases()[1], cases()[4], cases()[6], cases()[9], cases()[10], cases()[14],
          cases()[17], cases()[19], cases()[21], cases()[22]}},
        {"row_tiles",
         {cases()[0], cases()[3], cases()[6], cases()[9], cases()[10], cases()[14], cases()[17],
          cases()[19], cases()[22]}},
    };
    return all;
}

// Every form on its own cases at this level, forced on 1 and 8 threads: against the
// reference, and the same bits on both.
TEST_P(GroupedDirectCoreTest, EveryFormMatchesTheReferenceOnItsCases) {
    checkEveryFormOnItsCases(
        core::simd::kGroupedDirectFamily, groupedDirectForms(), formCases(), GetParam(), problemOf,
        [this](const ConvCase& c, const std::shared_ptr<NodraInstance>& i) { return make(c, i); },
        instance_, 8, 700);
}

TEST_P(GroupedDirectCoreTest, AFormTheTableDoesNotHoldIsRefused) {
    const ConvCase c = cases()[0];
    EXPECT_THROW(runFormCase(core::simd::kGroupedDirectFamily, make(c, instance_), c,
                             "no-such-form", instance_, 1),
                 util::exceptions::NodraInvalidArgument);
}

TEST(GroupedDirectForms, EveryFormCaseAppliesAtSomeLevel) {
    expectEveryFormCaseApplies(groupedDirectForms(), formCases(),
                               tableLevels(GroupedDirect::kernelTable()), problemOf);
}

INSTANTIATE_TEST_SUITE_P(Cores, GroupedDirectCoreTest,
                         ::testing::ValuesIn(tableLevels(GroupedDirect::kernelTable())),
                         levelParamName);

}  // namespace
}  // namespace conv_grouped_direct_test
}  // namespace nodra::test
