// The slice and pad family's launchers on the host: loops over the items, in both
// element types.
#include "dnn/cuda/kernels/slice_pad.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// Runs slices and pads as plain loops that make one item call per index. A slice passes its
// strides, starts and steps straight to each item, while a pad first selects its mode as a
// template argument and reads the leading pads once for all items. The launchers turn the record
// pointers into references, so those must be valid even when n is 0. Item numbers are narrowed to
// 32 bits, which limits n to 2^32.
template <typename E>
cudaError_t slice(uint64_t n, const E* input, E* output, const uint4& inStrides,
                  const uint4& outStrides, const int4& starts, const int4& steps) {
    for (uint64_t i = 0; i < n; ++i)
        sliceElement(uint32_t(i), input, output, inStrides, outStrides, starts, steps);
    return cudaSuccess;
}

template <int32_t Mode, typename E>
void padLoop(uint64_t n, const E* input, E* output, const E* pads, const E* constant,
             const int4& in, const int4& out, int32_t rank) {
    // Leaves before beginPads is given the pads, so an empty output needs no pad values.
    if (n == 0) return;
    // The begin pads depend only on pads and rank, so they are formed once here and shared by all
    // items.
    const int4 begin = beginPads(pads, rank);
    for (uint64_t i = 0; i < n; ++i)
        padElement<Mode>(uint32_t(i), input, output, begin, constant, in, out);
}

template <typename E>
cudaError_t pad(int32_t mode, uint64_t n, const E* input, E* output, const E* pads,
                const E* constant, const int4& in, const int4& out, int32_t rank) {
    // Any mode other than constant and edge runs as reflect, without an error. The constant is
    // handed down in all three cases, whatever the mode.
    if (mode == kPadConstant)
        padLoop<kPadConstant>(n, input, output, pads, constant, in, out, rank);
    else if (mode == kPadEdge)
        padLoop<kPadEdge>(n, input, output, pads, constant, in, out, rank);
    else
        padLoop<kPadReflect>(n, input, output, pads, constant, in, out, rank);
    return cudaSuccess;
}

}  // namespace

cudaError_t launchSliceForward(uint64_t n, const float* input, float* output,
                               const uint4* inStrides, const uint4* outStrides, const int4* starts,
                               const int4* steps) {
    return slice(n, input, output, *inStrides, *outStrides, *starts, *steps);
}
cudaError_t launchSliceForward(uint64_t n, const __half* input, __half* output,
                               const uint4* inStrides, const uint4* outStrides, const int4* starts,
                               const int4* steps) {
    return slice(n, input, output, *inStrides, *outStrides, *starts, *steps);
}
cudaError_t launchPadForward(int32_t mode, uint64_t n, const float* input, float* output,
                             const float* pads, const float* constant, const int4* inExtents,
                             const int4* outExtents, int32_t rank) {
    return pad(mode, n, input, output, pads, constant, *inExtents, *outExtents, rank);
}
cudaError_t launchPadForward(int32_t mode, uint64_t n, const __half* input, __half* output,
                             const __half* pads, const __half* constant, const int4* inExtents,
                             const int4* outExtents, int32_t rank) {
    return pad(mode, n, input, output, pads, constant, *inExtents, *outExtents, rank);
}

}  // namespace nodra::dnn::cuda::kernels
