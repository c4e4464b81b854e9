/*
 * Runs the piecewise activation kernels on plain floats and compares the results with scalar
 * formulas in double, then pins down exact results for NaN, infinities, signed zeros and inputs
 * that sit on a threshold. The creation tests hold the kernel that create returns against the rows
 * of the kernel table and check that other data types give no kernel. Clip differs from the rest
 * in that its bounds live in blobs: they are read at prepare, kept in the kernel, and used by
 * later applies until the next prepare.
 */
#include "core/simd/activation_piecewise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/simd/activation_test_support.h"
#include "support/float_blob.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace activation_piecewise_test {
namespace {

using namespace core::simd;
using core::Shape;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsettledShape;

// A clip bound read from its blob at every prepare.
core::TensorSource clipBound(const std::shared_ptr<core::Blob>& blob) {
    return core::floatTensorSource(blob);
}

// Both comparisons are false for NaN, so NaN comes out as 1.0. For HardSigmoid at x = -10 the
// argument is -1.5 and the result 0; at x = 2 it is 0.9 and passes through.
double clampUnit(double v) { return v < 1.0 ? (v > 0.0 ? v : 0.0) : 1.0; }

TEST(ActivationCreate, FloatOnlyAndLevelFromProcessor) {
    // Type 1 is the one type that yields a kernel here; the others give an empty pointer instead
    // of throwing, so callers have to test the result.
    EXPECT_FALSE(ActivationRelu::create({}, 10));
    EXPECT_FALSE(ActivationRelu::create({}, 7));
    EXPECT_FALSE(ActivationRelu::create({}, 0));
    EXPECT_FALSE(ActivationLeakyRelu::create({}, 10, 0.1f));
    EXPECT_FALSE(ActivationClip::create({}, 6, {}, {}));

    const std::shared_ptr<Activation> relu = ActivationRelu::create({}, 1);
    ASSERT_TRUE(relu);
    EXPECT_EQ(relu->getDatatype(), 1);
    // The cascade's pick is the class of the first admitted row; every row builds
    // its own class for float32 and nothing for another type.
    const auto& table = ActivationRelu::kernelTable();
    const auto* best = core::simd::findKernelLevel(table, activeLevel());
    ASSERT_TRUE(best);
    const std::shared_ptr<Activation> fromRow = best->create(1);
    ASSERT_TRUE(fromRow);
    // typeid on the dereferenced pointers compares the dynamic classes, which differ per level,
    // and not the shared base type.
    EXPECT_EQ(typeid(*relu), typeid(*fromRow));
    // NOSIMD has to be the last row: the search takes the first admitted row, so an earlier NOSIMD
    // row would hide the vector levels behind it.
    EXPECT_EQ(table.back().level, IsaLevel::NOSIMD);
    for (const auto& row : table) {
        EXPECT_FALSE(row.create(10)) << core::simd::isaLevelName(row.level);
        const std::shared_ptr<ActivationRelu> kernel = row.create(1);
        ASSERT_TRUE(kernel) << core::simd::isaLevelName(row.level);
        // The text of type_info::name differs between compilers and may be mangled, so the test
        // looks for the class name as a substring.
        EXPECT_NE(std::string(typeid(*kernel).name()).find(std::string("ActivationRelu") +
                                                            core::simd::isaLevelName(row.level)),
                  std::string::npos)
            << typeid(*kernel).name();
    }
}

TEST(ActivationCreate, IsSupportedOnlyForFloat32) {
    EXPECT_TRUE(Activation::isSupported({}, 1));
    EXPECT_FALSE(Activation::isSupported({}, 10));
    EXPECT_FALSE(Activation::isSupported({}, 0));
    EXPECT_FALSE(Activation::isTypeSupportedByCores({}, 6));
}

TEST(ActivationCreate, StoresParametersInOrder) {
    // create returns the base pointer, so a cast is needed to reach the fields. The two arguments
    // differ, which makes a swap of bias and lambd show up.
    auto shrink = std::dynamic_pointer_cast<ActivationShrink>(ActivationShrink::create({}, 1, 0.0f, 0.5f));
    ASSERT_TRUE(shrink);
    EXPECT_EQ(shrink->bias, 0.0f);
    EXPECT_EQ(shrink->lambd, 0.5f);
    auto hs = std::dynamic_pointer_cast<ActivationHardSigmoid>(
        ActivationHardSigmoid::create({}, 1, 0.2f, 0.5f));
    ASSERT_TRUE(hs);
    EXPECT_EQ(hs->alpha, 0.2f);
    EXPECT_EQ(hs->beta, 0.5f);
    auto leaky = std::dynamic_pointer_cast<ActivationLeakyRelu>(ActivationLeakyRelu::create({}, 1, 0.1f));
    ASSERT_TRUE(leaky);
    EXPECT_EQ(leaky->alpha, 0.1f);
}

// One row of the reference comparison. The kernel is given as a factory, so each run starts from a
// fresh object that carries no state from an earlier one.
struct PiecewiseCase {
    const char* name;
    std::function<std::shared_ptr<Activation>()> create;
    Reference reference;
    Tolerance tolerance;
};

std::vector<PiecewiseCase> piecewiseCases() {
    const IsaLevel level = activeLevel();
    (void)level;
    // The references widen the float parameter instead of writing 0.1 in double, because 0.1f is
    // about 0.1000000015 and the kernel multiplies by that value. Relu and ThresholdedRelu return
    // either the input or zero, so no rounding arises and their tolerance stays empty.
    return {
        {"Relu", [] { return ActivationRelu::create({}, 1); },
         [](double x) { return x > 0 ? x : 0.0; }, {}},
        {"LeakyRelu", [] { return ActivationLeakyRelu::create({}, 1, 0.1f); },
         [](double x) { return x < 0 ? static_cast<double>(0.1f) * x : x; }, {0, 6e-8}},
        {"LeakyReluSteep", [] { return ActivationLeakyRelu::create({}, 1, -3.0f); },
         [](double x) { return x < 0 ? -3.0 * x : x; }, {0, 6e-8}},
        {"ThresholdedRelu", [] { return ActivationThresholdedRelu::create({}, 1, 1.0f); },
         [](double x) { return x > 1.0 ? x : 0.0; }, {}},
        {"HardSigmoid", [] { return ActivationHardSigmoid::create({}, 1, 0.2f, 0.5f); },
         [](double x) {
             // For x = 10 the line gives 0.2 * 10 + 0.5 = 2.5, clamped to 1.
             return std::isnan(x) ? 1.0 : clampUnit(static_cast<double>(0.2f) * x + 0.5);
         },
         {2e-7, 0}},
        {"HardSwish", [] { return ActivationHardSwish::create({}, 1); },
         [](double x) {
             if (std::isnan(x)) return x;
             // For x = -1.5 the factor is -0.25 + 0.5 = 0.25 and the result -0.375; from x = 3
             // upwards the factor is 1 and x comes back unchanged.
             return x * clampUnit(x * static_cast<double>(0.16666667f) + 0.5);
         },
         {3e-7, 3e-7}},
        {"Shrink", [] { return ActivationShrink::create({}, 1, 0.5f, 0.75f); },
         [](double x) { return x < -0.75 ? x + 0.5 : (x > 0.75 ? x - 0.5 : 0.0); }, {0, 6e-8}},
        {"Softsign", [] { return ActivationSoftsign::create({}, 1); },
         [](double x) { return x / (std::fabs(x) + 1.0); }, {0, 2.4e-7}},
    };
}

TEST(ActivationPiecewise, MatchesReferenceOnRandomData) {
    for (const PiecewiseCase& c : piecewiseCases()) {
        // HardSigmoid flattens at -2.5 and 2.5 and HardSwish at -3 and 3, so the small range
        // exercises the sloped middle and the large one also the flat ends.
        for (float range : {2.0f, 10.0f}) {
            checkKernelAgainstReference(asNormal(c.create()), c.reference, c.tolerance, range, c.name);
        }
    }
}

TEST(ActivationPiecewise, ClipMatchesReferenceOnRandomData) {
    // -1.5 and 2.25 are exact in binary, so the float bounds equal the double literals of the
    // reference and no tolerance is needed.
    auto lo = makeFloatBlob("lo", Shape(std::vector<int32_t>{1}), {-1.5f});
    auto hi = makeFloatBlob("hi", Shape(std::vector<int32_t>{1}), {2.25f});
    checkKernelAgainstReference(
        asNormal(ActivationClip::create({}, 1, clipBound(lo), clipBound(hi))),
                                [](double x) {
                                    // NaN needs its own branch: std::max and std::min return their
                                    // first argument when the comparison is false, so the formula
                                    // below would hand NaN through, while the kernel gives the
                                    // lower bound.
                                    if (std::isnan(x)) return -1.5;
                                    return std::min(std::max(x, -1.5), 2.25);
                                },
                                {}, 5.0f, "Clip");
}

// The values the kernels give for special inputs, in every level unless noted.
TEST(ActivationPiecewise, SpecialValues) {
    const IsaLevel level = activeLevel();
    auto relu = ActivationRelu::create({}, 1);
    EXPECT_EQ(applyOne(*relu, kNaN), 0.0f);
    // The bits are compared because -0.0f == 0.0f holds, so EXPECT_EQ on the floats could not tell
    // the two zeros apart.
    EXPECT_EQ(floatToBits(applyOne(*relu, -0.0f)), floatToBits(0.0f));
    EXPECT_EQ(applyOne(*relu, -kInf), 0.0f);
    EXPECT_EQ(applyOne(*relu, kInf), kInf);

    auto leaky = ActivationLeakyRelu::create({}, 1, 0.1f);
    EXPECT_TRUE(std::isnan(applyOne(*leaky, kNaN)));
    EXPECT_EQ(applyOne(*leaky, -2.0f), -2.0f * 0.1f);
    EXPECT_EQ(applyOne(*leaky, 3.0f), 3.0f);
    EXPECT_EQ(applyOne(*leaky, -kInf), -kInf);
    // SSE2 multiplies zeros by alpha; the others keep them.
    auto negativeLeaky = ActivationLeakyRelu::create({}, 1, -1.0f);
    // 0 * -1 is -0, which is what a level that multiplies zeros returns.
    EXPECT_EQ(floatToBits(applyOne(*negativeLeaky, 0.0f)),
              floatToBits(level == IsaLevel::SSE2 ? -0.0f : 0.0f));

    auto thresholded = ActivationThresholdedRelu::create({}, 1, 1.0f);
    // The threshold is strict: an input equal to it gives zero.
    EXPECT_EQ(applyOne(*thresholded, 1.0f), 0.0f);
    EXPECT_EQ(applyOne(*thresholded, 1.5f), 1.5f);
    EXPECT_EQ(applyOne(*thresholded, kNaN), 0.0f);

    auto hardSigmoid = ActivationHardSigmoid::create({}, 1, 0.2f, 0.5f);
    EXPECT_EQ(applyOne(*hardSigmoid, kNaN), 1.0f);
    EXPECT_EQ(applyOne(*hardSigmoid, -10.0f), 0.0f);
    EXPECT_EQ(applyOne(*hardSigmoid, 10.0f), 1.0f);
    EXPECT_EQ(applyOne(*hardSigmoid, 0.0f), 0.5f);

    auto hardSwish = ActivationHardSwish::create({}, 1);
    // The clamped factor is 0 here and -3 * 0 is -0; EXPECT_EQ accepts a zero of either sign.
    EXPECT_EQ(applyOne(*hardSwish, -3.0f), 0.0f);
    EXPECT_EQ(applyOne(*hardSwish, 3.0f), 3.0f);
    EXPECT_TRUE(std::isnan(applyOne(*hardSwish, kNaN)));
    EXPECT_EQ(applyOne(*hardSwish, kInf), kInf);

    auto shrink = ActivationShrink::create({}, 1, 0.5f, 0.5f);
    EXPECT_EQ(applyOne(*shrink, 0.5f), 0.0f);
    EXPECT_EQ(applyOne(*shrink, -0.5f), 0.0f);
    // The expected value is written as the same float subtraction, so it carries the same
    // rounding; a literal 0.2f would differ.
    EXPECT_EQ(applyOne(*shrink, 0.7f), 0.7f - 0.5f);
    EXPECT_EQ(applyOne(*shrink, -0.7f), -0.7f + 0.5f);
    EXPECT_EQ(applyOne(*shrink, kNaN), 0.0f);

    auto softsign = ActivationSoftsign::create({}, 1);
    // The formula becomes inf / (inf + 1), which is NaN and not the limit 1.
    EXPECT_TRUE(std::isnan(applyOne(*softsign, kInf)));
    EXPECT_TRUE(std::isnan(applyOne(*softsign, -kInf)));
    EXPECT_EQ(applyOne(*softsign, 1.0f), 0.5f);
    EXPECT_EQ(applyOne(*softsign, -3.0f), -0.75f);
    EXPECT_EQ(floatToBits(applyOne(*softsign, -0.0f)), floatToBits(-0.0f));
}

TEST(ActivationPiecewise, CountZeroTouchesNothing) {
    auto relu = asNormal(ActivationRelu::create({}, 1));
    // Relu would turn -1 into 0, so an unchanged value proves that nothing was processed, for a
    // zero count and for a negative one.
    float value = -1.0f;
    relu->apply(&value, 0);
    EXPECT_EQ(value, -1.0f);
    relu->apply(&value, -5);
    EXPECT_EQ(value, -1.0f);
}

// gtest builds a new fixture for each test, so a test may overwrite a bound blob without affecting
// the others.
class ClipBounds : public ::testing::Test {
protected:
    std::shared_ptr<core::Blob> lo = makeFloatBlob("lo", Shape(std::vector<int32_t>{1}), {-1.0f});
    std::shared_ptr<core::Blob> hi = makeFloatBlob("hi", Shape(std::vector<int32_t>{1}), {1.0f});
};

TEST_F(ClipBounds, ZeroUntilPrepareThenFromTheBlobs) {
    auto clip = ActivationClip::create({}, 1, clipBound(lo), clipBound(hi));
    ASSERT_TRUE(clip);
    // Before the first prepare both stored bounds are zero, so inputs on either side clamp to 0.
    EXPECT_EQ(applyOne(*clip, 5.0f), 0.0f);
    EXPECT_EQ(applyOne(*clip, -5.0f), 0.0f);
    clip->prepare();
    EXPECT_EQ(applyOne(*clip, kNaN), -1.0f);
    EXPECT_EQ(applyOne(*clip, -5.0f), -1.0f);
    EXPECT_EQ(applyOne(*clip, 5.0f), 1.0f);
    EXPECT_EQ(applyOne(*clip, 0.25f), 0.25f);
    EXPECT_EQ(applyOne(*clip, kInf), 1.0f);
    clip->finish();
}

TEST_F(ClipBounds, FollowsBlobChangesAtTheNextPrepare) {
    auto clip = ActivationClip::create({}, 1, clipBound(lo), clipBound(hi));
    clip->prepare();
    lo->getTensorForWrite(1)->getMutableDataAs<float>()[0] = -0.5f;
    lo->finishUpdate();
    // The blob already holds -0.5, but the kernel still clamps to the -1 it stored at the last
    // prepare.
    EXPECT_EQ(applyOne(*clip, -5.0f), -1.0f);
    clip->prepare();
    EXPECT_EQ(applyOne(*clip, -5.0f), -0.5f);
}

TEST_F(ClipBounds, InvertedBoundsGiveTheUpperBound) {
    auto two = makeFloatBlob("two", Shape(std::vector<int32_t>{1}), {2.0f});
    auto clip = ActivationClip::create({}, 1, clipBound(two), clipBound(hi));
    // The lower bound is applied first and the upper one last: min(max(x, 2), 1) is 1 for any x,
    // and NaN becomes 2 and then 1.
    clip->prepare();
    for (float x : {kNaN, -kInf, -3.0f, 0.0f, 1.5f, 3.0f, kInf}) {
        EXPECT_EQ(applyOne(*clip, x), 1.0f) << x;
    }
}

TEST_F(ClipBounds, OnlyTheFirstElementCounts) {
    auto many = makeFloatBlob("many", Shape(std::vector<int32_t>{2, 2}), {0.5f, -7.0f, 9.0f, 3.0f});
    auto clip = ActivationClip::create({}, 1, clipBound(lo), clipBound(many));
    clip->prepare();
    // With 9 or 3 as the bound 0.75 would pass unchanged, and with -7 the result would be -7, so
    // 0.5 identifies the first element.
    EXPECT_EQ(applyOne(*clip, 0.75f), 0.5f);
}

TEST_F(ClipBounds, ReadErrorsPassThrough) {
    auto empty = std::make_shared<core::Blob>("empty", std::weak_ptr<NodraInstance>());
    // This blob has a settled shape with no elements, while the next one never gets a shape; the
    // two cases raise different exceptions.
    empty->setShape(Shape(std::vector<int32_t>{0}));
    empty->setDatatype(1);
    auto unsettled = std::make_shared<core::Blob>("unsettled", std::weak_ptr<NodraInstance>());

    auto clip = std::dynamic_pointer_cast<ActivationClip>(
        ActivationClip::create({}, 1, clipBound(lo), clipBound(hi)));
    clip->prepare();
    auto newLow = makeFloatBlob("newLow", Shape(std::vector<int32_t>{1}), {-0.25f});
    clip->minSource = clipBound(newLow);
    clip->maxSource = clipBound(empty);
    // The new lower bound is in place when the upper bound fails.
    EXPECT_THROW(clip->prepare(), NodraInternalLogicError);
    // prepare stores each bound as soon as it is read, so a failure on the second leaves a mixed
    // pair: the new minimum -0.25 beside the old maximum 1.
    EXPECT_EQ(clip->minValue, -0.25f);
    EXPECT_EQ(clip->maxValue, 1.0f);

    clip->maxSource = clipBound(unsettled);
    EXPECT_THROW(clip->prepare(), NodraUnsettledShape);

    // A bound blob that is gone is reported, not read.
    std::weak_ptr<core::Blob> gone;
    {
        auto temporary = makeFloatBlob("temp", Shape(std::vector<int32_t>{1}), {0.0f});
        gone = temporary;
    }
    clip->maxSource = core::floatTensorSource(gone);
    EXPECT_THROW(clip->prepare(), NodraInternalLogicError);
}

}  // namespace
}  // namespace activation_piecewise_test
}  // namespace nodra::test
