// Which pooling kernel family a geometry gets, and what the entry points and the
// layer's choice return.
#include "core/simd/pooling_selection.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/simd/pooling_1d_large.h"
#include "core/simd/pooling_1d_pack8.h"
#include "core/simd/pooling_2d_large.h"
#include "core/simd/pooling_2d_pack8.h"
#include "core/simd/pooling_nd.h"
#include "runtime/nodra_instance.h"
#include "util/exceptions.h"

namespace pooling_selection_test {

namespace simd = nodra::core::simd;
namespace p2d = nodra::core::simd::pooling_2d;
using simd::PoolingFamily;
using nodra::NodraInstance;
using nodra::util::exceptions::NodraInvalidArgument;

namespace {

// Turns a family into text so that a failed EXPECT_STREQ prints "Pack8" against "None" rather than
// two bare numbers. The switch has no default, and a value outside the three enumerators falls
// through to "?".
const char* name(PoolingFamily f) {
    switch (f) {
        case PoolingFamily::Large: return "Large";
        case PoolingFamily::Pack8: return "Pack8";
        case PoolingFamily::None: return "None";
    }
    return "?";
}

// A dynamic_cast of a null pointer gives null, so a missing kernel and a kernel of another class
// both yield -1. The Pack8 rows expect 1, 2 or 3, so comparing with this result checks the class
// as well as the case.
int32_t windowCaseOf(const simd::Pooling* kernel) {
    const auto* pack8 = dynamic_cast<const p2d::Pack8*>(kernel);
    return pack8 != nullptr ? pack8->windowCase() : -1;
}

// False for a null kernel too, since the cast of null is null.
bool isLarge2D(const simd::Pooling* kernel) {
    return dynamic_cast<const p2d::Large*>(kernel) != nullptr;
}

// Handed over once by the one-dimensional test and twice, as both pad arguments, by the
// two-dimensional one. The family functions take no pads, so the expected families depend on
// kernels and strides alone.
const int32_t kPads[2] = {1, 0};

// Each row is checked twice: the family function must name the family, and the factory must return
// an object of the matching class, or null for None. A change to one without the other fails here.
TEST(PoolingSelection, OneDimensional) {
    struct Case {
        int32_t kernel, stride;
        PoolingFamily family;
    };
    // At stride 1 the kernels 0 to 3 go to Pack8; at stride 2 just 2 and 3 do. A kernel of 0 or 1
    // at a larger stride has no family, while 2 and 3 fall back to Large, as 3 at stride 3 shows.
    const Case cases[] = {
        {3, 2, PoolingFamily::Pack8},
        {2, 2, PoolingFamily::Pack8},
        {1, 1, PoolingFamily::Pack8},
        {0, 1, PoolingFamily::Pack8},
        {2, 1, PoolingFamily::Pack8},
        {3, 1, PoolingFamily::Pack8},
        // Windows of 2 and 3 at strides Pack8 does not take stay with Large.
        {3, 3, PoolingFamily::Large},
        {2, 5, PoolingFamily::Large},
        {2, 0, PoolingFamily::Large},
        {3, -1, PoolingFamily::Large},
        {1, 2, PoolingFamily::None},
        {1, 3, PoolingFamily::None},
        {0, 2, PoolingFamily::None},
        {4, 1, PoolingFamily::Large},
        {4, 2, PoolingFamily::Large},
        {4, 7, PoolingFamily::Large},
        {9, 2, PoolingFamily::Large},
        // Compared as unsigned: a negative kernel is a huge one.
        {-1, 1, PoolingFamily::Large},
    };
    // The owner stays in scope for the whole loop, so the instance outlives every kernel made from
    // its context.
    auto owner = std::make_shared<NodraInstance>(1);
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kernel << " s" << c.stride);
        EXPECT_STREQ(name(simd::choosePoolingFamily1D(c.kernel, c.stride)), name(c.family));
        // This predicate sees the kernel but not the stride, so it is not the family choice:
        // kernel 3 at stride 3 belongs to Large, yet the predicate is false because 3 < 4. Kernel
        // -1 becomes 4294967295 in the cast and gives true.
        EXPECT_EQ(simd::pooling_1d::isLargeApplicable(c.kernel),
                  static_cast<uint32_t>(c.kernel) >= 4);
        auto kernel = simd::Pooling::create1D(instance, 0, false, c.kernel, c.stride, kPads);
        EXPECT_EQ(kernel != nullptr, c.family != PoolingFamily::None);
        // Both casts are compared on every row, so a None row also proves that neither class was
        // made, and a Large row that the kernel is not a Pack8 one.
        EXPECT_EQ(dynamic_cast<const simd::pooling_1d::Large*>(kernel.get()) != nullptr,
                  c.family == PoolingFamily::Large);
        EXPECT_EQ(dynamic_cast<const simd::pooling_1d::Pack8*>(kernel.get()) != nullptr,
                  c.family == PoolingFamily::Pack8);
    }
}

TEST(PoolingSelection, TwoDimensional) {
    struct Case {
        int32_t kH, kW, sH, sW;
        PoolingFamily family;
        // Rows of the other families carry 0 as a filler; the loop reads this field in the Pack8
        // branch alone.
        int32_t windowCase;  // of the Pack8 kernel made
    };
    // The width decides first: 4 or more, compared as unsigned, means Large at the strides listed,
    // so 2x-1 is Large while -1x3 is not. Narrower windows get case 1 at horizontal stride 1 if
    // the vertical stride is positive: 3x1 at 3x1 passes, 2x2 at 0x1 does not. At strides 2x2 just
    // the square windows 2x2 and 3x3 remain, as cases 2 and 3. Unlike in one dimension, a 3x3
    // window at stride 3 gets nothing.
    const Case cases[] = {
        {3, 5, 1, 1, PoolingFamily::Large, 0}, {3, 5, 2, 2, PoolingFamily::Large, 0},
        {1, 4, 3, 7, PoolingFamily::Large, 0}, {2, -1, 1, 1, PoolingFamily::Large, 0},
        {5, 3, 1, 1, PoolingFamily::Pack8, 1}, {3, 3, 2, 2, PoolingFamily::Pack8, 3},
        {2, 2, 2, 2, PoolingFamily::Pack8, 2}, {2, 2, 1, 1, PoolingFamily::Pack8, 1},
        {3, 3, 1, 1, PoolingFamily::Pack8, 1}, {-1, 3, 1, 1, PoolingFamily::Pack8, 1},
        {9, 1, 1, 1, PoolingFamily::Pack8, 1}, {5, 3, 2, 2, PoolingFamily::None, 0},
        {2, 3, 2, 2, PoolingFamily::None, 0},  {2, 2, 2, 1, PoolingFamily::Pack8, 1},
        {3, 1, 3, 1, PoolingFamily::Pack8, 1}, {2, 2, 0, 1, PoolingFamily::None, 0},
        {2, 2, -1, 1, PoolingFamily::None, 0}, {2, 2, 1, 3, PoolingFamily::None, 0},
        {3, 2, 2, 2, PoolingFamily::None, 0},  {1, 1, 2, 2, PoolingFamily::None, 0},
        {3, 3, 3, 3, PoolingFamily::None, 0},  {2, 2, 1, 2, PoolingFamily::None, 0},
    };
    auto owner = std::make_shared<NodraInstance>(1);
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kH << "x" << c.kW << " s" << c.sH << "x" << c.sW);
        EXPECT_STREQ(name(simd::choosePoolingFamily2D(c.kH, c.kW, c.sH, c.sW)), name(c.family));
        auto kernel =
            simd::Pooling::create2D(instance, 1, true, c.kH, c.kW, c.sH, c.sW, kPads, kPads);
        if (c.family == PoolingFamily::Pack8) {
            // ASSERT leaves the whole test at the first missing kernel, whereas a failed EXPECT
            // lets the remaining rows run.
            ASSERT_NE(kernel, nullptr);
            EXPECT_EQ(windowCaseOf(kernel.get()), c.windowCase);
        } else if (c.family == PoolingFamily::Large) {
            ASSERT_NE(kernel, nullptr);
            EXPECT_TRUE(isLarge2D(kernel.get()));
        } else {
            EXPECT_EQ(kernel, nullptr);
        }
    }
}

TEST(PoolingSelection, NDimensional) {
    struct Case {
        // Both lists need one entry per axis and at least one axis: the count comes from the
        // kernels alone, the strides go on as a bare pointer, and the trace calls back() on both
        // lists.
        std::vector<int32_t> kernels, strides;
        PoolingFamily family;
    };
    // Fewer than three axes give None even where the two-dimensional choice has a family, as for
    // 3x3 at stride 1. A last kernel of 4 or more gives Large. Otherwise Pack8 needs stride 1 on
    // every axis, or stride 2 on every axis with kernels all 2 or all 3; one differing stride, as
    // in {2, 2, 1}, is enough for None.
    const Case cases[] = {
        {{2, 2, 4}, {1, 1, 1}, PoolingFamily::Large},
        {{2, 2, 4}, {3, 2, 5}, PoolingFamily::Large},
        {{3, 3, 3}, {2, 2, 2}, PoolingFamily::Pack8},
        {{5, 5, 3}, {1, 1, 1}, PoolingFamily::Pack8},
        {{2, 2, 2, 2}, {2, 2, 2, 2}, PoolingFamily::Pack8},
        {{2, 3, 3}, {2, 2, 2}, PoolingFamily::None},
        {{2, 2, 2}, {2, 2, 1}, PoolingFamily::None},
        {{2, 2, 12, 4}, {1, 1, 1, 1}, PoolingFamily::Large},
        {{4, 4, 3}, {4, 4, 1}, PoolingFamily::None},
        {{3, 3, 3}, {1, 1, 2}, PoolingFamily::None},
        {{3, 3}, {1, 1}, PoolingFamily::None},
        {{5, 4}, {1, 1}, PoolingFamily::None},
        {{1}, {1}, PoolingFamily::None},
    };
    auto owner = std::make_shared<NodraInstance>(1);
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kernels.size() << " axes, last kernel "
                                        << c.kernels.back() << " stride " << c.strides.back());
        const auto count = static_cast<int32_t>(c.kernels.size());
        EXPECT_STREQ(name(simd::choosePoolingFamilyND(count, c.kernels.data(), c.strides.data())),
                     name(c.family));
        const std::vector<int32_t> pads(c.kernels.size(), 0);
        auto kernel = simd::Pooling::createND(instance, 0, false, count, c.kernels.data(),
                                              c.strides.data(), pads.data(), pads.data());
        EXPECT_EQ(kernel != nullptr, c.family != PoolingFamily::None);
        EXPECT_EQ(dynamic_cast<const simd::pooling_nd::Large*>(kernel.get()) != nullptr,
                  c.family == PoolingFamily::Large);
        EXPECT_EQ(dynamic_cast<const simd::pooling_nd::Pack8*>(kernel.get()) != nullptr,
                  c.family == PoolingFamily::Pack8);
    }
}

TEST(PoolingSelection, TrailingUnitAxes) {
    struct Case {
        std::vector<uint32_t> dims;
        std::vector<int32_t> kernels, strides, padsBegin, padsEnd;
        int32_t trivial;
    };
    // An axis counts if its size, kernel and stride are 1 and both pads are 0. In the first row
    // the walk goes from the last axis, counts two and ends at the axis of 9. In {9, 1, 4, 1} the
    // 4 stops it after one, so the inner 1 is not counted. The rows with {9, 2} or {9, 1} each
    // break one of the five conditions.
    const Case cases[] = {
        {{9, 1, 1}, {3, 1, 1}, {2, 1, 1}, {1, 0, 0}, {1, 0, 0}, 2},
        // The first spatial axis is never ignored.
        {{1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, 1},
        {{1}, {1}, {1}, {0}, {0}, 0},
        // The walk stops at the first axis that is not trivial.
        {{9, 1, 4, 1}, {3, 1, 2, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 1},
        {{9, 2}, {3, 1}, {1, 1}, {0, 0}, {0, 0}, 0},
        {{9, 1}, {3, 2}, {1, 1}, {0, 0}, {0, 0}, 0},
        {{9, 1}, {3, 1}, {1, 2}, {0, 0}, {0, 0}, 0},
        {{9, 1}, {3, 1}, {1, 1}, {0, 1}, {0, 0}, 0},
        // An end pad gives the axis more than one output position.
        {{9, 1}, {3, 1}, {1, 1}, {0, 0}, {0, 1}, 0},
        {{}, {}, {}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        // The row index, which is valid because c is a reference into the array and not a copy.
        SCOPED_TRACE(&c - cases);
        EXPECT_EQ(simd::countTrailingUnitPoolingAxes(c.dims, c.kernels, c.strides, c.padsBegin,
                                                     c.padsEnd),
                  c.trivial);
    }
    // One stride for two axes: lists of unequal length are refused with an exception, not cut to
    // the shortest.
    EXPECT_THROW(simd::countTrailingUnitPoolingAxes({4, 4}, {2, 2}, {1}, {0, 0}, {0, 0}),
                 NodraInvalidArgument);
}

TEST(PoolingSelection, LayerChoice) {
    auto owner = std::make_shared<NodraInstance>(1);
    const nodra::core::KernelContext instance = nodra::kernelContextOf(owner);
    struct Case {
        int32_t outputs;
        std::vector<uint32_t> dims;
        std::vector<int32_t> kernels, strides, padsBegin, padsEnd;
        // Whether a kernel comes back at all; the class is not checked here, as the tests above
        // cover it per family.
        bool gets;
    };
    // Of the output counts listed, 1 alone can get a kernel; 0 and 2 turn down geometries that
    // succeed with 1. For {8, 1, 1} with kernels {3, 1, 1} and strides {2, 1, 1}, two trailing
    // axes drop out, leaving kernel 3 at stride 2, which is Pack8 in one dimension. An empty
    // geometry returns null and does not throw.
    const Case cases[] = {
        // 2-D 3x3 stride 2: Pack8, but never for max pooling with indices.
        {1, {8, 8}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, true},
        {2, {8, 8}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, false},
        {0, {8, 8}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, false},
        // A trivial trailing axis first asks the 1-D families.
        {1, {8, 1}, {3, 1}, {1, 1}, {1, 0}, {1, 0}, true},
        {2, {8, 1}, {3, 1}, {1, 1}, {1, 0}, {1, 0}, false},
        // Two-dimensional Large: wide windows, global pooling; not with indices.
        {1, {8, 8}, {3, 5}, {1, 1}, {0, 0}, {0, 0}, true},
        {1, {7, 7}, {7, 7}, {1, 1}, {0, 0}, {0, 0}, true},
        {2, {7, 7}, {7, 7}, {1, 1}, {0, 0}, {0, 0}, false},
        // One axis: Large, Pack8, or nothing for a window of one at stride 2.
        {1, {8}, {4}, {2}, {0}, {0}, true},
        {1, {8, 1}, {5, 1}, {1, 1}, {2, 0}, {2, 0}, true},
        {1, {8}, {3}, {2}, {0}, {0}, true},
        {1, {8}, {2}, {1}, {1}, {0}, true},
        {1, {8}, {3}, {3}, {0}, {0}, true},
        {1, {8}, {1}, {2}, {0}, {0}, false},
        // Three or more axes: Large and Pack8, not with indices, nothing for mixed
        // stride-2 kernels.
        {1, {8, 8, 8}, {3, 3, 3}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}, true},
        {2, {8, 8, 8}, {3, 3, 3}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}, false},
        {1, {8, 8, 8}, {2, 2, 4}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, true},
        {2, {8, 8, 8}, {2, 2, 4}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, false},
        {1, {8, 8, 8}, {2, 3, 3}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}, false},
        // A 3-D pooling whose trailing axes are trivial is one-dimensional.
        {1, {8, 1, 1}, {3, 1, 1}, {2, 1, 1}, {0, 0, 0}, {0, 0, 0}, true},
        {1, {}, {}, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dims.size() << " axes, outputs " << c.outputs);
        auto kernel = simd::choosePoolingKernel(instance, 0, false, c.outputs, c.dims, c.kernels,
                                                c.strides, c.padsBegin, c.padsEnd);
        EXPECT_EQ(kernel != nullptr, c.gets);
    }
    // The geometry of the first row, but with a single begin pad for two axes: a mismatch throws,
    // whereas a geometry without a family just returns null.
    EXPECT_THROW(simd::choosePoolingKernel(instance, 0, false, 1, {8, 8}, {3, 3}, {2, 2}, {1},
                                           {1, 1}),
                 NodraInvalidArgument);
}

}  // namespace
}  // namespace pooling_selection_test
