/*
 * Records gather and GatherND as one compute dispatch each, over three storage buffers bound as
 * output, data and indices. The support queries decide from shape descriptors alone, while the
 * create functions derive the same sizes from the live memories, throw when the output's element
 * count does not match, and pass the sizes to recordGather as push constants. Axes arrive as a bit
 * (1, 2, 4 or 8) and are turned into a count of axes from the innermost. The create functions
 * repeat neither the half-precision limit nor the binding-size check, so the matching query has to
 * come first.
 */
#include "dnn/vulkan/ops/gather.h"

#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/vulkan/ops/data_movement.h"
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
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

// Half precision holds every integer up to 2048 exactly, no further.
constexpr int64_t kHalfExactIndices = 2048;

// The unsigned short instantiation is the half-precision one, where index values are themselves
// stored as halves. An indexed extent of 2048 passes, 2049 does not; other element types pass with
// any extent.
template <typename T>
bool indexedExtentFits(int64_t extent) {
    return !std::is_same<T, unsigned short>::value || extent <= kHalfExactIndices;
}

// The number of axes from the axis bit to the innermost (1 for x ... 4 for w); 0 for
// no bit.
int32_t axesFromEnd(int32_t axis) {
    // A value that is not exactly one of the four bits, such as 3 or 0, gives 0, which the callers
    // treat as an unusable axis.
    switch (axis) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 4:
            return 3;
        case 8:
            return 4;
        default:
            return 0;
    }
}

// The data extents of the last `rank` axes, outermost first.
std::vector<int64_t> extentsOf(const DimXYZW& d) {
    const std::array<int64_t, 4> all{d.w, d.z, d.y, d.x};
    // The rank is clamped to 1..4, so the iterator arithmetic below stays inside the four-element
    // array. For x = 5, y = 3 and rank 2 the result is {3, 5}.
    const int32_t rank = std::max(1, std::min(d.rank, 4));
    return std::vector<int64_t>(all.end() - rank, all.end());
}

// Product of the entries in [begin, end). An empty range gives 1, which planGatherND relies on:
// with no batch axes there is one batch, and with a full tuple the slice is one element.
int64_t productOf(const std::vector<int64_t>& v, size_t begin, size_t end) {
    int64_t p = 1;
    for (size_t i = begin; i < end; ++i) p *= v[i];
    return p;
}

// The GatherND problem: batch axes, tuple length and the sizes the shader needs.
struct GatherNDPlan {
    // Stays false on the early returns of planGatherND, so a plan's other fields mean something
    // only once this is set.
    bool valid = false;
    size_t batch = 0, tuple = 0;
    int64_t tuples = 0, slice = 0, batchStride = 0, tuplesPerBatch = 0;
    // Entries past the tuple length keep extent 1 and stride 0, since all four pairs go to the
    // shader whatever the tuple length is.
    std::array<uint32_t, 4> extents{1, 1, 1, 1}, strides{0, 0, 0, 0};
};

// Splits the data axes into batch axes, indexed axes and the slice copied per tuple. For data 2 x
// 3 x 4 with the axis bit 2 and indices 2 x 5 x 1, k is 2 and there is one batch axis: slice = 4,
// batchStride = 12, tuples = 10 and tuplesPerBatch = 5, so the output must hold 10 * 4 = 40
// elements. A mismatch returns an invalid plan instead of throwing, which lets the support query
// use the same function.
GatherNDPlan planGatherND(const DimXYZW& output, const DimXYZW& data, const DimXYZW& indices,
                          int32_t axis) {
    GatherNDPlan plan;
    if (data.rank > 4 || data.count <= 0 || indices.count <= 0 || output.count <= 0) return plan;
    const std::vector<int64_t> D = extentsOf(data);
    const int64_t k = axesFromEnd(axis), rank = int64_t(D.size()), tuple = indices.x;
    // The tuple may index at most the k axes from the given one inwards, and the indices must
    // divide into whole tuples. This check also keeps batch = rank - k from going below zero.
    if (k == 0 || k > rank || tuple < 1 || tuple > k || indices.count % tuple != 0) return plan;
    plan.batch = size_t(rank - k);
    plan.tuple = size_t(tuple);
    plan.tuples = indices.count / tuple;
    plan.slice = productOf(D, plan.batch + plan.tuple, D.size());
    plan.batchStride = productOf(D, plan.batch, D.size());
    const int64_t batches = productOf(D, 0, plan.batch);
    // Tuples have to spread evenly over the batches, and each tuple yields exactly one slice of
    // output.
    if (plan.tuples % batches != 0 || plan.tuples * plan.slice != output.count) return plan;
    plan.tuplesPerBatch = plan.tuples / batches;
    for (size_t j = 0; j < plan.tuple; ++j) {
        // The stride of indexed axis j is the number of data elements inside it. In the example
        // above, axis y gets extent 3 and stride 4.
        plan.extents[j] = uint32_t(D[plan.batch + j]);
        plan.strides[j] = uint32_t(productOf(D, plan.batch + j + 1, D.size()));
    }
    plan.valid = true;
    return plan;
}

// Output, data and indices each fit one storage-buffer binding.
template <typename T>
bool fitsOneBinding(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                    const DnnShapeDescriptor& data, const DnnShapeDescriptor& indices) {
    return !module.exceedsStorageBufferRange(
        {uint32_t(output.dims.count), uint32_t(data.dims.count), uint32_t(indices.dims.count)});
}

// The memories of a gather: output, data, indices.
template <typename T>
struct GatherMemories {
    // Locks the three memories and keeps them alive as long as this object lives, that is, through
    // the whole recording. The references are kept beside them because the finished handle is
    // bound to references.
    GatherMemories(const DnnMemoryRef& output_, const DnnMemoryRef& data_,
                   const DnnMemoryRef& indices_)
        : output(output_),
          data(data_),
          indices(indices_),
          dst(VulkanModule<T>::lockVulkanMemory(output_)),
          src(VulkanModule<T>::lockVulkanMemory(data_)),
          idx(VulkanModule<T>::lockVulkanMemory(indices_)) {
        if (!dst || !src || !idx) throw NodraInternalLogicError("Memory is already destroyed.");
    }
    DnnMemoryRef output, data, indices;
    std::shared_ptr<VulkanMemory<T>> dst, src, idx;
};

// One dispatch of a gather shader over output, data and indices.
template <typename T>
DnnHandleRef recordGather(VulkanModule<T>& module, const char* path, const std::string& key,
                          const std::function<std::string()>& text, const GatherMemories<T>& m,
                          const std::vector<uint32_t>& sizes) {
    const auto& dst = m.dst;
    const auto& src = m.src;
    const auto& idx = m.idx;
    VulkanContext& context = module.context();
    const DispatchSize size = linearDispatchOf(context, uint32_t(dst->elementCount()));
    auto handle = beginDataMovementHandle(module, path);
    std::vector<CachedPipeline> fresh;
    // n and the grid stride, then the operator's sizes.
    std::vector<uint32_t> words = {uint32_t(dst->elementCount()), size.globalSize};
    // Gather passes three sizes (20 bytes of push constants in total), GatherND eleven (52 bytes).
    // The order must match the push-constant block of the shader.
    words.insert(words.end(), sizes.begin(), sizes.end());
    // The key has to name whatever is substituted into the text, hence the work-group size
    // appended here and the tuple length in the key given by the GatherND caller. Sizes stay out
    // of it because they travel as push constants.
    const auto pipeline = lookupPipeline(
        module, key + " " + std::to_string(size.workGroupSize),
        [&]() {
            std::string shader = text();
            replaceAll(shader, "$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize));
            return shader;
        },
        3, uint32_t(words.size() * 4), fresh);
    const VkDescriptorSet set = handle->addPart(pipeline, 3).descriptorSet;
    const uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    // Widened to 64 bits before the multiplication, so a large element count does not wrap.
    const auto bytes = [](const auto& memory) {
        return uint64_t(memory->elementCount()) * sizeof(T);
    };
    const BufferBinding out{dst->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage), 0, bytes(dst)};
    // The reads take the command buffer because making a memory readable may itself record
    // commands, which must precede the dispatch.
    const BufferBinding in{
        src->bufferForRead(handle->commandBuffer, VK_ACCESS_SHADER_READ_BIT, stage, false), 0,
        bytes(src)};
    const BufferBinding at{
        idx->bufferForRead(handle->commandBuffer, VK_ACCESS_SHADER_READ_BIT, stage, false), 0,
        bytes(idx)};
    recordCachedDispatch(context, handle->commandBuffer, *pipeline, set, {out, in, at}, words,
                         size.groupCount);
    return finishDataMovementHandle(module, handle, fresh, {m.output, m.data, m.indices}, dst);
}

}  // namespace

// Looks up the extent of the indexed axis as extent[k - 1], as the array runs from x outwards: bit
// 4 gives k = 3 and thus d.z. Whether the output has the right size is checked when the handle is
// made, not here.
template <typename T>
bool isVulkanGatherSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                             const DnnShapeDescriptor& data, const DnnShapeDescriptor& indices,
                             int32_t axis) {
    const DimXYZW& d = data.dims;
    if (output.dims.count <= 0 || d.count <= 0 || indices.dims.count <= 0) return false;
    const int32_t k = axesFromEnd(axis);
    if (k == 0) return false;
    const std::array<int32_t, 4> extent{d.x, d.y, d.z, d.w};
    if (!indexedExtentFits<T>(extent[k - 1])) return false;
    return fitsOneBinding(module, output, data, indices);
}

// Views the data as outer x length x inner around the indexed axis. For data with y = 3 and x = 4
// gathered along y, inner = 4, length = 3 and outer = 1; five indices then need an output of 1 * 5
// * 4 = 20 elements, and another count throws.
template <typename T>
DnnHandleRef createVulkanGatherHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                      DnnMemoryRef data, DnnMemoryRef indices, int32_t axis) {
    const GatherMemories<T> m(output, data, indices);
    const DimXYZW& d = m.src->getShape();
    const int32_t k = axesFromEnd(axis);
    if (k == 0) throw NodraInternalLogicError("Unexpected axis");
    const std::array<int64_t, 4> extent{d.x, d.y, d.z, d.w};
    int64_t inner = 1;
    for (int32_t i = 0; i + 1 < k; ++i) inner *= extent[i];
    const int64_t length = extent[k - 1];
    const int64_t outer = int64_t(d.count) / (inner * length);
    if (length <= 0 || outer * m.idx->elementCount() * inner != m.dst->elementCount())
        throw NodraUnsupportedDnnLayer("Gather", "Vulkan. The output does not fit the gather.");
    return recordGather<T>(module, "gather", "gather", [] { return std::string(shaders::gather); },
                           m, {uint32_t(inner), uint32_t(m.idx->elementCount()), uint32_t(length)});
}

// Here the half-precision limit applies to each indexed axis separately, as every tuple component
// is an index value of its own.
template <typename T>
bool isVulkanGatherNDSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                               const DnnShapeDescriptor& data, const DnnShapeDescriptor& indices,
                               int32_t axis) {
    const GatherNDPlan plan = planGatherND(output.dims, data.dims, indices.dims, axis);
    if (!plan.valid) return false;
    for (size_t j = 0; j < plan.tuple; ++j)
        if (!indexedExtentFits<T>(plan.extents[j])) return false;
    return fitsOneBinding(module, output, data, indices);
}

// Plans again from the live memories' shapes, so a handle cannot be made from sizes that differ
// from the memories bound to it. The tuple length is written into the shader text and the key,
// giving one pipeline per tuple length and work-group size.
template <typename T>
DnnHandleRef createVulkanGatherNDHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                        DnnMemoryRef data, DnnMemoryRef indices, int32_t axis) {
    const GatherMemories<T> m(output, data, indices);
    const GatherNDPlan plan =
        planGatherND(m.dst->getShape(), m.src->getShape(), m.idx->getShape(), axis);
    if (!plan.valid)
        throw NodraUnsupportedDnnLayer("GatherND", "Vulkan. The output does not fit the gather.");
    const std::string tuple = std::to_string(plan.tuple);
    return recordGather<T>(
        module, "gather nd", "gather nd " + tuple,
        [tuple] {
            std::string text = shaders::gather_nd;
            replaceAll(text, "$TUPLE$", tuple);
            return text;
        },
        m,
        {uint32_t(plan.slice), uint32_t(plan.tuplesPerBatch), uint32_t(plan.batchStride),
         plan.extents[0], plan.extents[1], plan.extents[2], plan.extents[3], plan.strides[0],
         plan.strides[1], plan.strides[2], plan.strides[3]});
}

// The templates are defined in this source file, so the two element types used elsewhere must be
// instantiated explicitly; another type would fail at link time.
#define NODRA_VK_GATHER(T)                                                                         \
    template bool isVulkanGatherSupported<T>(const VulkanModule<T>&, const DnnShapeDescriptor&,    \
                                             const DnnShapeDescriptor&, const DnnShapeDescriptor&, \
                                             int32_t);                                             \
    template DnnHandleRef createVulkanGatherHandle<T>(VulkanModule<T>&, DnnMemoryRef,              \
                                                      DnnMemoryRef, DnnMemoryRef, int32_t);        \
    template bool isVulkanGatherNDSupported<T>(const VulkanModule<T>&, const DnnShapeDescriptor&,  \
                                               const DnnShapeDescriptor&,                          \
                                               const DnnShapeDescriptor&, int32_t);                \
    template DnnHandleRef createVulkanGatherNDHandle<T>(VulkanModule<T>&, DnnMemoryRef,            \
                                                        DnnMemoryRef, DnnMemoryRef, int32_t);
NODRA_VK_GATHER(float)
NODRA_VK_GATHER(unsigned short)
#undef NODRA_VK_GATHER

}  // namespace nodra::dnn::vulkan
