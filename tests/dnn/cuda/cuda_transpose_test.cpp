// The CUDA module's Transpose group on the fake device: the engine's axis masks as
// a stored permutation (and the refusal of masks that are not one), and runs of the
// handle on NCHW and NHWC inputs against a plain reference, in both modules.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/ops/transpose.h"
#include "util/exceptions.h"
#endif

namespace cuda_transpose_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;
using nodra::util::exceptions::NodraInternalLogicError;
using Perm = std::array<uint32_t, 4>;

// Masks list the output axes outermost first, each with one bit naming the input axis counted from
// the innermost. The stored permutation is innermost first, so the list is read backwards: {2, 4,
// 1} gives axes 0, 2, 1, and the axis beyond the rank keeps its place, hence {0, 2, 1, 3}.
TEST(CudaTranspose, MasksBecomeTheStoredPermutation) {
    const struct {
        std::vector<int32_t> masks;
        bool valid;
        Perm perm;
    } cases[] = {
        {{1}, true, {0, 1, 2, 3}},
        {{1, 2}, true, {1, 0, 2, 3}},        // 2-D (1, 0)
        {{2, 1}, true, {0, 1, 2, 3}},        // identity
        {{8, 2, 4, 1}, true, {0, 2, 1, 3}},  // 4-D (0, 2, 1, 3)
        {{1, 8, 4, 2}, true, {1, 2, 3, 0}},  // 4-D (3, 0, 1, 2)
        {{2, 4, 1}, true, {0, 2, 1, 3}},     // 3-D (1, 0, 2)
        {{0}, false, {}},                    // no axis
        {{3, 1}, false, {}},                 // two bits
        {{1, 1}, false, {}},                 // an axis twice
        {{4, 1}, false, {}},                 // an axis beyond the rank
        {{1, 2, 4, 8, 16}, false, {}},       // rank 5
        {{-2147483647 - 1}, false, {}},
    };
    for (const auto& c : cases) {
        // 9 is no axis, so an entry left unwritten in a valid case shows up in the comparison.
        Perm perm = {9, 9, 9, 9};
        EXPECT_EQ(transposePermutation(c.masks.data(), int32_t(c.masks.size()), &perm), c.valid)
            << c.masks[0] << " of " << c.masks.size();
        // For refused masks only the return value is checked; the contents of perm are left open.
        if (c.valid) {
            EXPECT_EQ(perm, c.perm) << c.masks[0] << " of " << c.masks.size();
        }
    }
}

// A window of N, C, H, W.
template <typename T>
DnnMemoryRef memory(FakeCudaModule<T>& device, const std::array<int32_t, 4>& nchw) {
    // The extents are given outermost first but stored innermost first, so {2, 3, 4, 5} becomes x
    // 5, y 4, z 3, w 2 with 120 elements.
    const int32_t count = nchw[0] * nchw[1] * nchw[2] * nchw[3];
    return device.memory(DimXYZW{nchw[3], nchw[2], nchw[1], nchw[0], count, 4});
}

template <typename T>
class CudaTransposeTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaTransposeTypes, ElementTypes);

TYPED_TEST(CudaTransposeTypes, RunsOnNchwAndNhwcInputs) {
    FakeCudaModule<TypeParam> device;
    const std::array<int32_t, 4> input = {2, 3, 4, 5};  // N, C, H, W
    // One value for each of the 2 * 3 * 4 * 5 elements. All are distinct, so a misplaced one is
    // noticed, and integers up to 119 are exact in half precision, so both element types can be
    // compared for equality.
    std::vector<float> values(120);
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i);
    const int32_t masks[] = {2, 8, 1, 4};  // ONNX (2, 0, 3, 1)
    Perm perm{};
    ASSERT_TRUE(transposePermutation(masks, 4, &perm));
    // The extents are innermost first here. The masks give perm {2, 0, 3, 1}, so the output
    // extents are {3, 5, 2, 4}, which is the N, C, H, W window {4, 2, 5, 3} used for the output
    // below.
    const std::vector<float> want = referenceTranspose(values, {5, 4, 3, 2}, perm);
    const DnnShapeDescriptor none = absentDescriptor();
    // Both descriptors are absent here and in the refusal below, so the masks alone make the two
    // answers differ.
    EXPECT_TRUE(device.module->isTransposeSupported(&none, &none, masks, 4));
    for (const bool nhwc : {false, true}) {
        SCOPED_TRACE(nhwc);
        const DnnMemoryRef in = memory(device, input);
        const DnnMemoryRef out = memory(device, {4, 2, 5, 3});
        device.module->uploadMemory(in, values.data(), values.size());
        // The conversion follows the upload, and the same expected values serve both passes: the
        // input's layout must not change the result.
        if (nhwc) device.module->lockMemory(in)->convertLayout();
        // The output starts in the other layout, so the check after the handle's creation proves
        // that creating it sets NCHW.
        device.module->lockMemory(out)->setLayout(kLayoutNhwc);
        const DnnHandleRef handle = device.module->createTransposeHandle(out, in, masks, 4);
        EXPECT_EQ(device.module->lockMemory(out)->layout(), kLayoutNchw);
        device.module->beginCompute();
        device.module->runTranspose(handle);
        EXPECT_TRUE(device.module->lockMemory(out)->valid());
        EXPECT_FALSE(device.module->lockMemory(out)->persistent());
        std::vector<float> got(120);
        device.module->downloadMemory(got.data(), out, got.size());
        EXPECT_EQ(got, want);
        device.module->destroyHandle(handle);
    }
    const int32_t wrong[] = {2, 8, 2, 4};
    EXPECT_FALSE(device.module->isTransposeSupported(&none, &none, wrong, 4));
    // The exception is caught by hand because its text is checked as well as its type.
    try {
        device.module->createTransposeHandle(memory(device, input), memory(device, input), wrong,
                                             4);
        ADD_FAILURE() << "a repeated axis was accepted";
    } catch (const NodraInternalLogicError& error) {
        EXPECT_STREQ(error.what(), "Unexpected perm value was passed.");
    }
    // Each pass destroyed its handle, and the refused creation must not leave one registered.
    EXPECT_EQ(device.module->handleCount(), 0u);
}
#endif

}  // namespace
}  // namespace cuda_transpose_test
