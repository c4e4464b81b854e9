// The module slots of activations, Eltwise, Cast, Where, pooling, batch
// normalization, Scale, Softmax, Concat, Split, Transpose, Slice, Expand, Gather and
// GatherND, the reductions, layer, instance, root-mean-square, Lp and mean-variance
// normalization, random numbers: each forwards to its operator file. describeHandle
// names the route of a reduce, convolution, data-movement, attention or product handle.
#include <algorithm>
#include <string>
#include <utility>

#include "dnn/vulkan/ops/activation.h"
#include "dnn/vulkan/ops/attention.h"
#include "dnn/vulkan/ops/axis_norm.h"
#include "dnn/vulkan/ops/channel_affine.h"
#include "dnn/vulkan/ops/concat.h"
#include "dnn/vulkan/ops/convolution.h"
#include "dnn/vulkan/ops/data_movement.h"
#include "dnn/vulkan/ops/eltwise.h"
#include "dnn/vulkan/ops/gather.h"
#include "dnn/vulkan/ops/gemm.h"
#include "dnn/vulkan/ops/layer_norm.h"
#include "dnn/vulkan/ops/pooling.h"
#include "dnn/vulkan/ops/random.h"
#include "dnn/vulkan/ops/reduce.h"
#include "dnn/vulkan/ops/rms_norm.h"
#include "dnn/vulkan/ops/select.h"
#include "dnn/vulkan/ops/softmax.h"
#include "dnn/vulkan/runtime/module.h"

namespace nodra::dnn::vulkan {

namespace {

// Both pooling slots build their window through this helper, so the window that isPoolingSupported
// judges is built exactly as the one createPoolingHandle records. The padding is copied into the
// struct, so nothing in the result points at the caller's arrays. With padsH holding 1 and 2 and
// padsW null, the result has padsH {1, 2} and padsW {0, 0}.
PoolingWindow poolingWindowOf(int32_t mode, int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                              const int32_t* padsW, int32_t strideH, int32_t strideW,
                              bool countIncludePad) {
    // The initializer is positional, and several neighbouring fields are plain integers, so
    // changing the field order of PoolingWindow would still compile while mixing up kernel and
    // stride. Padding starts at zero, which is the value a null pointer leaves in place.
    PoolingWindow window{mode, kernelH, kernelW, {0, 0}, {0, 0}, strideH, strideW, countIncludePad};
    // The comma joins both assignments into one statement, so the null test guards the second read
    // as well as the first. A non-null array must hold at least two entries. Height and width are
    // tested separately, so one may be null without the other.
    if (padsH != nullptr) window.padsH[0] = padsH[0], window.padsH[1] = padsH[1];
    if (padsW != nullptr) window.padsW[0] = padsW[0], window.padsW[1] = padsW[1];
    return window;
}

}  // namespace

// The probes run in a fixed order and the first one that claims the handle decides the name. The
// handle is passed on without a move because later probes still need it. An empty string from a
// probe means "not mine", so a new probe placed in this chain has to keep that convention.
template <typename T>
std::string VulkanModule<T>::describeHandle(DnnHandleRef handle) {
    // Reduce handles are recognised by a yes or no test and get a fixed name, unlike the routes
    // below, which supply their own text.
    if (isVulkanReduceHandle<T>(handle)) return "reduce";
    std::string path = describeConvolutionHandle<T>(handle);
    if (path.empty()) path = vulkanDataMovementPath<T>(handle);
    if (path.empty()) path = vulkanAttentionPath<T>(handle);
    // The product probe comes last and its result is returned unchecked. An empty string can
    // therefore only leave this method from here, when none of the earlier probes gave a name.
    return path.empty() ? vulkanGemmPath<T>(handle) : path;
}

// Tries to point an existing activation handle at other memories, so that the caller need not
// create a new one. Each early return happens before the handle is changed, so after such a false
// the old binding still stands. The final decision belongs to rebindIfCompatible.
template <typename T>
bool VulkanModule<T>::rebindActivationHandle(DnnHandleRef handle, DnnMemoryRef output,
                                             DnnMemoryRef input, DnnActivationArgsRef args) {
    // The lock gives null when the handle has expired, and casting null stays null, so one test
    // covers it. The static cast does not check the type: the handle must really be a Handle of
    // this T. Holding the shared pointer keeps the object alive for the rest of the call.
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    if (!held) return false;
    // This cast is checked at run time, so a handle without an update context and one whose
    // context belongs to another kind of operator both give null here and are refused.
    const auto recorded =
        std::dynamic_pointer_cast<ActivationHandleUpdatMemoryContext>(held->updateContext);
    if (!recorded) return false;
    // The locked pointer keeps the argument object alive while the slope, minimum and maximum are
    // read from it below. An expired reference gives null and is refused before the type is read.
    // The type must equal the recorded one, so a handle made for one activation is not rebound for
    // another.
    const auto activation = std::static_pointer_cast<ActivationArgs>(args.lock());
    if (!activation || activation->getActivationType() != recorded->activationType) return false;
    // The list is positional: output, input, then any parameter buffers. A parameterized Relu
    // hands over three entries and a Clip four, while an activation that is neither of these hands
    // over two. The parameters move into the list, so output and input must not be read
    // afterwards.
    std::vector<DnnMemoryRef> memories = {std::move(output), std::move(input)};
    // The extra buffers are found from the class of the argument object, not from the activation
    // type value. An activation that gains a tensor parameter needs a branch of its own here, or
    // that buffer would be left out of the list.
    if (const auto* prelu = dynamic_cast<const ParameterizedReluArgs*>(activation.get()))
        memories.push_back(prelu->slope);
    // Minimum and maximum are both added without testing whether they are set. An unset minimum
    // thus keeps its place as the third entry, and the maximum stays fourth instead of sliding
    // forward.
    if (const auto* clip = dynamic_cast<const ClipArgs*>(activation.get())) {
        memories.push_back(clip->min);
        memories.push_back(clip->max);
    }
    return held->rebindIfCompatible(memories);
}

// The input descriptor is unnamed and plays no part: the answer rests on the module, the output
// shape and the arguments. The output pointer is handed on as it came, without a null test in this
// slot.
template <typename T>
bool VulkanModule<T>::isActivationSupported(const DnnShapeDescriptor* output,
                                            const DnnShapeDescriptor*, DnnActivationArgsRef args) {
    return isVulkanActivationSupported(*this, output, std::move(args));
}

// The references are taken by value and moved into the operator's factory, so they are spent after
// the call. The other create slots treat single memories in the same way, while the memory lists
// of Eltwise, Concat and Split travel as a pointer with a count.
template <typename T>
DnnHandleRef VulkanModule<T>::createActivationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                     DnnActivationArgsRef args) {
    return createVulkanActivationHandle(*this, std::move(output), std::move(input),
                                        std::move(args));
}

// Unlike most support checks here, this one passes plain device numbers instead of the module: the
// bytes one storage-buffer window can cover, the offset alignment and the element size. That size
// is sizeof(T), 4 bytes for float and 2 for unsigned short on the usual platforms, so the same
// shape can get a different answer per instantiation. The output pointer must not be null, as it
// is dereferenced.
template <typename T>
bool VulkanModule<T>::isEltwiseSupported(const DnnShapeDescriptor* output, uint32_t inputCount,
                                         const DnnShapeDescriptor* inputs, int32_t operation) {
    return isVulkanEltwiseSupported(
        context_.storageWindowBytes(),
        context_.properties.properties.limits.minStorageBufferOffsetAlignment, sizeof(T), *output,
        inputCount, inputs, operation);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createEltwiseHandle(DnnMemoryRef output, uint32_t inputCount,
                                                  const DnnMemoryRef* inputs, int32_t operation) {
    return createVulkanEltwiseHandle(*this, std::move(output), inputCount, inputs, operation);
}

// The answer depends on the target type, the output's element count and two device limits. The
// input descriptor is not read, and an empty output is refused. The output pointer must not be
// null.
template <typename T>
bool VulkanModule<T>::isCastSupported(const DnnShapeDescriptor* output,
                                      const DnnShapeDescriptor* input, int32_t targetType) {
    // Any size: a tensor past one storage-buffer window is split into chunks.
    const DimXYZW& d = output->dims;
    // Vulkan wants a storage-buffer offset to be a multiple of the minimum alignment, so a binding
    // for a chunk may have to begin up to one alignment step before its first element. A window
    // larger than that step still has room for data. With an alignment of 256 bytes, a window of
    // 256 is refused and one of 512 passes.
    return isVulkanCastSupported(targetType) && d.count > 0 &&
           context_.storageWindowBytes() >
               context_.properties.properties.limits.minStorageBufferOffsetAlignment;
}

template <typename T>
DnnHandleRef VulkanModule<T>::createCastHandle(DnnMemoryRef output, DnnMemoryRef input,
                                               int32_t targetType) {
    return createVulkanCastHandle(*this, std::move(output), std::move(input), targetType);
}

// The whole check is made here rather than in the operator's own support function. The condition
// is held to the same rules as the two value operands. All four pointers must be valid, because
// they are dereferenced without a test.
template <typename T>
bool VulkanModule<T>::isWhereSupported(const DnnShapeDescriptor* output,
                                       const DnnShapeDescriptor* condition,
                                       const DnnShapeDescriptor* x, const DnnShapeDescriptor* y) {
    // Every input's extents equal the output's or are 1, and everything fits one buffer.
    const DimXYZW& d = output->dims;
    // An empty output is refused, in contrast to isSliceSupported, which can accept one.
    if (d.count <= 0) return false;
    // The output is the yardstick for each operand in turn. The operands are not compared with one
    // another, so they may broadcast along different axes.
    for (const DnnShapeDescriptor* operand : {condition, x, y}) {
        const DimXYZW& s = operand->dims;
        // A non-zero absent field means that the tensor was not supplied. All three operands are
        // required, so this is refused before the extents are looked at.
        if (operand->absent != 0 || s.count <= 0) return false;
        // Each axis is judged on its own. For an output with x = 8 and y = 4, an operand with x =
        // 1 and y = 4 passes and is repeated along x, while one with x = 2 is refused although 2
        // divides 8. Where the output extent is 1, the operand's must be 1 too.
        if ((s.x != d.x && s.x != 1) || (s.y != d.y && s.y != 1) || (s.z != d.z && s.z != 1) ||
            (s.w != d.w && s.w != 1))
            return false;
    }
    // All four tensors go into one call, so a single one that is too large refuses the operation.
    // This is the upper size limit that isCastSupported does not have.
    return fitsStorageBufferRange({output, condition, x, y});
}

template <typename T>
DnnHandleRef VulkanModule<T>::createWhereHandle(DnnMemoryRef output, DnnMemoryRef condition,
                                                DnnMemoryRef x, DnnMemoryRef y) {
    return createVulkanWhereHandle(*this, std::move(output), std::move(condition), std::move(x),
                                   std::move(y));
}

// Only the two descriptors are refused when null. The padding pointers may be null, since
// poolingWindowOf turns that into zero padding.
template <typename T>
bool VulkanModule<T>::isPoolingSupported(const DnnShapeDescriptor* output,
                                         const DnnShapeDescriptor* input, int32_t mode,
                                         int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                                         const int32_t* padsW, int32_t strideH, int32_t strideW,
                                         bool countIncludePad) {
    if (output == nullptr || input == nullptr) return false;
    return isVulkanPoolingSupported(
        *this, *output, *input,
        poolingWindowOf(mode, kernelH, kernelW, padsH, padsW, strideH, strideW, countIncludePad));
}

// The window arguments repeat those of isPoolingSupported, in the same order. A new pooling
// parameter has to be added to both slots and to poolingWindowOf, otherwise the check and the
// recorded work would describe different windows.
template <typename T>
DnnHandleRef VulkanModule<T>::createPoolingHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                  int32_t mode, int32_t kernelH, int32_t kernelW,
                                                  const int32_t* padsH, const int32_t* padsW,
                                                  int32_t strideH, int32_t strideW,
                                                  bool countIncludePad) {
    return createVulkanPoolingHandle(
        *this, std::move(output), std::move(input),
        poolingWindowOf(mode, kernelH, kernelW, padsH, padsW, strideH, strideW, countIncludePad));
}

// Batch normalization shares its check with Scale: both go to the channel-affine operator. The
// mean is what tells them apart there, so it must be given here.
template <typename T>
bool VulkanModule<T>::isBatchNormalizationSupported(const DnnShapeDescriptor* output,
                                                    const DnnShapeDescriptor* input,
                                                    const DnnShapeDescriptor* mean,
                                                    const DnnShapeDescriptor* factor,
                                                    const DnnShapeDescriptor* bias,
                                                    int32_t rankCode) {
    // A null mean is how isScaleSupported asks its question. Letting one through would get the
    // answer for a scale without a mean, so null and absent are both refused. Factor and output
    // are tested because they are dereferenced below, while input and bias are handed on as
    // pointers.
    if (output == nullptr || mean == nullptr || mean->absent != 0 || factor == nullptr)
        return false;
    return isVulkanChannelAffineSupported(*this, *output, input, mean, *factor, bias, rankCode);
}

// The closing true marks the work as batch normalization; createScaleHandle calls the same factory
// with false and an empty mean. The flag and the mean have to be kept in agreement.
template <typename T>
DnnHandleRef VulkanModule<T>::createBatchNormalizationHandle(DnnMemoryRef output,
                                                             DnnMemoryRef input, DnnMemoryRef mean,
                                                             DnnMemoryRef factor, DnnMemoryRef bias,
                                                             int32_t rankCode) {
    return createVulkanChannelAffineHandle(*this, std::move(output), std::move(input),
                                           std::move(mean), std::move(factor), std::move(bias),
                                           rankCode, true);
}

// The scale takes the place of the batch-normalization factor, the axis mask takes that of the
// rank code, and the null pointer says there is no mean. The mask comes before the bias in this
// signature but after it in the call. Output and scale must not be null, as they are dereferenced.
template <typename T>
bool VulkanModule<T>::isScaleSupported(const DnnShapeDescriptor* output,
                                       const DnnShapeDescriptor* input,
                                       const DnnShapeDescriptor* scale, int32_t axisMask,
                                       const DnnShapeDescriptor* bias) {
    return isVulkanChannelAffineSupported(*this, *output, input, nullptr, *scale, bias, axisMask);
}

// The empty DnnMemoryRef fills the mean's position and matches the null mean of isScaleSupported.
// As in that method, the axis mask and the bias change places between this signature and the call.
template <typename T>
DnnHandleRef VulkanModule<T>::createScaleHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                DnnMemoryRef scale, int32_t axisMask,
                                                DnnMemoryRef bias) {
    return createVulkanChannelAffineHandle(*this, std::move(output), std::move(input),
                                           DnnMemoryRef(), std::move(scale), std::move(bias),
                                           axisMask, false);
}

// Both descriptors are dereferenced at once, so the caller must pass valid pointers. Mode, axis
// mask and the legacy flag are the same three values that createSoftmaxHandle takes, and the check
// only speaks for a handle created with the same ones.
template <typename T>
bool VulkanModule<T>::isSoftmaxSupported(const DnnShapeDescriptor* output,
                                         const DnnShapeDescriptor* input, int32_t mode,
                                         int32_t axisMask, bool legacy) {
    return isVulkanSoftmaxSupported(*this, *output, *input, mode, axisMask, legacy);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createSoftmaxHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                  int32_t mode, int32_t axisMask, bool legacy) {
    return createVulkanSoftmaxHandle(*this, std::move(output), std::move(input), mode, axisMask,
                                     legacy);
}

// The handle is moved on without being locked or tested here, so dealing with an expired one is up
// to the operator's run function. The module goes along with it, as it does for the other run
// slots below.
template <typename T>
void VulkanModule<T>::runSoftmax(DnnHandleRef handle) {
    runVulkanSoftmax(*this, std::move(handle));
}

// The inputs are an array of count descriptors, not of pointers. The same check also serves Split
// with the roles turned round, so a rule added to it for Concat applies to Split as well.
template <typename T>
bool VulkanModule<T>::isConcatSupported(const DnnShapeDescriptor* output, uint32_t count,
                                        const DnnShapeDescriptor* inputs, uint8_t axisCode) {
    return isVulkanConcatSupported(*this, *output, count, inputs, axisCode);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createConcatHandle(DnnMemoryRef output, uint32_t count,
                                                 const DnnMemoryRef* inputs, uint8_t axisCode) {
    return createVulkanConcatHandle(*this, std::move(output), count, inputs, axisCode);
}

// A split is judged as the concatenation that would undo it: the input stands where the Concat
// output goes, and the outputs stand where the inputs go. Splitting an extent of 6 into 2 and 4
// thus asks whether 2 and 4 can be joined into 6. Only the support check is shared; creation and
// running have Split functions of their own.
template <typename T>
bool VulkanModule<T>::isSplitSupported(uint32_t count, const DnnShapeDescriptor* outputs,
                                       const DnnShapeDescriptor* input, int32_t axis) {
    if (input == nullptr) return false;
    return isVulkanConcatSupported(*this, *input, count, outputs, axis);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createSplitHandle(uint32_t count, const DnnMemoryRef* outputs,
                                                DnnMemoryRef input, int32_t axis) {
    return createVulkanSplitHandle(*this, count, outputs, std::move(input), axis);
}

template <typename T>
void VulkanModule<T>::runSplit(DnnHandleRef handle) {
    runVulkanSplit(*this, std::move(handle));
}

// A transpose only reorders elements, so both sides must hold the same number: a 2 by 3 source and
// a 3 by 2 destination both have 6. The check looks at how many masks there are, from 0 to 4, but
// not at their contents.
template <typename T>
bool VulkanModule<T>::isTransposeSupported(const DnnShapeDescriptor* destination,
                                           const DnnShapeDescriptor* source, const int32_t* masks,
                                           int32_t maskCount) {
    if (destination == nullptr || source == nullptr) return false;
    // No mask: every axis has extent 1 (the engine simplified them away), a copy.
    if (maskCount < 0 || maskCount > 4 || destination->dims.count != source->dims.count)
        return false;
    // Size is the last condition, and it is asked for both tensors in one call even though their
    // counts are equal by now.
    return fitsStorageWindows(*this, uint64_t(destination->dims.count),
                              uint64_t(source->dims.count));
}

template <typename T>
DnnHandleRef VulkanModule<T>::createTransposeHandle(DnnMemoryRef destination, DnnMemoryRef source,
                                                    const int32_t* masks, int32_t maskCount) {
    return createVulkanTransposeHandle(*this, std::move(destination), std::move(source), masks,
                                       maskCount);
}

// The starts and steps are required but only tested for null; their values do not influence the
// answer. What decides is whether the element counts fit the storage windows, or whether the
// output is empty.
template <typename T>
bool VulkanModule<T>::isSliceSupported(const DnnShapeDescriptor* output,
                                       const DnnShapeDescriptor* input, const int32_t* starts,
                                       const int32_t* steps) {
    if (output == nullptr || input == nullptr || starts == nullptr || steps == nullptr)
        return false;
    // An empty output has nothing to record: the layer skips it.
    if (output->dims.count == 0) return input->dims.count >= 0;
    // Counts are signed, and a negative one turned straight into uint64_t would become enormous:
    // -1 would read as 18446744073709551615. Raising it to 0 first avoids that. An output count of
    // exactly 0 has already been answered above.
    return fitsStorageWindows(*this, uint64_t(std::max(output->dims.count, 0)),
                              uint64_t(std::max(input->dims.count, 0)));
}

template <typename T>
DnnHandleRef VulkanModule<T>::createSliceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                const int32_t* starts, const int32_t* steps) {
    return createVulkanSliceHandle(*this, std::move(output), std::move(input), starts, steps);
}

// Two conditions must hold: the input shape can be broadcast to the output shape, and both element
// counts fit the storage windows.
template <typename T>
bool VulkanModule<T>::isExpandSupported(const DnnShapeDescriptor* output,
                                        const DnnShapeDescriptor* input) {
    // The order of the tests matters: the null checks stand first, and the short-circuit keeps the
    // broadcast test from dereferencing a null descriptor.
    if (output == nullptr || input == nullptr || !isExpandBroadcast(output->dims, input->dims))
        return false;
    return fitsStorageWindows(*this, uint64_t(output->dims.count), uint64_t(input->dims.count));
}

template <typename T>
DnnHandleRef VulkanModule<T>::createExpandHandle(DnnMemoryRef output, DnnMemoryRef input) {
    return createVulkanExpandHandle(*this, std::move(output), std::move(input));
}

// The null tests come first because the operator's check takes references. The axis is passed on
// without being looked at, so this slot does not test its range.
template <typename T>
bool VulkanModule<T>::isGatherSupported(const DnnShapeDescriptor* output,
                                        const DnnShapeDescriptor* data,
                                        const DnnShapeDescriptor* indices, int32_t axis) {
    if (output == nullptr || data == nullptr || indices == nullptr) return false;
    return isVulkanGatherSupported(*this, *output, *data, *indices, axis);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createGatherHandle(DnnMemoryRef output, DnnMemoryRef data,
                                                 DnnMemoryRef indices, int32_t axis) {
    return createVulkanGatherHandle(*this, std::move(output), std::move(data), std::move(indices),
                                    axis);
}

// Follows the same pattern as isGatherSupported but asks a separate check, so a rule changed for
// one of the two does not carry over to the other.
template <typename T>
bool VulkanModule<T>::isGatherNDSupported(const DnnShapeDescriptor* output,
                                          const DnnShapeDescriptor* data,
                                          const DnnShapeDescriptor* indices, int32_t axis) {
    if (output == nullptr || data == nullptr || indices == nullptr) return false;
    return isVulkanGatherNDSupported(*this, *output, *data, *indices, axis);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createGatherNDHandle(DnnMemoryRef output, DnnMemoryRef data,
                                                   DnnMemoryRef indices, int32_t axis) {
    return createVulkanGatherNDHandle(*this, std::move(output), std::move(data), std::move(indices),
                                      axis);
}

// The unnamed flag is part of the slot's signature but has no influence here, and
// createReduceHandle drops it as well. Check and creation therefore work from the same values: the
// shapes, the operation and the axis mask.
template <typename T>
bool VulkanModule<T>::isReduceSupported(const DnnShapeDescriptor* output,
                                        const DnnShapeDescriptor* input, int32_t operation, bool,
                                        uint32_t axisMask) {
    if (output == nullptr || input == nullptr) return false;
    return isVulkanReduceSupported(*this, *output, *input, operation, axisMask);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createReduceHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                 int32_t operation, bool, uint32_t axisMask) {
    return createVulkanReduceHandle(*this, std::move(output), std::move(input), operation,
                                    axisMask);
}

// Of the two flags at the end only selectLastIndex reaches the operator. They are both bool and
// stand side by side, so swapping them at a call would compile and pass on the wrong one.
template <typename T>
DnnHandleRef VulkanModule<T>::createReduceArgHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                    int32_t operation, uint32_t axisBit, bool,
                                                    bool selectLastIndex) {
    return createVulkanReduceArgHandle(*this, std::move(output), std::move(input), operation,
                                       axisBit, selectLastIndex);
}

// The first six parameters follow the order of createLayerNormalizationHandle: output, mean,
// inverse deviation, input, scale, bias. The unnamed ones do not affect the answer, so neither the
// two extra outputs nor the bias can cause a refusal here. A null scale does.
template <typename T>
bool VulkanModule<T>::isLayerNormalizationSupported(
    const DnnShapeDescriptor* output, const DnnShapeDescriptor*, const DnnShapeDescriptor*,
    const DnnShapeDescriptor* input, const DnnShapeDescriptor* scale, const DnnShapeDescriptor*,
    uint8_t axisCode, float, int32_t) {
    if (output == nullptr || input == nullptr || scale == nullptr) return false;
    return isVulkanLayerNormSupported(*this, *output, *input, *scale, axisCode);
}

// Mean and inverse deviation are forwarded along with the main output, although the support check
// ignores their descriptors. Epsilon first matters here, and the last integer is dropped in both
// slots.
template <typename T>
DnnHandleRef VulkanModule<T>::createLayerNormalizationHandle(DnnMemoryRef output, DnnMemoryRef mean,
                                                             DnnMemoryRef invStdDev,
                                                             DnnMemoryRef input, DnnMemoryRef scale,
                                                             DnnMemoryRef bias, uint8_t axisCode,
                                                             float epsilon, int32_t) {
    return createVulkanLayerNormHandle(*this, std::move(output), std::move(mean),
                                       std::move(invStdDev), std::move(input), std::move(scale),
                                       std::move(bias), axisCode, epsilon);
}

// All four descriptors are required, including the bias, which the layer-normalization check
// leaves out of account. Epsilon is ignored because it changes only the computed values, and it is
// passed on when the handle is created.
template <typename T>
bool VulkanModule<T>::isInstanceNormalizationSupported(const DnnShapeDescriptor* output,
                                                       const DnnShapeDescriptor* input,
                                                       const DnnShapeDescriptor* scale,
                                                       const DnnShapeDescriptor* bias, float) {
    if (output == nullptr || input == nullptr || scale == nullptr || bias == nullptr) return false;
    return isVulkanInstanceNormSupported(*this, *output, *input, *scale, *bias);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createInstanceNormalizationHandle(DnnMemoryRef output,
                                                                DnnMemoryRef input,
                                                                DnnMemoryRef scale,
                                                                DnnMemoryRef bias, float epsilon) {
    return createVulkanInstanceNormHandle(*this, std::move(output), std::move(input),
                                          std::move(scale), std::move(bias), epsilon);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createRootMeanSquareNormalizationHandle(DnnMemoryRef output,
                                                                      DnnMemoryRef input,
                                                                      uint32_t mask,
                                                                      float epsilon) {
    return createVulkanRmsNormHandle(*this, std::move(output), std::move(input), mask, epsilon);
}

// The axis bits are unnamed, so support is decided by the shapes and the mode alone. The same
// answer holds for any choice of axes.
template <typename T>
bool VulkanModule<T>::isNormalizationSupported(const DnnShapeDescriptor* output,
                                               const DnnShapeDescriptor* input, int32_t,
                                               int32_t mode) {
    if (output == nullptr || input == nullptr) return false;
    return isVulkanAxisNormSupported(*this, *output, *input, mode);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createNormalizationHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                        int32_t axisBits, int32_t mode) {
    // The slot takes the axis bits as a signed integer and the operator gets them unsigned. The
    // cast keeps the bit pattern: 6 stays 6, with bits 1 and 2 set.
    return createVulkanAxisNormHandle(*this, std::move(output), std::move(input),
                                      uint32_t(axisBits), mode);
}

template <typename T>
void VulkanModule<T>::runNormalization(DnnHandleRef handle) {
    runVulkanAxisNorm(*this, std::move(handle));
}

// The null test must stay on the left, since the right side dereferences the output. One check
// serves both random slots, told apart by the distribution number.
template <typename T>
bool VulkanModule<T>::isRandomSupported(const DnnShapeDescriptor* output, int32_t distribution) {
    return output != nullptr && isVulkanRandomSupported(*this, *output, distribution);
}

// Uniform and normal numbers share one factory. The false picks uniform, which makes the two
// floats the lower and upper bound.
template <typename T>
DnnHandleRef VulkanModule<T>::createRandomUniformHandle(DnnMemoryRef destination, float low,
                                                        float high, int32_t seed) {
    return createVulkanRandomHandle(*this, std::move(destination), false, low, high, seed);
}

// With true, the same two float positions carry the mean and the scale instead. The compiler
// cannot tell the two meanings apart, so the flag and the values have to be changed together.
template <typename T>
DnnHandleRef VulkanModule<T>::createRandomNormalHandle(DnnMemoryRef destination, float mean,
                                                       float scale, int32_t seed) {
    return createVulkanRandomHandle(*this, std::move(destination), true, mean, scale, seed);
}

template <typename T>
void VulkanModule<T>::runRandom(DnnHandleRef handle) {
    runVulkanRandom(*this, std::move(handle));
}

// The class is instantiated in runtime/module.cpp; these members are defined here.
#define NODRA_VK_LAYER_SLOTS(T)                                                                    \
    template std::string VulkanModule<T>::describeHandle(DnnHandleRef);                            \
    template bool VulkanModule<T>::rebindActivationHandle(DnnHandleRef, DnnMemoryRef,              \
                                                          DnnMemoryRef, DnnActivationArgsRef);     \
    template bool VulkanModule<T>::isActivationSupported(                                          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, DnnActivationArgsRef);               \
    template DnnHandleRef VulkanModule<T>::createActivationHandle(DnnMemoryRef, DnnMemoryRef,      \
                                                                  DnnActivationArgsRef);           \
    template bool VulkanModule<T>::isEltwiseSupported(const DnnShapeDescriptor*, uint32_t,         \
                                                      const DnnShapeDescriptor*, int32_t);         \
    template DnnHandleRef VulkanModule<T>::createEltwiseHandle(DnnMemoryRef, uint32_t,             \
                                                               const DnnMemoryRef*, int32_t);      \
    template bool VulkanModule<T>::isCastSupported(const DnnShapeDescriptor*,                      \
                                                   const DnnShapeDescriptor*, int32_t);            \
    template DnnHandleRef VulkanModule<T>::createCastHandle(DnnMemoryRef, DnnMemoryRef, int32_t);  \
    template bool VulkanModule<T>::isWhereSupported(                                               \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*);                                                                \
    template DnnHandleRef VulkanModule<T>::createWhereHandle(DnnMemoryRef, DnnMemoryRef,           \
                                                             DnnMemoryRef, DnnMemoryRef);          \
    template bool VulkanModule<T>::isPoolingSupported(                                             \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, int32_t, int32_t,           \
        const int32_t*, const int32_t*, int32_t, int32_t, bool);                                   \
    template DnnHandleRef VulkanModule<T>::createPoolingHandle(                                    \
        DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t, const int32_t*, const int32_t*,     \
        int32_t, int32_t, bool);                                                                   \
    template bool VulkanModule<T>::isBatchNormalizationSupported(                                  \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t);                            \
    template DnnHandleRef VulkanModule<T>::createBatchNormalizationHandle(                         \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t);            \
    template bool VulkanModule<T>::isScaleSupported(                                               \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t,  \
        const DnnShapeDescriptor*);                                                                \
    template DnnHandleRef VulkanModule<T>::createScaleHandle(DnnMemoryRef, DnnMemoryRef,           \
                                                             DnnMemoryRef, int32_t, DnnMemoryRef); \
    template bool VulkanModule<T>::isSoftmaxSupported(                                             \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, int32_t, bool);             \
    template DnnHandleRef VulkanModule<T>::createSoftmaxHandle(DnnMemoryRef, DnnMemoryRef,         \
                                                               int32_t, int32_t, bool);            \
    template void VulkanModule<T>::runSoftmax(DnnHandleRef);                                       \
    template bool VulkanModule<T>::isConcatSupported(const DnnShapeDescriptor*, uint32_t,          \
                                                     const DnnShapeDescriptor*, uint8_t);          \
    template DnnHandleRef VulkanModule<T>::createConcatHandle(DnnMemoryRef, uint32_t,              \
                                                              const DnnMemoryRef*, uint8_t);       \
    template bool VulkanModule<T>::isSplitSupported(uint32_t, const DnnShapeDescriptor*,           \
                                                    const DnnShapeDescriptor*, int32_t);           \
    template DnnHandleRef VulkanModule<T>::createSplitHandle(uint32_t, const DnnMemoryRef*,        \
                                                             DnnMemoryRef, int32_t);               \
    template void VulkanModule<T>::runSplit(DnnHandleRef);                                         \
    template bool VulkanModule<T>::isTransposeSupported(                                           \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const int32_t*, int32_t);            \
    template DnnHandleRef VulkanModule<T>::createTransposeHandle(DnnMemoryRef, DnnMemoryRef,       \
                                                                 const int32_t*, int32_t);         \
    template bool VulkanModule<T>::isSliceSupported(                                               \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const int32_t*, const int32_t*);     \
    template DnnHandleRef VulkanModule<T>::createSliceHandle(DnnMemoryRef, DnnMemoryRef,           \
                                                             const int32_t*, const int32_t*);      \
    template bool VulkanModule<T>::isExpandSupported(const DnnShapeDescriptor*,                    \
                                                     const DnnShapeDescriptor*);                   \
    template DnnHandleRef VulkanModule<T>::createExpandHandle(DnnMemoryRef, DnnMemoryRef);         \
    template bool VulkanModule<T>::isInstanceNormalizationSupported(                               \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, float);                                                         \
    template DnnHandleRef VulkanModule<T>::createInstanceNormalizationHandle(                      \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, float);                            \
    template bool VulkanModule<T>::isNormalizationSupported(                                       \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, int32_t);                   \
    template DnnHandleRef VulkanModule<T>::createNormalizationHandle(DnnMemoryRef, DnnMemoryRef,   \
                                                                     int32_t, int32_t);            \
    template void VulkanModule<T>::runNormalization(DnnHandleRef);                                 \
    template bool VulkanModule<T>::isRandomSupported(const DnnShapeDescriptor*, int32_t);          \
    template DnnHandleRef VulkanModule<T>::createRandomUniformHandle(DnnMemoryRef, float, float,   \
                                                                     int32_t);                     \
    template DnnHandleRef VulkanModule<T>::createRandomNormalHandle(DnnMemoryRef, float, float,    \
                                                                    int32_t);                      \
    template void VulkanModule<T>::runRandom(DnnHandleRef);                                        \
    template DnnHandleRef VulkanModule<T>::createRootMeanSquareNormalizationHandle(                \
        DnnMemoryRef, DnnMemoryRef, uint32_t, float);                                              \
    template bool VulkanModule<T>::isLayerNormalizationSupported(                                  \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, uint8_t,  \
        float, int32_t);                                                                           \
    template DnnHandleRef VulkanModule<T>::createLayerNormalizationHandle(                         \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,        \
        uint8_t, float, int32_t);                                                                  \
    template bool VulkanModule<T>::isReduceSupported(                                              \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t, bool, uint32_t);            \
    template DnnHandleRef VulkanModule<T>::createReduceHandle(DnnMemoryRef, DnnMemoryRef, int32_t, \
                                                              bool, uint32_t);                     \
    template DnnHandleRef VulkanModule<T>::createReduceArgHandle(DnnMemoryRef, DnnMemoryRef,       \
                                                                 int32_t, uint32_t, bool, bool);   \
    template bool VulkanModule<T>::isGatherSupported(                                              \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t); \
    template DnnHandleRef VulkanModule<T>::createGatherHandle(DnnMemoryRef, DnnMemoryRef,          \
                                                              DnnMemoryRef, int32_t);              \
    template bool VulkanModule<T>::isGatherNDSupported(                                            \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, int32_t); \
    template DnnHandleRef VulkanModule<T>::createGatherNDHandle(DnnMemoryRef, DnnMemoryRef,        \
                                                                DnnMemoryRef, int32_t);
// The member bodies live in this source file, so other files can link to them only if they are
// instantiated explicitly for each element type. A slot added above also needs its line in the
// macro, with the same signature, or its callers may fail to link. The macro body ends with its
// own semicolon, which is why these uses have none.
NODRA_VK_LAYER_SLOTS(float)
NODRA_VK_LAYER_SLOTS(unsigned short)
#undef NODRA_VK_LAYER_SLOTS

}  // namespace nodra::dnn::vulkan
