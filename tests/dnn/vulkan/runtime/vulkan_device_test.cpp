// The Vulkan plug-in on a real device (the software driver on machines without a
// GPU): modules, shared logical devices, buffers and their memory types, the queue
// thread's batching, failure reporting, deferred release and time-out, and the
// release and rebuild of the process-wide resource. Every run is under the
// validation layer, whose error messages abort the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "dnn/vulkan/runtime/resource.h"
#include "support/temp_dir.h"
#include "support/vulkan_device_keys.h"
#include "util/exceptions.h"
#endif

namespace vulkan_device_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraMemoryInsufficient;
using ::testing::EndsWith;

using ModulePtr = std::unique_ptr<DnnAcceleratorModule, void (*)(DnnAcceleratorModule*)>;

// The pointer's deleter is destroyModule, so a module goes back through the plug-in when its
// holder leaves scope. A null from createModule gives an empty pointer, on which unique_ptr runs
// no deleter, so callers assert on the result before they use it.
ModulePtr makeModule(const std::string& key) {
    return ModulePtr(createModule(key.c_str()), destroyModule);
}

// The cast is unchecked: the module must come from a record without the FP16 flag, or be the
// interop module. The FP16 test uses dynamic_cast instead, because its module is a
// VulkanModule<unsigned short>.
VulkanModule<float>& fp32(const ModulePtr& module) {
    return *static_cast<VulkanModule<float>*>(module.get());
}

// The record of `key` with its logical device, as a module creation leaves it.
VulkanDeviceRecord& openRecord(const std::string& key) {
    // The lock covers both the initialisation and the opening of the device, but it ends on return
    // while the reference lives on. Callers may use the record only while its device stays open;
    // releaseAll sets that handle back to null.
    const auto resource = VulkanResource::getInstance();
    std::lock_guard<std::mutex> lock(resource->mutex);
    resource->initialize();
    return resource->openDevice(key.c_str());
}

// Returns a primary command buffer in the recording state, so the caller has to end it before
// submitting it. It belongs to the context's pool, which Vulkan does not synchronise: a context is
// to be recorded from one thread at a time, as the two-module test does with one module per
// thread.
VkCommandBuffer beginCommands(VulkanContext& context) {
    const VulkanResource& vk = *context.resource;
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = context.commandPool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    NODRA_VK_CHECK(vk.vkAllocateCommandBuffers(context.device, &allocate, &commands));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    NODRA_VK_CHECK(vk.vkBeginCommandBuffer(commands, &begin));
    return commands;
}

// A begun and ended buffer without commands is still valid to submit. Tests use it where only the
// queue thread's behaviour matters and no result is read back.
VkCommandBuffer emptyCommands(VulkanContext& context) {
    VkCommandBuffer commands = beginCommands(context);
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
    return commands;
}

// Frees command buffers the way owners do: through the deferred list and an idle point.
void releaseCommands(VulkanContext& context, const std::vector<VkCommandBuffer>& commands) {
    {
        // The inner block gives the mutex back before the wait below. Were it still held, a queue
        // thread that needs it to empty the deferred lists could not reach the idle point, and the
        // wait would stall.
        std::lock_guard<std::mutex> lock(*context.mutex);
        context.deferredCommandBuffers.insert(context.deferredCommandBuffers.end(),
                                              commands.begin(), commands.end());
    }
    context.queueThread->waitIdle();
}

// A host-visible buffer the test reads back after the queue is idle.
struct HostBuffer {
    // The order is fixed by Vulkan: the buffer must exist before its requirements can be asked,
    // and those give the allocation its size, which may exceed the requested one, and its
    // permitted memory types. Binding comes last.
    HostBuffer(VulkanContext& context_, VkDeviceSize size) : context(context_) {
        const VulkanResource& vk = *context.resource;
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        NODRA_VK_CHECK(vk.vkCreateBuffer(context.device, &info, nullptr, &buffer));
        VkMemoryRequirements requirements{};
        vk.vkGetBufferMemoryRequirements(context.device, buffer, &requirements);
        context.allocateMemory(&memory, requirements.size, requirements.memoryTypeBits,
                               STAGING_MEMORY_PROPERTIES);
        NODRA_VK_CHECK(vk.vkBindBufferMemory(context.device, buffer, memory, 0));
    }
    // Hands over the buffer and its memory together and waits for the idle point that frees them.
    // This needs a living context and queue thread, so a HostBuffer must be declared after the
    // module whose context it refers to; reverse destruction order then does the rest.
    ~HostBuffer() {
        {
            std::lock_guard<std::mutex> lock(*context.mutex);
            context.deferredBuffers.push_back(buffer);
            context.deferredMemories.push_back(memory);
        }
        context.queueThread->waitIdle();
    }
    // Counts in 32-bit words, not bytes, and the words asked for must fit in the buffer. It does
    // not wait for the device itself: the caller must first have synchronised on the submission
    // that wrote the data, through a synchronous submit or waitIdle.
    std::vector<uint32_t> read(size_t words) {
        const VulkanResource& vk = *context.resource;
        void* mapped = nullptr;
        NODRA_VK_CHECK(vk.vkMapMemory(context.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped));
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = memory;
        range.size = VK_WHOLE_SIZE;
        // Memory that is host-visible but not coherent may show the CPU stale contents until it is
        // invalidated. Giving the whole size also avoids having to round the range to the device's
        // non-coherent atom size.
        NODRA_VK_CHECK(vk.vkInvalidateMappedMemoryRanges(context.device, 1, &range));
        std::vector<uint32_t> words_(words);
        std::memcpy(words_.data(), mapped, words * sizeof(uint32_t));
        vk.vkUnmapMemory(context.device, memory);
        return words_;
    }
    VulkanContext& context;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

// Copies a range to the same offset in the other buffer, after a barrier on just that range. A
// fill counts as a transfer write, and commands in one buffer may overlap on the device, so
// without the barrier the copy could read the bytes from before the fill.
void copyRegion(const VulkanResource& vk, VkCommandBuffer commands, VkBuffer from, VkBuffer to,
                VkDeviceSize offset, VkDeviceSize size) {
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    // Ignored on both sides means no change of queue family ownership: the barrier only orders
    // memory access within one queue.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = from;
    barrier.offset = offset;
    barrier.size = size;
    vk.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 1, &barrier, 0, nullptr);
    const VkBufferCopy region{offset, offset, size};
    vk.vkCmdCopyBuffer(commands, from, to, 1, &region);
}

// Picks the first listed accelerator for each test and requires it to be a record without flags,
// which is what makes the fp32 cast valid on modules made from key_. A skip in SetUp also keeps
// the test body from running on machines without a device.
class VulkanDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
        _DnnAcceleratorSpec spec{};
        ASSERT_TRUE(acceleratorSpec(&spec, 0));
        ASSERT_EQ(spec.flags, 0u);
        key_ = spec.name;
    }
    std::string key_;
};

// Only llvmpipe devices are compared; others are passed over, so on a machine without that driver
// the loop checks nothing. The FP16 record is looked up by position, directly behind its FP32 one,
// and therefore the list's end is ruled out before at + 1 is read.
TEST_F(VulkanDevice, SoftwareDeviceListsFp32ThenFp16WithKeysFromItsUuid) {
    const auto resource = VulkanResource::getInstance();
    for (const nodra::test::VulkanDeviceFacts& facts : nodra::test::vulkanDeviceFacts()) {
        if (facts.deviceName.find("llvmpipe") == std::string::npos) continue;
        const auto& devices = resource->devices;
        auto at = std::find_if(devices.begin(), devices.end(), [&](const VulkanDeviceRecord& r) {
            return facts.fp32Key == r.spec->name;
        });
        ASSERT_NE(at, devices.end()) << facts.fp32Key;
        ASSERT_NE(at + 1, devices.end());
        EXPECT_EQ(at->spec->flags, 0u);
        EXPECT_STREQ(reinterpret_cast<const char*>(at->spec->value),
                     (facts.deviceName + " (FP32)").c_str());
        EXPECT_EQ((at + 1)->spec->name, facts.fp16Key);
        EXPECT_EQ((at + 1)->spec->flags, kDnnSpecFlagFp16);
        EXPECT_STREQ(reinterpret_cast<const char*>((at + 1)->spec->value),
                     (facts.deviceName + " (FP16)").c_str());
    }
}

TEST_F(VulkanDevice, ModulesComeAndGoTwentyTimes) {
    for (int i = 0; i < 20; ++i) {
        ModulePtr module = makeModule(key_);
        ASSERT_TRUE(module);
        EXPECT_EQ(module->getDeviceSpec().lock()->name, key_);
        // The buffer is not destroyed here, so each of the twenty teardowns runs with a buffer
        // still alive in the module.
        fp32(module).createBuffer(64);
    }
    // An unknown key and a null key are both answered with a null module, not with an exception.
    EXPECT_EQ(createModule("no such key"), nullptr);
    EXPECT_EQ(createModule(nullptr), nullptr);
}

TEST_F(VulkanDevice, TwoModulesOnOneKeyShareTheDeviceAndSubmitAtOnce) {
    ModulePtr first = makeModule(key_);
    ModulePtr second = makeModule(key_);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(fp32(first).context().device, fp32(second).context().device);

    // Each thread works on its own module, with that module's context, buffer and command buffers,
    // so the shared logical device is what the two have in common. The checks are implicit: an
    // exception or a validation error ends the run.
    auto work = [](VulkanModule<float>& module, uint32_t value) {
        VulkanContext& context = module.context();
        VulkanBuffer* buffer = module.bufferOf(module.createBuffer(4096));
        std::vector<VkCommandBuffer> used;
        for (int i = 0; i < 25; ++i) {
            VkCommandBuffer commands = beginCommands(context);
            context.resource->vkCmdFillBuffer(commands, buffer->buffer, 0, VK_WHOLE_SIZE, value);
            NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
            // The flags alternate over the 25 rounds: 13 even rounds ask for synchronisation
            // through the second argument, 12 odd rounds set only the third. Both ways of
            // submitting thus meet the other module's submissions.
            context.queueThread->submit(commands, i % 2 == 0, i % 2 != 0);
            used.push_back(commands);
            // Each round fills the same buffer and records no barrier, so waiting here is what
            // keeps one round's write apart from the next.
            context.queueThread->waitIdle();
        }
        releaseCommands(context, used);
    };
    std::thread other([&] { work(fp32(second), 2); });
    work(fp32(first), 1);
    // The lambda holds the modules by reference, so the thread has to end before they go out of
    // scope.
    other.join();
}

TEST_F(VulkanDevice, Fp16RecordStoresHalvesOnALogicalDeviceOfItsOwn) {
    // Assumes that the second accelerator is the FP16 record of the first one's device, the order
    // the listing test checks. If it is missing or lacks the flag, the test is skipped.
    _DnnAcceleratorSpec spec{};
    if (!acceleratorSpec(&spec, 1) || spec.flags != kDnnSpecFlagFp16)
        GTEST_SKIP() << "the device has no FP16 record";
    ModulePtr half = makeModule(spec.name);
    ModulePtr single = makeModule(key_);
    auto* halfModule = dynamic_cast<VulkanModule<unsigned short>*>(half.get());
    ASSERT_NE(halfModule, nullptr);
    EXPECT_NE(dynamic_cast<VulkanModule<float>*>(single.get()), nullptr);
    EXPECT_NE(halfModule->context().device, fp32(single).context().device);
    EXPECT_NE(halfModule->bufferOf(halfModule->createBuffer(16)), nullptr);
}

TEST_F(VulkanDevice, BuffersAreRoundedAndTakeAnAcceptedMemoryType) {
    ModulePtr module = makeModule(key_);
    VulkanModule<float>& vulkan = fp32(module);
    VulkanContext& context = vulkan.context();
    const VulkanResource& vk = *context.resource;
    // The sizes sit around the 16-byte step: 1 and 16 round to 16, 17 rounds to 32, and 64 MiB is
    // already a multiple. The buffer's size field must keep the requested count, for example 17,
    // while the Vulkan buffer has room for the rounded one.
    for (size_t bytes : {size_t{1}, size_t{16}, size_t{17}, size_t{64} << 20}) {
        VulkanBuffer* buffer = vulkan.bufferOf(vulkan.createBuffer(bytes));
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer->size, bytes);
        // Bit n of memoryTypeBits says that memory type n may back the buffer, so the chosen index
        // must point at a set bit.
        EXPECT_NE(buffer->memoryTypeBits & (1u << buffer->memoryTypeIndex), 0u) << bytes;
        const size_t rounded = (bytes + 15) / 16 * 16;
        VkMemoryRequirements requirements{};
        vk.vkGetBufferMemoryRequirements(context.device, buffer->buffer, &requirements);
        EXPECT_GE(requirements.size, rounded);
        // The 64 MiB buffer ends here, with its size and memory type checked; only the three small
        // ones are filled and read back.
        if (bytes > 64) continue;
        // The whole rounded length is usable: a fill and a copy of it pass validation.
        HostBuffer host(context, rounded);
        VkCommandBuffer commands = beginCommands(context);
        vk.vkCmdFillBuffer(commands, buffer->buffer, 0, VK_WHOLE_SIZE, 0xABABABAB);
        copyRegion(vk, commands, buffer->buffer, host.buffer, 0, rounded);
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
        context.queueThread->submit(commands, true, false);
        // Reads the padding too: for 17 bytes that is 32 / 4 = 8 words, all of which must hold the
        // pattern. The submit above was synchronous, so the copy is complete by now.
        EXPECT_EQ(host.read(rounded / 4), std::vector<uint32_t>(rounded / 4, 0xABABABAB));
        releaseCommands(context, {commands});
    }
    vulkan.destroyBuffer(vulkan.createBuffer(32));
    // A default handle names no buffer, and destroying it has to throw instead of passing
    // silently.
    EXPECT_THROW(vulkan.destroyBuffer({}), nodra::util::exceptions::NodraInternalLogicError);
}

TEST_F(VulkanDevice, AllocationAboveEveryHeapReportsTheRequest) {
    ModulePtr module = makeModule(key_);
    VulkanContext& context = fp32(module).context();
    const VkPhysicalDeviceMemoryProperties& memory = context.memoryProperties.memoryProperties;
    VkDeviceSize largest = 0;
    for (uint32_t h = 0; h < memory.memoryHeapCount; ++h)
        largest = std::max(largest, memory.memoryHeaps[h].size);
    // One byte more than the largest heap cannot fit in any heap. The mask ~0u in the call below
    // admits every memory type, so the request fails for its size and not for want of a matching
    // type.
    const VkDeviceSize request = largest + 1;
    VkDeviceMemory out = VK_NULL_HANDLE;
    try {
        context.allocateMemory(&out, request, ~0u, DEVICE_MEMORY_PROPERTIES);
        ADD_FAILURE() << "allocated " << request << " bytes";
    } catch (const NodraMemoryInsufficient& e) {
        EXPECT_EQ(e.status(), -5);
        EXPECT_EQ(e.message(), "Vulkan Error - memory allocation failed (request_size=" +
                                   std::to_string(request) + ", flags=[0x0001, 0x0000])");
    }
    EXPECT_EQ(out, VK_NULL_HANDLE);
}

// Each command buffer fills and copies a 64-byte slice of its own, so the hundred submissions need
// no ordering among themselves. Slice i gets the value i + 1, which keeps zero out of the expected
// data: word 16 is the first of slice 1 and must read 16 / 16 + 1 = 2.
TEST_F(VulkanDevice, HundredQueuedFillsAndCopiesLandAfterWaitIdle) {
    ModulePtr module = makeModule(key_);
    VulkanModule<float>& vulkan = fp32(module);
    VulkanContext& context = vulkan.context();
    const VulkanResource& vk = *context.resource;
    constexpr size_t kCount = 100;
    constexpr VkDeviceSize kSlice = 64;
    VulkanBuffer* source = vulkan.bufferOf(vulkan.createBuffer(kCount * kSlice));
    HostBuffer host(context, kCount * kSlice);
    std::vector<VkCommandBuffer> queued;
    for (size_t i = 0; i < kCount; ++i) {
        VkCommandBuffer commands = beginCommands(context);
        vk.vkCmdFillBuffer(commands, source->buffer, i * kSlice, kSlice,
                           static_cast<uint32_t>(i + 1));
        copyRegion(vk, commands, source->buffer, host.buffer, i * kSlice, kSlice);
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
        // No submission asks for synchronisation, so the single waitIdle after the loop has to
        // cover all hundred.
        context.queueThread->submit(commands, false, false);
        queued.push_back(commands);
    }
    context.queueThread->waitIdle();
    const std::vector<uint32_t> words = host.read(kCount * kSlice / 4);
    for (size_t i = 0; i < words.size(); ++i)
        ASSERT_EQ(words[i], i / (kSlice / 4) + 1) << "word " << i;
    releaseCommands(context, queued);
}

TEST_F(VulkanDevice, FailedSubmissionIsRethrownByEveryLaterSubmit) {
    VulkanDeviceRecord& record = openRecord(key_);
    const std::tuple<VkResult, int32_t, const char*> cases[] = {
        {VK_ERROR_DEVICE_LOST, -14, "VK_ERROR_DEVICE_LOST(-4)"},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, -5, "VK_ERROR_OUT_OF_DEVICE_MEMORY(-2)"},
    };
    for (const auto& [failure, status, name] : cases) {
        QueueThreadSettings settings;
        // The seam returns the error without calling the driver, so the real device, which other
        // tests share, is not lost. The capture is written failure = failure because C++17 does
        // not let a lambda capture a structured binding by its plain name.
        settings.submit = [failure = failure](VkQueue, uint32_t, const VkSubmitInfo*) {
            return failure;
        };
        VulkanContext context(record.physicalDevice, record.device, VK_NULL_HANDLE, settings);
        VkCommandBuffer commands = emptyCommands(context);
        // This call stands outside the try block and so must return normally: the error arises on
        // the queue thread and reaches the caller through the submissions that follow. All three
        // attempts must throw, which shows that reporting the failure does not clear it.
        context.queueThread->submit(commands, false, true);  // fails on the thread
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                context.queueThread->submit(commands, false, false);
                ADD_FAILURE() << name << ": attempt " << attempt << " did not throw";
            } catch (const NodraException& e) {
                EXPECT_EQ(e.status(), status);
                EXPECT_THAT(e.message(), EndsWith(name));
            }
        }
        // Releasing must still work on a context whose submission failed; a throw from the wait
        // inside would fail the test.
        releaseCommands(context, {commands});
    }
}

TEST_F(VulkanDevice, DeferredObjectsWaitForAnIdlePoint) {
    VulkanDeviceRecord& record = openRecord(key_);
    VulkanContext context(record.physicalDevice, record.device, VK_NULL_HANDLE);
    const VulkanResource& vk = *context.resource;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 16;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    NODRA_VK_CHECK(vk.vkCreateBuffer(context.device, &info, nullptr, &buffer));
    {
        std::lock_guard<std::mutex> lock(*context.mutex);
        context.deferredBuffers.push_back(buffer);
    }
    std::vector<VkCommandBuffer> queued;
    // None of the three submissions asks for synchronisation; the last one only sets the third
    // argument. The deferred buffer must therefore still be in its list after the sleep.
    for (int i = 0; i < 3; ++i) {
        queued.push_back(emptyCommands(context));
        context.queueThread->submit(queued.back(), false, i == 2);
    }
    // The thread passes by several times; without a synchronisation it frees nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(context.queueThread->releasedObjectCount(), 0u);
    {
        std::lock_guard<std::mutex> lock(*context.mutex);
        EXPECT_EQ(context.deferredBuffers.size(), 1u);
    }
    context.queueThread->waitIdle();
    // The counter is cumulative: one buffer is released at this idle point, and the three command
    // buffers handed over next bring it to 1 + 3 = 4.
    EXPECT_EQ(context.queueThread->releasedObjectCount(), 1u);
    releaseCommands(context, queued);
    EXPECT_EQ(context.queueThread->releasedObjectCount(), 4u);
}

// A submission seam that holds every vkQueueSubmit until the gate opens.
struct SubmissionGate {
    std::promise<void> gate;
    // Initialised from the promise above, so the two members must keep this order. The returned
    // function copies the shared future, which lets every later submission through once the gate
    // has opened. The gate can be opened only once, as a second set_value throws.
    std::shared_future<void> opened = gate.get_future().share();
    std::function<VkResult(VkQueue, uint32_t, const VkSubmitInfo*)> submit() const {
        return [opened = opened, resource = VulkanResource::getInstance()](
                   VkQueue queue, uint32_t count, const VkSubmitInfo* info) {
            opened.wait();
            return resource->vkQueueSubmit(queue, count, info, VK_NULL_HANDLE);
        };
    }
};

// The message names the limit in effect: the resource's (NODRA_VK_QUEUE_TIMEOUT, read
// once), 30 s unset, or the one a context is given; the wait itself is shortened.
TEST_F(VulkanDevice, StalledSynchronisationTimesOutWithTheThreadState) {
    VulkanDeviceRecord& record = openRecord(key_);
    const std::chrono::seconds fromEnvironment =
        parseQueueTimeout(std::getenv("NODRA_VK_QUEUE_TIMEOUT"));
    EXPECT_EQ(VulkanResource::getInstance()->queueTimeout, fromEnvironment);
    EXPECT_EQ(VulkanResource::getInstance()->queueSpinPhase,
              parseQueueSpin(std::getenv("NODRA_VK_QUEUE_SPIN_MS")));
    // A limit of zero in the settings stands for the resource's own, so the first case expects the
    // number taken from the environment. The other two give 30 s, the value parsed from an unset
    // variable, and 600 s.
    const std::pair<std::chrono::seconds, std::string> cases[] = {
        {std::chrono::seconds(0), std::to_string(fromEnvironment.count())},
        {parseQueueTimeout(nullptr), "30"},
        {parseQueueTimeout("600"), "600"},
    };
    for (const auto& [limit, named] : cases) {
        SubmissionGate stall;
        QueueThreadSettings settings;
        settings.spinPhase = std::chrono::milliseconds(1);
        settings.timeout = limit;
        // The wait really ends after about 100 ms, while the message must still name the full
        // limit, for example 600sec. The expected command_buf.size=0 shows that the thread has
        // already taken the buffer and is held inside the submission.
        settings.shortenedTimeout = std::chrono::milliseconds(100);
        settings.waitStep = std::chrono::milliseconds(10);
        settings.submit = stall.submit();
        VulkanContext context(record.physicalDevice, record.device, VK_NULL_HANDLE, settings);
        VkCommandBuffer commands = emptyCommands(context);
        try {
            context.queueThread->submit(commands, true, false);
            ADD_FAILURE() << named << ": the stalled submission returned";
        } catch (const NodraDnnError& e) {
            EXPECT_EQ(e.message(), "vulkan queue thread timeout (" + named +
                                       "sec - is_submitting=0, is_syncing=1, "
                                       "is_stopping=0, command_buf.size=0)");
        }
        // A release path gives up quietly on the same stall.
        EXPECT_FALSE(context.queueThread->waitIdleQuietly());
        // The gate has to open before the context is torn down at the end of the pass, since its
        // thread is still held in the submission. The same wait that gave up before must now
        // succeed.
        stall.gate.set_value();
        EXPECT_TRUE(context.queueThread->waitIdleQuietly());
        releaseCommands(context, {commands});
    }
}

// The limit counts from the thread's last completed batch: a caller behind 100
// command buffers, whose batches (at most 16 each) take 0.3 s apiece, waits more than
// twice the 1-s limit and does not time out; a stalled submission does.
TEST_F(VulkanDevice, WaitTimesOutOnlyWithoutProgress) {
    VulkanDeviceRecord& record = openRecord(key_);
    const auto resource = VulkanResource::getInstance();
    QueueThreadSettings settings;
    settings.timeout = std::chrono::seconds(1);
    // Runs on the queue thread, so the sleep delays each batch before it is passed on to the real
    // queue.
    settings.submit = [resource](VkQueue queue, uint32_t count, const VkSubmitInfo* info) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return resource->vkQueueSubmit(queue, count, info, VK_NULL_HANDLE);
    };
    {
        VulkanContext context(record.physicalDevice, record.device, VK_NULL_HANDLE, settings);
        std::vector<VkCommandBuffer> queued;
        for (int i = 0; i < 100; ++i) {
            queued.push_back(emptyCommands(context));
            context.queueThread->submit(queued.back(), false, false);
        }
        queued.push_back(emptyCommands(context));
        // The clock starts after the hundred submissions, some of which may already be done. With
        // this one there are 101 buffers, hence at least 7 batches or 2.1 s in all; the check
        // below asks for 1.5 s to leave room for that head start.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(context.queueThread->submit(queued.back(), true, false));
        // At least seven batches of 0.3 s: the wait outlasted the limit.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        releaseCommands(context, queued);
    }
    SubmissionGate stall;
    // Only the submission changes; the 1-s limit stays. No batch completes now, so the limit runs
    // out.
    settings.submit = stall.submit();
    VulkanContext context(record.physicalDevice, record.device, VK_NULL_HANDLE, settings);
    VkCommandBuffer commands = emptyCommands(context);
    EXPECT_THROW(context.queueThread->submit(commands, true, false), NodraDnnError);
    // Must come before releaseCommands, whose wait for an idle point would otherwise meet the same
    // stall.
    stall.gate.set_value();
    releaseCommands(context, {commands});
}

TEST_F(VulkanDevice, InteropModuleUsesTheHostDeviceAndQueue) {
    VulkanDeviceRecord& record = openRecord(key_);
    const auto resource = VulkanResource::getInstance();
    VkQueue queue = VK_NULL_HANDLE;
    // Plays the host by taking queue 0 of the compute family from the plug-in's own logical
    // device. The descriptor holds a pointer to the handles, so they stay in scope for the whole
    // test.
    resource->vkGetDeviceQueue(record.device, computeQueueFamily(*resource, record.physicalDevice),
                               0, &queue);
    VulkanInteropHandles handles{record.physicalDevice, record.device, queue};
    // The first kind given is not the Vulkan one, so creation must return null although the
    // handles are good; the same descriptor works once its kind is corrected.
    GraphicsInteropDescriptor descriptor{20, &handles};
    EXPECT_EQ(createInteropModule(&descriptor), nullptr);
    EXPECT_EQ(createInteropModule(nullptr), nullptr);
    descriptor.kind = kGraphicsInteropVulkan;
    ModulePtr interop(createInteropModule(&descriptor), destroyModule);
    ASSERT_TRUE(interop);
    EXPECT_STREQ(reinterpret_cast<const char*>(interop->getDeviceSpec().lock()->value),
                 "Vulkan accelerator (interop)");
    // The plug-in's own module on that device submits to the same queue beside it.
    ModulePtr own = makeModule(key_);
    // Goes through pointers because a braced list would have to copy the modules, and unique_ptr
    // cannot be copied.
    for (const ModulePtr* module : {&interop, &own}) {
        VulkanContext& context = fp32(*module).context();
        VkCommandBuffer commands = emptyCommands(context);
        context.queueThread->submit(commands, true, false);
        releaseCommands(context, {commands});
    }
}

TEST_F(VulkanDevice, ReleaseDestroysDevicesAndInstanceAndCreateRebuildsThem) {
    const auto resource = VulkanResource::getInstance();
    // The returned module is a temporary and is destroyed at the end of this statement, so no
    // module made here is alive when releaseAll runs.
    makeModule(key_);  // the record has its logical device
    releaseAll();
    EXPECT_EQ(resource->instance, VK_NULL_HANDLE);
    EXPECT_FALSE(resource->glslangInitialized);
    // The records stay in the list and only their device handles go back to null, which is why
    // key_ can still create a module afterwards.
    for (const VulkanDeviceRecord& record : resource->devices)
        EXPECT_EQ(record.device, VK_NULL_HANDLE);
    ModulePtr module = makeModule(key_);
    ASSERT_TRUE(module);
    EXPECT_NE(resource->instance, VK_NULL_HANDLE);
    EXPECT_TRUE(resource->glslangInitialized);
    EXPECT_NE(fp32(module).context().device, VK_NULL_HANDLE);
    VulkanContext& context = fp32(module).context();
    VkCommandBuffer commands = emptyCommands(context);
    // A synchronous submission shows that the rebuilt device and its queue work, beyond their
    // handles being non-null.
    context.queueThread->submit(commands, true, false);
    releaseCommands(context, {commands});
}

TEST_F(VulkanDevice, CachePathGetsVkDirectory) {
    nodra::test::TempDir temp("nodra_vk_cache");
    const auto resource = VulkanResource::getInstance();
    const std::string base = temp.path().string();
    // Widens the path byte by byte, which is right only for an ASCII temporary directory; the
    // non-ASCII character is added by its own case below.
    const std::wstring wide(base.begin(), base.end());
    // The cases cover a path without and with a trailing slash, which must not be doubled, parents
    // that do not exist yet, and a character outside ASCII: U+00E9 has to become the UTF-8 bytes
    // C3 A9. That case must stay last, because the null check after the loop expects its directory
    // to be still in effect.
    const std::pair<std::wstring, std::string> cases[] = {
        {wide + L"/plain", base + "/plain/vk"},
        {wide + L"/slash/", base + "/slash/vk"},
        {wide + L"/deep/er", base + "/deep/er/vk"},
        {wide + L"/caf\u00e9", base + "/caf\xc3\xa9/vk"},
    };
    for (const auto& [path, directory] : cases) {
        setCachePath(path.c_str());
        EXPECT_EQ(resource->cacheDirectory, directory);
        EXPECT_TRUE(std::filesystem::is_directory(directory)) << directory;
    }
    setCachePath(nullptr);  // nothing to do
    EXPECT_EQ(resource->cacheDirectory, base + "/caf\xc3\xa9/vk");
    setCachePath(L"");
    EXPECT_EQ(resource->cacheDirectory, "");
}
#else
// Without the plug-in the suite still registers one test, so the run reports a skip instead of
// showing nothing.
TEST(VulkanDevice, NeedsThePlugin) { GTEST_SKIP() << "the Vulkan plug-in is not built"; }
#endif

}  // namespace
}  // namespace vulkan_device_test
