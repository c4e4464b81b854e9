// DepthToSpace and SpaceToDepth layers on both Vulkan records against the same layers
// on the CPU, bit for bit (values exact in half precision): both DepthToSpace orders
// and SpaceToDepth with block sizes 2 and 3, batches and several channels; and the
// module's support queries, which refuse block sizes that do not divide the extents,
// and Pad's, which refuse unknown modes and (half module) axes past 2048.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "support/layer_harness.h"
#include "support/vulkan_layer_check.h"
#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/runtime/module.h"
#include "support/vulkan_module_fixture.h"
#endif

namespace vulkan_spatial_layers_test {
namespace {

using namespace nodra::test;

std::string modeAttribute(const char* mode) {
    return std::string("attribute { name: \"mode\" s: \"") + mode + "\" type: STRING }";
}

TEST(VulkanDepthSpaceLayers, BothOrdersAndTheInverseAreExact) {
    struct Case {
        const char* op;
        const char* mode;  // DepthToSpace only
        int64_t blocksize;
        std::vector<int64_t> input;
    };
    const Case cases[] = {
        {"DepthToSpace", "DCR", 2, {1, 4, 2, 3}},   {"DepthToSpace", "DCR", 3, {2, 18, 3, 2}},
        {"DepthToSpace", "CRD", 2, {2, 8, 3, 3}},   {"DepthToSpace", "CRD", 3, {1, 9, 2, 4}},
        {"SpaceToDepth", nullptr, 2, {2, 3, 4, 6}}, {"SpaceToDepth", nullptr, 3, {1, 2, 6, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + (c.mode ? c.mode : "") +
                     " b=" + std::to_string(c.blocksize));
        std::string attributes = intAttribute("blocksize", c.blocksize);
        if (c.mode != nullptr) attributes += modeAttribute(c.mode);
        std::vector<HarnessTensor> inputs = {randomTensor("x", c.input, -8.0, 8.0, 5)};
        roundForHalf(inputs);
        checkAgainstCpu(LayerHarness(LayerOp::onnx(c.op, 13, attributes), inputs), 0.0, 0.0);
    }
}

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;

template <typename T>
class VulkanSpatialQueries : public VulkanModuleTest<T> {};
using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanSpatialQueries, ElementTypes);

TYPED_TEST(VulkanSpatialQueries, DepthSpaceRefusesBlocksThatDoNotDivide) {
    struct Case {
        const char* what;
        DimXYZW deep, flat;  // the channel-block side and the spatial side
        int32_t b;
        bool supported;
    };
    const Case cases[] = {
        {"b = 2", vulkanDims(3, 2, 8, 2), vulkanDims(6, 4, 2, 2), 2, true},
        {"b = 3", vulkanDims(2, 2, 9), vulkanDims(6, 6, 1), 3, true},
        {"channels not a multiple of b*b", vulkanDims(3, 2, 6), vulkanDims(6, 4, 1), 2, false},
        {"width not b times", vulkanDims(3, 2, 4), vulkanDims(5, 4, 1), 2, false},
        {"height not b times", vulkanDims(3, 2, 4), vulkanDims(6, 5, 1), 2, false},
        {"batches differ", vulkanDims(3, 2, 4, 2), vulkanDims(6, 4, 2, 1), 2, false},
        {"block size 0", vulkanDims(3, 2, 4), vulkanDims(3, 2, 4), 0, false},
        {"rank 3", vulkanDims(3, 2, 4, 1, 3), vulkanDims(6, 4, 1, 1, 3), 2, false},
    };
    auto& m = *this->module;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DnnShapeDescriptor deep{0, c.deep}, flat{0, c.flat};
        for (const int32_t dcr : {0, 1})
            EXPECT_EQ(m.isDepthToSpaceSupported(&flat, &deep, c.b, dcr), c.supported);
        EXPECT_EQ(m.isSpaceToDepthSupported(&deep, &flat, c.b), c.supported);
    }
    const DnnShapeDescriptor deep{0, vulkanDims(3, 2, 8)}, flat{0, vulkanDims(6, 4, 2)};
    EXPECT_FALSE(m.isDepthToSpaceSupported(&flat, &deep, 2, 2)) << "unknown order";
}
// Pad: mode codes 0 to 2 only; the half module keeps axes past 2048 on the CPU (its
// pads memory holds half values, exact to 2048).
TYPED_TEST(VulkanSpatialQueries, PadRefusesUnknownModesAndLongHalfAxes) {
    const bool half = std::is_same<TypeParam, unsigned short>::value;
    struct Case {
        const char* what;
        DimXYZW output, input;
        int32_t mode;
        bool supported;
    };
    const Case cases[] = {
        {"constant", vulkanDims(6, 4), vulkanDims(4, 3), 0, true},
        {"reflect", vulkanDims(6, 4), vulkanDims(4, 3), 1, true},
        {"edge", vulkanDims(6, 4), vulkanDims(4, 3), 2, true},
        {"wrap", vulkanDims(6, 4), vulkanDims(4, 3), 3, false},
        {"an axis of 2048", vulkanDims(2048, 2), vulkanDims(2046, 2), 0, true},
        {"an output axis of 2049", vulkanDims(2049, 2), vulkanDims(2047, 2), 0, !half},
        {"an input axis of 2049", vulkanDims(2047, 2), vulkanDims(2049, 2), 2, !half},
    };
    auto& m = *this->module;
    const DnnShapeDescriptor pads{0, vulkanDims(8)}, value{0, vulkanDims(1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DnnShapeDescriptor out{0, c.output}, in{0, c.input};
        EXPECT_EQ(m.isPadSupported(&out, &in, &pads, &value, c.mode), c.supported);
    }
}
#endif

}  // namespace
}  // namespace vulkan_spatial_layers_test
