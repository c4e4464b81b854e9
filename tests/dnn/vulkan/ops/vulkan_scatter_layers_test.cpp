// ScatterND layers on both Vulkan records against the same layer on the CPU, bit for
// bit (values whose sums and products stay exact in half precision): replacement,
// addition and multiplication over distinct tuples, two tuples naming one slice, a
// 64-fold repeat, negative indices and whole-element slices, into the layer's own
// output and in place over the data. On the module: tuples outside the data are
// skipped with the memory behind the output untouched, and the support query refuses
// more than 2^26 element-tuple pairs and, on the half module, indexed extents past 2048.
#include <gtest/gtest.h>

#include <cmath>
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

namespace vulkan_scatter_layers_test {
namespace {

using namespace nodra::test;

// Multiples of 1/2 in [-2, 2] (sums of 64 stay exact in half precision), or for
// multiplication the factors 1, -1, 2 and 1/2.
HarnessTensor values(const char* name, const std::vector<int64_t>& dims, uint32_t seed,
                     bool factors) {
    HarnessTensor t = randomTensor(name, dims, -2.0, 2.0, seed);
    const double choices[] = {1.0, -1.0, 2.0, 0.5};
    for (double& v : t.values)
        v = factors ? choices[size_t(std::fabs(v) * 1000) % 4] : std::round(v * 2) / 2;
    return t;
}

TEST(VulkanScatterLayers, EveryReductionMatchesTheCpuExactly) {
    struct Case {
        const char* what;
        std::vector<int64_t> data, indices;
        std::vector<double> tuples;
    };
    std::vector<double> repeat64(64, 5.0);
    repeat64[10] = 2.0, repeat64[40] = -1.0;
    const Case cases[] = {
        {"distinct rows", {4, 4, 4}, {2, 1}, {0, 2}},
        {"two tuples naming one slice", {4, 4, 4}, {2, 1}, {0, 0}},
        {"a 64-fold repeat", {8, 3}, {64, 1}, repeat64},
        {"pairs with negative indices", {3, 4, 5}, {3, 2}, {-1, 0, 1, -4, 2, 3}},
        {"whole-element slices of rank 4",
         {2, 2, 3, 2},
         {3, 4},
         {1, 1, 2, 0, 0, 0, 0, 1, 1, 1, 2, 0}},
    };
    for (const char* reduction : {"none", "add", "mul"})
        for (const Case& c : cases)
            for (const bool inPlace : {false, &c == &cases[1]}) {
                SCOPED_TRACE(std::string(reduction) + ", " + c.what +
                             (inPlace ? ", in place" : ""));
                const int64_t k = c.indices.back();
                std::vector<int64_t> updates(c.indices.begin(), c.indices.end() - 1);
                updates.insert(updates.end(), c.data.begin() + k, c.data.end());
                HarnessTensor indices = makeTensor("i", c.indices, c.tuples, 7);
                indices.constant = true;
                const bool mul = std::string(reduction) == "mul";
                std::vector<HarnessTensor> inputs = {values("x", c.data, 3, false), indices,
                                                     values("u", updates, 4, mul)};
                const std::string attributes =
                    std::string("attribute { name: \"reduction\" s: \"") + reduction +
                    "\" type: STRING }";
                checkAgainstCpu(LayerHarness(LayerOp::onnx("ScatterND", 18, attributes), inputs),
                                0.0, 0.0, inPlace);
            }
}

// Full-precision values on the FP32 record: the rounded sums and products of a 64-fold
// repeat equal the CPU's only in the CPU's order of the tuples.
TEST(VulkanScatterLayers, RepeatedTuplesCombineInTheCpuOrder) {
    std::vector<double> tuples(64);
    for (size_t j = 0; j < tuples.size(); ++j) tuples[j] = double(j % 3);
    for (const char* reduction : {"add", "mul"}) {
        SCOPED_TRACE(reduction);
        HarnessTensor indices = makeTensor("i", {64, 1}, tuples, 7);
        indices.constant = true;
        const std::vector<HarnessTensor> inputs = {randomTensor("x", {4, 5}, -3.0, 3.0, 5), indices,
                                                   randomTensor("u", {64, 5}, 0.5, 1.5, 6)};
        const std::string attributes =
            std::string("attribute { name: \"reduction\" s: \"") + reduction + "\" type: STRING }";
        checkAgainstCpu(LayerHarness(LayerOp::onnx("ScatterND", 18, attributes), inputs), 0.0,
                        -1.0);
    }
}

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;

template <typename T>
class VulkanScatterModule : public VulkanModuleTest<T> {};
using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanScatterModule, ElementTypes);

// Rows of a 6 x 4 output: tuples 9, -7 and 6 lie outside and are skipped; the output's
// buffer is 8 elements longer than the output, and those stay as they were.
TYPED_TEST(VulkanScatterModule, TuplesOutsideTheDataAreSkipped) {
    auto& m = *this->module;
    const int32_t rows = 6, width = 4, guard = 8, count = rows * width;
    const std::vector<float> tuples = {1, 9, -7, 4, 6, -1};
    const auto ntuples = int32_t(tuples.size());
    std::vector<float> data(static_cast<size_t>(count));
    std::vector<float> updates(static_cast<size_t>(ntuples * width));
    for (int32_t i = 0; i < count; ++i) data[size_t(i)] = float(i % 7) - 3;
    for (int32_t i = 0; i < ntuples * width; ++i) updates[size_t(i)] = 0.5f * float(i % 5 + 1);
    for (const int32_t reduction : {0, 1, 2}) {
        SCOPED_TRACE(reduction);
        const DnnBufferRef buffer = m.createBuffer(size_t(count + guard) * sizeof(TypeParam));
        const DnnMemoryRef whole = m.createMemory(buffer, vulkanDims(count + guard), 0);
        m.uploadMemory(whole, std::vector<float>(size_t(count + guard), 99.0f).data(), 0);
        const DnnMemoryRef dst = m.createMemory(buffer, vulkanDims(width, rows, 1, 1, 2), 0);
        const DnnMemoryRef src = this->upload(vulkanDims(width, rows, 1, 1, 2), data);
        const DnnMemoryRef upd = this->upload(vulkanDims(width, ntuples, 1, 1, 2), updates);
        const DnnMemoryRef idx = this->upload(vulkanDims(1, ntuples, 1, 1, 2), tuples);
        const DnnHandleRef handle =
            m.createScatterNDHandle(dst, src, upd, idx, reduction, 1, ntuples, width);
        m.runScatterND(handle);
        std::vector<float> expected = data;
        for (int32_t j = 0; j < ntuples; ++j) {
            int32_t row = int32_t(tuples[size_t(j)]);
            if (row < 0) row += rows;
            if (row < 0 || row >= rows) continue;
            for (int32_t e = 0; e < width; ++e) {
                float& v = expected[size_t(row * width + e)];
                const float u = updates[size_t(j * width + e)];
                v = reduction == 0 ? u : reduction == 1 ? v + u : v * u;
            }
        }
        EXPECT_EQ(this->read(dst, size_t(count)), expected);
        const std::vector<float> all = this->read(whole, size_t(count + guard));
        EXPECT_EQ(std::vector<float>(all.begin() + count, all.end()),
                  std::vector<float>(size_t(guard), 99.0f));
        m.destroyHandle(handle);
        for (const DnnMemoryRef& memory : {whole, dst, src, upd, idx}) m.destroyMemory(memory);
        m.destroyBuffer(buffer);
    }
}

TYPED_TEST(VulkanScatterModule, QueriesRefuseLongScansAndLongHalfAxes) {
    const bool half = std::is_same<TypeParam, unsigned short>::value;
    struct Case {
        const char* what;
        DimXYZW data;
        int32_t reduction, tuples;
        bool supported;
    };
    // One coordinate into rows of 4 (extent y): the output elements (add, mul) or the
    // update elements (none) times the tuples against 2^26.
    const Case cases[] = {
        {"add, 2^26 pairs", vulkanDims(4, 1024, 1, 1, 2), 1, 16384, true},
        {"add, past 2^26", vulkanDims(4, 1024, 1, 1, 2), 1, 16385, false},
        {"mul, past 2^26", vulkanDims(4, 1024, 1, 1, 2), 2, 16385, false},
        {"none, 2^26 pairs", vulkanDims(4, 1024, 1, 1, 2), 0, 4096, true},
        {"none, past 2^26", vulkanDims(4, 1024, 1, 1, 2), 0, 4097, false},
        {"an indexed extent of 2048", vulkanDims(4, 2048, 1, 1, 2), 1, 2, true},
        {"an indexed extent of 2049", vulkanDims(4, 2049, 1, 1, 2), 1, 2, !half},
        {"max (reduction 3)", vulkanDims(4, 8, 1, 1, 2), 3, 2, false},
    };
    auto& m = *this->module;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DnnShapeDescriptor data{0, c.data};
        const DnnShapeDescriptor updates{0, vulkanDims(4, c.tuples, 1, 1, 2)};
        const DnnShapeDescriptor indices{0, vulkanDims(1, c.tuples, 1, 1, 2)};
        EXPECT_EQ(
            m.isScatterNDSupported(&data, &data, &updates, &indices, c.reduction, 1, c.tuples, 4),
            c.supported);
    }
}
#endif

}  // namespace
}  // namespace vulkan_scatter_layers_test
