// The broadcast kernels through the host launchers, float and __half: the 16
// Broadcast instantiations and ExpandForward against a plain reference, bit for bit
// (random bit patterns: NaN payloads and signed zeros included), and the Expand group
// on the fake device with NCHW and NHWC inputs, in both modules.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/broadcast.h"
#endif

namespace cuda_expand_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;
using Extents = std::array<uint32_t, 4>;

// The source of extents `source` repeated to `output` (innermost first).
template <typename Bits>
std::vector<Bits> referenceExpand(const std::vector<Bits>& source, const Extents& s,
                                  const Extents& o) {
    // Axis 0 is the innermost loop, so appending yields the elements in memory order, with x
    // moving fastest.
    std::vector<Bits> out;
    for (uint32_t a = 0; a < o[3]; ++a)
        for (uint32_t b = 0; b < o[2]; ++b)
            for (uint32_t c = 0; c < o[1]; ++c)
                for (uint32_t e = 0; e < o[0]; ++e) {
                    // A source axis of extent 1 stays at index 0, which repeats its single entry
                    // along the output axis.
                    const auto pick = [](uint32_t extent, uint32_t i) {
                        return extent == 1 ? 0 : i;
                    };
                    // With s = {1, 4, 3, 2} and output position a 1, b 1, c 2, e 3, the source
                    // index is ((1 * 3 + 1) * 4 + 2) * 1 + 0 = 18.
                    out.push_back(
                        source[((pick(s[3], a) * s[2] + pick(s[2], b)) * s[1] + pick(s[1], c)) *
                                   s[0] +
                               pick(s[0], e)]);
                }
    return out;
}

template <typename E, typename Bits>
void checkBroadcastInstantiations() {
    // The extents multiply to 120, the element count passed to both launchers. They all differ, so
    // mixing up two axes changes the result.
    const Extents output = {5, 4, 3, 2};
    const uint4 extents = {5, 4, 3, 2};
    // Bit k of m collapses axis k to extent 1. For m = 5 the flags are x and z, so the source is
    // {1, 4, 1, 2} with 8 elements; m = 0 is a plain copy.
    for (unsigned m = 0; m < 16; ++m) {
        const bool flags[4] = {(m & 1) != 0, (m & 2) != 0, (m & 4) != 0, (m & 8) != 0};
        Extents s = output;
        for (int k = 0; k < 4; ++k)
            if (flags[k]) s[k] = 1;
        const std::vector<Bits> source = randomBits<Bits>(s[0] * s[1] * s[2] * s[3], m + 1);
        // One element more than the kernel may write: the last one is a guard. Buffers are held as
        // integers because a float comparison would call equal NaNs different and signed zeros
        // equal.
        std::vector<Bits> got(121, Bits(0x5a5a));
        ASSERT_EQ(launchBroadcast(120, reinterpret_cast<const E*>(source.data()),
                                  reinterpret_cast<E*>(got.data()), &extents, flags),
                  cudaSuccess);
        EXPECT_EQ(got[120], Bits(0x5a5a)) << "written past n";
        // Drops the guard so that the sizes match the 120 elements of the reference and of the
        // ExpandForward result.
        got.pop_back();
        EXPECT_EQ(got, referenceExpand(source, s, output)) << "flags " << m;
        // ExpandForward finds the same axes from the source's extents.
        std::vector<Bits> expanded(120);
        const uint4 src = {s[0], s[1], s[2], s[3]};
        ASSERT_EQ(launchExpandForward(120, reinterpret_cast<E*>(expanded.data()),
                                      reinterpret_cast<const E*>(source.data()), &extents, &src),
                  cudaSuccess);
        // Compared with the Broadcast output, which was itself checked against the reference just
        // above.
        EXPECT_EQ(expanded, got) << "flags " << m;
    }
}

// The second type must have the size of the first, since the integer buffers are handed to the
// kernels reinterpreted as elements.
TEST(CudaBroadcastKernels, SixteenInstantiationsAndExpandBitForBit) {
    checkBroadcastInstantiations<float, uint32_t>();
    checkBroadcastInstantiations<__half, uint16_t>();
}

template <typename T>
class CudaExpandTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaExpandTypes, ElementTypes);

TYPED_TEST(CudaExpandTypes, ExpandsNchwAndNhwcInputs) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    // The fifth number of each shape is its element count, for instance 5 * 3 * 2 * 2 = 60, and it
    // sizes the host vectors below.
    const struct {
        DimXYZW input, output;
    } cases[] = {
        {{1, 3, 1, 1, 3, 4}, {4, 3, 2, 1, 24, 4}},   // x 1 repeated 4 times, z twice
        {{4, 3, 2, 1, 24, 4}, {4, 3, 2, 1, 24, 4}},  // a plain copy
        {{1, 3, 2, 1, 6, 4}, {5, 3, 2, 2, 60, 4}},
    };
    for (const auto& c : cases) {
        for (const bool nhwc : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.output.count << (nhwc ? " NHWC" : ""));
            const DnnMemoryRef in = device.memory(c.input), out = device.memory(c.output);
            std::vector<float> values(size_t(c.input.count));
            // The largest input has 24 elements, so the values run from -2.5 to 20.5 in steps of
            // 1. Half precision holds them exactly, which allows the exact comparison below.
            for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) - 2.5f;
            module.uploadMemory(in, values.data(), values.size());
            // Converted after the upload, so the logical contents stay the same and one reference
            // serves both layouts.
            if (nhwc) module.lockMemory(in)->convertLayout();
            const DnnShapeDescriptor o{0, c.output}, i{0, c.input};
            EXPECT_TRUE(module.isExpandSupported(&o, &i));
            const DnnHandleRef handle = module.createExpandHandle(out, in);
            EXPECT_TRUE(module.updateExpandHandle(handle, out, in));
            // Swapped memories are refused even in the plain copy case, where both shapes are
            // equal, so shapes alone cannot decide the answer. The run that follows needs the
            // refused update to leave the handle usable.
            EXPECT_FALSE(module.updateExpandHandle(handle, in, out));
            module.runExpand(handle);
            // The output is NCHW whatever the input's layout was.
            EXPECT_EQ(module.lockMemory(out)->layout(), kLayoutNchw);
            std::vector<float> got(size_t(c.output.count));
            module.downloadMemory(got.data(), out, got.size());
            const Extents s = {uint32_t(c.input.x), uint32_t(c.input.y), uint32_t(c.input.z),
                               uint32_t(c.input.w)};
            const Extents e = {uint32_t(c.output.x), uint32_t(c.output.y), uint32_t(c.output.z),
                               uint32_t(c.output.w)};
            EXPECT_EQ(got, referenceExpand(values, s, e));
            module.destroyHandle(handle);
        }
    }
    // An x extent of 2 is neither 1 nor the output's 4, so it cannot be broadcast.
    const DnnShapeDescriptor o{0, {4, 3, 2, 1, 24, 4}}, wrong{0, {2, 3, 2, 1, 12, 4}};
    EXPECT_FALSE(module.isExpandSupported(&o, &wrong));
}
#else
TEST(CudaExpand, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_expand_test
