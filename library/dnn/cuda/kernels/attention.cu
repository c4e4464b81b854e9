// The flash attention kernel and its launcher (attention.h), in the build's element
// type: 16 mask instantiations for each accumulator place.
#include "dnn/cuda/kernels/attention.h"
#include "dnn/cuda/kernels/device_block.cuh"

namespace nodra::dnn::cuda::kernels {

namespace {

// 512 threads per block bound the registers to 128 per thread (spills fail the build).
template <bool MaskBatch, bool MaskHead, bool MaskRow, bool MaskKey, bool SharedAccumulator>
__global__ void __launch_bounds__(kFlashAttentionThreads)
    FlashAttentionTileRow(FlashAttentionArgs<T> args) {
    extern __shared__ float shared[];
    flashAttentionItem<MaskBatch, MaskHead, MaskRow, MaskKey, SharedAccumulator>(
        DeviceBlock{}, shared, uint3{blockIdx.x, blockIdx.y, blockIdx.z}, args);
}

template <bool SharedAccumulator>
struct LaunchFlashAttention {
    FlashAttentionArgs<T> args;
    unsigned sharedBytes;
    bool raiseLimit;
    cudaError_t* status;
    template <bool MaskBatch, bool MaskHead, bool MaskRow, bool MaskKey>
    void run() const {
        const auto kernel =
            FlashAttentionTileRow<MaskBatch, MaskHead, MaskRow, MaskKey, SharedAccumulator>;
        if (raiseLimit) {
            *status = cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                           int(sharedBytes));
            if (*status != cudaSuccess) return;
        }
        const dim3 grid(flashRowBlocks(args.qShape.y, args.rows), args.outShape.z, args.outShape.w);
        kernel<<<grid, kFlashAttentionThreads, sharedBytes>>>(args);
        *status = cudaGetLastError();
    }
};

}  // namespace

cudaError_t launchFlashAttention(T* out, const T* q, const T* k, const T* v, float scale,
                                 uint4 outShape, uint4 qShape, uint4 kShape, uint4 vShape, T* mask,
                                 uint4 maskShape, unsigned rows, unsigned keys,
                                 unsigned sharedBytes, bool raiseLimit, bool sharedAccumulator) {
    const FlashAttentionArgs<T> args{out,    q,      k,    v,         scale, outShape, qShape,
                                     kShape, vShape, mask, maskShape, rows,  keys};
    const unsigned flags = flashMaskFlags(mask != nullptr, outShape, qShape, vShape, maskShape);
    cudaError_t status = cudaSuccess;
    if (sharedAccumulator)
        dispatchBroadcast(flags,
                          LaunchFlashAttention<true>{args, sharedBytes, raiseLimit, &status});
    else
        dispatchBroadcast(flags,
                          LaunchFlashAttention<false>{args, sharedBytes, raiseLimit, &status});
    return status;
}

}  // namespace nodra::dnn::cuda::kernels
