// The DepthToSpace and SpaceToDepth groups of the CUDA module (ops/depth_space.h).
#include "dnn/cuda/ops/depth_space.h"

#include "dnn/cuda/kernels/depth_space.h"
#include "dnn/cuda/ops/gather.h"
#include "dnn/cuda/ops/nchw_run.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Rearranges blocks between channels and spatial positions in both directions through one set of
// shared code. The public members for each direction only choose an order constant or a direction
// flag and pass it on to the common query, creation, update and run. The order and block size live
// in the handle from creation on, while the extents are read from the memories at each run.
// Creation binds the output first and the input second, and the run relies on those positions.
bool fitsDepthSpace(int32_t order, const DimXYZW& output, const DimXYZW& input, int32_t bs) {
    // The upper bound keeps the products below within 64 bits: an extent under 2^31 times 65535
    // squared, which is under 2^32, stays under 2^63.
    if (bs < 1 || bs > 65535 || output.rank != 4 || input.rank != 4) return false;
    // The outermost extent, the batch, takes no part in the rearrangement and must match.
    if (!fitsKernelIndex(output) || !fitsKernelIndex(input) || output.w != input.w) return false;
    // Narrow: the larger tensor's split extents; wide: the smaller one's.
    const DimXYZW& wide = order == kernels::kSpaceToDepth ? input : output;
    // Swapping the roles lets one set of equations serve both directions: narrow is the tensor
    // with many channels and small planes, wide the one with few channels and large planes.
    const DimXYZW& narrow = order == kernels::kSpaceToDepth ? output : input;
    const int64_t b = bs;
    // With block size 2, narrow 1x8x3x5 fits wide 1x2x6x10: 8 = 2*2*2, 6 = 3*2 and 10 = 5*2.
    // Testing by multiplication also refuses extents that do not divide: 9 channels equal wide.z *
    // 4 for no whole wide.z.
    return narrow.z == int64_t(wide.z) * b * b && wide.y == int64_t(narrow.y) * b &&
           wide.x == int64_t(narrow.x) * b;
}

template <typename T>
bool CudaModule<T>::isDepthToSpaceSupported(const DnnShapeDescriptor* output,
                                            const DnnShapeDescriptor* input, int32_t blocksize,
                                            int32_t dcr) {
    // DCR and CRD place the channels differently but have the same extents, so dcr does not change
    // the answer.
    return fitsDepthSpace(dcr ? kernels::kDepthToSpaceDcr : kernels::kDepthToSpaceCrd, output->dims,
                          input->dims, blocksize);
}

template <typename T>
bool CudaModule<T>::isSpaceToDepthSupported(const DnnShapeDescriptor* output,
                                            const DnnShapeDescriptor* input, int32_t blocksize) {
    return fitsDepthSpace(kernels::kSpaceToDepth, output->dims, input->dims, blocksize);
}

// Creation for both directions. The block size is not checked against the shapes here; that is the
// work of the support queries.
template <typename T>
DnnHandleRef CudaModule<T>::createDepthSpaceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                   int32_t order, int32_t blocksize) {
    lockMemory(input);
    lockMemory(output)->setLayout(kLayoutNchw);
    // Gives back an empty reference and registers nothing. The output's layout has already been
    // set to NCHW by then.
    if (blocksize < 1) return {};
    auto handle = std::make_shared<DepthSpaceHandle>(order, blocksize);
    // Output in slot 0, input in slot 1; the update compares in this order and the run reads the
    // input at index 1.
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

template <typename T>
DnnHandleRef CudaModule<T>::createDepthToSpaceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                     int32_t blocksize, int32_t dcr) {
    // Any nonzero dcr selects DCR, the same mapping as in the support query, so both judge the
    // same order.
    return createDepthSpaceHandle(
        output, input, dcr ? kernels::kDepthToSpaceDcr : kernels::kDepthToSpaceCrd, blocksize);
}

template <typename T>
DnnHandleRef CudaModule<T>::createSpaceToDepthHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                     int32_t blocksize) {
    return createDepthSpaceHandle(output, input, kernels::kSpaceToDepth, blocksize);
}

template <typename T>
bool CudaModule<T>::updateDepthSpaceHandle(DnnHandleRef handle, DnnMemoryRef output,
                                           DnnMemoryRef input, bool spaceToDepth) {
    const auto held = lockHandle<DepthSpaceHandle>(handle);
    // Both directions share one handle class, so the memories alone cannot tell them apart; the
    // flag keeps a SpaceToDepth handle from being accepted for DepthToSpace. The block size and
    // the choice of DCR or CRD are not compared and stay as created.
    return held && (held->order == kernels::kSpaceToDepth) == spaceToDepth &&
           held->isBoundTo<T>({output, input});
}

template <typename T>
bool CudaModule<T>::updateDepthToSpaceHandle(DnnHandleRef handle, DnnMemoryRef output,
                                             DnnMemoryRef input) {
    return updateDepthSpaceHandle(handle, output, input, false);
}

template <typename T>
bool CudaModule<T>::updateSpaceToDepthHandle(DnnHandleRef handle, DnnMemoryRef output,
                                             DnnMemoryRef input) {
    return updateDepthSpaceHandle(handle, output, input, true);
}

template <typename T>
void CudaModule<T>::runDepthSpace(DnnHandleRef handle) {
    // The lambda supplies only the kernel launch and returns its status to runNchw. The list it
    // gets is indexed by binding position, hence in[1] for the input.
    runNchw<DepthSpaceHandle>(handle, [](const DepthSpaceHandle& held, CudaMemory<T>& output,
                                         const std::vector<const CudaMemory<T>*>& in) {
        const Dims4 i = in[1]->logicalDims(), o = output.logicalDims();
        // Extents go innermost first, so a 1x8x3x5 tensor is passed as {5, 3, 8, 1}. The structs
        // are locals passed by address and live only for the launch call.
        const uint4 inExtents = {i[0], i[1], i[2], i[3]}, outExtents = {o[0], o[1], o[2], o[3]};
        return kernels::launchDepthSpaceForward(held.order, output.elementCount(),
                                                in[1]->kernelData(), output.kernelData(),
                                                &inExtents, &outExtents, held.blocksize);
    });
}

template <typename T>
void CudaModule<T>::runDepthToSpace(DnnHandleRef handle) {
    // No direction is passed on, because the order stored in the handle decides it.
    runDepthSpace(handle);
}

template <typename T>
void CudaModule<T>::runSpaceToDepth(DnnHandleRef handle) {
    runDepthSpace(handle);
}

// The groups' members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_DEPTH_SPACE_GROUPS(T)                                                          \
    template bool CudaModule<T>::isDepthToSpaceSupported(                                         \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, int32_t);                  \
    template DnnHandleRef CudaModule<T>::createDepthToSpaceHandle(DnnMemoryRef, DnnMemoryRef,     \
                                                                  int32_t, int32_t);              \
    template bool CudaModule<T>::updateDepthToSpaceHandle(DnnHandleRef, DnnMemoryRef,             \
                                                          DnnMemoryRef);                          \
    template void CudaModule<T>::runDepthToSpace(DnnHandleRef);                                   \
    template bool CudaModule<T>::isSpaceToDepthSupported(const DnnShapeDescriptor*,               \
                                                         const DnnShapeDescriptor*, int32_t);     \
    template DnnHandleRef CudaModule<T>::createSpaceToDepthHandle(DnnMemoryRef, DnnMemoryRef,     \
                                                                  int32_t);                       \
    template bool CudaModule<T>::updateSpaceToDepthHandle(DnnHandleRef, DnnMemoryRef,             \
                                                          DnnMemoryRef);                          \
    template void CudaModule<T>::runSpaceToDepth(DnnHandleRef);                                   \
    template DnnHandleRef CudaModule<T>::createDepthSpaceHandle(DnnMemoryRef, DnnMemoryRef,       \
                                                                int32_t, int32_t);                \
    template bool CudaModule<T>::updateDepthSpaceHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef, \
                                                        bool);                                    \
    template void CudaModule<T>::runDepthSpace(DnnHandleRef);
// The shared helpers are instantiated along with the public members, since both are templates
// defined only in this source file. Each element type needs its own line.
NODRA_CUDA_DEPTH_SPACE_GROUPS(float)
NODRA_CUDA_DEPTH_SPACE_GROUPS(CudaHalf)
#undef NODRA_CUDA_DEPTH_SPACE_GROUPS

}  // namespace nodra::dnn::cuda
