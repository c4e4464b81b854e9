// The Vulkan element-wise group on a real device against a double-precision
// reference: every operation code, 1 to 5 sources, broadcasting sources of every
// kind, plain and Pack4 layouts, in place and into another memory; the shader text
// pieces; the support query and the handle update.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/eltwise.h"
#include "dnn/vulkan/ops/select.h"
#include "dnn/vulkan/runtime/dispatch.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "dnn/vulkan/runtime/shader.h"
#include "support/temp_dir.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#include "util/half.h"
#endif

namespace vulkan_eltwise_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::deviceStored;
using nodra::test::vulkanDims;
using nodra::test::VulkanTestModule;

// std::pow gives NaN for a negative base with a fractional exponent, so the magnitude is taken
// from |x| and the sign is decided separately. A zero base gives 0 whatever the exponent, even 0.
// Thus power(-2, 3) is -8, power(-2, 2) is 4 and power(-2, 2.5) is about -5.66.
double power(double x, double y) {
    if (x == 0) return 0;
    const double magnitude = std::pow(std::fabs(x), y);
    // This is y modulo 2, taken with floor so that it lies in [0, 2) for negative exponents too: 3
    // gives 1, 2.5 gives 0.5, and -1 gives -1 + 2 = 1. It is 0 for an even integer; for other
    // exponents a negative base gives a negative result.
    const double parity = y - 2 * std::floor(y / 2);
    return x < 0 && parity != 0 ? -magnitude : magnitude;
}

// The reference of operation `op` over the operands of one element.
double reference(int op, const std::vector<double>& v) {
    // Codes 0 to 5 fold from left to right starting at the first operand, so 8, 2, 2 under code 3
    // gives 2. A single operand passes through the fold unchanged, which is the expected result of
    // the one-source broadcasting case.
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
        // This code and codes 14 to 18 read v[1] without looking at the size, so their callers
        // must pass at least two operands.
        case 12:
            return power(r, v[1]);
        case 13:
            return -r;
        // The comparisons yield a bool that converts to 1.0 or 0.0, so the device has to write
        // exactly these numbers for true and false.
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

// Runs each typed test on a module of element type T: float for fp32, unsigned short for fp16
// stored as raw 16-bit words. The tests mostly go through check(), which uploads random sources,
// runs one operation and compares every element with reference().
template <typename T>
class VulkanEltwiseTest : public nodra::test::VulkanModuleTest<T> {
protected:
    using nodra::test::VulkanModuleTest<T>::make;
    using nodra::test::VulkanModuleTest<T>::module;

    // op over sources of `shapes` into `out`; in place writes over source 0.
    void check(int op, const DimXYZW& out, const std::vector<DimXYZW>& shapes, bool inPlace,
               bool pack4, uint32_t seed) {
        VulkanModule<T>& m = *module;
        // The trace names the operation, source count, output size and variant, because one test
        // body calls check() many times and a bare assertion would not tell which call failed.
        SCOPED_TRACE("op " + std::to_string(op) + " sources " + std::to_string(shapes.size()) +
                     " out " + std::to_string(out.count) + (inPlace ? " in place" : "") +
                     (pack4 ? " pack4" : ""));
        // The data depends on the seed alone, so callers pass a new seed for new values and the
        // same one to repeat a run.
        std::mt19937 engine(seed);
        // Magnitudes start at 0.5, so no divisor is ever near zero and the relative tolerance
        // below stays meaningful for a quotient.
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
                // Both operands become 1.0 about a quarter of the time, which makes equality true
                // for some elements. Random floats alone would almost never be equal.
                if (op >= 14 && coin(engine)) v = 1.0f;
                // Exponents are rounded to multiples of one half, for example 2.3 to round(4.6) /
                // 2 = 2.5. Such values are exact in fp16 and fp32, so the even-or-not decision in
                // power() cannot differ because of rounding.
                if (op == 12 && i == 1) v = static_cast<float>(std::round(v * 2) / 2);
            }
            memories.push_back(make(shapes[i]));
            m.uploadMemory(memories[i], values[i].data(), values[i].size());
            // The upload comes first and the layout is switched afterwards, so the operation
            // starts from a source whose current data is the Pack4 form.
            if (pack4)
                nodra::test::makePack4Current(m.context(),
                                              *VulkanModule<T>::lockVulkanMemory(memories[i]));
        }
        // In place, the destination is the memory of source 0. That source is then passed as an
        // empty reference and described as absent, and this pairing must be kept in both lists,
        // for the query and for the handle.
        const DnnMemoryRef dst = inPlace ? memories[0] : make(out);
        std::vector<DnnMemoryRef> sources = memories;
        if (inPlace) sources[0] = DnnMemoryRef();
        std::vector<DnnShapeDescriptor> described;
        for (size_t i = 0; i < shapes.size(); ++i)
            described.push_back(inPlace && i == 0 ? absentDescriptor()
                                                  : DnnShapeDescriptor{0, shapes[i]});
        const auto count = static_cast<uint32_t>(shapes.size());
        const DnnShapeDescriptor outRec{0, out};
        // The query gets the same shapes and the same absent source as the creation that follows,
        // so it is checked against an operation that really runs.
        ASSERT_TRUE(m.isEltwiseSupported(&outRec, count, described.data(), op));
        const DnnHandleRef handle = m.createEltwiseHandle(dst, count, sources.data(), op);
        m.runEltwise(handle);
        // The download fills floats for both element types, so the comparison below needs no
        // conversion from half.
        std::vector<float> result(size_t(out.count));
        m.downloadMemory(result.data(), dst, 0);
        const bool fp16 = std::is_same<T, unsigned short>::value;
        // The bound is both absolute and relative, tolerance * (1 + |expected|): an fp32 sum of 4
        // may be off by 5e-5, an fp16 one by 1e-2. Codes 6 to 12, which include the transcendental
        // functions, get twice the fp32 allowance.
        const double tolerance = fp16 ? 2e-3 : (op >= 6 && op <= 12 ? 2e-5 : 1e-5);
        for (int32_t w = 0; w < out.w; ++w)
            for (int32_t z = 0; z < out.z; ++z)
                for (int32_t y = 0; y < out.y; ++y)
                    for (int32_t x = 0; x < out.x; ++x) {
                        std::vector<double> operands;
                        for (size_t i = 0; i < shapes.size(); ++i) {
                            const DimXYZW& s = shapes[i];
                            // Storage order is x fastest, then y, z and w. The modulo maps a
                            // dimension of size 1 to index 0, which repeats the source along it.
                            // For a (5, 1, 3, 1) source at x=2, y=3, z=1, w=1 this is ((0 * 3 + 1)
                            // * 1 + 0) * 5 + 2 = 7.
                            const size_t at =
                                s.count == 1
                                    ? 0
                                    : ((size_t(w % s.w) * s.z + z % s.z) * s.y + y % s.y) * s.x +
                                          x % s.x;
                            // The operand is passed through deviceStored<T> first, so the
                            // reference computes from the value as element type T holds it.
                            // Rounding of the input is then not counted as an error of the
                            // operation.
                            operands.push_back(deviceStored<T>(values[i][at]));
                        }
                        const double expected = reference(op, operands);
                        const size_t at = ((size_t(w) * out.z + z) * out.y + y) * out.x + x;
                        ASSERT_NEAR(result[at], expected, tolerance * (1 + std::fabs(expected)))
                            << "element " << at;
                    }
        m.destroyHandle(handle);
        for (const DnnMemoryRef& memory : memories) m.destroyMemory(memory);
        // In place, dst is memories[0], which the loop above has already destroyed, so destroying
        // it here would do so twice.
        if (!inPlace) m.destroyMemory(dst);
    }
};

using ElementTypes = ::testing::Types<float, unsigned short>;
// Every TYPED_TEST of this suite is instantiated once for each of the two element types, with
// TypeParam as the type.
TYPED_TEST_SUITE(VulkanEltwiseTest, ElementTypes);

TYPED_TEST(VulkanEltwiseTest, EveryOperationMatchesTheReference) {
    const DimXYZW shape = vulkanDims(5, 3, 2);
    uint32_t seed = 1;
    for (int op = 0; op <= 18; ++op) {
        // Codes 6 to 11 and 13 take one operand. The parentheses in the next statement matter:
        // they build a vector of one or two copies of shape, where braces would not mean a count.
        const bool unary = (op >= 6 && op <= 11) || op == 13;
        const std::vector<DimXYZW> shapes(unary ? 1 : 2, shape);
        this->check(op, shape, shapes, false, false, seed++);
        // With a unary code the in-place run has no source left at all: its one entry is the empty
        // reference, and the value is read from the destination.
        this->check(op, shape, shapes, true, false, seed++);
    }
    // n-ary folds of 3 and 5 sources.
    for (int op : {0, 1, 3, 4, 5})
        this->check(op, shape, std::vector<DimXYZW>(op == 1 ? 5 : 3, shape), false, false, seed++);
}

TYPED_TEST(VulkanEltwiseTest, BroadcastingSourcesAreRepeated) {
    const struct {
        DimXYZW out;
        std::vector<DimXYZW> sources;
    } cases[] = {
        {vulkanDims(17), {vulkanDims(17), vulkanDims(1)}},         // scalar
        {vulkanDims(4, 3), {vulkanDims(4, 3), vulkanDims(4, 1)}},  // row
        {vulkanDims(4, 3), {vulkanDims(4, 3), vulkanDims(1, 3)}},  // column
        {vulkanDims(3, 2), {vulkanDims(1, 2), vulkanDims(3, 1)}},  // (2,1) x (1,3)
        {vulkanDims(5, 4, 3, 2), {vulkanDims(5, 1, 3, 1), vulkanDims(1, 4, 1, 2)}},
        {vulkanDims(5, 4, 3, 2),
         {vulkanDims(5, 4, 3, 2), vulkanDims(1, 1, 3, 1), vulkanDims(5, 1, 1, 1)}},
        {vulkanDims(1000), {vulkanDims(1000), vulkanDims(1), vulkanDims(1000), vulkanDims(1)}},
        {vulkanDims(4, 3, 2), {vulkanDims(4, 1, 2)}},  // one source: a copy of it, repeated
        {vulkanDims(1, 3, 1, 5), {vulkanDims(1, 3, 1, 1), vulkanDims(1, 1, 1, 5)}},
        {vulkanDims(3, 1, 4), {vulkanDims(3, 1, 1), vulkanDims(1, 1, 4)}},
    };
    // Both passes use this one module, so pipelines cached by the first pass are still present in
    // the second.
    VulkanModule<TypeParam>& m = *this->module;
    // One and two sources broadcast in the reuse form (a shared pipeline under a key
    // with the destination's unit dimensions), more sources in the baked form; the
    // seam records the first ones baked too.
    for (const bool baked : {false, true}) {
        SCOPED_TRACE(baked ? "baked" : "reuse");
        forceBakedEltwiseBroadcastForTesting(baked);
        // The count is taken at the start of each pass. In the baked pass it already includes what
        // the reuse pass left, so the comparison at the end detects any entry that the baked form
        // adds.
        const size_t shared = m.shaderCache.size();
        // The seed restarts in each pass, so the reuse form and the baked form are checked on
        // identical data.
        uint32_t seed = 50;
        for (const auto& c : cases)
            for (int op : {1, 3}) this->check(op, c.out, c.sources, false, false, seed++);
        // In place, source 0 must already have the full output shape, since its memory receives
        // the result. The broadcast is therefore on source 1.
        this->check(0, vulkanDims(4, 3), {vulkanDims(4, 3), vulkanDims(4, 1)}, true, false, seed++);
        this->check(4, vulkanDims(3, 2, 2), {vulkanDims(3, 2, 2), vulkanDims(1, 2, 1)}, true, false,
                    seed++);
        // The switch outlives this test's module, so it is put back before the test ends. A failed
        // assertion inside check() leaves just that function, so this line is still reached.
        forceBakedEltwiseBroadcastForTesting(false);
        if (baked) {
            EXPECT_EQ(m.shaderCache.size(), shared);
        } else {
            // Add and Div of the (4, 3) row case, and in place Mul.
            for (const char* key :
                 {"Eltwise reuse 1,2,1,10011,12,00", "Eltwise reuse 3,2,1,10011,12,00",
                  "Eltwise reuse 0,2,0,10011,12,00"})
                EXPECT_EQ(m.shaderCache.count(key), 1u) << key;
        }
    }
}

TYPED_TEST(VulkanEltwiseTest, Pack4SourcesStayInPack4) {
    uint32_t seed = 80;
    // Subtraction is used because it depends on the order of its operands: swapped sources would
    // give the opposite sign and fail, where an addition would still pass.
    for (const DimXYZW& shape :
         {vulkanDims(3, 2, 5, 1), vulkanDims(1, 1, 4, 2), vulkanDims(2, 1, 1, 1)})
        for (const bool inPlace : {false, true})
            this->check(4, shape, {shape, shape}, inPlace, true, seed++);
}

TYPED_TEST(VulkanEltwiseTest, QueryAndUpdate) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    const DnnShapeDescriptor small{0, vulkanDims(4, 3)};
    const DnnShapeDescriptor pair[] = {small, small};
    EXPECT_TRUE(m.isEltwiseSupported(&small, 2, pair, 1));
    // The codes run from 0 to 18, so this and the next line probe the values just outside each
    // end.
    EXPECT_FALSE(m.isEltwiseSupported(&small, 2, pair, -1));
    EXPECT_FALSE(m.isEltwiseSupported(&small, 2, pair, 19));
    // A source dimension must equal the output's or be 1. Here x is 2 against 4, so repeating it
    // is not allowed.
    const DnnShapeDescriptor notBroadcast[] = {small, {0, vulkanDims(2, 3)}};
    EXPECT_FALSE(m.isEltwiseSupported(&small, 2, notBroadcast, 1));
    // Past one storage-buffer window matching sources are chunked; a broadcast runs
    // on the CPU.
    const uint64_t range = m.context().properties.properties.limits.maxStorageBufferRange;
    // The limit is in bytes. Dividing by the element size and the row length and adding one row
    // passes it by at most a row: a range of 134217728 bytes with float gives 32768 + 1 rows. Only
    // descriptors are built, so nothing of this size is allocated.
    const auto rows = static_cast<int32_t>(range / sizeof(T) / 1024 + 1);
    const DnnShapeDescriptor large{0, vulkanDims(1024, rows)};
    const DnnShapeDescriptor largePair[] = {large, large};
    EXPECT_TRUE(m.isEltwiseSupported(&large, 2, largePair, 1));
    const DnnShapeDescriptor largeRow[] = {large, {0, vulkanDims(1024, 1)}};
    EXPECT_FALSE(m.isEltwiseSupported(&large, 2, largeRow, 1));

    const DnnMemoryRef a = this->make(vulkanDims(4, 3)), b = this->make(vulkanDims(4, 3));
    // The last memory has 12 elements like the others but another shape, so the refused update
    // below cannot be explained by a differing element count.
    const DnnMemoryRef out = this->make(vulkanDims(4, 3)), other = this->make(vulkanDims(2, 6));
    const float values[12] = {};
    for (const DnnMemoryRef& memory : {a, b, out}) m.uploadMemory(memory, values, 12);
    const DnnMemoryRef sources[] = {a, b};
    const DnnHandleRef handle = m.createEltwiseHandle(out, 2, sources, 1);
    // An update with memories of unchanged shapes keeps the handle. A false result tells the
    // caller that this handle cannot serve the new arguments, and an empty handle gives false
    // instead of an exception.
    EXPECT_TRUE(m.updateEltwiseHandle(handle, out, 2, sources));
    const DnnMemoryRef swapped[] = {a, other};
    EXPECT_FALSE(m.updateEltwiseHandle(handle, out, 2, swapped));
    EXPECT_FALSE(m.updateEltwiseHandle(DnnHandleRef(), out, 2, sources));
    m.destroyHandle(handle);
    for (const DnnMemoryRef& memory : {a, b, out, other}) m.destroyMemory(memory);
}

// Under a lowered storage-buffer range (the test seam) a matching operation is split
// into chunks of a few elements; every chunk start is aligned and every element is
// computed once. A broadcast past one window is refused by the query, and one whose
// rows alone exceed a window raises the exact error.
TYPED_TEST(VulkanEltwiseTest, ChunksCoverTensorsPastOneWindow) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    // Two aligned steps a chunk: 30 elements make 2 to 4 chunks with a short last one.
    const uint64_t alignElements = nodra::test::lowerStorageRangeToTwoSteps(m);
    // This is the number of elements in a full chunk. With 4 elements to an alignment step it is
    // 8, and the 30 elements below split into 8, 8, 8 and 6.
    const uint64_t chunk = 2 * alignElements;
    const DimXYZW shape = vulkanDims(5, 3, 2);
    // If the shape fitted into one chunk the checks below would pass without any splitting, so the
    // test stops here instead.
    ASSERT_GT(uint64_t(shape.count), chunk) << "alignment too large for this shape";
    uint32_t seed = 120;
    this->check(1, shape, {shape, shape}, false, false, seed++);
    this->check(4, shape, {shape, shape}, true, false, seed++);
    // A one-element source is still accepted past one window, unlike the row broadcast refused
    // further down. It is read at element 0 in each chunk, while the other source advances.
    this->check(0, shape, {shape, vulkanDims(1)}, false, false, seed++);  // single source
    this->check(6, shape, {shape}, false, false, seed++);
    this->check(5, shape, {shape, shape, shape}, false, false, seed++);
    this->check(3, vulkanDims(3, 2, 5, 1), {vulkanDims(3, 2, 5, 1), vulkanDims(3, 2, 5, 1)}, false,
                true, seed++);

    // The handle holds one pipeline a chunk.
    const DnnMemoryRef a = this->make(shape), out = this->make(shape);
    // The same memory serves as both sources, since the handle is only created and inspected here,
    // never run.
    const DnnMemoryRef pair[] = {a, a};
    const DnnHandleRef handle = m.createEltwiseHandle(out, 2, pair, 1);
    const auto held = std::static_pointer_cast<CompositeHandle<T>>(handle.lock());
    // The expected count is the division rounded up: with chunks of 8, (30 + 8 - 1) / 8 = 4.
    EXPECT_EQ(held->subHandles.size(), (uint64_t(shape.count) + chunk - 1) / chunk);
    m.destroyHandle(handle);

    const DnnShapeDescriptor rowsOut{0, shape};
    const DnnShapeDescriptor rowBroadcast[] = {rowsOut, {0, vulkanDims(5, 1, 2)}};
    EXPECT_FALSE(m.isEltwiseSupported(&rowsOut, 2, rowBroadcast, 1));
    // One row is a single element longer than a chunk, so not even one row fits into a window and
    // splitting by rows cannot help.
    const DimXYZW wide = vulkanDims(static_cast<int32_t>(chunk + 1), 2);
    const DnnMemoryRef wideOut = this->make(wide), wideRow = this->make(vulkanDims(wide.x));
    const DnnMemoryRef broadcast[] = {wideOut, wideRow};
    // The handle is created without asking the query, which is how the exception is reached. The
    // catch block is needed because the message is compared, not just the type.
    try {
        m.createEltwiseHandle(wideOut, 2, broadcast, 1);
        ADD_FAILURE() << "no error";
    } catch (const nodra::util::exceptions::NodraException& e) {
        EXPECT_NE(std::string(e.text()).find("Broadcast not supported when most inner size is "
                                             "larger than maxStorageBufferRange / sizeof(T)."),
                  std::string::npos)
            << e.text();
    }
    // The creation that threw must leave no handle registered. The pointer held above still keeps
    // its object alive, so this counts the module's records and not the surviving objects.
    EXPECT_EQ(m.handleCount(), 0u);
}

// Without broadcasting handles share one pipeline per key: two additions of other
// sizes (both past the work-group cap) leave one map entry, held by both handles,
// and the survivor still runs after the other is destroyed.
TYPED_TEST(VulkanEltwiseTest, ReuseFormSharesOnePipelinePerKey) {
    using T = TypeParam;
    VulkanModule<T>& m = *this->module;
    // Both tensors are larger than this limit, so the work-group size in the key is capped to the
    // same number for both. Smaller tensors of different sizes could end up with different keys.
    const uint32_t cap = m.context().properties.properties.limits.maxComputeWorkGroupSize[0];
    std::vector<DnnHandleRef> handles;
    std::vector<std::vector<DnnMemoryRef>> memories;
    for (const int32_t extra : {3, 70}) {
        const DimXYZW shape = vulkanDims(static_cast<int32_t>(cap) + extra);
        std::vector<float> ones(size_t(shape.count), 1.0f), twos(size_t(shape.count), 2.0f);
        const DnnMemoryRef a = this->make(shape), b = this->make(shape), out = this->make(shape);
        m.uploadMemory(a, ones.data(), ones.size());
        m.uploadMemory(b, twos.data(), twos.size());
        const DnnMemoryRef pair[] = {a, b};
        handles.push_back(m.createEltwiseHandle(out, 2, pair, 1));
        memories.push_back({a, b, out});
    }
    // This is an assertion that stops the test, because the next line dereferences the first entry
    // of the map.
    ASSERT_EQ(m.shaderCache.size(), 1u);
    const std::string key = m.shaderCache.begin()->first;
    // The element count does not appear in the key, which is what lets tensors of cap + 3 and cap
    // + 70 elements share the entry. The group 000 means no broadcasting and no single-element
    // source.
    EXPECT_EQ(key, "Eltwise reuse 1,2,1,000," + std::to_string(cap) + ",0");
    const auto first = std::static_pointer_cast<CompositeHandle<T>>(handles[0].lock());
    const auto second = std::static_pointer_cast<CompositeHandle<T>>(handles[1].lock());
    ASSERT_EQ(first->sharedObjects.size(), 1u);
    // The comparison is of pointers: both handles must hold the very same object, not two equal
    // pipelines.
    EXPECT_EQ(first->sharedObjects[0], second->sharedObjects.at(0));
    m.destroyHandle(handles[0]);
    m.runEltwise(handles[1]);
    const DnnMemoryRef out = memories[1][2];
    std::vector<float> result(size_t(VulkanModule<T>::lockVulkanMemory(out)->elementCount()));
    m.downloadMemory(result.data(), out, 0);
    // Exact equality is fine here, since 1, 2 and 3 are exactly representable in fp16 and fp32.
    EXPECT_EQ(result, std::vector<float>(result.size(), 3.0f));
    EXPECT_EQ(m.shaderCache.size(), 1u);
}

TEST(VulkanEltwiseText, ReuseKeyNamesTheForm) {
    const auto spec = [](int32_t op, uint32_t count, bool inPlace, std::vector<bool> single,
                         uint32_t group, bool loop) {
        EltwiseShaderSpec s;
        s.operation = op;
        s.count = count;
        s.inPlace = inPlace;
        s.single = std::move(single);
        s.workGroupSize = group;
        s.loop = loop;
        return s;
    };
    // The fields are the operation, the source count, 1 for a separate destination or 0 for in
    // place, then a 0 for no broadcasting followed by one digit per source (1 for a single
    // element), the group size and the loop flag. Sources {true, false, true} therefore give 0101.
    const struct {
        EltwiseShaderSpec spec;
        const char* key;
    } cases[] = {
        {spec(1, 2, false, {false, true}, 256, false), "Eltwise reuse 1,2,1,001,256,0"},
        {spec(1, 2, true, {false, false}, 64, false), "Eltwise reuse 1,2,0,00,64,0"},
        {spec(6, 1, false, {false}, 30, true), "Eltwise reuse 6,1,1,00,30,1"},
        {spec(3, 3, false, {true, false, true}, 8, false), "Eltwise reuse 3,3,1,0101,8,0"},
    };
    for (const auto& c : cases) EXPECT_EQ(eltwiseReuseKey(c.spec), c.key);
    // Broadcasting: the destination's unit dimensions and both loop digits.
    EltwiseShaderSpec broadcast = spec(0, 2, false, {false, false}, 8, false);
    broadcast.broadcast = true;
    // The unit dimensions are y and w, so the digits after the broadcasting 1 are 0101.
    broadcast.dst = vulkanDims(8, 1, 4, 1);
    EXPECT_EQ(eltwiseReuseKey(broadcast), "Eltwise reuse 0,2,1,10101,8,00");
    broadcast.dst = vulkanDims(8, 2, 4, 3);
    broadcast.inPlace = true;
    // With broadcasting the last field has two digits, the x loop and then the y loop, so this
    // gives 01.
    broadcast.loopY = true;
    EXPECT_EQ(eltwiseReuseKey(broadcast), "Eltwise reuse 0,2,0,10000,8,01");

    // The broadcasting reuse text reads its sources through the pushed strides.
    broadcast.reuse = true;
    broadcast.inPlace = false;
    broadcast.sources = {vulkanDims(8, 1, 4, 3), vulkanDims(1, 2, 1, 3)};
    const std::string strided = eltwiseShaderText(broadcast);
    for (const char* piece : {"uvec4 src_coef1;", "        = (pos.w * src_coef1.w)\n",
                              "        + align_adj_offset1;\n", "#define NEED_DISPATCH_Y_LOOP 1",
                              "#define DSX_EQ_ONE 0", "divMod(xy_idx, ds_x, pos.y, pos.x);"})
        EXPECT_NE(strided.find(piece), std::string::npos) << piece << "\n" << strided;
    // The strided text derives positions with divMod, so the helper used by the baked broadcasting
    // text must not appear.
    EXPECT_EQ(strided.find("tid2pos"), std::string::npos);
    // The coefficients are the source's strides, 0 where it is repeated.
    EXPECT_EQ(eltwiseSourceCoefficients(vulkanDims(5, 1, 3, 2)),
              (std::array<uint32_t, 4>{1, 0, 5, 15}));
    // A stride is the product of the smaller dimensions, replaced by 0 where the size is 1. For
    // (1, 4, 1, 2) the y stride is 1 and the w stride is 1 * 4 * 1 = 4, while x and z do not move
    // the index.
    EXPECT_EQ(eltwiseSourceCoefficients(vulkanDims(1, 4, 1, 2)),
              (std::array<uint32_t, 4>{0, 1, 0, 4}));

    // The reuse text takes n and the source offset as push constants.
    EltwiseShaderSpec reuse = spec(1, 2, false, {false, true}, 64, true);
    reuse.reuse = true;
    reuse.dst = vulkanDims(5);
    reuse.sources = {vulkanDims(5), vulkanDims(1)};
    const std::string text = eltwiseShaderText(reuse);
    for (const char* piece :
         {"layout(push_constant) uniform parameter", "#define NUM_SRC 2", "#if 1",
          "return src1.data[0+ align_adj_offset];", "return src0.data[pos+ align_adj_offset];"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    // The element count is pushed at run time, so its placeholder must be gone from the text. If
    // it remained, the shared pipeline would depend on one tensor's size.
    EXPECT_EQ(text.find("$N$"), std::string::npos);
}

// Every operation code in the shared (push-constant) form, looping, with a single
// second source, in both element types, and in the baked form (broadcasting for the
// binary codes), every cast target and the Where text, compile through glslang and
// pass spirv-val,
// with no placeholder left.
TEST(VulkanEltwiseText, EveryFormCompilesAndPassesSpirvVal) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    if (std::system("spirv-val --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "spirv-val is not installed";
    VulkanTestModule<float> module;
    nodra::test::TempDir temp;
    std::filesystem::create_directories(temp.path());
    // This is the file that writeShaderCache produces from the name "eltwise" in the temporary
    // directory. Each validation overwrites it, so the shaders have to be written and checked one
    // after another.
    const std::string path = temp.path().string() + "/eltwise.spv";
    const auto validate = [&](const std::string& text, bool half, const std::string& what) {
        SCOPED_TRACE(what + (half ? ", fp16" : ", fp32"));
        // The element type is filled in last, and the search for a dollar sign below is meaningful
        // only after that step.
        const std::string complete =
            half ? replaceTypePlaceholdersFp16(text) : replaceTypePlaceholdersFp32(text);
        EXPECT_EQ(complete.find('$'), std::string::npos) << complete;
        // The SPIR-V version given to the compiler must match the environment given to spirv-val:
        // 1.3 for fp16 and 1.0 for fp32. They are set in two places and have to change together.
        const uint32_t target = half ? 0x10300u : 0x10000u;
        std::vector<uint32_t> words;
        compileShader(words, module->context(), complete, target);
        writeShaderCache(temp.path().string(), words, "eltwise");
        const std::string command =
            std::string("spirv-val --target-env ") + (half ? "spv1.3 " : "spv1.0 ") + path;
        EXPECT_EQ(std::system(command.c_str()), 0) << command << "\n" << complete;
    };
    for (int32_t op = 0; op <= 18; ++op) {
        const bool unary = (op >= 6 && op <= 11) || op == 13;
        EltwiseShaderSpec spec;
        spec.operation = op;
        spec.count = unary ? 1 : 2;
        spec.dst = vulkanDims(3, 2, 5);
        spec.sources = unary ? std::vector<DimXYZW>{vulkanDims(3, 2, 5)}
                             : std::vector<DimXYZW>{vulkanDims(3, 2, 5), vulkanDims(1)};
        spec.single = unary ? std::vector<bool>{false} : std::vector<bool>{false, true};
        // The count must agree with dst, 3 * 2 * 5 = 30. It exceeds the global size of 16, which
        // is the situation the loop form covers: an invocation handles more than one element.
        spec.n = 30;
        spec.workGroupSize = 8;
        spec.globalSize = 16;
        spec.reuse = true;
        spec.loop = true;
        for (const bool half : {false, true})
            validate(eltwiseShaderText(spec), half, "shared form, op " + std::to_string(op));
        spec.reuse = spec.loop = false;
        // The spec object is reused, so the broadcasting sources need their single flags cleared:
        // the scalar from the shared form has been replaced by (1, 2, 1), which has two elements.
        if (!unary) {
            spec.broadcast = true;
            spec.sources = {vulkanDims(3, 1, 5), vulkanDims(1, 2, 1)};
            spec.single = {false, false};
        }
        // Odd codes are compiled as fp16 and even ones as fp32, so each baked text is validated in
        // one type, while the shared form above covers both.
        validate(eltwiseShaderText(spec), op % 2 == 1, "baked form, op " + std::to_string(op));
    }
    // The broadcasting reuse form: one and two sources, in place, with each unit
    // dimension of the destination and each loop.
    const struct {
        int32_t op;
        bool inPlace;
        DimXYZW dst;
        std::vector<DimXYZW> sources;
        bool loopX, loopY;
    } broadcasts[] = {
        {12,
         false,
         vulkanDims(3, 2, 5, 2),
         {vulkanDims(3, 1, 5, 1), vulkanDims(1, 2, 1, 2)},
         false,
         false},
        {14, true, vulkanDims(1, 2, 5), {vulkanDims(1, 2, 5), vulkanDims(1, 1, 5)}, true, true},
        {6, false, vulkanDims(3, 1, 1, 4), {vulkanDims(3, 1, 1, 1)}, true, false},
        {1, false, vulkanDims(3, 2, 1, 1), {vulkanDims(3, 2), vulkanDims(1, 2)}, false, true},
    };
    // Between them the four destinations have size 1 in each of x, y, z and w at least once, and
    // the loop flags take all four combinations.
    for (const auto& b : broadcasts) {
        EltwiseShaderSpec spec;
        spec.operation = b.op;
        spec.count = static_cast<uint32_t>(b.sources.size());
        spec.inPlace = b.inPlace;
        spec.broadcast = spec.reuse = true;
        spec.dst = b.dst;
        spec.sources = b.sources;
        // A broadcasting source is read through its position even when some of its dimensions are
        // 1, so none is marked as a single element.
        spec.single.assign(b.sources.size(), false);
        spec.workGroupSize = 8;
        spec.loop = b.loopX;
        spec.loopY = b.loopY;
        for (const bool half : {false, true})
            validate(eltwiseShaderText(spec), half,
                     "broadcasting reuse form, op " + std::to_string(b.op));
    }
    // Every cast target, in place or not, looping or not.
    for (const int32_t code : {2, 3, 4, 5, 6, 7, 9, 12, 13})
        for (const bool inPlace : {false, true})
            validate(castShaderText(castConversion(code), inPlace, 64, inPlace), code % 2 == 0,
                     "cast " + std::to_string(code) + (inPlace ? " in place" : ""));
    for (const bool half : {false, true}) validate(whereShaderText(64), half, "where");
}

TEST(VulkanStorageChunks, PlanCoversEveryElementFromAlignedStarts) {
    // The expected sizes keep one alignment step of the range free. With 80 bytes, a step of 16
    // and 4-byte elements, 80 - 16 = 64 bytes hold 16 elements, so 37 becomes 16, 16 and 5. With
    // 40 bytes, the remaining 24 round down to 16, which is 4 elements.
    const struct {
        const char* name;
        uint64_t n, range, align;
        uint32_t elementSize;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {"one window", 10, 1000, 16, 4, {10}},
        {"float, tail", 37, 80, 16, 4, {16, 16, 5}},
        {"half, tail", 50, 48, 16, 2, {16, 16, 16, 2}},
        {"exact multiple", 32, 80, 16, 4, {16, 16}},
        {"range rounded down to the alignment", 9, 16 + 4 * 6, 16, 4, {4, 4, 1}},
        {"no alignment", 5, 8, 0, 4, {2, 2, 1}},
        {"no aligned chunk fits", 5, 20, 16, 4, {}},
        {"range within the alignment", 5, 16, 16, 4, {}},
        {"nothing to do", 0, 80, 16, 4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<StorageChunk> plan =
            storageChunkPlan(c.n, c.range, c.align, c.elementSize);
        ASSERT_EQ(plan.size(), c.sizes.size());
        uint64_t next = 0;
        for (size_t i = 0; i < plan.size(); ++i) {
            // Each chunk must start where the previous one ended, so there is neither a gap nor an
            // overlap. Together with the final total this proves that every element is covered
            // once.
            EXPECT_EQ(plan[i].start, next);
            EXPECT_EQ(plan[i].n, c.sizes[i]);
            // The condition also skips the case with alignment 0, where the modulo would divide by
            // zero.
            if (c.align >= c.elementSize) {
                EXPECT_EQ(plan[i].start * c.elementSize % c.align, 0u);
            }
            next += plan[i].n;
        }
        // An empty plan is the answer both for no elements and for a range too small for an
        // aligned chunk, so the total is not compared there.
        if (!plan.empty()) {
            EXPECT_EQ(next, c.n);
        }
    }
}

TEST(VulkanEltwiseText, PiecesFollowTheOperands) {
    EltwiseShaderSpec spec;
    spec.operation = 1;
    spec.count = 2;
    spec.inPlace = true;
    spec.dst = vulkanDims(4, 3);
    // Source 0 has no dimensions because in place its values come from the destination, so the
    // text must read dst directly and declare no accessor for it.
    spec.sources = {DimXYZW{}, vulkanDims(4, 3)};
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
    // Dimensions of size 1 get a constant 0 instead of a division. For y the divisor is the x
    // size, here 1, and the modulo is the y size, 3.
    spec.dst = vulkanDims(1, 3, 2, 1);
    spec.sources = {vulkanDims(1, 3, 1, 1), vulkanDims(1, 1, 2, 1)};
    spec.operation = 6;  // no line for two sources: the first operand
    text = eltwiseShaderText(spec);
    for (const char* piece : {"    r.w = 0;", "    r.x = 0;", "    r.y = (tid / 1) % 3;",
                              "uvec4 pos = tid2pos(tid);", "$FLOAT$ v = get_src0_value(pos);\n\n"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    // A unary code given two sources must leave the first operand untouched: the value is read, no
    // operation line follows, and the exponential does not appear.
    EXPECT_EQ(text.find("exp("), std::string::npos);
}

#endif

}  // namespace
}  // namespace vulkan_eltwise_test
