// The one-dimensional FFT convolution at every level: its packed real FFT against a
// naive double DFT, the convolution against the naive double one (bias, addends,
// fused activations, channel blocks, paddings, one and eight threads), the plans a
// new length makes, and the refusal of a positional activation.
#include "core/simd/conv_fftconv1d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/simd/conv_family_test_support.h"
#include "core/simd/conv_fftconv1d_kernels.h"
#include "support/fenced_floats.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace conv_fftconv1d_test {
namespace {

using core::ConstTensor;
using core::Tensor;
using core::simd::Convolution;
using core::simd::FftConv1D;
using core::simd::FftTables;
using core::simd::IsaLevel;

std::shared_ptr<FftConv1D> makeCore(IsaLevel level) {
    return tableFactory(FftConv1D::kernelTable(), level)(1);
}

// The level's transform and its lanes.
struct LevelFft {
    int32_t lanes;
    void (*fft)(const FftTables&, int32_t, float*);
};

LevelFft levelFft(IsaLevel level) {
    using namespace core::simd;
    switch (level) {
        case IsaLevel::AVX512:
            return {fftconv_avx512::kLanes, fftconv_avx512::realFft};
        case IsaLevel::AVX2:
            return {fftconv_avx2::kLanes, fftconv_avx2::realFft};
        case IsaLevel::SSE2:
            return {fftconv_sse2::kLanes, fftconv_sse2::realFft};
        default:
            return {fftconv_nosimd::kLanes, fftconv_nosimd::realFft};
    }
}

// A 1-D case: batch, input channels, output channels, input length, taps, pads.
ConvCase conv1d(int32_t n, int32_t cin, int32_t cout, int32_t length, int32_t k, int32_t pb,
                int32_t pe) {
    return ConvCase{{n, cin, length}, cout, 1, {k}, {1}, {pb}, {pe}, {1}};
}

// The FFT's rounding grows with the segment's energy, not with one output's terms:
// the bound of a direct sum of this many terms covers it.
size_t roundingTerms(const ConvCase& c) {
    return 4 * static_cast<size_t>(c.input[1]) * c.kernel[0] + 256;
}

class FftConvCoreTest : public ConvCoreLevelTest<FftConv1D> {
protected:
    std::shared_ptr<FftConv1D> make(const ConvCase& c,
                                    const std::shared_ptr<NodraInstance>& instance) {
        std::shared_ptr<FftConv1D> conv = makeCore(GetParam());
        conv->init(kernelContextOf(instance), c.kernel[0], c.padsBegin[0], c.M, c.input[1]);
        EXPECT_EQ(conv->getIsaLevel(), GetParam());
        return conv;
    }
};

// Packed layout: a[0] the sum, a[1] the alternating sum, then (cos, sin) pairs; the
// inverse of the forward gives N/2 times the signal; every lane is its own signal,
// whatever the other lanes hold.
TEST_P(FftConvCoreTest, RealFftMatchesTheNaiveDft) {
    const LevelFft level = levelFft(GetParam());
    const int32_t L = level.lanes;
    std::mt19937 gen(7);
    for (int32_t n = 16; n <= 4096; n *= 2) {
        std::vector<float> floats(core::simd::fftTableFloats(n));
        std::vector<int32_t> ints(core::simd::fftTableInts(n));
        const FftTables tables = core::simd::buildFftTables(n, floats.data(), ints.data());
        std::vector<float> signal(static_cast<size_t>(n) * L);
        fillRandom(signal.data(), signal.size(), gen);
        std::vector<float> data = signal;
        level.fft(tables, 1, data.data());
        // A cosine table of N entries indexed by jk mod N; above 512 points every
        // (N/256)-th bin and the last one (the naive sums at -O0 grow as N^2).
        const double pi = 3.14159265358979323846;
        std::vector<double> cosines(static_cast<size_t>(n));
        for (int32_t j = 0; j < n; ++j) cosines[j] = std::cos(2.0 * pi * j / n);
        std::vector<int32_t> bins;
        for (int32_t k = 1; k < n / 2; k += n <= 512 ? 1 : n / 256) bins.push_back(k);
        if (bins.back() != n / 2 - 1) bins.push_back(n / 2 - 1);
        const double tolerance = 3e-7 * std::log2(n) * std::sqrt(static_cast<double>(n));
        double worst = 0.0;
        for (int32_t l = 0; l < L; ++l) {
            auto x = [&](int32_t j) {
                return static_cast<double>(signal[static_cast<size_t>(j) * L + l]);
            };
            auto got = [&](int32_t f) {
                return static_cast<double>(data[static_cast<size_t>(f) * L + l]);
            };
            double sum = 0.0, alternating = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                sum += x(j);
                alternating += (j & 1) != 0 ? -x(j) : x(j);
            }
            worst = std::max({worst, std::fabs(got(0) - sum), std::fabs(got(1) - alternating)});
            for (int32_t k : bins) {
                double c = 0.0, s = 0.0;
                for (int32_t j = 0; j < n; ++j) {
                    const int32_t phase = static_cast<int32_t>((static_cast<int64_t>(j) * k) % n);
                    c += x(j) * cosines[phase];
                    s += x(j) * cosines[(phase + 3 * n / 4) % n];  // sin(a) = cos(a - pi/2)
                }
                worst = std::max({worst, std::fabs(got(2 * k) - c), std::fabs(got(2 * k + 1) - s)});
            }
        }
        EXPECT_LE(worst, tolerance) << "N " << n;

        std::vector<float> back = data;
        level.fft(tables, -1, back.data());
        double inverseWorst = 0.0;
        for (size_t i = 0; i < back.size(); ++i) {
            inverseWorst = std::max(inverseWorst, std::fabs(back[i] - 0.5 * n * signal[i]));
        }
        EXPECT_LE(inverseWorst, 0.5 * n * tolerance) << "inverse, N " << n;

        // Lane 0 alone, the other lanes zero: the same bits in lane 0.
        std::vector<float> alone(signal.size(), 0.0f);
        for (int32_t t = 0; t < n; ++t)
            alone[static_cast<size_t>(t) * L] = signal[static_cast<size_t>(t) * L];
        level.fft(tables, 1, alone.data());
        for (int32_t f = 0; f < n; ++f) {
            ASSERT_EQ(alone[static_cast<size_t>(f) * L], data[static_cast<size_t>(f) * L])
                << "N " << n << " float " << f;
        }
    }
}

// The cases of the convolution: the plan's examples (1000 samples, 9 taps and pads
// of 4: N 64; 5 samples, 8 taps, pads of 3: N 16 and one segment; 33 taps: N 256),
// kernels of 8 to 400 taps, one to 200 input channels (channel blocks at every
// level for 100 taps), runs of 1 to 17 output channels, the pads' extremes (the last
// case's 16 taps trimmed to the 6 that meet its 3 samples).
const std::vector<ConvCase>& cases() {
    static const std::vector<ConvCase> all = {
        conv1d(2, 3, 5, 1000, 9, 4, 4),     conv1d(2, 2, 3, 5, 8, 3, 3),
        conv1d(2, 3, 2, 700, 33, 16, 16),   conv1d(2, 1, 17, 300, 8, 0, 7),
        conv1d(2, 1, 1, 64, 16, 15, 15),    conv1d(2, 200, 3, 120, 16, 15, 0),
        conv1d(2, 200, 2, 150, 100, 0, 0),  conv1d(2, 3, 5, 1500, 400, 200, 199),
        conv1d(2, 1, 2, 2000, 100, 50, 49), conv1d(1, 4, 5, 8, 8, 7, 7),
        conv1d(2, 2, 3, 3, 16, 8, 8),
    };
    return all;
}

TEST_P(FftConvCoreTest, MatchesTheReference) {
    struct Variant {
        bool bias;
        FusedActivation act;
        int addend;  // 0 none, 1 the output's shape, 2 one batch item, 3 one channel
    };
    const Variant variants[] = {
        {true, noActivation(), 0},   {false, noActivation(), 0},   {true, reluActivation(), 1},
        {true, clipActivation(), 2}, {false, reluActivation(), 3},
    };
    uint32_t seed = 10;
    for (const ConvCase& c : cases()) {
        for (const Variant& v : variants) {
            std::vector<int32_t> add;
            if (v.addend != 0) {
                add = c.outputDims();
                if (v.addend == 2) add[0] = 1;
                if (v.addend == 3) add[1] = 1;
            }
            std::shared_ptr<Convolution> conv = make(c, instance_);
            ConvData data(c, seed);
            conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
            if (v.bias) conv->setBias(ConstTensor(data.bias.data(), shapeOf({1, c.M, 1}), 1, {}));
            if (v.act.activation) conv->setActivation(v.act.activation);
            const std::vector<int32_t> out = c.outputDims();
            GuardedFloats addend(add.empty() ? 1 : countOf(add));
            std::mt19937 gen(seed + 17);
            fillRandom(addend.data(), addend.size(), gen);
            if (!add.empty()) {
                ASSERT_TRUE(
                    conv->prepare(ConstTensor(addend.data(), shapeOf(add), 1, {}), shapeOf(out)));
            }
            const core::KernelContext context = kernelContextOf(instance_);
            conv->compute(Tensor(data.output.data(), shapeOf(out), 1, context),
                          ConstTensor(data.input.data(), shapeOf(c.input), 1, context));
            const float* a = addend.data();
            expectMatches(
                data.output.data(),
                referenceConvolution(c, data.input.data(), data.weights.data(),
                                     v.bias ? data.bias.data() : nullptr),
                roundingTerms(c),
                [&](double value, size_t i) {
                    if (!add.empty()) value += a[broadcastIndex(add, out, i)];
                    return v.act.rule ? v.act.rule(value, i) : value;
                },
                v.act.name + " addend " + std::to_string(v.addend) + " " + c.describe());
            ++seed;
        }
    }
}

TEST_P(FftConvCoreTest, ResultsDoNotDependOnTheThreadCount) {
    expectSameBitsOnOneAndEightThreads(
        cases(), 300, [&](const ConvCase& c, const std::shared_ptr<NodraInstance>& inst) {
            return make(c, inst);
        });
}

// The plan of the examples, and what a second compute makes again: a new length
// with the same N re-plans without new kernel spectra, a new batch re-splits only,
// the same shapes nothing. The input ends at a protected page.
TEST_P(FftConvCoreTest, NewLengthsReplanAndStayCorrect) {
    struct Expect {
        ConvCase c;
        int32_t kEff, n, step, segments;
    };
    const Expect plans[] = {
        {conv1d(1, 1, 1, 1000, 9, 4, 4), 9, 64, 56, 18},
        {conv1d(1, 1, 1, 5, 8, 3, 3), 8, 16, 9, 1},
        {conv1d(1, 1, 1, 5000, 33, 0, 0), 33, 256, 224, 23},
        {conv1d(1, 1, 1, 3, 16, 8, 8), 6, 16, 11, 1},
    };
    for (const Expect& e : plans) {
        std::shared_ptr<FftConv1D> conv = make(e.c, instance_);
        ConvData data(e.c, 5);
        conv->setWeights(ConstTensor(data.weights.data(), shapeOf(e.c.weightDims()), 1, {}));
        const core::KernelContext context = kernelContextOf(instance_);
        conv->compute(Tensor(data.output.data(), shapeOf(e.c.outputDims()), 1, context),
                      ConstTensor(data.input.data(), shapeOf(e.c.input), 1, context));
        const core::simd::FftConvPlanInfo p = conv->planInfo();
        EXPECT_EQ(p.kEff, e.kEff) << e.c.describe();
        EXPECT_EQ(p.n, e.n) << e.c.describe();
        EXPECT_EQ(p.step, e.step) << e.c.describe();
        EXPECT_EQ(p.segments, e.segments) << e.c.describe();
    }

    const ConvCase first = conv1d(1, 3, 5, 1000, 9, 4, 4);
    std::shared_ptr<FftConv1D> conv = make(first, instance_);
    ConvData data(first, 21);
    conv->setWeights(ConstTensor(data.weights.data(), shapeOf(first.weightDims()), 1, {}));
    conv->setBias(ConstTensor(data.bias.data(), shapeOf({1, 5, 1}), 1, {}));
    const core::KernelContext context = kernelContextOf(instance_);
    uint64_t plans0 = 0;
    for (const ConvCase& c : {first, first, conv1d(1, 3, 5, 990, 9, 4, 4),
                              conv1d(2, 3, 5, 990, 9, 4, 4), conv1d(2, 3, 5, 90, 9, 4, 4)}) {
        FencedFloats input(countOf(c.input), FencedFloats::Flush::End);
        std::mt19937 gen(c.input[2] + c.input[0]);
        fillRandom(input.data(), input.size(), gen);
        GuardedFloats output(countOf(c.outputDims()));
        conv->compute(Tensor(output.data(), shapeOf(c.outputDims()), 1, context),
                      ConstTensor(input.data(), shapeOf(c.input), 1, context));
        expectMatches(output.data(),
                      referenceConvolution(c, input.data(), data.weights.data(), data.bias.data()),
                      roundingTerms(c), nullptr, "again " + c.describe());
        if (plans0 == 0) plans0 = conv->getPlanCount();
    }
    // The first shape planned once; 990 samples, the batch of 2 and 90 samples (N 64
    // again) once each; the kernel spectra were made once.
    EXPECT_EQ(conv->getPlanCount(), plans0 + 3);
    EXPECT_EQ(conv->planInfo().spectraBuilt, 1u);
    // A batch of 0 writes nothing.
    float untouched = 5.0f;
    conv->compute(Tensor(&untouched, shapeOf({0, 5, 90}), 1, context),
                  ConstTensor(&untouched, shapeOf({0, 3, 90}), 1, context));
    EXPECT_EQ(untouched, 5.0f);
}

TEST_P(FftConvCoreTest, PReluIsRefused) {
    const ConvCase c = cases()[0];
    const FusedActivation act = preluActivation({c.M, 1}, c.outputDims(), 3);
    try {
        runAndCheck(*make(c, instance_), c, 1, true, act, {}, instance_, "PRelu");
        ADD_FAILURE() << "PRelu was computed";
    } catch (const util::exceptions::NodraUnsupportLayer& e) {
        EXPECT_STREQ(e.what(), "fft_conv1d isn't support PRelu fusion");
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, FftConvCoreTest,
                         ::testing::ValuesIn(tableLevels(FftConv1D::kernelTable())),
                         levelParamName);

}  // namespace
}  // namespace conv_fftconv1d_test
}  // namespace nodra::test
