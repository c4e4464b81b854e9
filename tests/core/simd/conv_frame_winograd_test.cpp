// The frame Winograd convolution at each level of its table: kd x 3 x 3 kernels over
// the frames of 3-D inputs against the double reference, on one and eight threads.
#include "core/simd/conv_frame_winograd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_frame_winograd_test {
namespace {

using core::simd::FrameWinograd;
using core::simd::IsaLevel;

// Input [N, Cg, D, H, W] to M channels, kernel kd x 3 x 3, frame stride sd, pads
// given per axis (begin, end).
ConvCase frames(int32_t N, int32_t Cg, int32_t M, std::initializer_list<int32_t> in, int32_t kd,
                int32_t sd, std::initializer_list<int32_t> begin,
                std::initializer_list<int32_t> end) {
    std::vector<int32_t> input = {N, Cg};
    input.insert(input.end(), in.begin(), in.end());
    return ConvCase{
        std::move(input),          M,        1, {kd, 3, 3}, {sd, 1, 1}, std::vector<int32_t>(begin),
        std::vector<int32_t>(end), {1, 1, 1}};
}

// Winograd channels (kd x Cg) below and above 16, so that the AVX2 and AVX-512
// Winograd cores take 2x2 and 4x4 tiles; planes of whole and partial tiles; frame
// kernels of 1, 2, 3 and 5 taps, frame strides 1 and 2; depth pads at both ends,
// uneven ones and one past a whole kernel (output frames that read only padding);
// uneven pads over the rows and columns; batches 1 and 2; output channels around
// the Winograd block of 16.
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = {
        frames(1, 6, 20, {4, 14, 14}, 3, 1, {1, 1, 1}, {1, 1, 1}),
        frames(2, 2, 5, {5, 9, 9}, 3, 1, {1, 1, 1}, {1, 1, 1}),
        frames(1, 16, 8, {3, 16, 16}, 1, 1, {0, 1, 1}, {0, 1, 1}),
        frames(1, 8, 17, {7, 10, 12}, 2, 2, {1, 0, 1}, {1, 1, 0}),
        frames(1, 4, 3, {3, 11, 13}, 5, 1, {2, 1, 1}, {2, 1, 1}),
        frames(1, 3, 16, {2, 8, 8}, 3, 1, {3, 1, 1}, {3, 1, 1}),
        frames(2, 9, 33, {6, 20, 18}, 3, 2, {1, 1, 1}, {0, 1, 1}),
    };
    return all;
}

class FrameWinogradTest : public ::testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        if (!rowRunsHere(FrameWinograd::kernelTable(), GetParam())) {
            GTEST_SKIP() << notRunHere(GetParam());
        }
    }
    std::shared_ptr<FrameWinograd> make(const ConvCase& c,
                                        const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<FrameWinograd> conv =
            tableFactory(FrameWinograd::kernelTable(), GetParam())(1);
        conv->init(kernelContextOf(instance), c.kernel.data(), c.strides.data(), c.padsBegin.data(),
                   c.M, c.cg());
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

// Each case with and without bias, with Relu and Clip, on one thread and on eight;
// an addend is left to the layer.
TEST_P(FrameWinogradTest, MatchesTheReference) {
    uint32_t seed = 40;
    for (int threads : {1, 8}) {
        const auto instance = std::make_shared<NodraInstance>(threads);
        const std::string where = std::to_string(threads) + " threads";
        for (const ConvCase& c : cases()) {
            runAndCheck(*make(c, instance), c, seed++, true, noActivation(), {}, instance,
                        "bias, " + where);
            runAndCheck(*make(c, instance), c, seed++, false, reluActivation(), {}, instance,
                        "Relu, " + where);
            runAndCheck(*make(c, instance), c, seed++, true, clipActivation(), {}, instance,
                        "Clip, " + where);
            EXPECT_FALSE(runAndCheck(*make(c, instance), c, seed++, true, noActivation(),
                                     c.outputDims(), instance, "addend, " + where));
        }
    }
}

TEST_P(FrameWinogradTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 300, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

// The frame copy is made once per shape: a second compute of other input values
// (the padding frames untouched since the plan) and then a new batch and depth.
TEST_P(FrameWinogradTest, KeepsItsPlanWhileTheShapesStay) {
    const auto instance = std::make_shared<NodraInstance>(8);
    ConvCase c = frames(1, 6, 8, {4, 10, 10}, 3, 1, {2, 1, 1}, {1, 1, 1});
    std::shared_ptr<FrameWinograd> conv = make(c, instance);
    runAndCheck(*conv, c, 1, true, reluActivation(), {}, instance, "first");
    runAndCheck(*conv, c, 2, true, reluActivation(), {}, instance, "same shapes");
    EXPECT_EQ(conv->getPlanCount(), 1u);
    c.input[0] = 2;
    c.input[2] = 6;
    runAndCheck(*conv, c, 3, true, reluActivation(), {}, instance, "batch 2, 6 frames");
    EXPECT_EQ(conv->getPlanCount(), 2u);
}

TEST_P(FrameWinogradTest, RefusesPReluAndOtherGeometries) {
    const ConvCase c = cases()[0];
    const auto instance = std::make_shared<NodraInstance>(1);
    const FusedActivation act = preluActivation({c.M, 1, 1, 1}, c.outputDims(), 3);
    EXPECT_THROW(runAndCheck(*make(c, instance), c, 1, true, act, {}, instance, "PRelu"),
                 util::exceptions::NodraUnsupportLayer);
    struct Geometry {
        std::vector<int32_t> kernel, strides, pads;
    };
    const Geometry refused[] = {
        {{3, 5, 3}, {1, 1, 1}, {1, 1, 1}},
        {{3, 3, 3}, {1, 2, 1}, {1, 1, 1}},
        {{0, 3, 3}, {1, 1, 1}, {1, 1, 1}},
        {{3, 3, 3}, {1, 1, 1}, {-1, 1, 1}},
    };
    for (const Geometry& g : refused) {
        std::shared_ptr<FrameWinograd> conv =
            tableFactory(FrameWinograd::kernelTable(), GetParam())(1);
        EXPECT_THROW(conv->init(kernelContextOf(instance), g.kernel.data(), g.strides.data(),
                                g.pads.data(), 4, 2),
                     util::exceptions::NodraInvalidLayer);
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, FrameWinogradTest,
                         ::testing::ValuesIn(tableLevels(FrameWinograd::kernelTable())),
                         levelParamName);

// Selection: one group, kd x 3 x 3, strides 1 on the planes, no dilation, float32.
TEST(FrameWinogradSelection, TakesFrameKernelsOfThreeByThree) {
    struct Case {
        std::vector<int32_t> kernel, strides, dilations;
        int32_t group, datatype;
        bool taken;
    };
    const Case rows[] = {
        {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 1, 1, true},
        {{5, 3, 3}, {2, 1, 1}, {1, 1, 1}, 1, 1, true},
        {{3, 3, 3}, {1, 1, 2}, {1, 1, 1}, 1, 1, false},
        {{3, 3, 3}, {1, 1, 1}, {2, 1, 1}, 1, 1, false},
        {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 2, 1, false},
        {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}, 1, 10, false},
        {{3, 3}, {1, 1}, {1, 1}, 1, 1, false},
    };
    for (const Case& row : rows) {
        EXPECT_EQ(FrameWinograd::isSupported(
                      {}, row.datatype, static_cast<int32_t>(row.kernel.size()), row.kernel.data(),
                      row.strides.data(), row.dilations.data(), row.group, 4),
                  row.taken)
            << row.kernel[0] << " frame taps, group " << row.group << ", type " << row.datatype;
    }
    const int32_t k[3] = {3, 3, 3}, ones[3] = {1, 1, 1};
    EXPECT_FALSE(FrameWinograd::create({}, 10, k, ones, ones, 4, 2));
}

}  // namespace
}  // namespace conv_frame_winograd_test
}  // namespace nodra::test
