// The depth-space family's launchers on the host: loops over the items, in both
// element types.
#include "dnn/cuda/kernels/depth_space.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// The order is a template argument, so the choice between the rearrangements is made once before
// the loop rather than for each item. Reads are scattered and writes sequential.
template <int32_t Order, typename E>
void depthSpaceLoop(uint64_t n, const E* input, E* output, const uint4& in, const uint4& out,
                    uint32_t bs) {
    for (uint64_t i = 0; i < n; ++i)
        output[i] = input[depthSpaceSource<Order>(uint32_t(i), in, out, bs)];
}

// Turns the run-time order into the template argument of the loop.
template <typename E>
cudaError_t depthSpace(int32_t order, uint64_t n, const E* input, E* output, const uint4& in,
                       const uint4& out, int32_t bs) {
    // Only the two depth-to-space codes are compared; every other value runs space-to-depth and
    // still returns success, so callers must pass a valid code. The block size becomes unsigned
    // here and must not be negative, as -1 would turn into 4294967295.
    if (order == kDepthToSpaceCrd)
        depthSpaceLoop<kDepthToSpaceCrd>(n, input, output, in, out, uint32_t(bs));
    else if (order == kDepthToSpaceDcr)
        depthSpaceLoop<kDepthToSpaceDcr>(n, input, output, in, out, uint32_t(bs));
    else
        depthSpaceLoop<kSpaceToDepth>(n, input, output, in, out, uint32_t(bs));
    return cudaSuccess;
}

// Passes each item number to reverseBySequence, which also gets the output and does the store.
template <typename E>
cudaError_t reverse(E* output, const E* input, uint64_t n, const int32_t* lengths, uint32_t batch,
                    uint32_t inner) {
    // The item function takes the product batch * inner and inner alone, not the batch count: with
    // batch 4 and inner 8 it receives 32 and 8. The product is formed in 32 bits and must fit.
    for (uint64_t i = 0; i < n; ++i)
        reverseBySequence(uint32_t(i), output, input, lengths, batch * inner, inner);
    return cudaSuccess;
}

}  // namespace

cudaError_t launchDepthSpaceForward(int32_t order, uint64_t n, const float* input, float* output,
                                    const uint4* inExtents, const uint4* outExtents, int32_t bs) {
    return depthSpace(order, n, input, output, *inExtents, *outExtents, bs);
}
cudaError_t launchDepthSpaceForward(int32_t order, uint64_t n, const __half* input, __half* output,
                                    const uint4* inExtents, const uint4* outExtents, int32_t bs) {
    return depthSpace(order, n, input, output, *inExtents, *outExtents, bs);
}
// The output comes before the input here, the opposite of launchDepthSpaceForward. Two non-const
// pointers passed in the wrong order would still compile.
cudaError_t launchReverseBySequenceForward(float* output, const float* input, uint64_t n,
                                           const int32_t* lengths, uint32_t batch, uint32_t inner) {
    return reverse(output, input, n, lengths, batch, inner);
}
cudaError_t launchReverseBySequenceForward(__half* output, const __half* input, uint64_t n,
                                           const int32_t* lengths, uint32_t batch, uint32_t inner) {
    return reverse(output, input, n, lengths, batch, inner);
}

}  // namespace nodra::dnn::cuda::kernels
