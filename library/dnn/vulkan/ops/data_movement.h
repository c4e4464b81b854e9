// Transpose, Slice and Expand on the Vulkan module: element moves whose source index
// is an affine function of the destination coordinates, recorded as one strided copy
// (strided_copy.comp); a Transpose that moves the innermost axis runs the tiled block
// shader (transpose_block.comp, through shared memory on NVIDIA and AMD), and one that
// keeps the element order is a buffer copy. Memories larger than one storage-buffer
// binding are bound as several windows of their buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/memory.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// A handle of the data-movement operators, naming the way it was recorded: "copy",
// "naive", "block", "block shared" (Transpose), "slice", "expand", "gather",
// "gather nd".
template <typename T>
class DataMovementHandle : public MultiDispatchHandle<T> {
public:
    DataMovementHandle(VulkanContext* context, const char* path_)
        : MultiDispatchHandle<T>(context), path(path_) {}
    const char* path;
};

// A new handle of `path` with its command buffer begun (a full barrier first in the
// module's memory mode).
template <typename T>
std::shared_ptr<DataMovementHandle<T>> beginDataMovementHandle(VulkanModule<T>& module,
                                                               const char* path);

// Ends the handle's recording and adopts it: the pipelines made for it enter the cache,
// the memories (the written one first) are bound and the output's state is kept.
template <typename T>
DnnHandleRef finishDataMovementHandle(VulkanModule<T>& module,
                                      const std::shared_ptr<DataMovementHandle<T>>& handle,
                                      const std::vector<CachedPipeline>& fresh,
                                      const std::vector<DnnMemoryRef>& memories,
                                      const std::shared_ptr<VulkanMemory<T>>& output);

// Placeholders of a shader template and the values that replace them.
using TemplateValues = std::vector<std::pair<std::string, std::string>>;

// The pipeline of `shader` with every placeholder replaced by its value, cached under
// `name` followed by the values (see lookupPipeline).
template <typename T>
std::shared_ptr<VulkanShaderSpecificHandle> lookupTemplatePipeline(
    VulkanModule<T>& module, const std::string& name, const char* shader,
    const TemplateValues& values, uint32_t bindings, uint32_t pushConstantWords,
    std::vector<CachedPipeline>& fresh);

// A handle of `path` recording one dispatch of `pipeline` (`groups` work groups) over
// memories[0], written, and the other memories, read, each bound whole in that order.
template <typename T>
DnnHandleRef recordDataMovementDispatch(VulkanModule<T>& module, const char* path,
                                        const std::shared_ptr<VulkanShaderSpecificHandle>& pipeline,
                                        const std::vector<CachedPipeline>& fresh,
                                        const std::vector<DnnMemoryRef>& memories,
                                        const std::vector<uint32_t>& pushConstants,
                                        uint32_t groups);

// The path of a live data-movement handle; empty for any other handle (a test query).
template <typename T>
std::string vulkanDataMovementPath(const DnnHandleRef& handle);

// The elements one window binding covers on the module's device: storageWindowBytes
// rounded down to the offset alignment, so that every window starts aligned; 0 when
// not even one element fits.
template <typename T>
uint64_t storageWindowElements(const VulkanModule<T>& module);

// Whether a destination and a source of these element counts (neither empty), bound
// as windows, fit the device's storage-buffer bindings per stage.
template <typename T>
bool fitsStorageWindows(const VulkanModule<T>& module, uint64_t destination, uint64_t source);

template <typename T>
DnnHandleRef createVulkanTransposeHandle(VulkanModule<T>& module, DnnMemoryRef destination,
                                         DnnMemoryRef source, const int32_t* masks,
                                         int32_t maskCount);

// Starts and steps: one entry per axis of the destination's rank, outermost first.
template <typename T>
DnnHandleRef createVulkanSliceHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                     DnnMemoryRef input, const int32_t* starts,
                                     const int32_t* steps);

// Every extent of the input equals the output's or is 1.
bool isExpandBroadcast(const DimXYZW& output, const DimXYZW& input);

template <typename T>
DnnHandleRef createVulkanExpandHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                      DnnMemoryRef input);

}  // namespace nodra::dnn::vulkan
