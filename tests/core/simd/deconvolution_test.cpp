#include "core/simd/deconvolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "runtime/nodra_instance.h"
#include "support/kernel_table.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {
namespace deconvolution_test {
namespace {

using core::ConstTensor;
using core::Tensor;
using util::exceptions::NodraInternalLogicError;

constexpr int32_t kFloat = util::kDatatypeFloat32;

// One transposed convolution: per spatial axis kernel, stride, pads and the input
// extent; the output extent is s (in - 1) + outPad + k - padBegin - padEnd.
struct DeconvCase {
    const char* name;
    std::vector<int32_t> kernel, stride, padBegin, padEnd, outPad, in;
    int32_t batch, inChannels, outPerGroup, group;
    bool bias;
};

std::vector<int32_t> outExtents(const DeconvCase& c) {
    std::vector<int32_t> out;
    for (size_t i = 0; i < c.in.size(); ++i) {
        out.push_back(c.stride[i] * (c.in[i] - 1) + c.outPad[i] + c.kernel[i] - c.padBegin[i] -
                      c.padEnd[i]);
    }
    return out;
}

std::vector<uint32_t> fullDims(int32_t n, int32_t c, const std::vector<int32_t>& spatial) {
    std::vector<uint32_t> dims = {static_cast<uint32_t>(n), static_cast<uint32_t>(c)};
    for (int32_t v : spatial) dims.push_back(static_cast<uint32_t>(v));
    return dims;
}

uint64_t product(const std::vector<int32_t>& v) {
    uint64_t p = 1;
    for (int32_t x : v) p *= static_cast<uint64_t>(x);
    return p;
}

std::vector<float> randomFloats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

struct Problem {
    DeconvCase c;
    std::vector<int32_t> out;
    std::vector<float> x, w, b;
};

Problem makeProblem(const DeconvCase& c, uint32_t seed) {
    Problem p{c, outExtents(c), {}, {}, {}};
    p.x = randomFloats(uint64_t(c.batch) * c.inChannels * product(c.in), seed);
    p.w = randomFloats(uint64_t(c.inChannels) * c.outPerGroup * product(c.kernel), seed + 1);
    if (c.bias) p.b = randomFloats(uint64_t(c.group) * c.outPerGroup, seed + 2);
    return p;
}

// The transposed convolution in double by scattering every input-kernel product
// (output = input * stride + kernel position - pad at the beginning), with the sum
// of the products' magnitudes for the error bound.
struct Reference {
    std::vector<double> value, magnitude;
};

Reference reference(const Problem& p) {
    const DeconvCase& c = p.c;
    const auto d = static_cast<int32_t>(c.in.size());
    const int32_t outChannels = c.group * c.outPerGroup;
    const int32_t cg = c.inChannels / c.group;
    const uint64_t inVolume = product(c.in), outVolume = product(p.out);
    const uint64_t kVolume = product(c.kernel);
    Reference r;
    r.value.assign(uint64_t(c.batch) * outChannels * outVolume, 0.0);
    r.magnitude.assign(r.value.size(), 0.0);
    std::vector<int32_t> at(d), k(d);
    for (int32_t n = 0; n < c.batch; ++n) {
        for (int32_t co = 0; co < outChannels; ++co) {
            double* value = &r.value[(uint64_t(n) * outChannels + co) * outVolume];
            double* magnitude = &r.magnitude[(uint64_t(n) * outChannels + co) * outVolume];
            if (c.bias) {
                for (uint64_t o = 0; o < outVolume; ++o) value[o] = p.b[co];
            }
            const int32_t g = co / c.outPerGroup, m = co % c.outPerGroup;
            for (int32_t ci = g * cg; ci < (g + 1) * cg; ++ci) {
                const float* x = &p.x[(uint64_t(n) * c.inChannels + ci) * inVolume];
                const float* w = &p.w[(uint64_t(ci) * c.outPerGroup + m) * kVolume];
                for (uint64_t i = 0; i < inVolume; ++i) {
                    for (uint64_t kk = 0; kk < kVolume; ++kk) {
                        uint64_t restI = i, restK = kk, offset = 0, scale = 1;
                        bool inside = true;
                        for (int32_t a = d - 1; a >= 0; --a) {
                            const int64_t ia = restI % c.in[a], ka = restK % c.kernel[a];
                            restI /= c.in[a];
                            restK /= c.kernel[a];
                            const int64_t o = ia * c.stride[a] + ka - c.padBegin[a];
                            if (o < 0 || o >= p.out[a]) inside = false;
                            offset += o * scale;
                            scale *= p.out[a];
                        }
                        if (!inside) continue;
                        const double term = double(x[i]) * double(w[kk]);
                        value[offset] += term;
                        magnitude[offset] += std::fabs(term);
                    }
                }
            }
        }
    }
    return r;
}

// Runs the kernel into a NaN-filled output and returns it.
std::vector<float> runKernel(DeconvolutionND& kernel, const Problem& p) {
    const DeconvCase& c = p.c;
    const int32_t outChannels = c.group * c.outPerGroup;
    std::vector<float> y(uint64_t(c.batch) * outChannels * product(p.out),
                         std::numeric_limits<float>::quiet_NaN());
    Tensor output(y.data(), Shape(fullDims(c.batch, outChannels, p.out)), kFloat, {});
    const ConstTensor input(p.x.data(), Shape(fullDims(c.batch, c.inChannels, c.in)), kFloat, {});
    kernel.compute(output, input);
    return y;
}

std::shared_ptr<DeconvolutionND> makeKernel(IsaLevel level, const KernelContext& context,
                                            const Problem& p) {
    const DeconvCase& c = p.c;
    auto kernel = test::tableFactory(DeconvolutionND::kernelTable(), level)(
        context, static_cast<int32_t>(c.in.size()), c.kernel.data(), c.stride.data(),
        c.padBegin.data(), c.group, c.outPerGroup, c.inChannels);
    std::vector<uint32_t> wDims = fullDims(c.inChannels, c.outPerGroup, c.kernel);
    kernel->setup(ConstTensor(p.w.data(), Shape(wDims), kFloat, {}));
    if (c.bias) {
        const auto count = static_cast<uint32_t>(p.b.size());
        kernel->setBias(ConstTensor(p.b.data(), Shape(1, count, 1, 1), kFloat, {}));
    }
    return kernel;
}

void expectMatches(const Problem& p, const std::vector<float>& got, const std::string& what) {
    const Reference r = reference(p);
    ASSERT_EQ(got.size(), r.value.size()) << what;
    const double eps = std::ldexp(1.0, -23);
    int reported = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // Each float32 sum of at most V * Cg terms: a relative error of (terms + 2)
        // units of rounding on the magnitudes, plus the bias.
        const double terms = double(product(p.c.kernel)) * p.c.inChannels;
        const double bound = (terms + 2) * eps * (r.magnitude[i] + 1.0) + 1e-30;
        if (!(std::fabs(double(got[i]) - r.value[i]) <= bound)) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", expected "
                          << r.value[i];
            if (++reported == 5) return;
        }
    }
}

const DeconvCase kCases[] = {
    // Every (kernel, stride) pair in one, two and three spatial dimensions.
    {"d1_k3s1", {3}, {1}, {0}, {0}, {0}, {19}, 1, 3, 2, 1, true},
    {"d1_k2s3", {2}, {3}, {0}, {0}, {0}, {11}, 1, 3, 2, 1, true},
    {"d1_k3s2", {3}, {2}, {1}, {1}, {1}, {13}, 1, 3, 2, 1, true},
    {"d1_k4s2", {4}, {2}, {1}, {1}, {0}, {9}, 1, 2, 3, 1, true},
    {"d1_k7s3", {7}, {3}, {2}, {3}, {2}, {10}, 1, 2, 3, 1, true},
    {"d1_k9s4", {9}, {4}, {3}, {1}, {3}, {7}, 1, 2, 2, 1, true},
    {"d2_k3s1", {3, 3}, {1, 1}, {1, 0}, {1, 2}, {0, 0}, {6, 11}, 1, 3, 2, 1, true},
    {"d2_k2s3", {2, 2}, {3, 3}, {0, 1}, {0, 0}, {2, 1}, {5, 9}, 1, 2, 3, 1, true},
    {"d2_k3s2", {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {7, 10}, 1, 3, 2, 1, true},
    {"d2_k4s2", {4, 4}, {2, 2}, {1, 1}, {1, 1}, {0, 0}, {5, 12}, 1, 2, 3, 1, true},
    {"d2_k7s3", {7, 7}, {3, 3}, {3, 2}, {2, 3}, {1, 2}, {4, 9}, 1, 2, 2, 1, true},
    {"d2_k9s4", {9, 9}, {4, 4}, {4, 0}, {0, 4}, {3, 0}, {3, 8}, 1, 2, 2, 1, true},
    {"d3_k3s1", {3, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 2}, {0, 0, 0}, {3, 4, 9}, 1, 2, 2, 1, true},
    {"d3_k2s3", {2, 2, 2}, {3, 3, 3}, {0, 0, 1}, {1, 0, 0}, {2, 0, 1}, {3, 2, 9}, 1, 2, 2, 1, true},
    {"d3_k3s2",
     {3, 3, 3},
     {2, 2, 2},
     {1, 1, 1},
     {1, 1, 1},
     {1, 1, 1},
     {3, 3, 10},
     1,
     2,
     2,
     1,
     true},
    {"d3_k4s2", {4, 4, 4}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {2, 3, 9}, 1, 2, 2, 1, true},
    {"d3_k7s3", {7, 3, 7}, {3, 1, 3}, {2, 0, 3}, {1, 1, 2}, {0, 0, 2}, {2, 3, 5}, 1, 2, 2, 1, true},
    {"d3_k9s4", {9, 2, 9}, {4, 3, 4}, {3, 0, 4}, {4, 1, 3}, {1, 2, 3}, {2, 2, 4}, 1, 1, 2, 1, true},
    // Mixed kernels and strides per axis.
    {"d2_mixed", {5, 2}, {2, 4}, {2, 1}, {1, 0}, {1, 3}, {6, 10}, 1, 3, 2, 1, true},
    // Pads at the beginning larger than a block row: whole blocks are skipped.
    {"d2_large_pads", {4, 4}, {2, 2}, {9, 11}, {9, 11}, {0, 0}, {16, 21}, 1, 2, 2, 1, true},
    {"d1_large_pads", {3}, {1}, {20}, {3}, {0}, {40}, 1, 2, 2, 1, true},
    // Output padding with k = s = 2 on extents that are and are not multiples of 8:
    // the last position of each axis is reached by no input and holds the bias.
    {"d2_outpad_multiple_of_8", {2, 2}, {2, 2}, {0, 0}, {0, 0}, {1, 1}, {8, 16}, 1, 3, 2, 1, true},
    {"d2_outpad_odd", {2, 2}, {2, 2}, {0, 0}, {0, 0}, {1, 1}, {5, 13}, 1, 3, 2, 1, true},
    {"d1_outpad_no_bias", {2}, {2}, {0}, {0}, {1}, {13}, 1, 3, 2, 1, false},
    // Groups: two groups of several channels, and one filter per input channel.
    {"d2_two_groups", {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 1}, {5, 11}, 1, 4, 3, 2, true},
    {"d2_depthwise", {4, 4}, {2, 2}, {1, 1}, {1, 1}, {0, 0}, {6, 9}, 1, 5, 1, 5, true},
    // Few blocks for four threads: the output channels are cut into three slices, one
    // of them across the boundary of the two groups.
    {"d1_groups_sliced", {3}, {2}, {1}, {1}, {1}, {382}, 1, 4, 3, 2, true},
    {"d1_depthwise_no_bias", {3}, {1}, {1}, {1}, {0}, {17}, 1, 6, 1, 6, false},
    // Batch 3 with more blocks than jobs: jobs start and end inside images and rows.
    {"d2_batch3", {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {7, 19}, 3, 3, 2, 1, true},
    {"d2_batch3_no_bias", {4, 4}, {2, 2}, {1, 1}, {1, 1}, {0, 0}, {4, 9}, 3, 2, 2, 1, false},
    // A pad at the end below zero (output larger than the natural size): the
    // extra positions hold the bias.
    {"d2_extended_output", {3, 3}, {2, 2}, {0, 0}, {-2, -3}, {0, 0}, {4, 6}, 1, 2, 2, 1, true},
};

class DeconvolutionLevelTest : public testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        if (!test::rowRunsHere(DeconvolutionND::kernelTable(), GetParam()))
            GTEST_SKIP() << test::notRunHere(GetParam());
    }

    std::shared_ptr<NodraInstance> single_ = std::make_shared<NodraInstance>(1);
    std::shared_ptr<NodraInstance> quad_ = std::make_shared<NodraInstance>(4);
};

// Against the double reference on one thread; four threads give the same bits;
// no NaN of the prefilled output is left.
TEST_P(DeconvolutionLevelTest, MatchesReferenceOnOneAndFourThreads) {
    uint32_t seed = 7;
    for (const DeconvCase& c : kCases) {
        const Problem p = makeProblem(c, seed += 3);
        auto one = makeKernel(GetParam(), kernelContextOf(single_), p);
        auto four = makeKernel(GetParam(), kernelContextOf(quad_), p);
        const std::vector<float> y1 = runKernel(*one, p);
        expectMatches(p, y1, c.name);
        const std::vector<float> y4 = runKernel(*four, p);
        for (size_t i = 0; i < y1.size(); ++i) {
            ASSERT_EQ(std::memcmp(&y1[i], &y4[i], sizeof(float)), 0)
                << c.name << ": 1 and 4 threads differ at " << i;
        }
    }
}

// The plan is kept for equal shapes and made again for a new spatial extent;
// setup replaces the weights.
TEST_P(DeconvolutionLevelTest, PlansAgainForNewExtentsAndWeights) {
    DeconvCase c = {"replan", {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, {5, 9}, 2, 3, 2, 1, true};
    Problem p = makeProblem(c, 41);
    auto kernel = makeKernel(GetParam(), kernelContextOf(quad_), p);
    expectMatches(p, runKernel(*kernel, p), "first run");
    expectMatches(p, runKernel(*kernel, p), "same shapes again");

    c.in = {6, 17};
    Problem wider = makeProblem(c, 43);
    wider.w = p.w;
    wider.b = p.b;
    expectMatches(wider, runKernel(*kernel, wider), "new extents");

    Problem reweighted = wider;
    reweighted.w = randomFloats(p.w.size(), 47);
    kernel->setup(ConstTensor(reweighted.w.data(), Shape(fullDims(3, 2, c.kernel)), kFloat, {}));
    expectMatches(reweighted, runKernel(*kernel, reweighted), "new weights");
}

INSTANTIATE_TEST_SUITE_P(Cores, DeconvolutionLevelTest,
                         testing::ValuesIn(test::tableLevels(DeconvolutionND::kernelTable())),
                         test::levelParamName);

// The cascade picks the first admitted row: FMA where AVX2 and FMA are reported.
TEST(DeconvolutionCreateTest, PicksTheBestAdmittedCore) {
    const int32_t k[] = {3}, s[] = {2}, pad[] = {0};
    auto kernel = DeconvolutionND::create({}, 1, k, s, pad, 1, 1, 1);
    ASSERT_TRUE(kernel);
    const IsaLevel level = test::firstAdmittedLevel(DeconvolutionND::kernelTable());
    const char* expected = level == IsaLevel::FMA    ? "TdcIm2ColAVX2"
                           : level == IsaLevel::SSE2 ? "TdcIm2ColSSE2"
                                                     : "TdcIm2ColNOSIMD";
    EXPECT_STREQ(kernel->getCoreName(), expected);
}

// Parameters and operands the kernel cannot compute are refused before anything
// is read or written.
TEST(DeconvolutionCreateTest, RefusesWhatItCannotCompute) {
    const int32_t k[] = {3, 3}, s[] = {2, 2}, pad[] = {0, 0}, zero[] = {0, 2};
    EXPECT_THROW(DeconvolutionND::create({}, 0, k, s, pad, 1, 1, 1), NodraInternalLogicError);
    EXPECT_THROW(DeconvolutionND::create({}, 2, zero, s, pad, 1, 1, 1), NodraInternalLogicError);
    EXPECT_THROW(DeconvolutionND::create({}, 2, k, zero, pad, 1, 1, 1), NodraInternalLogicError);
    EXPECT_THROW(DeconvolutionND::create({}, 2, k, s, pad, 0, 1, 4), NodraInternalLogicError);
    EXPECT_THROW(DeconvolutionND::create({}, 2, k, s, pad, 3, 1, 4), NodraInternalLogicError);

    auto kernel = DeconvolutionND::create({}, 2, k, s, pad, 1, 2, 3);
    std::vector<float> x(3 * 4 * 4, 1.0f), y(2 * 9 * 9, 0.0f), w(3 * 2 * 9, 1.0f);
    Tensor output(y.data(), Shape(1, 2, 9, 9), kFloat, {});
    const ConstTensor input(x.data(), Shape(1, 3, 4, 4), kFloat, {});
    EXPECT_THROW(kernel->compute(output, input), NodraInternalLogicError);  // before setup
    EXPECT_THROW(kernel->setup(ConstTensor(w.data(), Shape(3, 2, 3, 2), kFloat, {})),
                 NodraInternalLogicError);
    kernel->setup(ConstTensor(w.data(), Shape(3, 2, 3, 3), kFloat, {}));
    const ConstTensor fewChannels(x.data(), Shape(1, 2, 4, 4), kFloat, {});
    EXPECT_THROW(kernel->compute(output, fewChannels), NodraInternalLogicError);
    const ConstTensor lowRank(x.data(), Shape(3, 4, 4), kFloat, {});
    EXPECT_THROW(kernel->compute(output, lowRank), NodraInternalLogicError);
    float oneBias = 1.0f;
    kernel->setBias(ConstTensor(&oneBias, Shape(1), kFloat, {}));
    EXPECT_THROW(kernel->compute(output, input), NodraInternalLogicError);
    for (float v : y) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace deconvolution_test
}  // namespace nodra::core::simd
