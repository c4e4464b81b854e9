// The Reduce group of the CUDA module (ops/reduce.h).
#include "dnn/cuda/ops/reduce.h"

#include "dnn/cuda/kernels/reduce_arg.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

namespace {

// cuDNN computes every reduction in float (CUDNN_DATA_FLOAT).
constexpr int kComputeFloat = 0;

// Tells whether a mask names exactly one of the four axes: 4 passes, while 0, 6 (two axes) and 16
// do not. The arg reductions depend on it, since their geometry has room for one reduced axis.
bool isSingleAxis(uint32_t bit) { return bit == 1 || bit == 2 || bit == 4 || bit == 8; }

}  // namespace

// Gives the cuDNN reduction of a mode, an elementwise operation that goes with it (-1 for none),
// and whether that operation stands in for the reduction when no axis shrinks (norm). The arg
// modes have no plan and end in the exception like any unknown mode.
ReducePlan reducePlan(int32_t operation) {
    switch (operation) {
        case 0:
            return {kCudnnReduceMin, -1, false};
        case 1:
            return {kCudnnReduceMax, -1, false};
        case 2:
            return {kCudnnReduceAvg, -1, false};
        case 3:
            return {kCudnnReduceMul, -1, false};
        case 4:
            return {kCudnnReduceAdd, -1, false};
        // Sum of squares is the L2 norm multiplied by itself afterwards: 3 and 4 reduce to 5, then
        // 5 * 5 = 25.
        case 5:
            return {kCudnnReduceNorm2, kCudnnOpTensorMul, false};
        case 6:
            // The maximum serves only when nothing is reduced. The L1 or L2 norm of a single
            // element is its absolute value, which runReduce computes as max(x, -x).
            return {kCudnnReduceNorm1, kCudnnOpTensorMax, true};
        case 7:
            return {kCudnnReduceNorm2, kCudnnOpTensorMax, true};
        default:
            throw util::exceptions::NodraUnsupportedDnnLayer("Reduce Layer",
                                                             "Unsupported reduce mode");
    }
}

// Bit k of the mask belongs to dims[k], in the order W, H, C, N. Dims {5, 4, 3, 2} with mask 6
// become {5, 1, 1, 2}: reduced axes stay, with extent 1.
std::array<uint32_t, 4> reducedDims(std::array<uint32_t, 4> dims, uint32_t axisMask) {
    for (uint32_t k = 0; k < 4; ++k)
        if ((axisMask >> k) & 1u) dims[k] = 1;
    return dims;
}

// Folds the four axes into three around the reduced one: those stored inside it, the axis itself,
// and those outside it.
ReduceArgGeometry reduceArgGeometry(const std::array<uint32_t, 4>& dims, uint32_t axisBit) {
    // Any value other than 2, 4 or 8 falls to axis 0, so the caller has to check the bit first, as
    // createReduceArgHandle does.
    const uint32_t axis = axisBit == 2 ? 1 : axisBit == 4 ? 2 : axisBit == 8 ? 3 : 0;
    uint32_t inner = 1, outer = 1;
    for (uint32_t k = 0; k < axis; ++k) inner *= dims[k];
    for (uint32_t k = axis + 1; k < 4; ++k) outer *= dims[k];
    const uint32_t extent = dims[axis];
    // For dims {5, 4, 3, 2} and bit 4 (C), inner is 20, outer is 2 and the extent is 3. The result
    // is extents {20, 1, 2}, strides {1, 20, 60} and extent 3: neighbours along C lie 20 elements
    // apart, and the next outer block starts 60 further on.
    return {{inner, 1, outer}, {1, inner, inner * extent}, extent};
}

// Several members are optional: the elementwise descriptor exists only for plans that have such an
// operation, and the workspace only when cuDNN asked for one. The tests also cover a handle whose
// creation stopped early.
ReduceHandle::~ReduceHandle() {
    if (opTensorDescriptor != 0) api_.cudnnDestroyOpTensorDescriptor(opTensorDescriptor);
    if (workspace != nullptr) api_.free(workspace);
    if (reduceDescriptor != 0) api_.cudnnDestroyReduceTensorDescriptor(reduceDescriptor);
    if (outputDescriptor != 0) api_.cudnnDestroyTensorDescriptor(outputDescriptor);
    if (inputDescriptor != 0) api_.cudnnDestroyTensorDescriptor(inputDescriptor);
}

// Modes 0 to 9 (LogSum and LogSumExp, 10 and 11, are refused) over axes of the four
// of the record; the arg forms along exactly one axis.
template <typename T>
bool CudaModule<T>::isReduceSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                      int32_t operation, bool, uint32_t axisMask) {
    // The arg modes are judged first, because the range below admits only modes 0 to 7, the ones
    // reducePlan knows.
    if (operation == kReduceArgMin || operation == kReduceArgMax) return isSingleAxis(axisMask);
    return operation >= 0 && operation < 8 && axisMask != 0 && axisMask < 16;
}

// Everything that depends on the shape is settled here: the plan, NCHW descriptors, workspace and
// elementwise step. runReduce only reads the handle, so a change of shape calls for a new one.
template <typename T>
DnnHandleRef CudaModule<T>::createReduceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                               int32_t operation, bool, uint32_t axisMask) {
    // An unsupported mode throws here, before the output is relabelled or any cuDNN object is
    // made.
    auto handle = std::make_shared<ReduceHandle>(api_, reducePlan(operation));
    const auto out = lockMemory(output);
    const auto in = lockMemory(input);
    out->setLayout(kLayoutNchw);
    const std::array<uint32_t, 4> inDims = in->logicalDims();
    // The output shape is derived from the input and the mask, not read from the output memory,
    // whose element count therefore has to agree with it.
    const std::array<uint32_t, 4> outDims = reducedDims(inDims, axisMask);
    // True when each masked axis already has extent 1, as with dims {5, 1, 3, 2} and mask 2. The
    // run then copies or takes absolute values instead of calling the reduction.
    handle->nothingReduced = inDims == outDims;
    // The dims run from W to N while cuDNN takes N, C, H, W, hence the reversed indices: {5, 4, 3,
    // 2} is passed as 2, 3, 4, 5.
    const auto describe = [&](LibraryObject* descriptor, const std::array<uint32_t, 4>& d) {
        checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(descriptor));
        checkCudnnError(
            api_, api_.cudnnSetTensor4dDescriptor(*descriptor, kLayoutNchw, kDataType, int(d[3]),
                                                  int(d[2]), int(d[1]), int(d[0])));
    };
    describe(&handle->outputDescriptor, outDims);
    describe(&handle->inputDescriptor, inDims);
    checkCudnnError(api_, api_.cudnnCreateReduceTensorDescriptor(&handle->reduceDescriptor));
    checkCudnnError(api_, api_.cudnnSetReduceTensorDescriptor(
                              handle->reduceDescriptor, handle->plan.reduceOperation, kComputeFloat,
                              kCudnnNotPropagateNan, kCudnnReduceNoIndices, kCudnn32BitIndices));
    // The size depends on the reduction and on both shapes, so all three descriptors must be
    // filled before the query.
    checkCudnnError(api_, api_.cudnnGetReductionWorkspaceSize(
                              cudnn_.get(), handle->reduceDescriptor, handle->inputDescriptor,
                              handle->outputDescriptor, &handle->workspaceBytes));
    // With a size of zero the workspace stays null, and the run passes null and 0 on to cuDNN.
    if (handle->workspaceBytes != 0) {
        const DeviceScope scope(api_, device_);
        checkCudaError(api_, api_.malloc(&handle->workspace, handle->workspaceBytes));
    }
    if (handle->plan.opTensorOperation >= 0) {
        checkCudnnError(api_, api_.cudnnCreateOpTensorDescriptor(&handle->opTensorDescriptor));
        checkCudnnError(api_, api_.cudnnSetOpTensorDescriptor(
                                  handle->opTensorDescriptor, handle->plan.opTensorOperation,
                                  kComputeFloat, kCudnnNotPropagateNan));
    }
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

// Arg reductions run on the module's own kernels, so this handle holds only the geometry and the
// tie rule and needs no descriptors or workspace.
template <typename T>
DnnHandleRef CudaModule<T>::createReduceArgHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                  int32_t operation, uint32_t axisBit, bool,
                                                  bool selectLastIndex) {
    // The check is repeated here because reduceArgGeometry would silently take a mask of several
    // bits for axis W.
    if ((operation != kReduceArgMin && operation != kReduceArgMax) || !isSingleAxis(axisBit))
        throw util::exceptions::NodraUnsupportedDnnLayer("Reduce Layer", "Unsupported reduce mode");
    const auto in = lockMemory(input);
    lockMemory(output)->setLayout(kLayoutNchw);  // as the runs leave it
    const ReduceArgGeometry geometry = reduceArgGeometry(in->logicalDims(), axisBit);
    auto handle = std::make_shared<ReduceArgHandle>(operation, selectLastIndex, geometry);
    handle->bind<T>({output, input});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateReduceHandle(DnnHandleRef handle, DnnMemoryRef output,
                                       DnnMemoryRef input) {
    // Locking as the base type lets one update serve both kinds of handle, those of
    // createReduceHandle and of createReduceArgHandle.
    const auto held = lockHandle<Handle>(handle);
    return held && held->isBoundTo<T>({output, input});
}

template <typename T>
void CudaModule<T>::runReduce(DnnHandleRef handle) {
    const auto held = lockHandle<Handle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto input = held->lockBound<T>(1);
    const DeviceScope scope(api_, device_);
    output->setLayout(kLayoutNchw);
    // The descriptors and the arg strides were both computed for NCHW, so an input held in the
    // other layout has to be read through an NCHW view.
    const CudaMemory<T>& source = input->getInLayout(kLayoutNchw);
    // The dynamic type of the handle chooses the path: arg kernels here, cuDNN below. The
    // reference cast in the other branch throws std::bad_cast for a handle of any other type.
    if (const auto* arg = dynamic_cast<const ReduceArgHandle*>(held.get())) {
        const ReduceArgGeometry& g = arg->geometry;
        const int status = arg->operation == kReduceArgMax
                               ? kernels::launchReduceArgMaxForward(
                                     output->kernelData(), source.kernelData(), &g.extents,
                                     &g.strides, g.extent, arg->selectLast)
                               : kernels::launchReduceArgMinForward(
                                     output->kernelData(), source.kernelData(), &g.extents,
                                     &g.strides, g.extent, arg->selectLast);
        checkCudaError(api_, status);
    } else {
        const auto& reduce = dynamic_cast<const ReduceHandle&>(*held);
        const float one = 1.0f, zero = 0.0f, minusOne = -1.0f;
        void* y = output->device();
        const void* x = source.device();
        if (reduce.nothingReduced) {
            if (reduce.plan.norm) {
                // Computes max(1 * x, -1 * x), the absolute value, from the same input given
                // twice: -3 yields max(-3, 3) = 3.
                checkCudnnError(api_, api_.cudnnOpTensor(cudnn_.get(), reduce.opTensorDescriptor,
                                                         &one, reduce.inputDescriptor, x, &minusOne,
                                                         reduce.inputDescriptor, x, &zero,
                                                         reduce.outputDescriptor, y));
            } else {
                // Input and output have the same shape and order here, so a plain device copy
                // gives the result of a minimum, maximum, average, product or sum over one
                // element.
                checkCudaError(api_, api_.memcpyAsync(y, x, source.elementCount() * sizeof(T),
                                                      kCudaMemcpyDeviceToDevice));
            }
        } else {
            checkCudnnError(api_, api_.cudnnReduceTensor(cudnn_.get(), reduce.reduceDescriptor,
                                                         reduce.workspace, reduce.workspaceBytes,
                                                         &one, reduce.inputDescriptor, x, &zero,
                                                         reduce.outputDescriptor, y));
        }
        // Only the sum of squares gets here; the norm plans own a descriptor too but must not use
        // it after a reduction. The squaring works in place on y and has to follow the step above,
        // whether that was a reduction or a copy: a copied -3 becomes 9.
        if (reduce.opTensorDescriptor != 0 && !reduce.plan.norm) {
            checkCudnnError(
                api_, api_.cudnnOpTensor(cudnn_.get(), reduce.opTensorDescriptor, &one,
                                         reduce.outputDescriptor, y, &one, reduce.outputDescriptor,
                                         y, &zero, reduce.outputDescriptor, y));
        }
    }
    // Outside profile mode the method returns while the queued work may still be running.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_REDUCE_GROUP(T)                                                               \
    template bool CudaModule<T>::isReduceSupported(                                              \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, bool, uint32_t);          \
    template DnnHandleRef CudaModule<T>::createReduceHandle(DnnMemoryRef, DnnMemoryRef, int32_t, \
                                                            bool, uint32_t);                     \
    template DnnHandleRef CudaModule<T>::createReduceArgHandle(DnnMemoryRef, DnnMemoryRef,       \
                                                               int32_t, uint32_t, bool, bool);   \
    template bool CudaModule<T>::updateReduceHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef);   \
    template void CudaModule<T>::runReduce(DnnHandleRef);
// Instantiates the group for both element types; a member left out of the macro would fail to link
// from other sources.
NODRA_CUDA_REDUCE_GROUP(float)
NODRA_CUDA_REDUCE_GROUP(CudaHalf)
#undef NODRA_CUDA_REDUCE_GROUP

}  // namespace nodra::dnn::cuda
