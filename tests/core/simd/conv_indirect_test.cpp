#include "core/simd/conv_indirect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_indirect_test {
namespace {

using core::ConstTensor;
using core::Tensor;
using core::simd::Convolution;
using core::simd::IndirectConvolutionND;
using core::simd::IsaLevel;

std::shared_ptr<IndirectConvolutionND> makeCore(IsaLevel level) {
    return tableFactory(IndirectConvolutionND::kernelTable(), level)(1);
}

std::vector<int32_t> same(size_t r, int32_t v) { return std::vector<int32_t>(r, v); }

// Cubic cases of r axes: input [N, G x Cg, in...], M = G x Mg.
ConvCase cube(int32_t N, int32_t G, int32_t Cg, int32_t Mg, std::initializer_list<int32_t> in,
              std::initializer_list<int32_t> k, int32_t s, int32_t pad, int32_t dil) {
    const size_t r = k.size();
    std::vector<int32_t> input = {N, G * Cg};
    input.insert(input.end(), in.begin(), in.end());
    return ConvCase{
        std::move(input), G * Mg,       G,           std::vector<int32_t>(k), same(r, s),
        same(r, pad),     same(r, pad), same(r, dil)};
}

// Kernels 3x3x3, 5x5x5, 3x3x7, 1x1x27 and 3x3x3x3; strides 1 and 2; dilation 2;
// pads at both ends (and uneven ones, and one larger than a tile's patch, whose
// far tiles read padding only); groups 1 and 2; output channels per group around
// the block of 16 and its 8- and 4-lane rows; 5x5x5 outputs (a partial tile at
// every far border) and 1x1x1; batches 1 and 2.
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = [] {
        std::vector<ConvCase> c = {
            cube(2, 1, 3, 17, {5, 5, 5}, {3, 3, 3}, 1, 1, 1),
            cube(1, 1, 2, 8, {5, 5, 5}, {5, 5, 5}, 1, 2, 1),
            cube(1, 1, 3, 16, {2, 4, 5, 5}, {3, 3, 3, 3}, 1, 1, 1),
            cube(1, 1, 2, 40, {9, 9, 9}, {3, 3, 3}, 2, 1, 1),
            cube(1, 1, 3, 1, {5, 5, 5}, {3, 3, 3}, 1, 2, 2),
            cube(2, 2, 3, 8, {5, 5, 5}, {3, 3, 3}, 1, 1, 1),
            cube(1, 2, 2, 20, {5, 5, 5}, {3, 3, 3}, 1, 1, 1),
            cube(2, 1, 7, 16, {3, 3, 3}, {3, 3, 3}, 1, 0, 1),
            cube(1, 1, 1, 4, {3, 3, 3}, {3, 3, 3}, 1, 6, 1),
        };
        ConvCase line = cube(1, 1, 5, 15, {5, 5, 5}, {1, 1, 27}, 1, 0, 1);
        line.padsBegin = {0, 0, 13};
        line.padsEnd = {0, 0, 13};
        c.push_back(line);
        ConvCase wide = cube(1, 1, 4, 20, {5, 5, 5}, {3, 3, 7}, 1, 1, 1);
        wide.padsBegin = {1, 1, 3};
        wide.padsEnd = {1, 1, 3};
        c.push_back(wide);
        wide = cube(1, 1, 6, 9, {5, 5, 5}, {3, 3, 3}, 1, 0, 1);
        wide.padsBegin = {2, 0, 1};
        wide.padsEnd = {0, 2, 1};
        c.push_back(wide);
        ConvCase mixed = cube(1, 1, 4, 24, {9, 5, 9}, {3, 3, 3}, 1, 1, 1);
        mixed.strides = {2, 1, 2};
        c.push_back(mixed);
        return c;
    }();
    return all;
}

class IndirectCoreTest : public ::testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        if (!rowRunsHere(IndirectConvolutionND::kernelTable(), GetParam())) {
            GTEST_SKIP() << notRunHere(GetParam());
        }
    }
    std::shared_ptr<IndirectConvolutionND> make(const ConvCase& c,
                                                const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<IndirectConvolutionND> conv = makeCore(GetParam());
        conv->init(kernelContextOf(instance), c.r(), c.kernel.data(), c.strides.data(),
                   c.padsBegin.data(), c.dilations.data(), c.group, c.M, c.cg());
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

// Each case with and without bias, with Relu, and with addends of the output's
// shape, of one image ([1, M, ...]) and of one channel ([N, 1, ...]), added before
// the activation; on one thread and on eight.
TEST_P(IndirectCoreTest, MatchesTheReference) {
    uint32_t seed = 10;
    for (int threads : {1, 8}) {
        const auto instance = std::make_shared<NodraInstance>(threads);
        for (const ConvCase& c : cases()) {
            const std::string where = std::to_string(threads) + " threads";
            runAndCheck(*make(c, instance), c, seed++, true, noActivation(), {}, instance,
                        "bias, " + where);
            runAndCheck(*make(c, instance), c, seed++, false, reluActivation(), {}, instance,
                        "Relu, " + where);
            const std::vector<int32_t> out = c.outputDims();
            std::vector<int32_t> oneImage = out, oneChannel = out;
            oneImage[0] = 1;
            oneChannel[1] = 1;
            for (const auto& dims : {out, oneImage, oneChannel}) {
                EXPECT_TRUE(runAndCheck(*make(c, instance), c, seed++, true, reluActivation(), dims,
                                        instance, "addend, " + where));
            }
        }
    }
}

TEST_P(IndirectCoreTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 300, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

TEST_P(IndirectCoreTest, PReluIsRefusedBeforeAnyOutput) {
    const ConvCase c = cases()[0];
    const FusedActivation act = preluActivation({c.M, 1, 1, 1}, c.outputDims(), 3);
    const auto instance = std::make_shared<NodraInstance>(1);
    EXPECT_THROW(runAndCheck(*make(c, instance), c, 1, true, act, {}, instance, "PRelu"),
                 util::exceptions::NodraUnsupportLayer);
}

// Mg = 20: two blocks, lanes 4-15 of the second zero; G = 2 with Mg = 8: each group
// in its own block of 16 lanes, lanes 8-15 zero. Weights [tap][channel][lane] per
// block, bias 16 lanes per block.
TEST_P(IndirectCoreTest, PacksBlocksOfSixteenOutputChannels) {
    struct Pack {
        int32_t G, Cg, Mg, blocks;
    };
    for (const Pack& p : {Pack{1, 3, 20, 2}, Pack{2, 2, 8, 1}, Pack{1, 2, 16, 1}}) {
        const ConvCase c = cube(1, p.G, p.Cg, p.Mg, {3, 3, 3}, {3, 3, 3}, 1, 0, 1);
        const auto instance = std::make_shared<NodraInstance>(1);
        std::shared_ptr<IndirectConvolutionND> conv = make(c, instance);
        ConvData data(c, 7);
        conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
        conv->setBias(ConstTensor(data.bias.data(), shapeOf({1, c.M, 1, 1, 1}), 1, {}));
        const float* w = conv->packedWeights();
        const float* bias = conv->packedBias();
        const int32_t taps = 27;
        for (int32_t g = 0; g < p.G; ++g) {
            for (int32_t b = 0; b < p.blocks; ++b) {
                const size_t block = static_cast<size_t>(g) * p.blocks + b;
                for (int32_t j = 0; j < 16; ++j) {
                    const int32_t m = b * 16 + j;
                    const bool real = m < p.Mg;
                    const int32_t oc = g * p.Mg + m;
                    EXPECT_EQ(bias[block * 16 + j], real ? data.bias.data()[oc] : 0.0f)
                        << g << " " << b << " " << j;
                    for (int32_t t = 0; t < taps; ++t) {
                        for (int32_t ch = 0; ch < p.Cg; ++ch) {
                            const float want =
                                real ? data.weights
                                           .data()[(static_cast<size_t>(oc) * p.Cg + ch) * taps + t]
                                     : 0.0f;
                            ASSERT_EQ(w[((block * taps + t) * p.Cg + ch) * 16 + j], want)
                                << g << " " << b << " " << j << " " << t << " " << ch;
                        }
                    }
                }
            }
        }
    }
}

// The plan is kept while the shapes stay and remade for a new batch; the split is
// one job on one thread, 4 per thread above that, never more than the work items.
TEST_P(IndirectCoreTest, PlansOncePerShapeAndSplitsFourJobsPerThread) {
    const ConvCase c = cube(1, 1, 2, 4, {5, 5, 5}, {3, 3, 3}, 1, 1, 1);
    {
        const auto instance = std::make_shared<NodraInstance>(8);
        std::shared_ptr<IndirectConvolutionND> conv = make(c, instance);
        runAndCheck(*conv, c, 1, true, noActivation(), {}, instance, "first");
        runAndCheck(*conv, c, 2, true, noActivation(), {}, instance, "same dims");
        EXPECT_EQ(conv->getPlanCount(), 1u);
        ConvCase batch2 = c;
        batch2.input[0] = 2;
        runAndCheck(*conv, batch2, 3, true, noActivation(), {}, instance, "batch 2");
        EXPECT_EQ(conv->getPlanCount(), 2u);
        EXPECT_EQ(conv->jobCount(), 16);  // 2 images x 8 tiles
    }
    struct Split {
        int threads;
        ConvCase c;
        int32_t jobs;
    };
    // 100 items: 4 groups x 25 tiles of a 4 x 20 x 20 output; 10 items: 10 tiles.
    const Split splits[] = {
        {1, cube(1, 4, 1, 1, {4, 20, 20}, {3, 3, 3}, 1, 1, 1), 1},
        {8, cube(1, 4, 1, 1, {4, 20, 20}, {3, 3, 3}, 1, 1, 1), 32},
        {4, cube(1, 1, 1, 1, {4, 4, 40}, {3, 3, 3}, 1, 1, 1), 10},
    };
    for (const Split& s : splits) {
        const auto instance = std::make_shared<NodraInstance>(s.threads);
        std::shared_ptr<IndirectConvolutionND> conv = make(s.c, instance);
        runAndCheck(*conv, s.c, 5, true, noActivation(), {}, instance, "split");
        EXPECT_EQ(conv->jobCount(), s.jobs) << s.threads << " threads " << s.c.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, IndirectCoreTest,
                         ::testing::ValuesIn(tableLevels(IndirectConvolutionND::kernelTable())),
                         levelParamName);

// The portable and SSE2 cores round each product and sum alike: the same bits.
TEST(IndirectCores, PortableAndSse2GiveTheSameBits) {
    if (!levelRunsHere(IsaLevel::SSE2) || !levelRunsHere(IsaLevel::NOSIMD)) {
        GTEST_SKIP() << notRunHere(IsaLevel::SSE2);
    }
    uint32_t seed = 900;
    for (const ConvCase& c : cases()) {
        // One and eight threads on each core: the four outputs share their bits.
        std::vector<float> outputs[4];
        int i = 0;
        for (IsaLevel level : {IsaLevel::NOSIMD, IsaLevel::SSE2}) {
            runOnThreads(
                [&](const std::shared_ptr<NodraInstance>& instance) {
                    std::shared_ptr<IndirectConvolutionND> conv = makeCore(level);
                    conv->init(kernelContextOf(instance), c.r(), c.kernel.data(), c.strides.data(),
                               c.padsBegin.data(), c.dilations.data(), c.group, c.M, c.cg());
                    return conv;
                },
                c, seed, outputs[i], outputs[i + 1]);
            i += 2;
        }
        ++seed;
        for (int k = 1; k < 4; ++k) {
            EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[k].data(),
                                  outputs[0].size() * sizeof(float)),
                      0)
                << k << " " << c.describe();
        }
    }
}

// Selection: three or more axes and 27 taps or more, float32 only.
TEST(IndirectSelection, TakesThreeAxesAndTwentySevenTaps) {
    struct Case {
        std::vector<int32_t> kernel;
        int32_t datatype;
        bool taken;
    };
    const Case rows[] = {
        {{9, 9}, 1, false},     {{3, 3, 3}, 1, true},  {{1, 1, 27}, 1, true},
        {{3, 3, 2}, 1, false},  {{2, 2, 2}, 1, false}, {{3, 3, 3, 3}, 1, true},
        {{3, 3, 3}, 10, false},
    };
    for (const Case& row : rows) {
        const size_t r = row.kernel.size();
        const std::vector<int32_t> ones = same(r, 1), zeros = same(r, 0);
        std::vector<int32_t> input = {1, 2};
        for (size_t d = 0; d < r; ++d) input.push_back(30);
        EXPECT_EQ(IndirectConvolutionND::isSupported(
                      {}, row.datatype, static_cast<int32_t>(r), row.kernel.data(), ones.data(),
                      zeros.data(), zeros.data(), ones.data(), 1, 4, 2, shapeOf(input)),
                  row.taken)
            << row.kernel.size() << " axes, type " << row.datatype;
    }
    const std::vector<int32_t> k = {3, 3, 3}, ones = same(3, 1), zeros = same(3, 0);
    EXPECT_FALSE(IndirectConvolutionND::create({}, 10, 3, k.data(), ones.data(), zeros.data(),
                                               ones.data(), 1, 4, 2));
    // More work items than int32 counts: 2^30 images of 64 groups of one tile.
    EXPECT_FALSE(IndirectConvolutionND::isSupported({}, 1, 3, k.data(), ones.data(), zeros.data(),
                                                    zeros.data(), ones.data(), 64, 64, 2,
                                                    shapeOf({int32_t{1} << 30, 128, 3, 3, 3})));
}

}  // namespace
}  // namespace conv_indirect_test
}  // namespace nodra::test
