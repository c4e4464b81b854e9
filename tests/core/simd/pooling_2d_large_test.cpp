// Two-dimensional Large pooling against a plain double-precision pooling loop, at
// every level of the family's kernel table that this run admits (registered once
// per level with that level's switches), on one and
// on several threads. Inputs end (or start) at a protected page and outputs are
// followed by canaries, so reads and writes past a tensor are caught even through
// masked vector accesses.
#include "core/simd/pooling_2d_large.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/pooling.h"
#include "core/base/tensor.h"
#include "support/fenced_floats.h"
#include "support/pooling_reference.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace pooling_2d_large_test {

namespace simd = nodra::core::simd;
namespace p2d = nodra::core::simd::pooling_2d;
using nodra::NodraInstance;
using nodra::core::KernelContext;
using nodra::core::Shape;
using nodra::core::ConstTensor;
using nodra::core::Tensor;
using nodra::test::FencedFloats;
using namespace nodra::test::pooling;  // NOLINT(google-build-using-namespace)
using nodra::util::kDatatypeFloat32;
using nodra::util::exceptions::NodraInternalLogicError;
using nodra::util::exceptions::NodraInvalidArgument;
using nodra::util::exceptions::NodraUnsettledShape;

namespace {

constexpr float kCanary = 12345.75f;
constexpr float kInf = std::numeric_limits<float>::infinity();

std::shared_ptr<simd::Pooling> makeKernel(const KernelContext& instance, int32_t kind, bool cip,
                                          const Geometry& g,
                                          simd::Pooling2DFactory create = &p2d::createLarge) {
    const int32_t padsH[2] = {g.padTop, g.padBottom};
    const int32_t padsW[2] = {g.padLeft, g.padRight};
    return create(instance, kind, cip, g.kH, g.kW, g.sH, g.sW, padsH, padsW);
}

// Calls f with the state every level's kernel shows.
template <typename F>
auto inspect(const simd::Pooling* kernel, F&& f) {
    return f(dynamic_cast<const p2d::Large&>(*kernel));
}

// The level of a kernel of the family's table.
simd::IsaLevel levelOf(const simd::Pooling& kernel) {
    for (const auto& row : p2d::largeKernelTable()) {
        auto probe = makeKernel(KernelContext(), 0, false, {1, 4, 1, 1, 0, 0, 0, 0, false},
                                row.create);
        if (typeid(*probe) == typeid(kernel)) return row.level;
    }
    ADD_FAILURE() << "not a kernel of the family's table";
    return simd::IsaLevel::NOSIMD;
}

// Runs one kernel over fenced tensors and compares with the reference.
void runAndCompare(simd::Pooling& kernel, const KernelContext& instance,
                   const std::vector<float>& data, const Sizes& z, const Geometry& g,
                   int32_t kind, bool cip, FencedFloats::Flush flush) {
    runAndCompareWithin(2e-5, kernel, instance, data, z, g, kind, cip, flush);
}

const Geometry kGeometries[] = {
    // Four-wide windows: one row, pads on both sides, column borders, strides.
    {1, 4, 1, 1, 0, 0, 0, 0, false},
    {4, 4, 1, 1, 1, 1, 1, 1, false},
    {3, 4, 2, 3, 0, 1, 2, 1, true},
    {4, 4, 4, 4, 0, 0, 0, 0, false},
    {2, 4, 1, 2, 0, 0, 3, 3, false},
    // Side by side (column stride 4): runs of sixteen and eight windows between column pads.
    {2, 4, 1, 4, 0, 1, 1, 2, false},
    // General windows: tails of 1 to 7 columns, blocks of eight, wide pads.
    {2, 5, 1, 2, 1, 1, 2, 2, false},
    {5, 5, 1, 1, 2, 2, 2, 2, false},
    {3, 7, 2, 2, 1, 1, 3, 3, false},
    {5, 9, 3, 4, 0, 2, 0, 3, true},
    {2, 12, 1, 1, 1, 0, 5, 6, false},
    {4, 17, 2, 3, 0, 0, 8, 8, false},
    {1, 8, 1, 8, 0, 0, 0, 0, false},
    // Pads as large as the window: windows that see no input at all.
    {4, 4, 1, 1, 4, 4, 4, 4, false},
    {6, 6, 1, 1, 6, 6, 6, 6, false},
};

// One level of largeKernelTable() on one or several threads.
class LargeLevels : public testing::TestWithParam<LevelThreads> {
protected:
    void SetUp() override {
        level_ = p2d::largeKernelTable()[std::get<0>(GetParam())];
        if (!simd::isLevelAdmitted(level_.level)) {
            GTEST_SKIP() << simd::isaLevelName(level_.level) << " is not admitted in this run";
        }
    }
    uint32_t threads() const { return std::get<1>(GetParam()); }
    std::shared_ptr<simd::Pooling> make(const KernelContext& instance, int32_t kind, bool cip,
                                        const Geometry& g) const {
        return makeKernel(instance, kind, cip, g, level_.create);
    }
    // n x c planes of h x w, each pooled whole, in every kind against the reference.
    struct GlobalCase {
        uint32_t n, c, h, w;
    };
    void runGlobalCases(const std::vector<GlobalCase>& cases, uint32_t seed) const {
        auto owner = std::make_shared<NodraInstance>(threads());
        const KernelContext instance = nodra::kernelContextOf(owner);
        for (const GlobalCase& c : cases) {
            const Geometry g = {int32_t(c.h), int32_t(c.w), 1, 1, 0, 0, 0, 0, false};
            for (const KindCase& k : kKinds) {
                SCOPED_TRACE(testing::Message() << c.n << "x" << c.c << " planes of " << c.h << "x"
                                                << c.w << " kind " << k.kind);
                auto kernel = make(instance, k.kind, k.cip, g);
                const Sizes z = {c.n, c.c, c.h, c.w, 1, 1};
                runAndCompare(*kernel, instance,
                              randomData(size_t(c.n) * c.c * c.h * c.w, seed++, -2.0f, 2.0f), z, g,
                              k.kind, k.cip, FencedFloats::Flush::End);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }

    simd::KernelLevel<simd::Pooling2DFactory> level_{};
};

TEST_P(LargeLevels, MatchesReferenceForEveryWindowAndKind) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    uint32_t seed = 1;
    for (const Geometry& g : kGeometries) {
        for (const KindCase& k : kKinds) {
            auto kernel = make(instance, k.kind, k.cip, g);
            for (uint32_t wOut : {1u, 3u, 10u, 21u, 37u}) {
                for (uint32_t hOut : {1u, 4u}) {
                    const int64_t wIn = inputFor(wOut, g.kW, g.sW, g.padLeft, g.padRight, g.ceil);
                    const int64_t hIn = inputFor(hOut, g.kH, g.sH, g.padTop, g.padBottom, g.ceil);
                    const Sizes z = {2, 3, uint32_t(hIn), uint32_t(wIn), hOut, wOut};
                    const auto flush = seed % 2 == 0 ? FencedFloats::Flush::End
                                                     : FencedFloats::Flush::Start;
                    SCOPED_TRACE(testing::Message()
                                 << "kernel " << g.kH << "x" << g.kW << " stride " << g.sH << "x"
                                 << g.sW << " pads " << g.padTop << "," << g.padBottom << ","
                                 << g.padLeft << "," << g.padRight << (g.ceil ? " ceil" : "")
                                 << " kind " << k.kind << (k.cip ? " count-pad" : "") << " in "
                                 << hIn << "x" << wIn << " out " << hOut << "x" << wOut);
                    const auto data = randomData(size_t(z.n) * z.c * z.hIn * z.wIn, seed++,
                                                 -1.0f, 1.0f);
                    runAndCompare(*kernel, instance, data, z, g, k.kind, k.cip, flush);
                    if (testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

// Global pooling: the window is the whole plane, one output per (n, c).
TEST_P(LargeLevels, GlobalPooling) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    const std::pair<uint32_t, uint32_t> planes[] = {{1, 4}, {5, 5},  {7, 7},  {14, 14},
                                                    {3, 17}, {5, 33}, {9, 4}, {2, 64}};
    uint32_t seed = 500;
    for (const auto& [h, w] : planes) {
        const Geometry g = {int32_t(h), int32_t(w), 1, 1, 0, 0, 0, 0, false};
        for (const KindCase& k : kKinds) {
            SCOPED_TRACE(testing::Message() << "global " << h << "x" << w << " kind " << k.kind);
            auto kernel = make(instance, k.kind, k.cip, g);
            const Sizes z = {2, 5, h, w, 1, 1};
            runAndCompare(*kernel, instance, randomData(10 * h * w, seed++, -2.0f, 2.0f), z, g,
                          k.kind, k.cip, FencedFloats::Flush::End);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

// Global poolings large enough to be split over the pool. On one thread: 891 planes
// of 7x7 stay on the calling thread (a window value weighs three elements, a piece at
// least 65536), 892 are the first count cut in two pieces, the classifier heads' 1280
// and 2048 planes of 7x7 in two and four. On four threads every one of these maps
// holds at most 131072 elements a thread and goes by thread shares of its planes (the
// next case); pieces start at any plane.
TEST_P(LargeLevels, GlobalPoolingSplitOverThePool) {
    runGlobalCases(
        {{1, 891, 7, 7}, {1, 892, 7, 7}, {1, 1280, 7, 7}, {1, 2048, 7, 7}, {3, 7, 41, 43}}, 700);
}

// Global poolings by thread shares of their planes: a share at least 8192 elements,
// at most 131072 a thread. With T threads, 2674 planes of 7x7 a thread are the most
// that go by share and one more goes by work; 335 planes of 7x7 are below two
// shares and stay on the calling thread, 336 are two shares; the squeeze-excite maps
// of the MobileNets (72 of 28x28, 672 of 14x14, 960 of 7x7), efficientnet_b0's 32
// planes of 112x112 and two images of 5 x 7 planes; a plane of more than 131072
// elements always goes by work.
TEST_P(LargeLevels, GlobalPoolingByThreadShares) {
    const uint32_t most = 2674 * threads();
    runGlobalCases({{1, most, 7, 7},
                    {1, most + 1, 7, 7},
                    {1, 335, 7, 7},
                    {1, 336, 7, 7},
                    {1, 72, 28, 28},
                    {1, 672, 14, 14},
                    {1, 960, 7, 7},
                    {1, 32, 112, 112},
                    {2, 5, 7, 7},
                    {1, 3, 363, 362}},
                   800);
}

// Inputs narrower than the window (the pads make it fit): every window is clipped;
// and outputs narrower than the input allows.
TEST_P(LargeLevels, ClippedAndNarrowOutputs) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    struct Case {
        Geometry g;
        Sizes z;
    };
    const Case cases[] = {
        {{3, 8, 1, 1, 0, 0, 3, 3, false}, {1, 2, 5, 3, 3, 2}},
        {{2, 4, 1, 1, 1, 1, 2, 2, false}, {1, 3, 3, 1, 4, 1}},
        {{4, 6, 2, 2, 2, 2, 3, 2, false}, {2, 1, 2, 4, 2, 2}},
        // Last windows ending well before the input's last row and column.
        {{3, 5, 2, 3, 0, 0, 0, 0, false}, {1, 2, 20, 40, 3, 4}},
        {{2, 4, 1, 1, 1, 0, 1, 0, false}, {1, 2, 9, 30, 2, 5}},
    };
    uint32_t seed = 900;
    for (const Case& c : cases) {
        for (const KindCase& k : kKinds) {
            SCOPED_TRACE(testing::Message() << "kernel " << c.g.kH << "x" << c.g.kW << " in "
                                            << c.z.hIn << "x" << c.z.wIn << " kind " << k.kind);
            auto kernel = make(instance, k.kind, k.cip, c.g);
            const auto data =
                randomData(size_t(c.z.n) * c.z.c * c.z.hIn * c.z.wIn, seed++, -1.0f, 1.0f);
            runAndCompare(*kernel, instance, data, c.z, c.g, k.kind, k.cip,
                          seed % 2 == 0 ? FencedFloats::Flush::End : FencedFloats::Flush::Start);
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, LargeLevels, levelThreadCases(p2d::largeKernelTable()),
                         [](const testing::TestParamInfo<LevelThreads>& info) {
                             return levelThreadsName(p2d::largeKernelTable(), info);
                         });

// The entry point builds the first admitted row's kernel: the level the processor
// and the switches of this run call for.
TEST(Large, ChoosesTheFirstAdmittedLevel) {
    EXPECT_EQ(p2d::largeKernelTable().back().level, simd::IsaLevel::NOSIMD);
    auto chosen = makeKernel(KernelContext(), 1, false, {3, 5, 1, 1, 0, 0, 0, 0, false});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(simd::isaLevelName(levelOf(*chosen)), expectedVariant(true));
}

// Runs a kernel over a plain output vector; returns the output.
std::vector<float> runPlain(simd::Pooling& kernel, const KernelContext& instance,
                            const std::vector<float>& data, const Sizes& z) {
    std::vector<float> out(size_t(z.n) * z.c * z.hOut * z.wOut, kCanary);
    const ConstTensor in(data.data(), Shape(z.n, z.c, z.hIn, z.wIn), kDatatypeFloat32, instance);
    Tensor o(out.data(), Shape(z.n, z.c, z.hOut, z.wOut), kDatatypeFloat32, instance);
    kernel.run(&o, &in);
    return out;
}

// The kernel of the table row of `level`; null when the row is missing or the
// level is not admitted in this run.
std::shared_ptr<simd::Pooling> makeAtLevel(simd::IsaLevel level, const KernelContext& instance,
                                           int32_t kind, bool cip, const Geometry& g) {
    for (const auto& row : p2d::largeKernelTable()) {
        if (row.level == level && simd::isLevelAdmitted(level)) {
            return makeKernel(instance, kind, cip, g, row.create);
        }
    }
    return nullptr;
}

// Random values in [-1, 1] with one in `every` replaced by the next of `specials`.
std::vector<float> sprinkled(size_t count, uint32_t seed, const std::vector<float>& specials,
                             size_t every) {
    std::vector<float> v = randomData(count, seed, -1.0f, 1.0f);
    for (size_t i = 0, k = 0; !specials.empty() && i < count; i += every, ++k) {
        v[i] = specials[k % specials.size()];
    }
    return v;
}

// The AVX-512 level runs the AVX2 level's operations on every output (its
// sixteen-window runs reduce each window as the eight-window runs do): the same
// bits for every geometry, kind and thread count, signed zeros, infinities and
// NaN among the inputs included.
TEST(Large, Avx512LevelKeepsTheBitsOfTheAvx2Level) {
    if (!simd::isLevelAdmitted(simd::IsaLevel::AVX512) ||
        !simd::isLevelAdmitted(simd::IsaLevel::AVX2)) {
        GTEST_SKIP() << "AVX-512 and AVX2 are not both admitted in this run";
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Data {
        const char* name;
        std::vector<float> specials;
        size_t every;
    };
    const Data flavours[] = {
        {"plain", {}, 1},
        {"signed zeros", {0.0f, -0.0f, -0.0f, 0.0f, -0.0f}, 2},
        {"infinities", {kInf, -kInf, -kInf}, 37},
        {"a NaN", {nan}, 211},
    };
    struct Shape2D {
        Geometry g;
        uint32_t hOut, wOut;
    };
    std::vector<Shape2D> shapes;
    for (const Geometry& g : kGeometries) {
        shapes.push_back({g, 3, 37});
        shapes.push_back({g, 1, 70});
    }
    // One-row side-by-side windows (the one-dimensional pooling's planes) with runs
    // of sixteen, eight and four, and global planes of odd sizes.
    shapes.push_back({{1, 4, 1, 4, 0, 0, 0, 0, false}, 1, 995});
    shapes.push_back({{1, 4, 1, 4, 0, 0, 0, 0, false}, 1, 61});
    shapes.push_back({{7, 7, 1, 1, 0, 0, 0, 0, false}, 1, 1});
    shapes.push_back({{3, 29, 1, 1, 0, 0, 0, 0, false}, 1, 1});
    uint32_t seed = 11;
    for (uint32_t threads : {1u, 4u}) {
        auto owner = std::make_shared<NodraInstance>(threads);
        const KernelContext instance = nodra::kernelContextOf(owner);
        for (const Shape2D& sh : shapes) {
            const Geometry& g = sh.g;
            const int64_t wIn = inputFor(sh.wOut, g.kW, g.sW, g.padLeft, g.padRight, g.ceil);
            const int64_t hIn = inputFor(sh.hOut, g.kH, g.sH, g.padTop, g.padBottom, g.ceil);
            const Sizes z = {1, 5, uint32_t(hIn), uint32_t(wIn), sh.hOut, sh.wOut};
            for (const Data& d : flavours) {
                const auto data =
                    sprinkled(size_t(z.c) * z.hIn * z.wIn, seed++, d.specials, d.every);
                for (const KindCase& k : kKinds) {
                    SCOPED_TRACE(testing::Message()
                                 << threads << " threads, kernel " << g.kH << "x" << g.kW
                                 << " stride " << g.sH << "x" << g.sW << " pads " << g.padTop << ","
                                 << g.padBottom << "," << g.padLeft << "," << g.padRight << " out "
                                 << sh.hOut << "x" << sh.wOut << ", " << d.name << ", kind "
                                 << k.kind << (k.cip ? " count-pad" : ""));
                    auto wide = makeAtLevel(simd::IsaLevel::AVX512, instance, k.kind, k.cip, g);
                    auto narrow = makeAtLevel(simd::IsaLevel::AVX2, instance, k.kind, k.cip, g);
                    ASSERT_TRUE(wide && narrow);
                    const auto a = runPlain(*wide, instance, data, z);
                    const auto b = runPlain(*narrow, instance, data, z);
                    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
                }
            }
        }
    }
}

TEST(Large, AverageDivisorsAtTheBorders) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    struct Case {
        Geometry g;
        bool cip;
        Sizes z;
        size_t at;       // output element checked
        float divisor;   // of a window over ones: the output is count / divisor
        float count;     // input positions in the window
    };
    const Case cases[] = {
        // 4 x 4 window, pads 1 at the top left of a large input: 3 x 3 inside.
        {{4, 4, 1, 1, 1, 1, 1, 1, false}, false, {1, 1, 12, 12, 11, 11}, 0, 9, 9},
        {{4, 4, 1, 1, 1, 1, 1, 1, false}, true, {1, 1, 12, 12, 11, 11}, 0, 16, 9},
        // H_in 7, kernelH 4, strideH 3, pads 0/1, H_out 3: the last row counts the
        // input row 6 and the padding row with count-pad, only row 6 without.
        {{4, 4, 3, 1, 0, 1, 0, 0, false}, true, {1, 1, 7, 4, 3, 1}, 2, 2 * 4, 1 * 4},
        {{4, 4, 3, 1, 0, 1, 0, 0, false}, false, {1, 1, 7, 4, 3, 1}, 2, 1 * 4, 1 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        auto kernel = makeKernel(instance, 1, c.cip, c.g);
        const std::vector<float> ones(size_t(c.z.hIn) * c.z.wIn, 1.0f);
        const auto out = runPlain(*kernel, instance, ones, c.z);
        EXPECT_FLOAT_EQ(out[c.at], c.count / c.divisor);
    }
}

TEST(Large, WindowsWhollyInPaddingGiveTheNeutralValue) {
    auto owner = std::make_shared<NodraInstance>(2);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const std::vector<float> data = {-5.0f, -6.0f, -7.0f, -8.0f};
    for (const Geometry& g : {Geometry{4, 4, 1, 1, 4, 4, 4, 4, false},
                              Geometry{5, 6, 2, 2, 5, 5, 6, 6, false}}) {
        // Every window position of the padded extent, the last ones past the input.
        const Sizes z = {1, 1, 2, 2, uint32_t((2 + g.padTop + g.padBottom - g.kH) / g.sH + 1),
                         uint32_t((2 + g.padLeft + g.padRight - g.kW) / g.sW + 1)};
        for (const KindCase& k : kKinds) {
            SCOPED_TRACE(testing::Message() << g.kW << " kind " << k.kind << " cip " << k.cip);
            auto kernel = makeKernel(instance, k.kind, k.cip, g);
            const auto out = runPlain(*kernel, instance, data, z);
            EXPECT_EQ(out.front(), k.kind == 0 ? kLowest : 0.0f);
            EXPECT_EQ(out.back(), k.kind == 0 ? kLowest : 0.0f);
        }
    }
}

TEST(Large, InfinitiesAndNaN) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry fourWide = {2, 4, 1, 1, 0, 0, 1, 1, false};
    const Geometry wide = {2, 9, 1, 1, 0, 0, 1, 1, false};
    for (const Geometry& g : {fourWide, wide}) {
        SCOPED_TRACE(g.kW);
        const uint32_t w = 12;
        const Sizes z = {1, 1, 2, w, 1, uint32_t(layerOutputSize(w, g.kW, 1, 1, 1, false))};
        // Maximum over -infinity only: the lowest finite value.
        auto maxKernel = makeKernel(instance, 0, false, g);
        for (float v : runPlain(*maxKernel, instance, std::vector<float>(2 * w, -kInf), z)) {
            EXPECT_EQ(v, kLowest);
        }
        std::vector<float> data(2 * w, 1.0f);
        data[1] = kInf;
        data[w + 1] = -kInf;
        // Output 0 covers columns -1 .. kW - 2 of both rows: +inf and -inf.
        auto avg = makeKernel(instance, 1, false, g);
        EXPECT_TRUE(std::isnan(runPlain(*avg, instance, data, z)[0]));
        auto abs = makeKernel(instance, 2, false, g);
        EXPECT_EQ(runPlain(*abs, instance, data, z)[0], kInf);
        auto root = makeKernel(instance, 3, false, g);
        EXPECT_EQ(runPlain(*root, instance, data, z)[0], kInf);
        EXPECT_EQ(runPlain(*maxKernel, instance, data, z)[0], kInf);
        data[w + 1] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_TRUE(std::isnan(runPlain(*abs, instance, data, z)[0]));
        EXPECT_TRUE(std::isnan(runPlain(*root, instance, data, z)[0]));
    }
}

TEST(Large, TablesAreReusedForEqualShapesAndRebuiltForNewOnes) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry g = {3, 4, 1, 2, 1, 1, 1, 1, false};
    auto kernel = makeKernel(instance, 1, false, g);
    const bool simdVariant = levelOf(*kernel) != simd::IsaLevel::NOSIMD;
    auto tables = [&] {
        return inspect(kernel.get(), [](const auto& k) {
            return std::make_pair(static_cast<const void*>(k.columnValidTable()),
                                  k.averageFactorTable());
        });
    };
    EXPECT_EQ(tables().first, nullptr);
    EXPECT_EQ(tables().second, nullptr);

    const Sizes first = {1, 2, 6, 13, 6, 7};
    runPlain(*kernel, instance, randomData(2 * 6 * 13, 3, -1.0f, 1.0f), first);
    const auto built = tables();
    EXPECT_EQ(built.first != nullptr, simdVariant);
    ASSERT_NE(built.second, nullptr);
    const simd::IsaLevel level = levelOf(*kernel);
    inspect(kernel.get(), [simdVariant, level](const auto& k) {
        EXPECT_EQ(k.outputCount(), 2 * 6 * 7);
        EXPECT_EQ(k.factorRowLength(), 7);
        // (7 - 1) * 2 + 4 = 16 entries cover the windows: 24, the next multiple of 8.
        EXPECT_EQ(k.columnValidEntries(), simdVariant ? 24 : 0);
        if (simdVariant) {
            // int32 entries at the AVX-512 and AVX2 levels, bytes at the others.
            auto valid = [&k, level](size_t i) -> int64_t {
                return level == simd::IsaLevel::AVX512 || level == simd::IsaLevel::AVX2
                           ? static_cast<const int32_t*>(k.columnValidTable())[i]
                           : static_cast<const uint8_t*>(k.columnValidTable())[i];
            };
            EXPECT_EQ(valid(0), 0);            // column -1
            EXPECT_NE(valid(1), 0);            // column 0
            EXPECT_NE(valid(13), 0);           // column 12
            EXPECT_EQ(valid(14), 0);           // column 13
            EXPECT_EQ(valid(23), 0);
        }
        return 0;
    });
    runPlain(*kernel, instance, randomData(2 * 6 * 13, 4, -1.0f, 1.0f), first);
    EXPECT_EQ(tables(), built);

    // A new input width rebuilds the tables before any element is computed.
    const Sizes wider = {1, 2, 6, 21, 6, 11};
    const auto data = randomData(2 * 6 * 21, 5, -1.0f, 1.0f);
    const auto out = runPlain(*kernel, instance, data, wider);
    EXPECT_NE(tables().second, built.second);
    const Reference ref = referencePool(data, wider, g, 1, false);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], ref.value[i], 2e-5 * (ref.magnitude[i] + 1e-6)) << i;
    }
}

TEST(Large, OtherKindsNeverBuildTheFactorTable) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    for (int32_t kind : {0, 2, 3}) {
        auto kernel = makeKernel(instance, kind, true, {2, 5, 2, 2, 0, 0, 0, 0, false});
        runPlain(*kernel, instance, randomData(4 * 25, 1, -1, 1), {1, 1, 4, 25, 2, 11});
        inspect(kernel.get(), [kind](const auto& k) {
            EXPECT_EQ(k.averageFactorTable(), nullptr) << kind;
            return 0;
        });
    }
}

TEST(Large, SingleOutputRunsOnTheCallingThread) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry g = {5, 5, 1, 1, 0, 0, 0, 0, false};
    const auto data = randomData(25, 11, -1.0f, 1.0f);
    auto kernel = makeKernel(instance, 3, false, g);
    const auto out = runPlain(*kernel, instance, data, {1, 1, 5, 5, 1, 1});
    const Reference ref = referencePool(data, {1, 1, 5, 5, 1, 1}, g, 3, false);
    EXPECT_NEAR(out[0], ref.value[0], 1e-5 * ref.magnitude[0]);
}

TEST(Large, EmptyOutputComputesNothing) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    auto kernel = makeKernel(instance, 1, false, {4, 4, 1, 1, 0, 0, 0, 0, false});
    std::vector<float> data(16, 1.0f);
    const ConstTensor in(data.data(), Shape(std::vector<int32_t>{0, 1, 4, 4}), kDatatypeFloat32,
                         instance);
    Tensor out(nullptr, Shape(std::vector<int32_t>{0, 1, 1, 1}), kDatatypeFloat32, instance);
    EXPECT_NO_THROW(kernel->run(&out, &in));
}

TEST(Large, RunsOnTheCallingThreadWhenTheInstanceIsGone) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry g = {3, 5, 1, 1, 1, 1, 2, 2, false};
    auto kernel = makeKernel(instance, 0, false, g);
    owner.reset();
    const Sizes z = {1, 2, 5, 9, 5, 9};
    const auto data = randomData(2 * 5 * 9, 2, -1.0f, 1.0f);
    const auto out = runPlain(*kernel, KernelContext(), data, z);
    const Reference ref = referencePool(data, z, g, 0, false);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], float(ref.value[i])) << i;
}

TEST(Large, UnknownKindsComputeNothing) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const std::vector<float> data(4 * 8, 1.0f);
    for (int32_t kind : {4, -1}) {
        for (int32_t kW : {4, 5}) {
            auto kernel = makeKernel(instance, kind, false, {2, kW, 2, 2, 0, 0, 0, 0, false});
            for (float v : runPlain(*kernel, instance, data, {1, 1, 4, 8, 2, 2})) {
                EXPECT_EQ(v, kCanary);
            }
        }
    }
}

TEST(Large, RefusesUnusableTensorsAndKeepsItsState) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    auto kernel = makeKernel(instance, 1, false, {3, 4, 1, 1, 1, 1, 1, 1, false});
    std::vector<float> in(64, 1.0f);
    std::vector<float> out(64, kCanary);
    auto runWith = [&](simd::Pooling& k, const Shape& outShape, const Shape& inShape,
                       int32_t inType) {
        const ConstTensor i(in.data(), inShape, inType, instance);
        Tensor o(out.data(), outShape, kDatatypeFloat32, instance);
        k.run(&o, &i);
    };
    // A 4 x 8 window without padding over a 4 x 6 input is larger than the input.
    auto tight = makeKernel(instance, 0, false, {4, 8, 1, 1, 0, 0, 0, 0, false});
    EXPECT_THROW(runWith(*tight, Shape(1, 1, 1, 1), Shape(1, 1, 4, 6), kDatatypeFloat32),
                 NodraInvalidArgument);
    EXPECT_EQ(out[0], kCanary);
    EXPECT_THROW(runWith(*kernel, Shape(1, 4, 4), Shape(1, 4, 4), kDatatypeFloat32),
                 NodraInternalLogicError);
    EXPECT_THROW(
        runWith(*kernel, Shape(1, 1, 4, 3), Shape(1, 1, 4, 4), nodra::util::kDatatypeInt32),
        NodraInvalidArgument);
    EXPECT_THROW(runWith(*kernel, Shape(1, 2, 4, 3), Shape(1, 1, 4, 4), kDatatypeFloat32),
                 NodraInvalidArgument);
    EXPECT_THROW(runWith(*kernel, Shape(std::vector<uint32_t>{1, 1, 0, 3}), Shape(1, 1, 4, 4),
                         kDatatypeFloat32),
                 NodraUnsettledShape);
    EXPECT_THROW(kernel->run(nullptr, nullptr), NodraInvalidArgument);
    // Nothing of the refused runs stuck: a valid run still computes. Output (1, 1)
    // sees a full 3 x 4 window of ones.
    runWith(*kernel, Shape(1, 1, 4, 3), Shape(1, 1, 4, 4), kDatatypeFloat32);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[12], kCanary);
}

}  // namespace
}  // namespace pooling_2d_large_test
