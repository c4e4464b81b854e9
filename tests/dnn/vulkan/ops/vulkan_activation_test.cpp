// The Vulkan activation operator on a real device against a double-precision
// reference (every kind, both element types, plain and Pack4 layouts, in place and
// into another memory), the texts of the activation generators where their form
// depends on a parameter, the device family or the layout, and the handle update.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/activation.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "support/vulkan_activation_kinds.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#include "util/half.h"
#endif

namespace vulkan_activation_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::vulkanDims;
using nodra::test::VulkanTestModule;
using nodra::util::exceptions::NodraUnsupportedDnnLayer;

using nodra::test::Kind;
using nodra::test::kinds;
using nodra::test::kSlopes;

// Typed over the element type: float, or unsigned short for half precision. The base class depends
// on T, so module has to be brought in by a using declaration before the methods can name it
// unqualified.
template <typename T>
class VulkanActivationTest : public nodra::test::VulkanModuleTest<T> {
protected:
    using nodra::test::VulkanModuleTest<T>::module;

    // Runs `kind` over a random tensor of `shape` (z at most 5, the slope count) and
    // compares with the reference: twice, so the replayed recording is checked too.
    void check(const Kind& kind, const DimXYZW& shape, bool pack4, bool inPlace, uint32_t seed) {
        VulkanModule<T>& m = *module;
        SCOPED_TRACE(std::string(kind.name) + " count " + std::to_string(shape.count) +
                     (pack4 ? " pack4" : " plain") + (inPlace ? " in place" : " src->dst"));
        // Slope and both bounds are made for whichever kind is under test, so one call shape
        // serves the whole table. The slope has one entry per channel, laid along z.
        const DnnMemoryRef slope = nodra::test::vulkanMemory(m, vulkanDims(1, 1, shape.z, 1, 1));
        m.uploadMemory(slope, kSlopes, static_cast<size_t>(shape.z));
        const DnnMemoryRef low = nodra::test::vulkanMemory(m, vulkanDims(1, 1, 1, 1, 1));
        const DnnMemoryRef high = nodra::test::vulkanMemory(m, vulkanDims(1, 1, 1, 1, 1));
        // Both bounds lie inside the input range of -6 to 6, so random inputs can fall below,
        // between and above them.
        const float bounds[] = {-1.5f, 2.0f};
        m.uploadMemory(low, &bounds[0], 1);
        m.uploadMemory(high, &bounds[1], 1);
        const DnnActivationArgsRef args = kind.make(m, slope, low, high);

        const std::vector<float> input =
            nodra::test::randomFloats(static_cast<size_t>(shape.count), seed, -6.0f, 6.0f);
        const DnnMemoryRef in = nodra::test::vulkanMemory(m, shape);
        // In place, out is the same reference as in, not a second memory; the clean-up at the end
        // depends on this.
        const DnnMemoryRef out = inPlace ? in : nodra::test::vulkanMemory(m, shape);
        const DnnShapeDescriptor described{0, shape};
        ASSERT_TRUE(m.isActivationSupported(&described, &described, args));
        DnnHandleRef handle;
        for (int run = 0; run < 2; ++run) {
            // Uploaded again before each run: in place, the first run has overwritten the input
            // with its result.
            m.uploadMemory(in, input.data(), input.size());
            if (pack4)
                nodra::test::makePack4Current(m.context(), *VulkanModule<T>::lockVulkanMemory(in));
            // The handle is made once, after the upload and the layout change, so its creation
            // meets the input in the layout under test. In place is expressed by an empty source
            // reference.
            if (run == 0)
                handle = m.createActivationHandle(out, inPlace ? DnnMemoryRef() : in, args);
            ASSERT_FALSE(handle.expired());
            m.runActivation(handle);
            std::vector<float> result(input.size());
            m.downloadMemory(result.data(), out, 0);
            const bool fp16 = std::is_same<T, unsigned short>::value;
            // Half precision has one tolerance for every kind; float allows twice as much for
            // transcendental kinds as for the others.
            const double tolerance = fp16 ? 2e-3 : (kind.transcendental ? 2e-5 : 1e-5);
            for (size_t i = 0; i < input.size(); ++i) {
                // Elements run x, y, z, then w, so dividing by x*y counts channel planes and the
                // remainder by z drops w. For 17x3x5x2, element 255 gives 255 / 51 = 5 and 5 % 5 =
                // 0: the second w starts again at channel 0.
                const int channel =
                    static_cast<int>(i / static_cast<size_t>(shape.x * shape.y)) % shape.z;
                // The reference gets the input after deviceStored<T>, not the raw float, so the
                // loss from storing it in the element type is not charged to the operator.
                const double expected =
                    kind.reference(nodra::test::deviceStored<T>(input[i]), channel);
                // Mish in half precision forms log(exp(v) + 1) from 1 + exp(v), whose
                // rounding near 1 is then multiplied by v: the error grows with |v|.
                const double scale =
                    fp16 && kind.code == 18 ? 1 + std::fabs(input[i]) : 1 + std::fabs(expected);
                // The bound is absolute near zero and relative for large results. In half
                // precision an expected value of 3 allows 2e-3 * 4 = 8e-3, while Mish at input -6
                // allows 2e-3 * 7 = 1.4e-2.
                ASSERT_NEAR(result[i], expected, tolerance * scale)
                    << "run " << run << " element " << i << " input " << input[i];
            }
            // Kept until the second run is over, because that run has to go through the same
            // handle as the first.
            if (run == 1) m.destroyHandle(handle);
        }
        m.releaseActivationArgs(args);
        for (const DnnMemoryRef& memory : {slope, low, high, in}) m.destroyMemory(memory);
        // In place, out names the memory already destroyed through in, so it must not be destroyed
        // a second time.
        if (!inPlace) m.destroyMemory(out);
    }
};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanActivationTest, ElementTypes);

// Covers each kind in two of the four combinations of layout and place; the next test takes one
// kind through all four.
TYPED_TEST(VulkanActivationTest, EveryKindMatchesTheReferenceInBothForms) {
    uint32_t seed = 1;
    for (const Kind& kind : kinds()) {
        // z = 5: the vec4 form has a partly filled last group of four.
        this->check(kind, vulkanDims(3, 2, 5, 1, 3), false, false, seed++);
        this->check(kind, vulkanDims(3, 2, 5, 1, 3), true, true, seed++);
    }
}

// The kind is picked by position, so reordering kinds() changes what is tested here. The local
// vector has to outlive the reference taken into it.
TYPED_TEST(VulkanActivationTest, ShapesLayoutsAndPlacesMatchTheReference) {
    const std::vector<Kind> all = kinds();
    const Kind& prelu = all[4];
    // The z sizes 1, 4 and 5 give a group of four that is partly filled, exactly full, and full
    // with a remainder. They stay within the five slopes that check can upload.
    const DimXYZW shapes[] = {vulkanDims(1, 1, 1, 1, 1),    vulkanDims(3, 1, 1, 1, 1),
                              vulkanDims(4, 1, 5, 1, 2),    vulkanDims(17, 3, 5, 2, 4),
                              vulkanDims(1000, 1, 1, 1, 1), vulkanDims(1, 1, 4, 1, 3)};
    uint32_t seed = 100;
    for (const DimXYZW& shape : shapes)
        for (const bool pack4 : {false, true})
            for (const bool inPlace : {false, true})
                this->check(prelu, shape, pack4, inPlace, seed++);
}

// Only handle creation and updates are exercised; nothing is run, so the zero contents do not
// matter. The eight zeros match the 4*1*2*1 elements of the input.
TYPED_TEST(VulkanActivationTest, UpdateKeepsTheHandleOnlyForTheSameKindAndMemories) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const DimXYZW shape = vulkanDims(4, 1, 2, 1, 2);
    const DnnMemoryRef in = nodra::test::vulkanMemory(m, shape);
    const DnnMemoryRef out = nodra::test::vulkanMemory(m, shape);
    const DnnMemoryRef slope = nodra::test::vulkanMemory(m, vulkanDims(1, 1, 2, 1, 1));
    const DnnMemoryRef otherSlope = nodra::test::vulkanMemory(m, vulkanDims(1, 1, 2, 1, 1));
    const float zeros[8] = {};
    m.uploadMemory(in, zeros, 8);
    m.uploadMemory(slope, zeros, 2);
    m.uploadMemory(otherSlope, zeros, 2);
    const DnnActivationArgsRef prelu = m.createParameterizedReluArgs(slope);
    const DnnHandleRef handle = m.createActivationHandle(out, in, prelu);
    // A separate arguments object over the same slope memory: accepting it shows that the
    // comparison looks at kind and memories, not at the identity of the arguments.
    const DnnActivationArgsRef samePrelu = m.createParameterizedReluArgs(slope);
    const DnnActivationArgsRef otherPrelu = m.createParameterizedReluArgs(otherSlope);
    const DnnActivationArgsRef relu = m.createReluArgs();
    EXPECT_TRUE(m.updateActivationHandle(handle, out, in, samePrelu));
    // Both slope memories hold the same zeros, so this refusal comes from the memory being another
    // one, not from its values.
    EXPECT_FALSE(m.updateActivationHandle(handle, out, in, otherPrelu));
    EXPECT_FALSE(m.updateActivationHandle(handle, out, in, relu));
    // An empty handle is answered with false rather than an exception, so a caller can try an
    // update before any handle exists.
    EXPECT_FALSE(m.updateActivationHandle(DnnHandleRef(), out, in, samePrelu));
    m.destroyHandle(handle);
    for (const auto& args : {prelu, samePrelu, otherPrelu, relu}) m.releaseActivationArgs(args);
    for (const DnnMemoryRef& memory : {in, out, slope, otherSlope}) m.destroyMemory(memory);
}

// Works on shape descriptors alone, so sizes near the device limit are queried without allocating
// them.
TYPED_TEST(VulkanActivationTest, SupportQueryFollowsTheStorageBufferRange) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const DnnActivationArgsRef relu = m.createReluArgs();
    const uint64_t range = m.context().properties.properties.limits.maxStorageBufferRange;
    // The limit is in bytes, the shape in elements held as int32_t. A range of 4294967295 gives
    // 1073741823 floats, but 2147483647 half-precision elements, which is exactly INT32_MAX.
    const auto fitting = static_cast<int32_t>(std::min<uint64_t>(range / sizeof(T), INT32_MAX));
    const DnnShapeDescriptor fits{0, vulkanDims(fitting, 1, 1, 1, 1)};
    EXPECT_TRUE(m.isActivationSupported(&fits, &fits, relu));
    // When the element count has reached INT32_MAX, one more would overflow the int32_t dimension,
    // so the refusal is checked only below that.
    if (range / sizeof(T) < INT32_MAX) {
        const DnnShapeDescriptor over{0, vulkanDims(fitting + 1, 1, 1, 1, 1)};
        EXPECT_FALSE(m.isActivationSupported(&over, &over, relu));
    }
    // Clip without one of its bounds runs on the CPU.
    const DnnMemoryRef bound = nodra::test::vulkanMemory(m, vulkanDims(1, 1, 1, 1, 1));
    const DnnActivationArgsRef clip = m.createClipArgs(bound, DnnMemoryRef());
    // Four elements are far below the range limit, so the refusal can only be due to the absent
    // bound.
    const DnnShapeDescriptor small{0, vulkanDims(4, 1, 1, 1, 1)};
    EXPECT_FALSE(m.isActivationSupported(&small, &small, clip));
    m.releaseActivationArgs(relu);
    m.releaseActivationArgs(clip);
    m.destroyMemory(bound);
}

// The generated texts for one set of arguments, through the wrapper.
template <typename T>
std::pair<std::string, std::string> textsOf(VulkanContext& context, const DnnActivationArgsRef& ref,
                                            int32_t firstBinding, bool vec4) {
    // The wrapper takes a weak reference, so ref must not have been released before the text is
    // generated. The static cast relies on the module having created Vulkan arguments.
    const std::weak_ptr<ActivationArgs> args = std::static_pointer_cast<ActivationArgs>(ref.lock());
    ActivationShaderWrapper<T> wrapper(&context, args, firstBinding);
    // The vec4 form has to be chosen before getLayoutCode, which builds the text from the
    // wrapper's state.
    if (vec4) wrapper.setVec4();
    return wrapper.getLayoutCode();
}

TYPED_TEST(VulkanActivationTest, ParameterTextsFollowTheirNumberForms) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    VulkanContext& c = m.context();
    // Number forms differ by kind. Celu shortens its formula only for exactly 1: 1.0000001f is the
    // next float above it, so the general formula is used though it prints as 1.000000. Elu prints
    // 1e-7 with six decimals as 0.000000, HardSigmoid as 1e-07. Selu folds its factors, 2.0 *
    // 1.0507 = 2.1014, and LeakyRelu names a constant instead of a number.
    const struct {
        DnnActivationArgsRef args;
        const char* piece;
    } cases[] = {
        {m.createCeluArgs(1.0f), "min(exp(value)-$FLOAT$(1.0), $FLOAT$(0.0))"},
        {m.createCeluArgs(1.0000001f),
         "(exp(value/$FLOAT$(1.000000))-$FLOAT$(1.0))*$FLOAT$(1.000000)"},
        {m.createEluArgs(1e-7f), "$FLOAT$(0.000000) * (exp(value)"},
        {m.createHardSigmoidArgs(1e-7f, 0.5f), "alpha = $FLOAT$(1e-07)"},
        {m.createSeluArgs(2.0f, 1.0507f), "alpha = $FLOAT$(2.1014)"},
        {m.createHardSwishArgs(), "value*$FLOAT$(0.16666667)+"},
        {m.createThresholdedReluArgs(0.5f), "(value > 0.500000)"},
        {m.createLeakyReluArgs(0.1f), "neg_slope0"},
    };
    for (const auto& k : cases) {
        const auto texts = textsOf<T>(c, k.args, 1, false);
        // Both parts are searched together, so the check does not depend on which of them holds
        // the piece.
        EXPECT_NE((texts.first + texts.second).find(k.piece), std::string::npos)
            << texts.first << texts.second;
        m.releaseActivationArgs(k.args);
    }
    // LeakyRelu's slope is specialization constant 0 of the element size.
    const DnnActivationArgsRef leaky = m.createLeakyReluArgs(0.1f);
    const std::weak_ptr<ActivationArgs> leakyArgs =
        std::static_pointer_cast<ActivationArgs>(leaky.lock());
    ActivationShaderWrapper<T> wrapper(&c, leakyArgs, 1);
    VkSpecializationInfo info{};
    wrapper.constants.getInfo(&info);
    // Must stop the test on failure, since the next lines read the first map entry.
    ASSERT_EQ(info.mapEntryCount, 1u);
    EXPECT_EQ(info.pMapEntries[0].constantID, 0u);
    EXPECT_EQ(info.pMapEntries[0].size, sizeof(T));
    // The next entry gets id 1, so constants added later follow the slope instead of colliding
    // with it. Done last, as it changes the set inspected above.
    EXPECT_EQ(wrapper.constants.addEntry(4), 1u);
    m.releaseActivationArgs(leaky);
}

TYPED_TEST(VulkanActivationTest, FamilyCodesSelectTheClampsAndThresholds) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const bool fp16 = std::is_same<T, unsigned short>::value;
    const DnnActivationArgsRef tanh = m.createTanHArgs();
    const DnnActivationArgsRef mish = m.createMishArgs();
    // Four families clamp the TanH input to -10..10. The Mish threshold is 20 for float
    // throughout; in half precision it is 11, except for 0x100002, which uses 4.
    const struct {
        int32_t family;
        bool clampsTanH;
        const char* mishThreshold;
    } cases[] = {
        {0x200000, false, fp16 ? "11" : "20"},  // NVIDIA
        {0x300000, true, fp16 ? "11" : "20"},   // AMD
        {0x400003, true, fp16 ? "11" : "20"},   // ARM Mali
        {0x600000, true, fp16 ? "11" : "20"},   // Imagination
        {0x700000, true, fp16 ? "11" : "20"},   // Samsung
        {0x100001, false, fp16 ? "11" : "20"},  // Intel, older
        {0x100002, false, fp16 ? "4" : "20"},   // Intel
        {0x900000, false, fp16 ? "11" : "20"},  // unlisted
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.family);
        // The override is global, not tied to the module, and is read when a text is generated;
        // the same arguments therefore serve for each family.
        setActivationGpuFamilyOverride(k.family);
        const std::string tanhCode = textsOf<T>(m.context(), tanh, 1, false).second;
        // Comparing two booleans checks the clamp's absence as strictly as its presence.
        EXPECT_EQ(tanhCode.find("clamp(value, $FLOAT$(-10.0), $FLOAT$(10.0))") != std::string::npos,
                  k.clampsTanH)
            << tanhCode;
        for (const bool vec4 : {false, true}) {
            const std::string mishCode = textsOf<T>(m.context(), mish, 1, vec4).second;
            EXPECT_NE(mishCode.find(std::string("$FLOAT$(") + k.mishThreshold + ")"),
                      std::string::npos)
                << mishCode;
        }
    }
    // Undoes the override; otherwise later tests in this process would generate code for the last
    // family of the table. The loop uses only non-fatal checks, so a mismatch still reaches this
    // line.
    setActivationGpuFamilyOverride(-1);
    m.releaseActivationArgs(tanh);
    m.releaseActivationArgs(mish);
}

TYPED_TEST(VulkanActivationTest, SlopeIndexFollowsTheLayoutAndRefusesAmbiguousFusion) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    VulkanContext& c = m.context();
    // Builds a parameterized Relu over a slope of the given shape and returns its code. A batch of
    // 0 means no position is set. First binding 2 is what puts the 2 into slope2.
    const auto codeFor = [&](const DimXYZW& slopeShape, bool vec4, int32_t batch,
                             int32_t channels) {
        const DnnMemoryRef slope = nodra::test::vulkanMemory(m, slopeShape);
        const DnnActivationArgsRef ref = m.createParameterizedReluArgs(slope);
        const std::weak_ptr<ActivationArgs> args =
            std::static_pointer_cast<ActivationArgs>(ref.lock());
        ActivationShaderWrapper<T> wrapper(&c, args, 2);
        if (vec4) wrapper.setVec4();
        if (batch > 0) wrapper.setWithPosition(batch, channels);
        EXPECT_EQ(wrapper.withPositionDefine(), "1");
        EXPECT_EQ(wrapper.memoryCount, 1);
        std::string code;
        // The refusal case below throws from here, so the arguments and the slope are given back
        // on that path too before the exception goes on.
        try {
            code = wrapper.getLayoutCode().second;
        } catch (...) {
            m.releaseActivationArgs(ref);
            m.destroyMemory(slope);
            throw;
        }
        m.releaseActivationArgs(ref);
        m.destroyMemory(slope);
        return code;
    };
    // Dimensions of size 1 drop out of the index. For a 3x4x5x2 slope the w stride is 3*4*5 = 60
    // in plain form, but 3*4*2 = 24 in vec4 form, where five channels fill two groups. With a
    // position, the slope's w is matched to batch and channels: 9 = 3*3 uses both, with strides
    // 3*2 = 6 and 2; 4 matches the channels alone, 2 the batch alone, and 1 neither.
    const struct {
        DimXYZW slope;
        bool vec4;
        int32_t batch, channels;
        const char* index;
    } cases[] = {
        {vulkanDims(1, 1, 3, 1, 3), false, 0, 0, "slope2.data[(oz*1)]"},
        {vulkanDims(1, 1, 1, 1, 1), false, 0, 0, "slope2.data[(0)]"},
        {vulkanDims(1, 1, 1, 1, 1), true, 0, 0, "slope2.data[(0)].x"},
        {vulkanDims(3, 4, 5, 2, 4), true, 0, 0, "slope2.data[(ow*24+oz*12+oy*3+ox)] +"},
        {vulkanDims(3, 4, 5, 2, 4), false, 0, 0, "slope2.data[(ow*60+oz*12+oy*3+ox)]"},
        {vulkanDims(2, 1, 1, 1, 4), false, 3, 3, "slope2.data[(ox)]"},
        {vulkanDims(2, 1, 1, 9, 4), false, 3, 3, "slope2.data[(oBN*6+oCH*2+ox)]"},
        {vulkanDims(2, 1, 1, 4, 4), false, 2, 4, "slope2.data[(oCH*2+ox)]"},
        {vulkanDims(2, 1, 1, 2, 4), false, 2, 4, "slope2.data[(oBN*2+ox)]"},
    };
    for (const auto& k : cases)
        EXPECT_NE(codeFor(k.slope, k.vec4, k.batch, k.channels).find(k.index), std::string::npos)
            << k.index << "\n"
            << codeFor(k.slope, k.vec4, k.batch, k.channels);
    try {
        // A w of 5 fits neither 1, the batch 3, the channels 3, nor their product 9, so no index
        // can be formed and the generator must throw.
        codeFor(vulkanDims(2, 1, 1, 5, 4), false, 3, 3);
        ADD_FAILURE() << "no refusal";
    } catch (const NodraUnsupportedDnnLayer& e) {
        EXPECT_NE(std::string(e.what()).find("Unsupported conv3d + activation_with_pos fusion."),
                  std::string::npos)
            << e.what();
    }
}

// Bindings count up from the first, here 3 for the minimum and 4 for the maximum, while both names
// carry the suffix of the first. The bounds need no contents because only text is generated.
TYPED_TEST(VulkanActivationTest, ClipDeclaresTwoBindingsFromTheFirst) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const DnnMemoryRef low = nodra::test::vulkanMemory(m, vulkanDims(1, 1, 1, 1, 1));
    const DnnMemoryRef high = nodra::test::vulkanMemory(m, vulkanDims(1, 1, 1, 1, 1));
    const DnnActivationArgsRef ref = m.createClipArgs(low, high);
    const auto texts = textsOf<T>(m.context(), ref, 3, true);
    for (const char* piece :
         {"binding=3) readonly buffer MinValue3", "} min_value3;",
          "binding=4) readonly buffer MaxValue3", "} max_value3;", "max_value3.data[0]"})
        EXPECT_NE((texts.first + texts.second).find(piece), std::string::npos) << piece;
    const std::weak_ptr<ActivationArgs> args = std::static_pointer_cast<ActivationArgs>(ref.lock());
    // The number of memories listed must agree with the two bindings declared in the text.
    EXPECT_EQ(getActivationMemories(args).size(), 2u);
    m.releaseActivationArgs(ref);
    m.destroyMemory(low);
    m.destroyMemory(high);
}

#endif

}  // namespace
}  // namespace vulkan_activation_test
