#include "core/simd/conv_single.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_single_test {
namespace {

using core::simd::Convolution;
using core::simd::IsaLevel;
using core::simd::SingleND;

// The core of one row of the family table.
std::shared_ptr<SingleND> makeCore(IsaLevel level) {
    return tableFactory(SingleND::kernelTable(), level)(1);
}

ConvCase single(std::initializer_list<int32_t> in, int32_t M) {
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

// Batches and output channel counts around the block of 16 (and the SSE2 width 8),
// and squeeze-excite sizes whose weights alone give one image several jobs; block
// counts that take the AVX2 and AVX-512 groups of 4, 2 and 1 blocks in every mix (7
// blocks: 4, 2, 1; 61: fifteen 4s and a 1), groups that stop at an image's end.
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = {
        single({1, 5, 1, 1}, 3),     single({3, 7, 1, 1}, 20),    single({5, 64, 1, 1}, 33),
        single({2, 1, 1}, 16),       single({7, 130}, 17),        single({4, 300, 1, 1, 1}, 50),
        single({1, 2048, 1, 1}, 9),  single({9, 40, 1, 1}, 1),    single({1, 480, 1, 1}, 120),
        single({1, 240, 1, 1}, 963), single({2, 675, 1, 1}, 168), single({3, 24, 1, 1}, 100),
    };
    return all;
}

class SingleCoreTest : public ConvCoreLevelTest<SingleND> {
protected:
    std::shared_ptr<Convolution> make(const ConvCase& c,
                                      const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<SingleND> conv = makeCore(GetParam());
        conv->init(kernelContextOf(instance), c.M, c.input[1]);
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

TEST_P(SingleCoreTest, MatchesTheReference) {
    uint32_t seed = 10;
    for (const ConvCase& c : cases()) {
        for (bool bias : {true, false}) {
            runAndCheck(*make(c, instance_), c, seed++, bias, noActivation(), {}, instance_,
                        bias ? "bias" : "no bias");
        }
        runAndCheck(*make(c, instance_), c, seed++, true, reluActivation(), {}, instance_,
                    "Relu");
    }
}

// The addend is added first, then the activation applies to the sum (and the
// object says so).
TEST_P(SingleCoreTest, ActivationAppliesToTheSumWithTheAddend) {
    uint32_t seed = 50;
    for (const ConvCase& c : cases()) {
        const std::vector<int32_t> out = c.outputDims();
        std::vector<int32_t> oneRow = out;
        oneRow[0] = 1;
        // Both addends on the same data (one reference), each its own values.
        const uint32_t dataSeed = seed;
        for (const auto& dims : {out, oneRow}) {
            ConvData data(c, dataSeed);
            std::shared_ptr<Convolution> conv = make(c, instance_);
            GuardedFloats addend(countOf(dims));
            std::mt19937 gen(seed++);
            fillRandom(addend.data(), addend.size(), gen);
            conv->setWeights(core::ConstTensor(data.weights.data(),
                                                          shapeOf(c.weightDims()), 1, {}));
            const FusedActivation relu = reluActivation();
            conv->setActivation(relu.activation);
            EXPECT_TRUE(conv->addsAddendBeforeActivation());
            ASSERT_TRUE(conv->prepare(
                core::ConstTensor(addend.data(), shapeOf(dims), 1, {}), shapeOf(out)));
            conv->compute(
                core::Tensor(data.output.data(), shapeOf(out), 1, kernelContextOf(instance_)),
                core::ConstTensor(data.input.data(), shapeOf(c.input), 1,
                                  kernelContextOf(instance_)));
            const float* add = addend.data();
            expectMatches(
                data.output.data(),
                referenceConvolution(c, data.input.data(), data.weights.data(), nullptr),
                static_cast<size_t>(c.input[1]),
                [&](double v, size_t i) {
                    const double sum = v + add[broadcastIndex(dims, out, i)];
                    return sum > 0.0 ? sum : 0.0;
                },
                "addend " + c.describe());
        }
    }
}

TEST_P(SingleCoreTest, PReluIsRefused) {
    const ConvCase c = cases()[0];
    const FusedActivation act = preluActivation({c.M, 1, 1}, c.outputDims(), 3);
    EXPECT_THROW(runAndCheck(*make(c, instance_), c, 1, true, act, {}, instance_, "PRelu"),
                 util::exceptions::NodraUnsupportLayer);
}

TEST_P(SingleCoreTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 300, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

// Each output is one chain over its inputs in ascending order from its bias: a fused
// multiply-add a step at the levels that have one (AVX2, AVX-512), a multiply then
// an add below them, whatever number of blocks a level runs side by side; on one
// and on eight threads.
TEST_P(SingleCoreTest, EachOutputIsOneChainOverItsInputsFromItsBias) {
    const bool fused = GetParam() == IsaLevel::AVX2 || GetParam() == IsaLevel::AVX512;
    uint32_t seed = 400;
    for (const ConvCase& c : cases()) {
        std::vector<float> one, many;
        runOnThreads([&](const std::shared_ptr<NodraInstance>& inst) { return make(c, inst); }, c,
                     seed, one, many);
        const ConvData data(c, seed++);
        const int32_t images = c.input[0], cin = c.input[1];
        std::vector<float> expected(static_cast<size_t>(images) * c.M);
        for (int32_t n = 0; n < images; ++n) {
            for (int32_t o = 0; o < c.M; ++o) {
                float a = data.bias[o];
                for (int32_t k = 0; k < cin; ++k) {
                    const float w = data.weights[static_cast<size_t>(o) * cin + k];
                    const float x = data.input[static_cast<size_t>(n) * cin + k];
                    a = fused ? std::fma(w, x, a) : a + w * x;
                }
                expected[static_cast<size_t>(n) * c.M + o] = a;
            }
        }
        ASSERT_EQ(one.size(), expected.size()) << c.describe();
        EXPECT_EQ(std::memcmp(one.data(), expected.data(), one.size() * sizeof(float)), 0)
            << "one thread " << c.describe();
        EXPECT_EQ(std::memcmp(many.data(), expected.data(), many.size() * sizeof(float)), 0)
            << "eight threads " << c.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, SingleCoreTest,
                         ::testing::ValuesIn(tableLevels(SingleND::kernelTable())),
                         levelParamName);

}  // namespace
}  // namespace conv_single_test
}  // namespace nodra::test
