// The binary element-wise family's launchers on the host: each loops over the items
// of the form the device launcher would pick, in both element types; Where likewise.
#include "dnn/cuda/kernels/eltwise.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// Both the form and the operation are fixed at compile time, so the loop holds no branch on
// either. The operation is value-initialized here, which means an Op type needs a default
// constructor and cannot be handed settings by the caller.
template <EltwiseForm Form, typename E, typename Op>
void eltwiseLoop(uint64_t n, E* output, const E* a, const E* b, const uint3& extents,
                 const uint4& as, const uint4& bs) {
    const Op op{};
    for (uint64_t i = 0; i < n; ++i) eltwiseItem<Form>(i, output, a, b, extents, as, bs, op);
}

// Op stands first among the template parameters so that a caller names only the operation and E is
// deduced from the pointers.
template <typename Op, typename E>
cudaError_t eltwise(uint64_t n, E* output, const E* a, const E* b, const uint3* extents,
                    const uint4* as, const uint4* bs) {
    // This return comes before the strides and extents are dereferenced, so those pointers are not
    // read for an empty output.
    if (n == 0) return cudaSuccess;
    // The form follows from the two stride records alone, and each case passes the same arguments
    // on. There is no default case, so a form added to the enumeration needs its own case here, or
    // the output would stay unwritten.
    switch (eltwiseForm(*as, *bs)) {
        case EltwiseForm::Elementwise:
            eltwiseLoop<EltwiseForm::Elementwise, E, Op>(n, output, a, b, *extents, *as, *bs);
            break;
        case EltwiseForm::ScalarVector:
            eltwiseLoop<EltwiseForm::ScalarVector, E, Op>(n, output, a, b, *extents, *as, *bs);
            break;
        case EltwiseForm::VectorScalar:
            eltwiseLoop<EltwiseForm::VectorScalar, E, Op>(n, output, a, b, *extents, *as, *bs);
            break;
        case EltwiseForm::BroadCast:
            eltwiseLoop<EltwiseForm::BroadCast, E, Op>(n, output, a, b, *extents, *as, *bs);
            break;
    }
    return cudaSuccess;
}

// The condition has the same element type as the values, not a separate boolean type. The records
// are dereferenced even when n is 0, unlike in eltwise, so all four pointers must be valid.
template <typename E>
cudaError_t where(uint64_t n, E* output, const E* condition, const E* x, const E* y,
                  const uint4* extents, const uint4* cs, const uint4* xs, const uint4* ys) {
    // Only the first three extents go to the item function: {2, 3, 4, 5} becomes {2, 3, 4}. The
    // stride records keep all four entries.
    const uint3 e = {extents->x, extents->y, extents->z};
    for (uint64_t i = 0; i < n; ++i) whereItem(i, output, condition, x, y, e, *cs, *xs, *ys);
    return cudaSuccess;
}

}  // namespace

cudaError_t launchWhereForward(uint64_t n, float* output, const float* condition, const float* x,
                               const float* y, const uint4* extents, const uint4* conditionStrides,
                               const uint4* xStrides, const uint4* yStrides) {
    return where(n, output, condition, x, y, extents, conditionStrides, xStrides, yStrides);
}
cudaError_t launchWhereForward(uint64_t n, __half* output, const __half* condition, const __half* x,
                               const __half* y, const uint4* extents, const uint4* conditionStrides,
                               const uint4* xStrides, const uint4* yStrides) {
    return where(n, output, condition, x, y, extents, conditionStrides, xStrides, yStrides);
}

// The name is pasted into both the launcher and the operation type, so an entry called Foo would
// define two overloads of launchEltwiseFooForward that use FooOp. The type has to exist under
// exactly that name.
#define NODRA_CUDA_ELTWISE_HOST(Name)                                                        \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, float* output, const float* a,      \
                                             const float* b, const uint3* extents,           \
                                             const uint4* aStrides, const uint4* bStrides) { \
        return eltwise<Name##Op>(n, output, a, b, extents, aStrides, bStrides);              \
    }                                                                                        \
    cudaError_t launchEltwise##Name##Forward(uint64_t n, __half* output, const __half* a,    \
                                             const __half* b, const uint3* extents,          \
                                             const uint4* aStrides, const uint4* bStrides) { \
        return eltwise<Name##Op>(n, output, a, b, extents, aStrides, bStrides);              \
    }
// The operation list calls the macro once per entry, which keeps these definitions in step with
// the list without naming the operations here.
NODRA_CUDA_ELTWISE_OPS(NODRA_CUDA_ELTWISE_HOST)
#undef NODRA_CUDA_ELTWISE_HOST

}  // namespace nodra::dnn::cuda::kernels
