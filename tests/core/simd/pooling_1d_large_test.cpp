// One-dimensional Large pooling against a plain double-precision pooling loop, at
// every level of the family's kernel table this run admits (registered once per
// level with that level's switches), on one and
// on several threads, over (N, C, L) tensors and (N, C, L, 1) ones. Inputs end (or
// start) at a protected page and outputs are followed by canaries.
#include "core/simd/pooling_1d_large.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/pooling.h"
#include "core/base/tensor.h"
#include "support/fenced_floats.h"
#include "support/pooling_reference.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace pooling_1d_large_test {

namespace simd = nodra::core::simd;
namespace p1d = nodra::core::simd::pooling_1d;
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

namespace {

// Exactly representable in float32, so an output element that no kernel wrote still compares equal
// under EXPECT_EQ. The inputs here are far smaller, so no pooled value can be mistaken for it.
constexpr float kCanary = 12345.75f;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Calls f with the state every level's kernel shows.
template <typename F>
auto inspect(const simd::Pooling* kernel, F&& f) {
    // The kernel must not be null. Casting to a reference makes a kernel of another family throw
    // std::bad_cast instead of handing f a null pointer.
    return f(dynamic_cast<const p1d::Large&>(*kernel));
}

// The ceil flag of the axis is not passed on: the factory has no such parameter, and ceil mode
// shows up only in the input and output lengths a test chooses. Without a create argument the
// kernel comes from the family's entry point; the per-level tests pass the factory of their table
// row.
std::shared_ptr<simd::Pooling> makeKernel(const KernelContext& instance, int32_t kind, bool cip,
                                          const Axis& a,
                                          simd::Pooling1DFactory create = &p1d::createLarge) {
    const int32_t pads[2] = {a.pb, a.pe};
    return create(instance, kind, cip, a.k, a.s, pads);
}

// The level of a kernel of the family's table.
simd::IsaLevel levelOf(const simd::Pooling& kernel) {
    // Builds a small probe kernel from each row and compares dynamic types, because the interface
    // is not asked for its level. Probes are constructed but never run, so rows that are not
    // admitted can be probed too. If two rows built the same class, the earlier one would be
    // reported.
    for (const auto& row : p1d::largeKernelTable()) {
        auto probe = makeKernel(KernelContext(), 0, false, {4, 1, 0, 0, false}, row.create);
        if (typeid(*probe) == typeid(kernel)) return row.level;
    }
    // ADD_FAILURE does not leave the function, so a level still has to be returned.
    ADD_FAILURE() << "not a kernel of the family's table";
    return simd::IsaLevel::NOSIMD;
}

void runAndCompare(simd::Pooling& kernel, const KernelContext& instance,
                   const std::vector<float>& data, const Sizes& z, const Axis& a, int32_t kind,
                   bool cip, bool trailingUnit, FencedFloats::Flush flush) {
    // The factor 2e-5 is the one the table reuse test below applies in its own comparison; keep
    // the two in step.
    runAndCompare1DWithin(2e-5, kernel, instance, data, z, a, kind, cip, trailingUnit, flush);
}

// The fields are kernel, stride, pad before, pad after and ceil mode.
const Axis kAxes[] = {
    // Narrow windows.
    {2, 2, 0, 0, false},
    {2, 1, 1, 0, true},
    {3, 2, 1, 1, false},
    {3, 1, 1, 1, false},
    {3, 3, 0, 2, true},
    {4, 1, 0, 0, false},
    {4, 1, 1, 2, false},
    {4, 3, 2, 1, true},
    {4, 4, 3, 3, false},
    {5, 1, 2, 2, false},
    {7, 2, 3, 3, false},
    {9, 4, 0, 3, true},
    {8, 8, 0, 0, false},
    {17, 3, 8, 8, false},
    {31, 1, 0, 0, false},
    // Windows side by side (kernel = stride = 4): runs of sixteen, eight, four and single
    // windows, pads and a ceil-mode last window.
    {4, 4, 0, 0, false},
    {4, 4, 1, 2, true},
    // Pads as large as the window: windows that see no input at all.
    {4, 1, 4, 4, false},
    {6, 2, 6, 6, false},
};

// One level of largeKernelTable() on one or several threads.
class Large1DLevels : public testing::TestWithParam<LevelThreads> {
protected:
    // A skip in SetUp also keeps the test body from running, so a level that is not admitted never
    // executes its kernel. The row is copied first because the skip message needs its level.
    void SetUp() override {
        level_ = p1d::largeKernelTable()[std::get<0>(GetParam())];
        if (!simd::isLevelAdmitted(level_.level)) {
            GTEST_SKIP() << simd::isaLevelName(level_.level) << " is not admitted in this run";
        }
    }
    uint32_t threads() const { return std::get<1>(GetParam()); }

    simd::KernelLevel<simd::Pooling1DFactory> level_{};
};

TEST_P(Large1DLevels, MatchesReferenceForEveryWindowAndKind) {
    auto owner = std::make_shared<NodraInstance>(threads());
    const KernelContext instance = nodra::kernelContextOf(owner);
    uint32_t seed = 1;
    for (const Axis& a : kAxes) {
        for (const KindCase& k : kKinds) {
            // One kernel serves all ten runs of a window and kind, so state kept from one output
            // length must not leak into the next.
            auto kernel = makeKernel(instance, k.kind, k.cip, a, level_.create);
            // For side-by-side windows in an undivided plane these lengths mix the run sizes: 13
            // is 8 + 4 + 1, 37 is 2 x 16 + 4 + 1, and 70 is 4 x 16 + 4 + 2 single windows.
            for (uint32_t lOut : {1u, 3u, 13u, 37u, 70u}) {
                for (bool trailingUnit : {false, true}) {
                    // The output length is fixed first and the input length derived from it, so
                    // every axis meets the same output lengths.
                    const int64_t lIn = inputFor(lOut, a.k, a.s, a.pb, a.pe, a.ceil);
                    // Sizes are two-dimensional: the height is 1 on both sides and the pooled axis
                    // is the width.
                    const Sizes z = {2, 3, 1, uint32_t(lIn), 1, lOut};
                    SCOPED_TRACE(testing::Message()
                                 << "kernel " << a.k << " stride " << a.s << " pads " << a.pb
                                 << "," << a.pe << (a.ceil ? " ceil" : "") << " kind " << k.kind
                                 << (k.cip ? " count-pad" : "") << " in " << lIn << " out "
                                 << lOut << (trailingUnit ? " rank 4" : " rank 3"));
                    // The increment takes effect before the parity test below. With two runs per
                    // length starting from seed 1, rank 3 inputs use Flush::End and rank 4 inputs
                    // Flush::Start; adding a run to the inner loop changes that pairing.
                    const auto data = randomData(size_t(z.n) * z.c * z.wIn, seed++, -1.0f, 1.0f);
                    runAndCompare(*kernel, instance, data, z, a, k.kind, k.cip, trailingUnit,
                                  seed % 2 == 0 ? FencedFloats::Flush::End
                                                : FencedFloats::Flush::Start);
                    // A fatal assertion inside the helper returns from the helper alone; without
                    // this check the loops would go on through every remaining case.
                    if (testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

// The first parameter is an index into the table, so the cases and the name generator must be
// given the same table.
INSTANTIATE_TEST_SUITE_P(Levels, Large1DLevels, levelThreadCases(p1d::largeKernelTable()),
                         [](const testing::TestParamInfo<LevelThreads>& info) {
                             return levelThreadsName(p1d::largeKernelTable(), info);
                         });

// Windows side by side over planes that several threads split at arbitrary
// elements (so the same element goes through the runs of sixteen, eight, four or alone
// depending on the split): every kind gives the bits of one thread.
TEST(Large1D, SideBySideWindowsKeepTheBitsOfOneThread) {
    auto one = std::make_shared<NodraInstance>(1);
    auto seven = std::make_shared<NodraInstance>(7);
    // The three inputs beyond 4 x 1001 belong to no window: (4007 - 4) / 4 + 1 rounds down to
    // 1001. An undivided plane is 62 runs of sixteen, one of eight and a single window. Also, 32
    // planes cannot be dealt out evenly to seven threads as whole planes.
    const Sizes z = {1, 32, 1, 4 * 1001 + 3, 1, 1001};
    const auto data = randomData(size_t(z.c) * z.wIn, 77, -1.0f, 1.0f);
    // Both runs read this one tensor, made with the one-thread context; the kernel and the output
    // tensor take the context of the instance under test.
    const ConstTensor in(data.data(), Shape(z.n, z.c, z.wIn), kDatatypeFloat32,
                         nodra::kernelContextOf(one));
    for (const auto& row : p1d::largeKernelTable()) {
        // This test is not parameterized by level, so it has to pass over rows that are not
        // admitted itself.
        if (!simd::isLevelAdmitted(row.level)) continue;
        for (const KindCase& k : kKinds) {
            SCOPED_TRACE(testing::Message() << simd::isaLevelName(row.level) << " kind " << k.kind
                                            << (k.cip ? " count-pad" : ""));
            std::vector<float> outputs[2];
            int32_t slot = 0;
            for (const auto& owner : {one, seven}) {
                const KernelContext instance = nodra::kernelContextOf(owner);
                auto kernel = makeKernel(instance, k.kind, k.cip, {4, 4, 0, 0, false}, row.create);
                outputs[slot].assign(size_t(z.c) * z.wOut, 0.0f);
                Tensor out(outputs[slot].data(), Shape(z.n, z.c, z.wOut), kDatatypeFloat32,
                           instance);
                kernel->run(&out, &in);
                ++slot;
            }
            // Comparing bytes is stricter than comparing floats: 0.0f and -0.0f would count as
            // different here.
            EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(),
                                  outputs[0].size() * sizeof(float)),
                      0);
        }
    }
}

// The entry point builds the first admitted row's kernel: the level the processor
// and the switches of this run call for.
TEST(Large1D, ChoosesTheFirstAdmittedLevel) {
    // The portable row has to come last, since a first-match search would otherwise never reach
    // the rows behind it.
    EXPECT_EQ(p1d::largeKernelTable().back().level, simd::IsaLevel::NOSIMD);
    auto chosen = makeKernel(KernelContext(), 1, false, {5, 1, 0, 0, false});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(simd::isaLevelName(levelOf(*chosen)), expectedVariant(true));
}

// Pools a single plane in plain vectors without guard pages. The caller must supply at least lIn
// values and an lOut that fits the window; nothing is derived or checked here. Elements the kernel
// leaves alone come back as canaries.
std::vector<float> runPlain(simd::Pooling& kernel, const KernelContext& instance,
                            const std::vector<float>& data, uint32_t lIn, uint32_t lOut) {
    std::vector<float> out(lOut, kCanary);
    const ConstTensor in(data.data(), Shape(1, 1, lIn), kDatatypeFloat32, instance);
    Tensor o(out.data(), Shape(1, 1, lOut), kDatatypeFloat32, instance);
    kernel.run(&o, &in);
    return out;
}

TEST(Large1D, AverageFactors) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    // L_in 10, kernel 4, stride 4, pads 0/2, L_out 3: the last window covers 8 .. 11.
    const Axis a = {4, 4, 0, 2, false};
    // Over ones, an average is the number of inputs in the window divided by the divisor. The last
    // window holds inputs 8 and 9 and two pad positions: 2 / 4 = 0.5 with count-pad, 2 / 2 = 1
    // without.
    const std::vector<float> ones(10, 1.0f);
    auto withPad = makeKernel(instance, 1, true, a);
    EXPECT_EQ(runPlain(*withPad, instance, ones, 10, 3), (std::vector<float>{1, 1, 0.5f}));
    // With count-pad every window divides by the full kernel length, so all three factors are 1 /
    // 4, which is exact in float32 and allows EXPECT_EQ.
    inspect(withPad.get(), [](const auto& k) {
        const float* f = k.averageFactorTable();
        EXPECT_EQ(f[0], 0.25f);
        EXPECT_EQ(f[1], 0.25f);
        EXPECT_EQ(f[2], 0.25f);
        return 0;
    });
    auto withoutPad = makeKernel(instance, 1, false, a);
    EXPECT_EQ(runPlain(*withoutPad, instance, ones, 10, 3), (std::vector<float>{1, 1, 1}));
    // padBefore 1, kernel 4: the first window divides by 3 without count-pad.
    auto first = makeKernel(instance, 1, false, {4, 1, 1, 0, false});
    const std::vector<float> data = {3, 6, 9, 12};
    // The window covers positions -1 to 2, so the result is (3 + 6 + 9) / 3 = 6; dividing by 4
    // would give 4.5. One third is not exact in float32, hence the tolerant comparison.
    EXPECT_FLOAT_EQ(runPlain(*first, instance, data, 4, 2)[0], 6.0f);
}

TEST(Large1D, BordersInfinitiesAndNaN) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    for (int32_t k : {4, 6}) {
        SCOPED_TRACE(k);
        const Axis a = {k, 1, 2, 2, false};
        // Twelve inputs and four pad positions give 13 outputs for kernel 4 and 11 for kernel 6.
        const uint32_t lOut = uint32_t(layerOutputSize(12, k, 1, 2, 2, false));
        // Maximum next to a border over negative values: never the padding's 0.
        auto maxKernel = makeKernel(instance, 0, false, a);
        for (float v : runPlain(*maxKernel, instance, randomData(12, 3, -2.0f, -1.0f), 12, lOut)) {
            // The small margin lets a maximum of exactly -1 pass the strict comparison, while a 0
            // taken from the padding still fails.
            EXPECT_LT(v, -1.0f + 1e-6f);
        }
        // Only -infinity: the lowest finite value.
        for (float v : runPlain(*maxKernel, instance, std::vector<float>(12, -kInf), 12, lOut)) {
            EXPECT_EQ(v, kLowest);
        }
        // Window 0 starts at position -2, so it covers inputs 0 and 1 for kernel 4 and inputs 0 to
        // 3 for kernel 6. Both special values are therefore in it at either length.
        std::vector<float> data(12, 1.0f);
        data[0] = kInf;
        data[1] = -kInf;
        // The average adds +infinity and -infinity, which is NaN.
        EXPECT_TRUE(std::isnan(runPlain(*makeKernel(instance, 1, false, a), instance, data, 12,
                                        lOut)[0]));
        // Kind 3 squares its inputs, so both infinities become +infinity and the root stays
        // infinite.
        EXPECT_EQ(runPlain(*makeKernel(instance, 3, false, a), instance, data, 12, lOut)[0], kInf);
        data[1] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_TRUE(std::isnan(runPlain(*makeKernel(instance, 2, false, a), instance, data, 12,
                                        lOut)[0]));
    }
}

TEST(Large1D, TablesAreReusedForEqualShapesAndRebuiltForNewOnes) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    auto kernel = makeKernel(instance, 1, false, {4, 3, 1, 1, false});
    const bool simdVariant = levelOf(*kernel) != simd::IsaLevel::NOSIMD;
    // The shapes agree with the axis: (20 + 2 - 4) / 3 + 1 = 7 outputs.
    runPlain(*kernel, instance, randomData(20, 1, -1, 1), 20, 7);
    const float* factors = inspect(kernel.get(), [&](const auto& k) {
        EXPECT_EQ(k.outputCount(), 7);
        // (7 - 1) * 3 + 4 = 22 entries cover the windows: 24, the next multiple of 8.
        EXPECT_EQ(k.columnValidEntries(), simdVariant ? 24 : 0);
        EXPECT_EQ(k.columnValidTable() != nullptr, simdVariant);
        return k.averageFactorTable();
    });
    ASSERT_NE(factors, nullptr);
    // New data with the same shape must leave the table at the same address, as its contents
    // depend on the geometry and not on the values.
    runPlain(*kernel, instance, randomData(20, 2, -1, 1), 20, 7);
    EXPECT_EQ(inspect(kernel.get(), [](const auto& k) { return k.averageFactorTable(); }),
              factors);
    const auto data = randomData(29, 3, -1, 1);
    const auto out = runPlain(*kernel, instance, data, 29, 10);
    // The longer input gives (29 + 2 - 4) / 3 + 1 = 10 outputs. The count shows the rebuild
    // reliably, whereas a new table could be allocated at the old address.
    EXPECT_EQ(inspect(kernel.get(), [](const auto& k) { return k.outputCount(); }), 10);
    const Reference ref =
        referencePool(data, {1, 1, 1, 29, 1, 10}, asGeometry({4, 3, 1, 1, false}), 1, false);
    for (size_t i = 0; i < out.size(); ++i) {
        // The bound scales with the reference magnitude; the added 1e-6 keeps it above zero when
        // that magnitude is 0.
        ASSERT_NEAR(out[i], ref.value[i], 2e-5 * (ref.magnitude[i] + 1e-6)) << i;
    }
}

TEST(Large1D, RefusesUnusableTensors) {
    auto owner = std::make_shared<NodraInstance>(1);
    const KernelContext instance = nodra::kernelContextOf(owner);
    auto kernel = makeKernel(instance, 0, false, {4, 1, 0, 0, false});
    std::vector<float> in(64, 1.0f);
    std::vector<float> out(64, kCanary);
    // Both buffers hold 64 elements, more than any shape below needs, so a run that was wrongly
    // accepted would stay in bounds and show up as a missing exception or an overwritten canary.
    auto runWith = [&](const Shape& outShape, const Shape& inShape) {
        const ConstTensor i(in.data(), inShape, kDatatypeFloat32, instance);
        Tensor o(out.data(), outShape, kDatatypeFloat32, instance);
        kernel->run(&o, &i);
    };
    // Rank 2 is refused with a different exception type than the mismatches that follow.
    EXPECT_THROW(runWith(Shape(1, 5), Shape(1, 8)), NodraInternalLogicError);
    // A fourth dimension is accepted only when it is 1.
    EXPECT_THROW(runWith(Shape(1, 1, 5, 2), Shape(1, 1, 8, 2)), NodraInvalidArgument);
    EXPECT_THROW(runWith(Shape(1, 2, 5), Shape(1, 1, 8)), NodraInvalidArgument);
    // Input and output must also agree in rank, even if the extra dimension is 1.
    EXPECT_THROW(runWith(Shape(1, 1, 5, 1), Shape(1, 1, 8)), NodraInvalidArgument);
    EXPECT_THROW(runWith(Shape(1, 1, 1), Shape(1, 1, 3)), NodraInvalidArgument);  // window 4 > 3
    EXPECT_EQ(out[0], kCanary);
    // After five refusals the same kernel must still work. Eight inputs and a window of 4 give
    // exactly five outputs, so element 5 has to keep its canary.
    runWith(Shape(1, 1, 5), Shape(1, 1, 8));
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[5], kCanary);
}

TEST(Large1D, EmptyOutputAndUnknownKinds) {
    auto owner = std::make_shared<NodraInstance>(4);
    const KernelContext instance = nodra::kernelContextOf(owner);
    auto kernel = makeKernel(instance, 1, false, {4, 1, 0, 0, false});
    std::vector<float> data(16, 1.0f);
    const ConstTensor in(data.data(), Shape(std::vector<int32_t>{0, 2, 8}), kDatatypeFloat32,
                         instance);
    // With a batch of 0 there is nothing to write, so the output may have a null data pointer.
    Tensor out(nullptr, Shape(std::vector<int32_t>{0, 2, 5}), kDatatypeFloat32, instance);
    EXPECT_NO_THROW(kernel->run(&out, &in));
    // The values just outside the known kinds 0 to 3. Such a kernel can be created and run without
    // an exception, yet it must leave all 16 - 4 + 1 = 13 outputs untouched.
    for (int32_t kind : {4, -1}) {
        auto unknown = makeKernel(instance, kind, false, {4, 1, 0, 0, false});
        for (float v : runPlain(*unknown, instance, data, 16, 13)) EXPECT_EQ(v, kCanary);
    }
}

}  // namespace
}  // namespace pooling_1d_large_test
