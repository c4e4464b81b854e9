// The gather family: the handles' records from the shapes (the plan functions), the
// kernels through the host launchers against a plain reference in float and __half
// (data as random bit patterns, which must move unchanged; index rounding, wrapping
// and GatherND's skipped out-of-range tuples, with guard elements past the output),
// and the three groups on the fake device in both modules: support answers (axis
// bits, the half module's 2048 limit) and runs on NCHW and NHWC inputs.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/gather.h"
#include "dnn/cuda/ops/gather.h"
#endif

namespace cuda_gather_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;
using nodra::test::recordOf;

// The reference position of an index on an axis of extent d: nearest, ties to even
// (NaN is 0); v + d taken modulo 2^32, then modulo d. For v in [-d, d) the usual wrap;
// below -d still a position inside the axis (-7 on 5: 2^32 - 2 mod 5 = 4).
uint32_t referencePosition(double v, uint32_t d) {
    if (std::isnan(v)) return 0;
    const int64_t i = int64_t(std::nearbyint(v));
    return uint32_t(((i + int64_t(d)) & 0xffffffffll) % int64_t(d));
}

TEST(CudaGatherPlans, RecordsFromTheShapes) {
    // Along x of (x 5, y 3), two indices: inner 1, axis 5, outer 3, six runs.
    GatherPlan p = gatherPlan({5, 3, 1, 1}, 2, 0);
    EXPECT_EQ(p.counts.x, 1u);
    EXPECT_EQ(p.axisLength, 5u);
    EXPECT_EQ(p.counts.z, 3u);
    EXPECT_EQ(p.dataStrides.z, 5u);
    EXPECT_EQ(p.outputStrides.z, 2u);
    EXPECT_FALSE(p.scalar);
    EXPECT_EQ(p.items, 6u);
    // One index along w with nothing outside it: the scalar kernel over the output.
    p = gatherPlan({4, 3, 2, 6}, 1, 3);
    EXPECT_TRUE(p.scalar);
    EXPECT_EQ(p.items, 24u);
    EXPECT_EQ(p.dataStrides.y, 24u);
    // One index with an outer axis is the run kernel.
    p = gatherPlan({4, 3, 2, 1}, 1, 1);
    EXPECT_FALSE(p.scalar);
    EXPECT_EQ(p.items, 2u);

    // GatherElements of rank 2 (x 3, y 2) along y: entries past the rank extent 1,
    // stride 0.
    const AxisElementRecords e = axisElementPlan({3, 2, 1, 1}, {3, 4, 1, 1}, 2, 1);
    EXPECT_EQ(e.axisLength, 2u);
    EXPECT_EQ(e.axisStride, 3u);
    EXPECT_EQ(e.indexedStrides.x, 0u);
    EXPECT_EQ(e.indexedStrides.y, 1u);
    EXPECT_EQ(e.walkedExtents.x, 4u);
    EXPECT_EQ(e.walkedExtents.y, 3u);
    EXPECT_EQ(e.walkedStrides.x, 3u);
    EXPECT_EQ(e.walkedStrides.y, 1u);
    EXPECT_EQ(e.walkedExtents.z, 1u);
    EXPECT_EQ(e.walkedExtents.w, 1u);
    EXPECT_EQ(e.indexedStrides.z, 0u);
    EXPECT_EQ(e.walkedStrides.w, 0u);

    // GatherND on (2, 3, 4, 5), tuples of 2: batch dims 0 (bit 8) and 1 (bit 4).
    GatherNDPlan n = gatherNDPlan({5, 4, 3, 2}, 4, 2, 3, 2 * 20);
    EXPECT_EQ(n.batchDims, 0u);
    EXPECT_EQ(n.records.sliceSize, 20u);
    EXPECT_EQ(n.batchSize, 1u);
    EXPECT_EQ(n.records.batchStride, 120u);
    EXPECT_EQ(n.records.indexedExtents.x, 2u);
    EXPECT_EQ(n.records.indexedExtents.y, 3u);
    EXPECT_EQ(n.records.indexedStrides.x, 60u);
    EXPECT_EQ(n.records.indexedStrides.y, 20u);
    EXPECT_EQ(n.records.tupleCount, 2u);
    n = gatherNDPlan({5, 4, 3, 2}, 4, 2, 2, 2 * 3 * 5);
    EXPECT_EQ(n.batchDims, 1u);
    EXPECT_EQ(n.batchSize, 2u);
    EXPECT_EQ(n.records.batchStride, 60u);
    EXPECT_EQ(n.records.indexedExtents.x, 3u);
    EXPECT_EQ(n.records.indexedExtents.y, 4u);
    EXPECT_EQ(n.records.indexedStrides.x, 20u);
    EXPECT_EQ(n.records.indexedStrides.y, 5u);
    EXPECT_EQ(n.records.sliceSize, 5u);
    EXPECT_EQ(n.records.tupleCount, 3u);
}

// ---- kernels through the host launchers

template <typename E>
std::vector<E> indexElements(const std::vector<double>& values) {
    std::vector<E> out;
    for (double v : values) out.push_back(fromDouble<E>(v));
    return out;
}

template <typename E, typename Bits>
void checkGather(const Dims4& data, int position, const std::vector<double>& indices) {
    const std::vector<Bits> source = randomBits<Bits>(elementsOf(data), 7);
    const std::vector<E> idx = indexElements<E>(indices);
    const GatherPlan p = gatherPlan(data, idx.size(), position);
    Dims4 out = data;
    out[size_t(position)] = uint32_t(idx.size());
    std::vector<Bits> want;
    for (uint64_t i = 0; i < elementsOf(out); ++i) {
        std::array<uint32_t, 4> c = coordinatesOf(i, out);
        c[size_t(position)] =
            referencePosition(toDouble(idx[c[size_t(position)]]), data[size_t(position)]);
        want.push_back(source[offsetOf(c, data)]);
    }
    const E* d = reinterpret_cast<const E*>(source.data());
    expectGuardedOutput<E>(want, [&](E* o) {
        return p.scalar ? launchGatherForwardScalar(p.items, d, o, idx.data(), p.axisLength,
                                                    &p.dataStrides)
                        : launchGatherForward(p.items, d, o, idx.data(), p.axisLength,
                                              &p.dataStrides, &p.counts);
    });
}

template <typename E, typename Bits>
void gatherCases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        Dims4 data;
        int position;
        std::vector<double> indices;
    } cases[] = {
        {{5, 3, 1, 1}, 0, {4, -5}},
        // Ties to even, -0.5 to 0, wrapping of 5 and 7 and -1, NaN to 0 (extent 5).
        {{5, 3, 1, 1}, 0, {2.5, 3.5, -0.5, 5, 7, -1, nan, -7}},
        {{3, 5, 2, 2}, 1, {-1, 0, 4, 2, 2}},
        {{4, 3, 6, 1}, 2, {5}},
        {{4, 3, 2, 6}, 3, {-1}},  // the scalar kernel: the last slice
        {{2, 3, 4, 5}, 3, {1, -2, 4}},
        {{7, 1, 1, 1}, 0, {6}},  // scalar along the only axis
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "axis " << c.position << ", " << c.indices.size() << " indices");
        checkGather<E, Bits>(c.data, c.position, c.indices);
    }
    // An inner count of 0 writes nothing.
    const uint3 strides = {1, 0, 0}, counts = {0, 2, 3};
    std::vector<E> idx = indexElements<E>({0, 1});
    std::vector<Bits> out(4, Bits(kGuard));
    ASSERT_EQ(
        launchGatherForward(6, reinterpret_cast<const E*>(out.data()),
                            reinterpret_cast<E*>(out.data()), idx.data(), 5, &strides, &counts),
        cudaSuccess);
    EXPECT_EQ(out, std::vector<Bits>(4, Bits(kGuard)));
}

TEST(CudaGatherKernels, GatherRunsAndScalarMatchTheReferenceBitForBit) {
    gatherCases<float, uint32_t>();
    gatherCases<__half, uint16_t>();
}

template <typename E, typename Bits>
void gatherElementsCases() {
    const struct {
        Dims4 data, out;
        uint32_t rank;
        int position;
    } cases[] = {
        {{3, 2, 1, 1}, {3, 4, 1, 1}, 2, 1}, {{3, 2, 1, 1}, {2, 2, 1, 1}, 2, 0},
        {{4, 3, 2, 1}, {3, 2, 2, 1}, 3, 0}, {{4, 3, 2, 2}, {4, 3, 5, 2}, 4, 2},
        {{2, 3, 4, 5}, {2, 3, 4, 3}, 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rank " << c.rank << ", axis " << c.position);
        const std::vector<Bits> source = randomBits<Bits>(elementsOf(c.data), 11);
        const uint32_t d = c.data[size_t(c.position)];
        std::vector<double> values;
        for (uint64_t i = 0; i < elementsOf(c.out); ++i)
            values.push_back(double(i * 7 % (2 * d)) - d);
        const std::vector<E> idx = indexElements<E>(values);
        std::vector<Bits> want;
        for (uint64_t i = 0; i < elementsOf(c.out); ++i) {
            std::array<uint32_t, 4> k = coordinatesOf(i, c.out);
            k[size_t(c.position)] = referencePosition(values[i], d);
            want.push_back(source[offsetOf(k, c.data)]);
        }
        const AxisElementRecords r = axisElementPlan(c.data, c.out, c.rank, c.position);
        expectGuardedOutput<E>(want, [&](E* out) {
            return launchGatherElementsForward(
                want.size(), reinterpret_cast<const E*>(source.data()), out, idx.data(), &r);
        });
    }
}

TEST(CudaGatherKernels, GatherElementsMatchesTheReferenceBitForBit) {
    gatherElementsCases<float, uint32_t>();
    gatherElementsCases<__half, uint16_t>();
}

// GatherND in ONNX order: data dims `dims` (outermost first), `b` batch axes, tuples
// of k coordinates; an element whose tuple has a coordinate outside
// [-extent, extent) keeps the guard.
template <typename Bits>
std::vector<Bits> referenceGatherND(const std::vector<Bits>& data,
                                    const std::vector<uint32_t>& dims, uint32_t b, uint32_t k,
                                    const std::vector<double>& indices) {
    const size_t rank = dims.size();
    std::vector<uint64_t> strides(rank, 1);
    for (size_t j = rank; j-- > 1;) strides[j - 1] = strides[j] * dims[j];
    uint64_t batches = 1, slice = 1;
    for (size_t j = 0; j < b; ++j) batches *= dims[j];
    for (size_t j = b + k; j < rank; ++j) slice *= dims[j];
    const uint64_t tuples = indices.size() / k / batches;
    std::vector<Bits> out;
    for (uint64_t batch = 0; batch < batches; ++batch)
        for (uint64_t t = 0; t < tuples; ++t) {
            const uint64_t q = batch * tuples + t;
            uint64_t base = batch * (b == 0 ? 0 : strides[b - 1]);
            bool inside = true;
            for (uint32_t j = 0; j < k; ++j) {
                int64_t c = int64_t(std::nearbyint(indices[q * k + j]));
                if (c < 0) c += dims[b + j];
                inside = inside && c >= 0 && c < int64_t(dims[b + j]);
                base += uint64_t(c) * strides[b + j];
            }
            for (uint64_t r = 0; r < slice; ++r)
                out.push_back(inside ? data[base + r] : Bits(kGuard));
        }
    return out;
}

template <typename E, typename Bits>
void gatherNDCases() {
    const struct {
        std::vector<uint32_t> dims;
        uint32_t batchDims;
        uint32_t k;
        std::vector<double> indices;
    } cases[] = {
        {{2, 2}, 0, 2, {0, 0, 1, 1}},
        {{2, 2}, 0, 1, {1, 0}},
        {{2, 2, 2}, 1, 1, {1, 0}},
        {{3, 4, 5}, 0, 1, {-1, 0, 2, -3}},                 // negative: -extent is 0
        {{2, 3, 4, 5}, 0, 2, {1, 2, -2, -3, 0, 1}},        // slices of 20
        {{2, 3, 4, 5}, 1, 2, {0, 1, 2, 3, -1, -4, 1, 0}},  // batch 2, slices of 5
        {{2, 3, 4, 5}, 2, 2, {0, 1, 3, 4, 2, 2, -1, -5}},  // single elements
        {{2, 3, 4, 5}, 0, 4, {1, 2, 3, 4, 0, 0, 0, 0}},    // K = rank
        // Coordinates outside their axes: the tuple's elements are left unwritten.
        {{3, 4, 5}, 0, 1, {3, 0, -4, 2, 100}},
        {{2, 3, 4, 5}, 1, 2, {0, 4, 2, 3, -4, 0, 1, -5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rank " << c.dims.size() << ", batch dims "
                                          << c.batchDims << ", K " << c.k);
        const uint32_t rank = uint32_t(c.dims.size());
        Dims4 data = {1, 1, 1, 1};
        for (uint32_t j = 0; j < rank; ++j) data[rank - 1 - j] = c.dims[j];
        const std::vector<Bits> source = randomBits<Bits>(elementsOf(data), 13);
        const std::vector<Bits> want =
            referenceGatherND(source, c.dims, c.batchDims, c.k, c.indices);
        const GatherNDPlan p =
            gatherNDPlan(data, rank, c.k, int(rank - 1 - c.batchDims), want.size());
        const std::vector<E> idx = indexElements<E>(c.indices);
        expectGuardedOutput<E>(want, [&](E* out) {
            return launchGatherNDForward(want.size(), reinterpret_cast<const E*>(source.data()),
                                         out, idx.data(), &p.records);
        });
    }
}

TEST(CudaGatherKernels, GatherNDMatchesTheReferenceAndSkipsOutOfRangeTuples) {
    gatherNDCases<float, uint32_t>();
    gatherNDCases<__half, uint16_t>();
}

// ---- the groups on the fake device

template <typename T>
class CudaGatherGroups : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaGatherGroups, ElementTypes);

TYPED_TEST(CudaGatherGroups, SupportAnswers) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const bool half = sizeof(TypeParam) == 2;
    const DnnShapeDescriptor data{0, recordOf({4, 3, 2, 1}, 3)},
        indices{0, recordOf({2, 1, 1, 1}, 1)};
    const DnnShapeDescriptor out{0, recordOf({4, 2, 2, 1}, 3)};
    for (const int32_t bit : {1, 2, 4})
        EXPECT_TRUE(module.isGatherSupported(&out, &data, &indices, bit));
    // Bits outside {1, 2, 4, 8}, and a bit past the rank, are refused.
    for (const int32_t bit : {0, 3, 5, 16, -1, 8}) {
        SCOPED_TRACE(bit);
        EXPECT_FALSE(module.isGatherSupported(&out, &data, &indices, bit));
        EXPECT_FALSE(module.isGatherElementsSupported(&out, &data, &data, bit));
        EXPECT_FALSE(module.isGatherNDSupported(&out, &data, &indices, bit));
    }
    // The half module takes indexed axes of up to 2048.
    for (const uint32_t extent : {2048u, 2049u}) {
        SCOPED_TRACE(extent);
        const DnnShapeDescriptor d{0, recordOf({extent, 2, 1, 1}, 2)};
        const DnnShapeDescriptor o{0, recordOf({2, 2, 1, 1}, 2)};
        const DnnShapeDescriptor i2{0, recordOf({2, 1, 1, 1}, 1)};
        const bool expected = !half || extent == 2048;
        EXPECT_EQ(module.isGatherSupported(&o, &d, &i2, 1), expected);
        EXPECT_EQ(module.isGatherElementsSupported(&o, &d, &o, 1), expected);
        // GatherND: the extent indexed, behind a batch axis and not indexed.
        const DnnShapeDescriptor nd{0, recordOf({2, extent, 1, 1}, 2)};
        const DnnShapeDescriptor k1{0, recordOf({1, 2, 1, 1}, 2)};
        const DnnShapeDescriptor slices{0, recordOf({2, 2, 1, 1}, 2)};
        EXPECT_EQ(module.isGatherNDSupported(&slices, &nd, &k1, 2), expected);
        const DnnShapeDescriptor batched{0, recordOf({extent, 2, 1, 1}, 2)};
        const DnnShapeDescriptor k1b{0, recordOf({1, 1, 2, 1}, 3)};
        EXPECT_EQ(module.isGatherNDSupported(&o, &batched, &k1b, 1), expected);
        EXPECT_TRUE(module.isGatherNDSupported(&slices, &batched, &k1, 2));
    }
    // GatherND tuples longer than the axes from the first indexed one.
    const DnnShapeDescriptor k3{0, recordOf({3, 2, 1, 1}, 2)};
    EXPECT_FALSE(module.isGatherNDSupported(&out, &data, &k3, 2));
    // GatherElements needs one rank for data, indices and output.
    EXPECT_FALSE(module.isGatherElementsSupported(&out, &data, &indices, 1));
}

template <typename T>
std::vector<float> runOnModule(FakeCudaModule<T>& device, const DimXYZW& outShape,
                               const DimXYZW& dataShape, const DimXYZW& indexShape,
                               const std::vector<float>& data, const std::vector<float>& indices,
                               bool nhwc, int kind, int32_t bit) {
    CudaModule<T>& module = *device.module;
    const DnnMemoryRef d = device.memory(dataShape), i = device.memory(indexShape),
                       o = device.memory(outShape);
    module.uploadMemory(d, data.data(), data.size());
    module.uploadMemory(i, indices.data(), indices.size());
    if (nhwc) {
        module.lockMemory(d)->convertLayout();
        module.lockMemory(o)->convertLayout();
    }
    DnnHandleRef h;
    if (kind == 0) h = module.createGatherHandle(o, d, i, bit);
    if (kind == 1) h = module.createGatherElementsHandle(o, d, i, bit);
    if (kind == 2) h = module.createGatherNDHandle(o, d, i, bit);
    EXPECT_FALSE(h.expired());
    for (int run = 0; run < 2; ++run) {
        if (kind == 0) {
            EXPECT_TRUE(module.updateGatherHandle(h, o, d, i));
            EXPECT_FALSE(module.updateGatherHandle(h, o, i, d));
            module.runGather(h);
        }
        if (kind == 1) {
            EXPECT_TRUE(module.updateGatherElementsHandle(h, o, d, i));
            module.runGatherElements(h);
        }
        if (kind == 2) {
            EXPECT_TRUE(module.updateGatherNDHandle(h, o, d, i));
            module.runGatherND(h);
        }
    }
    EXPECT_EQ(module.lockMemory(o)->layout(), kLayoutNchw);
    std::vector<float> got(size_t(outShape.count));
    module.downloadMemory(got.data(), o, got.size());
    module.destroyHandle(h);
    return got;
}

TYPED_TEST(CudaGatherGroups, RunOnNchwAndNhwcInputs) {
    FakeCudaModule<TypeParam> device;
    const Dims4 dataDims = {4, 3, 5, 2};
    std::vector<float> data(elementsOf(dataDims));
    for (size_t i = 0; i < data.size(); ++i) data[i] = float(i) * 0.5f - 20.0f;
    for (const bool nhwc : {false, true}) {
        SCOPED_TRACE(nhwc ? "NHWC" : "NCHW");
        // Gather along z (the channel axis) with negative indices.
        const std::vector<float> idx = {-1, 0, 3};
        const Dims4 outDims = {4, 3, 3, 2};
        std::vector<float> want;
        for (uint64_t i = 0; i < elementsOf(outDims); ++i) {
            std::array<uint32_t, 4> c = coordinatesOf(i, outDims);
            c[2] = referencePosition(idx[c[2]], 5);
            want.push_back(data[offsetOf(c, dataDims)]);
        }
        EXPECT_EQ(runOnModule(device, recordOf(outDims, 4), recordOf(dataDims, 4),
                              recordOf({3, 1, 1, 1}, 1), data, idx, nhwc, 0, 4),
                  want);
        // GatherElements along y.
        const Dims4 ge = {4, 2, 5, 2};
        std::vector<float> geIdx(elementsOf(ge));
        for (size_t i = 0; i < geIdx.size(); ++i) geIdx[i] = float(int(i % 6) - 3);
        want.clear();
        for (uint64_t i = 0; i < elementsOf(ge); ++i) {
            std::array<uint32_t, 4> c = coordinatesOf(i, ge);
            c[1] = referencePosition(geIdx[i], 3);
            want.push_back(data[offsetOf(c, dataDims)]);
        }
        EXPECT_EQ(runOnModule(device, recordOf(ge, 4), recordOf(dataDims, 4), recordOf(ge, 4), data,
                              geIdx, nhwc, 1, 2),
                  want);
        // GatherND, one batch axis, tuples (c, h): slices of 4.
        const std::vector<float> ndIdx = {4, 2, -1, 0, 0, 1, 3, -3};
        const std::vector<float> ndWant = [&] {
            std::vector<uint32_t> bits;
            std::vector<uint32_t> source(data.size());
            std::memcpy(source.data(), data.data(), data.size() * 4);
            const std::vector<double> values(ndIdx.begin(), ndIdx.end());
            bits = referenceGatherND(source, {2, 5, 3, 4}, 1, 2, values);
            std::vector<float> out(bits.size());
            std::memcpy(out.data(), bits.data(), bits.size() * 4);
            return out;
        }();
        EXPECT_EQ(runOnModule(device, recordOf({4, 2, 2, 1}, 3), recordOf(dataDims, 4),
                              recordOf({2, 2, 2, 1}, 3), data, ndIdx, nhwc, 2, 4),
                  ndWant);
    }
}
#else
TEST(CudaGather, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_gather_test
