/*
 * Creates and runs random number handles whose state is one 32-bit word on the device. Creation
 * records two command buffers: one that stores the seed, and one that generates from the word and
 * then advances it. A run submits the seed write the first time only, then the generation, so
 * repeated runs of a handle continue its sequence and a new handle starts it again. The barriers
 * around each write of the word keep these steps in order.
 */
#include "dnn/vulkan/ops/random.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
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

// The run's command buffer (generation and advance) is the handle's own; the seed
// write is recorded in a handle of its own, submitted by the first run only.
template <typename T>
class RandomHandle : public MultiDispatchHandle<T> {
public:
    explicit RandomHandle(VulkanContext* context) : MultiDispatchHandle<T>(context) {}
    ~RandomHandle() override {
        // The deferred lists belong to the context, hence its mutex. The buffer and its memory are
        // handed over rather than destroyed here, since submitted commands may still refer to
        // them; a handle for an empty output has neither.
        std::lock_guard<std::mutex> lock(*this->context->mutex);
        if (seedBuffer != VK_NULL_HANDLE) this->context->deferredBuffers.push_back(seedBuffer);
        if (seedMemory != VK_NULL_HANDLE) this->context->deferredMemories.push_back(seedMemory);
    }

    // Kept in the handle so that its command buffer and descriptor set live as long as the handle
    // does.
    std::shared_ptr<MultiDispatchHandle<T>> seedWrite;
    VkBuffer seedBuffer = VK_NULL_HANDLE;
    VkDeviceMemory seedMemory = VK_NULL_HANDLE;
    // Set once the seed write has been submitted; clearing it would restart the sequence at the
    // next run.
    bool seeded = false;
};

uint32_t floatBits(float v) {
    // Copies the bits instead of converting the number, because the push constants are unsigned
    // words: 1.0f becomes 0x3F800000, not 1.
    uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof(v));
    return bits;
}

// One dispatch of the seed shader (write or advance) into `commands`, between barriers
// that order it after earlier reads of the word and before later ones.
template <typename T>
void recordSeedStep(VulkanModule<T>& module, MultiDispatchHandle<T>& owner,
                    VkCommandBuffer commands, VkBuffer seed, bool initialize, uint32_t value,
                    std::vector<CachedPipeline>& fresh) {
    VulkanContext& context = module.context();
    // The seed or increment is a push constant and not part of the key, so all seeds and sizes
    // share these two pipelines.
    const auto pipeline = lookupPipeline(
        module, initialize ? "random_init" : "random_update",
        [&]() {
            std::string text = shaders::random_seed;
            replaceAll(text, "$INITIALIZE$", initialize ? "1" : "0");
            return text;
        },
        1, sizeof(uint32_t), fresh);
    // The descriptor set comes from the owner, which must therefore be the handle that holds the
    // command buffer being recorded.
    const VkDescriptorSet set = owner.addPart(pipeline, 1).descriptorSet;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    recordBufferBarrier(context, commands, seed, stage, stage, VK_ACCESS_MEMORY_READ_BIT,
                        VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
    recordCachedDispatch(context, commands, *pipeline, set, {{seed, 0, VK_WHOLE_SIZE}}, {value}, 1);
    // Pipeline barriers reach later submissions on the same queue, so this one also covers the
    // generation of the next run, which lies in another submission.
    recordBufferBarrier(context, commands, seed, stage, stage, VK_ACCESS_MEMORY_WRITE_BIT,
                        VK_ACCESS_SHADER_READ_BIT, VK_WHOLE_SIZE, 0);
}

}  // namespace

uint32_t randomHash(uint32_t value) {
    // Unsigned arithmetic wraps modulo 2^32, which the hash relies on.
    const uint32_t state = value * 747796405u + 2891336453u;
    // The top four bits choose a shift from 4 to 19, so it stays below the word size. For value 0
    // the state is 2891336453, its top bits are 10 and the shift is 14.
    const uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
    return (word >> 22u) ^ word;
}

// Hash 0 gives 2^-24 and the largest hash gives 1 - 2^-24, so neither end is reached and a
// logarithm of the result stays finite.
float randomUnitOpen(uint32_t hash) { return (float(hash >> 9u) + 0.5f) * (1.0f / 8388608.0f); }

template <typename T>
bool isVulkanRandomSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                             int32_t distribution) {
    if (distribution != 0 && distribution != 1) return false;
    // A negative count is taken as 0, which passes as an empty output.
    return !module.exceedsStorageBufferRange({uint32_t(std::max(output.dims.count, 0))});
}

template <typename T>
DnnHandleRef createVulkanRandomHandle(VulkanModule<T>& module, DnnMemoryRef output, bool normal,
                                      float first, float second, int32_t seed) {
    VulkanContext& context = module.context();
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    const auto handle = std::make_shared<RandomHandle<T>>(&context);
    const auto n = uint32_t(std::max<int64_t>(dst->elementCount(), 0));
    // The handle keeps a null command buffer, by which the run recognises that there is nothing to
    // submit.
    if (n == 0) {
        handle->bindMemories({output}, nullptr);
        return module.adoptHandle(handle);
    }
    // Created straight into the handle's fields, so its destructor disposes of them even if a
    // later step throws. Storage usage is enough because a shader, not a transfer, writes the
    // word.
    createBoundBuffer(context, &handle->seedBuffer, &handle->seedMemory, sizeof(uint32_t),
                      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, WORK_MEMORY_PROPERTIES);
    std::vector<CachedPipeline> fresh;

    handle->seedWrite = std::make_shared<MultiDispatchHandle<T>>(&context);
    MultiDispatchHandle<T>& init = *handle->seedWrite;
    init.commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    recordSeedStep(module, init, init.commandBuffer, handle->seedBuffer, true, uint32_t(seed),
                   fresh);
    // Ended here because only the main handle goes through finishMultiDispatchHandle below.
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(init.commandBuffer));

    const DispatchSize dispatch = linearDispatchOf(context, n);
    const std::string size = std::to_string(dispatch.workGroupSize);
    // Distribution and work-group size change the shader text, so they form the key; count and
    // parameters are constants.
    const auto generator = lookupPipeline(
        module, std::string(normal ? "random_normal " : "random_uniform ") + size,
        [&]() {
            std::string text = shaders::random_generate;
            replaceAll(text, "$WORK_GROUP_SIZE$", size);
            replaceAll(text, "$NORMAL$", normal ? "1" : "0");
            return text;
        },
        2, 3 * sizeof(uint32_t), fresh);
    const VkDescriptorSet set = handle->addPart(generator, 2).descriptorSet;
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const VkBuffer out = dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
    // The output range is n elements of T, 2 bytes each for halves. The word is bound whole, as
    // the second binding.
    recordCachedDispatch(
        context, handle->commandBuffer, *generator, set,
        {{out, 0, uint64_t(n) * sizeof(T)}, {handle->seedBuffer, 0, VK_WHOLE_SIZE}},
        {n, floatBits(first), floatBits(second)}, dispatch.groupCount);
    // Must follow the generation, which reads the word's old value. With seed 7 and n = 1000,
    // uniform runs start at 7, 1007 and 2007, normal runs at 7 and 2007.
    recordSeedStep(module, *handle, handle->commandBuffer, handle->seedBuffer, false,
                   normal ? 2u * n : n, fresh);
    return finishMultiDispatchHandle(
        module, std::static_pointer_cast<MultiDispatchHandle<T>>(handle), fresh, {output}, dst);
}

template <typename T>
void runVulkanRandom(VulkanModule<T>& module, DnnHandleRef handle) {
    // A null pointer passes through both casts, and a handle of another class becomes null in the
    // second, so one test rejects both.
    const auto held = std::dynamic_pointer_cast<RandomHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    if (!held) throw NodraInternalLogicError("Handle is already destroyed.");
    if (held->commandBuffer == VK_NULL_HANDLE) return;
    // The first memory is the output, as creation lists no other. If it is gone, this step is
    // skipped.
    if (const auto output = VulkanModule<T>::lockVulkanMemory(held->memories[0]))
        held->restoreOutputState(output);
    VulkanQueueThread& queue = *module.context().queueThread;
    // Submitted ahead of the generation on the same queue, so the first run finds the seed in
    // place. The flag changes only after the submit call returns.
    if (!held->seeded) {
        queue.submit(held->seedWrite->commandBuffer, false, false);
        held->seeded = true;
    }
    queue.submit(held->commandBuffer, module.profileMode, false);
}

#define NODRA_VK_RANDOM(T)                                                                         \
    template bool isVulkanRandomSupported<T>(const VulkanModule<T>&, const DnnShapeDescriptor&,    \
                                             int32_t);                                             \
    template DnnHandleRef createVulkanRandomHandle<T>(VulkanModule<T>&, DnnMemoryRef, bool, float, \
                                                      float, int32_t);                             \
    template void runVulkanRandom<T>(VulkanModule<T>&, DnnHandleRef);
// The bodies are in this source file, so each supported element type has to be instantiated here.
NODRA_VK_RANDOM(float)
NODRA_VK_RANDOM(unsigned short)
#undef NODRA_VK_RANDOM

}  // namespace nodra::dnn::vulkan
