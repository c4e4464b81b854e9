// Two-dimensional Pack8 pooling against a plain double-precision pooling loop, at
// every level of the family's kernel table that this run admits (the test is
// registered once per level with the switches of that level), on one and on
// several threads. Inputs end (or start) at a protected page and outputs are
// followed by canaries, so reads and writes past a tensor are caught even through
// masked vector accesses.
#include "core/simd/pooling_2d_pack8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/pooling.h"
#include "runtime/nodra_instance.h"
#include "support/fenced_floats.h"
#include "support/kernel_table.h"
#include "support/pooling_reference.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace pooling_2d_pack8_test {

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

std::shared_ptr<simd::Pooling> makeKernel(const KernelContext& instance, int32_t kind, bool cip,
                                          const Geometry& g,
                                          simd::Pooling2DFactory create = &p2d::createPack8) {
    const int32_t padsH[2] = {g.padTop, g.padBottom};
    const int32_t padsW[2] = {g.padLeft, g.padRight};
    return create(instance, kind, cip, g.kH, g.kW, g.sH, g.sW, padsH, padsW);
}

// Calls f with the state every level's kernel shows.
template <typename F>
auto inspect(const simd::Pooling* kernel, F&& f) {
    return f(dynamic_cast<const p2d::Pack8&>(*kernel));
}

// Runs one kernel over fenced tensors and compares with the reference.
void runAndCompare(simd::Pooling& kernel, const KernelContext& instance,
                   const std::vector<float>& data, const Sizes& z, const Geometry& g,
                   int32_t kind, bool cip, FencedFloats::Flush flush) {
    runAndCompareWithin(1e-5, kernel, instance, data, z, g, kind, cip, flush);
}

const Geometry kGeometries[] = {
    // Unit strides, any window (including the 4-row one and windows in the padding).
    {1, 1, 1, 1, 0, 0, 0, 0, false},
    {2, 2, 1, 1, 0, 0, 0, 0, false},
    {3, 3, 1, 1, 1, 1, 1, 1, false},
    {2, 3, 1, 1, 0, 1, 1, 1, false},
    {3, 2, 1, 1, 1, 0, 0, 1, false},
    {4, 3, 1, 1, 1, 2, 1, 1, false},
    {5, 1, 1, 1, 2, 2, 0, 0, false},
    {1, 3, 1, 1, 0, 0, 2, 2, false},
    {2, 2, 1, 1, 3, 3, 3, 3, false},
    // Column stride 1 at larger row strides (a text recogniser's 2 x 2 window at
    // strides 2 x 1 with one column of padding on each side).
    {2, 2, 2, 1, 0, 0, 1, 1, false},
    {2, 2, 2, 1, 0, 1, 0, 1, true},
    {3, 3, 2, 1, 1, 1, 1, 1, false},
    {3, 2, 3, 1, 1, 2, 1, 0, true},
    {1, 3, 4, 1, 0, 0, 2, 2, false},
    // 2 x 2, strides 2.
    {2, 2, 2, 2, 0, 0, 0, 0, false},
    {2, 2, 2, 2, 0, 0, 0, 0, true},
    {2, 2, 2, 2, 1, 1, 1, 1, false},
    {2, 2, 2, 2, 0, 1, 0, 1, true},
    {2, 2, 2, 2, 2, 2, 3, 3, false},
    // 3 x 3, strides 2.
    {3, 3, 2, 2, 0, 0, 0, 0, false},
    {3, 3, 2, 2, 1, 1, 1, 1, false},
    {3, 3, 2, 2, 1, 0, 1, 0, true},
    {3, 3, 2, 2, 0, 2, 0, 2, true},
    {3, 3, 2, 2, 3, 3, 4, 3, false},
};

// One level of pack8KernelTable() on one or several threads.
class Pack8Levels : public testing::TestWithParam<LevelThreads> {
protected:
    void SetUp() override {
        level_ = p2d::pack8KernelTable()[std::get<0>(GetParam())];
        if (!nodra::test::levelRunsHere(level_.level)) {
            GTEST_SKIP() << nodra::test::notRunHere(level_.level);
        }
    }
    uint32_t threads() const { return std::get<1>(GetParam()); }
    std::shared_ptr<simd::Pooling> make(const KernelContext& instance, int32_t kind, bool cip,
                                        const Geometry& g) const {
        return makeKernel(instance, kind, cip, g, level_.create);
    }

    simd::KernelLevel<simd::Pooling2DFactory> level_{};
};

TEST_P(Pack8Levels, MatchesReferenceForEveryWindowKindAndWidth) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    uint32_t seed = 1;
    for (const Geometry& g : kGeometries) {
        for (const KindCase& k : kKinds) {
            auto kernel = make(instance, k.kind, k.cip, g);
            // Blocks of 8 and of 16 columns: whole, partial, one past whole.
            for (uint32_t wOut : {1u, 7u, 8u, 13u, 16u, 17u, 31u}) {
                for (uint32_t hOut : {1u, 3u}) {
                    const int64_t wIn = inputFor(wOut, g.kW, g.sW, g.padLeft, g.padRight, g.ceil);
                    const int64_t hIn =
                        inputFor(hOut, g.kH, g.sH, g.padTop, g.padBottom, g.ceil);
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

// Outputs narrower than the input allows (the last window ends well before the
// input's last column): a partial block then lies wholly inside the input and must
// still write only its own columns.
TEST_P(Pack8Levels, OutputsNarrowerThanTheInput) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    uint32_t seed = 100;
    for (const Geometry& g : kGeometries) {
        for (const KindCase& k : kKinds) {
            auto kernel = make(instance, k.kind, k.cip, g);
            for (uint32_t wOut : {1u, 5u, 13u, 21u}) {
                const int64_t wIn = inputFor(wOut, g.kW, g.sW, g.padLeft, g.padRight, g.ceil) + 19;
                const int64_t hIn = inputFor(2, g.kH, g.sH, g.padTop, g.padBottom, g.ceil);
                SCOPED_TRACE(testing::Message()
                             << "kernel " << g.kH << "x" << g.kW << " stride " << g.sH
                             << " kind " << k.kind << " in " << hIn << "x" << wIn << " out 2x"
                             << wOut);
                const Sizes z = {1, 3, uint32_t(hIn), uint32_t(wIn), 2, wOut};
                const auto data = randomData(size_t(z.c) * z.hIn * z.wIn, seed++, -1.0f, 1.0f);
                runAndCompare(*kernel, instance, data, z, g, k.kind, k.cip,
                              FencedFloats::Flush::End);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// Two-column windows at column stride 1 over rows of many blocks: the interior blocks
// of a row go as runs of whole blocks (of 8 or 16 columns by level), between a
// partial first block (column padding) and the row's last, partial ones; rows in the
// row padding go block by block. Several planes, so that on several threads the
// ranges of blocks also end inside a run.
TEST_P(Pack8Levels, TwoColumnWindowsOverRowsOfManyBlocks) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry geometries[] = {
        {2, 2, 2, 1, 0, 0, 1, 1, false},
        {2, 2, 1, 1, 0, 0, 0, 0, false},
        {3, 2, 1, 1, 1, 1, 1, 1, false},
        {2, 2, 2, 1, 0, 1, 0, 1, true},
    };
    uint32_t seed = 300;
    for (const Geometry& g : geometries) {
        for (const KindCase& k : kKinds) {
            auto kernel = make(instance, k.kind, k.cip, g);
            for (uint32_t wOut : {33u, 50u, 81u}) {
                for (uint32_t hOut : {1u, 4u}) {
                    const int64_t wIn = inputFor(wOut, g.kW, g.sW, g.padLeft, g.padRight, g.ceil);
                    const int64_t hIn = inputFor(hOut, g.kH, g.sH, g.padTop, g.padBottom, g.ceil);
                    SCOPED_TRACE(testing::Message()
                                 << "kernel " << g.kH << "x" << g.kW << " stride " << g.sH
                                 << "x1 pads " << g.padTop << "," << g.padLeft << " kind " << k.kind
                                 << " in " << hIn << "x" << wIn << " out " << hOut << "x" << wOut);
                    const Sizes z = {1, 7, uint32_t(hIn), uint32_t(wIn), hOut, wOut};
                    const auto data = randomData(size_t(z.c) * z.hIn * z.wIn, seed++, -1.0f, 1.0f);
                    runAndCompare(
                        *kernel, instance, data, z, g, k.kind, k.cip,
                        seed % 2 == 0 ? FencedFloats::Flush::End : FencedFloats::Flush::Start);
                    if (testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

// Global pooling of an input at most three columns wide: one block per plane.
TEST_P(Pack8Levels, GlobalPoolingOfNarrowInputs) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    for (uint32_t w : {1u, 2u, 3u}) {
        for (uint32_t h : {1u, 5u, 9u}) {
            const Geometry g = {int32_t(h), int32_t(w), 1, 1, 0, 0, 0, 0, false};
            for (const KindCase& k : kKinds) {
                SCOPED_TRACE(testing::Message() << h << "x" << w << " kind " << k.kind);
                auto kernel = make(instance, k.kind, k.cip, g);
                const Sizes z = {1, 5, h, w, 1, 1};
                runAndCompare(*kernel, instance, randomData(5 * h * w, h * 10 + w, -2.0f, 2.0f),
                              z, g, k.kind, k.cip, FencedFloats::Flush::End);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, Pack8Levels, levelThreadCases(p2d::pack8KernelTable()),
                         [](const testing::TestParamInfo<LevelThreads>& info) {
                             return levelThreadsName(p2d::pack8KernelTable(), info);
                         });

// The entry point builds the first admitted row's kernel: the level the processor
// and the switches of this run call for.
TEST(Pack8, ChoosesTheFirstAdmittedLevel) {
    const simd::KernelLevel<simd::Pooling2DFactory>* first = nullptr;
    for (const auto& row : p2d::pack8KernelTable()) {
        if (simd::isLevelAdmitted(row.level)) {
            first = &row;
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(simd::isaLevelName(first->level), expectedVariant(true));
    EXPECT_EQ(p2d::pack8KernelTable().back().level, simd::IsaLevel::NOSIMD);
    const Geometry g = {3, 3, 2, 2, 1, 1, 1, 1, false};
    auto chosen = makeKernel(KernelContext(), 0, false, g);
    auto direct = makeKernel(KernelContext(), 0, false, g, first->create);
    ASSERT_TRUE(chosen && direct);
    EXPECT_EQ(typeid(*chosen), typeid(*direct));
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

TEST(Pack8, WindowsWhollyInPaddingGiveTheNeutralValue) {
    auto owner = std::make_shared<NodraInstance>(2);
    const KernelContext instance = nodra::kernelContextOf(owner);
    // 2 x 2 input, pads 3 on every side: the corner windows see no input at all.
    struct Case {
        Geometry g;
        uint32_t hOut, wOut;
    };
    const Case cases[] = {
        {{2, 2, 1, 1, 3, 3, 3, 3, false}, 7, 7},
        {{2, 2, 2, 2, 2, 2, 2, 2, false}, 4, 4},
        {{3, 3, 2, 2, 3, 3, 3, 3, false}, 4, 4},
    };
    const std::vector<float> data = {-5.0f, -6.0f, -7.0f, -8.0f};
    for (const Case& c : cases) {
        for (const KindCase& k : kKinds) {
            SCOPED_TRACE(testing::Message() << c.g.kH << "x" << c.g.kW << " s" << c.g.sH
                                            << " kind " << k.kind << " cip " << k.cip);
            auto kernel = makeKernel(instance, k.kind, k.cip, c.g);
            const auto out = runPlain(*kernel, instance, data, {1, 1, 2, 2, c.hOut, c.wOut});
            // Output (0, 0) starts at row and column -pad, with pad >= kernel.
            EXPECT_EQ(out[0], k.kind == 0 ? kLowest : 0.0f);
            EXPECT_EQ(out.back(), k.kind == 0 ? kLowest : 0.0f);
        }
    }
}

TEST(Pack8, MaximumNextToABorderIgnoresThePadding) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    // All values negative: a padded position acting as 0 would win every border window.
    const std::vector<float> data = randomData(2 * 9 * 11, 7, -2.0f, -1.0f);
    for (const Geometry& g : {Geometry{3, 3, 1, 1, 1, 1, 1, 1, false},
                              Geometry{2, 2, 2, 2, 1, 1, 1, 1, false},
                              Geometry{3, 3, 2, 2, 1, 1, 1, 1, false}}) {
        auto kernel = makeKernel(instance, 0, false, g);
        const Sizes z = {1, 2, 9, 11, uint32_t(layerOutputSize(9, g.kH, g.sH, 1, 1, false)),
                         uint32_t(layerOutputSize(11, g.kW, g.sW, 1, 1, false))};
        for (float v : runPlain(*kernel, instance, data, z)) {
            EXPECT_LT(v, -1.0f + 1e-6f);
            EXPECT_GE(v, -2.0f);
        }
    }
}

TEST(Pack8, AverageDivisorsAtTheBorders) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    struct Case {
        Geometry g;
        bool cip;
        Sizes z;
        std::vector<float> data;
        std::vector<float> expected;
    };
    const std::vector<float> ones4x1 = {1, 1, 1, 1};
    const Case cases[] = {
        // H_in 4, kernel 3, stride 2, pads 1/1, H_out 2, on a single column (pads 1/1):
        // with count-pad both rows count 3 rows (and 3 columns); without, the first
        // row counts 2 rows (and 1 column).
        {{3, 3, 2, 2, 1, 1, 1, 1, false}, true, {1, 1, 4, 1, 2, 1}, ones4x1,
         {2.0f / 9.0f, 3.0f / 9.0f}},
        {{3, 3, 2, 2, 1, 1, 1, 1, false}, false, {1, 1, 4, 1, 2, 1}, ones4x1, {1.0f, 1.0f}},
        // H_in 5, 2 x 2 stride 2, no padding, H_out 3: the last row counts 1 row.
        {{2, 2, 2, 2, 0, 0, 0, 0, true}, true, {1, 1, 5, 2, 3, 1},
         {1, 3, 5, 7, 9, 11, 13, 15, 17, 19}, {4.0f, 12.0f, 18.0f}},
        {{2, 2, 2, 2, 0, 0, 0, 0, true}, false, {1, 1, 5, 2, 3, 1},
         {1, 3, 5, 7, 9, 11, 13, 15, 17, 19}, {4.0f, 12.0f, 18.0f}},
        // Odd W_in with the size rounded up: the last lane's second column is outside
        // the input and, without right padding, also outside the divisor.
        {{2, 2, 2, 2, 0, 0, 0, 0, true}, true, {1, 1, 2, 3, 1, 2},
         {1, 2, 3, 4, 5, 6}, {3.0f, 4.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.g.kH << " cip " << c.cip << " hIn " << c.z.hIn);
        auto kernel = makeKernel(instance, 1, c.cip, c.g);
        const auto out = runPlain(*kernel, instance, c.data, c.z);
        ASSERT_EQ(out.size(), c.expected.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
    }
}

TEST(Pack8, TablesAreReusedForEqualShapesAndRebuiltForNewOnes) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry g = {3, 3, 1, 1, 1, 1, 1, 1, false};
    auto kernel = makeKernel(instance, 1, false, g);
    auto tables = [&] {
        return inspect(kernel.get(), [](const auto& k) {
            return std::make_pair(static_cast<const void*>(k.columnValidTable()),
                                  k.averageFactorTable());
        });
    };
    EXPECT_EQ(tables().first, nullptr);

    const Sizes first = {1, 2, 6, 13, 6, 13};
    runPlain(*kernel, instance, randomData(2 * 6 * 13, 3, -1.0f, 1.0f), first);
    const auto built = tables();
    ASSERT_NE(built.first, nullptr);
    ASSERT_NE(built.second, nullptr);
    runPlain(*kernel, instance, randomData(2 * 6 * 13, 4, -1.0f, 1.0f), first);
    EXPECT_EQ(tables(), built);
    inspect(kernel.get(), [](const auto& k) {
        // 13 columns: one full block of 8 and a partial one, or one partial block of 16.
        const int32_t width = k.blockWidth();
        EXPECT_TRUE(width == 8 || width == 16) << width;
        EXPECT_EQ(k.blocksPerRow(), width == 8 ? 2 : 1);
        EXPECT_EQ(k.fullBlockEnd(), width == 8 ? 8 : 0);
        EXPECT_EQ(k.factorRowLength(), 16);
        EXPECT_EQ(k.blockCount(), 2 * 6 * k.blocksPerRow());
        return 0;
    });

    // A new input width rebuilds the tables before any block is computed.
    const Sizes wider = {1, 2, 6, 21, 6, 21};
    const auto data = randomData(2 * 6 * 21, 5, -1.0f, 1.0f);
    const auto out = runPlain(*kernel, instance, data, wider);
    EXPECT_NE(tables().first, built.first);
    EXPECT_NE(tables().second, built.second);
    const Reference ref = referencePool(data, wider, g, 1, false);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], ref.value[i], 1e-5 * (ref.magnitude[i] + 1e-6)) << i;
    }
}

TEST(Pack8, OtherKindsNeverBuildTheFactorTable) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    for (int32_t kind : {0, 2, 3}) {
        const Geometry g = {2, 2, 2, 2, 0, 0, 0, 0, false};
        auto kernel = makeKernel(instance, kind, true, g);
        runPlain(*kernel, instance, randomData(4 * 26, 1, -1, 1), {1, 1, 4, 26, 2, 13});
        inspect(kernel.get(), [kind](const auto& k) {
            EXPECT_NE(k.columnValidTable(), nullptr) << kind;
            EXPECT_EQ(k.averageFactorTable(), nullptr) << kind;
            return 0;
        });
    }
}

TEST(Pack8, WidthThirteenWritesOnlyItsOwnColumns) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry g = {3, 3, 2, 2, 1, 1, 1, 1, false};
    // One output row per plane: a write past the row's end would land in the next
    // plane (already written) or in the canaries after the tensor.
    const Sizes z = {1, 3, 2, 26, 1, 13};
    for (const KindCase& k : kKinds) {
        auto kernel = makeKernel(instance, k.kind, k.cip, g);
        const auto data = randomData(3 * 2 * 26, 9, -1.0f, 1.0f);
        runAndCompare(*kernel, instance, data, z, g, k.kind, k.cip, FencedFloats::Flush::End);
    }
}

TEST(Pack8, UnitWindowCopiesAndSquares) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry g = {1, 1, 1, 1, 0, 0, 0, 0, false};
    const std::vector<float> data = {-1.5f, 2.0f, -0.0f, 3.25f, -7.0f, 0.5f, 1e-3f, -4.0f, 9.0f};
    const Sizes z = {1, 1, 1, 9, 1, 9};
    for (int32_t kind : {0, 1, 2, 3}) {
        auto kernel = makeKernel(instance, kind, false, g);
        const auto out = runPlain(*kernel, instance, data, z);
        for (size_t i = 0; i < data.size(); ++i) {
            const float expected = kind <= 1 ? data[i] : std::fabs(data[i]);
            EXPECT_EQ(out[i], expected) << "kind " << kind << " at " << i;
        }
    }
}

TEST(Pack8, AbsoluteSumOfANaNIsNaN) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    std::vector<float> data(4 * 20, 1.0f);
    data[21] = std::numeric_limits<float>::quiet_NaN();
    for (const Geometry& g : {Geometry{2, 2, 1, 1, 0, 0, 0, 0, false},
                              Geometry{2, 2, 2, 2, 0, 0, 0, 0, false},
                              Geometry{3, 3, 2, 2, 1, 1, 1, 1, false}}) {
        auto kernel = makeKernel(instance, 2, false, g);
        const Sizes z = {1, 1, 4, 20, uint32_t(layerOutputSize(4, g.kH, g.sH, g.padTop,
                                                                g.padBottom, false)),
                         uint32_t(layerOutputSize(20, g.kW, g.sW, g.padLeft, g.padRight, false))};
        const auto out = runPlain(*kernel, instance, data, z);
        // Output (0, 0) covers input (1, 1) in all three geometries.
        EXPECT_TRUE(std::isnan(out[0])) << g.kH << "x" << g.kW << " s" << g.sH;
    }
}

TEST(Pack8, EmptyOutputComputesNothing) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    auto kernel = makeKernel(instance, 1, false, {2, 2, 2, 2, 0, 0, 0, 0, false});
    std::vector<float> data(16, 1.0f);
    // A batch of 0: settled, no block.
    const ConstTensor in(data.data(), Shape(std::vector<int32_t>{0, 1, 4, 4}), kDatatypeFloat32,
                         instance);
    Tensor out(nullptr, Shape(std::vector<int32_t>{0, 1, 2, 2}), kDatatypeFloat32, instance);
    EXPECT_NO_THROW(kernel->run(&out, &in));
}

TEST(Pack8, RunsOnTheCallingThreadWhenTheInstanceIsGone) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry g = {3, 3, 1, 1, 1, 1, 1, 1, false};
    auto kernel = makeKernel(instance, 0, false, g);
    owner.reset();
    const Sizes z = {1, 2, 5, 9, 5, 9};
    const auto data = randomData(2 * 5 * 9, 2, -1.0f, 1.0f);
    const auto out = runPlain(*kernel, KernelContext(), data, z);
    const Reference ref = referencePool(data, z, g, 0, false);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], float(ref.value[i])) << i;
}

TEST(Pack8, WindowsOutsideTheFamilyAndUnknownKindsComputeNothing) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const std::vector<float> data(4 * 8, 1.0f);
    struct Case {
        int32_t kind;
        Geometry g;
    };
    // 3 x 2 with strides 2 is window case 0; kinds 4 and -1 do not exist.
    for (const Case& c : {Case{0, {3, 2, 2, 2, 0, 0, 0, 0, false}},
                          Case{4, {2, 2, 2, 2, 0, 0, 0, 0, false}},
                          Case{-1, {3, 3, 1, 1, 0, 0, 0, 0, false}}}) {
        auto kernel = makeKernel(instance, c.kind, false, c.g);
        for (float v : runPlain(*kernel, instance, data, {1, 1, 4, 8, 2, 2})) {
            EXPECT_EQ(v, kCanary);
        }
    }
}

TEST(Pack8, RefusesUnusableTensorsAndKeepsItsState) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    const Geometry g = {3, 3, 1, 1, 1, 1, 1, 1, false};
    auto kernel = makeKernel(instance, 1, false, g);
    std::vector<float> in(64, 1.0f);
    std::vector<float> out(64, kCanary);
    auto runWith = [&](const Shape& outShape, const Shape& inShape, int32_t inType) {
        const ConstTensor i(in.data(), inShape, inType, instance);
        Tensor o(out.data(), outShape, kDatatypeFloat32, instance);
        kernel->run(&o, &i);
    };
    // A 3 x 3 window without padding over two input rows is larger than the input.
    const int32_t noPad[2] = {0, 0};
    auto tight = p2d::createPack8(instance, 0, false, 3, 3, 1, 1, noPad, noPad);
    {
        const ConstTensor i(in.data(), Shape(1, 1, 2, 8), kDatatypeFloat32, instance);
        Tensor o(out.data(), Shape(1, 1, 1, 6), kDatatypeFloat32, instance);
        EXPECT_THROW(tight->run(&o, &i), NodraInvalidArgument);
        EXPECT_EQ(out[0], kCanary);
    }
    EXPECT_THROW(runWith(Shape(1, 4, 4), Shape(1, 4, 4), kDatatypeFloat32),
                 NodraInternalLogicError);
    EXPECT_THROW(runWith(Shape(1, 1, 4, 4), Shape(1, 1, 4, 4), nodra::util::kDatatypeInt32),
                 NodraInvalidArgument);
    EXPECT_THROW(runWith(Shape(1, 2, 4, 4), Shape(1, 1, 4, 4), kDatatypeFloat32),
                 NodraInvalidArgument);
    EXPECT_THROW(runWith(Shape(std::vector<uint32_t>{1, 1, 0, 4}), Shape(1, 1, 4, 4),
                         kDatatypeFloat32),
                 NodraUnsettledShape);
    EXPECT_THROW(kernel->run(nullptr, nullptr), NodraInvalidArgument);
    // Nothing of the refused runs stuck: a valid run still computes.
    runWith(Shape(1, 1, 4, 4), Shape(1, 1, 4, 4), kDatatypeFloat32);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[15], 1.0f);
}

}  // namespace
}  // namespace pooling_2d_pack8_test
