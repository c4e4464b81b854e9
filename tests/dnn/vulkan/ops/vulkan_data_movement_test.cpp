// Transpose, Slice, Expand, Gather and GatherND on a real device, both element types,
// bit-exact against a host reference of the same element moves: every permutation of
// ranks 1 to 4 (with unit and mergeable axes) and the path each takes, the block path
// with and without shared memory (the GPU family override) and every operator with its
// memories split over several bindings (the storage-range seam); slices with steps -3
// to 3; every broadcast pattern of rank 4; gathers along each axis with negative and
// wrapped indices; GatherND with and without a batch axis; the half-precision refusal
// of indexed extents past 2048.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/ops/data_movement.h"
#include "dnn/vulkan/runtime/module.h"
#include "support/vulkan_module_fixture.h"
#endif

namespace vulkan_data_movement_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using Dims = std::vector<int32_t>;  // outermost first
using Floats = std::vector<float>;

// The four-axis record of a tensor of rank 1 to 4.
DimXYZW recordOf(const Dims& dims) {
    DimXYZW d{1, 1, 1, 1, 1, static_cast<int32_t>(dims.size())};
    int32_t* axes[] = {&d.x, &d.y, &d.z, &d.w};
    for (size_t k = 0; k < dims.size(); ++k) *axes[k] = dims[dims.size() - 1 - k];
    d.count = d.x * d.y * d.z * d.w;
    return d;
}

int32_t countOf(const Dims& dims) {
    return std::accumulate(dims.begin(), dims.end(), 1, std::multiplies<int32_t>());
}

// Distinct values, exact in half precision.
Floats ramp(int32_t count) {
    Floats v(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) v[i] = static_cast<float>(i % 1500) * 0.5f - 300.0f;
    return v;
}

// Row-major strides of dims.
std::vector<int64_t> stridesOf(const Dims& dims) {
    std::vector<int64_t> s(dims.size(), 1);
    for (size_t k = dims.size(); k-- > 1;) s[k - 1] = s[k] * dims[k];
    return s;
}

// Calls f(coordinates, linear index) for every element of dims in row-major order.
void forEach(const Dims& dims, const std::function<void(const std::vector<int64_t>&, size_t)>& f) {
    std::vector<int64_t> c(dims.size(), 0);
    for (size_t i = 0, n = size_t(countOf(dims)); i < n; ++i) {
        f(c, i);
        for (size_t k = dims.size(); k-- > 0;) {
            if (++c[k] < dims[k]) break;
            c[k] = 0;
        }
    }
}

// The path the transpose of `dims` by `perm` must take: unit axes dropped, a kept order
// is a copy, a kept innermost axis the naive strided copy, anything else the block path.
std::string expectedPath(const Dims& dims, const std::vector<int>& perm) {
    std::vector<int> kept;
    for (int p : perm)
        if (dims[size_t(p)] != 1) kept.push_back(p);
    if (std::is_sorted(kept.begin(), kept.end())) return "copy";
    const int innermost = *std::max_element(kept.begin(), kept.end());
    return kept.back() == innermost ? "naive" : "block";
}

template <typename T>
class VulkanDataMovementTest : public nodra::test::VulkanModuleTest<T> {
protected:
    VulkanModule<T>& m() { return *this->module; }

    // Transposes a ramp of `dims` by `perm` on the device; checks the values and returns
    // the path.
    std::string checkTranspose(const Dims& dims, const std::vector<int>& perm) {
        const auto r = static_cast<int32_t>(dims.size());
        Dims out(dims.size());
        std::vector<int32_t> masks(dims.size());
        for (size_t i = 0; i < perm.size(); ++i) {
            out[i] = dims[size_t(perm[i])];
            masks[i] = 1 << (r - 1 - perm[i]);
        }
        const Floats input = ramp(countOf(dims));
        const DnnShapeDescriptor dd{0, recordOf(out)}, sd{0, recordOf(dims)};
        EXPECT_TRUE(m().isTransposeSupported(&dd, &sd, masks.data(), r));
        const DnnMemoryRef src = this->upload(recordOf(dims), input);
        const DnnMemoryRef dst = this->make(recordOf(out));
        const DnnHandleRef handle = m().createTransposeHandle(dst, src, masks.data(), r);
        m().runTranspose(handle);
        m().runTranspose(handle);  // the recording replays
        const Floats result = this->read(dst, input.size());
        const std::vector<int64_t> s = stridesOf(dims);
        size_t wrong = 0;
        forEach(out, [&](const std::vector<int64_t>& c, size_t i) {
            int64_t from = 0;
            for (size_t k = 0; k < c.size(); ++k) from += c[k] * s[size_t(perm[k])];
            wrong += result[i] != input[size_t(from)];
        });
        EXPECT_EQ(wrong, 0u);
        const std::string path = vulkanDataMovementPath<T>(handle);
        m().destroyHandle(handle);
        m().destroyMemory(src);
        m().destroyMemory(dst);
        return path;
    }

    // Slices a ramp of `dims` with per-axis starts and steps into `out` extents.
    void checkSlice(const Dims& dims, const Dims& out, const std::vector<int32_t>& starts,
                    const std::vector<int32_t>& steps) {
        const Floats input = ramp(countOf(dims));
        const DnnShapeDescriptor od{0, recordOf(out)}, id{0, recordOf(dims)};
        EXPECT_TRUE(m().isSliceSupported(&od, &id, starts.data(), steps.data()));
        const DnnMemoryRef src = this->upload(recordOf(dims), input);
        const DnnMemoryRef dst = this->make(recordOf(out));
        const DnnHandleRef handle = m().createSliceHandle(dst, src, starts.data(), steps.data());
        m().runSlice(handle);
        const Floats result = this->read(dst, size_t(countOf(out)));
        const std::vector<int64_t> s = stridesOf(dims);
        size_t wrong = 0;
        forEach(out, [&](const std::vector<int64_t>& c, size_t i) {
            int64_t from = 0;
            for (size_t k = 0; k < c.size(); ++k) from += (starts[k] + c[k] * steps[k]) * s[k];
            wrong += result[i] != input[size_t(from)];
        });
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(vulkanDataMovementPath<T>(handle), "slice");
        m().destroyHandle(handle);
        m().destroyMemory(src);
        m().destroyMemory(dst);
    }

    // Expands a ramp of `in` (rank 4, extents 1 or out's) to `out`.
    void checkExpand(const Dims& out, const Dims& in) {
        const Floats input = ramp(countOf(in));
        const DnnShapeDescriptor od{0, recordOf(out)}, id{0, recordOf(in)};
        EXPECT_TRUE(m().isExpandSupported(&od, &id));
        const DnnMemoryRef src = this->upload(recordOf(in), input);
        const DnnMemoryRef dst = this->make(recordOf(out));
        const DnnHandleRef handle = m().createExpandHandle(dst, src);
        m().runExpand(handle);
        const Floats result = this->read(dst, size_t(countOf(out)));
        const std::vector<int64_t> s = stridesOf(in);
        size_t wrong = 0;
        forEach(out, [&](const std::vector<int64_t>& c, size_t i) {
            int64_t from = 0;
            for (size_t k = 0; k < c.size(); ++k) from += (in[k] == 1 ? 0 : c[k]) * s[k];
            wrong += result[i] != input[size_t(from)];
        });
        EXPECT_EQ(wrong, 0u);
        m().destroyHandle(handle);
        m().destroyMemory(src);
        m().destroyMemory(dst);
    }
};

using ElementTypes = ::testing::Types<float, unsigned short>;
TYPED_TEST_SUITE(VulkanDataMovementTest, ElementTypes);

TYPED_TEST(VulkanDataMovementTest, EveryPermutationOfRanksOneToFour) {
    // Plain extents, unit axes (dropped) and extents whose permutations merge axes.
    const Dims shapes[] = {{7}, {4, 5}, {1, 6}, {3, 4, 5}, {3, 1, 5}, {2, 3, 4, 5}, {2, 1, 4, 1}};
    for (const Dims& dims : shapes) {
        std::vector<int> perm(dims.size());
        std::iota(perm.begin(), perm.end(), 0);
        do {
            std::string name;
            for (int p : perm) name += std::to_string(p);
            SCOPED_TRACE(::testing::PrintToString(dims) + " by " + name);
            EXPECT_EQ(this->checkTranspose(dims, perm), expectedPath(dims, perm));
        } while (std::next_permutation(perm.begin(), perm.end()));
    }
}

// The block path through shared memory on NVIDIA and AMD, with the 16-wide tile on
// Adreno, and the plain block path otherwise; small and partial tiles, one and two
// outer axes.
TYPED_TEST(VulkanDataMovementTest, BlockPathWithAndWithoutSharedMemory) {
    VulkanContext& context = this->m().context();
    const int32_t saved = context.gpuFamily;
    struct Family {
        int32_t code;
        const char* path;
    };
    const Family families[] = {{0x200001, "block shared"},
                               {0x300001, "block shared"},
                               {0x500001, "block"},
                               {0x100001, "block"}};
    const struct {
        Dims dims;
        std::vector<int> perm;
    } cases[] = {
        {{3, 5}, {1, 0}},              // one partial tile
        {{19, 21}, {1, 0}},            // several tiles, partial at both edges
        {{2, 3, 4, 5}, {0, 3, 1, 2}},  // one outer axis after merging
        {{3, 4, 5, 6}, {1, 3, 0, 2}},  // two outer axes
        {{2, 17, 9}, {2, 0, 1}},
    };
    for (const Family& family : families) {
        context.gpuFamily = family.code;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(family.code) + " " + ::testing::PrintToString(c.dims));
            EXPECT_EQ(this->checkTranspose(c.dims, c.perm), family.path);
        }
    }
    context.gpuFamily = saved;
}

// With the storage-buffer range lowered to 128 bytes every memory spans several
// bindings (4 windows of a float tensor of 120 elements, 2 of a half one).
TYPED_TEST(VulkanDataMovementTest, MemoriesSplitOverSeveralBindings) {
    VkPhysicalDeviceLimits& limits = this->m().context().properties.properties.limits;
    if (limits.minStorageBufferOffsetAlignment > 128) GTEST_SKIP() << "offset alignment > 128";
    const uint32_t saved = limits.maxStorageBufferRange;
    this->m().context().lowerStorageBufferRangeForTesting(128);
    EXPECT_EQ(storageWindowElements(this->m()), 128u / sizeof(TypeParam));
    EXPECT_EQ(this->checkTranspose({2, 3, 4, 5}, {0, 1, 2, 3}), "copy");
    EXPECT_EQ(this->checkTranspose({2, 3, 4, 5}, {2, 0, 1, 3}), "naive");
    EXPECT_EQ(this->checkTranspose({2, 3, 4, 5}, {3, 2, 1, 0}), "block");
    this->m().context().gpuFamily = 0x200001;
    EXPECT_EQ(this->checkTranspose({6, 20}, {1, 0}), "block shared");
    this->m().context().gpuFamily = -1;
    this->checkSlice({4, 5, 6}, {2, 5, 3}, {3, 0, 5}, {-1, 1, -2});
    this->checkExpand({2, 3, 4, 5}, {2, 1, 4, 1});
    limits.maxStorageBufferRange = saved;
}

TYPED_TEST(VulkanDataMovementTest, SlicesWithStepsMinusThreeToThree) {
    for (int32_t step = -3; step <= 3; ++step) {
        if (step == 0) continue;
        SCOPED_TRACE("step " + std::to_string(step));
        // Along each axis of a rank-4 source, from an end that keeps 2 or 3 elements.
        const Dims dims = {4, 5, 6, 7};
        for (size_t axis = 0; axis < 4; ++axis) {
            std::vector<int32_t> starts(4, 0), steps(4, 1);
            Dims out = dims;
            const int32_t extent = dims[axis];
            steps[axis] = step;
            starts[axis] = step > 0 ? 1 : extent - 1;
            out[axis] = step > 0 ? (extent - 1 + step - 1) / step : (extent - 1) / -step + 1;
            this->checkSlice(dims, out, starts, steps);
        }
    }
    // Ranks 1 to 3, several axes at once.
    this->checkSlice({9}, {3}, {8}, {-3});
    this->checkSlice({5, 8}, {2, 3}, {1, 7}, {2, -3});
    this->checkSlice({3, 5, 8}, {1, 5, 4}, {2, 4, 0}, {1, -1, 2});
}

TYPED_TEST(VulkanDataMovementTest, ExpandOverEveryBroadcastPatternOfRankFour) {
    const Dims out = {2, 3, 4, 5};
    for (int pattern = 0; pattern < 16; ++pattern) {
        Dims in = out;
        for (int k = 0; k < 4; ++k)
            if (pattern & (1 << k)) in[size_t(k)] = 1;
        SCOPED_TRACE(::testing::PrintToString(in));
        this->checkExpand(out, in);
    }
    this->checkExpand({4, 3}, {1, 3});
    const DnnShapeDescriptor od{0, recordOf({2, 3})}, id{0, recordOf({2, 2})};
    EXPECT_FALSE(this->m().isExpandSupported(&od, &id));
}

// Gathers along each axis bit of a rank-4 source, with negative indices and indices
// outside the axis (wrapped into it, never read outside the data).
TYPED_TEST(VulkanDataMovementTest, GatherAlongEachAxis) {
    using T = TypeParam;
    VulkanModule<T>& m = this->m();
    const Dims dims = {2, 3, 4, 5};
    const Floats data = ramp(countOf(dims));
    const std::vector<std::vector<float>> indexSets = {
        {0, 1}, {-1, 0, -2, 1, 1, -1}, {2, -3, 7, -9}};
    for (int32_t k = 0; k < 4; ++k) {  // axis bit 1 << k: dims[3 - k]
        const int32_t axisBit = 1 << k;
        const auto a = size_t(3 - k);
        const auto length = int64_t(dims[a]);
        int64_t inner = 1, outer = 1;
        for (size_t j = 0; j < a; ++j) outer *= dims[j];
        for (size_t j = a + 1; j < 4; ++j) inner *= dims[j];
        for (const Floats& indices : indexSets) {
            SCOPED_TRACE("axis bit " + std::to_string(axisBit) + ", " +
                         ::testing::PrintToString(indices));
            const auto n = static_cast<int32_t>(outer * int64_t(indices.size()) * inner);
            // Two-dimensional indices: only their count matters.
            const DimXYZW indexRecord = indices.size() % 2 == 0
                                            ? recordOf({2, int32_t(indices.size() / 2)})
                                            : recordOf({int32_t(indices.size())});
            const DnnShapeDescriptor od{0, recordOf({n})}, dd{0, recordOf(dims)},
                id{0, indexRecord};
            EXPECT_TRUE(m.isGatherSupported(&od, &dd, &id, axisBit));
            const DnnMemoryRef src = this->upload(recordOf(dims), data);
            const DnnMemoryRef idx = this->upload(indexRecord, indices);
            const DnnMemoryRef dst = this->make(recordOf({n}));
            const DnnHandleRef handle = m.createGatherHandle(dst, src, idx, axisBit);
            m.runGather(handle);
            const Floats result = this->read(dst, size_t(n));
            size_t wrong = 0;
            for (int64_t o = 0; o < outer; ++o)
                for (size_t j = 0; j < indices.size(); ++j) {
                    const auto pos = static_cast<int64_t>(
                        uint32_t(int32_t(indices[j]) + int32_t(length)) % uint32_t(length));
                    for (int64_t e = 0; e < inner; ++e)
                        wrong += result[size_t((o * int64_t(indices.size()) + int64_t(j)) * inner +
                                               e)] != data[size_t((o * length + pos) * inner + e)];
                }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(vulkanDataMovementPath<T>(handle), "gather");
            m.destroyHandle(handle);
            for (const DnnMemoryRef& memory : {src, idx, dst}) m.destroyMemory(memory);
        }
    }
}

TYPED_TEST(VulkanDataMovementTest, GatherNDWithAndWithoutABatchAxis) {
    using T = TypeParam;
    VulkanModule<T>& m = this->m();
    const struct {
        const char* what;
        Dims data;
        int32_t axisBit;  // the first indexed data axis
        Dims indexDims;   // innermost: the tuple length
        Floats indices;
    } cases[] = {
        {"whole elements of a matrix", {3, 4}, 2, {3, 2}, {0, 0, 2, 3, -1, 1}},
        {"rows of a matrix", {3, 4}, 2, {2, 1}, {2, -3}},
        {"pairs into rank 3", {2, 3, 4}, 4, {2, 2, 2}, {0, 1, 1, 2, 1, 0, 0, -1}},
        {"batch axis, one coordinate", {2, 3, 4}, 2, {2, 1}, {1, 2}},
        {"batch axis, two coordinates",
         {2, 3, 4},
         2,
         {2, 3, 2},
         {0, 0, 1, 3, 2, 1, 2, 2, 0, 1, -1, -1}},
        {"batch axis of rank 4", {2, 2, 3, 4}, 4, {2, 1, 3}, {1, 2, 0, 0, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Floats data = ramp(countOf(c.data));
        const Dims& D = c.data;
        const auto k = static_cast<size_t>(__builtin_ctz(uint32_t(c.axisBit)) + 1);
        const size_t batch = D.size() - k, tuple = size_t(c.indexDims.back());
        const size_t tuples = c.indices.size() / tuple;
        int64_t slice = 1, batches = 1;
        for (size_t a = batch + tuple; a < D.size(); ++a) slice *= D[a];
        for (size_t a = 0; a < batch; ++a) batches *= D[a];
        const std::vector<int64_t> s = stridesOf(D);
        const auto n = static_cast<int32_t>(int64_t(tuples) * slice);
        const DnnShapeDescriptor od{0, recordOf({n})}, dd{0, recordOf(D)},
            id{0, recordOf(c.indexDims)};
        ASSERT_TRUE(m.isGatherNDSupported(&od, &dd, &id, c.axisBit));
        const DnnMemoryRef src = this->upload(recordOf(D), data);
        const DnnMemoryRef idx = this->upload(recordOf(c.indexDims), c.indices);
        const DnnMemoryRef dst = this->make(recordOf({n}));
        const DnnHandleRef handle = m.createGatherNDHandle(dst, src, idx, c.axisBit);
        m.runGatherND(handle);
        const Floats result = this->read(dst, size_t(n));
        size_t wrong = 0;
        for (size_t t = 0; t < tuples; ++t) {
            int64_t offset = int64_t(t / (tuples / size_t(batches))) * (batch ? s[batch - 1] : 0);
            for (size_t j = 0; j < tuple; ++j) {
                const int64_t extent = D[batch + j];
                offset += ((int64_t(c.indices[t * tuple + j]) + extent) % extent) * s[batch + j];
            }
            for (int64_t e = 0; e < slice; ++e)
                wrong += result[size_t(int64_t(t) * slice + e)] != data[size_t(offset + e)];
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(vulkanDataMovementPath<T>(handle), "gather nd");
        m.destroyHandle(handle);
        for (const DnnMemoryRef& memory : {src, idx, dst}) m.destroyMemory(memory);
    }
}

// Half precision holds the integers up to 2048 exactly: a larger indexed extent is
// refused there (the layer then runs on the CPU); single precision takes both.
TYPED_TEST(VulkanDataMovementTest, HalfPrecisionRefusesIndexedExtentsPast2048) {
    const bool half = std::is_same<TypeParam, unsigned short>::value;
    for (const int32_t extent : {2048, 2049}) {
        SCOPED_TRACE(extent);
        const bool expected = !half || extent <= 2048;
        const DnnShapeDescriptor data{0, recordOf({3, extent})}, rows{0, recordOf({3, extent})};
        const DnnShapeDescriptor one{0, recordOf({1})}, three{0, recordOf({3})};
        EXPECT_EQ(this->m().isGatherSupported(&three, &rows, &one, 1), expected);
        // Along the short axis the extent does not matter.
        EXPECT_TRUE(this->m().isGatherSupported(&rows, &data, &one, 2));
        const DnnShapeDescriptor pairs{0, recordOf({1, 2})};
        EXPECT_EQ(this->m().isGatherNDSupported(&one, &data, &pairs, 2), expected);
        const DnnShapeDescriptor batched{0, recordOf({3, 1})};
        EXPECT_EQ(this->m().isGatherNDSupported(&three, &data, &batched, 1), expected);
    }
}

#endif

}  // namespace
}  // namespace vulkan_data_movement_test
