// The transpose group of the CUDA module (ops/transpose.h).
#include "dnn/cuda/ops/transpose.h"

#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// For rank 3 and masks {4, 1, 2}, the axes found are 2, 0 and 1, stored at positions 2, 1 and 0,
// so perm becomes {1, 0, 2, 3}. The caller's perm is written only on success.
bool transposePermutation(const int32_t* masks, int32_t rank, std::array<uint32_t, 4>* perm) {
    // This bound keeps every index into result within its four entries.
    if (rank < 1 || rank > 4) return false;
    std::array<uint32_t, 4> result = {0, 1, 2, 3};
    unsigned seen = 0;
    for (int32_t i = 0; i < rank; ++i) {
        const int32_t mask = masks[i];
        uint32_t axis = 0;
        while (axis < uint32_t(rank) && mask != (1 << axis)) ++axis;
        // The search ends at rank for a mask that is 0, has several bits or names an axis too far
        // out, such as 8 with rank 3. As repeats are refused too, rank accepted entries always
        // form a complete permutation.
        if (axis == uint32_t(rank) || (seen & (1u << axis)) != 0) return false;
        seen |= 1u << axis;
        result[rank - 1 - i] = axis;
    }
    *perm = result;
    return true;
}

// Runs the same check as createTransposeHandle and discards the permutation; the shapes play no
// part.
template <typename T>
bool CudaModule<T>::isTransposeSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                         const int32_t* masks, int32_t maskCount) {
    std::array<uint32_t, 4> perm{};
    return transposePermutation(masks, maskCount, &perm);
}

template <typename T>
DnnHandleRef CudaModule<T>::createTransposeHandle(DnnMemoryRef destination, DnnMemoryRef source,
                                                  const int32_t* masks, int32_t maskCount) {
    std::array<uint32_t, 4> perm{};
    // Bad masks are a logic error here, not the NodraDnnError on which the layer falls back to the
    // CPU.
    if (!transposePermutation(masks, maskCount, &perm))
        throw util::exceptions::NodraInternalLogicError("Unexpected perm value was passed.");
    // The layout must be set before bind, which records it for the comparison in
    // updateTransposeHandle.
    lockMemory(destination)->setLayout(kLayoutNchw);
    auto handle = std::make_shared<TransposeHandle>(perm);
    handle->bind<T>({destination, source});
    return registerHandle(handle);
}

// True only while the handle lives and both memories are the bound ones with unchanged dims, rank
// and layout; otherwise the answer is false, without an exception.
template <typename T>
bool CudaModule<T>::updateTransposeHandle(DnnHandleRef handle, DnnMemoryRef destination,
                                          DnnMemoryRef source) {
    const auto held = lockHandle<TransposeHandle>(handle);
    return held && held->isBoundTo<T>({destination, source});
}

// Unlike softmax there is no in-place form: both memories are locked, and either one having
// expired raises NodraDnnError.
template <typename T>
void CudaModule<T>::runTranspose(DnnHandleRef handle) {
    const auto held = lockHandle<TransposeHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    output->setLayout(kLayoutNchw);
    // The stored permutation counts axes from the innermost in NCHW order, so the input has to be
    // read through its NCHW view, whatever its own layout.
    output->transposeFrom(input->getInLayout(kLayoutNchw), held->perm);
    // Waiting for the stream is limited to profiling, so that a measured time covers the copy
    // itself.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_TRANSPOSE_GROUP(T)                                                             \
    template bool CudaModule<T>::isTransposeSupported(                                            \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const int32_t*, int32_t);           \
    template DnnHandleRef CudaModule<T>::createTransposeHandle(DnnMemoryRef, DnnMemoryRef,        \
                                                               const int32_t*, int32_t);          \
    template bool CudaModule<T>::updateTransposeHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef); \
    template void CudaModule<T>::runTranspose(DnnHandleRef);
// Instantiates the group for both element types, as the definitions above are visible only in this
// source file.
NODRA_CUDA_TRANSPOSE_GROUP(float)
NODRA_CUDA_TRANSPOSE_GROUP(CudaHalf)
#undef NODRA_CUDA_TRANSPOSE_GROUP

}  // namespace nodra::dnn::cuda
