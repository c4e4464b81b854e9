// DepthToSpace (both channel orders), SpaceToDepth and the reversal of sequences by
// their lengths: the kernels through the host launchers against a plain reference in
// float and __half (bit for bit, guard elements past the output), the worked 1x8x1x1,
// 1x1x4x4 and 1x3x2x2 examples, and both groups on the fake device with NCHW and NHWC
// inputs and their refusals (block sizes that do not divide the extents).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/depth_space.h"
#include "dnn/cuda/ops/depth_space.h"
#endif

namespace cuda_depth_space_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;
using Nchw = std::array<uint32_t, 4>;  // N, C, H, W

// Element total of the four extents; the buffers of the reference and the launches are sized by
// it.
uint32_t count(const Nchw& d) { return d[0] * d[1] * d[2] * d[3]; }
// Reverses the order so that x is the innermost axis: {2, 8, 3, 5} becomes {5, 3, 8, 2}.
uint4 extents(const Nchw& d) { return {d[3], d[2], d[1], d[0]}; }

// The output of the order on an NCHW input, from the operators' definitions.
template <typename Bits>
std::vector<Bits> reference(int32_t order, const std::vector<Bits>& in, const Nchw& i, uint32_t b,
                            Nchw* outDims) {
    // The divisions truncate, so the dimensions are right just for inputs whose extents divide.
    // With block 2, DepthToSpace takes {2, 8, 3, 5} to {2, 2, 6, 10}; the element count stays the
    // same.
    const Nchw o = order == kSpaceToDepth ? Nchw{i[0], i[1] * b * b, i[2] / b, i[3] / b}
                                          : Nchw{i[0], i[1] / (b * b), i[2] * b, i[3] * b};
    *outDims = o;
    std::vector<Bits> out(count(o));
    const auto at = [&](uint32_t n, uint32_t c, uint32_t h, uint32_t w) {
        return in[((n * i[1] + c) * i[2] + h) * i[3] + w];
    };
    for (uint32_t n = 0; n < o[0]; ++n)
        for (uint32_t c = 0; c < o[1]; ++c)
            for (uint32_t h = 0; h < o[2]; ++h)
                for (uint32_t w = 0; w < o[3]; ++w) {
                    Bits v;
                    if (order == kSpaceToDepth) {
                        // Output channels run through all input channels for one block offset
                        // before the next offset. For 1x3x2x2 and block 2, c = 7 gives offset 2,
                        // that is row 1 and column 0, and input channel 1, hence element 6.
                        const uint32_t block = c / i[1];
                        v = at(n, c % i[1], h * b + block / b, w * b + block % b);
                    } else if (order == kDepthToSpaceDcr) {
                        // DCR keeps the block offset outermost in the input channel. For 1x8x1x1
                        // and block 2, output c 1, h 1, w 0 reads channel (1 * 2 + 0) * 2 + 1 = 5.
                        v = at(n, ((h % b) * b + w % b) * o[1] + c, h / b, w / b);
                    } else {
                        // CRD keeps the output channel outermost, so the same output position
                        // reads channel 1 * 4 + 2 + 0 = 6.
                        v = at(n, c * b * b + (h % b) * b + w % b, h / b, w / b);
                    }
                    out[((n * o[1] + c) * o[2] + h) * o[3] + w] = v;
                }
    return out;
}

// Runs one kernel on host buffers. Bits must be an unsigned integer as wide as E, because the
// buffers are reinterpreted as E on the way in and compared as integers afterwards.
template <typename E, typename Bits>
std::vector<Bits> launch(int32_t order, const std::vector<Bits>& in, const Nchw& i, const Nchw& o,
                         uint32_t b) {
    const uint4 ie = extents(i), oe = extents(o);
    // One element more than the output holds the guard; it is checked after the launch and then
    // removed, so that the result can be compared with a vector of the exact size.
    std::vector<Bits> got(count(o) + 1, Bits(kGuard));
    EXPECT_EQ(launchDepthSpaceForward(order, count(o), reinterpret_cast<const E*>(in.data()),
                                      reinterpret_cast<E*>(got.data()), &ie, &oe, int32_t(b)),
              cudaSuccess);
    EXPECT_EQ(got.back(), Bits(kGuard)) << "written past the output";
    got.pop_back();
    return got;
}

template <typename E, typename Bits>
void randomCases() {
    // Block 1 has to leave the data unchanged in all three orders. The extents differ within most
    // cases so that swapped axes show up.
    const struct {
        int32_t order;
        Nchw in;
        uint32_t b;
    } cases[] = {
        {kDepthToSpaceDcr, {2, 8, 3, 5}, 2},  {kDepthToSpaceCrd, {2, 8, 3, 5}, 2},
        {kDepthToSpaceDcr, {1, 18, 2, 3}, 3}, {kDepthToSpaceCrd, {1, 18, 2, 3}, 3},
        {kDepthToSpaceDcr, {2, 3, 2, 2}, 1},  {kDepthToSpaceCrd, {2, 3, 2, 2}, 1},
        {kSpaceToDepth, {2, 3, 4, 6}, 2},     {kSpaceToDepth, {1, 2, 6, 3}, 3},
        {kSpaceToDepth, {2, 3, 2, 2}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "order " << c.order << ", block " << c.b);
        const std::vector<Bits> in = randomBits<Bits>(count(c.in), c.b + 17);
        Nchw o;
        const std::vector<Bits> want = reference(c.order, in, c.in, c.b, &o);
        // The reference has already filled o, which the launch needs as its output extents. The
        // extra parentheses keep the comma of the template arguments from splitting the macro
        // argument.
        EXPECT_EQ((launch<E, Bits>(c.order, in, c.in, o, c.b)), want);
        // SpaceToDepth then DepthToSpace DCR restores the input.
        if (c.order == kSpaceToDepth) {
            // Input and output extents trade places here. DCR is the inverse because both orders
            // put the block offset outside the channel; CRD would shuffle the channels when there
            // is more than one.
            EXPECT_EQ((launch<E, Bits>(kDepthToSpaceDcr, want, o, c.in, c.b)), in);
        }
    }
}

TEST(CudaDepthSpaceKernels, MatchTheReferenceBitForBit) {
    randomCases<float, uint32_t>();
    randomCases<__half, uint16_t>();
}

TEST(CudaDepthSpaceKernels, WorkedExamples) {
    std::vector<uint32_t> eight(8);
    // Each value is its own index, so the expected lists read directly as source positions. The
    // integers are passed as bit patterns, not converted to float.
    for (uint32_t k = 0; k < 8; ++k) eight[k] = k;
    // 1x8x1x1 (0..7), block 2: DCR {0, 2; 4, 6}, {1, 3; 5, 7}; CRD {0, 1; 2, 3}, {4, 5; 6, 7}.
    EXPECT_EQ((launch<float, uint32_t>(kDepthToSpaceDcr, eight, {1, 8, 1, 1}, {1, 2, 2, 2}, 2)),
              (std::vector<uint32_t>{0, 2, 4, 6, 1, 3, 5, 7}));
    EXPECT_EQ((launch<float, uint32_t>(kDepthToSpaceCrd, eight, {1, 8, 1, 1}, {1, 2, 2, 2}, 2)),
              eight);
    // 1x1x4x4, block 2: channel 0 the top-left pixel of each block, 1 the top-right,
    // 2 the bottom-left, 3 the bottom-right.
    std::vector<uint32_t> sixteen(16);
    for (uint32_t k = 0; k < 16; ++k) sixteen[k] = k;
    EXPECT_EQ((launch<float, uint32_t>(kSpaceToDepth, sixteen, {1, 1, 4, 4}, {1, 4, 2, 2}, 2)),
              (std::vector<uint32_t>{0, 2, 8, 10, 1, 3, 9, 11, 4, 6, 12, 14, 5, 7, 13, 15}));
    // 1x3x2x2, block 2: the three channels of block offset (0, 0) first.
    std::vector<uint32_t> twelve(12);
    for (uint32_t k = 0; k < 12; ++k) twelve[k] = k;
    EXPECT_EQ((launch<float, uint32_t>(kSpaceToDepth, twelve, {1, 3, 2, 2}, {1, 12, 1, 1}, 2)),
              (std::vector<uint32_t>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
}

template <typename E, typename Bits>
void reverseCases() {
    // Data is laid out as steps, batch, inner. No length may exceed steps, since the expected
    // values read step length - 1 at t = 0; zero and negative lengths are allowed and give all
    // zeros.
    const struct {
        uint32_t steps, batch, inner;
        std::vector<int32_t> lengths;
    } cases[] = {
        {4, 2, 1, {2, 4}},
        {4, 3, 5, {0, 4, 1}},
        {3, 2, 2, {-1, 3}},
    };
    for (const auto& c : cases) {
        const uint32_t n = c.steps * c.batch * c.inner, step = c.batch * c.inner;
        const std::vector<Bits> in = randomBits<Bits>(n, 23);
        std::vector<Bits> want(n);
        for (uint32_t t = 0; t < c.steps; ++t)
            for (uint32_t b = 0; b < c.batch; ++b)
                for (uint32_t k = 0; k < c.inner; ++k) {
                    // With length 2 and 4 steps, s runs 1, 0, -1, -2: the first two steps are
                    // swapped and the last two become zero. It is signed so that steps past the
                    // length show as negative.
                    const int32_t s = c.lengths[b] - 1 - int32_t(t);
                    want[t * step + b * c.inner + k] =
                        s < 0 ? Bits(0) : in[uint32_t(s) * step + b * c.inner + k];
                }
        // The kernel gets the total count, the lengths, the batch and the inner size, but not the
        // number of steps.
        expectGuardedOutput<E>(want, [&](E* out) {
            return launchReverseBySequenceForward(out, reinterpret_cast<const E*>(in.data()), n,
                                                  c.lengths.data(), c.batch, c.inner);
        });
    }
}

TEST(CudaDepthSpaceKernels, ReverseBySequenceReversesTheFirstLengthStepsAndZeroesTheRest) {
    reverseCases<float, uint32_t>();
    reverseCases<__half, uint16_t>();
}

// ---- the groups on the fake device

template <typename T>
class CudaDepthSpaceGroups : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaDepthSpaceGroups, ElementTypes);

// The same innermost-first order as extents, in the signed form the module takes, with element
// count and rank added.
DimXYZW shape(const Nchw& d) {
    return {int32_t(d[3]), int32_t(d[2]), int32_t(d[1]), int32_t(d[0]), int32_t(count(d)), 4};
}

TYPED_TEST(CudaDepthSpaceGroups, RunOnNchwAndNhwcInputsAndRefuseBlocksThatDoNotDivide) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // 96 elements, as many as the {2, 2, 6, 4} used for SpaceToDepth, so one set of values serves
    // all orders.
    const Nchw in = {2, 8, 3, 2};
    std::vector<float> values(count(in));
    // Whole numbers from -40 to 55 are exact in half as well, which allows the comparison for
    // equality at the end.
    for (size_t k = 0; k < values.size(); ++k) values[k] = float(k) - 40.0f;
    for (const int32_t order : {kDepthToSpaceDcr, kDepthToSpaceCrd, kSpaceToDepth}) {
        const Nchw source = order == kSpaceToDepth ? Nchw{2, 2, 6, 4} : in;
        Nchw out;
        const std::vector<float> want = reference(order, values, source, 2, &out);
        const DnnShapeDescriptor o{0, shape(out)}, i{0, shape(source)};
        if (order == kSpaceToDepth) {
            EXPECT_TRUE(module.isSpaceToDepthSupported(&o, &i, 2));
            // Height 5 is not a multiple of 2. The output shape is what truncating division would
            // give, so the refusal has to come from the remainder and not from a shape mismatch.
            const DnnShapeDescriptor odd{0, shape({2, 2, 5, 4})}, oddOut{0, shape({2, 8, 2, 2})};
            EXPECT_FALSE(module.isSpaceToDepthSupported(&oddOut, &odd, 2));
            EXPECT_FALSE(module.isSpaceToDepthSupported(&o, &i, 0));
        } else {
            EXPECT_TRUE(module.isDepthToSpaceSupported(&o, &i, 2, order == kDepthToSpaceDcr));
            // Six channels are no multiple of 4, and the single output channel is again the
            // truncated quotient. Below, block 3 fails because 9 does not divide 8.
            const DnnShapeDescriptor six{0, shape({2, 6, 3, 2})}, sixOut{0, shape({2, 1, 6, 4})};
            EXPECT_FALSE(module.isDepthToSpaceSupported(&sixOut, &six, 2, 1));
            EXPECT_FALSE(module.isDepthToSpaceSupported(&o, &i, 3, 1));
        }
        for (const bool nhwc : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "order " << order << (nhwc ? " NHWC" : ""));
            const DnnMemoryRef x = device.memory(shape(source)), y = device.memory(shape(out));
            module.uploadMemory(x, values.data(), values.size());
            // The conversion follows the upload, which delivers the values in NCHW order; the
            // expected output is therefore the same for both layouts.
            if (nhwc) module.lockMemory(x)->convertLayout();
            DnnHandleRef h;
            if (order == kSpaceToDepth) {
                h = module.createSpaceToDepthHandle(y, x, 2);
                EXPECT_TRUE(module.updateSpaceToDepthHandle(h, y, x));
                // The memories fit, so the refusal rests on the kind of handle: one made for
                // SpaceToDepth cannot be updated as DepthToSpace, and the other branch checks the
                // reverse.
                EXPECT_FALSE(module.updateDepthToSpaceHandle(h, y, x));
                module.runSpaceToDepth(h);
            } else {
                h = module.createDepthToSpaceHandle(y, x, 2, order == kDepthToSpaceDcr);
                EXPECT_TRUE(module.updateDepthToSpaceHandle(h, y, x));
                EXPECT_FALSE(module.updateSpaceToDepthHandle(h, y, x));
                module.runDepthToSpace(h);
            }
            // The output must be NCHW even when the input was converted.
            EXPECT_EQ(module.lockMemory(y)->layout(), kLayoutNchw);
            std::vector<float> got(want.size());
            module.downloadMemory(got.data(), y, got.size());
            EXPECT_EQ(got, want);
            module.destroyHandle(h);
        }
    }
}
#else
// Keeps one test in a build without CUDA, so that the run reports a skip instead of having nothing
// from here.
TEST(CudaDepthSpace, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_depth_space_test
