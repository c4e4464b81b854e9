/*
 * Records transposes, slices and broadcasts as Vulkan compute dispatches or a buffer copy, and
 * supplies the handle and pipeline helpers they are built from. A create function locks its two
 * memories, reduces its arguments to extents and source strides, and passes them to a record
 * function. That function begins a handle, looks up a pipeline, binds the destination ahead of the
 * source, records one dispatch and finishes the handle. The command buffer has to be begun before
 * a source is acquired, because the read request takes it. Values baked into shader text must also
 * appear in the pipeline key, while values that vary freely travel as push constants. Pipelines
 * gathered in `fresh` during a recording are handed over at the finish step.
 */
#include "dnn/vulkan/ops/data_movement.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// The stage named for shader reads and writes here; the plain copy names the transfer stage
// instead.
constexpr uint32_t kStage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;

// How a destination and a source are bound: `dst` and `src` windows of `threshold`
// elements each (the last window of a memory holds the rest).
struct Windows {
    uint32_t dst = 0;
    uint32_t src = 0;
    uint64_t threshold = 0;
};

// Rounds up, so a partial window still counts: 10 elements at a threshold of 4 give (10 + 3) / 4 =
// 3 windows, holding 4, 4 and 2. The threshold must not be 0, and a count of 0 gives no window.
uint32_t windowCount(uint64_t count, uint64_t threshold) {
    return static_cast<uint32_t>((count + threshold - 1) / threshold);
}

template <typename T>
Windows windowsFor(const VulkanModule<T>& module, uint64_t dst, uint64_t src) {
    const uint64_t threshold = storageWindowElements(module);
    // A zero threshold would divide by zero in windowCount, and an empty tensor would get no
    // declared window although windowAccess still emits an access to window 0.
    if (threshold == 0 || dst == 0 || src == 0)
        throw NodraDnnError("Vulkan. No storage-buffer window for the tensors.");
    return {windowCount(dst, threshold), windowCount(src, threshold), threshold};
}

// The block declarations of the windows ("$BUFFERS$"): destination windows dst0...
// at bindings 0.., then source windows src0... after them.
std::string windowBuffers(const Windows& w) {
    std::string text;
    for (uint32_t k = 0; k < w.dst + w.src; ++k) {
        // Numbering restarts for the source while the binding number runs on: two destination
        // windows and one source window become dst0 at 0, dst1 at 1 and src0 at 2. windowBindings
        // has to list its buffers in this same order.
        const bool dst = k < w.dst;
        const std::string name = (dst ? "dst" : "src") + std::to_string(dst ? k : k - w.dst);
        // Cutting the first letter of the name and putting a capital in its place gives each block
        // its own type name: dst0 is declared in block Dst0, src1 in block Src1.
        text += "layout(std430, binding = " + std::to_string(k) + ") " +
                (dst ? "writeonly buffer D" : "readonly buffer S") + name.substr(1) +
                " { $FLOAT$ data[]; } " + name + ";\n";
    }
    return text;
}

// The body of src_getter (`store` false) or dst_setter: the window holding `index`.
std::string windowAccess(uint32_t windows, uint64_t threshold, bool store) {
    const char* const prefix = store ? "dst" : "src";
    auto access = [&](uint32_t k) {
        // A window's data starts at its own element 0, so the elements of the windows before it
        // are subtracted. With a threshold of 1000, window 2 is read as src2.data[index - 2000u].
        const std::string element = std::string(prefix) + std::to_string(k) + ".data[index - " +
                                    std::to_string(uint64_t{k} * threshold) + "u]";
        return store ? "        " + element + " = value;\n" : "        return " + element + ";\n";
    };
    // A single window covers the whole memory, so the shader gets a bare access without a branch.
    if (windows <= 1) return access(0);
    std::string text;
    // Upper bounds are tested in rising order, so the first one that holds names the window, and
    // the last window needs no test. Three windows of 100 elements give index < 100u, then index <
    // 200u, then else.
    for (uint32_t k = 0; k + 1 < windows; ++k) {
        text += std::string(k == 0 ? "    if" : "    } else if") + " (index < " +
                std::to_string(uint64_t{k + 1} * threshold) + "u) {\n" + access(k);
    }
    return text + "    } else {\n" + access(windows - 1) + "    }\n";
}

// The shader text of a windowed template.
std::string windowedShader(const char* shader, const Windows& w) {
    // The window counts and the threshold become part of the shader text, so a pipeline made from
    // it must carry windowKey in its cache name. Placeholders other than these four, such as the
    // work group size, are left for the caller to fill in.
    std::string text = shader;
    replaceAll(text, "$BUFFERS$", windowBuffers(w));
    replaceAll(text, "$DST_SETTER$", windowAccess(w.dst, w.threshold, true));
    replaceAll(text, "$SRC_GETTER$", windowAccess(w.src, w.threshold, false));
    replaceAll(text, "$THRESHOLD$", std::to_string(w.threshold));
    return text;
}

// Joins the three numbers that shape the windowed text, for example "2,1,1000". Leaving one out
// would let tensors of a different layout pick up a pipeline with the wrong bindings or offsets.
std::string windowKey(const Windows& w) {
    return std::to_string(w.dst) + "," + std::to_string(w.src) + "," + std::to_string(w.threshold);
}

void appendWindows(std::vector<BufferBinding>& bindings, VkBuffer buffer, uint64_t count,
                   uint32_t windows, uint64_t threshold, uint32_t elementSize) {
    for (uint32_t k = 0; k < windows; ++k) {
        // Offsets and sizes are in bytes, and the last window is cut to what remains. Ten 4-byte
        // elements at a threshold of 4 give (0, 16), (16, 16) and (32, 8). `windows` must come
        // from windowCount for the same count, or `count - first` would wrap below zero.
        const uint64_t first = uint64_t{k} * threshold;
        bindings.push_back(
            {buffer, first * elementSize, std::min(threshold, count - first) * elementSize});
    }
}

// The handle's memories locked, destination first.
template <typename T>
std::pair<std::shared_ptr<VulkanMemory<T>>, std::shared_ptr<VulkanMemory<T>>> lockPair(
    const DnnMemoryRef& destination, const DnnMemoryRef& source) {
    auto dst = VulkanModule<T>::lockVulkanMemory(destination);
    auto src = VulkanModule<T>::lockVulkanMemory(source);
    // Callers dereference both pointers without a further test. Holding them also keeps the two
    // memories alive while the recording is made.
    if (!dst || !src) throw NodraInternalLogicError("Memory is already destroyed.");
    return {dst, src};
}

// The destination's windows at bindings 0.., the source's after them (the source
// read through `commands`).
template <typename T>
std::vector<BufferBinding> windowBindings(VkCommandBuffer commands, VulkanMemory<T>& dst,
                                          VulkanMemory<T>& src, const Windows& w) {
    // The entries follow the binding numbers that windowBuffers wrote into the shader: all
    // destination windows first, then the source windows.
    std::vector<BufferBinding> bindings;
    appendWindows(bindings, dst.bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, kStage),
                  uint64_t(dst.elementCount()), w.dst, w.threshold, sizeof(T));
    appendWindows(bindings, src.bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, kStage, false),
                  uint64_t(src.elementCount()), w.src, w.threshold, sizeof(T));
    return bindings;
}

// Destination extents x, y, z (w follows) and source strides x, y, z, w of a strided
// copy, and the source offset of destination element 0.
struct StridedCopy {
    // Axes that are not filled in keep extent 1 and stride 0; their only coordinate is 0, so they
    // add nothing to the source index. The extent of w is not stored because it follows from the
    // element count and the other three.
    std::array<uint32_t, 3> dims{1, 1, 1};
    // Signed, since a slice with a negative step walks the source backwards.
    std::array<int64_t, 4> strides{0, 0, 0, 0};
    // The source element of destination (x, y, z, w) is base + x * strides[0] + y * strides[1] + z
    // * strides[2] + w * strides[3].
    int64_t base = 0;
};

// One strided-copy dispatch from src into dst.
template <typename T>
DnnHandleRef recordStridedCopy(VulkanModule<T>& module, const char* path,
                               const DnnMemoryRef& destination, const DnnMemoryRef& source,
                               const StridedCopy& copy) {
    const auto [dst, src] = lockPair<T>(destination, source);
    // The dispatch is sized by the destination. The source may hold more elements, as in a slice,
    // or fewer, as in an expand, so its windows are counted separately.
    const uint64_t n = uint64_t(dst->elementCount());
    const Windows w = windowsFor(module, n, uint64_t(src->elementCount()));
    VulkanContext& context = module.context();
    auto handle = beginDataMovementHandle(module, path);
    const DispatchSize size = linearDispatchOf(context, uint32_t(n));
    std::vector<CachedPipeline> fresh;
    // The key holds the work group size and the window layout, the only things that alter the
    // text. Extents, strides and base are push constants, so transposes, slices and expands of any
    // shape can share one pipeline. The 40 bytes are the ten words recorded below.
    const auto pipeline = lookupPipeline(
        module, "strided copy " + std::to_string(size.workGroupSize) + "," + windowKey(w),
        [&]() {
            std::string text = windowedShader(shaders::strided_copy, w);
            replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize));
            return text;
        },
        w.dst + w.src, 40, fresh);
    const VkDescriptorSet set = handle->addPart(pipeline, w.dst + w.src).descriptorSet;
    // The source is acquired through the handle's command buffer, so this has to follow
    // beginDataMovementHandle and precede the dispatch.
    const std::vector<BufferBinding> bindings =
        windowBindings(handle->commandBuffer, *dst, *src, w);
    // Keeps the two's complement bit pattern of a signed value in an unsigned push constant word:
    // -1 becomes 4294967295, which the shader can reinterpret as a signed integer.
    const auto word = [](int64_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); };
    // The order of the words is the shader's push constant layout: count, global size, three
    // extents, four strides, base.
    recordCachedDispatch(context, handle->commandBuffer, *pipeline, set, bindings,
                         {uint32_t(n), size.globalSize, copy.dims[0], copy.dims[1], copy.dims[2],
                          word(copy.strides[0]), word(copy.strides[1]), word(copy.strides[2]),
                          word(copy.strides[3]), word(copy.base)},
                         size.groupCount);
    return finishDataMovementHandle(module, handle, fresh, {destination, source}, dst);
}

// ---- Transpose

// The simplified permutation: m axes of extents D (destination order, outermost
// first), destination axis i taking source axis P[i].
struct Permutation {
    // A move from NCHW to NHWC has D = {N, H, W, C} and P = {0, 2, 3, 1}. Only the first m entries
    // of either array mean anything.
    std::array<uint32_t, 4> D{};
    std::array<uint32_t, 4> P{};
    uint32_t m = 0;
};

// The source axes of p renumbered 0..m-1 in their order.
void renumber(Permutation& p) {
    std::array<uint32_t, 4> order{};
    for (uint32_t i = 0; i < p.m; ++i)
        for (uint32_t j = 0; j < p.m; ++j) order[i] += p.P[j] < p.P[i];
    p.P = order;
}

// Drops axes of extent 1, then merges destination neighbours that are source
// neighbours in the same order.
Permutation simplify(const Permutation& in) {
    // Fewer axes mean more permutations end in the cheap paths. NCHW to NHWC with D = {1, 4, 5, 3}
    // and P = {0, 2, 3, 1} first drops the batch axis, leaving P = {1, 2, 0}, then merges 4 and 5
    // into D = {20, 3} with P = {1, 0}.
    Permutation kept;
    for (uint32_t i = 0; i < in.m; ++i) {
        if (in.D[i] == 1) continue;
        kept.D[kept.m] = in.D[i];
        kept.P[kept.m++] = in.P[i];
    }
    // Has to come before the merge: source axes 0 and 2 with a dropped axis between them are
    // adjacent in memory, and only after renumbering do they read as 0 and 1.
    renumber(kept);
    Permutation merged;
    for (uint32_t i = 0; i < kept.m; ++i) {
        // Comparing with the immediate predecessor lets a run of any length collapse into one
        // axis. The merged axis keeps the source number of the run's first member, the outermost
        // one.
        if (i > 0 && kept.P[i] == kept.P[i - 1] + 1) {
            merged.D[merged.m - 1] *= kept.D[i];
        } else {
            merged.D[merged.m] = kept.D[i];
            merged.P[merged.m++] = kept.P[i];
        }
    }
    // Merging leaves gaps in the source numbers, while sourceStrides and the path choice need them
    // to run from 0 to m-1.
    renumber(merged);
    return merged;
}

// S[i]: the source stride of the source axis destination axis i takes.
std::array<uint64_t, 4> sourceStrides(const Permutation& p) {
    std::array<uint64_t, 4> extent{1, 1, 1, 1};
    // Extents are known in destination order, so they are first put back in source order, where
    // row-major strides can be accumulated. For D = {20, 3} and P = {1, 0} the source extents are
    // {3, 20}, its strides {20, 1}, and the result is {1, 20}.
    for (uint32_t i = 0; i < p.m; ++i) extent[p.P[i]] = p.D[i];
    std::array<uint64_t, 4> stride{};
    uint64_t s = 1;
    // Runs from the innermost axis outwards; the decrement inside the test lets an unsigned
    // counter stop after 0, and m = 0 skips the loop.
    for (uint32_t k = p.m; k-- > 0;) {
        stride[k] = s;
        s *= extent[k];
    }
    std::array<uint64_t, 4> out{};
    for (uint32_t i = 0; i < p.m; ++i) out[i] = stride[p.P[i]];
    return out;
}

// The whole destination copied from the source: the element order is kept.
template <typename T>
DnnHandleRef recordPlainCopy(VulkanModule<T>& module, const DnnMemoryRef& destination,
                             const DnnMemoryRef& source) {
    const auto [dst, src] = lockPair<T>(destination, source);
    VulkanContext& context = module.context();
    auto handle = beginDataMovementHandle(module, "copy");
    // The access and stage flags name a transfer, to match vkCmdCopyBuffer; the shader flags used
    // by the other paths would describe the wrong kind of access.
    const VkBuffer to =
        dst->bufferForWrite(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkBuffer from = src->bufferForRead(handle->commandBuffer, VK_ACCESS_TRANSFER_READ_BIT,
                                             VK_PIPELINE_STAGE_TRANSFER_BIT, false);
    // One region covers the tensor whatever its size, since a transfer uses no storage-buffer
    // descriptor and so needs no windows. The size is taken from the destination alone, which is
    // valid because the transpose has already checked that both counts are equal.
    const VkBufferCopy region{0, 0, uint64_t(dst->elementCount()) * sizeof(T)};
    context.resource->vkCmdCopyBuffer(handle->commandBuffer, from, to, 1, &region);
    // The pipeline list is empty because a transfer needs no pipeline.
    return finishDataMovementHandle(module, handle, {}, {destination, source}, dst);
}

// Tiles of the plane (source innermost axis, destination innermost axis).
template <typename T>
DnnHandleRef recordBlockTranspose(VulkanModule<T>& module, const DnnMemoryRef& destination,
                                  const DnnMemoryRef& source, const Permutation& p) {
    // Expects at least two axes and an innermost source axis that lands elsewhere in the
    // destination, which createVulkanTransposeHandle tests before calling. The other axes, if
    // there are some, become outer loops over that plane.
    const auto [dst, src] = lockPair<T>(destination, source);
    VulkanContext& context = module.context();
    const uint64_t n = uint64_t(dst->elementCount());
    const Windows w = windowsFor(module, n, n);
    const std::array<uint64_t, 4> S = sourceStrides(p);
    // Destination strides, built from the innermost axis outwards: D = {2, 20, 3} gives Tr = {60,
    // 3, 1}.
    std::array<uint64_t, 4> Tr{};
    Tr[p.m - 1] = 1;
    for (uint32_t i = p.m - 1; i-- > 0;) Tr[i] = Tr[i + 1] * p.D[i + 1];
    uint32_t a = 0;  // the destination axis reading the source's innermost axis
    while (p.P[a] != p.m - 1) ++a;
    std::vector<uint32_t> outer;  // oy then ox with two, ox alone with one
    // Leaves out axis a and the last axis, the two that span the plane. With four axes at most, no
    // more than two remain.
    for (uint32_t i = 0; i + 1 < p.m; ++i)
        if (i != a) outer.push_back(i);
    // The 0 is only a placeholder for a plane without outer axes; `hasX` guards the later uses of
    // `ox`.
    const uint32_t ox = outer.empty() ? 0 : outer.back();
    const bool hasX = !outer.empty(), hasY = outer.size() == 2;
    // Tile edge: 16 on Adreno, 8 elsewhere.
    const uint32_t bu = isAdrenoGpu(context.gpuFamily) ? 16 : 8;
    // X runs along the source's innermost axis and Y along the destination's. For D = {2, 20, 3}
    // and P = {0, 2, 1}, a is 1, so the plane is 20 by 3 and is repeated twice.
    const uint32_t innerX = p.D[a], innerY = p.D[p.m - 1];
    const uint32_t outerX = hasX ? p.D[ox] : 1, outerY = hasY ? p.D[outer.front()] : 1;
    // Partly filled tiles count as whole ones: a 20 by 3 plane with an edge of 8 takes 3 * 1 = 3
    // tiles.
    const uint32_t innerBlocks = ((innerX + bu - 1) / bu) * ((innerY + bu - 1) / bu);
    const uint32_t outerBlocks = outerX * outerY;
    const bool shared = isNvidiaGpu(context.gpuFamily) || isAmdGpu(context.gpuFamily);
    // The local size is no larger than the plane, so a 20 by 3 plane with an edge of 8 gets 8 by
    // 3. The shared-memory variant takes the larger side for both, here 8 by 8.
    uint32_t localX = std::min(bu, innerX), localY = std::min(bu, innerY);
    if (shared) localX = localY = std::max(localX, localY);
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;

    auto handle = beginDataMovementHandle(module, shared ? "block shared" : "block");
    const std::string flags = std::string(hasY ? "0" : "1") + (shared ? "1" : "0");
    std::vector<CachedPipeline> fresh;
    // The flags and local sizes are written into the text, so they join the window layout in the
    // key. The tile edge needs no place there, as it is passed as a push constant.
    const auto pipeline = lookupPipeline(
        module,
        "transpose block " + windowKey(w) + "," + flags + "," + std::to_string(localX) + "," +
            std::to_string(localY),
        [&]() {
            std::string text = windowedShader(shaders::transpose_block, w);
            replaceAll(text, "$OUTER_DIM_EQ_ONE$", hasY ? "0" : "1");
            replaceAll(text, "$USE_SHARED$", shared ? "1" : "0");
            replaceAll(text, "$LOCAL_SIZE_X$", std::to_string(localX));
            replaceAll(text, "$LOCAL_SIZE_Y$", std::to_string(localY));
            return text;
        },
        w.dst + w.src, 13 * 4, fresh);
    const VkDescriptorSet set = handle->addPart(pipeline, w.dst + w.src).descriptorSet;
    const std::vector<BufferBinding> bindings =
        windowBindings(handle->commandBuffer, *dst, *src, w);
    const auto u = [](uint64_t v) { return static_cast<uint32_t>(v); };
    // Absent outer axes are sent with extent 1 and strides 0. Source strides come before
    // destination strides, each in the order ox, oy, plane, and the thirteen words match the 13 *
    // 4 bytes given to the lookup. The group counts are capped at the device's limits, while the
    // uncapped tile counts go in as the last two words.
    recordCachedDispatch(context, handle->commandBuffer, *pipeline, set, bindings,
                         {bu, outerX, outerY, innerX, innerY, u(hasX ? S[ox] : 0),
                          u(hasY ? S[outer.front()] : 0), u(S[p.m - 1]), u(hasX ? Tr[ox] : 0),
                          u(hasY ? Tr[outer.front()] : 0), u(Tr[a]), outerBlocks, innerBlocks},
                         std::min(innerBlocks, limits.maxComputeWorkGroupCount[0]),
                         std::min(outerBlocks, limits.maxComputeWorkGroupCount[1]));
    return finishDataMovementHandle(module, handle, fresh, {destination, source}, dst);
}

}  // namespace

template <typename T>
std::shared_ptr<DataMovementHandle<T>> beginDataMovementHandle(VulkanModule<T>& module,
                                                               const char* path) {
    VulkanContext& context = module.context();
    // The handle stores the `path` pointer and not the text, so the string must outlive the
    // handle; a literal does.
    auto handle = std::make_shared<DataMovementHandle<T>>(&context, path);
    handle->commandBuffer =
        allocateAndBeginCommandBuffer(context, context.commandPool, module.memoryMode);
    return handle;
}

template <typename T>
DnnHandleRef finishDataMovementHandle(VulkanModule<T>& module,
                                      const std::shared_ptr<DataMovementHandle<T>>& handle,
                                      const std::vector<CachedPipeline>& fresh,
                                      const std::vector<DnnMemoryRef>& memories,
                                      const std::shared_ptr<VulkanMemory<T>>& output) {
    // Forwards to the finish step for multi-dispatch handles, which direct deconvolutions also
    // use, with the handle passed as its base type.
    return finishMultiDispatchHandle<T>(module, handle, fresh, memories, output);
}

template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> lookupTemplatePipeline(
    VulkanModule<T>& module, const std::string& name, const char* shader,
    const TemplateValues& values, uint32_t bindings, uint32_t pushConstantWords,
    std::vector<CachedPipeline>& fresh) {
    std::string key = name;
    // Only the values enter the key, not the placeholder names: "deconvolution direct" with "1"
    // and "64" becomes "deconvolution direct 1,64". Calls that share a name must therefore use the
    // same shader and list the values in the same order.
    for (size_t i = 0; i < values.size(); ++i) key += (i == 0 ? " " : ",") + values[i].second;
    return lookupPipeline(
        module, key,
        [&]() {
            std::string text = shader;
            // The push constant size is given in words by the caller and turned into bytes for
            // lookupPipeline.
            for (const auto& [placeholder, value] : values) replaceAll(text, placeholder, value);
            return text;
        },
        bindings, pushConstantWords * 4, fresh);
}

template <typename T>
DnnHandleRef recordDataMovementDispatch(VulkanModule<T>& module, const char* path,
                                        const std::shared_ptr<VulkanShaderSpecificHandle>& pipeline,
                                        const std::vector<CachedPipeline>& fresh,
                                        const std::vector<DnnMemoryRef>& memories,
                                        const std::vector<uint32_t>& pushConstants,
                                        uint32_t groups) {
    std::vector<std::shared_ptr<VulkanMemory<T>>> locked;
    // All memories are locked before the command buffer is begun, so a destroyed one ends the call
    // with nothing half recorded. An optional operand has to be left out of the list, since an
    // empty reference throws too.
    for (const DnnMemoryRef& memory : memories) {
        locked.push_back(VulkanModule<T>::lockVulkanMemory(memory));
        if (!locked.back()) throw NodraInternalLogicError("Memory is already destroyed.");
    }
    auto handle = beginDataMovementHandle(module, path);
    const auto count = uint32_t(memories.size());
    // The memory count doubles as the binding count, so the pipeline must have been looked up with
    // the same number.
    const VkDescriptorSet set = handle->addPart(pipeline, count).descriptorSet;
    std::vector<BufferBinding> bindings;
    for (uint32_t i = 0; i < count; ++i) {
        VulkanMemory<T>& memory = *locked[i];
        const VkBuffer buffer =
            i == 0 ? memory.bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, kStage)
                   : memory.bufferForRead(handle->commandBuffer, VK_ACCESS_SHADER_READ_BIT, kStage,
                                          false);
        // Each memory is bound from offset 0 to its end without windows, so it has to fit a single
        // storage-buffer binding.
        bindings.push_back({buffer, 0, uint64_t(memory.elementCount()) * sizeof(T)});
    }
    recordCachedDispatch(module.context(), handle->commandBuffer, *pipeline, set, bindings,
                         pushConstants, groups);
    // The first memory is the output, so the list must not be empty.
    return finishDataMovementHandle(module, handle, fresh, memories, locked.front());
}

template <typename T>
std::string vulkanDataMovementPath(const DnnHandleRef& handle) {
    // An expired handle locks to null and passes through both casts as null, so it gives the same
    // empty text as a handle of another kind. The static cast relies on the handle coming from a
    // module of the same T.
    const auto held = std::dynamic_pointer_cast<DataMovementHandle<T>>(
        std::static_pointer_cast<Handle<T>>(handle.lock()));
    return held ? held->path : "";
}

template <typename T>
uint64_t storageWindowElements(const VulkanModule<T>& module) {
    const VulkanContext& context = module.context();
    // Kept at 1 or more because the next step divides by it.
    const uint64_t align =
        std::max<uint64_t>(1, context.properties.properties.limits.minStorageBufferOffsetAlignment);
    // Window k starts at k times this size, so rounding down keeps every offset aligned. A limit
    // of 1000 bytes with an alignment of 64 leaves 960, which is 240 floats or 480 unsigned
    // shorts.
    const uint64_t bytes = context.storageWindowBytes() / align * align;
    return bytes / sizeof(T);
}

template <typename T>
bool fitsStorageWindows(const VulkanModule<T>& module, uint64_t destination, uint64_t source) {
    const uint64_t threshold = storageWindowElements(module);
    // Answers false in the cases where windowsFor would throw, and keeps the division below away
    // from zero.
    if (threshold == 0 || destination == 0 || source == 0) return false;
    // Both tensors share one descriptor set, so their windows add up: at a threshold of 100, a
    // destination of 250 and a source of 100 need 3 + 1 = 4 bindings.
    const uint64_t bindings =
        (destination + threshold - 1) / threshold + (source + threshold - 1) / threshold;
    return bindings <=
           module.context().properties.properties.limits.maxPerStageDescriptorStorageBuffers;
}

template <typename T>
DnnHandleRef createVulkanTransposeHandle(VulkanModule<T>& module, DnnMemoryRef destination,
                                         DnnMemoryRef source, const int32_t* masks,
                                         int32_t maskCount) {
    const auto [dst, src] = lockPair<T>(destination, source);
    // A null mask array is accepted only with a count of 0, which leaves no axes and ends in the
    // plain copy.
    if (maskCount < 0 || maskCount > 4 || (masks == nullptr && maskCount > 0))
        throw NodraInternalLogicError("Unexpected axis");
    if (dst->elementCount() != src->elementCount() || dst->elementCount() <= 0)
        throw NodraDnnError("Vulkan. Transpose memories differ in size.");
    const DimXYZW& d = dst->getShape();
    // The list is aligned to its end: with two masks, index 4 - r + i picks entries 2 and 3, the
    // extents y and x.
    const std::array<int32_t, 4> extents{d.w, d.z, d.y, d.x};  // outermost first
    const auto r = static_cast<uint32_t>(maskCount);
    Permutation p;
    p.m = r;
    for (uint32_t i = 0; i < r; ++i) {
        uint32_t fromEnd;
        // Each mask is a single bit naming the source axis counted from the innermost. For rank 4,
        // {8, 2, 1, 4} gives fromEnd 4, 2, 1, 3 and so P = {0, 2, 3, 1}.
        switch (masks[i]) {
            case 1:
                fromEnd = 1;
                break;
            case 2:
                fromEnd = 2;
                break;
            case 4:
                fromEnd = 3;
                break;
            case 8:
                fromEnd = 4;
                break;
            default:
                throw NodraInternalLogicError("Unexpected axis");
        }
        // Mask 4 with only two axes names a third axis from the end; without this test the
        // unsigned subtraction below would wrap.
        if (fromEnd > r) throw NodraInternalLogicError("Unexpected axis");
        p.P[i] = r - fromEnd;
        p.D[i] = uint32_t(extents[4 - r + i]);
    }
    p = simplify(p);
    // One remaining axis means every element keeps its place, and none means the tensor holds a
    // single element, so both are copied as they lie.
    if (p.m < 2) return recordPlainCopy(module, destination, source);
    // If the innermost source axis is no longer innermost, neighbouring destination elements lie
    // far apart in the source, and the tiled path takes over.
    if (p.P[p.m - 1] != p.m - 1) return recordBlockTranspose(module, destination, source, p);
    // The innermost axis stays: a strided copy along the destination.
    const std::array<uint64_t, 4> S = sourceStrides(p);
    StridedCopy copy;
    for (uint32_t k = 0; k < p.m; ++k) {
        // Permutation runs from the outermost axis, StridedCopy from x. For D = {4, 3, 5} and P =
        // {1, 0, 2}, S is {5, 20, 1}, so dims become {5, 3, 4} and strides {1, 20, 5, 0}.
        const uint32_t i = p.m - 1 - k;  // x, y, z, w
        if (k < 3) copy.dims[k] = p.D[i];
        copy.strides[k] = int64_t(S[i]);
    }
    return recordStridedCopy(module, "naive", destination, source, copy);
}

template <typename T>
DnnHandleRef createVulkanSliceHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                     DnnMemoryRef input, const int32_t* starts,
                                     const int32_t* steps) {
    const auto [dst, src] = lockPair<T>(output, input);
    const DimXYZW& o = dst->getShape();
    const DimXYZW& s = src->getShape();
    // Held between 1 and 4, so at least one start and one step are read and the four-entry stride
    // array is never overrun.
    const int32_t rank = std::max(1, std::min(o.rank, 4));
    // Widened before multiplying, so the products of the extents are formed in 64 bits.
    const std::array<int64_t, 4> srcStride{1, int64_t(s.x), int64_t(s.x) * s.y,
                                           int64_t(s.x) * s.y * s.z};
    StridedCopy copy;
    copy.dims = {uint32_t(o.x), uint32_t(o.y), uint32_t(o.z)};
    for (int32_t k = 0; k < rank; ++k) {  // k: x, y, z, w
        // Starts and steps come outermost first, while k counts from x. With a 4 by 10 source,
        // starts {1, 2} and steps {2, 3}, the x stride is 3, the y stride 20 and the base 12;
        // destination (y 1, x 1) then reads element 35, row 3 and column 5. Starts are used as
        // given, so one counted from the end must be resolved beforehand.
        const int32_t entry = rank - 1 - k;
        copy.strides[k] = int64_t(steps[entry]) * srcStride[k];
        copy.base += int64_t(starts[entry]) * srcStride[k];
    }
    return recordStridedCopy(module, "slice", output, input, copy);
}

bool isExpandBroadcast(const DimXYZW& output, const DimXYZW& input) {
    // An input extent may only be repeated from 1, so 3 against an output of 6 is refused. The
    // test covers x to w whatever the ranks, and empty tensors fail it too.
    const auto fits = [](int32_t out, int32_t in) { return in == out || in == 1; };
    return output.count > 0 && input.count > 0 && fits(output.x, input.x) &&
           fits(output.y, input.y) && fits(output.z, input.z) && fits(output.w, input.w);
}

template <typename T>
DnnHandleRef createVulkanExpandHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                      DnnMemoryRef input) {
    const auto [dst, src] = lockPair<T>(output, input);
    const DimXYZW& o = dst->getShape();
    const DimXYZW& s = src->getShape();
    if (!isExpandBroadcast(o, s))
        throw NodraUnsupportedDnnLayer("Expand", "Vulkan. The input does not broadcast.");
    const std::array<int32_t, 4> in{s.x, s.y, s.z, s.w};
    StridedCopy copy;
    copy.dims = {uint32_t(o.x), uint32_t(o.y), uint32_t(o.z)};
    int64_t stride = 1;
    for (int k = 0; k < 4; ++k) {
        // Stride 0 makes each coordinate along the axis read the same element. An input of y = 3,
        // x = 1 spread over x = 4 has strides {0, 1, 0, 0}, so row y repeats element y; the extent
        // of 1 leaves the running stride unchanged.
        copy.strides[k] = in[k] == 1 ? 0 : stride;  // repeated along extents of 1
        stride *= in[k];
    }
    return recordStridedCopy(module, "expand", output, input, copy);
}

// The template bodies live in this source file, so other units can link only against the
// instantiations listed here. A template function added to the header needs a line in this macro
// as well.
#define NODRA_VK_DATA_MOVEMENT(T)                                                                  \
    template std::shared_ptr<DataMovementHandle<T>> beginDataMovementHandle<T>(VulkanModule<T>&,   \
                                                                               const char*);       \
    template DnnHandleRef finishDataMovementHandle<T>(                                             \
        VulkanModule<T>&, const std::shared_ptr<DataMovementHandle<T>>&,                           \
        const std::vector<CachedPipeline>&, const std::vector<DnnMemoryRef>&,                      \
        const std::shared_ptr<VulkanMemory<T>>&);                                                  \
    template std::shared_ptr<VulkanShaderSpecificHandle> lookupTemplatePipeline<T>(                \
        VulkanModule<T>&, const std::string&, const char*, const TemplateValues&, uint32_t,        \
        uint32_t, std::vector<CachedPipeline>&);                                                   \
    template DnnHandleRef recordDataMovementDispatch<T>(                                           \
        VulkanModule<T>&, const char*, const std::shared_ptr<VulkanShaderSpecificHandle>&,         \
        const std::vector<CachedPipeline>&, const std::vector<DnnMemoryRef>&,                      \
        const std::vector<uint32_t>&, uint32_t);                                                   \
    template std::string vulkanDataMovementPath<T>(const DnnHandleRef&);                           \
    template uint64_t storageWindowElements<T>(const VulkanModule<T>&);                            \
    template bool fitsStorageWindows<T>(const VulkanModule<T>&, uint64_t, uint64_t);               \
    template DnnHandleRef createVulkanTransposeHandle<T>(VulkanModule<T>&, DnnMemoryRef,           \
                                                         DnnMemoryRef, const int32_t*, int32_t);   \
    template DnnHandleRef createVulkanSliceHandle<T>(VulkanModule<T>&, DnnMemoryRef, DnnMemoryRef, \
                                                     const int32_t*, const int32_t*);              \
    template DnnHandleRef createVulkanExpandHandle<T>(VulkanModule<T>&, DnnMemoryRef, DnnMemoryRef);
// These are the two element types the operators exist for; sizeof(T) makes window sizes and byte
// offsets follow from the type.
NODRA_VK_DATA_MOVEMENT(float)
NODRA_VK_DATA_MOVEMENT(unsigned short)
#undef NODRA_VK_DATA_MOVEMENT

}  // namespace nodra::dnn::vulkan
