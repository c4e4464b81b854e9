// The Reduce group: the arg-reduction kernels through the host launchers (both
// kernels, both tie rules, NaN at index 0, empty and unit axes, the half indices)
// against a plain reference, the plans and geometry of the handles, the value
// reductions over axis masks on the fake device's cuDNN reference against a double
// reference in both modules, and the descriptors read back from the real library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/reduce_arg.h"
#include "dnn/cuda/ops/reduce.h"
#include "util/exceptions.h"
#endif

namespace cuda_reduce_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;

// The index of the extreme of input[base + k * stride], k < D, with ordered
// comparisons (a NaN never wins, a NaN first element is never replaced).
template <typename E>
unsigned referenceArg(const std::vector<E>& x, uint64_t base, uint64_t stride, unsigned D, bool max,
                      bool last) {
    // An empty axis returns before x[base] is read, since there may be no element there.
    if (D == 0) return 0;
    unsigned index = 0;
    double best = toDouble(x[base]);
    for (unsigned k = 1; k < D; ++k) {
        const double v = toDouble(x[base + k * stride]);
        // The strict comparison keeps the first of equal values, the one with equality moves on to
        // the last. For {3, 7, 7, 1} and max, best < v stops at index 1, while best <= v goes on
        // to 2. Both are false when either side is NaN, which gives the NaN behaviour described
        // above.
        const bool replaces = max ? (last ? best <= v : best < v) : (last ? best >= v : best > v);
        if (replaces) best = v, index = k;
    }
    return index;
}

// Picks the max or min launcher so the checks can loop over a flag. The geometry is passed in
// pieces: extents and strides by address, the length of the reduced axis by value.
template <typename E>
cudaError_t launchArg(bool max, E* y, const E* x, const ReduceArgGeometry& g, bool last) {
    return max ? launchReduceArgMaxForward(y, x, &g.extents, &g.strides, g.extent, last)
               : launchReduceArgMinForward(y, x, &g.extents, &g.strides, g.extent, last);
}

// Random values of few levels (many ties), a NaN at some positions.
template <typename E>
void checkArgKernels() {
    // Shapes are W, H, C, N. The widths 511, 512 and 600 lie on both sides of the length at which
    // reduceArgBlockThreads goes from 32 to 512, and the axes of extent 1 give lines of a single
    // element.
    const std::array<uint32_t, 4> shapes[] = {{7, 3, 2, 1},   {1, 9, 4, 2},   {511, 2, 1, 1},
                                              {512, 1, 2, 1}, {600, 3, 1, 1}, {3, 1, 5, 2}};
    std::mt19937 random(5);
    std::uniform_int_distribution<int> level(-3, 3);
    for (const auto& dims : shapes) {
        const size_t n = size_t(dims[0]) * dims[1] * dims[2] * dims[3];
        std::vector<E> x(n);
        // Seven levels from -1.5 to 1.5, all exact in half, so ties are frequent and survive the
        // conversion. The NaNs fall at 5, 22, 39 and so on; in the 7x3x2x1 shape element 5 is the
        // first of its line along H, which covers the NaN that must never be replaced.
        for (size_t i = 0; i < n; ++i)
            x[i] = fromDouble<E>(i % 17 == 5 ? std::nan("") : level(random) * 0.5);
        // One bit for each axis: 1 is W, 2 is H, 4 is C and 8 is N.
        for (const uint32_t bit : {1u, 2u, 4u, 8u}) {
            const ReduceArgGeometry g = reduceArgGeometry(dims, bit);
            for (const bool max : {false, true}) {
                for (const bool last : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3]
                                 << " bit " << bit << (max ? " max" : " min")
                                 << (last ? " last" : " first"));
                    const uint64_t outputs = uint64_t(g.extents.x) * g.extents.z;
                    // One element more than the outputs serves as a guard. An index is never
                    // negative, so -7 can only be the value put there beforehand.
                    std::vector<E> y(outputs + 1, fromDouble<E>(-7.0));
                    ASSERT_EQ(launchArg(max, y.data(), x.data(), g, last), cudaSuccess);
                    EXPECT_EQ(toDouble(y[outputs]), -7.0) << "written past the outputs";
                    for (uint64_t i = 0; i < outputs; ++i) {
                        // Output i splits into an inner position i % extents.x and an outer one i
                        // / extents.x, each with its own stride. Over C of W, H, C, N = 5, 4, 3, 2
                        // the extents are 20 and 2 and the strides 1 and 60, so output 23 starts
                        // its line at 3 * 1 + 1 * 60 = 63.
                        const uint64_t base =
                            (i % g.extents.x) * g.strides.x + (i / g.extents.x) * g.strides.z;
                        const unsigned want =
                            referenceArg(x, base, g.strides.y, g.extent, max, last);
                        // The expected index passes through E as the stored one does, so both
                        // sides carry the same rounding.
                        ASSERT_EQ(toDouble(y[i]), toDouble(fromDouble<E>(want))) << "output " << i;
                    }
                }
            }
        }
    }
}

TEST(CudaReduceArgKernels, BothKernelsAgainstAReference) {
    checkArgKernels<float>();
    checkArgKernels<__half>();
}

// Runs short hand-written lines through both kernels, where the expected index can be read off the
// values, unlike the random shapes that need the reference.
template <typename E>
void checkArgEdges() {
    // Returns the index found for one line of values. The flag inner1 selects the layout and with
    // it the kernel.
    const auto run = [](const std::vector<double>& values, bool max, bool last, bool inner1) {
        // One row of the values, along the innermost axis or along H with W = 1 ... no:
        // along H of W 2 (the thread-per-output kernel), the second column a copy.
        const unsigned D = unsigned(values.size());
        // With W = 2 the line runs along H, so its elements are two apart: {3, 7, 7, 1} is stored
        // as 3 3 7 7 7 7 1 1.
        std::vector<E> x(inner1 ? D : 2 * D);
        for (unsigned k = 0; k < D; ++k) {
            if (inner1) {
                x[k] = fromDouble<E>(values[k]);
            } else {
                x[2 * k] = x[2 * k + 1] = fromDouble<E>(values[k]);
            }
        }
        const std::array<uint32_t, 4> dims =
            inner1 ? std::array<uint32_t, 4>{D, 1, 1, 1} : std::array<uint32_t, 4>{2, D, 1, 1};
        // Bit 1 reduces W and bit 2 reduces H, matching the two layouts built above.
        const ReduceArgGeometry g = reduceArgGeometry(dims, inner1 ? 1 : 2);
        // No index is -1, so an output that was not written cannot pass for a valid result. This
        // matters most for the empty axis, whose expected 0 could otherwise come from the initial
        // value.
        std::vector<E> y(2, fromDouble<E>(-1.0));
        // An empty line passes a null input, so the launch has no element it could read.
        EXPECT_EQ(launchArg(max, y.data(), x.empty() ? nullptr : x.data(), g, last), cudaSuccess);
        if (!inner1) {
            // Both columns hold the same values, so the two outputs must agree; y[0] can then
            // stand for both.
            EXPECT_EQ(toDouble(y[1]), toDouble(y[0]));
        }
        return toDouble(y[0]);
    };
    const double nan = std::nan("");
    for (const bool inner1 : {true, false}) {
        SCOPED_TRACE(inner1 ? "one block per output" : "one thread per output");
        // The arguments after the values are max, then last. The tied extremes sit at 1 and 2, so
        // the first rule gives 1 and the last rule 2, for max here and for min below.
        EXPECT_EQ(run({3, 7, 7, 1}, true, false, inner1), 1);
        EXPECT_EQ(run({3, 7, 7, 1}, true, true, inner1), 2);
        EXPECT_EQ(run({5, 2, 2, 9}, false, false, inner1), 1);
        EXPECT_EQ(run({5, 2, 2, 9}, false, true, inner1), 2);
        // A NaN at index 0 stays the best because no comparison with it holds, so the result is 0
        // for max and min and under either tie rule.
        EXPECT_EQ(run({nan, 2, 9, 1}, true, false, inner1), 0);
        EXPECT_EQ(run({nan, 2, 9, 1}, false, true, inner1), 0);
        // A NaN further on is passed over: max goes from 4 to the 9 at index 2, and min from 4 to
        // the 1 at index 3.
        EXPECT_EQ(run({4, nan, 9, 1}, true, false, inner1), 2);
        EXPECT_EQ(run({4, nan, 9, 1}, false, false, inner1), 3);
        EXPECT_EQ(run({4}, true, false, inner1), 0);
    }
    // An empty axis writes 0 without reading.
    EXPECT_EQ(run({}, true, false, true), 0);
}

TEST(CudaReduceArgKernels, TiesNaNAndShortAxes) {
    checkArgEdges<float>();
    checkArgEdges<__half>();
    // 512 is the first length that gets the large block; the widths 511 and 512 in checkArgKernels
    // rely on this boundary.
    EXPECT_EQ(reduceArgBlockThreads(511), 32u);
    EXPECT_EQ(reduceArgBlockThreads(512), 512u);
}

// Half indices round to nearest even: 2049 -> 2048, 4097 -> 4096.
TEST(CudaReduceArgKernels, HalfIndicesRoundToNearest) {
    // Half has 11 significant bits, so whole numbers are 2 apart from 2048 and 4 apart from 4096.
    // 2049 is midway between 2048 and 2050 and goes to the even significand; 4097 is simply nearer
    // to 4096 than to 4100.
    for (const unsigned at : {2049u, 4097u}) {
        // Two more zeros follow the maximum, so it is neither the first nor the last element of
        // the line.
        std::vector<__half> x(at + 3, fromDouble<__half>(0.0));
        x[at] = fromDouble<__half>(1.0);
        const ReduceArgGeometry g = reduceArgGeometry({at + 3, 1, 1, 1}, 1);
        __half y = fromDouble<__half>(0.0);
        ASSERT_EQ(launchReduceArgMaxForward(&y, x.data(), &g.extents, &g.strides, g.extent, false),
                  cudaSuccess);
        // Both cases round down by exactly one, hence at - 1.
        EXPECT_EQ(toDouble(y), double(at - 1)) << at;
    }
}

// Pins the table from operation code to cuDNN calls. An op of -1 means the reduction needs no
// elementwise step. Code 5 pairs NORM2 with a product because squaring the norm gives back the sum
// of squares: 3 and 4 reduce to 5, then to 25.
TEST(CudaReduce, PlansAndGeometry) {
    const struct {
        int32_t operation;
        int reduce, op;
        bool norm;
    } plans[] = {{0, kCudnnReduceMin, -1, false},
                 {1, kCudnnReduceMax, -1, false},
                 {2, kCudnnReduceAvg, -1, false},
                 {3, kCudnnReduceMul, -1, false},
                 {4, kCudnnReduceAdd, -1, false},
                 {5, kCudnnReduceNorm2, kCudnnOpTensorMul, false},
                 {6, kCudnnReduceNorm1, kCudnnOpTensorMax, true},
                 {7, kCudnnReduceNorm2, kCudnnOpTensorMax, true}};
    for (const auto& p : plans) {
        const ReducePlan plan = reducePlan(p.operation);
        EXPECT_EQ(plan.reduceOperation, p.reduce) << p.operation;
        EXPECT_EQ(plan.opTensorOperation, p.op) << p.operation;
        EXPECT_EQ(plan.norm, p.norm) << p.operation;
    }
    for (const int32_t operation : {8, 10, 11, -1}) {
        // The exception is caught by hand because its message is checked too; reaching ADD_FAILURE
        // means a plan came back for a code that must be refused.
        try {
            reducePlan(operation);
            ADD_FAILURE() << operation;
        } catch (const nodra::util::exceptions::NodraUnsupportedDnnLayer& error) {
            EXPECT_NE(std::string(error.what()).find("Unsupported reduce mode"), std::string::npos);
        }
    }
    // ArgMin over C of 2x3x4x5.
    const ReduceArgGeometry g = reduceArgGeometry({5, 4, 3, 2}, 4);
    // The axes inside C fold into one extent, 5 * 4 = 20, and N remains as the outer extent 2.
    // Neighbours along C are therefore 20 elements apart and batches 20 * 3 = 60 apart.
    EXPECT_EQ(g.extents.x, 20u);
    EXPECT_EQ(g.extents.y, 1u);
    EXPECT_EQ(g.extents.z, 2u);
    EXPECT_EQ(g.strides.x, 1u);
    EXPECT_EQ(g.strides.y, 20u);
    EXPECT_EQ(g.strides.z, 60u);
    EXPECT_EQ(g.extent, 3u);
    const std::array<uint32_t, 4> reduced = {5, 4, 1, 1};
    // Mask 12 is 4 + 8, so C and N become 1 and the dimensions keep their places.
    EXPECT_EQ(reducedDims({5, 4, 3, 2}, 12), reduced);
}

// The descriptors of every plan read back from the real library (no device needed).
TEST(CudaReduce, DescriptorsReadBackFromTheLibrary) {
    DeviceApi& api = cudaDeviceApi();
    for (int32_t operation = 0; operation < 8; ++operation) {
        const ReducePlan plan = reducePlan(operation);
        LibraryObject reduce = 0;
        ASSERT_EQ(api.cudnnCreateReduceTensorDescriptor(&reduce), kCudnnStatusSuccess);
        EXPECT_EQ(api.cudnnSetReduceTensorDescriptor(reduce, plan.reduceOperation, 0,
                                                     kCudnnNotPropagateNan, kCudnnReduceNoIndices,
                                                     kCudnn32BitIndices),
                  kCudnnStatusSuccess);
        // The -1 start values differ from what is expected below, so a getter that left a field
        // alone would be noticed.
        int op = -1, type = -1, nan = -1, indices = -1, indicesType = -1;
        EXPECT_EQ(
            api.cudnnGetReduceTensorDescriptor(reduce, &op, &type, &nan, &indices, &indicesType),
            kCudnnStatusSuccess);
        EXPECT_EQ(op, plan.reduceOperation) << operation;
        EXPECT_EQ(type, 0);
        EXPECT_EQ(nan, kCudnnNotPropagateNan);
        EXPECT_EQ(indices, kCudnnReduceNoIndices);
        EXPECT_EQ(indicesType, kCudnn32BitIndices);
        EXPECT_EQ(api.cudnnDestroyReduceTensorDescriptor(reduce), kCudnnStatusSuccess);
        // Plans without an elementwise step end here. The reduce descriptor is already destroyed,
        // so skipping the rest leaves nothing behind.
        if (plan.opTensorOperation < 0) continue;
        LibraryObject opTensor = 0;
        ASSERT_EQ(api.cudnnCreateOpTensorDescriptor(&opTensor), kCudnnStatusSuccess);
        EXPECT_EQ(api.cudnnSetOpTensorDescriptor(opTensor, plan.opTensorOperation, 0,
                                                 kCudnnNotPropagateNan),
                  kCudnnStatusSuccess);
        EXPECT_EQ(api.cudnnGetOpTensorDescriptor(opTensor, &op, &type, &nan), kCudnnStatusSuccess);
        EXPECT_EQ(op, plan.opTensorOperation) << operation;
        EXPECT_EQ(api.cudnnDestroyOpTensorDescriptor(opTensor), kCudnnStatusSuccess);
    }
    LibraryObject tensor = 0;
    ASSERT_EQ(api.cudnnCreateTensorDescriptor(&tensor), kCudnnStatusSuccess);
    ASSERT_EQ(api.cudnnSetTensor4dDescriptor(tensor, 0, 2, 1, 1, 4, 5), kCudnnStatusSuccess);
    int type = -1, n = 0, c = 0, h = 0, w = 0;
    EXPECT_EQ(api.cudnnGetTensor4dDescriptor(tensor, &type, &n, &c, &h, &w), kCudnnStatusSuccess);
    EXPECT_EQ(type, 2);
    // The four extents are single digits, so one number holds them in order: 1, 1, 4, 5 becomes
    // 1145, and two different extents in swapped places would change it.
    EXPECT_EQ(n * 1000 + c * 100 + h * 10 + w, 1145);
    EXPECT_EQ(api.cudnnDestroyTensorDescriptor(tensor), kCudnnStatusSuccess);
}

// The fixture holds no state; each test builds its own fake device and module, once for float and
// once for CudaHalf.
template <typename T>
class CudaReduceTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaReduceTypes, ElementTypes);

// The operation of code `operation` over `values` in double.
double referenceReduce(int32_t operation, const std::vector<double>& values) {
    // The start value must not affect the result: 1 for a product, 0 for the sums, and an infinity
    // for min and max that the first value replaces.
    double r = operation == 3 ? 1 : 0;
    if (operation == 0) r = INFINITY;
    if (operation == 1) r = -INFINITY;
    for (const double v : values) {
        // Codes 2 and 4 share the default sum, and 5 and 7 share the sum of squares; the lines
        // after the loop tell them apart. For {3, 4}, code 5 gives 25, code 6 gives 7, code 7
        // gives 5 and code 2 gives 3.5.
        switch (operation) {
            case 0:
                r = std::fmin(r, v);
                break;
            case 1:
                r = std::fmax(r, v);
                break;
            case 3:
                r *= v;
                break;
            case 5:
            case 7:
                r += v * v;
                break;
            case 6:
                r += std::fabs(v);
                break;
            default:
                r += v;
        }
    }
    if (operation == 2) r /= double(values.size());
    if (operation == 7) r = std::sqrt(r);
    return r;
}

// Takes each operation, mask and layout through the whole life of a handle: support query,
// creation, update, run, download and destruction. The downloaded values are compared with groups
// gathered element by element.
TYPED_TEST(CudaReduceTypes, ValueReductionsOverAxisMasks) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const std::array<uint32_t, 4> dims = {5, 4, 3, 2};  // W, H, C, N
    const DimXYZW shape{5, 4, 3, 2, 120, 4};
    std::vector<float> values(120);
    std::mt19937 random(8);
    std::uniform_int_distribution<int> level(-8, 8);
    // The values are odd sixteenths from -15/16 to 17/16. None is zero, so no product collapses to
    // 0 and hides a wrong factor.
    for (float& v : values) v = float(level(random)) / 8 + 1.0f / 16;  // exact in half
    const double tolerance = sizeof(TypeParam) == 4 ? 1e-5 : 1e-2;
    for (int32_t operation = 0; operation < 8; ++operation) {
        // The masks cover W alone, C alone, H with C, and all four axes, leaving 24, 40, 10 and 1
        // outputs of the 120 elements.
        for (const uint32_t mask : {1u, 4u, 6u, 15u}) {
            for (const bool nhwc : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "operation " << operation << " mask " << mask
                                                  << (nhwc ? " NHWC" : ""));
                const std::array<uint32_t, 4> r = reducedDims(dims, mask);
                const uint64_t count = uint64_t(r[0]) * r[1] * r[2] * r[3];
                const DnnShapeDescriptor in{0, shape};
                const DnnShapeDescriptor outRecord{0,
                                                   {int32_t(r[0]), int32_t(r[1]), int32_t(r[2]),
                                                    int32_t(r[3]), int32_t(count), 4}};
                EXPECT_TRUE(module.isReduceSupported(&outRecord, &in, operation, true, mask));
                const DnnMemoryRef input = device.memory(shape),
                                   output = device.memory(outRecord.dims);
                module.uploadMemory(input, values.data(), values.size());
                // The layout changes after the upload and before the handle is created, so the
                // handle is built from an input already in the other layout. The expected values
                // stay the same.
                if (nhwc) module.lockMemory(input)->convertLayout();
                const DnnHandleRef handle =
                    module.createReduceHandle(output, input, operation, true, mask);
                EXPECT_TRUE(module.updateReduceHandle(handle, output, input));
                // Every mask here shrinks at least one axis, so input and output differ in shape
                // and the swapped pair must be refused.
                EXPECT_FALSE(module.updateReduceHandle(handle, input, output));
                module.runReduce(handle);
                // Running the handle must not make it reject the memories it was created for.
                EXPECT_TRUE(module.updateReduceHandle(handle, output, input));
                std::vector<float> got(count);
                module.downloadMemory(got.data(), output, got.size());
                for (uint64_t o = 0; o < count; ++o) {
                    // Splits the output index into coordinates, W fastest. With mask 6 the reduced
                    // extents are 5, 1, 1, 2, so output 7 is w = 2, h = 0, c = 0, n = 1.
                    const uint32_t ow = o % r[0], oh = o / r[0] % r[1], oc = o / r[0] / r[1] % r[2],
                                   on = o / r[0] / r[1] / r[2];
                    std::vector<double> group, magnitudes;
                    for (uint32_t i = 0; i < 120; ++i) {
                        const uint32_t w = i % 5, h = i / 5 % 4, c = i / 20 % 3, n = i / 60;
                        // No input extent is 1, so a reduced extent of 1 marks a reduced axis,
                        // where any coordinate belongs to the group. Element 67 is w = 2, h = 1, c
                        // = 0, n = 1 and so falls into output 7 of mask 6, along with eleven
                        // others.
                        if ((r[0] == 1 || w == ow) && (r[1] == 1 || h == oh) &&
                            (r[2] == 1 || c == oc) && (r[3] == 1 || n == on))
                            group.push_back(values[i]);
                    }
                    const double want = referenceReduce(operation, group);
                    // Positive and negative values can cancel in a sum while the rounding error
                    // follows their magnitudes, so the tolerance grows with the sum of |v|. For
                    // the product and the sum of squares it follows the size of the result
                    // instead.
                    double scale = 1;
                    for (const double v : group)
                        scale += operation == 3 || operation == 5 ? 0 : std::fabs(v);
                    if (operation == 3 || operation == 5) scale = 1 + std::fabs(want);
                    ASSERT_NEAR(got[o], want, tolerance * scale) << "output " << o;
                }
                module.destroyHandle(handle);
            }
        }
    }
    // Every handle was destroyed in the loop, so a descriptor that outlived its handle would raise
    // this count.
    EXPECT_EQ(device.fake.liveObjects(), 3u);  // the module's three library handles
}

// Over C of 1x3x4x5, keepdims or not, the reduced result is described as 1x1x4x5;
// SumSquare is NORM2 then a square; over an axis of extent 1 Mean copies and L1 and
// L2 give |x|; LogSum, LogSumExp and a mask of none are refused.
TYPED_TEST(CudaReduceTypes, DescriptorsAndAxesOfExtentOne) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape{5, 4, 3, 1, 60, 4};
    for (const bool keep : {true, false}) {
        // The two shapes have the same extents and count and differ only in the last field, so the
        // descriptors below must come out equal.
        const DimXYZW outShape = keep ? DimXYZW{5, 4, 1, 1, 20, 4} : DimXYZW{5, 4, 1, 1, 20, 3};
        const DnnMemoryRef input = device.memory(shape), output = device.memory(outShape);
        const DnnHandleRef handle = module.createReduceHandle(output, input, 5, keep, 4);
        const auto held = CudaModuleBase::lockHandle<ReduceHandle>(handle);
        int type = -1, n = 0, c = 0, h = 0, w = 0;
        ASSERT_EQ(
            device.fake.cudnnGetTensor4dDescriptor(held->outputDescriptor, &type, &n, &c, &h, &w),
            0);
        // cuDNN reports N, C, H, W, the reverse of the W-first order of DimXYZW, so the output 5,
        // 4, 1, 1 reads back as 1, 1, 4, 5.
        EXPECT_EQ(std::vector<int>({type, n, c, h, w}),
                  std::vector<int>({CudaModule<TypeParam>::kDataType, 1, 1, 4, 5}));
        ASSERT_EQ(
            device.fake.cudnnGetTensor4dDescriptor(held->inputDescriptor, &type, &n, &c, &h, &w),
            0);
        EXPECT_EQ(std::vector<int>({n, c, h, w}), std::vector<int>({1, 3, 4, 5}));
        int op = -1, compute = -1, nan = -1, indices = -1, indicesType = -1;
        ASSERT_EQ(device.fake.cudnnGetReduceTensorDescriptor(held->reduceDescriptor, &op, &compute,
                                                             &nan, &indices, &indicesType),
                  0);
        EXPECT_EQ(op, kCudnnReduceNorm2);
        EXPECT_EQ(compute, 0);  // float in both modules
        ASSERT_EQ(
            device.fake.cudnnGetOpTensorDescriptor(held->opTensorDescriptor, &op, &compute, &nan),
            0);
        EXPECT_EQ(op, kCudnnOpTensorMul);
        module.destroyHandle(handle);
    }
    // Over N of extent 1.
    const std::vector<float> values = {-1.5f, 2, 0.25f, -0, 3, -4};
    const DimXYZW small{3, 2, 1, 1, 6, 4};
    // Mask 8 reduces N, whose extent is already 1, so each output depends on a single element and
    // the expected values can be written out directly.
    const struct {
        int32_t operation;
        std::vector<float> want;
        const char* call;  // the cuDNN call that ran, "" for a copy
    } cases[] = {{2, values, ""},
                 {6, {1.5f, 2, 0.25f, 0, 3, 4}, "cudnnOpTensor"},
                 {7, {1.5f, 2, 0.25f, 0, 3, 4}, "cudnnOpTensor"},
                 {5, {2.25f, 4, 0.0625f, 0, 9, 16}, "cudnnOpTensor"},
                 {4, values, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const DnnMemoryRef input = device.memory(small), output = device.memory(small);
        module.uploadMemory(input, values.data(), values.size());
        const DnnHandleRef handle = module.createReduceHandle(output, input, c.operation, true, 8);
        // Clears the calls recorded up to and including the creation of the handle, so the counts
        // below concern runReduce alone.
        device.fake.clearCalls();
        module.runReduce(handle);
        // With one element per output there is nothing to reduce, so the reduction call must not
        // appear; at most one elementwise call does the work.
        EXPECT_TRUE(device.fake.callNames("cudnnReduceTensor").empty());
        EXPECT_EQ(device.fake.callNames("cudnnOpTensor").size(),
                  std::string(c.call).empty() ? 0u : 1u);
        std::vector<float> got(6);
        module.downloadMemory(got.data(), output, got.size());
        // Exact equality is possible because the inputs, their magnitudes and their squares, such
        // as 0.0625 and 2.25, are all representable in half.
        EXPECT_EQ(got, c.want);
        module.destroyHandle(handle);
    }
    const DnnShapeDescriptor record{0, shape};
    for (const int32_t operation : {10, 11, 12, -1})
        EXPECT_FALSE(module.isReduceSupported(&record, &record, operation, true, 4)) << operation;
    // A value reduction needs at least one axis, and 16 is a bit beyond the four axes.
    EXPECT_FALSE(module.isReduceSupported(&record, &record, 4, true, 0));
    EXPECT_FALSE(module.isReduceSupported(&record, &record, 4, true, 16));
    EXPECT_THROW(module.createReduceHandle(device.memory(shape), device.memory(shape), 10, true, 4),
                 nodra::util::exceptions::NodraUnsupportedDnnLayer);
    // Codes 8 and 9 are checked with their own mask rule: a single axis bit is accepted, while no
    // bit, two bits (3 is W and H) and a bit beyond N are refused.
    for (const uint32_t bit : {1u, 2u, 4u, 8u})
        EXPECT_TRUE(module.isReduceSupported(&record, &record, 9, true, bit));
    for (const uint32_t bit : {0u, 3u, 16u})
        EXPECT_FALSE(module.isReduceSupported(&record, &record, 8, true, bit));
}

// Takes the arg reductions through the same handle calls as the value reductions, for each axis
// and both layouts.
TYPED_TEST(CudaReduceTypes, ArgHandlesOnNchwAndNhwcInputs) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape{5, 4, 3, 2, 120, 4};
    std::vector<float> values(120);
    // The values are whole numbers from -5 to 5, exact in both element types; the first row is -5,
    // 2, -2, 5, 1. No line along any axis repeats a value, so each extreme has one index.
    for (size_t i = 0; i < values.size(); ++i) values[i] = float((i * 7) % 11) - 5;
    std::vector<TypeParam> stored(values.size());
    for (const uint32_t bit : {1u, 2u, 4u, 8u}) {
        for (const bool nhwc : {false, true}) {
            for (const int32_t operation : {kReduceArgMin, kReduceArgMax}) {
                SCOPED_TRACE(::testing::Message()
                             << "bit " << bit << " op " << operation << (nhwc ? " NHWC" : ""));
                const ReduceArgGeometry g = reduceArgGeometry({5, 4, 3, 2}, bit);
                const int64_t outputs = int64_t(g.extents.x) * g.extents.z;
                // The output is described as one flat row of 24, 30, 40 or 60 elements for the
                // bits 1, 2, 4 and 8, not as the input shape with an axis of 1.
                const DnnMemoryRef input = device.memory(shape),
                                   output = device.memory(
                                       {int32_t(outputs), 1, 1, 1, int32_t(outputs), 1});
                module.uploadMemory(input, values.data(), values.size());
                if (nhwc) module.lockMemory(input)->convertLayout();
                const DnnHandleRef handle =
                    module.createReduceArgHandle(output, input, operation, bit, true, true);
                EXPECT_TRUE(module.updateReduceHandle(handle, output, input));
                module.runReduce(handle);
                EXPECT_TRUE(module.updateReduceHandle(handle, output, input));
                std::vector<float> got(static_cast<size_t>(outputs));
                module.downloadMemory(got.data(), output, got.size());
                for (int64_t i = 0; i < outputs; ++i) {
                    // The reference indexes the values in the order they were uploaded, also when
                    // the input was converted, so both layouts must give the same indices in the
                    // same output order.
                    const uint64_t base = (i % g.extents.x) + (i / g.extents.x) * g.strides.z;
                    EXPECT_EQ(got[size_t(i)],
                              float(referenceArg(values, base, g.strides.y, g.extent,
                                                 operation == kReduceArgMax, true)))
                        << i;
                }
                module.destroyHandle(handle);
            }
        }
    }
}
#else
// Without the plug-in this single test stands in for the others, so the run reports a skip instead
// of showing no tests at all.
TEST(CudaReduce, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_reduce_test
