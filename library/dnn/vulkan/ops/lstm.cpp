/*
 * Runs an LSTM on Vulkan as a recorded chain of matrix products and cell updates, one group of
 * dispatches per time step. createLstmHandle only binds the memories; runLstm has recordLstm build
 * the command buffers when no valid recording exists, then submits them in order. Gates, cell
 * state and hidden state live in work buffers on the context's scratch memory, so a recording
 * holds only for the scratch generation it was made at. Within a step the input and recurrent
 * products fill the gate buffers, the cell shader turns them into new states, and copies bring
 * these to the outputs. Barriers between these stages carry the order, as the work buffers are
 * reused at each step.
 */
#include "dnn/vulkan/ops/lstm.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;

namespace {

// The work buffers of one step, in the order they lie in the scratch memory.
enum LstmWork { kRecurrentGates, kInputGates, kCellState, kHiddenState, kWorkCount };

// The bound memories, in the operator's order.
enum LstmOperand { kY, kYh, kYc, kX, kW, kR, kB, kInitialH, kInitialC };

// Owns what a recording needs beyond the base handle: several command buffers, the work buffers
// and the generation they belong to. releaseRecording returns it to the unrecorded state and may
// be called repeatedly, since it empties what it hands over.
template <typename T>
class LstmHandle : public MultiDispatchHandle<T> {
public:
    LstmHandle(VulkanContext* context, int32_t direction_)
        : MultiDispatchHandle<T>(context), direction(direction_) {}
    // Runs before the base destructor, while parts, pipelines and context can still be used.
    ~LstmHandle() override { releaseRecording(); }

    // Hands the command buffers and the work buffers to the deferred lists and drops
    // the dispatches; the handle records again on its next run.
    void releaseRecording() {
        // Cleared first, so that the handle does not count as recorded while its buffers are being
        // given away.
        recordedGeneration.reset();
        this->parts.clear();
        this->pipelines.clear();
        // The deferred lists belong to the context and are shared with other handles, so they are
        // changed under its mutex. Submitted work may still be using these objects, which is why
        // they are not destroyed here.
        std::lock_guard<std::mutex> lock(*this->context->mutex);
        for (VkCommandBuffer commands : commandBuffers)
            this->context->deferredCommandBuffers.push_back(commands);
        commandBuffers.clear();
        for (VkBuffer& buffer : work) {
            // A null entry means that the buffer was not created, or was already handed over.
            if (buffer != VK_NULL_HANDLE) this->context->deferredBuffers.push_back(buffer);
            buffer = VK_NULL_HANDLE;
        }
    }

    // 0 runs forward, 1 in reverse, 2 both; with 2 the forward pass is direction 0 of weights,
    // states and outputs and the reverse pass is direction 1.
    int32_t direction;
    // In the order of recording, which is also the order in which they must be submitted: later
    // buffers continue from the states the earlier ones leave behind.
    std::vector<VkCommandBuffer> commandBuffers;
    // Indexed by LstmWork. They are buffers bound to scratch memory, not memory of their own.
    VkBuffer work[kWorkCount] = {};
    // The scratch generation the recording was made at; empty: none valid.
    std::optional<uint64_t> recordedGeneration;
};

// Yields null for an expired reference and also for a handle of another kind, thanks to the
// dynamic cast; runLstm returns quietly in both cases.
template <typename T>
std::shared_ptr<LstmHandle<T>> lstmHandleOf(const DnnHandleRef& handle) {
    return std::dynamic_pointer_cast<LstmHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
}

// Work buffers are touched by dispatches as well as by fills and copies, so barriers on them cover
// compute and transfer on both sides.
constexpr uint32_t kWorkStages =
    VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr uint32_t kWorkAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

// The recording of one handle: command buffers, dispatches and the pipelines they
// take from the module's cache.
template <typename T>
struct LstmRecorder {
    VulkanModule<T>& module;
    VulkanContext& context;
    LstmHandle<T>& handle;
    // Collects the pipelines from the lookups of the whole recording; recordLstm passes them to
    // commitPipelines once recording has succeeded.
    std::vector<CachedPipeline> fresh;
    // The command buffer being recorded. stepDone may replace it, so code has to read this field
    // anew and not keep a copy across steps.
    VkCommandBuffer commands = VK_NULL_HANDLE;
    uint32_t stepsInBuffer = 0;

    // Orders every earlier use of a work buffer (dispatch, copy, fill) before the next.
    void barrier(LstmWork buffer) {
        recordBufferBarrier(context, commands, handle.work[buffer], kWorkStages, kWorkStages,
                            kWorkAccess, kWorkAccess, VK_WHOLE_SIZE, 0);
    }
    // Binds just the elements in use; the count must match what the shader addresses, 4 * batch *
    // hidden for gates and batch * hidden for states.
    BufferBinding workBinding(LstmWork buffer, uint64_t elements) const {
        return {handle.work[buffer], 0, elements * sizeof(T)};
    }
    // Looks up the pipeline, adds a part with its own descriptor set and records the dispatch, so
    // steps with different buffers do not overwrite each other's bindings. The key must reflect
    // each value that text replaces in the shader.
    void dispatch(const std::string& key, const std::function<std::string()>& text,
                  const std::vector<BufferBinding>& bindings,
                  const std::vector<uint32_t>& pushConstants, uint32_t groups) {
        const auto bindingCount = uint32_t(bindings.size());
        // The push-constant size follows from the list: 20 bytes for the five words of a product,
        // 16 for the four of a cell update.
        const auto pipeline = lookupPipeline(module, key, text, bindingCount,
                                             uint32_t(pushConstants.size() * 4), fresh);
        const VkDescriptorSet set = handle.addPart(pipeline, bindingCount).descriptorSet;
        recordCachedDispatch(context, commands, *pipeline, set, bindings, pushConstants, groups);
    }
    // dst (batch rows of n) = A (rows of k from aOffset) times B (n rows of k from
    // bOffset) transposed.
    void gemm(const BufferBinding& dst, const BufferBinding& a, uint32_t aOffset,
              const BufferBinding& b, uint32_t bOffset, uint32_t m, uint32_t n, uint32_t k) {
        // The plan depends on batch and k alone, so it is the same for each step of a recording,
        // and the steps share a pipeline.
        const LstmGemmPlan plan = lstmGemmPlanOf(context, m, k);
        const uint32_t maxGroups = context.properties.properties.limits.maxComputeWorkGroupCount[0];
        const std::vector<uint32_t> push = {m, n, k, aOffset, bOffset};
        if (plan.blocked) {
            // One group per tile of 16 columns by plan.size rows, both rounded up. With m=100,
            // n=40 and size 16 that is 7 * 3 = 21 tiles.
            const uint32_t tiles = (n + 15) / 16 * ((m + plan.size - 1) / plan.size);
            dispatch(
                "LSTM gemm " + std::to_string(plan.size),
                [&]() {
                    std::string text = shaders::lstm_gemm;
                    replaceAll(text, "$M_BLOCK_SIZE$", std::to_string(plan.size));
                    return text;
                },
                {dst, a, b}, push, std::min(tiles, maxGroups));
            return;
        }
        // With a small batch there is one group per output element, so m=1 and n=512 start 512
        // groups, up to the device limit. The subgroup flag is part of the key because the same
        // size can occur with and without subgroups.
        dispatch(
            "LSTM gemm small " + std::to_string(plan.size) + (plan.subgroups ? ",1" : ",0"),
            [&]() {
                std::string text = shaders::lstm_gemm_small_m;
                replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(plan.size));
                replaceAll(text, "$USE_SUBGROUP$", plan.subgroups ? "1" : "0");
                return text;
            },
            {dst, a, b}, push, std::min(m * n, maxGroups));
    }
    void cell(const BufferBinding& bias, const BufferBinding& previousCell, bool hasBias,
              bool hasPrevious, uint32_t hidden, uint32_t count, uint32_t previousOffset,
              uint32_t biasOffset) {
        const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
        // One width for every state size keeps one variant per operand set.
        const uint32_t size = std::min(64u, limits.maxComputeWorkGroupSize[0]);
        // Rounded up so that a partly filled last group still runs: 1000 state elements at size 64
        // need 16 groups. The shader gets the exact count as a push constant.
        const uint32_t groups =
            std::min((count + size - 1) / size, limits.maxComputeWorkGroupCount[0]);
        // With bias and no previous cell state at size 64 the key is "LSTM cell 10,64". Six
        // buffers are bound in each variant, so the caller has to pass some valid buffer even for
        // an operand that the flags switch off.
        dispatch(
            std::string("LSTM cell ") + (hasBias ? "1" : "0") + (hasPrevious ? "1," : "0,") +
                std::to_string(size),
            [&]() {
                std::string text = shaders::lstm_cell;
                replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(size));
                replaceAll(text, "$HAS_BIAS$", hasBias ? "1" : "0");
                replaceAll(text, "$HAS_CI$", hasPrevious ? "1" : "0");
                return text;
            },
            {workBinding(kHiddenState, count), workBinding(kCellState, count),
             workBinding(kInputGates, 4 * uint64_t(count)),
             workBinding(kRecurrentGates, 4 * uint64_t(count)), bias, previousCell},
            {hidden, count, previousOffset, biasOffset}, groups);
    }
    // Offsets and size are in bytes, unlike the offsets of gemm and cell, which are in elements.
    // Vulkan requires a size above 0; isLstmSupported ensures it by asking for a positive batch
    // and hidden size.
    void copy(VkBuffer source, uint64_t sourceOffset, VkBuffer destination,
              uint64_t destinationOffset, uint64_t bytes) {
        VkBufferCopy region{};
        region.srcOffset = sourceOffset;
        region.dstOffset = destinationOffset;
        region.size = bytes;
        context.resource->vkCmdCopyBuffer(commands, source, destination, 1, &region);
    }
    void endCommands() {
        // The buffer joins the handle's list only after it has been ended successfully.
        NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
        handle.commandBuffers.push_back(commands);
        commands = VK_NULL_HANDLE;
    }
    // Counts a step; a full command buffer is ended and a new one begun.
    void stepDone() {
        // If the very last step fills a buffer, a new one is still begun, and it takes the final
        // state copies. recordLstm therefore ends the current buffer once more after its loops.
        if (++stepsInBuffer < kLstmStepsPerCommandBuffer) return;
        endCommands();
        commands = allocateAndBeginCommandBuffer(context, context.commandPool, false);
        stepsInBuffer = 0;
    }
};

// Records the whole sequence unless the present recording is still valid. The generation is stored
// as the very last act, so an exception on the way leaves the handle marked as unrecorded.
template <typename T>
void recordLstm(VulkanModule<T>& module, LstmHandle<T>& h) {
    VulkanContext& context = module.context();
    // A changed generation means that the work buffers are bound to scratch memory that is no
    // longer the current one, so both they and the commands naming them must be made again.
    if (h.recordedGeneration && *h.recordedGeneration == context.scratchGeneration) return;
    // Needed before createVkBuffer below, which would otherwise overwrite the handles of the old
    // work buffers.
    h.releaseRecording();
    const auto memory = [&](LstmOperand i) {
        return VulkanModule<T>::lockVulkanMemory(h.memories[i]);
    };
    const auto y = memory(kY), yh = memory(kYh), yc = memory(kYc), x = memory(kX), w = memory(kW),
               r = memory(kR), b = memory(kB), h0 = memory(kInitialH), c0 = memory(kInitialC);
    // Only X, W and R are required. The other pointers may be null, and the code below tests them
    // where they matter.
    if (!x || !w || !r) throw NodraInternalLogicError("Memory is already destroyed.");
    // X is viewed as input size, batch, steps in x, y, z. W has one row for each of the four gates
    // per hidden unit, so a y of 512 means a hidden size of 128.
    const auto inputSize = uint32_t(x->getShape().x), batch = uint32_t(x->getShape().y),
               steps = uint32_t(x->getShape().z), hidden = uint32_t(w->getShape().y) / 4;
    // Elements of one state and of the four gates together: batch 2 and hidden 128 give 256 and
    // 1024.
    const uint32_t bh = batch * hidden, n4 = 4 * bh;
    const uint32_t directions = h.direction == 2 ? 2 : 1;
    const uint64_t es = sizeof(T);

    // The work buffers at consecutive aligned offsets of the scratch memory.
    const VulkanResource& vk = *context.resource;
    // Listed in the order of LstmWork, since the index serves both arrays: the two gate buffers
    // first, then the two states.
    const uint64_t elements[kWorkCount] = {n4, n4, bh, bh};
    for (int i = 0; i < kWorkCount; ++i)
        createVkBuffer(context, &h.work[i], std::max<uint64_t>(elements[i], 1) * es, 0,
                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                           VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                       VK_SHARING_MODE_EXCLUSIVE);
    context.bindToScratch({h.work[0], h.work[1], h.work[2], h.work[3]});

    LstmRecorder<T> rec{module, context, h, {}};
    rec.commands = allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    // The first access has to wait as well: runLstm may submit the same recording again without
    // waiting for the previous run, which used the same buffers.
    for (LstmWork buffer : {kRecurrentGates, kInputGates, kCellState, kHiddenState})
        rec.barrier(buffer);
    // Inputs are read by shaders, and the initial states also by copies when there are no steps,
    // so both stages are declared.
    const uint32_t readStages =
        VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    const uint32_t readAccess = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    // Needs rec.commands to be open, as bufferForRead receives it. A missing operand becomes a
    // binding with a null buffer, which must be replaced before it reaches a dispatch.
    const auto read = [&](const std::shared_ptr<VulkanMemory<T>>& m) {
        if (!m) return BufferBinding{VK_NULL_HANDLE, 0, 0};
        return BufferBinding{m->bufferForRead(rec.commands, readAccess, readStages, false), 0,
                             uint64_t(m->elementCount()) * es};
    };
    // Outputs are written by copies alone, hence transfer access and stage. An omitted output
    // gives a null handle, which the copies below check for.
    const auto written = [&](const std::shared_ptr<VulkanMemory<T>>& m) {
        return m ? m->bufferForWrite(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT)
                 : VK_NULL_HANDLE;
    };
    const BufferBinding xb = read(x), wb = read(w), rb = read(r), bb = read(b), h0b = read(h0),
                        c0b = read(c0);
    const VkBuffer yOut = written(y), yhOut = written(yh), ycOut = written(yc);
    const uint64_t stateBytes = uint64_t(bh) * es;

    // Directions are recorded one after the other and reuse the same work buffers. The step
    // counter restarts at 0, so the second direction takes its own initial state, not the last
    // state of the first.
    for (uint32_t d = 0; d < directions; ++d) {
        const bool reverse = h.direction == 1 || d == 1;
        if (steps == 0) {
            // No step: the final states are the initial ones (zeros without them).
            for (const auto& [initial, out, work] : {std::make_tuple(h0b, yhOut, kHiddenState),
                                                     std::make_tuple(c0b, ycOut, kCellState)}) {
                // Y has no elements without steps, so just Y_h and Y_c are written here.
                if (out == VK_NULL_HANDLE) continue;
                rec.barrier(work);
                if (initial.buffer != VK_NULL_HANDLE) {
                    rec.copy(initial.buffer, d * stateBytes, out, d * stateBytes, stateBytes);
                } else {
                    // The zeros go through the work buffer, and the barrier after the fill makes
                    // them visible to the copy.
                    vk.vkCmdFillBuffer(rec.commands, h.work[work], 0, VK_WHOLE_SIZE, 0);
                    rec.barrier(work);
                    rec.copy(h.work[work], 0, out, d * stateBytes, stateBytes);
                }
            }
            continue;
        }
        for (uint32_t s = 0; s < steps; ++s) {
            // s counts the order of computation, t is the position in the sequence. In reverse
            // with 5 steps, s=0 reads t=4 and s=4 reads t=0.
            const uint32_t t = reverse ? steps - 1 - s : s;
            const bool first = s == 0;
            // The previous step's cell shader reads this buffer, so it must be done before the
            // product overwrites it.
            rec.barrier(kInputGates);
            // Input times W transposed gives batch rows of 4 * hidden values. Offsets count
            // elements: t=3 with batch 2 and input size 10 starts at 60, and W moves on by 4 *
            // hidden * inputSize for the second direction.
            rec.gemm(rec.workBinding(kInputGates, n4), xb, t * batch * inputSize, wb,
                     d * 4 * hidden * inputSize, batch, 4 * hidden, inputSize);
            rec.barrier(kRecurrentGates);
            // Without an initial state the first hidden state is zero, and so is its product with
            // R; the gates are filled with zeros instead of running a dispatch. The fill also
            // clears what the previous direction or run left there.
            if (h0 || !first) {
                rec.barrier(kHiddenState);
                // The initial state holds the directions one behind the other, so it is read at d
                // * bh. The work buffer holds only the current direction and is read at 0.
                const BufferBinding a = first ? h0b : rec.workBinding(kHiddenState, bh);
                rec.gemm(rec.workBinding(kRecurrentGates, n4), a, first ? d * bh : 0, rb,
                         d * 4 * hidden * hidden, batch, 4 * hidden, hidden);
            } else {
                vk.vkCmdFillBuffer(rec.commands, h.work[kRecurrentGates], 0, VK_WHOLE_SIZE, 0);
            }
            // The cell shader reads both gate buffers and updates the states in place, so the
            // products and earlier state accesses must be complete.
            for (LstmWork buffer : {kInputGates, kRecurrentGates, kCellState, kHiddenState})
                rec.barrier(buffer);
            const bool initialCell = c0 && first;
            // The cell-state buffer fills the bias or previous-cell slot when that operand is
            // missing, and the flags tell the shader not to use it. After the first step the same
            // buffer is the real previous state. Bias has 8 * hidden values per direction, so with
            // hidden 128 the second direction starts at 1024.
            rec.cell(b ? bb : rec.workBinding(kCellState, bh),
                     initialCell ? c0b : rec.workBinding(kCellState, bh), bool(b),
                     initialCell || !first, hidden, bh, initialCell ? d * bh : 0, d * 8 * hidden);
            if (yOut != VK_NULL_HANDLE) {
                rec.barrier(kHiddenState);
                // Y is laid out by step, then direction, so with two directions t=3 and d=1 land
                // at block 3 * 2 + 1 = 7. Using t and not s puts reverse results at the position
                // of their input.
                rec.copy(h.work[kHiddenState], 0, yOut, (uint64_t(directions) * t + d) * stateBytes,
                         stateBytes);
            }
            // Comes last in the step, so a step's commands are not split between two command
            // buffers.
            rec.stepDone();
        }
        // The work buffers now hold the states of the last computed step, which for the reverse
        // direction is position 0 of the sequence.
        for (const auto& [out, work] :
             {std::make_pair(yhOut, kHiddenState), std::make_pair(ycOut, kCellState)}) {
            if (out == VK_NULL_HANDLE) continue;
            rec.barrier(work);
            rec.copy(h.work[work], 0, out, d * stateBytes, stateBytes);
        }
    }
    rec.endCommands();
    // Done after the last command buffer has ended, so a recording that throws does not get this
    // far.
    commitPipelines(module, rec.fresh);
    // One output is enough here, since written passed the same access and stage for each of them.
    // runLstm applies the captured state to all present outputs.
    for (const auto& out : {y, yh, yc}) {
        if (!out) continue;
        h.captureOutputState(out);
        break;
    }
    h.recordedGeneration = context.scratchGeneration;
}

}  // namespace

// Chooses the shader and work-group size for one product. Batches of 16 and more use the blocked
// shader, where size is the number of batch rows per tile; smaller ones use the shader that sums
// one output element per group, where size is the number of invocations.
LstmGemmPlan lstmGemmPlanOf(const VulkanContext& context, uint32_t batch, uint32_t k) {
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const uint32_t cap =
        std::min(limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupInvocations);
    const int32_t family = context.gpuFamily;
    if (batch >= 16) {
        const uint32_t base = isMaliGpu(family)                                     ? 16
                              : isAmdGpu(family) && gpuGenerationOf(family) >= 0x21 ? 32
                                                                                    : 64;
        // With a base of 64, a batch of 16 gets 16, a batch of 20 gets 32 and a batch of 40 gets
        // 64; with the Mali base of 16 each of them gets 16.
        const uint32_t size = batch <= 16 ? 16 : base > 16 && batch <= 32 ? 32 : base;
        // Rounded down to a multiple of 16 but at least 16: a cap of 40 turns 64 into 32.
        return {true, std::max(std::min(size, cap) / 16 * 16, 16u), false};
    }
    // About 16 products per invocation, rounded up to a power of two: a few shader
    // variants serve every size.
    uint32_t spread = 1;
    while (spread < (k + 15) / 16) spread *= 2;
    // Adreno uses no subgroup arithmetic, whatever the device reports. For k=100 the loop above
    // gives 7 rounded up to 8 invocations.
    if (isAdrenoGpu(family)) {
        const uint32_t limit = family == 0x500005 ? std::min(cap, 64u) : cap;
        return {false, std::min(spread, limit), false};
    }
    const uint32_t subgroupSize = context.subgroupProperties.subgroupSize;
    // The operation must be both reported by the device and left enabled in the feature mask.
    const bool arithmetic = (context.subgroupProperties.supportedOperations &
                             context.subgroupFeatureMask & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) != 0;
    if (arithmetic && subgroupSize > 0) {
        // One subgroup serves up to 32 products per invocation. With subgroups of 32, k=1000 uses
        // 32 invocations, while k=2000 needs 125 and takes 128 if the cap allows.
        const uint32_t size =
            k <= 32 * subgroupSize ? std::min(subgroupSize, cap) : std::min(spread, cap);
        return {false, size, true};
    }
    return {false, std::min(spread, cap), false};
}

// Answers from shapes and attributes alone. The unnamed descriptors have no influence on the
// result.
template <typename T>
bool VulkanModule<T>::isLstmSupported(
    const DnnShapeDescriptor* y, const DnnShapeDescriptor* yH, const DnnShapeDescriptor* yC,
    const DnnShapeDescriptor* x, const DnnShapeDescriptor* w, const DnnShapeDescriptor* r,
    const DnnShapeDescriptor*, const DnnShapeDescriptor* sequenceLens, const DnnShapeDescriptor*,
    const DnnShapeDescriptor*, const DnnShapeDescriptor* p, uint8_t defaultActivations,
    int32_t direction, int32_t inputForget, int32_t layout, float clip) {
    if (y == nullptr || yH == nullptr || yC == nullptr || x == nullptr || w == nullptr ||
        r == nullptr || sequenceLens == nullptr || p == nullptr)
        return false;
    // Any of the outputs may be left out (the node may name only Y_h).
    if (y->absent != 0 && yH->absent != 0 && yC->absent != 0) return false;
    // These two operands must be missing, unlike the others: the recording has no place for them
    // and runs the same number of steps for the whole batch.
    if (sequenceLens->absent == 0 || p->absent == 0) return false;
    // Written as a negated comparison so that a NaN clip is refused as well.
    if (defaultActivations == 0 || inputForget != 0 || layout != 0 || !(clip == 0.0f)) return false;
    if (direction < 0 || direction > 2) return false;
    if (x->absent != 0 || w->absent != 0 || r->absent != 0) return false;
    // The number of steps is not tested, because recordLstm handles zero. W's y must divide by 4,
    // as the hidden size is taken from it.
    if (x->dims.x <= 0 || x->dims.y <= 0 || w->dims.y <= 0 || w->dims.y % 4 != 0) return false;
    return fitsStorageBufferRange({y, x, w, r});
}

template <typename T>
DnnHandleRef VulkanModule<T>::createLstmHandle(DnnMemoryRef y, DnnMemoryRef yH, DnnMemoryRef yC,
                                               DnnMemoryRef x, DnnMemoryRef w, DnnMemoryRef r,
                                               DnnMemoryRef b, DnnMemoryRef initialH,
                                               DnnMemoryRef initialC, int32_t direction) {
    // Nothing is recorded yet; recordedGeneration starts empty, so the first runLstm does it.
    const auto handle = std::make_shared<LstmHandle<T>>(&context_, direction);
    // The order must match LstmOperand, which recordLstm and runLstm use as index into this list.
    handle->bindMemories({y, yH, yC, x, w, r, b, initialH, initialC}, nullptr);
    return adoptHandle(handle);
}

template <typename T>
void VulkanModule<T>::runLstm(DnnHandleRef handle) {
    // Holds a shared reference until the function returns, so the handle cannot be destroyed
    // during recording or submission.
    const auto held = lstmHandleOf<T>(handle);
    if (!held) return;
    try {
        recordLstm(*this, *held);
    } catch (...) {
        // Makes the next run record from the start; its releaseRecording then hands over the work
        // buffers this attempt created.
        held->recordedGeneration.reset();
        throw;
    }
    for (LstmOperand output : {kY, kYh, kYc}) {
        // A reused recording does not call bufferForWrite again, so the outputs' state after the
        // copies is put back on each run for whoever uses them next.
        if (const auto memory = lockVulkanMemory(held->memories[output]))
            held->restoreOutputState(memory);
    }
    // Submitted in recording order, because each buffer goes on from the work-buffer contents of
    // the one before.
    for (VkCommandBuffer commands : held->commandBuffers)
        context_.queueThread->submit(commands, false, false);
    // Outside profile mode the call returns without waiting for the device; in it, the call
    // returns after the queue is idle.
    if (profileMode) context_.queueThread->waitIdle();
}

// Explicit instantiation of the three member templates, whose bodies are visible only in this
// source file; an element type without a line below would fail to link.
#define NODRA_VK_LSTM(T)                                                                          \
    template bool VulkanModule<T>::isLstmSupported(                                               \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, uint8_t, int32_t, int32_t, int32_t, \
        float);                                                                                   \
    template DnnHandleRef VulkanModule<T>::createLstmHandle(                                      \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef,       \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t);                                       \
    template void VulkanModule<T>::runLstm(DnnHandleRef);
NODRA_VK_LSTM(float)
NODRA_VK_LSTM(unsigned short)
#undef NODRA_VK_LSTM

}  // namespace nodra::dnn::vulkan
