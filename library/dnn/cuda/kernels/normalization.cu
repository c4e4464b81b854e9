// The normalization family's kernels and launchers (normalization.h), in the build's
// element type.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/normalization.h"
#include "dnn/cuda/kernels/normalization_items.h"

namespace nodra::dnn::cuda::kernels {

namespace {

__global__ void BatchNormalizationForward(uint64_t n, const T* input, const T* mean,
                                          const T* multiplier, const T* bias, uint32_t inner,
                                          uint32_t channels, T* output) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        batchNormItem(i, input, mean, multiplier, bias, inner, channels, output);
}

__global__ void LayerNormalizationForward(uint64_t rows, uint32_t rowLength, float epsilon,
                                          T* output, T* mean, T* rstd,
                                          const T* __restrict__ input,
                                          const T* __restrict__ scale,
                                          const T* __restrict__ bias) {
    __shared__ float slots[kBlockSumSlots];
    const DeviceBlock block;
    for (uint64_t row = blockIdx.x; row < rows; row += gridDim.x)
        layerNormRowItem(block, slots, row, rowLength, epsilon, output, mean, rstd, input, scale,
                         bias);
}

__global__ void RootMeanSquareNormalizationForward(uint64_t positions, T* output,
                                                   const T* __restrict__ input, uint4 kept,
                                                   uint4 strides, uint4 norm, float epsilon) {
    for (uint64_t p = gridIndex(); p < positions; p += gridStride())
        rmsItem(p, output, input, kept, strides, norm, epsilon);
}

__global__ void RootMeanSquareNormalizationInnerSize1Forward(uint64_t positions, T* output,
                                                             const T* __restrict__ input,
                                                             uint4 kept, uint4 strides, uint4 norm,
                                                             float epsilon) {
    __shared__ float slots[kBlockSumSlots];
    const DeviceBlock block;
    for (uint64_t p = blockIdx.x; p < positions; p += gridDim.x)
        rmsBlockItem(block, slots, p, output, input, kept, strides, norm, epsilon);
}

__global__ void InstanceNormalizationNHWCPairs(uint32_t pairs, uint4 S, int rank,
                                               const T* __restrict__ input,
                                               const T* __restrict__ gamma,
                                               const T* __restrict__ beta, float epsilon,
                                               float* factors, float* shifts) {
    __shared__ float slots[kBlockSumSlots];
    const DeviceBlock block;
    for (uint32_t p = blockIdx.x; p < pairs; p += gridDim.x)
        instanceNormPairItem(block, slots, p, S, rank, input, gamma, beta, epsilon, factors,
                             shifts);
}

__global__ void InstanceNormalizationNHWCBody(uint64_t n, T* output, uint4 S, int rank,
                                              const float* shifts, const float* factors,
                                              const T* input) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        instanceNormBodyItem(i, output, S, rank, shifts, factors, input);
}

__global__ void NormalizePrepare(uint64_t groups, uint64_t size, NormalizeRecord record,
                                 const T* __restrict__ input, float* stats) {
    __shared__ float slots[kBlockSumSlots];
    const DeviceBlock block;
    for (uint64_t g = blockIdx.x; g < groups; g += gridDim.x)
        normalizeGroupItem(block, slots, g, size, record, input, stats);
}

__global__ void NormalizeBody(uint64_t n, uint64_t size, NormalizeRecord record,
                              const T* __restrict__ input, const float* stats, T* output) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        normalizeBodyItem(i, size, record, input, stats, output);
}

unsigned rowBlocks(uint64_t rows) {
    return unsigned(rows < kMaxGridBlocks ? rows : kMaxGridBlocks);
}

}  // namespace

cudaError_t launchBatchNormalizationForward(uint64_t n, const T* input, const T* mean,
                                            const T* multiplier, const T* bias, uint32_t inner,
                                            uint32_t channels, T* output) {
    if (n == 0) return cudaSuccess;
    BatchNormalizationForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(
        n, input, mean, multiplier, bias, inner, channels, output);
    return cudaGetLastError();
}

cudaError_t launchLayerNormalizationForward(uint64_t rows, uint32_t rowLength, float epsilon,
                                            T* output, T* mean, T* rstd, const T* input,
                                            const T* scale, const T* bias) {
    if (rows == 0 || rowLength == 0) return cudaSuccess;
    LayerNormalizationForward<<<rowBlocks(rows), rowBlockThreads(rowLength, kWarpThreads)>>>(
        rows, rowLength, epsilon, output, mean, rstd, input, scale, bias);
    return cudaGetLastError();
}

cudaError_t launchRootMeanSquareNormalizationForward(T* output, const T* input, const uint4* kept,
                                                     const uint4* strides, const uint4* norm,
                                                     float epsilon) {
    const uint64_t positions = uint64_t(kept->x) * kept->y * kept->z * kept->w;
    if (positions == 0 || norm->x * norm->y * norm->z * norm->w == 0) return cudaSuccess;
    if (rmsUsesBlockKernel(*kept)) {
        RootMeanSquareNormalizationInnerSize1Forward<<<rowBlocks(positions), kRmsBlockThreads>>>(
            positions, output, input, *kept, *strides, *norm, epsilon);
    } else {
        RootMeanSquareNormalizationForward<<<unsigned(elementBlocks(positions)), kBlockThreads>>>(
            positions, output, input, *kept, *strides, *norm, epsilon);
    }
    return cudaGetLastError();
}

cudaError_t launchInstanceNormalizationNHWC(uint64_t n, T* output, const T* input, const T* beta,
                                            const T* gamma, const uint4* S, int rank,
                                            uint32_t warp, float epsilon, float* work) {
    const InstanceNormGeometry g = instanceNormGeometry(*S, rank);
    const uint32_t pairs = g.inner * g.outer;
    if (n == 0 || pairs == 0) return cudaSuccess;
    InstanceNormalizationNHWCPairs<<<rowBlocks(pairs), rowBlockThreads(g.rows, warp)>>>(
        pairs, *S, rank, input, gamma, beta, epsilon, work, work + pairs);
    const cudaError_t status = cudaGetLastError();
    if (status != cudaSuccess) return status;
    InstanceNormalizationNHWCBody<<<unsigned(elementBlocks(n)), kBlockThreads>>>(
        n, output, *S, rank, work + pairs, work, input);
    return cudaGetLastError();
}

cudaError_t launchNormalizeForward(uint64_t groups, uint64_t size, uint32_t warp,
                                   const NormalizeRecord* record, const T* input, T* output,
                                   float* stats) {
    if (groups == 0 || size == 0) return cudaSuccess;
    NormalizePrepare<<<rowBlocks(groups), warp>>>(groups, size, *record, input, stats);
    const cudaError_t status = cudaGetLastError();
    if (status != cudaSuccess) return status;
    NormalizeBody<<<unsigned(elementBlocks(groups * size)), kBlockThreads>>>(
        groups * size, size, *record, input, stats, output);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
