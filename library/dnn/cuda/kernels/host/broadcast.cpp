// The broadcast family's launchers on the host: loops over the items, in both element
// types.
#include "dnn/cuda/kernels/broadcast.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// A functor for dispatchBroadcast, which receives it together with the mask built from the flags.
// The four flags are template arguments of run, so the index function is instantiated for one
// fixed combination and nothing tests them again for each item.
template <typename E>
struct BroadcastLoop {
    uint64_t n;
    const E* source;
    E* output;
    uint4 extents;
    template <bool W, bool Z, bool Y, bool X>
    void run() const {
        // The item index is narrowed to 32 bits, so n must not exceed 2^32; beyond that, item
        // 4294967296 would look up the source of item 0.
        for (uint64_t i = 0; i < n; ++i)
            output[i] = source[broadcastSourceIndex<W, Z, Y, X>(uint32_t(i), extents)];
    }
};

// The output is written in order, one write per item, and only the source position is computed.
template <typename E>
cudaError_t expand(uint64_t n, E* output, const E* source, const uint4& out, const uint4& src) {
    for (uint64_t i = 0; i < n; ++i) output[i] = source[expandSourceIndex(uint32_t(i), out, src)];
    return cudaSuccess;
}

}  // namespace

cudaError_t launchBroadcast(uint64_t n, const float* source, float* output, const uint4* extents,
                            const bool* flags) {
    // The extents are copied into the functor here, before any count is tested, so the pointer
    // must be valid even when n is 0.
    dispatchBroadcast(broadcastMask(flags), BroadcastLoop<float>{n, source, output, *extents});
    return cudaSuccess;
}
cudaError_t launchBroadcast(uint64_t n, const __half* source, __half* output, const uint4* extents,
                            const bool* flags) {
    dispatchBroadcast(broadcastMask(flags), BroadcastLoop<__half>{n, source, output, *extents});
    return cudaSuccess;
}
cudaError_t launchExpandForward(uint64_t n, float* output, const float* source,
                                const uint4* outputExtents, const uint4* sourceExtents) {
    return expand(n, output, source, *outputExtents, *sourceExtents);
}
cudaError_t launchExpandForward(uint64_t n, __half* output, const __half* source,
                                const uint4* outputExtents, const uint4* sourceExtents) {
    return expand(n, output, source, *outputExtents, *sourceExtents);
}

}  // namespace nodra::dnn::cuda::kernels
