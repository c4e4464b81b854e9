/*
 * Runs scaled dot-product attention on the GPU by one of two paths. When canUseFlashAttention
 * accepts the shapes and the device, creation records a single dispatch whose shader text is
 * specialised to the tile sizes, the mask and the alignment of the lengths. Otherwise a naive
 * handle chains the module's own product, eltwise and softmax operations over a score tensor kept
 * in the context's shared attention scratch memory. That handle is created empty, prepared on its
 * first run, and prepared again when the scratch generation differs from the one it recorded. The
 * support query walks the same decisions, so its sub-operation checks must stay in step with what
 * preparation builds.
 */
#include "dnn/vulkan/ops/attention.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnn/vulkan/runtime/buffer.h"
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

// The tile along the key length; it becomes config.bc and so $Bc$ in the shader text.
constexpr uint32_t kFlashTile = 32;
constexpr uint32_t kFlashWorkGroup = 64;
// Deeper values take the naive path. The shared memory estimate in chooseFlashAttentionConfig
// grows linearly with the depth.
constexpr uint32_t kFlashMaxDepth = 256;

// A buffer object over a VkBuffer that its maker created and bound (the score tensor in
// the attention scratch memory): it never allocates and never frees.
class VulkanReferenceBuffer : public VulkanBuffer {
public:
    VulkanReferenceBuffer(VulkanContext* context, VkDeviceMemory memory_, size_t size_,
                          VkBuffer buffer_)
        : VulkanBuffer(context) {
        memory = memory_;
        size = size_;
        buffer = buffer_;
    }
    // Clears both handles before the base destructor runs, so the VkBuffer stays with
    // AttentionNaiveHandle, which retires it through the deferred list.
    ~VulkanReferenceBuffer() override { releaseStorage(); }
    void allocate(size_t) override {}
    void releaseStorage() override {
        memory = VK_NULL_HANDLE;
        buffer = VK_NULL_HANDLE;
    }
};

// The naive path: S = scale * query x key (+ a mask without batch extent through the
// product's C term), S += a mask with batch extent, S = softmax_x(S) in place, output =
// S x value, each a handle of the module. Made at the first run and again once the
// scratch generation has moved (the score tensor lives at offset 0 of the attention
// scratch memory, which every naive handle of the context shares).
template <typename T>
class AttentionNaiveHandle : public Handle<T> {
public:
    AttentionNaiveHandle(VulkanContext* context_, VulkanModule<T>* module_, float scale_)
        : context(context_), module(module_), scale(scale_) {}
    // Goes through the module and context pointers, so both objects must still exist when the
    // handle dies.
    ~AttentionNaiveHandle() override { releasePreparation(); }

    // Hands the score buffer to the deferred list and destroys the sub-handles; the
    // handle is unprepared afterwards.
    void releasePreparation() {
        // Cleared first, so the handle already counts as unprepared if a later step throws.
        preparedGeneration.reset();
        // The sub-handles go before the score tensor they were built on. An expired reference is
        // skipped, which makes a second call, or a call on a handle that never ran, harmless.
        for (DnnHandleRef* sub : {&qkGemm, &pvGemm, &softmax, &maskAdd}) {
            if (!sub->expired()) {
                try {
                    module->destroyHandle(*sub);
                } catch (const NodraInternalLogicError&) {
                    // The module is going and has let go of its handles already.
                }
            }
            sub->reset();
        }
        // adoptMemory put the score tensor among the module's memories, so dropping the reference
        // here would not remove it; the module has to be told.
        if (!scoreMemory.expired()) {
            try {
                module->destroyMemory(scoreMemory);
            } catch (const NodraInternalLogicError&) {
            }
        }
        scoreMemory.reset();
        // Dropping the reference buffer only forgets its handles. The VkBuffer itself is still
        // held in scratchBuffer and is dealt with last.
        referenceBuffer.reset();
        barrier.reset();
        if (scratchBuffer != VK_NULL_HANDLE) {
            // Commands already submitted may still use the buffer, so it is queued rather than
            // destroyed on the spot. The lock covers the context's list, which other handles push
            // to as well.
            std::lock_guard<std::mutex> lock(*context->mutex);
            context->deferredBuffers.push_back(scratchBuffer);
            scratchBuffer = VK_NULL_HANDLE;
        }
    }

    VulkanContext* context;
    VulkanModule<T>* module;
    // The scratch generation the preparation was made for; empty means unprepared.
    std::optional<uint64_t> preparedGeneration;
    // Held by this handle. referenceBuffer carries the same VkBuffer without owning it.
    VkBuffer scratchBuffer = VK_NULL_HANDLE;
    // Holds the command buffer with the barrier on S, recorded once per preparation and submitted
    // at the start of every run.
    std::shared_ptr<VulkanHandle<T>> barrier;
    std::shared_ptr<VulkanReferenceBuffer> referenceBuffer;
    // The score tensor on referenceBuffer, in the module's set of memories.
    DnnMemoryRef scoreMemory;
    // Weak references: the module keeps the handles alive. maskAdd stays empty unless the mask has
    // a batch extent.
    DnnHandleRef qkGemm, maskAdd, softmax, pvGemm;
    float scale;
};

// The FlashAttention handle: one recorded dispatch, of a type of its own so that the
// layer log can name the path.
template <typename T>
class FlashAttentionHandle : public MultiDispatchHandle<T> {
public:
    using MultiDispatchHandle<T>::MultiDispatchHandle;
};

// Null for an expired handle and for a handle of another type. The static cast is unchecked, so
// the handle must come from a module of the same T.
template <typename T>
std::shared_ptr<AttentionNaiveHandle<T>> naiveHandleOf(const DnnHandleRef& handle) {
    return std::dynamic_pointer_cast<AttentionNaiveHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
}

// The score tensor: key length x query length for every batch position of the output.
DimXYZW scoreShapeOf(const DimXYZW& output, const DimXYZW& value, const DimXYZW& query) {
    // For an output of 64 x 10 x 8 x 2 (x, y, z, w), a value of length 20 and a query of length
    // 10, S is 20 x 10 x 8 x 2 with a count of 3200. z and w come from the output because query,
    // key and value may each be broadcast along them.
    return DimXYZW{value.y,    query.y, output.z, output.w, value.y * query.y * output.z * output.w,
                   output.rank};
}

// Decides where the naive path adds the mask: 20 x 10 x 1 x 1 goes into the product's C term, 20 x
// 1 x 8 x 1 needs an eltwise step of its own.
bool maskHasBatch(const DimXYZW& mask) { return mask.z > 1 || mask.w > 1; }

// Also rejects a count that disagrees with the extents. The product is widened to 64 bits before
// the first multiplication, so large extents can't wrap round to a matching count.
bool positive(const DimXYZW& d) {
    return d.count > 0 && d.x > 0 && d.y > 0 && d.z > 0 && d.w > 0 &&
           int64_t(d.count) == int64_t(d.x) * d.y * d.z * d.w;
}

// One axis of an operand against the output's: equal, or 1 (broadcast).
bool fits(int32_t operand, int32_t target) { return operand == target || operand == 1; }

// The shapes describe one attention: depth and lengths agree, batches broadcast.
bool attentionShapesAgree(const DimXYZW& out, const DimXYZW& q, const DimXYZW& k, const DimXYZW& v,
                          const DimXYZW* mask) {
    if (!positive(out) || !positive(q) || !positive(k) || !positive(v)) return false;
    // The key is laid out with its length in x and its depth in y, so neither product needs a
    // transpose. A 64 x 10 query, a 20 x 64 key and a 32 x 20 value (x by y) give a 20 x 10 score
    // and a 32 x 10 output.
    if (q.x != k.y || k.x != v.y || out.x != v.x || out.y != q.y) return false;
    for (const DimXYZW* d : {&q, &k, &v})
        if (!fits(d->z, out.z) || !fits(d->w, out.w)) return false;
    if (mask == nullptr) return true;
    // The mask is matched against the score tensor: x is the key length, y the query length. Any
    // axis may be 1.
    return positive(*mask) && fits(mask->x, k.x) && fits(mask->y, q.y) && fits(mask->z, out.z) &&
           fits(mask->w, out.w);
}

template <typename T>
void prepareNaiveAttention(VulkanModule<T>& module, AttentionNaiveHandle<T>& h) {
    VulkanContext& context = module.context();
    // The usual run ends here. A moved generation means the scratch memory under S is no longer
    // the one these sub-handles were built for, so everything is rebuilt.
    if (h.preparedGeneration && *h.preparedGeneration == context.scratchGeneration) return;
    h.releasePreparation();
    const DnnMemoryRef output = h.memories[0], query = h.memories[1], key = h.memories[2],
                       value = h.memories[3], mask = h.memories[4];
    // Only the memories whose shapes are needed here are locked; the key's shape plays no part in
    // sizing S.
    const auto out = VulkanModule<T>::lockVulkanMemory(output);
    const auto q = VulkanModule<T>::lockVulkanMemory(query);
    const auto v = VulkanModule<T>::lockVulkanMemory(value);
    if (!out || !q || !v) throw NodraInternalLogicError("Memory is already destroyed.");
    // An expired or empty mask gives null here and counts as no mask.
    const auto m = VulkanModule<T>::lockVulkanMemory(mask);
    const DimXYZW score = scoreShapeOf(out->getShape(), v->getShape(), q->getShape());

    const VulkanResource& vk = *context.resource;
    // The count is widened before the multiplication. 3200 scores take 12800 bytes as float and
    // 6400 as a 2-byte element.
    createVkBuffer(context, &h.scratchBuffer, uint64_t(score.count) * sizeof(T), 0,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_SHARING_MODE_EXCLUSIVE);
    const uint64_t bytes = context.bindToScratch({h.scratchBuffer}, true);
    // attentionMemory is read after the bind, so the buffer object names the memory in place once
    // bindToScratch has returned.
    h.referenceBuffer = std::make_shared<VulkanReferenceBuffer>(&context, context.attentionMemory,
                                                                size_t(bytes), h.scratchBuffer);
    // Adoption gives S an ordinary memory reference, so the module's operations can take it like a
    // caller's tensor.
    h.scoreMemory =
        module.adoptMemory(std::make_shared<VulkanMemory<T>>(score, h.referenceBuffer, &context));

    // Every run's writes of S come after the reads of the run before (of any naive
    // handle of the context: they share the memory).
    VkCommandBuffer commands =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    // A handle that carries nothing but the command buffer: there is no pipeline or descriptor,
    // since a barrier needs none.
    h.barrier = std::make_shared<VulkanHandle<T>>(VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                  VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                  commands, false, &context);
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    recordBufferBarrier(context, commands, h.scratchBuffer, stage, stage, VK_ACCESS_MEMORY_READ_BIT,
                        VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));

    const DnnMemoryRef s = h.scoreMemory;
    const bool batchMask = m && maskHasBatch(m->getShape());
    // The mask must enter exactly once and unscaled: here as C with a factor of 1, or through
    // maskAdd below. Passing a batch mask to both would add it twice.
    h.qkGemm = module.createGemmHandle(s, query, key, batchMask ? DnnMemoryRef() : mask, h.scale,
                                       1.0f, false, false);
    if (batchMask) {
        // One Adreno family reads the in-place operand only when it is named.
        const DnnMemoryRef inputs[2] = {context.gpuFamily == 0x500006 ? s : DnnMemoryRef(), mask};
        h.maskAdd = module.createEltwiseHandle(s, 2, inputs, 1);
    }
    // Axis 0 is x, the key length, so the weights of one query add up to 1 over the keys. The
    // empty input reference makes it work in place on S.
    h.softmax = module.createSoftmaxHandle(s, DnnMemoryRef(), 0, 1, false);
    h.pvGemm = module.createGemmHandle(output, s, value, DnnMemoryRef(), 1.0f, 1.0f, false, false);
    h.captureOutputState(out);
    // Set last and read afresh from the context: a failure above leaves the handle unprepared, and
    // a generation moved by this very preparation is the one recorded.
    h.preparedGeneration = context.scratchGeneration;
}

template <typename T>
void runNaiveAttention(VulkanModule<T>& module, AttentionNaiveHandle<T>& h) {
    try {
        prepareNaiveAttention(module, h);
    } catch (...) {
        // The next run then prepares from the start, and its releasePreparation clears whatever
        // parts were made before the failure.
        h.preparedGeneration.reset();
        throw;
    }
    // Puts back the output state captured during preparation before any of this run's work is
    // submitted.
    if (const auto output = VulkanModule<T>::lockVulkanMemory(h.memories[0]))
        h.restoreOutputState(output);
    // Must be submitted ahead of the first product, which overwrites S while an earlier run may
    // still be reading it.
    module.context().queueThread->submit(h.barrier->commandBuffer, false, false);
    module.runGemm(h.qkGemm);
    // Sits between the product and the softmax because the mask acts on raw scores. The reference
    // is empty without a mask, or when the first product has already added it.
    if (!h.maskAdd.expired()) module.runEltwise(h.maskAdd);
    module.runSoftmax(h.softmax);
    module.runGemm(h.pvGemm);
}

// Fills the shader template. Each value substituted here must also appear in the variant string
// built by createFlashAttention; otherwise two different texts would share one cached pipeline.
std::string flashText(const FlashAttentionConfig& config, bool hasMask, const bool broadcast[4],
                      bool queryAligned, bool keyAligned, uint32_t depth) {
    std::string text = shaders::flash_attention;
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(config.workGroupSize));
    replaceAll(text, "$HAS_MASK$", hasMask ? "1" : "0");
    const char* const axes[4] = {"$BROADCAST_X$", "$BROADCAST_Y$", "$BROADCAST_Z$",
                                 "$BROADCAST_W$"};
    for (int i = 0; i < 4; ++i) replaceAll(text, axes[i], broadcast[i] ? "1" : "0");
    replaceAll(text, "$Br$", std::to_string(config.br));
    replaceAll(text, "$Bc$", std::to_string(config.bc));
    replaceAll(text, "$IS_QLEN_ALIGN_BR$", queryAligned ? "1" : "0");
    replaceAll(text, "$IS_KVLEN_ALIGN_BC$", keyAligned ? "1" : "0");
    replaceAll(text, "$DEPTH$", std::to_string(depth));
    replaceAll(text, "$NUM_D_CHUNKS$", std::to_string(config.depthChunks));
    return text;
}

template <typename T>
DnnHandleRef createFlashAttention(VulkanModule<T>& module, const DnnMemoryRef& output,
                                  const DnnMemoryRef& query, const DnnMemoryRef& key,
                                  const DnnMemoryRef& value, const DnnMemoryRef& mask,
                                  float scale) {
    VulkanContext& context = module.context();
    const auto out = VulkanModule<T>::lockVulkanMemory(output);
    const auto q = VulkanModule<T>::lockVulkanMemory(query);
    const auto k = VulkanModule<T>::lockVulkanMemory(key);
    const auto v = VulkanModule<T>::lockVulkanMemory(value);
    const auto m = VulkanModule<T>::lockVulkanMemory(mask);
    const DimXYZW &od = out->getShape(), &qd = q->getShape(), &kd = k->getShape(),
                  &vd = v->getShape();
    const DimXYZW md = m ? m->getShape() : DimXYZW{};
    FlashAttentionConfig config;
    // The result can be ignored: createAttentionHandle gets here only after canUseFlashAttention
    // made the same choice from the same inputs and returned true.
    chooseFlashAttentionConfig(config, uint32_t(qd.y), uint32_t(vd.x), bool(m), context,
                               sizeof(T) == 2);
    // One flag per mask axis that differs from the score's extent, which for accepted shapes means
    // a mask extent of 1. With a query length of 10 and z = 8, a 20 x 1 x 1 mask against 20 keys
    // sets Y and Z but not X.
    const bool broadcast[4] = {m && md.x != vd.y, m && md.y != qd.y, m && md.z != od.z,
                               m && md.w != od.w};
    // A key length of 70 with tiles of 32 leaves 6, so the last tile is partial.
    const uint32_t keyRemainder = uint32_t(kd.x) % uint32_t(config.bc);
    // For a single query br is 1 and the remainder is always 0, so the key's alignment decides:
    // one query over 70 keys counts as unaligned, over 64 keys as aligned.
    const bool queryAligned =
        uint32_t(qd.y) % uint32_t(config.br) == 0 && (qd.y != 1 || keyRemainder == 0);
    const bool keyAligned = keyRemainder == 0;
    std::string variant = std::string("FlashAttn ") + (m ? "1" : "0");
    for (bool b : broadcast) variant += b ? "1" : "0";
    // The cache key. Without a mask, at depth 64, 16 float queries and 64 keys, it reads
    // "FlashAttn 000001,1011,", then the chunk count, then ",64,64,8,32" for depth, work group, br
    // and bc.
    variant += std::string("1,10") + (queryAligned ? "1" : "0") + (keyAligned ? "1" : "0") + "," +
               std::to_string(config.depthChunks) + "," + std::to_string(od.x) + "," +
               std::to_string(config.workGroupSize) + "," + std::to_string(config.br) + "," +
               std::to_string(config.bc);
    const uint32_t bindingCount = m ? 5 : 4;
    std::vector<CachedPipeline> fresh;
    // The 80 is the size in bytes of the twenty 32-bit values recorded with the dispatch below;
    // adding a value there means raising it here.
    const auto pipeline = lookupPipeline(
        module, variant,
        [&]() { return flashText(config, bool(m), broadcast, queryAligned, keyAligned, od.x); },
        bindingCount, 80, fresh);
    const auto handle = std::make_shared<FlashAttentionHandle<T>>(&context);
    const VkDescriptorSet set = handle->addPart(pipeline, bindingCount).descriptorSet;
    // The command buffer has to be open before the bindings are built, because computeReadBinding
    // takes it as an argument.
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    const VkCommandBuffer commands = handle->commandBuffer;
    std::vector<BufferBinding> bindings = {
        computeWriteBinding(*out), computeReadBinding(*q, commands),
        computeReadBinding(*k, commands), computeReadBinding(*v, commands)};
    // The mask comes last, so the other four keep their binding places with or without it. The
    // list's length must match bindingCount.
    if (m) bindings.push_back(computeReadBinding(*m, commands));
    // The float travels as raw bits among the integers: 0.125 becomes 0x3E000000. As it is not
    // part of the text, handles that differ only in scale can share a pipeline.
    uint32_t scaleBits = 0;
    std::memcpy(&scaleBits, &scale, sizeof(scale));
    const auto u = [](int32_t value) { return uint32_t(value); };
    // One work group per row tile and per z and w position of the output. Without a mask its four
    // extents are passed as the default DimXYZW's.
    recordCachedDispatch(context, handle->commandBuffer, *pipeline, set, bindings,
                         {u(qd.x), u(qd.y), u(qd.z), u(qd.w), u(kd.x), u(kd.y),  u(kd.z),
                          u(kd.w), u(vd.x), u(vd.y), u(vd.z), u(vd.w), u(md.x),  u(md.y),
                          u(md.z), u(md.w), u(od.x), u(od.y), u(od.z), scaleBits},
                         config.rowTileCount, u(od.z), u(od.w));
    const std::vector<DnnMemoryRef> memories = {output, query, key, value, mask};
    return finishMultiDispatchHandle<T>(module, handle, fresh, memories, out);
}

}  // namespace

// Picks the tile sizes and tells whether the device can run them. config is to be relied on only
// after a true return, since several checks fail with it partly filled.
bool chooseFlashAttentionConfig(FlashAttentionConfig& config, uint32_t queryLength, uint32_t depth,
                                bool hasMask, const VulkanContext& context, bool halfStorage) {
    const uint32_t needed = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT;
    // An operation counts only if the device supports it and the context's feature mask lets it
    // through.
    const uint32_t operations =
        context.subgroupProperties.supportedOperations & context.subgroupFeatureMask;
    if ((operations & needed) != needed || depth > kFlashMaxDepth || depth == 0) return false;
    config = FlashAttentionConfig{};
    if (!isNvidiaGpu(context.gpuFamily)) return false;
    config.bc = kFlashTile;
    config.workGroupSize = kFlashWorkGroup;
    config.depthChunks = kFlashAttentionDepthChunks;
    // Rows of queries per tile: 1 for a single query, 4 for 2-byte elements, 8 for float.
    config.br = queryLength == 1 ? 1 : halfStorage ? 4 : 8;
    // The depth chunks of one column are combined by shuffles within one subgroup.
    if (context.subgroupProperties.subgroupSize < kFlashAttentionDepthChunks) return false;
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    // Rounds up: 10 queries in tiles of 8 make (10 + 7) / 8 = 2 tiles, the second partly filled.
    // The count becomes the X extent of the dispatch, hence the limit check that follows.
    config.rowTileCount = (queryLength + uint32_t(config.br) - 1) / uint32_t(config.br);
    if (config.rowTileCount > limits.maxComputeWorkGroupCount[0]) return false;
    // The estimate; what the shader declares (merge buffers of 20 bytes per row and
    // invocation, the query tile, the mask tile) stays within it or within the 16 KiB
    // every device has.
    const uint64_t br = uint64_t(config.br);
    // With br 8, depth 256 and a mask this is 1280 + 32768 + 1024 = 35072 bytes; with br 4 it is
    // 1280 + 16384 + 512 = 18176.
    const uint64_t shared = 1280 + 16 * br * depth + (hasMask ? 128 * br : 0);
    return shared <= limits.maxComputeSharedMemorySize;
}

// Stricter than attentionShapesAgree: the query depth must equal the output depth, so 64-deep
// queries over 32-deep values go to the naive path.
bool canUseFlashAttention(const DimXYZW& output, const DimXYZW& query, const DimXYZW& key,
                          const DimXYZW& value, const DimXYZW* mask, const VulkanContext& context,
                          uint32_t elementSize) {
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    // The output's z and w are the Y and Z group counts of the dispatch; the X count is checked in
    // chooseFlashAttentionConfig.
    if (uint32_t(output.z) > limits.maxComputeWorkGroupCount[1] ||
        uint32_t(output.w) > limits.maxComputeWorkGroupCount[2])
        return false;
    // The shader reads every row with the output's depth and the key's length.
    if (query.x != output.x || key.y != output.x || key.x != value.y) return false;
    FlashAttentionConfig config;
    if (!chooseFlashAttentionConfig(config, uint32_t(query.y), uint32_t(value.x), mask != nullptr,
                                    context, elementSize == 2))
        return false;
    // The largest operand decides for all of them: each is bound as a storage buffer, and its
    // bytes must stay strictly below the context's window.
    int64_t largest = std::max({output.count, query.count, key.count, value.count});
    if (mask != nullptr) largest = std::max<int64_t>(largest, mask->count);
    return uint64_t(largest) * elementSize < context.storageWindowBytes();
}

template <typename T>
bool isNaiveAttentionHandle(const DnnHandleRef& handle) {
    return naiveHandleOf<T>(handle) != nullptr;
}

// Names the path a handle took. An expired handle, or one of another operator, is reported as
// neither.
template <typename T>
std::string vulkanAttentionPath(const DnnHandleRef& handle) {
    if (isNaiveAttentionHandle<T>(handle)) return "naive";
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    return std::dynamic_pointer_cast<FlashAttentionHandle<T>>(held) ? "flash" : "";
}

template <typename T>
bool VulkanModule<T>::isAttentionSupported(const DnnShapeDescriptor* output,
                                           const DnnShapeDescriptor* q, const DnnShapeDescriptor* k,
                                           const DnnShapeDescriptor* v,
                                           const DnnShapeDescriptor* mask) {
    // A missing mask is expressed by a descriptor with absent set, not by a null pointer, so a
    // null mask is refused too.
    if (output == nullptr || q == nullptr || k == nullptr || v == nullptr || mask == nullptr)
        return false;
    if (output->absent != 0 || q->absent != 0 || k->absent != 0 || v->absent != 0) return false;
    const bool hasMask = mask->absent == 0;
    const DimXYZW* maskDims = hasMask ? &mask->dims : nullptr;
    if (!attentionShapesAgree(output->dims, q->dims, k->dims, v->dims, maskDims)) return false;
    if (canUseFlashAttention(output->dims, q->dims, k->dims, v->dims, maskDims, context_,
                             sizeof(T)))
        return true;
    // The naive path: every sub-operation must run here, or none does.
    const DnnShapeDescriptor score{0, scoreShapeOf(output->dims, v->dims, q->dims)};
    const DnnShapeDescriptor none = absentDescriptor();
    const bool batchMask = hasMask && maskHasBatch(mask->dims);
    // These checks mirror the sub-handles made in prepareNaiveAttention, including where the mask
    // goes. A change to one side needs the same change to the other, or a supported shape could
    // fail at its first run.
    if (!isGemmSupported(&score, q, k, batchMask ? &none : mask, 1.0f, 1.0f, false, false))
        return false;
    if (batchMask) {
        const DnnShapeDescriptor inputs[2] = {score, *mask};
        if (!isEltwiseSupported(&score, 2, inputs, 1)) return false;
    }
    return isSoftmaxSupported(&score, &score, 0, 1, false) &&
           isGemmSupported(output, &score, v, &none, 1.0f, 1.0f, false, false);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createAttentionHandle(DnnMemoryRef output, DnnMemoryRef q,
                                                    DnnMemoryRef k, DnnMemoryRef v,
                                                    DnnMemoryRef mask, float scale) {
    const auto out = liveMemory(output), query = liveMemory(q), key = liveMemory(k),
               value = liveMemory(v);
    const auto m = lockVulkanMemory(mask);
    const DimXYZW maskDims = m ? m->getShape() : DimXYZW{};
    // An expired mask is turned into an empty reference, so the handle stores the same "no mask"
    // that the path choice below was based on.
    if (!m) mask.reset();
    if (canUseFlashAttention(out->getShape(), query->getShape(), key->getShape(), value->getShape(),
                             m ? &maskDims : nullptr, context_, sizeof(T)))
        return createFlashAttention(*this, output, q, k, v, mask, scale);
    // No scratch memory or sub-handle is made here; that waits for the first run.
    const auto handle = std::make_shared<AttentionNaiveHandle<T>>(&context_, this, scale);
    // prepareNaiveAttention and runNaiveAttention index the memories in this order, 0 for the
    // output up to 4 for the mask.
    handle->bindMemories({output, q, k, v, mask}, nullptr);
    return adoptHandle(handle);
}

template <typename T>
void VulkanModule<T>::runAttention(DnnHandleRef handle) {
    // A naive handle has no single command buffer to submit, so it needs its own sequence; the
    // flash handle runs like any recorded handle.
    if (const auto naive = naiveHandleOf<T>(handle)) {
        runNaiveAttention(*this, *naive);
        return;
    }
    runHandle(std::move(handle));
}

// The templates are defined in this source file, so each element type must be instantiated here to
// link elsewhere. The 2-byte unsigned short is the type that selects the half storage tiles.
#define NODRA_VK_ATTENTION(T)                                                            \
    template bool VulkanModule<T>::isAttentionSupported(                                 \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*, \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*);                           \
    template DnnHandleRef VulkanModule<T>::createAttentionHandle(                        \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, float);    \
    template void VulkanModule<T>::runAttention(DnnHandleRef);                           \
    template bool isNaiveAttentionHandle<T>(const DnnHandleRef&);                        \
    template std::string vulkanAttentionPath<T>(const DnnHandleRef&);
NODRA_VK_ATTENTION(float)
NODRA_VK_ATTENTION(unsigned short)
#undef NODRA_VK_ATTENTION

}  // namespace nodra::dnn::vulkan
