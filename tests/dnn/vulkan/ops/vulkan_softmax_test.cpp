// Softmax, pooling, batch normalization and Scale handles on a real device, both
// element types, against double-precision references of the stored operands: the
// online and the two-pass statistics, chunking under a lowered storage-binding
// limit, the slice-too-large text, a failure during preparation, scratch-memory
// replacement; pooling's loop variant, empty windows and shared pipelines; the
// channel operators over every channel flag in place and not; the support queries'
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/softmax.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#include "util/half.h"
#endif

namespace vulkan_softmax_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::deviceStored;
using nodra::test::vulkanDims;
using nodra::test::randomStored;
using nodra::test::VulkanModuleTest;

// Softmax (or log-softmax) of the rows of `rows` in double precision.
std::vector<double> softmaxReference(const std::vector<float>& x, const SoftmaxRows& rows,
                                     bool log) {
    // The data are read as outer blocks of target steps, each step holding inner neighbouring
    // values, so one row's elements lie inner apart. A row made up of -inf alone yields NaN here,
    // since -inf minus -inf is undefined; callers must check such rows another way.
    std::vector<double> y(x.size());
    for (uint32_t o = 0; o < rows.outer; ++o)
        for (uint32_t i = 0; i < rows.inner; ++i) {
            // With rows {3, 20, 1}, o = 2 and t = 5 give (2 * 20 + 5) * 1 + 0 = 45.
            const auto at = [&](uint32_t t) {
                return (size_t(o) * rows.target + t) * rows.inner + i;
            };
            double m = -std::numeric_limits<double>::infinity();
            for (uint32_t t = 0; t < rows.target; ++t) m = std::max(m, double(x[at(t)]));
            double s = 0;
            // Subtracting the row's maximum keeps exp from overflowing and makes the largest term
            // exactly 1, so for a row with a finite maximum the sum lies between 1 and the row
            // length and the division is well defined.
            for (uint32_t t = 0; t < rows.target; ++t) s += std::exp(x[at(t)] - m);
            for (uint32_t t = 0; t < rows.target; ++t)
                y[at(t)] = log ? x[at(t)] - m - std::log(s) : std::exp(x[at(t)] - m) / s;
        }
    return y;
}

// Shared by the operator tests below: it supplies the tolerance for the element type, the
// comparison against double-precision references and a count of cached pipelines by key prefix.
template <typename T>
class VulkanOperatorTest : public VulkanModuleTest<T> {
public:
    using VulkanModuleTest<T>::module;
    // The fault setting is not tied to a module, so it is switched off here even when a test stops
    // early; otherwise it could reach the next test.
    void TearDown() override { setSoftmaxPreparationFault(-1); }
    void expectClose(const std::vector<double>& expected, const std::vector<float>& actual,
                     double bound) {
        // A size mismatch ends only this helper, not the calling test, but it does keep the loop
        // from reading past the shorter vector.
        ASSERT_EQ(expected.size(), actual.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // Infinities need an exact comparison: the tolerance below would itself become
            // infinite and accept any finite value in place of -inf.
            if (std::isinf(expected[i])) {
                EXPECT_EQ(expected[i], actual[i]) << "at " << i;
                continue;
            }
            // The tolerance is absolute near zero and grows with the value: with a bound of 2e-6
            // an expected 0 may be off by 2e-6 and an expected 7 by 1.6e-5.
            EXPECT_NEAR(expected[i], actual[i], bound * (1 + std::fabs(expected[i]))) << "at " << i;
        }
    }
    // Keys are matched by their beginning, so a longer prefix narrows the count to one variant. A
    // key shorter than the prefix does not match.
    size_t cachedKeys(const std::string& prefix) const {
        size_t count = 0;
        for (const auto& entry : module->shaderCache)
            if (entry.first.compare(0, prefix.size(), prefix) == 0) ++count;
        return count;
    }
    static constexpr bool kHalf = std::is_same<T, unsigned short>::value;
    // Softmax bound: exp and the inverse sum stored once in the element type.
    static constexpr double kBound = kHalf ? 4e-3 : 2e-6;
};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanOperatorTest, ElementTypes);

// One shape and axis choice, run by the tests in both modes. The mask is a single bit naming the
// axis: 1 for x, 2 for y, 4 for z and 8 for w.
struct SoftmaxCase {
    const char* what;
    DimXYZW shape;
    int32_t mask;
    // Passed to the query, the handle and softmaxRowsOf alike; the three must agree, or the
    // reference would normalize over other rows than the device.
    bool legacy;
};
const SoftmaxCase kSoftmaxCases[] = {
    {"x, rows of 1000", vulkanDims(1000, 3), 1, false},
    {"x, short rows", vulkanDims(7, 5, 2), 1, false},
    {"y, strided rows", vulkanDims(5, 9, 3, 2), 2, false},
    {"z", vulkanDims(3, 2, 11, 2), 4, false},
    {"w", vulkanDims(4, 3, 2, 6), 8, false},
    {"legacy z", vulkanDims(3, 4, 5, 2), 4, true},
    {"legacy y", vulkanDims(6, 5, 2), 2, true},
};

// Runs one softmax handle twice and compares with the reference.
template <typename T>
void runSoftmaxCase(VulkanOperatorTest<T>& test, const SoftmaxCase& c, int32_t mode, bool inPlace) {
    VulkanModule<T>& m = *test.module;
    // randomStored gives values the element type can hold, so the reference starts from the same
    // numbers as the device and the bound covers the computation alone.
    const std::vector<float> x = randomStored<T>(size_t(c.shape.count), -8.0f, 8.0f, 3);
    const DnnMemoryRef in = test.upload(c.shape, x);
    const DnnMemoryRef out = inPlace ? in : test.make(c.shape);
    const DnnShapeDescriptor d{0, c.shape};
    // A missing source is expressed in two ways that belong together: absentDescriptor() for the
    // query and an empty memory reference for the handle.
    const DnnShapeDescriptor source = inPlace ? absentDescriptor() : d;
    ASSERT_TRUE(m.isSoftmaxSupported(&d, &source, mode, c.mask, c.legacy));
    const DnnHandleRef handle =
        m.createSoftmaxHandle(out, inPlace ? DnnMemoryRef() : in, mode, c.mask, c.legacy);
    // softmaxRowsOf turns shape and mask into {outer, target, inner}; for the shape 13 x 6 and
    // mask 1 other tests write the same thing out as {6, 13, 1}.
    const std::vector<double> expected =
        softmaxReference(x, softmaxRowsOf(c.shape, c.mask, c.legacy), mode == 1);
    // The second run goes through a handle that is already prepared and must give the same result.
    // In place there is one run only, since the first has overwritten the input and a second would
    // take the softmax of a softmax.
    for (int run = 0; run < (inPlace ? 1 : 2); ++run) {
        m.runSoftmax(handle);
        // Log-softmax is allowed twice the error of softmax.
        test.expectClose(expected, test.read(out, x.size()),
                         mode == 1 ? 2 * test.kBound : test.kBound);
    }
    m.destroyHandle(handle);
}

TYPED_TEST(VulkanOperatorTest, SoftmaxOnlineAndTwoPassStatisticsAgree) {
    VulkanModule<TypeParam>& m = *this->module;
    for (const int32_t family : {-1, 0x500007}) {
        // The entry -1 keeps the device's own family and has to come first, because the old value
        // is not saved before 0x500007 replaces it. The family is set before the handles are
        // created, so the choice of statistics form follows it.
        m.context().gpuFamily = family == -1 ? m.context().gpuFamily : family;
        for (const SoftmaxCase& c : kSoftmaxCases)
            for (const int32_t mode : {0, 1})
                for (const bool inPlace : {false, true}) {
                    SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode) +
                                 (inPlace ? " in place" : "") +
                                 (family == 0x500007 ? " two-pass" : " online"));
                    runSoftmaxCase(*this, c, mode, inPlace);
                }
    }
    // Each form compiled its own statistics pipelines.
    EXPECT_GT(this->cachedKeys("Softmax - prepare onlinenorm "), 0u);
    EXPECT_GT(this->cachedKeys("Softmax - prepare 0"), 0u);
}

// Rows of only -inf give 1 / T (log-softmax: -inf) as the CPU kernel does, in both
// statistics forms; a single -inf in a row gives 0 (log: -inf).
TYPED_TEST(VulkanOperatorTest, SoftmaxRowsOfMinusInfinityMatchTheCpu) {
    VulkanModule<TypeParam>& m = *this->module;
    const float inf = std::numeric_limits<float>::infinity();
    // Three rows of 20 elements: indices 0 to 19 are ordinary, 20 to 39 are filled with -inf, and
    // in the last row only index 45, its sixth element, is -inf.
    const DimXYZW shape = vulkanDims(20, 3);
    std::vector<float> x = randomStored<TypeParam>(60, -4.0f, 4.0f, 9);
    std::fill(x.begin() + 20, x.begin() + 40, -inf);
    x[45] = -inf;
    // The list is built once, before the first pass, so the device's own family is read before the
    // body assigns to that field.
    for (const int32_t family : {m.context().gpuFamily, 0x500007}) {
        m.context().gpuFamily = family;
        for (const int32_t mode : {0, 1}) {
            SCOPED_TRACE("family " + std::to_string(family) + " mode " + std::to_string(mode));
            const DnnMemoryRef in = this->upload(shape, x);
            const DnnMemoryRef out = this->make(shape);
            const DnnHandleRef handle = m.createSoftmaxHandle(out, in, mode, 1, false);
            m.runSoftmax(handle);
            const std::vector<float> y = this->read(out, 60);
            // The reference is NaN for this row, so the expected value is written out: 1 / 20 as
            // the element type stores it, compared exactly.
            for (int i = 20; i < 40; ++i)
                EXPECT_EQ(y[i], mode == 0 ? deviceStored<TypeParam>(1.0f / 20) : -inf) << i;
            EXPECT_EQ(y[45], mode == 0 ? 0.0f : -inf);
            std::vector<double> expected = softmaxReference(x, {3, 20, 1}, mode == 1);
            // The samples are the ends of the two ordinary rows and the neighbours of index 45,
            // which would show a special value leaking across a row's border or onto the elements
            // beside it. The reference is finite at each of them.
            for (int i : {0, 19, 40, 44, 46, 59})
                EXPECT_NEAR(expected[i], y[i], 4 * this->kBound * (1 + std::fabs(expected[i])));
        }
    }
}

// Under a lowered storage-binding limit the outer slices are processed in chunks
// bound at aligned offsets; every chunk gives the unchunked result.
TYPED_TEST(VulkanOperatorTest, SoftmaxChunksOuterSlicesUnderTheLimit) {
    VulkanModule<TypeParam>& m = *this->module;
    // This is a reference into the module's context, so assigning to it changes what the handles
    // created below see; the saved range is put back after the loop.
    VkPhysicalDeviceLimits& limits = m.context().properties.properties.limits;
    const uint32_t range = limits.maxStorageBufferRange;
    const struct {
        DimXYZW shape;
        // The slices, target times inner, hold 37, 45 and 60 elements, and the whole tensors 740,
        // 315 and 540.
        int32_t mask;
    } cases[] = {{vulkanDims(37, 20), 1}, {vulkanDims(5, 9, 7), 2}, {vulkanDims(3, 5, 4, 9), 4}};
    for (const auto& c : cases) {
        for (const uint32_t limit :
             {275u * uint32_t(sizeof(TypeParam)), 175u * uint32_t(sizeof(TypeParam))}) {
            SCOPED_TRACE("mask " + std::to_string(c.mask) + " limit " + std::to_string(limit));
            limits.maxStorageBufferRange = limit;
            const SoftmaxCase softmax{"chunked", c.shape, c.mask, false};
            // The tightest pair is 275 against 315 elements. A smaller shape or a larger limit
            // would run in one piece and test nothing new.
            ASSERT_LT(limit / sizeof(TypeParam), uint32_t(c.shape.count));  // more than one chunk
            for (const int32_t mode : {0, 1}) runSoftmaxCase(*this, softmax, mode, false);
            runSoftmaxCase(*this, softmax, 0, true);
        }
    }
    limits.maxStorageBufferRange = range;
}

TYPED_TEST(VulkanOperatorTest, SoftmaxSliceLargerThanOneBindingIsRefused) {
    VulkanModule<TypeParam>& m = *this->module;
    VkPhysicalDeviceLimits& limits = m.context().properties.properties.limits;
    const uint32_t range = limits.maxStorageBufferRange;
    // The limit is in bytes. A row of 64 elements needs 256 bytes as float and 128 in half
    // precision, so it is too long for either element type.
    limits.maxStorageBufferRange = 100;
    const DimXYZW shape = vulkanDims(64, 3);
    const DnnShapeDescriptor d{0, shape};
    EXPECT_FALSE(m.isSoftmaxSupported(&d, &d, 0, 1, false));
    const DnnMemoryRef in = this->upload(shape, std::vector<float>(192, 1.0f));
    const DnnMemoryRef out = this->make(shape);
    // Creating the handle succeeds although the query has refused the shape; the error appears
    // when the run prepares the commands.
    const DnnHandleRef handle = m.createSoftmaxHandle(out, in, 0, 1, false);
    try {
        m.runSoftmax(handle);
        // ADD_FAILURE records the failure and normally goes on without throwing, so it does not
        // end up in the handler below.
        ADD_FAILURE() << "no error";
    } catch (const nodra::util::exceptions::NodraDnnError& e) {
        EXPECT_STREQ(e.text(),
                     "not supported when target_size * inner_size is larger than "
                     "maxStorageBufferRange / sizeof(T).");
    }
    // Because the handle stays unprepared, the same handle can prepare again once the limit is
    // back, which the next run shows.
    EXPECT_FALSE(isVulkanSoftmaxPrepared(m, handle));
    limits.maxStorageBufferRange = range;
    m.runSoftmax(handle);
    EXPECT_TRUE(isVulkanSoftmaxPrepared(m, handle));
    // The inputs are all 1, so each element of a row of 64 must be 1 / 64 = 0.015625.
    for (float v : this->read(out, 192)) EXPECT_NEAR(v, 1.0 / 64, 1e-3);
}

// A failure while recording leaves the handle unprepared and no pipeline cached;
// the next run records again and succeeds.
TYPED_TEST(VulkanOperatorTest, SoftmaxFailureDuringPreparationLeavesTheHandleUnprepared) {
    VulkanModule<TypeParam>& m = *this->module;
    const SoftmaxCase c{"", vulkanDims(13, 6), 1, false};
    const std::vector<float> x = randomStored<TypeParam>(78, -3.0f, 3.0f, 4);
    const DnnMemoryRef in = this->upload(c.shape, x);
    const DnnMemoryRef out = this->make(c.shape);
    const DnnHandleRef handle = m.createSoftmaxHandle(out, in, 0, 1, false);
    // Clearing after the handle has been created sets the count to zero just before the failing
    // run, so both key counts below come from the runs alone.
    m.shaderCache.clear();
    // Setting 0 makes the preparation in the next run throw, and -1 turns the fault off again.
    setSoftmaxPreparationFault(0);
    EXPECT_THROW(m.runSoftmax(handle), nodra::util::exceptions::NodraDnnError);
    EXPECT_FALSE(isVulkanSoftmaxPrepared(m, handle));
    EXPECT_EQ(this->cachedKeys("Softmax"), 0u);
    setSoftmaxPreparationFault(-1);
    m.runSoftmax(handle);
    EXPECT_TRUE(isVulkanSoftmaxPrepared(m, handle));
    // The failed run left no key behind, so both pipelines counted here were made by the
    // successful one.
    EXPECT_EQ(this->cachedKeys("Softmax"), 2u);
    this->expectClose(softmaxReference(x, {6, 13, 1}, false), this->read(out, 78), this->kBound);
}

// A larger handle replaces the scratch memory: the first handle records again at its
// next run and still gives its result.
TYPED_TEST(VulkanOperatorTest, SoftmaxRecordsAgainAfterTheScratchMemoryGrew) {
    VulkanModule<TypeParam>& m = *this->module;
    // The tensors hold 16 and 12000 elements, with 2 and 4000 rows, so the second handle needs
    // more scratch memory than the first.
    const DimXYZW small = vulkanDims(8, 2), large = vulkanDims(3, 4000);
    const std::vector<float> xs = randomStored<TypeParam>(16, -3.0f, 3.0f, 5);
    const std::vector<float> xl = randomStored<TypeParam>(12000, -3.0f, 3.0f, 6);
    const DnnMemoryRef smallIn = this->upload(small, xs), smallOut = this->make(small);
    const DnnMemoryRef largeIn = this->upload(large, xl), largeOut = this->make(large);
    const DnnHandleRef first = m.createSoftmaxHandle(smallOut, smallIn, 0, 1, false);
    const DnnHandleRef second = m.createSoftmaxHandle(largeOut, largeIn, 0, 1, false);
    // The first handle must run before the second, so that its commands are recorded against the
    // smaller scratch memory.
    m.runSoftmax(first);
    ASSERT_TRUE(isVulkanSoftmaxPrepared(m, first));
    m.runSoftmax(second);
    // Both handles existed when the first was found prepared, so it is the run of the second, not
    // its creation, that makes the first unprepared.
    EXPECT_FALSE(isVulkanSoftmaxPrepared(m, first));
    m.runSoftmax(first);
    EXPECT_TRUE(isVulkanSoftmaxPrepared(m, first));
    this->expectClose(softmaxReference(xs, {2, 8, 1}, false), this->read(smallOut, 16),
                      this->kBound);
    // The large output is read after the first handle has recorded and run again, which must not
    // have disturbed it.
    this->expectClose(softmaxReference(xl, {4000, 3, 1}, false), this->read(largeOut, 12000),
                      this->kBound);
}

// Past the device's group count the loop variant still writes every output; a window
// wholly in the padding gives -inf (max); handles of one variant share a pipeline.
TYPED_TEST(VulkanOperatorTest, PoolingLoopVariantEmptyWindowsAndSharedPipelines) {
    VulkanModule<TypeParam>& m = *this->module;
    VkPhysicalDeviceLimits& limits = m.context().properties.properties.limits;
    // Saved because the loop below lowers the limit to 3 to force the loop variant, and restored
    // before the max pooling, which expects a key without it.
    const uint32_t groups = limits.maxComputeWorkGroupCount[0];
    const DimXYZW in = vulkanDims(30, 20, 3), out = vulkanDims(15, 10, 3);  // 2x2 windows, stride 2
    const std::vector<float> x = randomStored<TypeParam>(1800, -4.0f, 4.0f, 8);
    const DnnMemoryRef source = this->upload(in, x);
    const int32_t noPads[2] = {0, 0};
    std::vector<double> expected(450);
    for (int p = 0; p < 3; ++p)
        for (int oy = 0; oy < 10; ++oy)
            for (int ox = 0; ox < 15; ++ox) {
                // Each output averages a 2 x 2 block. For p=1, oy=2, ox=3 the block starts at
                // input (20 + 4) * 30 + 6 = 726 and the result goes to (10 + 2) * 15 + 3 = 183.
                double s = 0;
                for (int ky = 0; ky < 2; ++ky)
                    for (int kx = 0; kx < 2; ++kx)
                        s += x[(p * 20 + oy * 2 + ky) * 30 + ox * 2 + kx];
                expected[(p * 10 + oy) * 15 + ox] = s / 4;
            }
    // Three groups of 64 reach 192 of the 450 outputs, so under the lowered limit one pass without
    // a loop would leave the rest unwritten. The handle is created after the limit is set, so that
    // it sees the lowered value.
    for (const uint32_t limit : {groups, 3u}) {
        SCOPED_TRACE("group limit " + std::to_string(limit));
        limits.maxComputeWorkGroupCount[0] = limit;
        const DnnMemoryRef target = this->make(out);
        const DnnHandleRef handle =
            m.createPoolingHandle(target, source, 1, 2, 2, noPads, noPads, 2, 2, false);
        m.runPooling(handle);
        this->expectClose(expected, this->read(target, 450), this->kHalf ? 2e-3 : 1e-6);
    }
    limits.maxComputeWorkGroupCount[0] = groups;
    // In these keys the number is the work-group size. Of the two digits after it, the second is 1
    // for the loop variant and the first is 1 when count_include_pad is set, as in the max pooling
    // key further down.
    EXPECT_EQ(m.shaderCache.count("Pooling OPMODE_AVG,64,00"), 1u);
    EXPECT_EQ(m.shaderCache.count("Pooling OPMODE_AVG,64,01"), 1u);

    // Kernel 1 with two pads before: the first two outputs of each row see no input.
    const DimXYZW row = vulkanDims(4), padded = vulkanDims(6);
    // Outputs 0 and 1 look at input positions -2 and -1 and outputs 2 to 5 at the four inputs,
    // hence an output extent of 2 + 4 = 6.
    const int32_t pads[2] = {2, 0};
    const DnnMemoryRef small = this->upload(row, {1, 2, 3, 4});
    const DnnMemoryRef target = this->make(padded);
    const size_t before = m.shaderCache.size();
    m.runPooling(m.createPoolingHandle(target, small, 0, 1, 1, noPads, pads, 1, 1, true));
    const float inf = std::numeric_limits<float>::infinity();
    // The comparison is exact because a window of one element copies its input, and 1 to 4 are
    // exact in half precision.
    EXPECT_EQ(this->read(target, 6), (std::vector<float>{-inf, -inf, 1, 2, 3, 4}));
    // Its own work-group size (6 outputs); count_include_pad alone makes a new key.
    EXPECT_EQ(m.shaderCache.count("Pooling OPMODE_MAX,6,10"), 1u);
    m.runPooling(
        m.createPoolingHandle(this->make(padded), small, 0, 1, 1, noPads, pads, 1, 1, true));
    // Two handles with different targets ran since the count was taken, yet they add a single
    // pipeline.
    EXPECT_EQ(m.shaderCache.size(), before + 1);
}

// BatchNorm and Scale over channel flags 1, 2, 4, 8, in place and not, with and
// without bias, against (x - mean) * factor + bias of the stored operands.
TYPED_TEST(VulkanOperatorTest, ChannelOperatorsOverEveryFlag) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const DimXYZW shape = vulkanDims(5, 4, 3, 2);
    // Indexed by the flag itself: the entries at 1, 2, 4 and 8 are the extents of x, y, z and w,
    // and the zeros are not read by this test.
    const int32_t channelsOf[9] = {0, 5, 4, 0, 3, 0, 0, 0, 2};
    // Finds the channel of a flat index by undoing the x-fastest layout, whose strides are 1, 5,
    // 20 and 60. Index 77 = 60 + 3 * 5 + 2 lies in channel 2 along x, 3 along y, 0 along z and 1
    // along w.
    const auto channelOf = [&](size_t i, int32_t flag) -> size_t {
        switch (flag) {
            case 1:
                return i % 5;
            case 2:
                return (i / 5) % 4;
            case 4:
                return (i / 20) % 3;
            default:
                return i / 60;
        }
    };
    for (const bool batchNorm : {true, false})
        for (const int32_t flag : {1, 2, 4, 8})
            for (const bool inPlace : {false, true})
                for (const bool bias : {false, true}) {
                    SCOPED_TRACE(std::string(batchNorm ? "BatchNorm" : "Scale") + " flag " +
                                 std::to_string(flag) + (inPlace ? " in place" : "") +
                                 (bias ? " bias" : ""));
                    const auto channels = size_t(channelsOf[flag]);
                    // The per-channel operands are laid out along x whichever axis the flag
                    // selects.
                    const DimXYZW per = vulkanDims(int32_t(channels));
                    const std::vector<float> x = randomStored<T>(120, -4.0f, 4.0f, 1);
                    const std::vector<float> mean = randomStored<T>(channels, -1.0f, 1.0f, 2);
                    const std::vector<float> factor = randomStored<T>(channels, -2.0f, 2.0f, 3);
                    const std::vector<float> offset = randomStored<T>(channels, -1.0f, 1.0f, 4);
                    const DnnMemoryRef in = this->upload(shape, x);
                    const DnnMemoryRef out = inPlace ? in : this->make(shape);
                    const DnnMemoryRef meanMemory = this->upload(per, mean);
                    const DnnMemoryRef factorMemory = this->upload(per, factor);
                    const DnnMemoryRef biasMemory =
                        bias ? this->upload(per, offset) : DnnMemoryRef();
                    const DnnShapeDescriptor d{0, shape}, p{0, per};
                    const DnnShapeDescriptor b = bias ? p : absentDescriptor();
                    DnnHandleRef handle;
                    if (batchNorm) {
                        // The two operators take their last arguments in different orders: batch
                        // normalization has the flag after the bias, Scale before it.
                        ASSERT_TRUE(m.isBatchNormalizationSupported(&d, &d, &p, &p, &b, flag));
                        handle = m.createBatchNormalizationHandle(
                            out, inPlace ? DnnMemoryRef() : in, meanMemory, factorMemory,
                            biasMemory, flag);
                    } else {
                        ASSERT_TRUE(m.isScaleSupported(&d, &d, &p, flag, &b));
                        handle = m.createScaleHandle(out, inPlace ? DnnMemoryRef() : in,
                                                     factorMemory, flag, biasMemory);
                    }
                    if (batchNorm)
                        m.runBatchNormalization(handle);
                    else
                        m.runScale(handle);
                    std::vector<double> expected(120);
                    for (size_t i = 0; i < 120; ++i) {
                        const size_t c = channelOf(i, flag);
                        // The difference is rounded to the element type before the multiplication,
                        // as a device that stores it would do; the product and the bias stay in
                        // double precision, and the bound covers their rounding.
                        const double centred =
                            batchNorm ? double(deviceStored<T>(x[i] - mean[c])) : x[i];
                        expected[i] = centred * factor[c] + (bias ? offset[c] : 0.0);
                    }
                    this->expectClose(expected, this->read(out, 120), this->kHalf ? 4e-3 : 1e-6);
                }
}

// Unknown channel flags and empty tensors are refused, never divided by.
TYPED_TEST(VulkanOperatorTest, QueriesRefuseUnknownFlagsAndEmptyTensors) {
    VulkanModule<TypeParam>& m = *this->module;
    // The descriptor p has 4 entries, which fits the y extent of 4. So flag 2 is accepted further
    // down, while flag 4 selects the z extent of 3 and is refused.
    const DnnShapeDescriptor d{0, vulkanDims(5, 4, 3, 2)}, p{0, vulkanDims(4)},
        empty{0, vulkanDims(0, 4)};
    const DnnShapeDescriptor none = absentDescriptor();
    // No axis, two axes at once, a bit beyond the four axes, and a negative value, which becomes
    // 255 in the 8-bit argument of the concat query.
    for (const int32_t flag : {0, 3, 16, -1}) {
        EXPECT_FALSE(m.isBatchNormalizationSupported(&d, &d, &p, &p, &none, flag)) << flag;
        EXPECT_FALSE(m.isScaleSupported(&d, &d, &p, flag, &none)) << flag;
        EXPECT_FALSE(m.isSoftmaxSupported(&d, &d, 0, flag, false)) << flag;
        EXPECT_FALSE(m.isConcatSupported(&d, 1, &d, uint8_t(flag))) << flag;
        EXPECT_FALSE(m.isSplitSupported(1, &d, &d, flag)) << flag;
    }
    EXPECT_TRUE(m.isBatchNormalizationSupported(&d, &d, &p, &p, &none, 2));
    EXPECT_FALSE(m.isBatchNormalizationSupported(&d, &d, &p, &p, &none, 4));  // 3 channels
    EXPECT_FALSE(m.isBatchNormalizationSupported(&empty, &empty, &p, &p, &none, 2));
    EXPECT_FALSE(m.isScaleSupported(&empty, &empty, &p, 2, &none));
    EXPECT_FALSE(m.isSoftmaxSupported(&empty, &empty, 0, 1, false));
    // Mode 2 is neither softmax (0) nor log-softmax (1).
    EXPECT_FALSE(m.isSoftmaxSupported(&d, &d, 2, 1, false));
    const int32_t pads[2] = {0, 0}, negative[2] = {-1, 0};
    EXPECT_FALSE(m.isPoolingSupported(&empty, &d, 0, 1, 1, pads, pads, 1, 1, false));
    // This and the next two calls each differ in one argument from the accepted call that follows
    // them: the operation, a negative pad or a zero extent. That pins each refusal to that
    // argument.
    EXPECT_FALSE(m.isPoolingSupported(&d, &d, 2, 1, 1, pads, pads, 1, 1, false));
    EXPECT_FALSE(m.isPoolingSupported(&d, &d, 0, 1, 1, pads, negative, 1, 1, false));
    EXPECT_FALSE(m.isPoolingSupported(&d, &d, 0, 1, 1, pads, pads, 1, 0, false));
    EXPECT_TRUE(m.isPoolingSupported(&d, &d, 0, 1, 1, pads, pads, 1, 1, false));
    // Pieces that do not add up to the whole along the axis.
    const DnnShapeDescriptor pieces[2] = {{0, vulkanDims(5, 4, 1, 2)}, {0, vulkanDims(5, 4, 1, 2)}};
    EXPECT_FALSE(m.isConcatSupported(&d, 2, pieces, 4));
    EXPECT_FALSE(m.isSplitSupported(2, pieces, &d, 4));
}

// Concat places sources of uneven sizes one after another; Split takes them back;
// the handles accept their own memories again and refuse another shape.
TYPED_TEST(VulkanOperatorTest, ConcatAndSplitRoundTrip) {
    VulkanModule<TypeParam>& m = *this->module;
    const DimXYZW whole = vulkanDims(4, 5), a = vulkanDims(4, 2), b = vulkanDims(4, 3);
    const std::vector<float> x = randomStored<TypeParam>(20, -8.0f, 8.0f, 12);
    const DnnMemoryRef source = this->upload(whole, x);
    const DnnMemoryRef pieces[2] = {this->make(a), this->make(b)};
    // Flag 2 splits along y, the slowest axis with more than one element here, so each piece is
    // one contiguous run: the first 8 values, then the other 12.
    const DnnHandleRef split = m.createSplitHandle(2, pieces, source, 2);
    m.runSplit(split);
    EXPECT_EQ(this->read(pieces[0], 8), std::vector<float>(x.begin(), x.begin() + 8));
    EXPECT_EQ(this->read(pieces[1], 12), std::vector<float>(x.begin() + 8, x.end()));
    const DnnMemoryRef joined = this->make(whole);
    // The sources are the outputs of the split, so it has to run first. Both operations only copy,
    // and the result must equal the input exactly.
    const DnnHandleRef concat = m.createConcatHandle(joined, 2, pieces, 2);
    m.runConcat(concat);
    EXPECT_EQ(this->read(joined, 20), x);
    EXPECT_TRUE(m.updateSplitHandle(split, 2, pieces, source));
    EXPECT_TRUE(m.updateConcatHandle(concat, joined, 2, pieces));
    // The new target also holds 20 elements, so the refusal shows that the shape is compared and
    // not just the element count.
    EXPECT_FALSE(m.updateConcatHandle(concat, this->make(vulkanDims(20)), 2, pieces));
}
#endif

}  // namespace
}  // namespace vulkan_softmax_test
