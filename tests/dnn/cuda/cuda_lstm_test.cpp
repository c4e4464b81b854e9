// LSTM through cuDNN's RNN interface: the support table, the weight-copy plan (the
// gate order and the bias placement), the handle's cuDNN settings and the weights it
// copies into the weight space on the fake device (which records the RNN calls but
// computes no forward pass, so a run there fails and the engine computes the layer
// on the CPU), and on the host the reverse direction's time reversal and the
// bidirectional output's rearrangement. The results of cuDNN's pass are checked on a
// device only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/depth_space.h"
#include "dnn/cuda/kernels/transpose.h"
#include "dnn/cuda/ops/lstm.h"
#include "util/exceptions.h"
#endif

namespace cuda_lstm_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaModule;
using nodra::test::recordOf;
using nodra::test::cuda_kernel_cases::randomEighths;

TEST(CudaLstm, SupportTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        bool y, p, lens;
        int32_t inputForget, layout;
        float clip;
        bool supported;
    } cases[] = {
        {true, false, false, 0, 0, 0.0f, true},  {false, false, false, 0, 0, 0.0f, false},
        {true, true, false, 0, 0, 0.0f, false},  {true, false, true, 0, 0, 0.0f, false},
        {true, false, false, 1, 0, 0.0f, false}, {true, false, false, 0, 1, 0.0f, false},
        {true, false, false, 0, 0, 0.5f, false}, {true, false, false, 0, 0, nan, false},
    };
    FakeCudaModule<float> device;
    const DnnShapeDescriptor some{0, {4, 2, 3, 1, 24, 3}}, none = absentDescriptor();
    for (const auto& c : cases) {
        EXPECT_EQ(isLstmSupportedBy(c.y, c.p, c.lens, c.inputForget, c.layout, c.clip),
                  c.supported);
        for (const int32_t direction : {0, 1, 2})
            EXPECT_EQ(device.module->isLstmSupported(c.y ? &some : &none, &none, &none, &some,
                                                     &some, &some, &none, c.lens ? &some : &none,
                                                     &none, &none, c.p ? &some : &none, 1,
                                                     direction, c.inputForget, c.layout, c.clip),
                      c.supported);
    }
}

// ONNX gate blocks input, output, forget, cell go to cuDNN ids 0, 3, 1, 2 (W) and 4,
// 7, 5, 6 (R); B's blocks follow the same ids, Wb first, then Rb.
TEST(CudaLstm, WeightCopyPlan) {
    using C = LstmWeightCopy;
    const uint32_t H = 2, I = 3;
    const std::vector<C> want = {
        {C::W, 0, 0, 0, false, 6},  {C::B, 0, 0, 0, true, 2},   {C::W, 6, 0, 3, false, 6},
        {C::B, 2, 0, 3, true, 2},   {C::W, 12, 0, 1, false, 6}, {C::B, 4, 0, 1, true, 2},
        {C::W, 18, 0, 2, false, 6}, {C::B, 6, 0, 2, true, 2},   {C::R, 0, 0, 4, false, 4},
        {C::B, 8, 0, 4, true, 2},   {C::R, 4, 0, 7, false, 4},  {C::B, 10, 0, 7, true, 2},
        {C::R, 8, 0, 5, false, 4},  {C::B, 12, 0, 5, true, 2},  {C::R, 12, 0, 6, false, 4},
        {C::B, 14, 0, 6, true, 2},
    };
    EXPECT_EQ(lstmWeightCopyPlan(1, H, I, true), want);
    // Without B: the matrices alone; two directions: the offsets run on.
    std::vector<C> matrices;
    for (const C& c : want)
        if (!c.bias) matrices.push_back(c);
    EXPECT_EQ(lstmWeightCopyPlan(1, H, I, false), matrices);
    const std::vector<C> two = lstmWeightCopyPlan(2, H, I, true);
    ASSERT_EQ(two.size(), 32u);
    for (size_t i = 0; i < 16; ++i) {
        C second = want[i];
        second.pseudoLayer = 1;
        second.offset += second.source == C::W   ? 4 * H * I
                         : second.source == C::R ? 4 * H * H
                                                 : 8 * H;
        EXPECT_EQ(two[16 + i], second) << i;
    }
}

// A handle on the fake: its cuDNN settings, and W, R and B in the weight space at
// the places the fake gives linear layers (per pseudo-layer the matrices of ids 0 to
// 7, then their biases).
TEST(CudaLstm, HandleCopiesTheWeightsInCudnnOrder) {
    for (const int32_t direction : {0, 1, 2}) {
        SCOPED_TRACE(direction);
        FakeCudaModule<float> device;
        CudaModule<float>& module = *device.module;
        const uint32_t T = 5, N = 2, I = 8, H = 16, D = direction == 2 ? 2 : 1;
        const DnnMemoryRef x = device.memory(recordOf({I, N, T, 1}, 3));
        const DnnMemoryRef w = device.memory(recordOf({I, 4 * H, D, 1}, 3));
        const DnnMemoryRef r = device.memory(recordOf({H, 4 * H, D, 1}, 3));
        const DnnMemoryRef b = device.memory(recordOf({8 * H, D, 1, 1}, 2));
        const DnnMemoryRef y = device.memory(recordOf({H, N, D, T}, 4));
        const DnnMemoryRef yh = device.memory(recordOf({H, N, D, 1}, 3));
        const std::vector<float> xs = randomEighths(T * N * I, 1, 4),
                                 ws = randomEighths(D * 4 * H * I, 2, 4),
                                 rs = randomEighths(D * 4 * H * H, 3, 4),
                                 bs = randomEighths(D * 8 * H, 4, 4);
        module.uploadMemory(x, xs.data(), xs.size());
        module.uploadMemory(w, ws.data(), ws.size());
        module.uploadMemory(r, rs.data(), rs.size());
        module.uploadMemory(b, bs.data(), bs.size());
        const DnnHandleRef handle =
            module.createLstmHandle(y, yh, {}, x, w, r, b, {}, {}, direction);
        const auto held = CudaModuleBase::lockHandle<LstmHandle>(handle);
        EXPECT_EQ(held->dirMode, direction == 2 ? kCudnnBidirectional : kCudnnUnidirectional);
        EXPECT_EQ(held->batch, N);
        EXPECT_EQ(held->inputSize, I);
        EXPECT_EQ(held->hiddenSize, H);
        EXPECT_EQ(held->seqLength, T);
        EXPECT_EQ(held->reversedInput != nullptr, direction == 1);
        EXPECT_EQ(held->stagedOutput != nullptr, direction != 0);
        EXPECT_EQ(device.fake.callNames("cudnnGetRNNWeightParams").size(), 16u * D);
        const float* space = static_cast<const float*>(held->weightSpace);
        const size_t layer = 4 * H * I + 4 * H * H + 8 * H;
        for (uint32_t d = 0; d < D; ++d)
            for (uint32_t g = 0; g < 4; ++g) {
                const int32_t wid = kLstmGateOrder[g], rid = kLstmGateOrder[4 + g];
                const float* base = space + d * layer;
                for (uint32_t e = 0; e < H * I; ++e)
                    ASSERT_EQ(base[wid * H * I + e], ws[(d * 4 + g) * H * I + e]) << g;
                for (uint32_t e = 0; e < H * H; ++e)
                    ASSERT_EQ(base[4 * H * I + (rid - 4) * H * H + e], rs[(d * 4 + g) * H * H + e]);
                for (uint32_t e = 0; e < H; ++e) {
                    const float* biases = base + 4 * H * I + 4 * H * H;
                    ASSERT_EQ(biases[wid * H + e], bs[d * 8 * H + g * H + e]);
                    ASSERT_EQ(biases[rid * H + e], bs[d * 8 * H + (4 + g) * H + e]);
                }
            }
        EXPECT_TRUE(module.updateLstmHandle(handle, y, yh, {}, x, w, r, b, {}, {}));
        EXPECT_FALSE(module.updateLstmHandle(handle, y, {}, {}, x, w, r, b, {}, {}));
        // The fake computes no forward pass: the run fails as a cuDNN failure, after
        // the reverse direction reversed its input in time.
        EXPECT_THROW(module.runLstm(handle), nodra::util::exceptions::NodraDnnError);
        EXPECT_EQ(device.fake.callNames("cudnnRNNForward").size(), 1u);
        if (direction == 1) {
            const float* reversed = static_cast<const float*>(held->reversedInput);
            for (uint32_t t = 0; t < T; ++t)
                for (uint32_t e = 0; e < N * I; ++e)
                    ASSERT_EQ(reversed[t * N * I + e], xs[(T - 1 - t) * N * I + e]);
        }
        module.destroyHandle(handle);
    }
}

// Without B: no bias mode, and nothing copied into the biases.
TEST(CudaLstm, NoBiasMode) {
    FakeCudaModule<CudaHalf> device;
    CudaModule<CudaHalf>& module = *device.module;
    const DnnMemoryRef x = device.memory(recordOf({3, 1, 2, 1}, 3));
    const DnnMemoryRef w = device.memory(recordOf({3, 8, 1, 1}, 3));
    const DnnMemoryRef r = device.memory(recordOf({2, 8, 1, 1}, 3));
    const DnnMemoryRef y = device.memory(recordOf({2, 1, 1, 2}, 4));
    const DnnHandleRef handle = module.createLstmHandle(y, {}, {}, x, w, r, {}, {}, {}, 0);
    EXPECT_EQ(device.fake.callNames("cudnnGetRNNWeightParams").size(), 8u);
    EXPECT_EQ(device.fake.callNames("cudaMemcpyAsync3").size(), 8u);
    module.destroyHandle(handle);
}

// The bidirectional rearrangement: Y's (t, d, n, h) is the staged (t, n, d * H + h).
TEST(CudaLstm, BidirectionalOutputOrder) {
    const uint32_t T = 3, N = 2, H = 5;
    std::vector<float> staged(T * N * 2 * H), y(staged.size(), -1.0f);
    for (size_t i = 0; i < staged.size(); ++i) staged[i] = float(i);
    const auto strides = lstmBidirectionalStrides(H, N);
    ASSERT_EQ(kernels::launchTransposeForward(staged.size(), staged.data(), y.data(), strides[0],
                                              strides[1]),
              cudaSuccess);
    for (uint32_t t = 0; t < T; ++t)
        for (uint32_t d = 0; d < 2; ++d)
            for (uint32_t n = 0; n < N; ++n)
                for (uint32_t h = 0; h < H; ++h)
                    EXPECT_EQ(y[((t * 2 + d) * N + n) * H + h],
                              staged[(t * N + n) * 2 * H + d * H + h]);
}

// The reverse direction's output reversal: step t of Y is step T - 1 - t of cuDNN's.
TEST(CudaLstm, ReverseDirectionOutputOrder) {
    const uint32_t T = 4, N = 3, H = 2;
    std::vector<float> staged(T * N * H), y(staged.size());
    for (size_t i = 0; i < staged.size(); ++i) staged[i] = float(i);
    const std::vector<int32_t> lengths(N, int32_t(T));
    ASSERT_EQ(kernels::launchReverseBySequenceForward(y.data(), staged.data(), staged.size(),
                                                      lengths.data(), N, H),
              cudaSuccess);
    for (uint32_t t = 0; t < T; ++t)
        for (uint32_t e = 0; e < N * H; ++e)
            EXPECT_EQ(y[t * N * H + e], staged[(T - 1 - t) * N * H + e]);
}
#endif

}  // namespace
}  // namespace cuda_lstm_test
