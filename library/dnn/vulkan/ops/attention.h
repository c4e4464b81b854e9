// Scaled-dot-product attention on the Vulkan module: output = softmax_x(scale * query x
// key + mask) x value for every batch position (z, w), with the key already transposed
// (x = key length, y = depth) and the mask optional and broadcast. Two paths:
//   - FlashAttention (flash_attention.comp): one dispatch that walks the key positions in
//     tiles with an online softmax, recorded at creation; only on NVIDIA devices with
//     subgroup shuffles and a subgroup of at least the depth-chunk count (4);
//   - the naive path: the module's own GEMM, element-wise Add and Softmax handles
//     around a score tensor in the context's attention scratch memory, made and
//     recorded at the first run and again once that memory has been replaced.
#pragma once

#include <cstdint>
#include <string>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
template <typename T>
class VulkanModule;

// The FlashAttention work split: BR query rows per work group, BC key positions per
// tile, rowTileCount work groups along x.
struct FlashAttentionConfig {
    int32_t br = 0;
    int32_t bc = 0;
    uint32_t rowTileCount = 0;
    int32_t workGroupSize = 0;
    int32_t depthChunks = 0;
};

// The invocations that split one key position's depth; a subgroup must hold them.
constexpr uint32_t kFlashAttentionDepthChunks = 4;

// False when the device cannot run the shader for this query length and depth: no
// basic and shuffle subgroup operations (after the test mask), a depth above 256, a
// family other than NVIDIA, a subgroup below kFlashAttentionDepthChunks, too many row
// tiles, or more shared memory than the device has (1280 + 16 * br * depth, plus
// 128 * br with a mask).
bool chooseFlashAttentionConfig(FlashAttentionConfig& config, uint32_t queryLength, uint32_t depth,
                                bool hasMask, const VulkanContext& context, bool halfStorage);
// chooseFlashAttentionConfig on the shapes, with the batch within the group counts,
// one depth for query, key, value and output, the key's length equal to the value's,
// and every operand within one storage-buffer binding.
bool canUseFlashAttention(const DimXYZW& output, const DimXYZW& query, const DimXYZW& key,
                          const DimXYZW& value, const DimXYZW* mask, const VulkanContext& context,
                          uint32_t elementSize);

// Whether the handle (of a module of element type T) runs the naive path.
template <typename T>
bool isNaiveAttentionHandle(const DnnHandleRef& handle);
// The path of an attention handle for the layer log: "naive" or "flash"; empty for
// another handle.
template <typename T>
std::string vulkanAttentionPath(const DnnHandleRef& handle);

}  // namespace nodra::dnn::vulkan
