// Launchers of the softmax family (softmax_items.h), in both element types: softmax
// (log 0) or log-softmax (log 1) of the n elements at `input` along an axis of
// extent D with `inner` elements inside it, into `output` (which may be `input`),
// through `stats` (2 elements per row, n / D rows). An axis shorter than `threshold`
// (the device's warp size) takes one thread per row in the prepare pass, a longer one
// one block per row of rowBlockThreads(D, threshold) threads.
// Counts below `wideFrom` (2^32; the tests lower it) index in 32 bits, larger ones in
// 64. n = 0 or D = 0 launches nothing.
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

constexpr uint64_t kSoftmaxWideFrom = uint64_t{1} << 32;

cudaError_t launchSoftmax(uint64_t n, const float* input, uint64_t inner, uint64_t D,
                          uint32_t threshold, float* stats, float* output, int log,
                          uint64_t wideFrom = kSoftmaxWideFrom);
cudaError_t launchSoftmax(uint64_t n, const __half* input, uint64_t inner, uint64_t D,
                          uint32_t threshold, __half* stats, __half* output, int log,
                          uint64_t wideFrom = kSoftmaxWideFrom);

}  // namespace nodra::dnn::cuda::kernels
