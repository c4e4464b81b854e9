// ScatterND (replacement, addition, multiplication) on the Vulkan module; the slot
// bodies of its group. Replacement copies the data into the output (unless the output
// is the data's buffer) and then writes the update elements, one invocation each;
// addition and multiplication give each output element to one invocation
// (scatter_nd.comp). Both scan the index tuples per element, so the query keeps
// problems of more than 2^26 element-tuple pairs on the CPU, and the half module those
// whose indexed extents pass 2048 (index values in half precision are exact to 2048).
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/ops/data_movement.h"
#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/pipeline.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// Element-tuple pairs one scatter may scan.
constexpr int64_t kScatterScanLimit = int64_t{1} << 26;

// The extents of the first k data axes and their strides in slices; invalid when the
// records do not describe a scatter of k coordinates.
struct ScatterGeometry {
    // Stays false until every check has passed, so an early return hands back a record the callers
    // must reject before reading the arrays.
    bool valid = false;
    // Axes from k on keep extent 1 and stride 0. All four entries go to the shader whatever k is,
    // so the unused ones need defined values.
    std::array<uint32_t, 4> extents{1, 1, 1, 1}, strides{0, 0, 0, 0};
};

// Data of 5 x 4 x 3 (z, y, x) with k = 2 has slices of 3 elements, extents {5, 4} and strides {4,
// 1}. The tuple (2, 1) then names slice 2 * 4 + 1 = 9, which starts at element 27. Six tuples need
// exactly 18 update elements.
ScatterGeometry scatterGeometryOf(const DimXYZW& data, int32_t k, int64_t tuples, int64_t slice,
                                  int64_t updates) {
    ScatterGeometry g;
    // A rank of 0 is treated as 1, so the single extent read is x.
    const int32_t rank = std::max(1, std::min(data.rank, 4));
    if (data.rank > 4 || k < 1 || k > rank || tuples < 1 || slice < 1) return g;
    const std::array<int64_t, 4> all{data.w, data.z, data.y, data.x};  // outermost first
    // Skips the unused outer extents, so that dims[0] is the outermost axis the tensor really has.
    // For rank 3 this drops w and starts at z.
    const int64_t* dims = all.data() + (4 - rank);
    // The product of the axes the tuple does not index; it stays 1 when k equals the rank and each
    // tuple names a single element.
    int64_t inner = 1;
    for (int32_t a = k; a < rank; ++a) inner *= dims[a];
    if (inner != slice || tuples * slice != updates) return g;
    int64_t stride = 1;
    // Runs from the innermost indexed axis outwards, because each stride is the product of the
    // indexed extents inside it.
    for (int32_t m = k; m-- > 0;) {
        g.extents[size_t(m)] = uint32_t(dims[m]);
        g.strides[size_t(m)] = uint32_t(stride);
        stride *= dims[m];
    }
    g.valid = true;
    return g;
}

// The null result doubles as the test for an unknown reduction code, in the query as well as at
// creation.
const char* scatterReductionName(int32_t reduction) {
    switch (reduction) {
        case 0:
            return "SCATTER_NONE";
        case 1:
            return "SCATTER_ADD";
        case 2:
            return "SCATTER_MUL";
        default:
            return nullptr;
    }
}

}  // namespace

template <typename T>
bool VulkanModule<T>::isScatterNDSupported(const DnnShapeDescriptor* output,
                                           const DnnShapeDescriptor* data,
                                           const DnnShapeDescriptor* updates,
                                           const DnnShapeDescriptor* indices, int32_t reduction,
                                           int32_t k, int32_t tupleCount, int32_t sliceSize) {
    if (output == nullptr || data == nullptr || updates == nullptr || indices == nullptr)
        return false;
    if (scatterReductionName(reduction) == nullptr || output->dims.count != data->dims.count)
        return false;
    // The slice size and the update count come from the caller, so they are checked against the
    // data's shape here rather than taken as given.
    const ScatterGeometry g =
        scatterGeometryOf(data->dims, k, tupleCount, sliceSize, updates->dims.count);
    if (!g.valid || int64_t(indices->dims.count) != int64_t(tupleCount) * k) return false;
    // The number of invocations the dispatch will have: one per update element for replacement,
    // one per output element otherwise. It must stay in step with n in createScatterNDHandle.
    const int64_t scanned =
        reduction == 0 ? int64_t(updates->dims.count) : int64_t(output->dims.count);
    // The product is formed in 64 bits. 65536 elements against 1024 tuples are exactly 2^26 pairs
    // and still pass; 1025 tuples do not.
    if (scanned * tupleCount > kScatterScanLimit) return false;
    if (std::is_same<T, unsigned short>::value)
        for (int32_t m = 0; m < k; ++m)
            if (g.extents[size_t(m)] > 2048) return false;
    return fitsStorageBufferRange({output, data, updates, indices});
}

template <typename T>
DnnHandleRef VulkanModule<T>::createScatterNDHandle(DnnMemoryRef output, DnnMemoryRef data,
                                                    DnnMemoryRef updates, DnnMemoryRef indices,
                                                    int32_t reduction, int32_t k,
                                                    int32_t tupleCount, int32_t sliceSize) {
    const auto dst = lockVulkanMemory(output), src = lockVulkanMemory(data);
    const auto upd = lockVulkanMemory(updates), idx = lockVulkanMemory(indices);
    // The locked pointers are held until the function returns, so the four memories outlive the
    // recording below.
    if (!dst || !src || !upd || !idx) throw NodraInternalLogicError("Memory is already destroyed.");
    const char* name = scatterReductionName(reduction);
    const ScatterGeometry g =
        scatterGeometryOf(src->getShape(), k, tupleCount, sliceSize, upd->elementCount());
    // The geometry is derived again from the memories themselves. Unlike the query, which wants an
    // exact index count, this accepts an index memory larger than the tuples need.
    if (name == nullptr || !g.valid || dst->elementCount() != src->elementCount() ||
        idx->elementCount() < int64_t(tupleCount) * k)
        throw NodraUnsupportedDnnLayer("ScatterND", "Vulkan. The operands do not fit the scatter.");
    const bool none = reduction == 0;
    const auto n = uint32_t(none ? upd->elementCount() : dst->elementCount());
    const DispatchSize size = linearDispatchOf(context_, n);
    std::vector<CachedPipeline> fresh;
    // Only the reduction, k and the work-group size enter the shader text. Extents, strides and
    // counts are pushed, so shapes that agree on those three values need no different text.
    const auto pipeline =
        lookupTemplatePipeline(*this, "scatter nd", shaders::scatter_nd,
                               {{"$REDUCTION$", name},
                                {"$TUPLE$", std::to_string(k)},
                                {"$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize)}},
                               4, 12, fresh);
    auto handle = beginDataMovementHandle(*this, "scatter nd");
    const VkDescriptorSet set = handle->addPart(pipeline, 4).descriptorSet;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    const auto bytes = [](const VulkanMemory<T>& memory) {
        return uint64_t(memory.elementCount()) * sizeof(T);
    };
    const VkCommandBuffer commands = handle->commandBuffer;
    // Requested for both transfer and shader reads, since the same buffer can be the source of the
    // copy and is bound to the dispatch in every case.
    const VkBuffer from =
        src->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT,
                           stage | VK_PIPELINE_STAGE_TRANSFER_BIT, false);
    VkBuffer to = VK_NULL_HANDLE;
    // When both memories share a buffer the data is already in place, and Vulkan forbids copying a
    // region onto itself. Addition and multiplication need no copy because their invocations cover
    // every output element.
    if (none && dst->backingBuffer().lock() != src->backingBuffer().lock()) {
        // The data first, then the updates over it.
        to = dst->bufferForWrite(VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        const VkBufferCopy region{0, 0, bytes(*dst)};
        context_.resource->vkCmdCopyBuffer(commands, from, to, 1, &region);
        // Orders the shader's writes after the copy. Without it the copied data could land on top
        // of updates already written.
        recordBufferBarrierAfterWrite(context_, commands, to, VK_PIPELINE_STAGE_TRANSFER_BIT, stage,
                                      VK_ACCESS_SHADER_WRITE_BIT, VK_WHOLE_SIZE, 0);
    }
    to = dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
    const auto read = [&](VulkanMemory<T>& memory) {
        return BufferBinding{
            memory.bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false), 0,
            bytes(memory)};
    };
    // The arguments are evaluated before the call, so whatever the read requests record in the
    // command buffer precedes the dispatch. The buffers are listed as output, data, updates,
    // indices, and the twelve pushed values match the 12 given at the pipeline lookup; both orders
    // must agree with the shader.
    recordCachedDispatch(
        context_, commands, *pipeline, set,
        {{to, 0, bytes(*dst)}, {from, 0, bytes(*src)}, read(*upd), read(*idx)},
        {n, size.globalSize, uint32_t(sliceSize), uint32_t(tupleCount), g.extents[0], g.extents[1],
         g.extents[2], g.extents[3], g.strides[0], g.strides[1], g.strides[2], g.strides[3]},
        size.groupCount);
    return finishDataMovementHandle(*this, handle, fresh, {output, data, updates, indices}, dst);
}

// The member templates are defined in this source file, so other translation units can link to
// them only through these explicit instantiations.
#define NODRA_VK_SCATTER_ND(T)                                                             \
    template bool VulkanModule<T>::isScatterNDSupported(                                   \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,   \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, int32_t);                    \
    template DnnHandleRef VulkanModule<T>::createScatterNDHandle(                          \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t, \
        int32_t);
NODRA_VK_SCATTER_ND(float)
NODRA_VK_SCATTER_ND(unsigned short)
#undef NODRA_VK_SCATTER_ND

}  // namespace nodra::dnn::vulkan
