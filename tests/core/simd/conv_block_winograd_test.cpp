// The block Winograd convolution at each level of its table: kernels above 3x3 as
// 3x3 blocks over shifted copies of the input, against the double reference, on
// one and eight threads.
#include "core/simd/conv_block_winograd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "core/simd/conv_winograd.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_block_winograd_test {
namespace {

using core::simd::BlockWinograd;
using core::simd::IsaLevel;
using core::simd::Winograd;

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

// The stacked input made explicitly ([N][block][Cg] planes of (outH + 2) x (outW + 2),
// zeros outside the input) and the stacked weights, run by the Winograd object of
// the same level without padding: the blocks read in place give its bits, and so do
// the copies. Cases on both sides of the rule (readsInPlace): maps of whole tiles,
// copies reaching the input's end, 7x7 and uneven pads whose tiles overhang the
// copies (copies), an input wider than the copies reach on one axis only.
TEST_P(BlockWinogradTest, GivesTheBitsOfTheWinogradOverItsCopies) {
    using core::ConstTensor;
    using core::Tensor;
    std::vector<ConvCase> all = cases();
    all.push_back(blocks(1, 16, 24, 13, 11, 7, 7, {3, 3}, {3, 3}));
    all.push_back(blocks(2, 9, 18, 14, 13, 5, 5, {2, 1}, {0, 1}));
    all.push_back(blocks(1, 20, 16, 16, 17, 7, 5, {3, 2}, {3, 0}));
    uint32_t seed = 900;
    for (int threads : {1, 8}) {
        const auto instance = std::make_shared<NodraInstance>(threads);
        const core::KernelContext context = kernelContextOf(instance);
        for (const ConvCase& c : all) {
            const int32_t kh = c.kernel[0], kw = c.kernel[1];
            const int32_t bh = BlockWinograd::blocksOf(kh), bw = BlockWinograd::blocksOf(kw);
            const std::vector<int32_t> out = c.outputDims();
            const int64_t n = c.input[0], cg = c.cg(), h = c.input[2], w = c.input[3];
            const int64_t rows = out[2] + 2, cols = out[3] + 2, blocks = bh * bw;
            ConvData data(c, seed++);
            std::vector<int32_t> biasDims(c.input.size(), 1);
            biasDims[1] = c.M;
            std::shared_ptr<BlockWinograd> conv = make(c, instance);
            conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
            conv->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
            conv->setActivation(reluActivation().activation);
            conv->compute(Tensor(data.output.data(), shapeOf(out), 1, context),
                          ConstTensor(data.input.data(), shapeOf(c.input), 1, context));

            std::vector<float> copies(static_cast<size_t>(n * blocks * cg * rows * cols), 0.0f);
            std::vector<float> stacked(static_cast<size_t>(c.M * blocks * cg * 9), 0.0f);
            for (int64_t i = 0; i < n; ++i) {
                for (int64_t b = 0; b < blocks; ++b) {
                    for (int64_t ch = 0; ch < cg; ++ch) {
                        float* dst = copies.data() + ((i * blocks + b) * cg + ch) * rows * cols;
                        const float* src = data.input.data() + (i * cg + ch) * h * w;
                        for (int64_t r = 0; r < rows; ++r) {
                            for (int64_t q = 0; q < cols; ++q) {
                                const int64_t y = r + b / bw * 3 - c.padsBegin[0];
                                const int64_t x = q + b % bw * 3 - c.padsBegin[1];
                                if (y >= 0 && y < h && x >= 0 && x < w) {
                                    dst[r * cols + q] = src[y * w + x];
                                }
                            }
                        }
                    }
                }
            }
            for (int64_t m = 0; m < c.M; ++m) {
                for (int64_t ch = 0; ch < cg; ++ch) {
                    for (int32_t u = 0; u < kh; ++u) {
                        for (int32_t v = 0; v < kw; ++v) {
                            const int64_t b = u / 3 * bw + v / 3;
                            stacked[static_cast<size_t>(((m * blocks + b) * cg + ch) * 9 +
                                                        u % 3 * 3 + v % 3)] =
                                data.weights[static_cast<size_t>(((m * cg + ch) * kh + u) * kw +
                                                                 v)];
                        }
                    }
                }
            }
            std::shared_ptr<Winograd> winograd =
                tableFactory(Winograd::kernelTable(), GetParam())(1);
            winograd->init(context, 0, 0, 1, c.M, static_cast<int32_t>(blocks * cg));
            const int64_t channels = blocks * cg;
            winograd->setWeights(ConstTensor(
                stacked.data(), core::Shape(std::vector<int64_t>{c.M, channels, 3, 3}), 1, {}));
            winograd->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
            winograd->setActivation(reluActivation().activation);
            std::vector<float> expected(data.output.size(), std::nanf(""));
            winograd->compute(
                Tensor(expected.data(), shapeOf(out), 1, context),
                ConstTensor(copies.data(),
                            core::Shape(std::vector<int64_t>{n, channels, rows, cols}), 1,
                            context));
            EXPECT_EQ(
                std::memcmp(expected.data(), data.output.data(), expected.size() * sizeof(float)),
                0)
                << c.describe() << " on " << threads << " threads, "
                << (BlockWinograd::readsInPlace(c.padsBegin[0], c.padsBegin[1], h, w, out[2],
                                                out[3])
                        ? "in place"
                        : "copies");
        }
    }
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

// The stacked blocks are read in place when on each axis the map is whole tiles of 4
// or the copies (outH + 2 from row -padTop) reach the input's end.
TEST(BlockWinogradSelection, ReadsInPlaceWhereTheCopiesHoldOnlyTheInput) {
    struct Case {
        const char* what;
        int64_t padTop, padLeft, h, w, outH, outW;
        bool inPlace;
    };
    const Case rows[] = {
        {"5x5 same, 56 x 56", 2, 2, 56, 56, 56, 56, true},
        {"5x5 same, 14 x 14 (overhanging tiles, copies to the end)", 2, 2, 14, 14, 14, 14, true},
        {"7x7 same, 28 x 28 (whole tiles)", 3, 3, 28, 28, 28, 28, true},
        {"7x7 same, 13 x 13 (rows and columns overhang)", 3, 3, 13, 13, 13, 13, false},
        {"7x5 pads (3, 2) / (3, 0), 16 x 17: columns overhang", 3, 2, 16, 17, 16, 15, false},
        {"7x5 same, 15 x 12: rows overhang", 3, 2, 15, 12, 15, 12, false},
        {"5x5 no pad, 14 x 18 to 10 x 14", 0, 0, 14, 18, 10, 14, false},
        {"6x6 no pad, 16 x 16 to 11 x 11", 0, 0, 16, 16, 11, 11, false},
        {"6x6 no pad, 17 x 17 to 12 x 12 (whole tiles)", 0, 0, 17, 17, 12, 12, true},
    };
    for (const Case& row : rows) {
        EXPECT_EQ(
            BlockWinograd::readsInPlace(row.padTop, row.padLeft, row.h, row.w, row.outH, row.outW),
            row.inPlace)
            << row.what;
    }
}

}  // namespace
}  // namespace conv_block_winograd_test
}  // namespace nodra::test
