// The gather family's kernels and launchers (gather.h), in the build's element type.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/gather.h"

namespace nodra::dnn::cuda::kernels {

namespace {

__global__ void GatherForward(uint64_t n, const T* __restrict__ data, T* __restrict__ output,
                              const T* __restrict__ indices, uint32_t axisLength, uint3 dataStrides,
                              uint3 counts) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        gatherRun(uint32_t(i), data, output, indices, axisLength, dataStrides, counts);
}

__global__ void GatherForwardScalar(uint64_t n, const T* __restrict__ data, T* __restrict__ output,
                                    const T* __restrict__ indices, uint32_t axisLength,
                                    uint3 dataStrides) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        gatherScalar(uint32_t(i), data, output, indices, axisLength, dataStrides);
}

__global__ void GatherElementsForward(uint64_t n, const T* __restrict__ data,
                                      T* __restrict__ output, const T* __restrict__ indices,
                                      AxisElementRecords r) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        gatherElement(uint32_t(i), data, output, indices, r);
}

__global__ void GatherNDForward(uint64_t n, const T* __restrict__ data, T* __restrict__ output,
                                const T* __restrict__ indices, GatherNDRecords r) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        gatherNDElement(uint32_t(i), data, output, indices, r);
}

}  // namespace

cudaError_t launchGatherForward(uint64_t n, const T* data, T* output, const T* indices,
                                uint32_t axisLength, const uint3* dataStrides,
                                const uint3* counts) {
    if (n == 0) return cudaSuccess;
    GatherForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, data, output, indices,
                                                                 axisLength, *dataStrides, *counts);
    return cudaGetLastError();
}

cudaError_t launchGatherForwardScalar(uint64_t n, const T* data, T* output, const T* indices,
                                      uint32_t axisLength, const uint3* dataStrides) {
    if (n == 0) return cudaSuccess;
    GatherForwardScalar<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, data, output, indices,
                                                                       axisLength, *dataStrides);
    return cudaGetLastError();
}

cudaError_t launchGatherElementsForward(uint64_t n, const T* data, T* output, const T* indices,
                                        const AxisElementRecords* r) {
    if (n == 0) return cudaSuccess;
    GatherElementsForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, data, output, indices,
                                                                         *r);
    return cudaGetLastError();
}

cudaError_t launchGatherNDForward(uint64_t n, const T* data, T* output, const T* indices,
                                  const GatherNDRecords* r) {
    if (n == 0) return cudaSuccess;
    GatherNDForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(n, data, output, indices, *r);
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
