// The binary element-wise family's kernels and launchers (eltwise.h), in the build's
// element type: four form kernels per operation, the form picked by the launcher, and
// Where.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/eltwise.h"

namespace nodra::dnn::cuda::kernels {

namespace {

template <EltwiseForm Form, typename Op>
__global__ void EltwiseForward(uint64_t n, T* output, const T* a, const T* b, uint3 extents,
                               uint4 as, uint4 bs) {
    const Op op{};
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        eltwiseItem<Form>(i, output, a, b, extents, as, bs, op);
}

template <typename Op>
cudaError_t launchEltwise(uint64_t n, T* output, const T* a, const T* b, const uint3* extents,
                          const uint4* as, const uint4* bs) {
    if (n == 0) return cudaSuccess;
    const unsigned blocks = unsigned(elementBlocks(n));
    switch (eltwiseForm(*as, *bs)) {
        case EltwiseForm::Elementwise:
            EltwiseForward<EltwiseForm::Elementwise, Op>
                <<<blocks, kBlockThreads>>>(n, output, a, b, *extents, *as, *bs);
            break;
        case EltwiseForm::ScalarVector:
            EltwiseForward<EltwiseForm::ScalarVector, Op>
                <<<blocks, kBlockThreads>>>(n, output, a, b, *extents, *as, *bs);
            break;
        case EltwiseForm::VectorScalar:
            EltwiseForward<EltwiseForm::VectorScalar, Op>
                <<<blocks, kBlockThreads>>>(n, output, a, b, *extents, *as, *bs);
            break;
        case EltwiseForm::BroadCast:
            EltwiseForward<EltwiseForm::BroadCast, Op>
                <<<blocks, kBlockThreads>>>(n, output, a, b, *extents, *as, *bs);
            break;
    }
    return cudaGetLastError();
}

__global__ void WhereForward(uint64_t n, T* output, const T* __restrict__ condition,
                             const T* __restrict__ x, const T* __restrict__ y, uint4 extents,
                             uint4 cs, uint4 xs, uint4 ys) {
    const uint3 e = {extents.x, extents.y, extents.z};
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        whereItem(i, output, condition, x, y, e, cs, xs, ys);
}

}  // namespace

cudaError_t launchWhereForward(uint64_t n, T* output, const T* condition, const T* x, const T* y,
                               const uint4* extents, const uint4* conditionStrides,
                               const uint4* xStrides, const uint4* yStrides) {
    if (n == 0) return cudaSuccess;
    WhereForward<<<unsigned(elementBlocks(n)), kBlockThreads>>>(
        n, output, condition, x, y, *extents, *conditionStrides, *xStrides, *yStrides);
    return cudaGetLastError();
}

#define NODRA_CUDA_ELTWISE_DEVICE(Name)                                                        \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, T* output, const T* a, const T* b,    \
                                             const uint3* extents, const uint4* aStrides,      \
                                             const uint4* bStrides) {                          \
        return launchEltwise<Name##Op>(n, output, a, b, extents, aStrides, bStrides);          \
    }
NODRA_CUDA_ELTWISE_OPS(NODRA_CUDA_ELTWISE_DEVICE)
#undef NODRA_CUDA_ELTWISE_DEVICE

}  // namespace nodra::dnn::cuda::kernels
