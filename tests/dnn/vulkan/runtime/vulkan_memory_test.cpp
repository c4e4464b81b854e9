// Vulkan memories on a real device: host round trips in both element types, with
// and without staging, device copies and shared state, the Pack4 layout and its
// conversions, the layout bookkeeping of replayed transfers and reshapes, and the
// module's memory errors. Every run is under the validation layer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/plugin.h"
#include "support/vulkan_module_fixture.h"
#include "util/exceptions.h"
#include "util/half.h"
#endif

namespace vulkan_memory_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn;
using namespace nodra::dnn::vulkan;
using nodra::test::vulkanDims;
using nodra::test::VulkanTestModule;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInternalLogicError;

std::vector<float> randomValues(size_t count, uint32_t seed) {
    return nodra::test::randomFloats(count, seed, -4.0f, 4.0f);
}

// Compares bit patterns, so 0.0 and -0.0 count as different and equal NaN patterns as the same. A
// failed assertion returns from this helper only; the calling test goes on.
template <typename T>
void expectSameBits(const std::vector<float>& actual, const std::vector<float>& expected,
                    const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        uint32_t a, e;
        std::memcpy(&a, &actual[i], 4);
        std::memcpy(&e, &expected[i], 4);
        ASSERT_EQ(a, e) << what << " element " << i << ": " << actual[i] << " vs " << expected[i];
    }
}

// The returned shared pointer keeps the memory object alive while the caller holds it, so tests
// can look at its layout state across several module calls.
template <typename T>
std::shared_ptr<VulkanMemory<T>> memoryOf(const DnnMemoryRef& memory) {
    return VulkanModule<T>::lockVulkanMemory(memory);
}

template <typename T>
std::vector<float> download(VulkanModule<T>& module, const DnnMemoryRef& memory) {
    // The size comes from the memory's own element count, since downloadMemory is given 0 as its
    // count. The fill of -1 keeps unwritten elements from looking like zeros.
    std::vector<float> values(static_cast<size_t>(memoryOf<T>(memory)->elementCount()), -1.0f);
    module.downloadMemory(values.data(), memory, 0);
    return values;
}

// Records with `record`, submits, waits and retires the command buffer.
template <typename Record>
void runCommands(VulkanContext& context, Record record) {
    // The callback may only record: nothing has run on the device until it returns and the buffer
    // is submitted.
    VkCommandBuffer commands = allocateAndBeginCommandBuffer(context, context.commandPool, false);
    record(commands);
    NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(commands));
    context.queueThread->submit(commands, true, false);
    {
        // The braces end the lock before waitIdle, so the context's mutex isn't held during the
        // wait.
        std::lock_guard<std::mutex> lock(*context.mutex);
        context.deferredCommandBuffers.push_back(commands);
    }
    // Callers rely on this wait: readPack4 maps the copied data as soon as runCommands returns.
    context.queueThread->waitIdle();
}

void barrierAroundTransfer(VulkanContext& context, VkCommandBuffer commands, VkBuffer buffer) {
    // Covers the whole buffer with the widest stages and accesses, so it orders a transfer against
    // earlier and later work without knowing what that work is.
    recordBufferBarrier(context, commands, buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                        VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                        VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT,
                        VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
}

// The Pack4 copy as floats, brought up to date first as a reader would.
template <typename T>
std::vector<float> readPack4(VulkanContext& context, VulkanMemory<T>& memory) {
    const VulkanResource& vk = *context.resource;
    // Counts the padding lanes too, so it can exceed the plain element count: a z of 5 takes 8
    // lanes.
    const size_t count = memory.pack4ElementCount();
    VkBuffer host = VK_NULL_HANDLE;
    VkDeviceMemory hostMemory = VK_NULL_HANDLE;
    createBoundBuffer(context, &host, &hostMemory, count * sizeof(T),
                      VK_BUFFER_USAGE_TRANSFER_DST_BIT, STAGING_MEMORY_PROPERTIES);
    runCommands(context, [&](VkCommandBuffer commands) {
        // Asked for while recording and before the copy, so that a conversion from the plain
        // layout can go into the same command buffer ahead of the read.
        const VkBuffer pack4 = memory.pack4BufferForRead(commands, VK_ACCESS_TRANSFER_READ_BIT,
                                                         VK_PIPELINE_STAGE_TRANSFER_BIT, false);
        const VkBufferCopy region{0, 0, count * sizeof(T)};
        vk.vkCmdCopyBuffer(commands, pack4, host, 1, &region);
    });
    std::vector<T> raw(count);
    void* mapped = nullptr;
    NODRA_VK_CHECK(vk.vkMapMemory(context.device, hostMemory, 0, VK_WHOLE_SIZE, 0, &mapped));
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, hostMemory, 0,
                              VK_WHOLE_SIZE};
    // Makes the device's writes visible to the host in case the staging memory isn't coherent. It
    // must come after the wait, while the memory is mapped and before the memcpy.
    NODRA_VK_CHECK(vk.vkInvalidateMappedMemoryRanges(context.device, 1, &range));
    std::memcpy(raw.data(), mapped, count * sizeof(T));
    vk.vkUnmapMemory(context.device, hostMemory);
    {
        // The temporary buffer and its memory are passed to the context's deferred lists, which
        // its mutex guards, instead of being destroyed here.
        std::lock_guard<std::mutex> lock(*context.mutex);
        context.deferredBuffers.push_back(host);
        context.deferredMemories.push_back(hostMemory);
    }
    std::vector<float> values(count);
    // The branch is chosen at compile time because a vector of half values can't be assigned to a
    // vector of floats. The unsigned short elements are half floats and get converted.
    if constexpr (std::is_same<T, float>::value)
        values = raw;
    else
        nodra::util::convertHalfToFloat(values.data(), raw.data(), count);
    return values;
}

// Marks the Pack4 copy as the only valid one and fills the plain buffer with NaNs,
// as an operator that writes only Pack4 leaves the memory.
template <typename T>
void leaveOnlyPack4(VulkanContext& context, VulkanMemory<T>& memory) {
    // The Pack4 copy must already be current, as after readPack4, because the fill destroys the
    // plain values and they can then be recovered from Pack4 alone.
    runCommands(context, [&](VkCommandBuffer commands) {
        barrierAroundTransfer(context, commands, memory.plain.buffer);
        // All bits set is a NaN both as one float and as two halves, so a read that wrongly takes
        // the plain buffer fails the comparison. The fill works in 4-byte words; the tests that
        // use it have even element counts, so halves are covered as well.
        context.resource->vkCmdFillBuffer(commands, memory.plain.buffer, 0, VK_WHOLE_SIZE,
                                          0xFFFFFFFFu);
        barrierAroundTransfer(context, commands, memory.plain.buffer);
    });
    // Called for its bookkeeping, not for the buffer it returns. The access and stage are those of
    // a compute shader that has just written Pack4.
    memory.pack4BufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}

// Element (x, y, z, w) of the Pack4 layout holds plain element (x, y, z, w); lanes
// past z are 0.
void expectPack4Of(const std::vector<float>& pack4, const std::vector<float>& plain,
                   const DimXYZW& s, const std::string& what) {
    // Rounds z up to whole groups of four: 4 gives 1 group, 5 gives 2.
    const int32_t z4 = (s.z + 3) / 4;
    ASSERT_EQ(pack4.size(), static_cast<size_t>(z4 * 4 * s.w * s.y * s.x)) << what;
    for (int32_t w = 0; w < s.w; ++w)
        for (int32_t zg = 0; zg < z4; ++zg)
            for (int32_t y = 0; y < s.y; ++y)
                for (int32_t x = 0; x < s.x; ++x)
                    for (int32_t lane = 0; lane < 4; ++lane) {
                        const int32_t z = zg * 4 + lane;
                        // For shape (3, 2, 5, 2), element x = 1, y = 1, z = 4, w = 0 is lane 0 of
                        // group 1, at ((1 * 2 + 1) * 3 + 1) * 4 = 40. The same element sits at (4
                        // * 2 + 1) * 3 + 1 = 28 in the plain layout.
                        const size_t at = ((((w * z4 + zg) * s.y + y) * s.x + x) * 4) + lane;
                        const float expected =
                            z < s.z ? plain[((w * s.z + z) * s.y + y) * s.x + x] : 0.0f;
                        ASSERT_EQ(pack4[at], expected) << what << " at " << at;
                    }
}

template <typename T>
class VulkanMemoryTest : public nodra::test::VulkanModuleTest<T> {};

using ElementTypes = ::testing::Types<float, unsigned short>;
// Each typed test runs once with float and once with unsigned short, which holds half floats.
// Expected values therefore go through deviceStored, as a half can't keep every float exactly.
TYPED_TEST_SUITE(VulkanMemoryTest, ElementTypes);

TYPED_TEST(VulkanMemoryTest, UploadDownloadRoundTripsWithAndWithoutStaging) {
    using T = TypeParam;
    VulkanModule<T>& module = *this->module;
    const DimXYZW shapes[] = {vulkanDims(1, 1, 1, 1, 1), vulkanDims(3, 1, 1, 1, 1),
                              vulkanDims(5, 4, 1, 1, 2), vulkanDims(9, 7, 3, 2)};
    for (const bool staging : {false, true}) {
        // Has to be set before the memory is made, since the memory's unified flag is expected to
        // follow it.
        module.context().treatAsNonUnified = staging;
        for (const DimXYZW& shape : shapes) {
            const std::string what =
                std::string(staging ? "staging " : "unified ") + std::to_string(shape.count);
            const DnnMemoryRef memory = nodra::test::vulkanMemory(module, shape);
            // On a device without unified memory the flag is false in both passes, so the first
            // pass doesn't insist on the unified path.
            EXPECT_EQ(memoryOf<T>(memory)->unified, !staging && module.context().isUnifiedMemory());
            // Three uploads: the first drops its staging objects, the second keeps
            // them, the third reuses them. The count argument is not read.
            for (uint32_t round = 0; round < 3; ++round) {
                // The seed changes with the round, so data left over from the previous upload
                // can't pass as the new data.
                const std::vector<float> values = randomValues(shape.count, 7 + round);
                module.uploadMemory(memory, values.data(), round == 1 ? 0 : 1u << 30);
                const auto held = memoryOf<T>(memory);
                if (staging) {
                    // Staging objects are expected only from the second upload on. The unified
                    // pass makes no claim about them.
                    EXPECT_EQ(held->stagingBuffer != VK_NULL_HANDLE, round > 0) << what;
                    EXPECT_EQ(held->uploadCommands != VK_NULL_HANDLE, round > 0) << what;
                }
                expectSameBits<T>(download(module, memory), nodra::test::deviceStored<T>(values),
                                  what);
            }
            module.destroyMemory(memory);
        }
    }
}

TYPED_TEST(VulkanMemoryTest, TransferAndShareGiveTheSourceData) {
    using T = TypeParam;
    VulkanModule<T>& module = *this->module;
    for (const bool staging : {false, true}) {
        module.context().treatAsNonUnified = staging;
        const std::vector<float> values = randomValues(40, 3);
        const DnnMemoryRef source = nodra::test::vulkanMemory(module, vulkanDims(40));
        module.uploadMemory(source, values.data(), 40);

        const DnnMemoryRef part = nodra::test::vulkanMemory(module, vulkanDims(3, 5));
        // The target has 15 elements, so an offset of 10 takes source elements 10 to 24.
        module.transferMemory(part, source, 10);
        expectSameBits<T>(download(module, part),
                          nodra::test::deviceStored<T>({values.begin() + 10, values.begin() + 25}),
                          "transfer");
        // Elements 30 to 44 would run past the 40 of the source, so the transfer must be refused.
        EXPECT_THROW(module.transferMemory(part, source, 30), NodraInternalLogicError);

        // A second view of the source's buffer takes over its state.
        const auto held = memoryOf<T>(source);
        const DnnBufferRef buffer = held->backingBuffer().lock();
        const DnnMemoryRef view = module.createMemory(buffer, vulkanDims(8, 5), 0);
        // The view is a memory object with a layout state of its own. Sharing tells it that the
        // buffer already holds valid data.
        module.shareMemory(view, source);
        expectSameBits<T>(download(module, view), nodra::test::deviceStored<T>(values), "share");

        // Shared while only the Pack4 copy is current: converted first.
        readPack4(module.context(), *held);
        leaveOnlyPack4(module.context(), *held);
        const DnnMemoryRef range = module.createMemory(buffer, vulkanDims(40), 0);
        // The new memory looks at the plain buffer, now full of NaNs, so the comparison passes
        // only if sharing converted Pack4 back first.
        module.shareMemoryRange(range, source);
        expectSameBits<T>(download(module, range), nodra::test::deviceStored<T>(values),
                          "share range");
    }
}

TYPED_TEST(VulkanMemoryTest, Pack4RoundTripsAndPadsWithZeros) {
    using T = TypeParam;
    VulkanModule<T>& module = *this->module;
    // Covers a nearly empty group, one lane short, exactly full, one lane over, and two full
    // groups.
    for (const int32_t z : {1, 3, 4, 5, 8}) {
        const DimXYZW shape = vulkanDims(3, 2, z, 2);
        const std::string what = "z=" + std::to_string(z);
        const std::vector<float> values = randomValues(shape.count, z);
        const DnnMemoryRef memory = nodra::test::vulkanMemory(module, shape);
        module.uploadMemory(memory, values.data(), 0);
        const auto held = memoryOf<T>(memory);
        // The other dimensions multiply to 3 * 2 * 2 = 12, so z = 5 gives 8 * 12 = 96 elements, of
        // which 36 are padding.
        EXPECT_EQ(held->pack4ElementCount(), static_cast<uint32_t>((z + 3) / 4 * 4 * 12)) << what;
        expectPack4Of(readPack4(module.context(), *held), nodra::test::deviceStored<T>(values),
                      shape, what);
        // Building Pack4 for a read must not invalidate the plain copy; both stay current until
        // one is written.
        EXPECT_TRUE(held->plain.valid && held->pack4.valid) << what;
        // Only Pack4 current, plain overwritten: the download converts back.
        leaveOnlyPack4(module.context(), *held);
        expectSameBits<T>(download(module, memory), nodra::test::deviceStored<T>(values), what);
        EXPECT_TRUE(held->plain.valid) << what;
    }
}

TYPED_TEST(VulkanMemoryTest, StaleLayoutsNeverGiveStaleValues) {
    using T = TypeParam;
    VulkanModule<T>& module = *this->module;
    VulkanContext& context = module.context();
    for (const bool staging : {false, true}) {
        context.treatAsNonUnified = staging;
        const DimXYZW shape = vulkanDims(2, 3, 5, 1);
        // Two distinct data sets, so a read that returns an older layout's contents differs from
        // what is expected.
        const std::vector<float> first = randomValues(shape.count, 11);
        const std::vector<float> second = randomValues(shape.count, 12);
        const DnnMemoryRef memory = nodra::test::vulkanMemory(module, shape);
        // Held for the whole pass, because the checks below follow the state of one memory object
        // through uploads, downloads and reshapes.
        const auto held = memoryOf<T>(memory);

        // A download recorded for plain contents, replayed after a Pack4-only write,
        // must convert: it is recorded again.
        module.uploadMemory(memory, first.data(), 0);
        expectSameBits<T>(download(module, memory), nodra::test::deviceStored<T>(first), "plain");
        // Needed before leaveOnlyPack4: after the upload only the plain copy was current.
        readPack4(context, *held);
        leaveOnlyPack4(context, *held);
        expectSameBits<T>(download(module, memory), nodra::test::deviceStored<T>(first),
                          "pack4 only");
        // And back: recorded with a conversion, replayed after a plain write.
        leaveOnlyPack4(context, *held);
        expectSameBits<T>(download(module, memory), nodra::test::deviceStored<T>(first),
                          "pack4 replay");
        // This upload has to make the Pack4 copy stale, or the next download would convert the
        // first data set back over the second.
        module.uploadMemory(memory, second.data(), 0);
        expectSameBits<T>(download(module, memory), nodra::test::deviceStored<T>(second),
                          "plain again");

        // New dimensions while only Pack4 is current: plain is made current first,
        // and the Pack4 layout of the new dimensions is built anew.
        readPack4(context, *held);
        leaveOnlyPack4(context, *held);
        const DimXYZW reshaped = vulkanDims(3, 1, 10, 1);
        // Both shapes have 30 elements, but Pack4 differs: z = 5 takes 8 lanes for 6 positions, 48
        // elements, while z = 10 takes 12 lanes for 3, 36 elements. The old Pack4 copy is thus
        // useless. The last argument is true here and false on the way back, to try both.
        module.reshapeMemory(memory, reshaped, true);
        EXPECT_FALSE(held->pack4.valid);
        EXPECT_EQ(held->elementCount(), shape.count);
        expectSameBits<T>(download(module, memory), nodra::test::deviceStored<T>(second),
                          "reshaped");
        expectPack4Of(readPack4(context, *held), nodra::test::deviceStored<T>(second), reshaped,
                      "reshaped pack4");
        leaveOnlyPack4(context, *held);
        module.reshapeMemory(memory, shape, false);
        expectSameBits<T>(download(module, memory), nodra::test::deviceStored<T>(second),
                          "reshaped back");
        expectPack4Of(readPack4(context, *held), nodra::test::deviceStored<T>(second), shape,
                      "pack4 back");

        // A memory never written has no valid copy: reads convert nothing.
        const DnnMemoryRef empty = nodra::test::vulkanMemory(module, shape);
        // The contents are undefined, so nothing is compared; the calls just have to get through
        // without an error.
        readPack4(context, *memoryOf<T>(empty));
        download(module, empty);
    }
}

TYPED_TEST(VulkanMemoryTest, ModuleRefusesWithItsMessages) {
    using T = TypeParam;
    VulkanModule<T>& module = *this->module;
    // 96 bytes hold the 24 elements of the memory in either element type.
    const DnnBufferRef buffer = module.createBuffer(96);
    const DnnMemoryRef memory = module.createMemory(buffer, vulkanDims(4, 3, 2, 1), 0);
    const DnnBufferRef gone = module.createBuffer(16);
    module.destroyBuffer(gone);
    const DnnMemoryRef goneMemory = module.createMemory(buffer, vulkanDims(4), 0);
    module.destroyMemory(goneMemory);
    auto handle = std::make_shared<Handle<T>>();
    const DnnHandleRef handleRef = module.adoptHandle(handle);
    // Drops the test's own reference, so the handle isn't kept alive from here when the module
    // destroys it.
    handle.reset();
    module.destroyHandle(handleRef);

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
        // Tells which of the two exception types is expected; the catch blocks check it along with
        // the exact message.
        bool dnnError;
    };
    const Case cases[] = {
        {"offset", [&] { module.createMemory(buffer, vulkanDims(4), 16); },
         "Buffer with offset is not supported", true},
        {"reshape", [&] { module.reshapeMemory(memory, vulkanDims(5, 3, 2, 1), false); },
         "Vulkan. Memory size mismatch.", false},
        {"buffer twice", [&] { module.destroyBuffer(gone); }, "Buffer is already destroyed.",
         false},
        {"memory twice", [&] { module.destroyMemory(goneMemory); }, "Memory is already destroyed.",
         false},
        {"handle twice", [&] { module.destroyHandle(handleRef); }, "Handle is already destroyed.",
         false},
        {"with shape", [&] { module.createBufferWithShape(vulkanDims(4)); },
         "Unsupported buffer allocation.", false},
        {"buffer type", [&] { module.getBufferHandle(1); }, "Unexpected buffer type.", false},
    };
    // Taken after the setup, so the check behind the loop shows that no refused call added or
    // removed a memory.
    const size_t memories = module.memoryCount();
    for (const Case& c : cases) {
        try {
            c.call();
            // Records the failure without leaving the loop, so the remaining cases still run. An
            // exception of another type isn't caught here and fails the test.
            ADD_FAILURE() << c.name << " did not throw";
        } catch (const NodraDnnError& e) {
            EXPECT_TRUE(c.dnnError) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        } catch (const NodraInternalLogicError& e) {
            EXPECT_FALSE(c.dnnError) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
    EXPECT_EQ(module.memoryCount(), memories);
    // The same count in other dimensions is accepted and only the shape changes.
    module.reshapeMemory(memory, vulkanDims(2, 3, 4, 1), false);
    const DimXYZW now = module.getMemoryShape(memory);
    EXPECT_EQ(now.x, 2);
    EXPECT_EQ(now.z, 4);
    EXPECT_EQ(memoryOf<T>(memory)->elementCount(), 24);
}
TEST(VulkanDispatchSize, CoversEveryItemWithinTheLimits) {
    // The group count is n divided by the group size, rounded up and capped at maxCount;
    // globalSize is the product and may pass n. 1025 items in groups of 1024 need 2 groups, 2048
    // in total. With mali set the group size is at most 64, so 1000 items need 16 groups. 100000
    // items in groups of 256 would need 391 groups and are capped at 8.
    const struct {
        uint32_t n, maxSize, maxCount;
        bool mali;
        DispatchSize expected;
    } cases[] = {
        {1, 1024, 65535, false, {1, 1, 1}},
        {6, 1024, 65535, false, {6, 1, 6}},
        {1025, 1024, 65535, false, {1024, 2, 2048}},
        {1000, 1024, 65535, true, {64, 16, 1024}},
        {1000, 32, 65535, true, {32, 32, 1024}},
        {100000, 256, 8, false, {256, 8, 2048}},  // the shader strides over the rest
    };
    for (const auto& c : cases) {
        const DispatchSize size = dispatchSizeFor(c.n, c.maxSize, c.maxCount, c.mali);
        EXPECT_EQ(size.workGroupSize, c.expected.workGroupSize) << c.n;
        EXPECT_EQ(size.groupCount, c.expected.groupCount) << c.n;
        EXPECT_EQ(size.globalSize, c.expected.globalSize) << c.n;
    }
}

TEST(VulkanModuleQueries, StorageRangeAndReleaseWarnings) {
    if (acceleratorCount() == 0) GTEST_SKIP() << "no Vulkan device";
    VulkanTestModule<float> module;
    VulkanContext& context = module->context();
    // Overrides the reported limit in this module's context, so the results don't depend on the
    // device the test runs on.
    context.properties.properties.limits.maxStorageBufferRange = 0x40000000;
    context.gpuFamily = 0x500003;  // an Adreno family code: capped at 256 MiB
    // The arguments are element counts: 0x4000001 floats take 0x10000004 bytes, 4 over 256 MiB.
    // One size over the limit is enough, wherever it stands in the list. The next check sits
    // exactly on the limit, which is allowed.
    EXPECT_TRUE(module->exceedsStorageBufferRange({16, 0x4000001}));
    EXPECT_FALSE(module->exceedsStorageBufferRange({0x4000000, 16}));
    context.gpuFamily = 0x100003;
    // With the other family code the limit set above applies, 0x40000000 bytes. The size refused
    // before now fits, and 0x10000001 floats, 0x40000004 bytes, are just over.
    EXPECT_FALSE(module->exceedsStorageBufferRange({0x4000001}));
    EXPECT_TRUE(module->exceedsStorageBufferRange({0x10000001}));

    const DnnMemoryRef memory =
        module->createMemory(module->createBuffer(16), DimXYZW{4, 1, 1, 1, 4, 1}, 0);
    // Releasing twice shows that release reports the leftover memory without destroying it, as the
    // second call must print the warning again.
    for (int round = 0; round < 2; ++round) {
        ::testing::internal::CaptureStdout();
        module->release();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("@nodra::dnn::vulkan::VulkanModule<float>::release : There are "
                               "not destoried memories.\n"),
                  std::string::npos)
            << printed;
        // No handle was made, so the output must not mention handles.
        EXPECT_EQ(printed.find("handles"), std::string::npos) << printed;
    }
    // With the one leftover memory gone, the last release has nothing to report and must print
    // nothing.
    module->destroyMemory(memory);
    ::testing::internal::CaptureStdout();
    module->release();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}
#else
// Without the plug-in the tests above aren't compiled; this one keeps a visible skipped entry in
// the results.
TEST(VulkanMemory, NeedsThePlugin) { GTEST_SKIP() << "the Vulkan plug-in is not built"; }
#endif

}  // namespace
}  // namespace vulkan_memory_test
