// The softmax launcher on the host: the per-thread prepare and the body loop over
// their items, the per-row prepare runs each row's block on the block emulator.
#include <cstdio>
#include <string>

#include "dnn/cuda/kernels/host/block_emulator.h"
#include "dnn/cuda/kernels/softmax.h"
#include "dnn/cuda/kernels/softmax_items.h"

namespace nodra::dnn::cuda::kernels {

namespace {

template <typename E, typename I>
cudaError_t softmax(I n, const E* input, I inner, I D, uint32_t threshold, E* stats, E* output,
                    int log) {
    const I rows = n / D;
    if (D < threshold) {
        for (I r = 0; r < rows; ++r) softmaxRowItem(r, input, inner, D, stats, log);
    } else {
        const uint64_t blocks = rows < kMaxGridBlocks ? rows : kMaxGridBlocks;
        // The threshold doubles as the warp size to round to: D = 100 with a threshold of 32 gives
        // 128 threads, and D of 512 or more gives 512.
        const std::string fault = host::emulateGrid(
            unsigned(blocks), rowBlockThreads(D, threshold), kBlockSumSlots * sizeof(float),
            [&](const host::EmulatedBlock& block) {
                float* slots = static_cast<float*>(block.shared());
                // Each thread of a block walks the same rows in the same order, so they meet on
                // one row at a time. The index stays 64 bits wide because adding blocks near the
                // top of a 32-bit range would wrap.
                for (uint64_t r = block.block(); r < rows; r += blocks)
                    softmaxBlockRowItem(block, slots, I(r), input, inner, D, stats, log);
            });
        // A fault returns before the body pass, which would otherwise read incomplete stats.
        if (!fault.empty()) {
            std::fprintf(stderr, "SoftmaxPrepare: %s\n", fault.c_str());
            return cudaErrorLaunchFailure;
        }
    }
    for (I i = 0; i < n; ++i) softmaxBodyItem(i, inner, D, input, stats, output, log);
    return cudaSuccess;
}

template <typename E>
cudaError_t dispatch(uint64_t n, const E* input, uint64_t inner, uint64_t D, uint32_t threshold,
                     E* stats, E* output, int log, uint64_t wideFrom) {
    // Also keeps D = 0 away from the division n / D.
    if (n == 0 || D == 0) return cudaSuccess;
    // The narrow branch casts n to 32 bits, so wideFrom must not be above 2^32.
    if (n < wideFrom)
        return softmax<E, uint32_t>(uint32_t(n), input, uint32_t(inner), uint32_t(D), threshold,
                                    stats, output, log);
    return softmax<E, uint64_t>(n, input, inner, D, threshold, stats, output, log);
}

}  // namespace

cudaError_t launchSoftmax(uint64_t n, const float* input, uint64_t inner, uint64_t D,
                          uint32_t threshold, float* stats, float* output, int log,
                          uint64_t wideFrom) {
    return dispatch(n, input, inner, D, threshold, stats, output, log, wideFrom);
}
cudaError_t launchSoftmax(uint64_t n, const __half* input, uint64_t inner, uint64_t D,
                          uint32_t threshold, __half* stats, __half* output, int log,
                          uint64_t wideFrom) {
    return dispatch(n, input, inner, D, threshold, stats, output, log, wideFrom);
}

}  // namespace nodra::dnn::cuda::kernels
