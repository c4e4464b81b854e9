// Image interop transfers on the software device: the test makes a logical device of
// its own on the first record's physical device, an rgba32f storage image on it and a
// module through the interop export,
// loads memories from the image for every format, range and channel order (nearest
// resampling to another size) against a host implementation of the formulas, dumps
// memories into the image, runs loads and dumps back to back, and checks that another
// descriptor kind and an empty image do nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/image_interop.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/pipeline.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "dnn/vulkan/runtime/queue_thread.h"
#include "dnn/vulkan/runtime/resource.h"
#include "support/vulkan_device_keys.h"
#include "support/vulkan_module_fixture.h"
#endif

namespace vulkan_image_interop_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::vulkanDims;

using ModulePtr = std::unique_ptr<DnnAcceleratorModule, void (*)(DnnAcceleratorModule*)>;

// A host's rgba32f storage image in the general layout, with a host-visible buffer
// for its pixels.
class HostImage {
public:
    // Builds in dependency order: the image, memory of the size the driver asks for, the view,
    // then the staging buffer. The pixels are undefined until the first write(), since the closing
    // transfer changes only the layout.
    HostImage(VulkanContext& context, int32_t width, int32_t height)
        : context_(context), width_(width), height_(height) {
        const VulkanResource& vk = *context.resource;
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R32G32B32A32_SFLOAT;
        info.extent = {uint32_t(width), uint32_t(height), 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Storage usage is for the view that record() hands to the interop calls; the two transfer
        // usages are for the copies that write() and read() make through the staging buffer.
        info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                     VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        // Vulkan doesn't let an image be created in the general layout, so it starts undefined and
        // the transfer at the end of the constructor moves it on.
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        NODRA_VK_CHECK(vk.vkCreateImage(context.device, &info, nullptr, &image_));
        VkMemoryRequirements requirements{};
        vk.vkGetImageMemoryRequirements(context.device, image_, &requirements);
        // Size and permitted memory types come from the driver's answer, because an optimally
        // tiled image may need more than width * height * 16 bytes.
        context.allocateMemory(&imageMemory_, requirements.size, requirements.memoryTypeBits,
                               {int(VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0});
        // The memory must be bound before the view is created; Vulkan requires this of a
        // non-sparse image.
        NODRA_VK_CHECK(vk.vkBindImageMemory(context.device, image_, imageMemory_, 0));
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = image_;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        NODRA_VK_CHECK(vk.vkCreateImageView(context.device, &view, nullptr, &view_));
        // One buffer serves both directions, hence both usages. It is host-coherent, so write()
        // and read() can map and copy without flushing or invalidating ranges.
        createBoundBuffer(
            context, &staging_, &stagingMemory_, bytes(),
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            {int(VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)});
        // With an undefined source layout transfer() records the barrier and no copy, so the still
        // unset staging buffer isn't read here.
        transfer(true, VK_IMAGE_LAYOUT_UNDEFINED);
    }
    ~HostImage() {
        const VulkanResource& vk = *context_.resource;
        // Submitted loads, dumps or copies may still use these objects, and destroying them while
        // in use is invalid. Tests hold the image as a local, so this runs before TearDown
        // destroys the module whose context is referenced here.
        context_.queueThread->waitIdle();
        vk.vkDestroyImageView(context_.device, view_, nullptr);
        vk.vkDestroyImage(context_.device, image_, nullptr);
        vk.vkFreeMemory(context_.device, imageMemory_, nullptr);
        vk.vkDestroyBuffer(context_.device, staging_, nullptr);
        vk.vkFreeMemory(context_.device, stagingMemory_, nullptr);
    }

    // Writes rgba pixels (row-major) into the image.
    void write(const std::vector<float>& pixels) {
        // The vector must hold at least width * height * 4 floats, because bytes() and not
        // pixels.size() sets how much is copied. The staging buffer is filled first and then
        // copied on the device.
        void* mapped = nullptr;
        NODRA_VK_CHECK(context_.resource->vkMapMemory(context_.device, stagingMemory_, 0, bytes(),
                                                      0, &mapped));
        std::memcpy(mapped, pixels.data(), bytes());
        context_.resource->vkUnmapMemory(context_.device, stagingMemory_);
        transfer(true, VK_IMAGE_LAYOUT_GENERAL);
    }
    std::vector<float> read() {
        // The device copy has to finish before the mapping is read, otherwise the vector would get
        // the staging contents of an earlier transfer.
        transfer(false, VK_IMAGE_LAYOUT_GENERAL);
        std::vector<float> pixels(size_t(width_) * height_ * 4);
        void* mapped = nullptr;
        NODRA_VK_CHECK(context_.resource->vkMapMemory(context_.device, stagingMemory_, 0, bytes(),
                                                      0, &mapped));
        std::memcpy(pixels.data(), mapped, bytes());
        context_.resource->vkUnmapMemory(context_.device, stagingMemory_);
        return pixels;
    }
    // The record borrows the view, so the HostImage must outlive its use. The three selectors pass
    // through unchecked; loadReference shows what each value is expected to do.
    VulkanInteropImage record(int32_t format, int32_t channelOrder, int32_t range) const {
        return {view_, VK_IMAGE_LAYOUT_GENERAL, width_, height_, format, channelOrder, range};
    }

private:
    // Widening before the multiplication keeps the product out of 32-bit arithmetic. An 8 x 4
    // image gives 8 * 4 * 4 * 4 = 512 bytes.
    VkDeviceSize bytes() const { return VkDeviceSize(width_) * height_ * 4 * sizeof(float); }
    // Copies the staging buffer into the image (or back), leaving it in the general
    // layout, and waits.
    void transfer(bool toImage, VkImageLayout from) {
        const VulkanResource& vk = *context_.resource;
        VkCommandBuffer commands =
            allocateAndBeginCommandBuffer(context_, context_.commandPool, false);
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        // Together with the all-commands stages this waits for whatever touched the image before,
        // be it a copy or a shader of a load or dump, so callers needn't say what the last use
        // was.
        barrier.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        // An undefined old layout lets the driver discard the pixels, which is fine only on the
        // first call. Later calls pass the general layout so that pixels a dump didn't touch
        // survive.
        barrier.oldLayout = from;
        barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image_;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                &barrier);
        if (from != VK_IMAGE_LAYOUT_UNDEFINED) {
            // Row length and image height stay 0, which means tightly packed rows. That matches
            // the row-major vectors of write() and read().
            VkBufferImageCopy region{};
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {uint32_t(width_), uint32_t(height_), 1};
            if (toImage)
                vk.vkCmdCopyBufferToImage(commands, staging_, image_, VK_IMAGE_LAYOUT_GENERAL, 1,
                                          &region);
            else
                vk.vkCmdCopyImageToBuffer(commands, image_, VK_IMAGE_LAYOUT_GENERAL, staging_, 1,
                                          &region);
            // The layout no longer changes here; the second barrier orders the copy before later
            // uses of the image, such as a load recorded right after write().
            barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
            vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                    VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr,
                                    1, &barrier);
        }
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
        context_.queueThread->submit(commands, true, false);
        // The list belongs to the context and is guarded by its mutex. The command buffer is
        // handed over there instead of being freed here.
        std::lock_guard<std::mutex> lock(*context_.mutex);
        context_.deferredCommandBuffers.push_back(commands);
    }

    VulkanContext& context_;
    int32_t width_, height_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory imageMemory_ = VK_NULL_HANDLE;
    VkImageView view_ = VK_NULL_HANDLE;
    VkBuffer staging_ = VK_NULL_HANDLE;
    VkDeviceMemory stagingMemory_ = VK_NULL_HANDLE;
};

// The load formulas on the host, over a memory initially all zeros.
std::vector<float> loadReference(const std::vector<float>& rgba, int32_t width, int32_t height,
                                 const DimXYZW& shape, int32_t format, int32_t order,
                                 int32_t range) {
    // Slots the formulas don't write stay 0, which agrees with the device only if the target
    // memory was zeroed first, as zeros() does.
    std::vector<float> out(size_t(shape.count), 0.0f);
    // Order 0 reads the shape as planes (x columns, y rows, z slots), order 1 as interleaved
    // pixels (x slots, y columns, z rows). Shape 5 x 3 x 3 in order 0 gives iw = 5, ih = 3, n =
    // 15; shape 3 x 6 x 2 in order 1 gives iw = 6, ih = 2, n = 12.
    const uint32_t ih = uint32_t(order == 0 ? shape.y : shape.z);
    const uint32_t iw = uint32_t(order == 0 ? shape.x : shape.y);
    const uint32_t slots = uint32_t(order == 0 ? shape.z : shape.x), n = ih * iw;
    const auto sample = [&](uint32_t p, int k) {
        // Nearest sampling by integer division, rounding down. From 8 columns to 5 the source
        // columns are 0, 1, 3, 4 and 6; from 4 rows to 3 they are 0, 1 and 2.
        const uint32_t sx = (p % iw) * uint32_t(width) / iw, sy = (p / iw) * uint32_t(height) / ih;
        return rgba[(size_t(sy) * uint32_t(width) + sx) * 4 + size_t(k)];
    };
    const auto put = [&](uint32_t c, uint32_t p, float v) {
        // Channels past the slot count are dropped, so a smaller memory isn't overrun. Slot 1 of
        // pixel 7 lands at 1 * 15 + 7 = 22 in the planar 5 x 3 case, and at 7 * 3 + 1 = 22 in the
        // interleaved one with three slots.
        if (c < slots) out[order == 0 ? size_t(c) * n + p : size_t(p) * uint32_t(shape.x) + c] = v;
    };
    const auto grey255 = [&](uint32_t p) {
        // The clamp matters because the floor of this value indexes tables of 256 entries;
        // rounding or out-of-range pixels could otherwise leave 0 to 255.
        const float g = sample(p, 0) * 0.3f * 255.0f + sample(p, 1) * 0.59f * 255.0f +
                        sample(p, 2) * 0.11f * 255.0f;
        return std::min(std::max(g, 0.0f), 255.0f);
    };
    if (format == 3) {
        // Format 3 equalises the grey histogram: count the levels, turn the counts into running
        // sums, map each level through a table, then write slot 0 alone.
        uint32_t counter[256] = {};
        for (uint32_t p = 0; p < n; ++p) ++counter[uint32_t(std::floor(grey255(p)))];
        uint32_t running = 0, cdfMin = 0, minIndex = 0;
        bool met = false;
        for (uint32_t i = 0; i < 256; ++i) {
            // Records the lowest level in use and its count. Subtracting that count later sends
            // the darkest pixels to level 0.
            if (!met && counter[i] != 0) met = true, cdfMin = counter[i], minIndex = i;
            running += counter[i];
            counter[i] = running;
        }
        const uint32_t total = running - cdfMin;
        float table[256] = {};
        for (uint32_t i = minIndex; i < 256; ++i) {
            // With 15 pixels, one of them in the lowest bin, total is 14, and a bin with running
            // sum 8 maps to 7 / 14 * 255 = 127.5. If every pixel falls into one bin total is 0,
            // and the test avoids dividing by it.
            const float level =
                total == 0 ? 0.0f : float(counter[i] - cdfMin) / float(total) * 255.0f;
            // The level is already on the 0 to 255 scale, so the range formulas differ from those
            // for samples below. Level 127.5 becomes 127.5, -0.5, 0.5 or 0 for ranges 0 to 3.
            table[i] = range == 0   ? level
                       : range == 1 ? level - 128.0f
                       : range == 2 ? level / 255.0f
                                    : level / 127.5f - 1.0f;
        }
        for (uint32_t p = 0; p < n; ++p) put(0, p, table[uint32_t(std::floor(grey255(p)))]);
        return out;
    }
    for (uint32_t p = 0; p < n; ++p) {
        float v[4];
        for (int k = 0; k < 4; ++k) {
            const float s = sample(p, k);
            // A sample of 0.5 becomes 127.5, -0.5, 0.5 or 0 for ranges 0 to 3. Alpha is converted
            // too, but no format writes it.
            v[k] = range == 0   ? s * 255.0f
                   : range == 1 ? s * 255.0f - 128.0f
                   : range == 2 ? s
                                : s * 2.0f - 1.0f;
        }
        // Format 0 stores blue, green, red and format 1 red, green, blue. The remaining one stores
        // a single grey value.
        if (format == 0) {
            put(0, p, v[2]), put(1, p, v[1]), put(2, p, v[0]);
        } else if (format == 1) {
            put(0, p, v[0]), put(1, p, v[1]), put(2, p, v[2]);
        } else {
            // The weights add up to 1, so weighting after the range conversion keeps its offset:
            // three channels at -128 still give -128, up to rounding.
            put(0, p, v[0] * 0.3f + v[1] * 0.59f + v[2] * 0.11f);
        }
    }
    return out;
}

// Gives each test a module that runs on a device the test itself owns, so the fixture has to take
// both down in the right order.
class VulkanImageInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
        setCachePath(NODRA_VULKAN_SHADER_CACHE);
        _DnnAcceleratorSpec spec{};
        ASSERT_TRUE(acceleratorSpec(&spec, 0));
        const auto resource = VulkanResource::getInstance();
        VkPhysicalDevice physical = VK_NULL_HANDLE;
        {
            // The shared resource is initialised and the device opened under its mutex. The handle
            // is copied out, so the lock ends with the block, before the new device is made.
            std::lock_guard<std::mutex> lock(resource->mutex);
            resource->initialize();
            physical = resource->openDevice(spec.name).physicalDevice;
        }
        // The host's own logical device with one compute queue, beside the plug-in's.
        const uint32_t family = computeQueueFamily(*resource, physical);
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queueInfo{};
        queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queueInfo.queueFamilyIndex = family;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        VkDeviceCreateInfo deviceInfo{};
        deviceInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        // The handle goes straight into the member, so TearDown destroys the device even if a
        // later assertion ends SetUp early.
        ASSERT_EQ(resource->vkCreateDevice(physical, &deviceInfo, nullptr, &device_), VK_SUCCESS);
        VkQueue queue = VK_NULL_HANDLE;
        resource->vkGetDeviceQueue(device_, family, 0, &queue);
        // A member and not a local, so the record that the descriptor points to lives as long as
        // the fixture.
        handles_ = {physical, device_, queue};
        GraphicsInteropDescriptor descriptor{kGraphicsInteropVulkan, &handles_};
        module_.reset(createInteropModule(&descriptor));
        ASSERT_TRUE(module_);
    }
    void TearDown() override {
        // The module's objects live on device_, and Vulkan wants child objects gone before their
        // device. After a skipped SetUp both are still null, which the check below allows for.
        module_.reset();
        if (device_ != VK_NULL_HANDLE)
            VulkanResource::getInstance()->vkDestroyDevice(device_, nullptr);
    }
    // The cast is unchecked and relies on the interop export making a module with float elements.
    VulkanModule<float>& module() { return *static_cast<VulkanModule<float>*>(module_.get()); }
    DnnMemoryRef zeros(const DimXYZW& shape) {
        const DnnMemoryRef memory = nodra::test::vulkanMemory(module(), shape);
        const std::vector<float> values(size_t(shape.count), 0.0f);
        module().uploadMemory(memory, values.data(), values.size());
        return memory;
    }
    std::vector<float> read(const DnnMemoryRef& memory, size_t count) {
        std::vector<float> values(count);
        module().downloadMemory(values.data(), memory, count);
        return values;
    }

    VkDevice device_ = VK_NULL_HANDLE;
    VulkanInteropHandles handles_{};
    ModulePtr module_{nullptr, destroyModule};
};

// Every format, range and channel order, from an 8 x 4 image into memories of another
// spatial size (5 x 3 channel-first, 6 x 2 channel-last with three slots per pixel).
TEST_F(VulkanImageInterop, LoadsFollowTheFormulas) {
    VulkanContext& context = module().context();
    HostImage image(context, 8, 4);
    const std::vector<float> pixels = nodra::test::randomFloats(8 * 4 * 4, 90, 0.0f, 1.0f);
    image.write(pixels);
    const DimXYZW first = vulkanDims(5, 3, 3, 1), last = vulkanDims(3, 6, 2, 1);
    // Runs 2 * 4 * 4 = 32 combinations, each on a freshly zeroed memory, so a slot written by an
    // earlier format can't pass for a result of this one.
    for (int32_t order : {0, 1})
        for (int32_t format = 0; format < 4; ++format)
            for (int32_t range = 0; range < 4; ++range) {
                const DimXYZW& shape = order == 0 ? first : last;
                const DnnMemoryRef memory = zeros(shape);
                const VulkanInteropImage record = image.record(format, order, range);
                const GraphicsInteropDescriptor descriptor{
                    kGraphicsInteropVulkan, const_cast<VulkanInteropImage*>(&record)};
                module().loadMemoryFromImage(memory, &descriptor);
                const std::vector<float> got = read(memory, size_t(shape.count));
                const std::vector<float> e =
                    loadReference(pixels, 8, 4, shape, format, order, range);
                // The tolerance grows with the value: about 0.0001 near 0 and 0.0256 at 255.
                for (size_t i = 0; i < e.size(); ++i)
                    ASSERT_NEAR(got[i], e[i], 1e-4 * (1 + std::fabs(e[i])))
                        << "order " << order << " format " << format << " range " << range << " at "
                        << i;
                module().destroyMemory(memory);
            }
}

// A dump writes planes 0 and 1 of the memory's pixels into r and g (b and a 0) and
// leaves the image's other pixels; loads and dumps back to back stay valid; kind 20, a
// null record and an empty image do nothing.
TEST_F(VulkanImageInterop, DumpsWriteThePlanesAndOtherDescriptorsDoNothing) {
    VulkanContext& context = module().context();
    HostImage image(context, 8, 4);
    // The fill of -1 marks untouched pixels and differs from the 0 that a dump puts into b and a,
    // so a missing write and an excess one both show.
    image.write(std::vector<float>(8 * 4 * 4, -1.0f));
    const DimXYZW shape = vulkanDims(5, 3, 2, 1);
    const std::vector<float> values =
        nodra::test::randomFloats(size_t(shape.count), 91, -4.0f, 4.0f);
    const DnnMemoryRef memory = nodra::test::uploadedMemory(module(), shape, values);
    VulkanInteropImage record = image.record(1, 0, 2);
    GraphicsInteropDescriptor descriptor{kGraphicsInteropVulkan, &record};
    module().dumpMemoryToImage(&descriptor, memory);
    const std::vector<float> pixels = image.read();
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            const float* p = &pixels[(size_t(y) * 8 + size_t(x)) * 4];
            // A dump isn't resampled: it covers the top left 5 x 3 pixels. A plane has 15 values,
            // so pixel (2, 1) has at = 7 and expects values[7] in r and values[22] in g.
            const bool inside = x < 5 && y < 3;
            const size_t at = size_t(y) * 5 + size_t(x);
            EXPECT_EQ(p[0], inside ? values[at] : -1.0f) << x << "," << y;
            EXPECT_EQ(p[1], inside ? values[15 + at] : -1.0f) << x << "," << y;
            EXPECT_EQ(p[2], inside ? 0.0f : -1.0f) << x << "," << y;
            EXPECT_EQ(p[3], inside ? 0.0f : -1.0f) << x << "," << y;
        }

    // Back to back: each call records anew while the previous may still be pending.
    const DimXYZW rgb = vulkanDims(5, 3, 3, 1);
    const DnnMemoryRef loaded = zeros(rgb);
    for (int i = 0; i < 50; ++i) {
        // The descriptor keeps pointing at this record, so the assignment alone changes the range
        // for the next two calls.
        record = image.record(1, 0, i % 4);
        module().loadMemoryFromImage(loaded, &descriptor);
        module().dumpMemoryToImage(&descriptor, memory);
    }
    // Each dump writes the same memory, so the image read now stands for what the last load saw.
    // That load had range 49 % 4 = 1. Its column 4 samples image column 6, outside the dump, and
    // expects -1 * 255 - 128 = -383.
    const std::vector<float> last = loadReference(image.read(), 8, 4, rgb, 1, 0, 49 % 4);
    const std::vector<float> got = read(loaded, size_t(rgb.count));
    for (size_t i = 0; i < last.size(); ++i)
        ASSERT_NEAR(got[i], last[i], 1e-4 * (1 + std::fabs(last[i]))) << "at " << i;

    const std::vector<float> before = read(loaded, size_t(rgb.count));
    // The record is still valid here, so only the kind can make the call do nothing.
    descriptor.kind = 20;
    module().loadMemoryFromImage(loaded, &descriptor);
    descriptor.kind = kGraphicsInteropVulkan;
    descriptor.record = nullptr;
    module().loadMemoryFromImage(loaded, &descriptor);
    module().dumpMemoryToImage(&descriptor, loaded);
    VulkanInteropImage empty = image.record(1, 0, 2);
    // The view and the height of 4 stay valid; a single zero extent has to be enough for the load
    // to be skipped.
    empty.width = 0;
    descriptor.record = &empty;
    module().loadMemoryFromImage(loaded, &descriptor);
    // Exact equality is right here, as no call since the snapshot may have written the memory.
    EXPECT_EQ(read(loaded, size_t(rgb.count)), before);
    module().destroyMemory(loaded);
    module().destroyMemory(memory);
}
#endif

}  // namespace
}  // namespace vulkan_image_interop_test
