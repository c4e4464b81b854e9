// The arg-reduction family's kernels and launchers (reduce_arg.h), in the build's
// element type.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/reduce_arg.h"
#include "dnn/cuda/kernels/reduce_arg_items.h"

namespace nodra::dnn::cuda::kernels {

namespace {

template <bool Max, bool Last>
__global__ void ReduceArgForward(uint64_t n, uint3 A, uint3 B, unsigned D, T* output,
                                 const T* input) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        reduceArgItem<Max, Last>(i, A, B, D, output, input);
}

template <bool Max, bool Last>
__global__ void ReduceArgInnerSize1Forward(uint64_t n, uint3 B, unsigned D, T* output,
                                           const T* input) {
    __shared__ float values[kBlockThreads];
    __shared__ unsigned indices[kBlockThreads];
    const DeviceBlock block;
    for (uint64_t o = blockIdx.x; o < n; o += gridDim.x)
        reduceArgBlockItem<Max, Last>(block, values, indices, o, B.z, D, output, input);
}

template <bool Max, bool Last>
cudaError_t reduceArg(T* output, const T* input, const uint3& A, const uint3& B, unsigned D) {
    const uint64_t n = uint64_t(A.x) * A.y * A.z;
    if (n == 0) return cudaSuccess;
    if (A.x == 1) {
        const uint64_t blocks = n < kMaxGridBlocks ? n : kMaxGridBlocks;
        ReduceArgInnerSize1Forward<Max, Last>
            <<<unsigned(blocks), reduceArgBlockThreads(D)>>>(n, B, D, output, input);
    } else {
        ReduceArgForward<Max, Last>
            <<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, A, B, D, output, input);
    }
    return cudaGetLastError();
}

}  // namespace

cudaError_t launchReduceArgMaxForward(T* output, const T* input, const uint3* A, const uint3* B,
                                      unsigned D, bool selectLast) {
    return selectLast ? reduceArg<true, true>(output, input, *A, *B, D)
                      : reduceArg<true, false>(output, input, *A, *B, D);
}
cudaError_t launchReduceArgMinForward(T* output, const T* input, const uint3* A, const uint3* B,
                                      unsigned D, bool selectLast) {
    return selectLast ? reduceArg<false, true>(output, input, *A, *B, D)
                      : reduceArg<false, false>(output, input, *A, *B, D);
}

}  // namespace nodra::dnn::cuda::kernels
