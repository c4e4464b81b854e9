// Slice and Pad: the slice records from the layer's starts and steps (and refusal of
// a window outside the input), the kernels through the host launchers against a
// plain reference in float and __half (bit for bit; guard elements past the output),
// and both groups on the fake device with NCHW and NHWC inputs, in both modules: a
// fill value changed between runs takes effect without a new handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/slice_pad.h"
#include "dnn/cuda/ops/slice_pad.h"
#endif

namespace cuda_slice_pad_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;
using nodra::test::recordOf;
using Coords = std::array<int64_t, 4>;

// Plan fields run innermost first (x, y, z, w) while the layer's starts and steps run outermost
// first, so the last list entry must land in x. Extents are innermost first as well. The test pins
// this order, and sliceCases builds its reference from the plan on the strength of it.
TEST(CudaSlicePlan, StartsAndStepsInnermostFirstAndWindowsInsideTheInput) {
    SlicePlan p{};
    // 1x3x4x4, starts (0, 0, 1, 1), steps 1: a 1x3x2x2 output.
    const int32_t starts[] = {0, 0, 1, 1}, ones[] = {1, 1, 1, 1};
    ASSERT_TRUE(slicePlan({2, 2, 3, 1}, {4, 4, 3, 1}, 4, starts, ones, &p));
    EXPECT_EQ(p.starts.x, 1);
    EXPECT_EQ(p.starts.y, 1);
    EXPECT_EQ(p.starts.z, 0);
    // Rank 2 with a negative step along x: the outer axes take start 0, step 1.
    const int32_t s2[] = {1, 3}, t2[] = {2, -1};
    // Along x, start 3 and step -1 read 3, 2, 1, 0 of an extent of 4; along y, start 1 and step 2
    // read 1 and 3 of an extent of 5. Both windows stay inside, so the plan is accepted.
    ASSERT_TRUE(slicePlan({4, 2, 1, 1}, {4, 5, 1, 1}, 2, s2, t2, &p));
    EXPECT_EQ(p.starts.x, 3);
    EXPECT_EQ(p.steps.x, -1);
    EXPECT_EQ(p.starts.y, 1);
    EXPECT_EQ(p.steps.y, 2);
    EXPECT_EQ(p.starts.z, 0);
    EXPECT_EQ(p.steps.z, 1);
    EXPECT_EQ(p.steps.w, 1);
    // Windows reaching outside the input are refused.
    const struct {
        // The coordinates read on an axis of 4, in order: -1, 0; then 3, 4; then 4; then 1, 0, -1;
        // then 0, 2, 4. Each window has one coordinate outside 0 to 3, so both ends of a window
        // matter, in either direction.
        int32_t start, step;
        uint32_t out;
    } refused[] = {{-1, 1, 2}, {3, 1, 2}, {4, 1, 1}, {1, -1, 3}, {0, 2, 3}};
    for (const auto& r : refused) {
        SCOPED_TRACE(::testing::Message() << r.start << " step " << r.step);
        const int32_t s[] = {r.start}, t[] = {r.step};
        EXPECT_FALSE(slicePlan({r.out, 1, 1, 1}, {4, 1, 1, 1}, 1, s, t, &p));
    }
}

// E is the element type the kernel sees and Bits an unsigned integer of the same width. Source and
// expectation are held as bits, so a NaN pattern in the random input counts as equal when it is
// copied unchanged.
template <typename E, typename Bits>
void sliceCases() {
    // Extents are innermost first, starts and steps outermost first. In the fourth case N reads 1,
    // 0, C reads 0, 1, H reads 0, 2 and W reads 1, 3, 5. The last case reads 7, 4, 1 of nine
    // elements.
    const struct {
        Dims4 in, out;
        uint32_t rank;
        std::vector<int32_t> starts, steps;
    } cases[] = {
        {{4, 4, 3, 1}, {4, 4, 3, 1}, 4, {0, 0, 0, 0}, {1, 1, 1, 1}},  // a plain copy
        {{4, 4, 3, 1}, {2, 2, 3, 1}, 4, {0, 0, 1, 1}, {1, 1, 1, 1}},
        {{5, 4, 1, 1}, {5, 2, 1, 1}, 2, {3, 4}, {-1, -1}},  // reversed x
        {{7, 3, 2, 2}, {3, 2, 2, 2}, 4, {1, 0, 0, 1}, {-1, 1, 2, 2}},
        {{9, 1, 1, 1}, {3, 1, 1, 1}, 1, {7}, {-3}},
    };
    for (const auto& c : cases) {
        SlicePlan p{};
        ASSERT_TRUE(slicePlan(c.out, c.in, c.rank, c.starts.data(), c.steps.data(), &p));
        const std::vector<Bits> source = randomBits<Bits>(elementsOf(c.in), 3);
        // The reference takes its starts and steps from the plan, not from the case, so a mismatch
        // here points at the kernel or its strides; the plan's own order is covered by
        // CudaSlicePlan.
        const int32_t st[4] = {p.starts.x, p.starts.y, p.starts.z, p.starts.w};
        const int32_t sp[4] = {p.steps.x, p.steps.y, p.steps.z, p.steps.w};
        std::vector<Bits> want;
        for (uint64_t i = 0; i < elementsOf(c.out); ++i) {
            Coords k = coordinatesOf<int64_t>(i, c.out);
            // Output coordinate to source coordinate. With x start 4 and step -1, output x 0 reads
            // 4 and output x 4 reads 0.
            for (size_t a = 0; a < 4; ++a) k[a] = st[a] + k[a] * sp[a];
            want.push_back(source[offsetOf(k, c.in)]);
        }
        // Element strides, innermost first: an input of 7, 3, 2, 2 gives 1, 7, 21, 42, and its
        // output of 3, 2, 2, 2 gives 1, 3, 6, 12.
        const uint4 inStrides = {1, c.in[0], c.in[0] * c.in[1], c.in[0] * c.in[1] * c.in[2]};
        const uint4 outStrides = {1, c.out[0], c.out[0] * c.out[1], c.out[0] * c.out[1] * c.out[2]};
        expectGuardedOutput<E>(want, [&](E* out) {
            return launchSliceForward(want.size(), reinterpret_cast<const E*>(source.data()), out,
                                      &inStrides, &outStrides, &p.starts, &p.steps);
        });
    }
}

TEST(CudaSlicePadKernels, SliceMatchesTheReferenceBitForBit) {
    sliceCases<float, uint32_t>();
    sliceCases<__half, uint16_t>();
}

// The reference source coordinate of v on an axis of extent e whose kept run (what
// the crops of negative pads leave) is [lo, hi], or -1 for the fill.
int64_t referenceSource(int64_t v, int64_t e, int32_t mode, int64_t lo, int64_t hi) {
    // Constant mode needs no kept run. The caller has already subtracted the begin pad, so a crop
    // of 2 starts v at 2, and the output extent ends the walk before what an end crop drops.
    if (mode == kPadConstant) return v >= 0 && v < e ? v : -1;
    if (v >= lo && v <= hi) return v;
    // A run of one element must be answered here: the reflecting loop below would swing between -1
    // and 1 around 0 for ever.
    if (mode == kPadEdge || lo == hi) return v < lo ? lo : hi;
    while (v < lo || v > hi) v = v < lo ? 2 * lo - v : 2 * hi - v;
    // One reflection may land beyond the opposite end, so the loop repeats until v is in the run.
    // For a run of [0, 1], v = -3 goes to 3, then -1, then 1.
    return v;
}
// Form for an axis without crops, where the kept run is the whole axis.
int64_t referenceSource(int64_t v, int64_t e, int32_t mode) {
    return referenceSource(v, e, mode, 0, e - 1);
}

// The two members use opposite orders: extents innermost first, pads outermost first. The pads
// hold twice the rank and are doubles so that a case can carry a fraction such as 2.5.
struct PadCase {
    Dims4 in;
    std::vector<double> pads;  // begin pads outermost first, then end pads
};

// Axis k, counted from the innermost, has its begin pad at rank - 1 - k and its end pad at 2 *
// rank - 1 - k. For 2x2 with pads {0, 0, 1, 1, 0, 0, 1, 1}, x takes entries 3 and 7 and grows from
// 2 to 4. Axes beyond the rank keep their extent.
Dims4 paddedDims(const PadCase& c) {
    const size_t rank = c.pads.size() / 2;
    Dims4 out = c.in;
    for (size_t k = 0; k < rank; ++k)
        out[k] = uint32_t(int64_t(c.in[k]) + int64_t(std::nearbyint(c.pads[rank - 1 - k])) +
                          int64_t(std::nearbyint(c.pads[2 * rank - 1 - k])));
    return out;
}

template <typename E, typename Bits>
void padCases() {
    // Two cases traced in reflect mode. The ninth keeps rows 3 and 4 of five, so output rows 0 to
    // 4 read 3, 4, 3, 4, 3. The last keeps x 2 to 5 of six and adds 7: the final output column
    // starts at 12 and bounces to -2, then 6, then 4.
    const PadCase cases[] = {
        {{3, 1, 1, 1}, {1, 1}},                      // [1, 2, 3] by 1
        {{2, 2, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1}},    // 1x1x2x2 to 1x1x4x4
        {{2, 3, 1, 1}, {0, 3, 0, 1}},                // 3 before an axis of 2
        {{3, 2, 1, 1}, {0, 5, 0, 2}},                // 5 before an axis of 3
        {{4, 3, 2, 2}, {0, 1, -1, 2, 1, 0, 1, -1}},  // crops and pads on every axis
        {{5, 2, 1, 1}, {2.5, 3.5, 0, 0}},            // ties to even: 2 and 4
        {{1, 3, 1, 1}, {1, 2, 1, 2}},                // an axis of one element
        {{4, 3, 2, 1}, {1, 0, 2, 0, 1, 1}},          // rank 3
        {{4, 5, 1, 1}, {-3, 2, 3, 0}},               // mirrored inside what the crop keeps
        {{6, 2, 1, 1}, {0, -2, 0, 7}},               // bounced between the kept run's ends
    };
    // A NaN fill shows that the fill value is copied as it is, which a comparison by value could
    // not confirm because NaN differs from itself.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const int32_t mode : {kPadConstant, kPadReflect, kPadEdge}) {
        for (const PadCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << "mode " << mode << ", " << c.pads.size() / 2
                                              << " axes, extent x " << c.in[0]);
            const int32_t rank = int32_t(c.pads.size() / 2);
            const Dims4 out = paddedDims(c);
            // Reflect past the far border needs an extent above one on every padded axis.
            const std::vector<Bits> source = randomBits<Bits>(elementsOf(c.in), 5);
            // The launcher reads the pads in the element type, so they are converted to E like the
            // data. 2.5 and 3.5 are exact in half too, which keeps the ties real ties.
            std::vector<E> pads;
            for (double v : c.pads) pads.push_back(fromDouble<E>(v));
            const E fill = fromDouble<E>(double(nan));
            // Innermost first, unlike c.pads. Axes beyond the rank keep a begin pad of 0.
            int64_t begin[4] = {0, 0, 0, 0};
            for (int32_t k = 0; k < rank; ++k)
                begin[k] = int64_t(std::nearbyint(c.pads[size_t(rank - 1 - k)]));
            std::vector<Bits> want;
            for (uint64_t i = 0; i < elementsOf(out); ++i) {
                Coords k = coordinatesOf<int64_t>(i, out);
                bool inside = true;
                for (size_t a = 0; a < 4; ++a) {
                    // The part of the input that survives the crops. A begin pad of -3 drops
                    // coordinates 0 to 2, so lo is 3. With 4 elements, a begin pad of 2 and an end
                    // pad of -1, the output has 5, so hi is 5 - 2 - 1 = 2 and the last element is
                    // dropped.
                    const int64_t lo = std::max<int64_t>(0, -begin[a]);
                    const int64_t hi = std::min<int64_t>(c.in[a] - 1, out[a] - begin[a] - 1);
                    k[a] = referenceSource(k[a] - begin[a], c.in[a], mode, lo, hi);
                    // -1 on one axis makes the whole element fill. The flag must be tested before
                    // offsetOf, since k then holds a negative coordinate.
                    inside = inside && k[a] >= 0;
                }
                Bits f;
                std::memcpy(&f, &fill, sizeof f);
                want.push_back(inside ? source[offsetOf(k, c.in)] : f);
            }
            const int4 inExtents = {int32_t(c.in[0]), int32_t(c.in[1]), int32_t(c.in[2]),
                                    int32_t(c.in[3])};
            const int4 outExtents = {int32_t(out[0]), int32_t(out[1]), int32_t(out[2]),
                                     int32_t(out[3])};
            // The lambda's out is the element buffer and hides the Dims4 of the same name, so the
            // output extents are taken before it.
            expectGuardedOutput<E>(want, [&](E* out) {
                return launchPadForward(mode, want.size(),
                                        reinterpret_cast<const E*>(source.data()), out, pads.data(),
                                        &fill, &inExtents, &outExtents, rank);
            });
        }
    }
}

TEST(CudaSlicePadKernels, PadModesMatchTheReferenceBitForBit) {
    padCases<float, uint32_t>();
    padCases<__half, uint16_t>();
}

// Position 0 maps to -1 and reflects to 1, position 4 maps to 3 and reflects to 1, hence a 2 at
// both ends. The sixth element keeps -7 to show that the kernel stops after five. Reflect mode is
// expected to succeed with a null fill pointer.
TEST(CudaSlicePadKernels, ReflectOfOneTwoThree) {
    const float input[] = {1, 2, 3}, pads[] = {1, 1};
    float out[6] = {0, 0, 0, 0, 0, -7};
    const int4 in = {3, 1, 1, 1}, o = {5, 1, 1, 1};
    ASSERT_EQ(launchPadForward(kPadReflect, 5, input, out, pads, nullptr, &in, &o, 1), cudaSuccess);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{2, 1, 2, 3, 2, -7}));
}

// ---- the groups on the fake device

template <typename T>
class CudaSlicePadGroups : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaSlicePadGroups, ElementTypes);

TYPED_TEST(CudaSlicePadGroups, SliceOnNchwAndNhwcInputs) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // Outermost first the input is 2x3x4x5. The window reads N 1, 0, C 0 to 2, H 3, 1 and W 4, 3,
    // 2, so three of the four axes run backwards.
    const Dims4 in = {5, 4, 3, 2}, out = {3, 2, 3, 2};
    const int32_t starts[] = {1, 0, 3, 4}, steps[] = {-1, 1, -2, -1};
    std::vector<float> values(elementsOf(in));
    // Whole numbers from -60 to 59 are exact in half as well, so both modules can be compared with
    // plain equality.
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) - 60.0f;
    std::vector<float> want;
    for (uint64_t i = 0; i < elementsOf(out); ++i) {
        Coords k = coordinatesOf<int64_t>(i, out);
        // The mapping is written out by hand instead of being read from a SlicePlan, so an error
        // in the plan would show here.
        k = {4 - k[0], 3 - 2 * k[1], k[2], 1 - k[3]};
        want.push_back(values[offsetOf(k, in)]);
    }
    const DnnShapeDescriptor o{0, recordOf(out, 4)}, i{0, recordOf(in, 4)};
    EXPECT_TRUE(module.isSliceSupported(&o, &i, starts, steps));
    // The innermost start moves from 4 to 5, one past the last of five columns.
    const int32_t outside[] = {1, 0, 3, 5};
    EXPECT_FALSE(module.isSliceSupported(&o, &i, outside, steps));
    for (const bool nhwc : {false, true}) {
        SCOPED_TRACE(nhwc ? "NHWC" : "NCHW");
        const DnnMemoryRef x = device.memory(recordOf(in, 4)), y = device.memory(recordOf(out, 4));
        module.uploadMemory(x, values.data(), values.size());
        // Converting after the upload changes how x is stored but not its logical content, so the
        // expected values are the same in both passes.
        if (nhwc) module.lockMemory(x)->convertLayout();
        const DnnHandleRef h = module.createSliceHandle(y, x, starts, steps);
        // An update with the memories the handle was created for is accepted; exchanging input and
        // output changes the shapes and must be refused.
        EXPECT_TRUE(module.updateSliceHandle(h, y, x));
        EXPECT_FALSE(module.updateSliceHandle(h, x, y));
        module.runSlice(h);
        EXPECT_EQ(module.lockMemory(y)->layout(), kLayoutNchw);
        std::vector<float> got(want.size());
        module.downloadMemory(got.data(), y, got.size());
        EXPECT_EQ(got, want);
        module.destroyHandle(h);
    }
}

TYPED_TEST(CudaSlicePadGroups, PadReadsPadsAndFillValueAtEveryRun) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const Dims4 in = {2, 2, 3, 1}, out = {4, 4, 3, 1};
    std::vector<float> values(elementsOf(in));
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) + 1.0f;
    // Outermost first, begin pads then end pads: one element on both sides of H and W, nothing on
    // N and C.
    const std::vector<float> padValues = {0, 0, 1, 1, 0, 0, 1, 1};
    const DnnShapeDescriptor o{0, recordOf(out, 4)}, i{0, recordOf(in, 4)};
    const DnnShapeDescriptor p{0, recordOf({8, 1, 1, 1}, 1)}, v{0, recordOf({1, 1, 1, 1}, 1)};
    EXPECT_TRUE(module.isPadSupported(&o, &i, &p, &v, kPadConstant));
    EXPECT_FALSE(module.isPadSupported(&o, &i, &p, &v, 3));
    // The pad tensor must hold two entries per axis. For these rank 4 shapes eight is accepted,
    // while seven and ten are refused.
    const DnnShapeDescriptor odd{0, recordOf({7, 1, 1, 1}, 1)}, ten{0, recordOf({10, 1, 1, 1}, 1)};
    EXPECT_FALSE(module.isPadSupported(&o, &i, &odd, &v, kPadEdge));
    EXPECT_FALSE(module.isPadSupported(&o, &i, &ten, &v, kPadEdge));
    // The fill tensor may be absent when the mode does not read it: edge is accepted without it,
    // constant is not.
    const DnnShapeDescriptor none = absentDescriptor();
    EXPECT_FALSE(module.isPadSupported(&o, &i, &p, &none, kPadConstant));
    EXPECT_TRUE(module.isPadSupported(&o, &i, &p, &none, kPadEdge));
    for (const bool nhwc : {false, true}) {
        for (const int32_t mode : {kPadConstant, kPadReflect, kPadEdge}) {
            SCOPED_TRACE(::testing::Message() << (nhwc ? "NHWC" : "NCHW") << " mode " << mode);
            const DnnMemoryRef x = device.memory(recordOf(in, 4)),
                               y = device.memory(recordOf(out, 4));
            const DnnMemoryRef pads = device.memory(recordOf({8, 1, 1, 1}, 1));
            const DnnMemoryRef fill = device.memory(recordOf({1, 1, 1, 1}, 1));
            module.uploadMemory(x, values.data(), values.size());
            module.uploadMemory(pads, padValues.data(), padValues.size());
            if (nhwc) module.lockMemory(x)->convertLayout();
            const DnnHandleRef h = module.createPadHandle(y, x, pads, fill, mode);
            // The handle is created before fill holds a value and serves both rounds. 5 and -2.5
            // are exact in half. Reflect and edge must give the same output in both rounds, as no
            // element is taken from the fill.
            for (const float constant : {5.0f, -2.5f}) {
                module.uploadMemory(fill, &constant, 1);
                EXPECT_TRUE(module.updatePadHandle(h, y, x, pads, fill));
                module.runPad(h);
                std::vector<float> want;
                for (uint64_t e = 0; e < elementsOf(out); ++e) {
                    Coords k = coordinatesOf<int64_t>(e, out);
                    bool inside = true;
                    // Only x and y are padded, by 1 on an extent of 2. A row 1, 2 becomes 2, 1, 2,
                    // 1 in reflect mode, 1, 1, 2, 2 in edge mode and c, 1, 2, c with a constant c.
                    for (size_t a = 0; a < 2; ++a) {
                        k[a] = referenceSource(k[a] - 1, 2, mode);
                        inside = inside && k[a] >= 0;
                    }
                    want.push_back(inside ? values[offsetOf(k, in)] : constant);
                }
                std::vector<float> got(want.size());
                module.downloadMemory(got.data(), y, got.size());
                EXPECT_EQ(got, want) << "fill " << constant;
            }
            EXPECT_EQ(module.lockMemory(y)->layout(), kLayoutNchw);
            module.destroyHandle(h);
        }
    }
}
#else
TEST(CudaSlicePad, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_slice_pad_test
