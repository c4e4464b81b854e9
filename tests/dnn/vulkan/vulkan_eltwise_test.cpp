// The Vulkan element-wise group on a real device against a double-precision
// reference: every operation code, 1 to 5 sources, broadcasting sources of every
// kind, plain and Pack4 layouts, in place and into another memory; the shader text
// pieces; the support query and the handle update.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/vulkan_eltwise.h"
#include "dnn/vulkan/vulkan_error.h"
#include "dnn/vulkan/vulkan_memory.h"
#include "dnn/vulkan/vulkan_module.h"
#include "dnn/vulkan/vulkan_plugin.h"
#include "support/vulkan_module_fixture.h"
#include "util/half.h"
#endif

namespace vulkan_eltwise_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::VulkanTestModule;

// Axes left out are 1, and count is the product of the four sides, so dims(5, 3, 2) has w = 1 and
// count 30. Buffer sizes and loop bounds are taken from count, so a shape built by hand must keep
// it equal to the product.
DimXYZW dims(int32_t x, int32_t y = 1, int32_t z = 1, int32_t w = 1) {
    return DimXYZW{x, y, z, w, x * y * z * w, 4};
}

// Returns v as the device holds it in element type T. For T other than float the value goes
// through half precision and back, so the reference starts from the same rounded operands as the
// shader. Without this, two floats that differ slightly but round to the same half would compare
// as unequal here and equal on the device.
template <typename T>
double stored(double v) {
    const float f = static_cast<float>(v);
    if (std::is_same<T, float>::value) return f;
    uint16_t half = 0;
    nodra::util::convertFloatToHalf(&half, &f, 1);
    return nodra::util::halfToFloat(half);
}

// Power with a defined result for negative bases, where std::pow gives NaN for fractional
// exponents. The magnitude comes from |x|, and parity is y modulo 2 in [0, 2): for y = 2 it is 0
// and power(-2, 2) is 4; for y = -1 it is 1, and for y = 0.5 it is 0.5, so power(-4, 0.5) is -2. A
// zero base gives 0 whatever the exponent.
double power(double x, double y) {
    if (x == 0) return 0;
    const double magnitude = std::pow(std::fabs(x), y);
    const double parity = y - 2 * std::floor(y / 2);
    return x < 0 && parity != 0 ? -magnitude : magnitude;
}

// The reference of operation `op` over the operands of one element.
double reference(int op, const std::vector<double>& v) {
    // The folds run from the left, so 8, 2, 2 under operation 3 gives (8 / 2) / 2 = 2. Operations
    // 12 and 14 to 18 read v[1] and need two operands; the single-operand ones use v[0] alone.
    double r = v[0];
    switch (op) {
        case 0:
            for (size_t i = 1; i < v.size(); ++i) r *= v[i];
            return r;
        case 1:
            for (size_t i = 1; i < v.size(); ++i) r += v[i];
            return r;
        case 2:
            for (size_t i = 1; i < v.size(); ++i) r = std::max(r, v[i]);
            return r;
        case 3:
            for (size_t i = 1; i < v.size(); ++i) r /= v[i];
            return r;
        case 4:
            for (size_t i = 1; i < v.size(); ++i) r -= v[i];
            return r;
        case 5:
            for (size_t i = 1; i < v.size(); ++i) r = std::min(r, v[i]);
            return r;
        case 6:
            return std::exp(r);
        case 7:
            return std::log(r);
        case 8:
            return std::sqrt(r);
        case 9:
            return std::cos(r);
        case 10:
            return std::sin(r);
        case 11:
            return std::fabs(r);
        case 12:
            return power(r, v[1]);
        case 13:
            return -r;
        // The comparisons convert bool to double, so the shader is expected to write exactly 1 or
        // 0 for them.
        case 14:
            return r < v[1];
        case 15:
            return r > v[1];
        case 16:
            return r == v[1];
        case 17:
            return r >= v[1];
        case 18:
            return r <= v[1];
        default:
            return r;
    }
}

template <typename T>
class VulkanEltwiseTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can use
    // module without checking it again. A machine without a device reports skipped tests, not
    // failed ones.
    void SetUp() override {
        if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
        setCachePath(NODRA_VULKAN_SHADER_CACHE);
        ASSERT_TRUE(module) << "no record of this element type";
    }

    // The buffer is sized in bytes from the element type: 12 elements take 48 bytes for float and
    // 24 for unsigned short. The cast to size_t comes before the multiplication, so the byte size
    // is not computed in 32 bits.
    DnnMemoryRef make(const DimXYZW& shape) {
        return module->createMemory(module->createBuffer(size_t(shape.count) * sizeof(T)), shape,
                                    0);
    }

    // op over sources of `shapes` into `out`; in place writes over source 0.
    void check(int op, const DimXYZW& out, const std::vector<DimXYZW>& shapes, bool inPlace,
               bool pack4, uint32_t seed) {
        VulkanModule<T>& m = *module;
        SCOPED_TRACE("op " + std::to_string(op) + " sources " + std::to_string(shapes.size()) +
                     " out " + std::to_string(out.count) + (inPlace ? " in place" : "") +
                     (pack4 ? " pack4" : ""));
        // The caller passes a different seed for each call, and the seed fixes the operands, so a
        // failing case can be run again with the same data.
        std::mt19937 engine(seed);
        // Magnitudes from 0.5 to 3 keep divisors away from zero and results small: exp stays near
        // 20 at most and a power near 27, well inside the range of half precision.
        std::uniform_real_distribution<float> uniform(0.5f, 3.0f);
        std::uniform_int_distribution<int> coin(0, 1);
        std::vector<std::vector<float>> values(shapes.size());
        std::vector<DnnMemoryRef> memories;
        for (size_t i = 0; i < shapes.size(); ++i) {
            values[i].resize(size_t(shapes[i].count));
            for (float& v : values[i]) {
                v = uniform(engine);
                // Logarithm and root take positive values; the rest both signs, and
                // comparisons see equal operands too.
                if (op != 7 && op != 8 && coin(engine)) v = -v;
                // Random floats would almost never be equal. With half of the values set to 1,
                // about a quarter of the element pairs are equal, which is what tells >= from >
                // and <= from <. The value 1 is exact in both element types.
                if (op >= 14 && coin(engine)) v = 1.0f;
                // Exponents are rounded to multiples of one half, for example 1.37 to 2.74, then
                // 3, then 1.5. This gives even, odd and fractional exponents that half precision
                // holds exactly, so the parity test in power() decides the sign without rounding
                // doubt.
                if (op == 12 && i == 1) v = static_cast<float>(std::round(v * 2) / 2);
            }
            memories.push_back(make(shapes[i]));
            m.uploadMemory(memories[i], values[i].data(), values[i].size());
            if (pack4)
                nodra::test::makePack4Current(m.context(),
                                              *VulkanModule<T>::lockVulkanMemory(memories[i]));
        }
        // In place, the destination is the memory of source 0, and the null reference in
        // sources[0] says so to the handle. The memories vector still holds that reference for the
        // cleanup at the end.
        const DnnMemoryRef dst = inPlace ? memories[0] : make(out);
        std::vector<DnnMemoryRef> sources = memories;
        if (inPlace) sources[0] = DnnMemoryRef();
        std::vector<DnnShapeDescriptor> described;
        // The descriptors must tell the same story as the references: an absent descriptor stands
        // where sources[0] is null.
        for (size_t i = 0; i < shapes.size(); ++i)
            described.push_back(inPlace && i == 0 ? absentDescriptor()
                                                  : DnnShapeDescriptor{0, shapes[i]});
        const auto count = static_cast<uint32_t>(shapes.size());
        ASSERT_TRUE(m.isEltwiseSupported(DnnShapeDescriptor{0, out}, count, described.data(), op));
        const DnnHandleRef handle = m.createEltwiseHandle(dst, count, sources.data(), op);
        m.runEltwise(handle);
        std::vector<float> result(size_t(out.count));
        m.downloadMemory(result.data(), dst, 0);
        const bool fp16 = std::is_same<T, unsigned short>::value;
        // Half precision has 11 significant bits, a relative step of about 1e-3, so 2e-3 leaves
        // room for roughly two steps. In single precision the operations computed by a function, 6
        // to 12, get twice the allowance of the others.
        const double tolerance = fp16 ? 2e-3 : (op >= 6 && op <= 12 ? 2e-5 : 1e-5);
        for (int32_t w = 0; w < out.w; ++w)
            for (int32_t z = 0; z < out.z; ++z)
                for (int32_t y = 0; y < out.y; ++y)
                    for (int32_t x = 0; x < out.x; ++x) {
                        std::vector<double> operands;
                        for (size_t i = 0; i < shapes.size(); ++i) {
                            const DimXYZW& s = shapes[i];
                            // Finds the source element that a broadcast output element reads, with
                            // x running fastest. An axis of size 1 gives remainder 0 and so
                            // repeats: for a 1 x 3 source and the output element x = 2, y = 1 the
                            // index is (0 * 3 + 1) * 1 + 0 = 1.
                            const size_t at =
                                s.count == 1
                                    ? 0
                                    : ((size_t(w % s.w) * s.z + z % s.z) * s.y + y % s.y) * s.x +
                                          x % s.x;
                            // Operands come from the host copy, not from the device memory,
                            // because an in-place run has already overwritten source 0.
                            operands.push_back(stored<T>(values[i][at]));
                        }
                        const double expected = reference(op, operands);
                        const size_t at = ((size_t(w) * out.z + z) * out.y + y) * out.x + x;
                        // The bound is absolute near zero and relative for large results: with a
                        // tolerance of 2e-3, an expected 0 allows 0.002 and an expected 9 allows
                        // 0.02.
                        ASSERT_NEAR(result[at], expected, tolerance * (1 + std::fabs(expected)))
                            << "element " << at;
                    }
        // The handle goes before the memories it was created with. In place, dst is memories[0]
        // and has been destroyed by the loop, so it must not be destroyed a second time.
        m.destroyHandle(handle);
        for (const DnnMemoryRef& memory : memories) m.destroyMemory(memory);
        if (!inPlace) m.destroyMemory(dst);
    }

    VulkanTestModule<T> module;
};

using ElementTypes = ::testing::Types<float, unsigned short>;
// Every typed test below runs twice, with float and with unsigned short, the latter holding the
// bits of a half.
TYPED_TEST_SUITE(VulkanEltwiseTest, ElementTypes);

TYPED_TEST(VulkanEltwiseTest, EveryOperationMatchesTheReference) {
    const DimXYZW shape = dims(5, 3, 2);
    uint32_t seed = 1;
    for (int op = 0; op <= 18; ++op) {
        // Operations 6 to 11 and 13 take one operand; the others take two here. Giving a unary
        // code two sources would test something else, as the shader text then has no line for it.
        const bool unary = (op >= 6 && op <= 11) || op == 13;
        const std::vector<DimXYZW> shapes(unary ? 1 : 2, shape);
        this->check(op, shape, shapes, false, false, seed++);
        this->check(op, shape, shapes, true, false, seed++);
    }
    // n-ary folds of 3 and 5 sources.
    for (int op : {0, 1, 3, 4, 5})
        this->check(op, shape, std::vector<DimXYZW>(op == 1 ? 5 : 3, shape), false, false, seed++);
}

TYPED_TEST(VulkanEltwiseTest, BroadcastingSourcesAreRepeated) {
    // In the fourth case neither source has the output's shape: output element x = 2, y = 1 reads
    // element 1 of the first source and element 2 of the second. The last cases mix full and
    // broadcasting sources in one operation.
    const struct {
        DimXYZW out;
        std::vector<DimXYZW> sources;
    } cases[] = {
        {dims(17), {dims(17), dims(1)}},         // scalar
        {dims(4, 3), {dims(4, 3), dims(4, 1)}},  // row
        {dims(4, 3), {dims(4, 3), dims(1, 3)}},  // column
        {dims(3, 2), {dims(1, 2), dims(3, 1)}},  // (2,1) x (1,3)
        {dims(5, 4, 3, 2), {dims(5, 1, 3, 1), dims(1, 4, 1, 2)}},
        {dims(5, 4, 3, 2), {dims(5, 4, 3, 2), dims(1, 1, 3, 1), dims(5, 1, 1, 1)}},
        {dims(1000), {dims(1000), dims(1), dims(1000), dims(1)}},
    };
    uint32_t seed = 50;
    // A sum would hide sources taken in the wrong order; the quotient of operation 3 depends on
    // which one comes first.
    for (const auto& c : cases)
        for (int op : {1, 3}) this->check(op, c.out, c.sources, false, false, seed++);
    // In place, the broadcasting source has to be the second one, since source 0 is the output
    // itself and has its full shape.
    this->check(0, dims(4, 3), {dims(4, 3), dims(4, 1)}, true, false, seed++);
}

TYPED_TEST(VulkanEltwiseTest, Pack4SourcesStayInPack4) {
    uint32_t seed = 80;
    // The z sizes 5, 4 and 1 cover a remainder after division by four, an exact multiple and less
    // than one group. Operation 4 is a difference, so exchanged sources would show.
    for (const DimXYZW& shape : {dims(3, 2, 5, 1), dims(1, 1, 4, 2), dims(2, 1, 1, 1)})
        for (const bool inPlace : {false, true})
            this->check(4, shape, {shape, shape}, inPlace, true, seed++);
}

TYPED_TEST(VulkanEltwiseTest, QueryAndUpdate) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const DnnShapeDescriptor small{0, dims(4, 3)};
    const DnnShapeDescriptor pair[] = {small, small};
    EXPECT_TRUE(m.isEltwiseSupported(small, 2, pair, 1));
    // The codes -1 and 19 are the neighbours of the valid range 0 to 18.
    EXPECT_FALSE(m.isEltwiseSupported(small, 2, pair, -1));
    EXPECT_FALSE(m.isEltwiseSupported(small, 2, pair, 19));
    // An axis must match the output or be 1. Here x is 2 against 4 and is refused, although 2
    // divides 4 and the modulo indexing in check() could repeat it.
    const DnnShapeDescriptor notBroadcast[] = {small, {0, dims(2, 3)}};
    EXPECT_FALSE(m.isEltwiseSupported(small, 2, notBroadcast, 1));
    // Past one storage-buffer window the CPU runs the operation.
    const uint64_t range = m.context().properties.properties.limits.maxStorageBufferRange;
    // One row of 1024 elements takes 1024 * sizeof(T) bytes, and the added row takes the tensor
    // past the limit. For a limit of 134217728 bytes and float, 32768 rows would just fit, so rows
    // is 32769. The query sees descriptors alone, so no memory of this size is created.
    const auto rows = static_cast<int32_t>(range / sizeof(T) / 1024 + 1);
    const DnnShapeDescriptor large{0, dims(1024, rows)};
    const DnnShapeDescriptor largePair[] = {large, large};
    EXPECT_FALSE(m.isEltwiseSupported(large, 2, largePair, 1));

    // The memory other has 12 elements like the rest but is 2 x 6, so the refusal below is about
    // the shape and not the element count.
    const DnnMemoryRef a = this->make(dims(4, 3)), b = this->make(dims(4, 3));
    const DnnMemoryRef out = this->make(dims(4, 3)), other = this->make(dims(2, 6));
    const float values[12] = {};
    for (const DnnMemoryRef& memory : {a, b, out}) m.uploadMemory(memory, values, 12);
    const DnnMemoryRef sources[] = {a, b};
    const DnnHandleRef handle = m.createEltwiseHandle(out, 2, sources, 1);
    // An update with memories of the shapes the handle was created for succeeds; another source
    // shape or a null handle returns false.
    EXPECT_TRUE(m.updateEltwiseHandle(handle, out, 2, sources));
    const DnnMemoryRef swapped[] = {a, other};
    EXPECT_FALSE(m.updateEltwiseHandle(handle, out, 2, swapped));
    EXPECT_FALSE(m.updateEltwiseHandle(DnnHandleRef(), out, 2, sources));
    m.destroyHandle(handle);
    for (const DnnMemoryRef& memory : {a, b, out, other}) m.destroyMemory(memory);
}

TEST(VulkanEltwiseText, PiecesFollowTheOperands) {
    // The spec is filled by hand and no module is created, so this test is not tied to the fixture
    // or its skip.
    EltwiseShaderSpec spec;
    spec.operation = 1;
    spec.count = 2;
    spec.inPlace = true;
    spec.dst = dims(4, 3);
    // In place, source 0 has an empty shape because the destination stands for it. The text must
    // then start from dst.data[tid] and declare no accessor for source 0, while source 1 keeps its
    // number.
    spec.sources = {DimXYZW{}, dims(4, 3)};
    spec.single = {false, false};
    spec.n = 12;
    spec.workGroupSize = 12;
    spec.globalSize = 12;
    std::string text = eltwiseShaderText(spec);
    for (const char* piece : {"layout(std430, binding = 0) buffer Dst", "} src1;",
                              "$FLOAT$ v = dst.data[tid];", "v += get_src1_value(pos);"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_EQ(text.find("get_src0_value"), std::string::npos);

    spec.inPlace = false;
    spec.broadcast = true;
    // Axes of size 1 get the constant position 0, the others a division and a remainder. With x =
    // 1 the y position is (tid / 1) % 3, so tid 4 has y = 1.
    spec.dst = dims(1, 3, 2, 1);
    spec.sources = {dims(1, 3, 1, 1), dims(1, 1, 2, 1)};
    spec.operation = 6;  // no line for two sources: the first operand
    text = eltwiseShaderText(spec);
    // The last piece ends in a blank line, which shows that nothing was added to v after the first
    // operand was loaded.
    for (const char* piece : {"    r.w = 0;", "    r.x = 0;", "    r.y = (tid / 1) % 3;",
                              "uvec4 pos = tid2pos(tid);", "$FLOAT$ v = get_src0_value(pos);\n\n"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    EXPECT_EQ(text.find("exp("), std::string::npos);
}

#endif

}  // namespace
}  // namespace vulkan_eltwise_test
