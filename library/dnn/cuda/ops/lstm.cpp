// The LSTM group of the CUDA module (ops/lstm.h).
#include "dnn/cuda/ops/lstm.h"

#include "dnn/cuda/kernels/depth_space.h"
#include "dnn/cuda/kernels/transpose.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

namespace {

// Runs LSTM layers on cuDNN's RNN interface, with nearly all the work done at creation:
// descriptors, scratch buffers and a copy of the weights in cuDNN's own weight space. A run then
// only picks pointers and launches. Direction 0 writes straight to the output; direction 1 is a
// forward pass between two sequence reversals; direction 2 goes through a staging buffer and a
// transpose, because cuDNN orders the two directions differently. Since the weights are copied
// once, later changes to their memories do not reach an existing handle.
bool present(const DnnShapeDescriptor* shape) { return shape != nullptr && shape->absent == 0; }

}  // namespace

// Each condition matches something creation or the run relies on: the run dereferences Y
// unconditionally, every sequence is given the full length, and nothing passes peepholes or a clip
// value on to cuDNN. The clip test is exact, so any nonzero value refuses the layer.
bool isLstmSupportedBy(bool hasY, bool hasPeepholes, bool hasSequenceLens, int32_t inputForget,
                       int32_t layout, float clip) {
    return hasY && !hasPeepholes && !hasSequenceLens && inputForget == 0 && layout == 0 &&
           clip == 0.0f;
}

// Lists the copies in source order, with offsets and counts in elements. For one direction, hidden
// 2, input 3 and a bias, the W entries hold 6 elements at 0, 6, 12 and 18, the R entries 4 at 0,
// 4, 8 and 12, and the eight bias entries 2 each at 0 to 14. Without a bias only the eight
// matrices are listed.
std::vector<LstmWeightCopy> lstmWeightCopyPlan(uint32_t directions, uint32_t hidden, uint32_t input,
                                               bool hasBias) {
    std::vector<LstmWeightCopy> plan;
    // The three cursors are not reset per direction, so the second direction continues where the
    // first ended: in the example above at 24 in W and at 16 in both R and B.
    uint64_t w = 0, r = 0, b = 0;
    // Widened so that the products below are formed in 64 bits.
    const uint64_t h = hidden;
    for (uint32_t d = 0; d < directions; ++d) {
        for (int part = 0; part < 2; ++part) {  // W, then R
            for (int g = 0; g < 4; ++g) {
                const int32_t id = kLstmGateOrder[size_t(part * 4 + g)];
                // A reference, so the addition after the push advances the cursor of the matrix in
                // hand.
                uint64_t& offset = part == 0 ? w : r;
                const uint64_t count = h * (part == 0 ? input : h);
                plan.push_back({part == 0 ? LstmWeightCopy::W : LstmWeightCopy::R, offset,
                                int32_t(d), id, false, count});
                offset += count;
                if (hasBias) {
                    // The bias shares the matrix's direction and linear id, as cuDNN returns both
                    // from one query. Its cursor runs on through both parts, so the four biases of
                    // W come before the four of R.
                    plan.push_back({LstmWeightCopy::B, b, int32_t(d), id, true, h});
                    b += h;
                }
            }
        }
    }
    return plan;
}

// Strides of the staged cuDNN output and of Y, innermost axis first: hidden, batch, direction,
// step. cuDNN puts both directions side by side within a batch item, while Y keeps them as
// separate blocks within a step. With hidden 2 and batch 3, the second direction of batch item 1
// at step 0 starts at 4 + 2 = 6 in the source and at 2 + 6 = 8 in Y.
std::array<kernels::TransposeStrides, 2> lstmBidirectionalStrides(uint32_t hidden, uint32_t batch) {
    const uint64_t H = hidden, N = batch;
    return {{{{1, 2 * H, H, 2 * H * N}}, {{1, H, H * N, 2 * H * N}}}};
}

// Also runs when creation stops part way, so each member is tested and whatever was not yet made
// is skipped. The RNN descriptor goes before the dropout descriptor it was set up with.
LstmHandle::~LstmHandle() {
    if (xDesc != 0) api_.cudnnDestroyRNNDataDescriptor(xDesc);
    if (yDesc != 0) api_.cudnnDestroyRNNDataDescriptor(yDesc);
    if (hDesc != 0) api_.cudnnDestroyTensorDescriptor(hDesc);
    if (cDesc != 0) api_.cudnnDestroyTensorDescriptor(cDesc);
    if (rnnDesc != 0) api_.cudnnDestroyRNNDescriptor(rnnDesc);
    if (dropoutDesc != 0) api_.cudnnDestroyDropoutDescriptor(dropoutDesc);
    for (void* buffer : {reversedInput, stagedOutput, devSeqLengths, dropoutStates, weightSpace,
                         workspace, reserveSpace})
        if (buffer != nullptr) api_.free(buffer);
}

// A shape counts as given only when its pointer is not null and its absent flag is 0. The
// direction plays no part in the answer.
template <typename T>
bool CudaModule<T>::isLstmSupported(const DnnShapeDescriptor* y, const DnnShapeDescriptor*,
                                    const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                    const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                    const DnnShapeDescriptor*,
                                    const DnnShapeDescriptor* sequenceLens,
                                    const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                    const DnnShapeDescriptor* p, uint8_t, int32_t,
                                    int32_t inputForget, int32_t layout, float clip) {
    return isLstmSupportedBy(present(y), present(p), present(sequenceLens), inputForget, layout,
                             clip);
}

template <typename T>
DnnHandleRef CudaModule<T>::createLstmHandle(DnnMemoryRef y, DnnMemoryRef yH, DnnMemoryRef yC,
                                             DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef r,
                                             DnnMemoryRef b, DnnMemoryRef initialH,
                                             DnnMemoryRef initialC, int32_t direction) {
    const DeviceScope scope(api_, device_);
    const auto out = lockMemory(y);
    const CudaMemory<T>& xv = lockMemory(x)->getInLayout(kLayoutNchw);
    const CudaMemory<T>& wv = lockMemory(w)->getInLayout(kLayoutNchw);
    const CudaMemory<T>& rv = lockMemory(r)->getInLayout(kLayoutNchw);
    // Locked directly because the bias is optional: an empty reference gives null here, and that
    // selects the no-bias mode and a plan without bias entries.
    const auto bias = std::static_pointer_cast<CudaMemory<T>>(b.lock());
    const CudaMemory<T>* bv = bias ? &bias->getInLayout(kLayoutNchw) : nullptr;
    constexpr size_t element = sizeof(T);

    // The handle owns each object from the moment it is made, as the calls below write straight
    // into its members. An exception then releases them through the destructor.
    auto handle = std::make_shared<LstmHandle>(api_);
    LstmHandle& h = *handle;
    checkCudnnError(api_, api_.cudnnCreateRNNDescriptor(&h.rnnDesc));
    checkCudnnError(api_, api_.cudnnCreateRNNDataDescriptor(&h.xDesc));
    checkCudnnError(api_, api_.cudnnCreateRNNDataDescriptor(&h.yDesc));
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&h.hDesc));
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(&h.cDesc));
    checkCudnnError(api_, api_.cudnnCreateDropoutDescriptor(&h.dropoutDesc));
    h.direction = direction;
    const uint32_t directions = direction == 2 ? 2 : 1;
    // Only a purely reverse layer needs its input flipped; the run takes a non-null buffer as the
    // sign to do so.
    if (direction == 1)
        checkCudaError(api_, api_.malloc(&h.reversedInput, xv.elementCount() * element));
    if (direction == 2) h.dirMode = kCudnnBidirectional;
    // Directions 1 and 2 need a second pass over cuDNN's output, so it cannot be written to Y
    // directly. The buffer has Y's element count.
    if (direction == 1 || direction == 2)
        checkCudaError(api_, api_.malloc(&h.stagedOutput, out->elementCount() * element));
    // Logical dims start with the innermost axis, so X in sequence, batch, input order gives the
    // input size at 0, the batch at 1 and the sequence length at 2.
    const std::array<uint32_t, 4> xd = xv.logicalDims();
    h.batch = xd[1];
    h.inputSize = xd[0];
    h.seqLength = xd[2];
    // W stacks the matrices of four gates along its rows: 512 rows mean a hidden size of 128.
    h.hiddenSize = wv.logicalDims()[1] / 4;

    size_t statesBytes = 0;
    checkCudnnError(api_, api_.cudnnDropoutGetStatesSize(cudnn_.get(), &statesBytes));
    if (statesBytes != 0) checkCudaError(api_, api_.malloc(&h.dropoutStates, statesBytes));
    // cuDNN's RNN setup takes a dropout descriptor, so one is made with probability 0, which drops
    // nothing.
    checkCudnnError(api_, api_.cudnnSetDropoutDescriptor(h.dropoutDesc, cudnn_.get(), 0.0f,
                                                         h.dropoutStates, statesBytes, 1));
    // The double bias mode gives each gate one bias for W and one for R, matching the plan's eight
    // per direction. Passing the hidden size again as the projection size means no projection, and
    // padded IO goes with the unpacked sequence layout used below.
    checkCudnnError(
        api_, api_.cudnnSetRNNDescriptor_v8(h.rnnDesc, kCudnnRnnAlgoStandard, kCudnnLstm,
                                            bv ? kCudnnRnnDoubleBias : kCudnnRnnNoBias, h.dirMode,
                                            kCudnnLinearInput, kDataType, kDataType,
                                            kDataType == 2 ? kCudnnTensorOpMath : kCudnnDefaultMath,
                                            int(h.inputSize), int(h.hiddenSize), int(h.hiddenSize),
                                            1, h.dropoutDesc, kCudnnRnnPaddedIoEnabled));

    // Every batch item gets the full length: batch 3 and sequence length 5 give 5, 5, 5. The host
    // copy serves the descriptors, the device copy the forward call and the reversal kernels.
    const std::vector<int> lengths(h.batch, int(h.seqLength));
    checkCudaError(api_, api_.malloc(&h.devSeqLengths, size_t(h.batch) * sizeof(int)));
    checkCudaError(api_, api_.memcpyAsync(h.devSeqLengths, lengths.data(),
                                          lengths.size() * sizeof(int), kCudaMemcpyHostToDevice));
    // The padding value has nothing to fill, as no sequence is shorter than the maximum.
    const float fill = 0.0f;
    checkCudnnError(api_, api_.cudnnSetRNNDataDescriptor(h.xDesc, kDataType,
                                                         kCudnnRnnDataLayoutSeqMajorUnpacked,
                                                         int(h.seqLength), int(h.batch),
                                                         int(h.inputSize), lengths.data(), &fill));
    // The last extent covers both directions of a bidirectional layer, which cuDNN joins along the
    // hidden axis.
    checkCudnnError(api_,
                    api_.cudnnSetRNNDataDescriptor(
                        h.yDesc, kDataType, kCudnnRnnDataLayoutSeqMajorUnpacked, int(h.seqLength),
                        int(h.batch), int(h.hiddenSize * directions), lengths.data(), &fill));
    // Outermost first and densely packed: batch 3 and hidden 4 give the strides 12, 4, 1. Both
    // states share the shape because there is no projection.
    const int stateDims[3] = {int(directions), int(h.batch), int(h.hiddenSize)};
    const int stateStrides[3] = {int(h.batch * h.hiddenSize), int(h.hiddenSize), 1};
    for (const LibraryObject state : {h.hDesc, h.cDesc})
        checkCudnnError(
            api_, api_.cudnnSetTensorNdDescriptor(state, kDataType, 3, stateDims, stateStrides));
    // Comes after the RNN and input descriptors are set, since the sizes depend on both.
    checkCudnnError(api_,
                    api_.cudnnGetRNNTempSpaceSizes(cudnn_.get(), h.rnnDesc, kCudnnFwdModeInference,
                                                   h.xDesc, &h.workspaceSize, &h.reserveSpaceSize));
    // A size of 0 leaves the pointer null, and the run passes that pair on as it is.
    if (h.workspaceSize != 0) checkCudaError(api_, api_.malloc(&h.workspace, h.workspaceSize));
    if (h.reserveSpaceSize != 0)
        checkCudaError(api_, api_.malloc(&h.reserveSpace, h.reserveSpaceSize));
    checkCudnnError(api_,
                    api_.cudnnGetRNNWeightSpaceSize(cudnn_.get(), h.rnnDesc, &h.weightSpaceSize));
    checkCudaError(api_, api_.malloc(&h.weightSpace, h.weightSpaceSize));
    // Zeroes the whole space first, so that any bytes the copies below do not cover have a defined
    // value.
    checkCudaError(api_, api_.memsetAsync(h.weightSpace, 0, h.weightSpaceSize));

    // The weight copy: each plan entry's matrix or bias as cuDNN places it, whose
    // element count must be the plan's.
    LibraryHandle matrixDesc(api_, &DeviceApi::cudnnDestroyTensorDescriptor);
    LibraryHandle biasDesc(api_, &DeviceApi::cudnnDestroyTensorDescriptor);
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(matrixDesc.out()));
    checkCudnnError(api_, api_.cudnnCreateTensorDescriptor(biasDesc.out()));
    // Indexed by the plan entry's source. The bias slot may be null, but then the plan has no
    // entry that reads it.
    const CudaMemory<T>* sources[3] = {&wv, &rv, bv};
    for (const LstmWeightCopy& copy :
         lstmWeightCopyPlan(directions, h.hiddenSize, h.inputSize, bv != nullptr)) {
        // Reset for each entry, so an address cuDNN does not supply is caught by the null test
        // below rather than carried over from the previous entry.
        void* matrix = nullptr;
        void* biasAddress = nullptr;
        checkCudnnError(
            api_, api_.cudnnGetRNNWeightParams(
                      cudnn_.get(), h.rnnDesc, copy.pseudoLayer, h.weightSpaceSize, h.weightSpace,
                      copy.linearId, matrixDesc.get(), &matrix, biasDesc.get(), &biasAddress));
        int dataType = 0, dims = 0;
        // Starting from zero makes a descriptor with fewer than three dims yield a count of 0,
        // which the check below rejects for a non-empty entry.
        std::array<int, 3> extents{}, strides{};
        checkCudnnError(api_, api_.cudnnGetTensorNdDescriptor(
                                  copy.bias ? biasDesc.get() : matrixDesc.get(), 3, &dataType,
                                  &dims, extents.data(), strides.data()));
        const uint64_t count = uint64_t(extents[0]) * extents[1] * extents[2];
        void* const target = copy.bias ? biasAddress : matrix;
        const CudaMemory<T>& source = *sources[copy.source];
        // Guards both ends of the copy. With hidden 2 and input 3, cuDNN must report 6 elements
        // for a W matrix, and the last one of a single direction, at offset 18, needs a source of
        // at least 24.
        if (count != copy.count || target == nullptr || copy.offset + count > source.elementCount())
            throw util::exceptions::NodraDnnError("Cuda error. Unexpected LSTM weight layout.");
        checkCudaError(api_, api_.memcpyAsync(target, source.device() + copy.offset,
                                              count * element, kCudaMemcpyDeviceToDevice));
    }
    // W, R and B are left out because their contents now live in the weight space. The run reads
    // the others by position: outputs 0 to 2, X 3, initial states 4 and 5.
    handle->bind<T>({y, yH, yC, x, initialH, initialC});
    return registerHandle(handle);
}

// The three unnamed memories are the weights, which are not compared. A true result therefore says
// nothing about changed weights; those need a new handle.
template <typename T>
bool CudaModule<T>::updateLstmHandle(DnnHandleRef handle, DnnMemoryRef y, DnnMemoryRef yH,
                                     DnnMemoryRef yC, DnnMemoryRef x, DnnMemoryRef, DnnMemoryRef,
                                     DnnMemoryRef, DnnMemoryRef initialH, DnnMemoryRef initialC) {
    const auto held = lockHandle<LstmHandle>(handle);
    return held && held->isBoundTo<T>({y, yH, yC, x, initialH, initialC});
}

template <typename T>
void CudaModule<T>::runLstm(DnnHandleRef handle) {
    const auto held = lockHandle<LstmHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const LstmHandle& h = *held;
    using E = KernelElement<T>;
    // The final states are optional; a missing one keeps a null pointer, and cuDNN then does not
    // return it.
    std::shared_ptr<CudaMemory<T>> outputs[3];
    E* data[3] = {};
    for (size_t i = 0; i < 3; ++i) {
        outputs[i] = held->lockBound<T>(i);
        if (!outputs[i]) continue;
        outputs[i]->setLayout(kLayoutNchw);
        data[i] = outputs[i]->kernelData();
    }
    const DeviceScope scope(api_, device_);
    const CudaMemory<T>& x = held->lockBound<T>(3)->getInLayout(kLayoutNchw);
    // A missing initial state stays null, which cuDNN treats as zeros.
    const E* states[2] = {};
    for (size_t i = 0; i < 2; ++i)
        if (const auto state = held->lockBound<T>(4 + i))
            states[i] = state->getInLayout(kLayoutNchw).kernelData();
    const auto* lengths = static_cast<const int32_t*>(h.devSeqLengths);
    E* const reversed = static_cast<E*>(h.reversedInput);
    E* const staged = static_cast<E*>(h.stagedOutput);
    // Turns each sequence round in time, so that cuDNN's forward pass reads the last step first:
    // with length 5, step 0 takes the input's step 4.
    if (reversed != nullptr)
        checkCudaError(
            api_, kernels::launchReverseBySequenceForward(
                      reversed, x.kernelData(), x.elementCount(), lengths, h.batch, h.inputSize));
    // The detour buffers have the same shapes as X and the output, so the same descriptors serve
    // either choice. The states bypass the staging buffer, since they have no time axis to reverse
    // and already keep the directions outermost.
    checkCudnnError(api_, api_.cudnnRNNForward(
                              cudnn_.get(), h.rnnDesc, kCudnnFwdModeInference, lengths, h.xDesc,
                              reversed != nullptr ? reversed : x.kernelData(), h.yDesc,
                              staged != nullptr ? staged : data[0], h.hDesc, states[0], data[1],
                              h.cDesc, states[1], data[2], h.weightSpaceSize, h.weightSpace,
                              h.workspaceSize, h.workspace, h.reserveSpaceSize, h.reserveSpace));
    const uint64_t count = outputs[0]->elementCount();
    // The staged output is in processing order; a second reversal lines its steps up with those of
    // X. The row width is now the hidden size, not the input size.
    if (h.direction == 1)
        checkCudaError(api_, kernels::launchReverseBySequenceForward(
                                 data[0], staged, count, lengths, h.batch, h.hiddenSize));
    // Moves the direction axis outside the batch axis; the element count does not change.
    if (h.direction == 2) {
        const auto strides = lstmBidirectionalStrides(h.hiddenSize, h.batch);
        checkCudaError(
            api_, kernels::launchTransposeForward(count, staged, data[0], strides[0], strides[1]));
    }
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    // Absent final states are skipped, as they were when the pointers were collected.
    for (const auto& output : outputs)
        if (output) output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_LSTM_GROUP(T)                                                                  \
    template bool CudaModule<T>::isLstmSupported(                                                 \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, uint8_t, int32_t, int32_t, int32_t, \
        float);                                                                                   \
    template DnnHandleRef CudaModule<T>::createLstmHandle(                                        \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,       \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t);                                       \
    template bool CudaModule<T>::updateLstmHandle(                                                \
        DnnHandleRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,       \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef);                                  \
    template void CudaModule<T>::runLstm(DnnHandleRef);
// Emits the group for both element types; a member's signature must stay the same here as in its
// definition above.
NODRA_CUDA_LSTM_GROUP(float)
NODRA_CUDA_LSTM_GROUP(CudaHalf)
#undef NODRA_CUDA_LSTM_GROUP

}  // namespace nodra::dnn::cuda
