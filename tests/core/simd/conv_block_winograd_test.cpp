// The block Winograd convolution at each level of its table: kernels above 3x3 as
// 3x3 blocks over shifted copies of the input, against the double reference, on
// one and eight threads.
#include "core/simd/conv_block_winograd.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_block_winograd_test {
namespace {

using core::simd::BlockWinograd;
using core::simd::IsaLevel;

// Input [N, Cg, H, W] to M channels, kernel kh x kw at stride 1, pads (top, left)
// and (bottom, right).
ConvCase blocks(int32_t N, int32_t Cg, int32_t M, int32_t H, int32_t W, int32_t kh, int32_t kw,
                std::initializer_list<int32_t> begin, std::initializer_list<int32_t> end) {
    return ConvCase{{N, Cg, H, W},
                    M,
                    1,
                    {kh, kw},
                    {1, 1},
                    std::vector<int32_t>(begin),
                    std::vector<int32_t>(end),
                    {1, 1}};
}

// 5x5 (2 x 2 blocks, the last row and column of blocks partly past the kernel),
// 7x7 (3 x 3), 4x4, 5x3 and 1x7 (blocks of one side only), 6x6 (whole blocks);
// same, uneven and no padding, pads past a whole block (copies that read padding
// only on some rows); stacked channels below and above 16 (the 2x2 and 4x4 tiles of
// the AVX2 and AVX-512 Winograd cores); maps of partial tiles; batches 1 and 2;
// output channels around the Winograd block of 16; maps of one and two output rows
// (fewer rows than threads), three images.
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = {
        blocks(1, 4, 20, 17, 15, 5, 5, {2, 2}, {2, 2}),
        blocks(2, 3, 5, 12, 12, 7, 7, {3, 3}, {3, 3}),
        blocks(1, 2, 8, 14, 18, 4, 4, {1, 2}, {2, 1}),
        blocks(1, 5, 17, 11, 13, 5, 3, {2, 1}, {2, 1}),
        blocks(1, 6, 3, 9, 20, 1, 7, {0, 3}, {0, 3}),
        blocks(2, 8, 16, 16, 16, 6, 6, {0, 0}, {0, 0}),
        blocks(1, 32, 33, 28, 28, 5, 5, {2, 2}, {2, 2}),
        blocks(1, 3, 4, 6, 7, 5, 5, {6, 4}, {4, 6}),
        blocks(1, 6, 3, 1, 20, 1, 7, {0, 3}, {0, 3}),
        blocks(3, 5, 7, 2, 9, 5, 5, {2, 2}, {1, 2}),
    };
    return all;
}

class BlockWinogradTest : public ::testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        if (!rowRunsHere(BlockWinograd::kernelTable(), GetParam())) {
            GTEST_SKIP() << notRunHere(GetParam());
        }
    }
    std::shared_ptr<BlockWinograd> make(const ConvCase& c,
                                        const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<BlockWinograd> conv =
            tableFactory(BlockWinograd::kernelTable(), GetParam())(1);
        conv->init(kernelContextOf(instance), c.kernel[0], c.kernel[1], c.padsBegin[0],
                   c.padsBegin[1], c.M, c.cg());
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

// Each case with and without bias, with Relu, PRelu per channel and an addend of
// the output's shape (added before the activation), on one thread and on eight.
TEST_P(BlockWinogradTest, MatchesTheReference) {
    uint32_t seed = 70;
    for (int threads : {1, 8}) {
        const auto instance = std::make_shared<NodraInstance>(threads);
        const std::string where = std::to_string(threads) + " threads";
        for (const ConvCase& c : cases()) {
            const std::vector<int32_t> out = c.outputDims();
            runAndCheck(*make(c, instance), c, seed++, true, noActivation(), {}, instance,
                        "bias, " + where);
            runAndCheck(*make(c, instance), c, seed++, false, reluActivation(), {}, instance,
                        "Relu, " + where);
            runAndCheck(*make(c, instance), c, seed++, true,
                        preluActivation({1, c.M, 1, 1}, out, 5), {}, instance, "PRelu, " + where);
            EXPECT_TRUE(runAndCheck(*make(c, instance), c, seed++, true, reluActivation(), out,
                                    instance, "addend, " + where));
        }
    }
}

TEST_P(BlockWinogradTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 500, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

// The plan is kept while the shapes stay and remade for a new batch and map.
TEST_P(BlockWinogradTest, KeepsItsPlanWhileTheShapesStay) {
    const auto instance = std::make_shared<NodraInstance>(8);
    ConvCase c = blocks(1, 4, 8, 10, 10, 5, 5, {2, 2}, {2, 2});
    std::shared_ptr<BlockWinograd> conv = make(c, instance);
    runAndCheck(*conv, c, 1, true, reluActivation(), {}, instance, "first");
    runAndCheck(*conv, c, 2, true, reluActivation(), {}, instance, "same shapes");
    EXPECT_EQ(conv->getPlanCount(), 1u);
    c.input = {2, 4, 13, 9};
    runAndCheck(*conv, c, 3, true, reluActivation(), {}, instance, "batch 2, 13 x 9");
    EXPECT_EQ(conv->getPlanCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cores, BlockWinogradTest,
                         ::testing::ValuesIn(tableLevels(BlockWinograd::kernelTable())),
                         levelParamName);

// Kernels above 3x3 on some side, one group, strides 1, float32; init refuses the
// rest and negative pads.
TEST(BlockWinogradSelection, TakesKernelsAboveThreeByThree) {
    struct Case {
        int32_t kh, kw, sh, group, datatype;
        bool taken;
    };
    const Case rows[] = {
        {5, 5, 1, 1, 1, true},  {4, 1, 1, 1, 1, true},  {3, 3, 1, 1, 1, false},
        {5, 5, 2, 1, 1, false}, {5, 5, 1, 2, 1, false}, {5, 5, 1, 1, 10, false},
    };
    for (const Case& row : rows) {
        EXPECT_EQ(
            BlockWinograd::isSupported({}, row.datatype, row.kh, row.kw, row.sh, 1, row.group, 4),
            row.taken)
            << row.kh << "x" << row.kw << " stride " << row.sh << " group " << row.group << " type "
            << row.datatype;
    }
    EXPECT_FALSE(BlockWinograd::create({}, 10, 5, 5, 2, 2, 4, 2));
    for (IsaLevel level : tableLevels(BlockWinograd::kernelTable())) {
        if (!rowRunsHere(BlockWinograd::kernelTable(), level)) continue;
        std::shared_ptr<BlockWinograd> conv = tableFactory(BlockWinograd::kernelTable(), level)(1);
        EXPECT_THROW(conv->init({}, 3, 3, 1, 1, 4, 2), util::exceptions::NodraInvalidLayer);
        EXPECT_THROW(conv->init({}, 5, 5, -1, 2, 4, 2), util::exceptions::NodraInvalidLayer);
    }
}

}  // namespace
}  // namespace conv_block_winograd_test
}  // namespace nodra::test
