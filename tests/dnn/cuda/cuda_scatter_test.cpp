// ScatterElements and ScatterND: the records from the shapes, the kernels through
// the host launchers against a plain reference in float and __half (index wrapping,
// repeated targets combined in order, ScatterND tuples outside the output skipped
// with guard elements untouched), and both groups on the fake device in both modules:
// the data copied first (or not, when the output holds it), NHWC updates converted,
// and the support answers (reductions, axis bits, the half module's 2048 limit).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/scatter.h"
#include "dnn/cuda/ops/gather.h"
#include "dnn/cuda/ops/scatter.h"
#endif

namespace cuda_scatter_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;
using nodra::test::recordOf;
using Coords = std::array<uint32_t, 4>;

// One reduction step in the element type: the sum or product of two values rounded
// once (a half sum is exact in double, a half product in float).
double reduce(double o, double u, int32_t reduction, bool half) {
    // A reduction other than add or multiply replaces the old value with the update.
    const double r = reduction == kScatterAdd ? o + u : reduction == kScatterMul ? o * u : u;
    // In half, 2048 + 1 gives 2048 again, since 2049 is not representable. The reference must lose
    // the same digits at each step, or exact comparison would fail.
    return half ? double(__half2float(__double2half(r))) : double(float(r));
}

// Together with valuesOf this rounds doubles to what the element type can hold, so reference and
// kernel start from equal numbers.
template <typename E>
std::vector<E> asElements(const std::vector<double>& v) {
    std::vector<E> out;
    for (double x : v) out.push_back(fromDouble<E>(x));
    return out;
}
template <typename E>
std::vector<double> valuesOf(const std::vector<E>& v) {
    std::vector<double> out;
    for (const E& x : v) out.push_back(toDouble(x));
    return out;
}

TEST(CudaScatterPlans, RecordsFromTheShapes) {
    // ScatterND on 4x4x4 with indices 2x1: slices of 16 along the outermost axis.
    const ScatterNDRecords nd = scatterNDPlan({4, 4, 4, 1}, 3, 1, 16);
    // The records run outermost first, the reverse of the extents passed in. One step along the
    // first axis moves 4 * 4 = 16 elements; w has no axis at rank 3 and gets stride 0.
    EXPECT_EQ(nd.extents.x, 4u);
    EXPECT_EQ(nd.strides.x, 16u);
    EXPECT_EQ(nd.strides.y, 4u);
    EXPECT_EQ(nd.strides.z, 1u);
    EXPECT_EQ(nd.strides.w, 0u);
    EXPECT_EQ(nd.tupleLength, 1u);
    EXPECT_EQ(nd.sliceSize, 16u);
    // ScatterElements on data 3x3, updates 2x3, axis 0 (position 1).
    const AxisElementRecords e = axisElementPlan({3, 3, 1, 1}, {3, 2, 1, 1}, 2, 1);
    // Length and stride come from the data: the indexed axis has 3 rows, 3 elements apart.
    EXPECT_EQ(e.axisLength, 3u);
    EXPECT_EQ(e.axisStride, 3u);
    // The indexed axis gets stride 0 here because its offset comes from the index value; the other
    // axis keeps its stride in the data.
    EXPECT_EQ(e.indexedStrides.x, 0u);
    EXPECT_EQ(e.indexedStrides.y, 1u);
    // The walk goes over the updates, which have 2 rows where the data has 3. Unused axes get
    // extent 1 and so add nothing.
    EXPECT_EQ(e.walkedExtents.x, 2u);
    EXPECT_EQ(e.walkedStrides.x, 3u);
    EXPECT_EQ(e.walkedExtents.z, 1u);
    EXPECT_EQ(e.indexedStrides.z, 0u);
}

template <typename E>
void elementsCases() {
    const bool half = sizeof(E) == 2;
    const struct {
        Dims4 data, updates;
        uint32_t rank;
        // Counted from the innermost axis, so position 1 at rank 2 is axis 0.
        int position;
        int32_t reduction;
        std::vector<double> indices;  // empty: a pattern with repeats
    } cases[] = {
        {{3, 3, 1, 1}, {3, 2, 1, 1}, 2, 1, kScatterNone, {1, 0, 2, 0, 2, 1}},
        {{4, 1, 1, 1}, {3, 1, 1, 1}, 1, 0, kScatterNone, {-1, 4, 6}},  // 3, 0, 2
        {{5, 1, 1, 1}, {3, 1, 1, 1}, 1, 0, kScatterAdd, {1, 1, 1}},    // three into one
        {{4, 3, 2, 1}, {4, 5, 2, 1}, 3, 1, kScatterAdd, {}},
        {{4, 3, 2, 2}, {3, 3, 2, 2}, 4, 0, kScatterMul, {}},
        {{2, 3, 4, 5}, {2, 3, 4, 3}, 4, 3, kScatterNone, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "axis " << c.position << " reduction " << c.reduction);
        const uint32_t d = c.data[size_t(c.position)];
        std::vector<double> idx = c.indices;
        // Fills missing indices with values from -d to d - 1. For d = 3 they run -3, 2, 1, 0, -1,
        // -2. For d = 5 just -5 and 0 occur, and both name element 0, so in the replacing case the
        // last update has to win.
        for (uint64_t i = 0; idx.size() < elementsOf(c.updates); ++i)
            idx.push_back(double(int64_t(i * 5 % (2 * d)) - int64_t(d)));
        std::vector<double> data, updates;
        for (uint64_t i = 0; i < elementsOf(c.data); ++i) data.push_back(double(i % 7) * 0.5 - 1.5);
        for (uint64_t i = 0; i < elementsOf(c.updates); ++i)
            updates.push_back(double(i % 5) * 0.25 + 0.5);
        std::vector<double> want = valuesOf(asElements<E>(data));
        const std::vector<double> u = valuesOf(asElements<E>(updates));
        // Updates are applied in ascending order, which matters for repeated targets: replacement
        // keeps the last one, and rounding depends on the order of the steps.
        for (uint64_t i = 0; i < u.size(); ++i) {
            Coords k = coordinatesOf(i, c.updates);
            const int64_t v = int64_t(idx[i]);
            // The index wraps modulo the axis length instead of being refused: with d = 4, -1
            // gives 3, 4 gives 0 and 6 gives 2.
            k[size_t(c.position)] = uint32_t(((v + d) & 0xffffffffll) % d);
            // The update's own coordinates are kept except on the indexed axis, and the offset is
            // then taken in the data's extents, which may be larger.
            double& o = want[offsetOf(k, c.data)];
            o = reduce(o, u[i], c.reduction, half);
        }
        // The kernel combines into the output and does not read the data separately, so the output
        // must hold the data beforehand.
        std::vector<E> out = asElements<E>(data);
        const std::vector<E> ue = asElements<E>(updates), ie = asElements<E>(idx);
        const AxisElementRecords r = axisElementPlan(c.data, c.updates, c.rank, c.position);
        ASSERT_EQ(launchScatterElementsForward(ue.size(), out.data(), ue.data(), ie.data(), &r,
                                               c.reduction),
                  cudaSuccess);
        EXPECT_EQ(valuesOf(out), want);
    }
    // Multiply onto 3 by 2 and 5: 30.
    std::vector<E> out = asElements<E>({1, 3, 1});
    // Index -2 on length 3 is element 1, so both updates meet there.
    const std::vector<E> ue = asElements<E>({2, 5}), ie = asElements<E>({1, -2});
    const AxisElementRecords r = axisElementPlan({3, 1, 1, 1}, {2, 1, 1, 1}, 1, 0);
    ASSERT_EQ(launchScatterElementsForward(2, out.data(), ue.data(), ie.data(), &r, kScatterMul),
              cudaSuccess);
    EXPECT_EQ(valuesOf(out), (std::vector<double>{1, 30, 1}));
}

TEST(CudaScatterKernels, ScatterElementsMatchesTheReference) {
    elementsCases<float>();
    elementsCases<__half>();
}

template <typename E>
void ndCases() {
    const bool half = sizeof(E) == 2;
    const struct {
        Dims4 data;  // innermost first
        // k is the tuple length: a tuple names the k outermost axes, and the remaining ones form
        // the slice.
        uint32_t rank, k;
        std::vector<double> indices;
    } cases[] = {
        {{4, 4, 4, 1}, 3, 1, {2, -4}},                                  // slices of 16
        {{5, 4, 3, 1}, 3, 3, {0, 1, 2, 2, 3, 4, -1, -1, -1, 0, 1, 2}},  // repeated elements
        {{3, 2, 4, 2}, 4, 2, {1, 3, 0, 0, 1, 3, -2, -4}},               // repeated slices of 6
        // Tuples outside the output are skipped.
        {{4, 4, 4, 1}, 3, 1, {4, -5, 1}},
        {{5, 4, 3, 1}, 3, 2, {3, 0, 0, 4, 1, -5}},
    };
    for (const int32_t reduction : {kScatterNone, kScatterAdd, kScatterMul}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "rank " << c.rank << " K " << c.k << " reduction " << reduction);
            const OnnxDims o = onnxDims(c.data, c.rank);
            uint32_t slice = 1;
            // Extents are outermost first here: for 3x4x5 and k = 2 the slice is 5, and for 4x4x4
            // and k = 1 it is 16.
            for (uint32_t j = c.k; j < c.rank; ++j) slice *= o.extent[j];
            const uint64_t tuples = c.indices.size() / c.k, n = tuples * slice;
            std::vector<double> data, updates;
            for (uint64_t i = 0; i < elementsOf(c.data); ++i) data.push_back(double(i % 9) - 4);
            for (uint64_t i = 0; i < n; ++i) updates.push_back(double(i % 3) * 0.5 + 1);
            std::vector<double> want = valuesOf(asElements<E>(data));
            for (uint64_t t = 0; t < tuples; ++t) {
                int64_t base = 0;
                bool inside = true;
                for (uint32_t j = 0; j < c.k; ++j) {
                    int64_t v = int64_t(c.indices[t * c.k + j]);
                    // The extent is added once, without a modulo, unlike in ScatterElements: on
                    // length 4, -4 becomes 0, but -5 becomes -1 and stays outside.
                    if (v < 0) v += o.extent[j];
                    inside = inside && v >= 0 && v < int64_t(o.extent[j]);
                    // The offset alone cannot show that a tuple is outside. On 3x4x5 the tuple (0,
                    // 4) gives 4 * 5 = 20, which is the valid start of row (1, 0), so each index
                    // is checked against its own axis.
                    base += v * o.stride[j];
                }
                // The whole slice is dropped, while the updates of later tuples keep their place
                // at t * slice.
                if (!inside) continue;
                for (uint32_t s = 0; s < slice; ++s)
                    want[size_t(base + s)] =
                        reduce(want[size_t(base + s)], updates[t * slice + s], reduction, half);
            }
            std::vector<E> out = asElements<E>(data);
            out.push_back(fromDouble<E>(77));  // a guard past the output
            const std::vector<E> ue = asElements<E>(updates), ie = asElements<E>(c.indices);
            const ScatterNDRecords r = scatterNDPlan(c.data, c.rank, c.k, slice);
            ASSERT_EQ(launchScatterNDForward(n, out.data(), ue.data(), ie.data(), &r, reduction),
                      cudaSuccess);
            // The guard also catches a tuple that should be skipped: index 4 on 4x4x4 would start
            // at element 64, exactly where the guard sits.
            want.push_back(77);
            EXPECT_EQ(valuesOf(out), want);
        }
    }
}

TEST(CudaScatterKernels, ScatterNDMatchesTheReferenceAndSkipsTuplesOutsideTheOutput) {
    ndCases<float>();
    ndCases<__half>();
}

// ---- the groups on the fake device

template <typename T>
class CudaScatterGroups : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaScatterGroups, ElementTypes);

TYPED_TEST(CudaScatterGroups, SupportAnswers) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const bool half = sizeof(TypeParam) == 2;
    const DnnShapeDescriptor data{0, recordOf({4, 3, 2, 1}, 3)}, upd{0, recordOf({4, 2, 2, 1}, 3)};
    // The axis is passed as one bit, counted from the innermost: 1 is x, 2 is y, 4 is z.
    for (const int32_t bit : {1, 2, 4})
        EXPECT_TRUE(module.isScatterElementsSupported(&data, &data, &upd, &upd, 1, bit));
    // No bit, two bits at once, and bits beyond the three axes of the data are refused.
    for (const int32_t bit : {0, 3, 8, 16})
        EXPECT_FALSE(module.isScatterElementsSupported(&data, &data, &upd, &upd, 1, bit));
    EXPECT_FALSE(module.isScatterElementsSupported(&data, &data, &upd, &upd, 3, 2));
    const DnnShapeDescriptor wide{0, recordOf({5, 2, 2, 1}, 3)};
    // The updates are 5 wide and the data 4. That is refused when y is indexed, because x must
    // then fit the data, and accepted when x itself is indexed, because its positions come from
    // the indices.
    EXPECT_FALSE(module.isScatterElementsSupported(&data, &data, &wide, &wide, 0, 2));
    EXPECT_TRUE(module.isScatterElementsSupported(&data, &data, &wide, &wide, 0, 1));
    const DnnShapeDescriptor k1{0, recordOf({1, 2, 1, 1}, 2)}, rows{0, recordOf({4, 3, 2, 1}, 3)};
    const DnnShapeDescriptor twoRows{0, recordOf({4, 3, 2, 1}, 3)};
    // The last four arguments are the reduction, the tuple length, the number of tuples and the
    // slice size. Data of 2x3x4 with tuples of length 1 has slices of 3 * 4 = 12.
    EXPECT_TRUE(module.isScatterNDSupported(&data, &data, &twoRows, &k1, 0, 1, 2, 12));
    // Each refusal changes one argument of the accepted call: a slice that does not match the
    // shapes, a tuple longer than the rank, an unknown reduction.
    EXPECT_FALSE(module.isScatterNDSupported(&data, &data, &twoRows, &k1, 0, 1, 2, 11));
    EXPECT_FALSE(module.isScatterNDSupported(&data, &data, &twoRows, &k1, 0, 4, 2, 12));
    EXPECT_FALSE(module.isScatterNDSupported(&data, &data, &twoRows, &k1, 5, 1, 2, 12));
    (void)rows;
    // The half module takes indexed axes of up to 2048.
    for (const uint32_t extent : {2048u, 2049u}) {
        SCOPED_TRACE(extent);
        // Indices are held in the module's element type, and half holds consecutive integers up to
        // 2048; 2049 would be rounded.
        const bool expected = !half || extent == 2048;
        const DnnShapeDescriptor d{0, recordOf({2, extent, 1, 1}, 2)},
            u{0, recordOf({2, 2, 1, 1}, 2)};
        EXPECT_EQ(module.isScatterElementsSupported(&d, &d, &u, &u, 0, 2), expected);
        // The long axis is not indexed here, so the limit does not apply in either module.
        EXPECT_TRUE(module.isScatterElementsSupported(&d, &d, &u, &u, 0, 1));
        const DnnShapeDescriptor tuples{0, recordOf({1, 2, 1, 1}, 2)};
        EXPECT_EQ(module.isScatterNDSupported(&d, &d, &u, &tuples, 1, 1, 2, 2), expected);
    }
}

// Runs one scatter through upload, create, update, run and download, and returns the output. The
// argument arg is the axis bit for ScatterElements and the tuple length for ScatterND, where
// tupleCount and slice are used too.
template <typename T>
std::vector<float> runScatter(FakeCudaModule<T>& device, bool nd, const Dims4& dataDims,
                              const Dims4& updDims, const Dims4& idxDims, int32_t rank,
                              const std::vector<float>& data, const std::vector<float>& updates,
                              const std::vector<float>& indices, int32_t reduction, int32_t arg,
                              int32_t tupleCount, int32_t slice, bool nhwc, bool inPlace) {
    CudaModule<T>& module = *device.module;
    const DnnMemoryRef out = device.memory(recordOf(dataDims, rank));
    // An empty reference tells the group that the output already holds the data, so nothing is to
    // be copied first.
    const DnnMemoryRef d = inPlace ? DnnMemoryRef() : device.memory(recordOf(dataDims, rank));
    const DnnMemoryRef u = device.memory(recordOf(updDims, rank));
    // ScatterND indices are a matrix of tuples by tuple length, whatever the rank of the data.
    const DnnMemoryRef i = device.memory(recordOf(idxDims, nd ? 2 : rank));
    module.uploadMemory(inPlace ? out : d, data.data(), data.size());
    module.uploadMemory(u, updates.data(), updates.size());
    module.uploadMemory(i, indices.data(), indices.size());
    // The values are uploaded in NCHW order, so the conversion has to come afterwards. Just the
    // updates change layout.
    if (nhwc) module.lockMemory(u)->convertLayout();
    const DnnHandleRef h =
        nd ? module.createScatterNDHandle(out, d, u, i, reduction, arg, tupleCount, slice)
           : module.createScatterElementsHandle(out, d, u, i, reduction, arg);
    if (nd) {
        EXPECT_TRUE(module.updateScatterNDHandle(h, out, d, u, i));
        // Data and updates are swapped, which the handle must refuse, in place as well, where the
        // updates would then be missing. The run that follows still uses the accepted memories.
        EXPECT_FALSE(module.updateScatterNDHandle(h, out, u, d, i));
        module.runScatterND(h);
    } else {
        EXPECT_TRUE(module.updateScatterElementsHandle(h, out, d, u, i));
        EXPECT_FALSE(module.updateScatterElementsHandle(h, out, u, d, i));
        module.runScatterElements(h);
    }
    // The data's layout must be kept whatever the layout of the updates, or the plain comparison
    // of the download would fail.
    EXPECT_EQ(module.lockMemory(out)->layout(), kLayoutNchw);
    std::vector<float> got(data.size());
    module.downloadMemory(got.data(), out, got.size());
    module.destroyHandle(h);
    return got;
}

TYPED_TEST(CudaScatterGroups, RunWithTheDataCopiedOrHeldAndNhwcUpdates) {
    FakeCudaModule<TypeParam> device;
    const Dims4 dataDims = {3, 4, 2, 2};
    std::vector<float> data(elementsOf(dataDims));
    for (size_t k = 0; k < data.size(); ++k) data[k] = float(k % 11) - 5.0f;
    for (const bool nhwc : {false, true}) {
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << (nhwc ? "NHWC" : "NCHW") << (inPlace ? " in place" : ""));
            // ScatterElements along y (axis 2 of 4), add with repeats.
            const Dims4 ud = {3, 3, 2, 2};
            std::vector<float> upd(elementsOf(ud)), idx(elementsOf(ud));
            for (size_t k = 0; k < upd.size(); ++k) {
                upd[k] = float(k % 4) + 0.5f;
                // The innermost extent is 3, so the index depends on x alone: -1, 0, 1. The three
                // updates along y in one column therefore meet in the same element.
                idx[k] = float(int(k % 3) - 1);
            }
            std::vector<float> want = data;
            for (uint64_t k = 0; k < upd.size(); ++k) {
                Coords c = coordinatesOf(k, ud);
                // On length 4 the index -1 becomes row 3.
                c[1] = uint32_t((int(idx[k]) + 4) % 4);
                want[offsetOf(c, dataDims)] += upd[k];
            }
            EXPECT_EQ(runScatter(device, false, dataDims, ud, ud, 4, data, upd, idx, kScatterAdd, 2,
                                 0, 0, nhwc, inPlace),
                      want);
            // ScatterND of two (w, z) tuples, slices of 12, multiplied.
            const Dims4 nud = {3, 4, 2, 1};
            std::vector<float> nupd(elementsOf(nud));
            for (size_t k = 0; k < nupd.size(); ++k) nupd[k] = float(k % 3) - 1.0f;
            // The first tuple (1, 0) starts at 24. The second, (-1, -1), wraps to (1, 1) and
            // starts at 24 + 12 = 36, which gives the two offsets below.
            const std::vector<float> nidx = {1, 0, -1, -1};
            want = data;
            for (int t = 0; t < 2; ++t)
                for (int s = 0; s < 12; ++s)
                    want[size_t(t == 0 ? 24 + s : 36 + s)] *= nupd[size_t(t * 12 + s)];
            EXPECT_EQ(runScatter(device, true, dataDims, nud, {2, 2, 1, 1}, 4, data, nupd, nidx,
                                 kScatterMul, 2, 2, 12, nhwc, inPlace),
                      want);
        }
    }
}
#else
TEST(CudaScatter, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_scatter_test
