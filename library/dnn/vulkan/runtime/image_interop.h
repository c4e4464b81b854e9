// Transfers between a memory and a host application's Vulkan storage image (the
// graphics-interop path, descriptor kind 21): a load resamples the image to the
// memory's spatial size (nearest), maps the values to a numeric range and writes
// channel-first or channel-last planes (or one histogram-equalised grey plane); a dump
// writes the first four planes of batch 0 into the image's pixels. Each call records a
// fresh command buffer and descriptor set (the previous ones retire through the
// context's deferred lists, so nothing a pending submission uses is touched); the
// pipelines are built per memory and kept while their parameters hold.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "dnn/vulkan/runtime/api.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanMemory;
template <typename T>
class VulkanHandle;

// What a descriptor of kind 21 points to for the image transfers: a view of a 2-D
// rgba32f storage image on the module's device, the layout it is in when the
// commands run, its size, and (for loads) the format (0 BGR, 1 RGB, 2 grey, 3
// equalised grey), channel order (0 first, 1 last) and range (0 [0, 255], 1 [-128,
// 127], 2 [0, 1], 3 [-1, 1]).
struct VulkanInteropImage {
    VkImageView view;
    VkImageLayout layout;
    int32_t width, height, format, channelOrder, range;
};

// The pipelines a memory keeps for its transfers, and the last call's descriptors and
// command buffer of each direction.
template <typename T>
struct ImageTransferState {
    std::shared_ptr<VulkanHandle<T>> loadPipeline, loadCall, dumpPipeline, dumpCall;
    std::array<int32_t, 5> loadParameters{};
};

// Both do nothing for an image or a memory of no pixels, and for a load format,
// channel order or range outside the lists above. The load returns without waiting;
// the dump returns once its commands were submitted.
template <typename T>
void loadMemoryFromImage(VulkanMemory<T>& memory, const VulkanInteropImage& image);
template <typename T>
void dumpMemoryToImage(VulkanMemory<T>& memory, const VulkanInteropImage& image);

}  // namespace nodra::dnn::vulkan
