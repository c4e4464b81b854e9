// Cast and Where on a real device, both element types: every cast target against
// the engine's CPU conversion (bit-exact), in place and into another memory, plain and
// Pack4; Where with broadcasting condition and operands (bit-exact); the queries and
// the handle update.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "support/cast_reference.h"
#include "support/vulkan_module_fixture.h"
#include "util/half.h"
#endif

namespace vulkan_select_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::deviceStored;
using nodra::test::vulkanDims;
using nodra::test::VulkanModuleTest;

// The unsigned short instantiation holds half-precision values, so the tests below pass their
// expected results through deviceStored<T>, which gives a value as the element type keeps it,
// before comparing.
template <typename T>
class VulkanSelectTest : public VulkanModuleTest<T> {};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanSelectTest, ElementTypes);

TYPED_TEST(VulkanSelectTest, CastMatchesTheCpuConversionForEveryTarget) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The values cover both signs, a negative zero, NaN, halves around zero and magnitudes up to
    // 1e10, far beyond narrow integer ranges. The list must keep exactly 5 * 4 = 20 entries,
    // because the upload and the checks use its size together with the shape's count; the
    // assertion below stops the test if the two drift apart.
    const std::vector<float> input = {300.7f,   200.0f, 70000.0f, -3.9f, -0.0f, 0.0f,   nan,
                                      -200.5f,  1e10f,  -1e10f,   0.5f,  -0.5f, 127.9f, -40000.0f,
                                      65535.5f, 3.0f,   -129.0f,  42.0f, 1.0f,  -1.0f};
    const DimXYZW shape = vulkanDims(5, 1, 4, 1);
    ASSERT_EQ(input.size(), size_t(shape.count));
    for (int code : {2, 3, 4, 5, 6, 7, 9, 12, 13}) {
        for (const bool inPlace : {false, true})
            for (const bool pack4 : {false, true}) {
                SCOPED_TRACE("code " + std::to_string(code) + (inPlace ? " in place" : "") +
                             (pack4 ? " pack4" : ""));
                const DnnShapeDescriptor d{0, shape};
                ASSERT_TRUE(m.isCastSupported(&d, &d, code));
                const DnnMemoryRef in = this->make(shape);
                // In place, out is the same reference as in and the handle receives an empty
                // source reference; the support query still gets a descriptor for both sides.
                const DnnMemoryRef out = inPlace ? in : this->make(shape);
                m.uploadMemory(in, input.data(), input.size());
                // The switch to Pack4 sits between the upload and the creation of the handle, so
                // that both creation and run meet the memory in that state.
                if (pack4)
                    nodra::test::makePack4Current(m.context(),
                                                  *VulkanModule<T>::lockVulkanMemory(in));
                const DnnHandleRef handle =
                    m.createCastHandle(out, inPlace ? DnnMemoryRef() : in, code);
                m.runCast(handle);
                const std::vector<float> result = this->read(out, input.size());
                for (size_t i = 0; i < input.size(); ++i) {
                    // The input is rounded first because the device casts what it has stored, not
                    // the literal: 300.7 becomes 300.75 in half precision, where the step at that
                    // size is 0.25. The cast result is rounded again because it is written back in
                    // the same element type.
                    const float expected =
                        deviceStored<T>(nodra::test::cpuCast(code, deviceStored<T>(input[i])));
                    // NaN compares unequal even to itself, so this passes for the NaN input only
                    // when the target's conversion turns it into an ordinary number.
                    EXPECT_EQ(result[i], expected) << "input " << input[i];
                }
                m.destroyHandle(handle);
                m.destroyMemory(in);
                // In place both names refer to one memory, which the line above has already
                // destroyed.
                if (!inPlace) m.destroyMemory(out);
            }
    }
    const DnnShapeDescriptor d{0, shape};
    // Together with the codes of the loop above these cover 0 to 14 without a gap, so a newly
    // supported code has to move from this list to that one.
    for (int code : {0, 1, 8, 10, 11, 14, -1})
        EXPECT_FALSE(m.isCastSupported(&d, &d, code)) << code;
}

// Under a lowered storage-buffer range (the test seam) a cast is split into chunks
// of two aligned steps, in place or not, plain or Pack4, still bit-exact; a second
// cast of the same form adds no pipeline to the module's map.
TYPED_TEST(VulkanSelectTest, CastChunksPastOneWindowAndSharesPipelines) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const uint64_t alignElements = nodra::test::lowerStorageRangeToTwoSteps(m);
    const DimXYZW shape = vulkanDims(5, 1, 7, 1);  // 35 elements, 40 in Pack4
    // The shape must exceed one window of two steps, or nothing would be split. With a step of 16
    // elements, for example, 35 elements fall into chunks of 32 and 3; in Pack4 the 7 slices are
    // padded to 8, giving 32 and 8.
    ASSERT_GT(uint64_t(shape.count), 2 * alignElements) << "alignment too large for this shape";
    std::vector<float> input(size_t(shape.count));
    // The values run from -600 to 675 in steps of 37.5 and are exact in half precision too, so
    // storing them changes nothing before the cast.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) * 37.5f - 600.0f;
    for (const bool inPlace : {false, true})
        for (const bool pack4 : {false, true}) {
            SCOPED_TRACE(std::string(inPlace ? "in place" : "") + (pack4 ? " pack4" : ""));
            const DnnShapeDescriptor d{0, shape};
            ASSERT_TRUE(m.isCastSupported(&d, &d, 3));
            const DnnMemoryRef in = this->make(shape);
            const DnnMemoryRef out = inPlace ? in : this->make(shape);
            m.uploadMemory(in, input.data(), input.size());
            if (pack4)
                nodra::test::makePack4Current(m.context(), *VulkanModule<T>::lockVulkanMemory(in));
            const DnnHandleRef handle = m.createCastHandle(out, inPlace ? DnnMemoryRef() : in, 3);
            // This proves that the split happened; the comparison of values alone would also pass
            // for a single dispatch. The cast is unchecked and relies on createCastHandle
            // returning a CompositeHandle under the lowered range.
            EXPECT_GT(
                std::static_pointer_cast<CompositeHandle<T>>(handle.lock())->subHandles.size(), 1u);
            m.runCast(handle);
            const std::vector<float> result = this->read(out, input.size());
            for (size_t i = 0; i < input.size(); ++i) {
                const float expected =
                    deviceStored<T>(nodra::test::cpuCast(3, deviceStored<T>(input[i])));
                EXPECT_EQ(result[i], expected) << "input " << input[i];
            }
            // The count is taken after the first handle has run, and the second handle is created
            // but not run, so the check covers pipelines made at creation.
            const size_t entries = m.shaderCache.size();
            const DnnMemoryRef other = this->make(shape);
            const DnnHandleRef again = m.createCastHandle(other, inPlace ? DnnMemoryRef() : in, 3);
            EXPECT_EQ(m.shaderCache.size(), entries);
            m.destroyHandle(again);
            m.destroyHandle(handle);
        }
    // rfind with start 0 can match only at the beginning of the key, so a result of 0 means that
    // the key has this prefix. Creating any other kind of pipeline on this module earlier in the
    // test would break the check.
    for (const auto& entry : m.shaderCache) EXPECT_EQ(entry.first.rfind("cast 3,0", 0), 0u);
}

TYPED_TEST(VulkanSelectTest, WhereBroadcastsEveryOperand) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    // In turn: equal shapes; a condition varying along x, an x operand varying along y and a
    // single y value; a single value spread over 1000 elements; and operands that broadcast along
    // different axes of a four-axis shape.
    const struct {
        DimXYZW out, cond, x, y;
    } cases[] = {
        {vulkanDims(4, 3, 2), vulkanDims(4, 3, 2), vulkanDims(4, 3, 2), vulkanDims(4, 3, 2)},
        {vulkanDims(4, 3, 2), vulkanDims(4), vulkanDims(1, 3), vulkanDims(1)},
        {vulkanDims(1000), vulkanDims(1000), vulkanDims(1), vulkanDims(1000)},
        {vulkanDims(3, 2, 2, 2), vulkanDims(1, 2, 1, 2), vulkanDims(3, 1, 2, 1),
         vulkanDims(3, 2, 2, 2)},
    };
    std::mt19937 engine(7);
    std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.out.count));
        std::vector<std::vector<float>> values(3);
        const DimXYZW shapes[] = {c.cond, c.x, c.y};
        std::vector<DnnMemoryRef> inputs;
        for (int i = 0; i < 3; ++i) {
            values[i].resize(size_t(shapes[i].count));
            // The condition takes the values 0, 0.5 and 1, all exact in both element types, so
            // about a third of the elements sit right on the threshold.
            for (float& v : values[i]) v = i == 0 ? float(engine() % 3) * 0.5f : uniform(engine);
            inputs.push_back(this->make(shapes[i]));
            m.uploadMemory(inputs[i], values[i].data(), values[i].size());
        }
        const DnnMemoryRef out = this->make(c.out);
        const DnnShapeDescriptor records[] = {{0, c.out}, {0, c.cond}, {0, c.x}, {0, c.y}};
        ASSERT_TRUE(m.isWhereSupported(&records[0], &records[1], &records[2], &records[3]));
        const DnnHandleRef handle = m.createWhereHandle(out, inputs[0], inputs[1], inputs[2]);
        // An update with the very memories the handle was made for must be accepted, and the run
        // that follows uses the updated handle.
        EXPECT_TRUE(m.updateWhereHandle(handle, out, inputs[0], inputs[1], inputs[2]));
        m.runWhere(handle);
        const std::vector<float> result = this->read(out, size_t(c.out.count));
        // The modulo does the broadcasting: an extent of 1 maps each coordinate to 0, a full
        // extent leaves it alone. For the condition of shape (1, 2, 1, 2) at x=2, y=1, z=1, w=1
        // this gives ((1 * 1 + 0) * 2 + 1) * 1 + 0 = 3.
        const auto at = [](const DimXYZW& s, int x, int y, int z, int w) {
            return ((size_t(w % s.w) * s.z + z % s.z) * s.y + y % s.y) * s.x + x % s.x;
        };
        for (int w = 0; w < c.out.w; ++w)
            for (int z = 0; z < c.out.z; ++z)
                for (int y = 0; y < c.out.y; ++y)
                    for (int x = 0; x < c.out.x; ++x) {
                        // 0.5 exactly selects y.
                        const bool pick = values[0][at(c.cond, x, y, z, w)] > 0.5f;
                        const float expected = deviceStored<T>(
                            pick ? values[1][at(c.x, x, y, z, w)] : values[2][at(c.y, x, y, z, w)]);
                        ASSERT_EQ(result[at(c.out, x, y, z, w)], expected);
                    }
        m.destroyHandle(handle);
        for (const DnnMemoryRef& memory : inputs) m.destroyMemory(memory);
        m.destroyMemory(out);
    }
    // One pipeline per work-group size: the three cases of 24 elements share one.
    const VkPhysicalDeviceLimits& limits = m.context().properties.properties.limits;
    // The expected keys are rebuilt with dispatchSizeFor from the device's own limits, and the set
    // merges equal sizes, so the check holds whatever group size a device allows.
    std::set<std::string> expected, made;
    for (const auto& c : cases)
        expected.insert(
            "Where " +
            std::to_string(dispatchSizeFor(uint32_t(c.out.count), limits.maxComputeWorkGroupSize[0],
                                           limits.maxComputeWorkGroupCount[0], false)
                               .workGroupSize));
    for (const auto& entry : m.shaderCache) made.insert(entry.first);
    EXPECT_EQ(made, expected);
    // Four cases must leave fewer than four keys, which shows the sharing independently of the
    // computed sizes.
    EXPECT_LT(made.size(), std::size(cases));
    // An operand that does not broadcast runs on the CPU.
    const DnnShapeDescriptor full{0, vulkanDims(4, 3)}, half{0, vulkanDims(2, 3)};
    EXPECT_FALSE(m.isWhereSupported(&full, &half, &full, &full));
}

#endif

}  // namespace
}  // namespace vulkan_select_test
