// The scatter family's kernels and launchers (scatter.h), in the build's element
// type. Adds use the hardware atomic add (half: compute capability 7.0 and later,
// which every device target has); multiplies retry a compare-and-swap of the
// element's 32- or 16-bit word until the product of the value it expected lands.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/scatter.h"

namespace nodra::dnn::cuda::kernels {

namespace {

__device__ inline void atomicMultiply(T* p, T u) {
#if defined(NODRA_CUDA_HALF_BUILD)
    unsigned short* word = reinterpret_cast<unsigned short*>(p);
    unsigned short seen = *word, expected;
    do {
        expected = seen;
        seen = atomicCAS(word, expected, __half_as_ushort(__hmul(__ushort_as_half(expected), u)));
    } while (seen != expected);
#else
    unsigned int* word = reinterpret_cast<unsigned int*>(p);
    unsigned int seen = *word, expected;
    do {
        expected = seen;
        seen = atomicCAS(word, expected, __float_as_uint(__uint_as_float(expected) * u));
    } while (seen != expected);
#endif
}

template <int32_t R>
__device__ inline void apply(T* target, T u) {
    if (R == kScatterAdd)
        atomicAdd(target, u);
    else if (R == kScatterMul)
        atomicMultiply(target, u);
    else
        *target = u;
}

template <int32_t R>
__global__ void ScatterElementsForward(uint64_t n, T* output, const T* __restrict__ updates,
                                       const T* __restrict__ indices, AxisElementRecords r) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        apply<R>(output + axisElementOffset(uint32_t(i), indices, r), updates[i]);
}

template <int32_t R>
__global__ void ScatterNDForward(uint64_t n, T* output, const T* __restrict__ updates,
                                 const T* __restrict__ indices, ScatterNDRecords r) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride()) {
        uint32_t t = 0;
        if (scatterNDTarget(uint32_t(i), indices, r, &t)) apply<R>(output + t, updates[i]);
    }
}

}  // namespace

cudaError_t launchScatterElementsForward(uint64_t n, T* output, const T* updates, const T* indices,
                                         const AxisElementRecords* r, int32_t reduction) {
    if (n == 0) return cudaSuccess;
    const unsigned blocks = unsigned(elementBlocks(n));
    if (reduction == kScatterAdd)
        ScatterElementsForward<kScatterAdd>
            <<<blocks, kBlockThreads>>>(n, output, updates, indices, *r);
    else if (reduction == kScatterMul)
        ScatterElementsForward<kScatterMul>
            <<<blocks, kBlockThreads>>>(n, output, updates, indices, *r);
    else
        ScatterElementsForward<kScatterNone>
            <<<blocks, kBlockThreads>>>(n, output, updates, indices, *r);
    return cudaGetLastError();
}

cudaError_t launchScatterNDForward(uint64_t n, T* output, const T* updates, const T* indices,
                                   const ScatterNDRecords* r, int32_t reduction) {
    if (n == 0) return cudaSuccess;
    const unsigned blocks = unsigned(elementBlocks(n));
    if (reduction == kScatterAdd)
        ScatterNDForward<kScatterAdd><<<blocks, kBlockThreads>>>(n, output, updates, indices, *r);
    else if (reduction == kScatterMul)
        ScatterNDForward<kScatterMul><<<blocks, kBlockThreads>>>(n, output, updates, indices, *r);
    else
        ScatterNDForward<kScatterNone><<<blocks, kBlockThreads>>>(n, output, updates, indices, *r);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
