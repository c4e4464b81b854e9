// The resize family's launcher on the host: the loop over the items, in both element
// types.
#include "dnn/cuda/kernels/resize.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// Applies a resize one output item at a time on the calling thread. Both launchers forward to one
// template, which packs the arguments into a loop object and gives it to dispatchResize with the
// run-time mode and coordinate. The loop takes those two as template arguments of run, so no item
// has to choose them again.
template <typename E>
struct ResizeLoop {
    uint64_t n;
    const E* input;
    const E* scales;
    E* output;
    ResizeRecords r;
    template <int32_t M, int32_t C>
    void run() const {
        // The item number is passed on as 32 bits, so n must not exceed 2^32.
        for (uint64_t i = 0; i < n; ++i) resizeElement<M, C>(uint32_t(i), input, scales, output, r);
    }
};

template <typename E>
cudaError_t resize(uint64_t n, const E* input, const E* scales, E* output, const ResizeRecords& r,
                   int32_t mode, int32_t coordinate) {
    // A false result from the dispatch becomes cudaErrorInvalidValue.
    return dispatchResize(mode, coordinate, ResizeLoop<E>{n, input, scales, output, r})
               ? cudaSuccess
               : cudaErrorInvalidValue;
}

}  // namespace

cudaError_t launchResizeForward(uint64_t n, const float* input, const float* scales, float* output,
                                const ResizeRecords* r, int32_t mode, int32_t coordinate) {
    return resize(n, input, scales, output, *r, mode, coordinate);
}
cudaError_t launchResizeForward(uint64_t n, const __half* input, const __half* scales,
                                __half* output, const ResizeRecords* r, int32_t mode,
                                int32_t coordinate) {
    return resize(n, input, scales, output, *r, mode, coordinate);
}

}  // namespace nodra::dnn::cuda::kernels
