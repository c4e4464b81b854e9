// The CUDA module's InnerProduct, Scale, Concat and Split groups on the fake device,
// in both modules: the channel kernels' host launchers against a double reference
// (the cases of kernel_cases.h, which the device test runs too),
// InnerProduct's rank-bit table and its five run-time refusals, Scale along each axis
// (in place and not, with and without bias, NCHW and NHWC), Concat's axis geometry
// and its two refusals in order, Split's segments and its three-way path, NHWC inputs,
// the support queries' axis bits and the update answers.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/ops/channel.h"
#include "util/exceptions.h"
#endif

namespace cuda_channel_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaModule;
using nodra::test::cuda_kernel_cases::checkChannelKernels;
using nodra::test::heldByModule;
using nodra::test::randomFloats;

// Logical N, C, H, W.
using Nchw = std::array<uint32_t, 4>;

// Widening the first extent makes every product 64-bit, so a large shape cannot overflow 32 bits
// on the way. {2, 3, 4, 5} gives 120.
uint64_t countOf(const Nchw& d) { return uint64_t(d[0]) * d[1] * d[2] * d[3]; }

// Each test gets its own fixture object and so its own fake module in `device`. The tests fill
// memories from host vectors kept in NCHW order, run one operation and read the result back to
// compare it by NCHW index.
template <typename T>
class CudaChannelTypes : public ::testing::Test {
protected:
    // Extents go in reversed, because DimXYZW starts with the innermost axis: {2, 3, 4, 5} becomes
    // {5, 4, 3, 2, 120, 4}, with the element count and the rank last. The rank is passed as given,
    // not derived from the extents.
    DnnMemoryRef make(const Nchw& d, uint32_t rank = 4) {
        return device.memory(DimXYZW{int32_t(d[3]), int32_t(d[2]), int32_t(d[1]), int32_t(d[0]),
                                     int32_t(countOf(d)), int32_t(rank)});
    }
    // A memory holding `values` (NCHW order), stored NHWC when asked.
    DnnMemoryRef filled(const Nchw& d, const std::vector<float>& values, bool nhwc = false) {
        // The upload must come before the conversion, since `values` is in NCHW order and the
        // conversion then rearranges what is stored. The caller has to pass countOf(d) values,
        // because the count handed to the upload is the vector's own size.
        const DnnMemoryRef m = make(d);
        module().uploadMemory(m, values.data(), values.size());
        if (nhwc) module().lockMemory(m)->convertLayout();
        return m;
    }
    // The vector is sized from the memory itself, so a caller can check the element count
    // afterwards. Callers index the result in NCHW order even when the memory's layout is NHWC, so
    // they rely on the download undoing that layout.
    std::vector<float> read(const DnnMemoryRef& m) {
        std::vector<float> v(module().lockMemory(m)->elementCount());
        module().downloadMemory(v.data(), m, v.size());
        return v;
    }
    CudaModule<T>& module() { return *device.module; }
    // The element size picks the bound: 1e-5 for 4-byte floats and 4e-3 for the half type. Callers
    // multiply it by one plus the magnitude of the result, which makes it absolute near zero and
    // relative for large values.
    static double tolerance() { return sizeof(T) == 4 ? 1e-5 : 4e-3; }
    FakeCudaModule<T> device;
};
using ElementTypes = ::testing::Types<float, CudaHalf>;
// Every TYPED_TEST below runs twice, once with float and once with CudaHalf as TypeParam.
TYPED_TEST_SUITE(CudaChannelTypes, ElementTypes);

// Host storage for checkChannelKernels (kernel_cases.h).
struct HostIo {
    // The returned pointer stays valid as long as this HostIo lives. When `kept` grows it moves
    // only the shared pointers, not the vectors they own, so earlier pointers survive later calls.
    template <typename E>
    E* put(std::vector<E> values) {
        auto held = std::make_shared<std::vector<E>>(std::move(values));
        kept.push_back(held);
        return held->data();
    }
    // Copies `count` elements, not bytes, so the caller must not ask for more than it stored
    // behind `data`.
    template <typename E>
    std::vector<E> get(const E* data, size_t count) {
        return std::vector<E>(data, data + count);
    }
    // A shared_ptr<void> made from a typed shared_ptr keeps the typed deleter, so vectors of
    // different element types can sit in one list and are still destroyed correctly.
    std::vector<std::shared_ptr<void>> kept;
};

TEST(CudaChannelKernels, HostLaunchersMatchTheReference) {
    // One storage object serves both runs, so the float buffers stay allocated while the half
    // kernels run. The half run gets the wider bound because its results carry fewer significant
    // bits.
    HostIo io;
    checkChannelKernels<float>(io, 1e-6);
    checkChannelKernels<__half>(io, 2e-3);
}

// Every case creates and updates its handle successfully, including those with wrong shapes. A
// wrong shape shows in the support answer and as an exception from runInnerProduct, so creation
// must not be expected to refuse it.
TYPED_TEST(CudaChannelTypes, InnerProductRankBitsAndRefusals) {
    // Shapes N, C, H, W (rank-2 records as 1, 1, rows, columns).
    const struct {
        const char* what;
        Nchw input;
        uint32_t rank;
        // One bit per rank, 1 << (rank - 1) in these cases: rank 4 is 8, rank 3 is 4, rank 2 is 2.
        // It decides which axis is the batch. For {2, 3, 4, 5} with bit 8 the batch is 2 and a row
        // has 3 * 4 * 5 = 60 values, matching the weight's 60 columns. For {1, 2, 3, 4} with bit 4
        // the batch is 2 and a row has 12.
        int32_t rankBit;
        Nchw weight, output;
        uint32_t biasCount;  // 0: none
        // The expected support answer is separate from `error`, because the two can differ: "bias
        // N" is reported as supported and still throws when it runs.
        bool supported;
        const char* error;  // null: runs
    } cases[] = {
        {"rank 4", {2, 3, 4, 5}, 4, 8, {1, 1, 7, 60}, {1, 1, 2, 7}, 7, true, nullptr},
        {"rank 2", {1, 1, 5, 16}, 2, 2, {1, 1, 10, 16}, {1, 1, 5, 10}, 0, true, nullptr},
        {"rank 3", {1, 2, 3, 4}, 3, 4, {1, 1, 3, 12}, {1, 1, 2, 3}, 3, true, nullptr},
        {"rank 1",
         {1, 1, 1, 16},
         1,
         1,
         {1, 1, 10, 16},
         {1, 1, 1, 10},
         0,
         false,
         "Cuda error. Invalid input dim was passed."},
        {"weight K",
         {2, 3, 4, 5},
         4,
         8,
         {1, 1, 7, 59},
         {1, 1, 2, 7},
         0,
         false,
         "Cuda error. Weight has unexpected shape(K)."},
        {"weight N",
         {1, 1, 5, 16},
         2,
         2,
         {1, 1, 6, 16},
         {1, 1, 5, 10},
         0,
         false,
         "Cuda error. Weight has unexpected shape(N)."},
        {"bias N",
         {1, 1, 5, 16},
         2,
         2,
         {1, 1, 10, 16},
         {1, 1, 5, 10},
         9,
         true,
         "Cuda error. Bias has unexpected shape(N)."},
        {"dst M",
         {1, 1, 5, 16},
         2,
         2,
         {1, 1, 10, 16},
         {1, 1, 4, 10},
         0,
         false,
         "Cuda error. Dst has unexpected shape(M)."},
    };
    CudaModule<TypeParam>& module = this->module();
    for (const bool nhwc : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (nhwc ? " NHWC" : ""));
            const std::vector<float> x =
                heldByModule<TypeParam>(randomFloats(countOf(c.input), 1, -2, 2));
            const std::vector<float> w =
                heldByModule<TypeParam>(randomFloats(countOf(c.weight), 2, -2, 2));
            const std::vector<float> b =
                heldByModule<TypeParam>(randomFloats(c.biasCount, 3, -2, 2));
            const DnnMemoryRef xm = this->filled(c.input, x, nhwc), wm = this->filled(c.weight, w);
            const DnnMemoryRef out = this->make(c.output);
            // Stays an empty reference when the case has no bias, and creation and update both
            // receive it that way. `b` is then empty too, so the reference loop must test
            // biasCount before it indexes `b`.
            DnnMemoryRef bm;
            if (c.biasCount != 0) bm = this->filled({1, 1, 1, c.biasCount}, b);
            const DnnShapeDescriptor shapes[] = {{0, module.getMemoryShape(out)},
                                                 {0, module.getMemoryShape(xm)},
                                                 {0, module.getMemoryShape(wm)}};
            // The query gets an absent bias even in cases that have one. A bias of 9 values for 10
            // outputs therefore cannot change the answer, and only the run finds it.
            const DnnShapeDescriptor none = absentDescriptor();
            EXPECT_EQ(module.isInnerProductSupported(&shapes[0], &shapes[1], &shapes[2], &none,
                                                     c.rankBit),
                      c.supported);
            const DnnHandleRef handle = module.createInnerProductHandle(out, xm, wm, bm, c.rankBit);
            // The memories are the ones the handle was made from, so the update has to accept
            // them, even with shapes that the run refuses a moment later.
            EXPECT_TRUE(module.updateInnerProductHandle(handle, out, xm, wm, bm));
            if (c.error != nullptr) {
                // Another exception type would leave this block and fail the test, and a run that
                // returns normally is reported by ADD_FAILURE. The message is compared in full,
                // which tells the refusals apart.
                try {
                    module.runInnerProduct(handle);
                    ADD_FAILURE() << "no throw";
                } catch (const nodra::util::exceptions::NodraDnnError& e) {
                    EXPECT_STREQ(e.what(), c.error);
                }
                module.destroyHandle(handle);
                continue;
            }
            module.runInnerProduct(handle);
            const std::vector<float> got = this->read(out);
            // Weights are written {1, 1, rows, columns}: a row for each output feature and a
            // column for each input value of a batch entry.
            const uint64_t n = c.weight[2], k = c.weight[3];  // the weight's rows and columns
            ASSERT_EQ(got.size(), countOf(c.output));
            for (uint64_t i = 0; i < got.size(); ++i) {
                // The output is a batch by features matrix stored row by row. In the rank 4 case n
                // is 7, so element 9 is batch entry 1, feature 2: the sum of x[60 + j] * w[120 +
                // j] over 60 values of j, plus b[2].
                const uint64_t m = i / n, f = i % n;
                // `size` adds up the absolute terms next to the signed sum. Rounding error follows
                // the size of the terms, so a sum that cancels to almost zero still gets a fitting
                // tolerance.
                double want = c.biasCount != 0 ? b[f] : 0, size = std::fabs(want);
                for (uint64_t j = 0; j < k; ++j) {
                    want += double(x[m * k + j]) * w[f * k + j];
                    size += std::fabs(double(x[m * k + j]) * w[f * k + j]);
                }
                ASSERT_NEAR(got[i], want, this->tolerance() * (1 + size)) << i;
            }
            module.destroyHandle(handle);
        }
    }
}

TYPED_TEST(CudaChannelTypes, ScaleAlongEachAxis) {
    CudaModule<TypeParam>& module = this->module();
    const Nchw shape = {2, 3, 4, 5};
    const std::vector<float> x = heldByModule<TypeParam>(randomFloats(countOf(shape), 11, -2, 2));
    for (const int32_t bit : {1, 2, 4, 8}) {
        // The bits 1, 2, 4, 8 become positions 0 to 3 counted from W, while Nchw counts from N,
        // hence the 3 - axis. Bit 4 gives position 2 and shape[1], the 3 channels.
        const size_t axis = size_t(axisPositionOfBit(bit));  // logical x = W ... w = N
        const uint32_t extent = shape[3 - axis];
        const std::vector<float> f = heldByModule<TypeParam>(randomFloats(extent, 12, -2, 2));
        const std::vector<float> b = heldByModule<TypeParam>(randomFloats(extent, 13, -2, 2));
        for (const bool inPlace : {false, true})
            for (const bool bias : {false, true})
                for (const bool nhwc : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "bit " << bit << (inPlace ? " in place" : "")
                                 << (bias ? " bias" : "") << (nhwc ? " NHWC" : ""));
                    // The input is filled again for every combination, because an in-place run
                    // overwrites it. The host copy `x` stays untouched and feeds the reference.
                    const DnnMemoryRef input = this->filled(shape, x, nhwc);
                    const DnnMemoryRef scale = this->filled({1, 1, 1, extent}, f);
                    DnnMemoryRef biasMemory;
                    if (bias) biasMemory = this->filled({1, 1, 1, extent}, b);
                    // In-place scaling is expressed by an empty source: the output memory then
                    // already holds the data. Otherwise the output is a separate memory of the
                    // same shape.
                    const DnnMemoryRef output = inPlace ? input : this->make(shape);
                    const DnnMemoryRef source = inPlace ? DnnMemoryRef() : input;
                    const DnnShapeDescriptor s{0, module.getMemoryShape(output)};
                    // One descriptor stands in for every operand, so the axis bit is the only
                    // thing that varies in this query.
                    EXPECT_TRUE(module.isScaleSupported(&s, &s, &s, bit, &s));
                    const DnnHandleRef handle =
                        module.createScaleHandle(output, source, scale, bit, biasMemory);
                    EXPECT_TRUE(
                        module.updateScaleHandle(handle, output, source, scale, biasMemory));
                    module.runScale(handle);
                    // The output must end up in the input's layout, also when it is a separate
                    // memory that was never converted to NHWC here.
                    EXPECT_EQ(module.lockMemory(output)->layout(),
                              nhwc ? kLayoutNhwc : kLayoutNchw);
                    const std::vector<float> got = this->read(output);
                    for (size_t i = 0; i < got.size(); ++i) {
                        // The logical coordinate along the axis of NCHW element i.
                        uint64_t stride = 1;
                        // The stride is the product of the extents inside the axis. For channels
                        // it is 5 * 4 = 20, so element 47 lies in channel 47 / 20 = 2. Element 65
                        // gives 3, and the modulo by 3 brings it back to channel 0 of the second
                        // batch entry.
                        for (size_t j = 0; j < axis; ++j) stride *= shape[3 - j];
                        const size_t ch = i / stride % extent;
                        const double want = double(x[i]) * f[ch] + (bias ? b[ch] : 0);
                        ASSERT_NEAR(got[i], want, this->tolerance() * (1 + std::fabs(want))) << i;
                    }
                    module.destroyHandle(handle);
                }
    }
    // The shape is an ordinary one, so the refusal can only come from the bit: 0 names no axis, 3
    // names two at once, and 16 lies beyond the four axes.
    const DnnShapeDescriptor s{0, {5, 4, 3, 2, 120, 4}};
    for (const int32_t bad : {0, 3, 16}) EXPECT_FALSE(module.isScaleSupported(&s, &s, &s, bad, &s));
}

TYPED_TEST(CudaChannelTypes, ConcatGeometryAndRefusals) {
    CudaModule<TypeParam>& module = this->module();
    const struct {
        const char* what;
        std::vector<Nchw> inputs;
        Nchw output;
        uint8_t bit;
        std::vector<bool> nhwc;
        // The layout expected of the output as soon as the handle exists. It is NHWC in the cases
        // where all inputs are NHWC; a single NCHW input among them brings it back to NCHW.
        uint32_t layout;
        const char* error;
    } cases[] = {
        {"channels",
         {{1, 2, 4, 4}, {1, 3, 4, 4}},
         {1, 5, 4, 4},
         4,
         {false, false},
         kLayoutNchw,
         nullptr},
        {"channels NHWC",
         {{1, 2, 4, 4}, {1, 3, 4, 4}},
         {1, 5, 4, 4},
         4,
         {true, true},
         kLayoutNhwc,
         nullptr},
        {"channels mixed",
         {{1, 2, 4, 4}, {1, 3, 4, 4}},
         {1, 5, 4, 4},
         4,
         {true, false},
         kLayoutNchw,
         nullptr},
        {"batch",
         {{2, 2, 3, 4}, {1, 2, 3, 4}},
         {3, 2, 3, 4},
         8,
         {false, false},
         kLayoutNchw,
         nullptr},
        {"width",
         {{2, 2, 3, 1}, {2, 2, 3, 4}, {2, 2, 3, 2}},
         {2, 2, 3, 7},
         1,
         {false, false, false},
         kLayoutNchw,
         nullptr},
        {"width NHWC",
         {{2, 2, 3, 1}, {2, 2, 3, 4}},
         {2, 2, 3, 5},
         1,
         {true, true},
         kLayoutNhwc,
         nullptr},
        {"height",
         {{2, 2, 1, 4}, {2, 2, 3, 4}},
         {2, 2, 4, 4},
         2,
         {false, false},
         kLayoutNchw,
         nullptr},
        {"out of range",
         {{1, 2, 4, 4}, {1, 3, 4, 4}},
         {1, 4, 4, 4},
         4,
         {false, false},
         kLayoutNchw,
         "Cuda error. Concat out of range."},
        {"invalid shape",
         {{1, 2, 4, 5}, {1, 3, 4, 4}},
         {1, 5, 4, 4},
         4,
         {false, false},
         kLayoutNchw,
         "Cuda error. Concat invalid input shape."},
        // Both faults in the second input: the range is checked first.
        {"range before shape",
         {{1, 2, 4, 4}, {1, 3, 4, 5}},
         {1, 4, 4, 4},
         4,
         {false, false},
         kLayoutNchw,
         "Cuda error. Concat out of range."},
    };
    // The seed advances with each input, so no two inputs hold the same sequence and a block
    // copied from the wrong input shows up in the comparison.
    uint32_t seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<float>> data;
        std::vector<DnnMemoryRef> inputs;
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            data.push_back(
                heldByModule<TypeParam>(randomFloats(countOf(c.inputs[i]), seed++, -2, 2)));
            inputs.push_back(this->filled(c.inputs[i], data.back(), c.nhwc[i]));
        }
        const DnnMemoryRef output = this->make(c.output);
        const DnnShapeDescriptor s{0, module.getMemoryShape(output)};
        EXPECT_TRUE(module.isConcatSupported(&s, uint32_t(inputs.size()), &s, c.bit));
        const DnnHandleRef handle =
            module.createConcatHandle(output, uint32_t(inputs.size()), inputs.data(), c.bit);
        // Checked before the run, because creating the handle already settles the output's layout.
        EXPECT_EQ(module.lockMemory(output)->layout(), c.layout);
        EXPECT_TRUE(
            module.updateConcatHandle(handle, output, uint32_t(inputs.size()), inputs.data()));
        if (c.error != nullptr) {
            try {
                module.runConcat(handle);
                ADD_FAILURE() << "no throw";
            } catch (const nodra::util::exceptions::NodraDnnError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // A refused run must not mark the output as holding data, or a later reader would take
            // its contents for a result.
            EXPECT_FALSE(module.lockMemory(output)->valid());
            module.destroyHandle(handle);
            continue;
        }
        module.runConcat(handle);
        const std::vector<float> got = this->read(output);
        // Output element (n, ch, h, w) from the input whose range along the axis holds it.
        const size_t axis = 3 - size_t(axisPositionOfBit(c.bit));  // index into N, C, H, W
        size_t i = 0;
        for (uint32_t n = 0; n < c.output[0]; ++n)
            for (uint32_t ch = 0; ch < c.output[1]; ++ch)
                for (uint32_t h = 0; h < c.output[2]; ++h)
                    for (uint32_t w = 0; w < c.output[3]; ++w, ++i) {
                        std::array<uint32_t, 4> at = {n, ch, h, w};
                        // Walks along the inputs, taking off each extent that lies before the
                        // coordinate. In the "width" case the extents are 1, 4, 2: output column 5
                        // becomes 4 after the first input and 0 after the second, so it is column
                        // 0 of the third. The walk ends inside the list because the extents of the
                        // cases that run add up to the output's.
                        size_t k = 0;
                        while (at[axis] >= c.inputs[k][axis]) at[axis] -= c.inputs[k++][axis];
                        const Nchw& d = c.inputs[k];
                        const size_t j = ((at[0] * d[1] + at[1]) * d[2] + at[2]) * d[3] + at[3];
                        // Concatenation only moves values, so equality is exact for both element
                        // types.
                        ASSERT_EQ(got[i], data[k][j]) << i;
                    }
        module.destroyHandle(handle);
    }
    // Updates: the same memories, reordered, shorter, longer, reshaped in place.
    const DnnMemoryRef a = this->make({1, 2, 4, 4}), b = this->make({1, 3, 4, 4});
    const DnnMemoryRef out = this->make({1, 5, 4, 4});
    const DnnMemoryRef ab[] = {a, b}, ba[] = {b, a}, aba[] = {a, b, a};
    const DnnHandleRef handle = module.createConcatHandle(out, 2, ab, 4);
    EXPECT_TRUE(module.updateConcatHandle(handle, out, 2, ab));
    EXPECT_FALSE(module.updateConcatHandle(handle, out, 2, ba));
    EXPECT_FALSE(module.updateConcatHandle(handle, out, 1, ab));
    EXPECT_FALSE(module.updateConcatHandle(handle, out, 3, aba));
    // The new shape holds the same 48 elements in the same memory, so neither the reference nor
    // the size gives the change away. The handle's geometry was computed for the old shape, and
    // the update has to notice that.
    module.reshapeMemory(b, DimXYZW{16, 3, 1, 1, 48, 4}, false);
    EXPECT_FALSE(module.updateConcatHandle(handle, out, 2, ab));
    const DnnShapeDescriptor s{0, module.getMemoryShape(out)};
    for (const uint8_t bad : {0, 3, 16}) EXPECT_FALSE(module.isConcatSupported(&s, 2, &s, bad));
}

TYPED_TEST(CudaChannelTypes, SplitSegmentsAndPaths) {
    CudaModule<TypeParam>& module = this->module();
    const Nchw shape = {1, 6, 4, 4};
    const std::vector<float> x = heldByModule<TypeParam>(randomFloats(countOf(shape), 30, -2, 2));
    const struct {
        const char* what;
        int32_t bit;
        std::vector<uint32_t> extents;
        bool nhwc;
        // Three outputs alone are not enough for this path: 1, 2, 3 channels and the 1, 1, 2
        // heights do not take it, while three equal channel blocks do, from NCHW and NHWC input
        // alike.
        bool threeWay;
    } cases[] = {
        {"2 and 4 channels", 4, {2, 4}, false, false},
        {"three equal", 4, {2, 2, 2}, false, true},
        {"1, 2, 3 channels", 4, {1, 2, 3}, false, false},
        {"width 1, 3", 1, {1, 3}, false, false},
        {"height in three", 2, {1, 1, 2}, false, false},
        {"NHWC input", 4, {2, 4}, true, false},
        {"NHWC three equal", 4, {2, 2, 2}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t axis = 3 - size_t(axisPositionOfBit(c.bit));  // into N, C, H, W
        const DnnMemoryRef input = this->filled(shape, x, c.nhwc);
        std::vector<DnnMemoryRef> outputs;
        std::vector<Nchw> shapes;
        // Each output repeats the input's shape except along the split axis. The extents of every
        // case add up to the input's extent there, 6 channels or 4 rows or columns.
        for (const uint32_t e : c.extents) {
            Nchw d = shape;
            d[axis] = e;
            shapes.push_back(d);
            outputs.push_back(this->make(d));
        }
        const DnnShapeDescriptor s{0, module.getMemoryShape(input)};
        EXPECT_TRUE(module.isSplitSupported(uint32_t(outputs.size()), &s, &s, c.bit));
        const DnnHandleRef handle =
            module.createSplitHandle(uint32_t(outputs.size()), outputs.data(), input, c.bit);
        // The values copied are the same whichever path runs, so the choice of path can only be
        // seen in the handle itself.
        const auto held = CudaModuleBase::lockHandle<SplitHandle>(handle);
        EXPECT_EQ(held->threeWay(), c.threeWay);
        if (std::string(c.what) == "2 and 4 channels") {
            // All sizes count elements. One channel is 4 * 4 = 16, so the source block is 6 * 16 =
            // 96. The first segment takes 2 * 16 = 32 from offset 0, and the second starts where
            // that ends and takes 4 * 16 = 64.
            EXPECT_EQ(held->sourceBlock, 96u);
            ASSERT_EQ(held->segments.size(), 2u);
            const SplitSegment& s0 = held->segments[0];
            const SplitSegment& s1 = held->segments[1];
            EXPECT_EQ(std::vector<uint64_t>({s0.offset, s0.size, s0.axisExtent, s0.innerSize}),
                      std::vector<uint64_t>({0, 32, 2, 16}));
            EXPECT_EQ(std::vector<uint64_t>({s1.offset, s1.size, s1.axisExtent, s1.innerSize}),
                      std::vector<uint64_t>({32, 64, 4, 16}));
        }
        // Nothing lies inside the width axis, so its inner size is a single element.
        if (c.bit == 1) {
            EXPECT_EQ(held->segments[0].innerSize, 1u);
        }
        EXPECT_TRUE(
            module.updateSplitHandle(handle, uint32_t(outputs.size()), outputs.data(), input));
        module.runSplit(handle);
        // Position along the axis where the current output begins in the input. With 1, 2, 3
        // channels the third output starts at 3, so its channel 1 must equal input channel 4.
        uint32_t start = 0;
        for (size_t k = 0; k < outputs.size(); ++k) {
            // Split outputs are NCHW even when the input is NHWC, unlike Concat, which keeps NHWC
            // when all its inputs have it.
            EXPECT_EQ(module.lockMemory(outputs[k])->layout(), kLayoutNchw);
            const std::vector<float> got = this->read(outputs[k]);
            const Nchw& d = shapes[k];
            size_t i = 0;
            for (uint32_t n = 0; n < d[0]; ++n)
                for (uint32_t ch = 0; ch < d[1]; ++ch)
                    for (uint32_t h = 0; h < d[2]; ++h)
                        for (uint32_t w = 0; w < d[3]; ++w, ++i) {
                            std::array<uint32_t, 4> at = {n, ch, h, w};
                            at[axis] += start;
                            const size_t j =
                                ((at[0] * shape[1] + at[1]) * shape[2] + at[2]) * shape[3] + at[3];
                            ASSERT_EQ(got[i], x[j]) << k << " " << i;
                        }
            start += c.extents[k];
        }
        // The update: reordered, one fewer, and after an in-place reshape of an output.
        std::vector<DnnMemoryRef> reordered(outputs.rbegin(), outputs.rend());
        // With three equal extents the reversed outputs have exactly the same shapes, so the
        // refusal there has to come from comparing the memories themselves.
        EXPECT_FALSE(
            module.updateSplitHandle(handle, uint32_t(outputs.size()), reordered.data(), input));
        EXPECT_FALSE(
            module.updateSplitHandle(handle, uint32_t(outputs.size() - 1), outputs.data(), input));
        const Nchw& d = shapes[0];
        // Flattens the first output to rank 1 with an unchanged element count. The call after it
        // passes the very list that was accepted before the run, so the shape is the only
        // difference.
        module.reshapeMemory(outputs[0],
                             DimXYZW{int32_t(countOf(d)), 1, 1, 1, int32_t(countOf(d)), 1}, false);
        EXPECT_FALSE(
            module.updateSplitHandle(handle, uint32_t(outputs.size()), outputs.data(), input));
        module.destroyHandle(handle);
    }
    const DnnShapeDescriptor s{0, module.getMemoryShape(this->make(shape))};
    for (const int32_t bad : {0, 3, 16}) EXPECT_FALSE(module.isSplitSupported(2, &s, &s, bad));
}
#else
// Without the plug-in the file still registers one test, so the report shows a skip and not
// silence.
TEST(CudaChannel, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_channel_test
