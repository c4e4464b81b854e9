// The channel family's launchers on the host: loops over the items, in both element
// types.
#include "dnn/cuda/kernels/channel.h"
#include "dnn/cuda/kernels/channel_items.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// The loop walks the input, so n counts input items and the writes are the scattered side. Output
// positions that concatIndex does not yield for this input keep their earlier content.
template <typename E>
cudaError_t concat(uint64_t n, const E* input, uint32_t innerSize, uint32_t inputBlock,
                   uint32_t outputBlock, uint32_t axisOffset, E* output) {
    for (uint64_t i = 0; i < n; ++i)
        output[concatIndex(uint32_t(i), innerSize, inputBlock, outputBlock, axisOffset)] = input[i];
    return cudaSuccess;
}

// The mirror image of concat: here n counts output items, the writes are sequential and the reads
// are the scattered side.
template <typename E>
cudaError_t split(uint64_t n, const E* input, E* output, uint32_t slabOffset, uint32_t inputBlock,
                  uint32_t outputBlock) {
    for (uint64_t i = 0; i < n; ++i)
        output[i] = input[splitIndex(uint32_t(i), slabOffset, inputBlock, outputBlock)];
    return cudaSuccess;
}

// A single pass over the input fills all three outputs. For each item, splitThreePart picks the
// output and splitThreeIndex the position inside it, so both must be given the same e and s to
// agree with each other.
template <typename E>
cudaError_t splitThree(uint64_t n, const E* input, E* first, E* second, E* third,
                       uint32_t inputBlock, uint32_t e, uint32_t s) {
    // The table turns the part number into a pointer, so splitThreePart may only return 0, 1 or 2.
    E* const parts[3] = {first, second, third};
    for (uint64_t i = 0; i < n; ++i)
        parts[splitThreePart(uint32_t(i), e, s)][splitThreeIndex(uint32_t(i), inputBlock, e, s)] =
            input[i];
    return cudaSuccess;
}

// Unlike concat and split, the loop does no indexing of its own: scaleItem receives the whole
// arrays with the item number and stores the result itself.
template <typename E>
cudaError_t scale(uint64_t n, const E* input, const E* factors, const E* bias, uint32_t channels,
                  uint32_t inner, E* output) {
    for (uint64_t i = 0; i < n; ++i)
        scaleItem(uint32_t(i), input, factors, bias, channels, inner, output);
    return cudaSuccess;
}

// There is one item per output value, n * m in total. The length k does not enter the loop bound;
// it goes to innerProductItem along with n.
template <typename E>
cudaError_t innerProduct(uint32_t n, uint32_t m, uint32_t k, const E* input, const E* weights,
                         const E* bias, E* output) {
    // One factor is widened before multiplying, so the bound itself cannot wrap: 70000 * 70000
    // gives 4900000000 here, where a 32-bit product would give 605032704. The item number is still
    // passed on as 32 bits.
    const uint64_t count = uint64_t(n) * m;
    for (uint64_t i = 0; i < count; ++i)
        innerProductItem(uint32_t(i), n, k, input, weights, bias, output);
    return cudaSuccess;
}

}  // namespace

// Defines the five launchers of the family for one element type, as plain overloads that forward
// to the templates above. The parameters named extent and innerSize in the three-way split arrive
// there as e and s, so their order must be kept.
#define NODRA_CUDA_CHANNEL_HOST(E)                                                                 \
    cudaError_t launchConcatForward(uint64_t n, const E* input, uint32_t innerSize,                \
                                    uint32_t inputBlock, uint32_t outputBlock,                     \
                                    uint32_t axisOffset, E* output) {                              \
        return concat(n, input, innerSize, inputBlock, outputBlock, axisOffset, output);           \
    }                                                                                              \
    cudaError_t launchOnnxSplitForward(uint64_t n, const E* input, E* output, uint32_t slabOffset, \
                                       uint32_t inputBlock, uint32_t outputBlock) {                \
        return split(n, input, output, slabOffset, inputBlock, outputBlock);                       \
    }                                                                                              \
    cudaError_t launchOnnxSplitN3Forward(uint64_t n, const E* input, E* first, E* second,          \
                                         E* third, uint32_t inputBlock, uint32_t extent,           \
                                         uint32_t innerSize) {                                     \
        return splitThree(n, input, first, second, third, inputBlock, extent, innerSize);          \
    }                                                                                              \
    cudaError_t launchScaleForward(uint64_t n, const E* input, const E* factors, const E* bias,    \
                                   uint32_t channels, uint32_t inner, E* output) {                 \
        return scale(n, input, factors, bias, channels, inner, output);                            \
    }                                                                                              \
    cudaError_t launchInnerProductForward(uint32_t n, uint32_t m, uint32_t k, const E* input,      \
                                          const E* weights, const E* bias, E* output) {            \
        return innerProduct(n, m, k, input, weights, bias, output);                                \
    }
// Each expansion adds one full set of overloads; a launcher added to the macro therefore exists
// for both element types at once.
NODRA_CUDA_CHANNEL_HOST(float)
NODRA_CUDA_CHANNEL_HOST(__half)
#undef NODRA_CUDA_CHANNEL_HOST

}  // namespace nodra::dnn::cuda::kernels
