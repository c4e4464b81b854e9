// Element-wise operations on the Vulkan module: the shader text and the handle.
#include "dnn/vulkan/ops/eltwise.h"

#include <algorithm>
#include <atomic>

#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/dispatch.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/resource.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// Read when a broadcast handle is created: true sends broadcasts of one or two sources through the
// baked form as well. Existing handles keep the form they were created with, and operations
// without broadcasting ignore the flag.
std::atomic<bool> bakedBroadcastForTesting{false};

// Compares the four extents only. Rank and count play no part, so records of different rank with
// equal extents match.
bool sameDims(const DimXYZW& a, const DimXYZW& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// Whether a source of dimensions `s` is read as repeated over `d`: each extent equals
// the destination's or is 1.
bool broadcastsTo(const DimXYZW& s, const DimXYZW& d) {
    return (s.x == d.x || s.x == 1) && (s.y == d.y || s.y == 1) && (s.z == d.z || s.z == 1) &&
           (s.w == d.w || s.w == 1);
}

// Counts elements with z rounded up to a multiple of 4: (5, 2, 3, 1) holds 30 elements but counts
// 5 * 2 * 4 * 1 = 40. Negative extents are clamped to 0 first, since a cast to uint64_t would turn
// them into huge values.
uint64_t pack4Count(const DimXYZW& d) {
    return uint64_t(std::max(d.x, 0)) * uint64_t(std::max(d.y, 0)) *
           ((uint64_t(std::max(d.z, 0)) + 3) / 4 * 4) * uint64_t(std::max(d.w, 0));
}

// Builds the statements that update v, which already holds the first operand. Operations 0 to 5
// fold in the remaining sources from left to right, so operation 4 with three sources subtracts
// source 1 and then source 2. The unary operations need exactly one source, power and the
// comparisons exactly two; any other pairing yields empty text. The codes index the tables
// directly, so reordering a table renumbers its operations.
std::string operationLines(int32_t operation, uint32_t count) {
    static const char* const nary[] = {
        "v *= get_src#_value(pos);\n",        "v += get_src#_value(pos);\n",
        "v = max(v, get_src#_value(pos));\n", "v /= get_src#_value(pos);\n",
        "v -= get_src#_value(pos);\n",        "v = min(v, get_src#_value(pos));\n"};
    static const char* const unary[] = {"v = exp(v);\n", "v = log(v);\n", "v = sqrt(v);\n",
                                        "v = cos(v);\n", "v = sin(v);\n", "v = abs(v);\n"};
    static const char* const compare[] = {"<", ">", "==", ">=", "<="};
    std::string text;
    if (operation >= 0 && operation <= 5 && count >= 2) {
        for (uint32_t i = 1; i < count; ++i) {
            std::string line = nary[operation];
            replaceAll(line, "#", std::to_string(i));
            text += line;
        }
    } else if (operation >= 6 && operation <= 11 && count == 1) {
        text = unary[operation - 6];
    } else if (operation == 12 && count == 2) {
        text = "v = mypow(v, get_src1_value(pos));\n";
    } else if (operation == 13 && count == 1) {
        text = "v = -(v);\n";
    } else if (operation >= 14 && operation <= 18 && count == 2) {
        // A comparison yields 1 or 0 in the element type. The $FLOAT$ token stays in the text, as
        // eltwiseShaderText does not replace it either.
        text = std::string("v = v ") + compare[operation - 14] +
               " get_src1_value(pos) ? $FLOAT$(1) : $FLOAT$(0);\n";
    }
    return text;
}

// The array is declared without a size, so the same shader text serves a bound window of any
// length.
std::string bufferBlock(uint32_t binding, const char* access, const std::string& block,
                        const std::string& instance) {
    return "layout(std430, binding = " + std::to_string(binding) + ") " + access + "buffer " +
           block + "\n{\n    $FLOAT$ data[];\n} " + instance + ";\n";
}

}  // namespace

void forceBakedEltwiseBroadcastForTesting(bool baked) { bakedBroadcastForTesting = baked; }

// Strides that turn a destination position into a source index. An extent of 1 gets stride 0, so
// all positions along that axis read the same element. For s = (4, 1, 3, 1) the result is {1, 0,
// 4, 0}, and position (2, 5, 1, 7) reads element 4 * 1 + 2 = 6. Products are formed in 64 bits and
// then narrowed to 32.
std::array<uint32_t, 4> eltwiseSourceCoefficients(const DimXYZW& s) {
    const auto u = [](int64_t v) { return static_cast<uint32_t>(v); };
    return {s.x != 1 ? 1u : 0u, s.y == 1 ? 0u : u(s.x), s.z == 1 ? 0u : u(int64_t(s.x) * s.y),
            s.w == 1 ? 0u : u(int64_t(s.x) * s.y * s.z)};
}

// Assembles a template, the buffer blocks, one getter per source and the statements for v. For a
// reuse form, whatever changes this text must also change eltwiseReuseKey or arrive as a push
// constant; otherwise a handle could pick up a pipeline built from a different shader.
std::string eltwiseShaderText(const EltwiseShaderSpec& spec) {
    // The destination is binding 0 in both forms. Source j sits at binding j + 1, or at binding j
    // in place, where no Src0 block exists. The descriptor writes in createVulkanEltwiseHandle
    // follow the same numbering.
    const uint32_t p = spec.inPlace ? 0 : 1;
    // In place the destination block carries no writeonly qualifier, because main loads v from it
    // first.
    std::string buffers = spec.inPlace ? bufferBlock(0, "", "Dst", "dst")
                                       : bufferBlock(0, "writeonly ", "Dst", "dst") +
                                             bufferBlock(1, "readonly ", "Src0", "src0");
    for (uint32_t j = 1; j < spec.count; ++j)
        buffers +=
            bufferBlock(j + p, "readonly ", "Src" + std::to_string(j), "src" + std::to_string(j));

    const DimXYZW& d = spec.dst;
    std::string util;
    // Turns the flat index into a position, with the destination's extents written in as numbers.
    // For dst = (4, 3, 2, 1), tid 17 gives z = 17 / 12 % 2 = 1, y = 17 / 4 % 3 = 1 and x = 17 % 4
    // = 1, and 12 + 4 + 1 is 17 again.
    if (spec.broadcast && !spec.reuse) {
        const auto u = [](int64_t v) { return std::to_string(v); };
        util += "uvec4 tid2pos(uint tid)\n{\n    uvec4 r;\n";
        util +=
            d.w < 2 ? "    r.w = 0;\n" : "    r.w = tid / " + u(int64_t(d.x) * d.y * d.z) + ";\n";
        util += d.z < 2 ? "    r.z = 0;\n"
                        : "    r.z = (tid / " + u(int64_t(d.x) * d.y) + ") % " + u(d.z) + ";\n";
        util += d.y < 2 ? "    r.y = 0;\n" : "    r.y = (tid / " + u(d.x) + ") % " + u(d.y) + ";\n";
        util += d.x < 2 ? "    r.x = 0;\n" : "    r.x = tid % " + u(d.x) + ";\n";
        util += "    return r;\n}\n";
    }
    // In place a getter for source 0 would name a buffer that is not declared, so the loop starts
    // at 1.
    for (uint32_t j = spec.inPlace ? 1 : 0; j < spec.count; ++j) {
        const std::string name = std::to_string(j);
        // Without broadcasting, pos is the flat index itself, and a one-element source reads index
        // 0 whatever pos is. That choice is compiled into the text, which is why the reuse key
        // lists the single flags.
        if (!spec.broadcast) {
            util += "$FLOAT$ get_src" + name + "_value(uint pos)\n{\n    return src" + name +
                    ".data[" + (spec.single[j] ? "0" : "pos") +
                    (spec.reuse ? "+ align_adj_offset];\n}\n" : "+ 0];\n}\n");
        } else {
            // The strides: push-constant fields in the reuse form, numbers when baked.
            std::array<std::string, 4> c;
            if (spec.reuse) {
                for (int k = 0; k < 4; ++k) c[k] = "src_coef" + name + "." + "xyzw"[k];
            } else {
                const std::array<uint32_t, 4> words = eltwiseSourceCoefficients(spec.sources[j]);
                for (int k = 0; k < 4; ++k) c[k] = std::to_string(words[k]);
            }
            util += "$FLOAT$ get_src" + name + "_value(uvec4 pos)\n{\n    uint offset\n" +
                    "        = (pos.w * " + c[3] + ")\n" + "        + (pos.z * " + c[2] + ")\n" +
                    "        + (pos.y * " + c[1] + ")\n" + "        + (pos.x * " + c[0] + ")\n" +
                    "        + " + (spec.reuse ? "align_adj_offset" + name : std::string("0")) +
                    ";\n    return src" + name + ".data[offset];\n}\n";
        }
    }
    // GLSL leaves pow undefined for a negative base, so the power is taken of abs(x) and the sign
    // is put back for odd exponents: x = -2 gives -8 for y = 3 and 4 for y = 2.
    if (spec.operation == 12 && spec.count == 2) {
        util +=
            "$FLOAT$ mypow($FLOAT$ x, $FLOAT$ y) {\n"
            "\t$FLOAT$ plus_res = pow(abs(x), y);\n"
            "\t$FLOAT$ work = x < $FLOAT$(0.0) ? -plus_res : plus_res;\n"
            "\t$FLOAT$ res = mod(y, $FLOAT$(2.0)) == $FLOAT$(0.0) ? plus_res : work;\n"
            "\tres = (x == $FLOAT$(0.0)) ? $FLOAT$(0.0) : res;\n"
            "\treturn res;\n}\n";
    }

    // The broadcasting reuse form's main computes the position itself.
    std::string value = !spec.broadcast ? "uint pos = tid;\n"
                        : spec.reuse    ? ""
                                        : "uvec4 pos = tid2pos(tid);\n";
    // In place the first operand is the destination's old value at the same index; otherwise it
    // comes through the getter of source 0.
    value += spec.inPlace ? "$FLOAT$ v = dst.data[tid];\n" : "$FLOAT$ v = get_src0_value(pos);\n";
    value += operationLines(spec.operation, spec.count);

    static const char* const broadcastReuse = shaders::eltwise_shared_broadcast;
    std::string text = spec.reuse && spec.broadcast ? broadcastReuse
                       : spec.reuse                 ? shaders::eltwise_shared
                                                    : shaders::eltwise_sized;
    // Neither n nor globalSize is part of eltwiseReuseKey, so a reuse template has to do without
    // these two placeholders: a shared pipeline would keep the values of the handle that built it.
    replaceAll(text, "$N$", std::to_string(spec.n));
    replaceAll(text, "$GLOBAL_SIZE$", std::to_string(spec.globalSize));
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(spec.workGroupSize));
    replaceAll(text, "$NUM_SRC$", std::to_string(spec.count));
    replaceAll(text, "$NEED_DISPATCH_LOOP$", spec.loop ? "1" : "0");
    replaceAll(text, "$NEED_DISPATCH_X_LOOP$", spec.loop ? "1" : "0");
    replaceAll(text, "$NEED_DISPATCH_Y_LOOP$", spec.loopY ? "1" : "0");
    replaceAll(text, "$DSX_EQ_ONE$", spec.dst.x == 1 ? "1" : "0");
    replaceAll(text, "$DSY_EQ_ONE$", spec.dst.y == 1 ? "1" : "0");
    replaceAll(text, "$DSZ_EQ_ONE$", spec.dst.z == 1 ? "1" : "0");
    replaceAll(text, "$DSW_EQ_ONE$", spec.dst.w == 1 ? "1" : "0");
    // The fragments go in last: nothing in them is a placeholder of this step.
    const auto put = [&text](const std::string& placeholder, const std::string& fragment) {
        // Replaces the first occurrence only. The template must contain the placeholder: if find
        // returned npos, replace would throw std::out_of_range.
        const size_t at = text.find(placeholder);
        text.replace(at, placeholder.size(), fragment);
    };
    put("$BUFFER$", buffers);
    put("$UTIL$", util);
    put("$VALUE$", value);
    return text;
}

// Names a shared pipeline by what shapes its text. Adding two full-size sources into a separate
// destination, with work groups of 64 and no loop, gives "Eltwise reuse 1,2,1,000,64,0". The
// actual extents and n are left out, so tensors of different sizes can share the pipeline.
std::string eltwiseReuseKey(const EltwiseShaderSpec& spec) {
    std::string key = "Eltwise reuse " + std::to_string(spec.operation) + "," +
                      std::to_string(spec.count) + "," + (spec.inPlace ? "0" : "1");
    if (spec.broadcast) {
        const DimXYZW& d = spec.dst;
        key += ",1";
        // The shader is told only which destination extents equal 1, so a destination of (8, 1, 4,
        // 1) adds "0101".
        for (const int32_t extent : {d.x, d.y, d.z, d.w}) key += extent == 1 ? "1" : "0";
    } else {
        key += ",0";
        // Covers the same sources as the getters do, so in place the first one adds no digit.
        for (uint32_t i = spec.inPlace ? 1 : 0; i < spec.count; ++i)
            key += spec.single[i] ? "1" : "0";
    }
    key += "," + std::to_string(spec.workGroupSize) + "," + (spec.loop ? "1" : "0");
    return spec.broadcast ? key + (spec.loopY ? "1" : "0") : key;
}

// Mirrors the shape rules of createVulkanEltwiseHandle without touching any memory. Sizes are
// judged by the padded pack4 counts, which are never below the plain ones, because the descriptors
// do not tell which layout will be used.
bool isVulkanEltwiseSupported(uint64_t storageBufferRange, uint64_t alignBytes,
                              uint32_t elementSize, const DnnShapeDescriptor& output,
                              uint32_t count, const DnnShapeDescriptor* inputs, int32_t operation) {
    if (operation < 0 || operation > 18 || count == 0 || inputs == nullptr) return false;
    const DimXYZW& d = output.dims;
    if (d.count <= 0 || d.x <= 0 || d.y <= 0 || d.z <= 0 || d.w <= 0) return false;
    bool broadcast = false;
    uint64_t largest = pack4Count(d);
    for (uint32_t i = 0; i < count; ++i) {
        if (inputs[i].absent != 0) {
            if (i == 0) continue;  // in place
            return false;
        }
        const DimXYZW& s = inputs[i].dims;
        if (s.count <= 0) return false;
        // A one-element source does not count as a broadcast here, so the chunked path stays open
        // to it.
        if (s.count != 1 && !sameDims(s, d)) {
            if (!broadcastsTo(s, d)) return false;
            broadcast = true;
        }
        largest = std::max(largest, pack4Count(s));
    }
    // A broadcast reads its sources at positions of the whole destination: one
    // dispatch, every operand in one window. Otherwise the chunks cover any size.
    if (broadcast) return largest * elementSize <= storageBufferRange;
    return !storageChunkPlan(pack4Count(d), storageBufferRange, alignBytes, elementSize).empty();
}

template <typename T>
DnnHandleRef createVulkanEltwiseHandle(VulkanModule<T>& module, DnnMemoryRef output, uint32_t count,
                                       const DnnMemoryRef* inputs, int32_t operation) {
    VulkanContext& context = module.context();
    if (count == 0 || inputs == nullptr)
        throw NodraInternalLogicError("Vulkan. Eltwise without sources.");
    const auto dst = VulkanModule<T>::lockVulkanMemory(output);
    if (!dst) throw NodraInternalLogicError("Memory is already destroyed.");
    EltwiseShaderSpec spec;
    spec.operation = operation;
    spec.count = count;
    spec.dst = dst->getShape();
    spec.sources.assign(count, DimXYZW{});
    spec.single.assign(count, false);
    std::vector<std::shared_ptr<VulkanMemory<T>>> sources(count);
    sources[0] = VulkanModule<T>::lockVulkanMemory(inputs[0]);
    // An empty lock on the first input selects the in-place form; the same result for a later
    // input is an error.
    spec.inPlace = !sources[0];
    // In place the old contents are read, so the destination's pack4 copy has to be valid. A
    // separate destination is overwritten and sets no such condition.
    bool pack4 = !spec.inPlace || dst->pack4.valid;
    for (uint32_t i = spec.inPlace ? 1 : 0; i < count; ++i) {
        if (i > 0) sources[i] = VulkanModule<T>::lockVulkanMemory(inputs[i]);
        if (!sources[i]) throw NodraInternalLogicError("Memory is already destroyed.");
        const DimXYZW& s = sources[i]->getShape();
        spec.sources[i] = s;
        spec.single[i] = sources[i]->elementCount() == 1;
        const bool matches = sameDims(s, spec.dst);
        if (!matches && !spec.single[i]) {
            if (!broadcastsTo(s, spec.dst))
                throw NodraUnsupportedDnnLayer("Eltwise Layer", "Vulkan. Shapes do not broadcast.");
            spec.broadcast = true;
        }
        // The packed layout is used only if all operands have it and share the destination's
        // extents. One scalar source of another shape, or one broadcast source, moves the whole
        // operation to the plain layout.
        pack4 = pack4 && matches && sources[i]->pack4.valid;
    }
    const uint64_t n = pack4 ? dst->pack4ElementCount() : uint64_t(dst->elementCount());
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const uint64_t range = context.storageWindowBytes();
    const uint64_t align = limits.minStorageBufferOffsetAlignment;
    // The comparison keeps the unsigned subtraction from wrapping. With a range of 1024 bytes, an
    // alignment of 256 and 4-byte elements, the limit is 768 / 4 = 192 elements.
    const uint64_t chunkLimit = range > align ? (range - align) / sizeof(T) : 0;
    if (spec.broadcast && uint64_t(spec.dst.x) > chunkLimit)
        throw NodraUnsupportedDnnLayer(
            "Eltwise Layer",
            "Broadcast not supported when most inner size is larger than maxStorageBufferRange / "
            "sizeof(T).");
    std::vector<StorageChunk> chunks;
    if (!spec.broadcast) {
        chunks = storageChunkPlan(n, range, align, sizeof(T));
    } else if (n * sizeof(T) <= range) {
        // A broadcast gets a single chunk or none, and none leads to the exception below. Testing
        // the destination is enough: each source extent equals the destination's or is 1, so no
        // source is larger.
        chunks.push_back({0, static_cast<uint32_t>(n)});
    }
    if (chunks.empty())
        throw NodraUnsupportedDnnLayer("Eltwise Layer",
                                       "Vulkan. The tensor exceeds one storage-buffer window.");

    const uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    const uint32_t write = VK_ACCESS_SHADER_WRITE_BIT;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const uint32_t bindings = spec.inPlace ? count : count + 1;
    const bool mali = isMaliGpu(context.gpuFamily);
    // The reuse forms' pipelines depend only on the operation's form and are shared
    // through the module's map: always without broadcasting, and for a broadcast of
    // one or two sources (strides as push constants, a two-dimensional dispatch of
    // work groups of at most 64). A broadcast of more sources bakes its strides.
    spec.reuse = !spec.broadcast || (count <= 2 && !bakedBroadcastForTesting);
    const bool twoDimensional = spec.broadcast && spec.reuse;
    auto handle = std::make_shared<CompositeHandle<T>>();
    std::vector<std::pair<VkPipeline, VkPipelineLayout>> pipelines;
    std::vector<uint32_t> groups;
    std::vector<uint32_t> groupsY;
    // The broadcasting reuse form's dispatch: x over the destination's x * y plane, y
    // over its z * w planes.
    uint32_t totalXY = 0, totalZW = 0;
    for (const StorageChunk& chunk : chunks) {
        // A baked shader has this count in its text. Under the reuse form, chunks of different
        // length still share a pipeline when their work-group size and loop flags agree.
        spec.n = chunk.n;
        if (twoDimensional) {
            // For dst = (10, 7, 3, 2), n is 420, totalXY is 70 and totalZW is (420 + 69) / 70 = 6.
            // With a cap of 64, g becomes 64 and needX is (70 + 63) / 64 = 2 groups.
            totalXY = static_cast<uint32_t>(int64_t(spec.dst.x) * spec.dst.y);
            totalZW = 1;
            if (totalXY < chunk.n)
                totalZW = static_cast<uint32_t>((uint64_t{chunk.n} + totalXY - 1) / totalXY);
            else
                totalXY = chunk.n;
            const uint32_t cap = std::min<uint32_t>(limits.maxComputeWorkGroupSize[0], 64);
            const uint32_t g = std::max<uint32_t>(1, std::min(totalXY, cap));
            const uint32_t needX = (totalXY + g - 1) / g;
            const uint32_t gx = std::min(needX, limits.maxComputeWorkGroupCount[0]);
            const uint32_t gy = std::min(totalZW, limits.maxComputeWorkGroupCount[1]);
            spec.workGroupSize = g;
            spec.globalSize = g * gx;
            // When the device's group-count limit cuts a direction short, one pass of invocations
            // cannot reach every element, so the shader is built with a loop for that direction.
            // Both flags are part of the key.
            spec.loop = gx < needX;
            spec.loopY = gy < totalZW;
            groups.push_back(gx);
            groupsY.push_back(gy);
        } else {
            const DispatchSize size = dispatchSizeFor(spec.n, limits.maxComputeWorkGroupSize[0],
                                                      limits.maxComputeWorkGroupCount[0], mali);
            spec.workGroupSize = size.workGroupSize;
            spec.globalSize = size.globalSize;
            spec.loop = uint64_t{size.globalSize} < chunk.n;
            groups.push_back(size.groupCount);
            groupsY.push_back(1);
        }
        // The first chunk carries the command buffer every chunk is recorded into.
        const bool first = handle->subHandles.empty();
        if (!spec.reuse) {
            const VkShaderModule shader =
                getShaderModule<T>("Eltwise", context, eltwiseShaderText(spec));
            handle->subHandles.push_back(
                first
                    ? beginDispatchHandle<T>(context, shader, bindings, nullptr, module.memoryMode)
                    : makeDispatchPipeline<T>(context, shader, bindings, nullptr));
            pipelines.emplace_back(handle->subHandles.back()->pipeline,
                                   handle->subHandles.back()->pipelineLayout);
            continue;
        }
        // A two-source broadcast takes 15 words, or 60 bytes, which fits the 128 bytes of push
        // constants that Vulkan guarantees. The size must match the push vector filled in further
        // down.
        const uint32_t pushWords = twoDimensional ? 5 * count + 5 : 2;
        const std::shared_ptr<VulkanShaderSpecificHandle> shared = sharedPipeline(
            module, eltwiseReuseKey(spec), "Eltwise", [&spec] { return eltwiseShaderText(spec); },
            bindings, pushWords * sizeof(uint32_t));
        // The command buffer will refer to the shared VkPipeline, and Vulkan requires that to
        // outlive execution, so the composite handle stores the shared object as well.
        handle->sharedObjects.push_back(shared);
        handle->subHandles.push_back(
            makeSharedPipelineChunk<T>(context, *shared, bindings, first, module.memoryMode));
        // Both branches add one sub-handle and one pipeline per chunk, so subHandles, pipelines,
        // groups and groupsY can all be indexed by chunk number.
        pipelines.emplace_back(shared->pipeline, shared->pipelineLayout);
    }
    const VkCommandBuffer commands = handle->subHandles.front()->commandBuffer;

    // Layout conversions and barriers are recorded once, before the first dispatch;
    // the chunks write disjoint windows, so none is needed between them.
    std::vector<VkBuffer> buffers(count + 1, VK_NULL_HANDLE);
    // In place the destination is also an operand, so it is made ready for reading, in the chosen
    // layout, before it is requested for writing.
    if (spec.inPlace) {
        if (pack4)
            dst->pack4BufferForRead(commands, read, stage, false);
        else
            dst->bufferForRead(commands, read, stage, false);
    }
    // In place the shader both loads and stores through this binding, so the access mask needs
    // both bits.
    const uint32_t dstAccess = write | (spec.inPlace ? read : 0);
    buffers[0] =
        pack4 ? dst->pack4BufferForWrite(dstAccess, stage) : dst->bufferForWrite(dstAccess, stage);
    for (uint32_t i = spec.inPlace ? 1 : 0; i < count; ++i) {
        // Slot i + 1 belongs to source i in both forms. In place, slot 1 stays VK_NULL_HANDLE and
        // is never bound.
        buffers[i + 1] = pack4 ? sources[i]->pack4BufferForRead(commands, read, stage, false)
                               : sources[i]->bufferForRead(commands, read, stage, false);
    }
    const auto bytesOf = [pack4](const VulkanMemory<T>& memory) {
        return (pack4 ? uint64_t{memory.pack4ElementCount()} : uint64_t(memory.elementCount())) *
               sizeof(T);
    };
    for (size_t c = 0; c < chunks.size(); ++c) {
        const VulkanHandle<T>& sub = *handle->subHandles[c];
        // A window starts at the chunk's first element (a single source at 0) and
        // reaches at most one range past it.
        const auto window = [&](const VulkanMemory<T>& memory, bool single) {
            // The subtraction below cannot wrap: a source that is neither single nor broadcast has
            // as many elements as the destination, and a broadcast has just one chunk, starting at
            // 0. For 300 floats, a chunk starting at 192 and a range of 1024, the window is offset
            // 768 with min(1024, 1200 - 768) = 432 bytes.
            const uint64_t offset = single ? 0 : chunks[c].start * sizeof(T);
            const uint64_t bytes = std::min(range, bytesOf(memory) - offset);
            return std::make_pair(offset, bytes);
        };
        std::vector<VkDescriptorBufferInfo> infos(bindings);
        std::vector<VkWriteDescriptorSet> writes(bindings);
        const auto out = window(*dst, false);
        setStorageBufferWrite(infos, writes, 0, sub.descriptorSet, buffers[0], out.second,
                              out.first, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        for (uint32_t i = spec.inPlace ? 1 : 0; i < count; ++i) {
            const uint32_t binding = spec.inPlace ? i : i + 1;
            const auto in = window(*sources[i], spec.single[i]);
            setStorageBufferWrite(infos, writes, binding, sub.descriptorSet, buffers[i + 1],
                                  in.second, in.first, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        }
        // The reuse forms' push constants; windows start aligned, so every source
        // offset is 0. Flat: n and the offset. Broadcasting: per source index its
        // coefficients (0 for an absent first source) and offset, then n, the
        // dispatch's x * y and z * w totals and the destination's x and z.
        std::vector<uint32_t> push = {chunks[c].n, 0};
        if (twoDimensional) {
            // With two sources, words 0 to 7 hold the coefficients, 8 and 9 the offsets and 10 to
            // 14 the tail. Zero-filling supplies the offsets and, in place, the first source's
            // coefficients.
            push.assign(5 * count + 5, 0);
            for (uint32_t i = spec.inPlace ? 1 : 0; i < count; ++i) {
                const std::array<uint32_t, 4> words = eltwiseSourceCoefficients(spec.sources[i]);
                std::copy(words.begin(), words.end(), push.begin() + 4 * i);
            }
            const uint32_t tail[5] = {chunks[c].n, totalXY, totalZW,
                                      static_cast<uint32_t>(spec.dst.x),
                                      static_cast<uint32_t>(spec.dst.z)};
            std::copy(tail, tail + 5, push.begin() + 5 * count);
        }
        // A baked pipeline was created without a push-constant range, so the size passed for it is
        // 0 and the vector's contents go unused.
        recordDispatch(context, commands, pipelines[c].first, pipelines[c].second,
                       sub.descriptorSet, writes, groups[c],
                       spec.reuse ? static_cast<uint32_t>(push.size() * sizeof(uint32_t)) : 0,
                       push.data(), groupsY[c]);
    }
    // Ends the one command buffer that all chunks were recorded into, so this must stay after the
    // loop.
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));

    // The output comes first, followed by the inputs in the caller's order. The first input is
    // kept in the list even in place, so the positions of the others do not shift.
    std::vector<DnnMemoryRef> memories = {output};
    memories.insert(memories.end(), inputs, inputs + count);
    handle->bindMemories(memories, nullptr);
    handle->captureOutputState(dst);
    return module.adoptHandle(handle);
}

template DnnHandleRef createVulkanEltwiseHandle<float>(VulkanModule<float>&, DnnMemoryRef, uint32_t,
                                                       const DnnMemoryRef*, int32_t);
template DnnHandleRef createVulkanEltwiseHandle<unsigned short>(VulkanModule<unsigned short>&,
                                                                DnnMemoryRef, uint32_t,
                                                                const DnnMemoryRef*, int32_t);

}  // namespace nodra::dnn::vulkan
