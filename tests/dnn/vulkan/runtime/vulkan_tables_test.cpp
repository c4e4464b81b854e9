// The rules of the Vulkan plug-in that need no device: device keys and names, the
// software-device filter, the list order, the settings read from the environment,
// result names and their exceptions, GPU families and the memory-type choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/function_table.h"
#include "dnn/vulkan/runtime/queue_thread.h"
#include "dnn/vulkan/runtime/resource.h"
#include "support/temp_dir.h"
#include "support/vulkan_device_keys.h"
#include "util/exceptions.h"
#endif

namespace vulkan_tables_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn::vulkan;
using nodra::util::exceptions::NodraException;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each of the 16 bytes becomes plain hex digits with no padding, so bytes 0 to 15 give one digit
// each, while a last byte of 16 gives "10" and a key one digit longer. Code that reads a key must
// not assume a fixed length before the colon.
TEST(VulkanDeviceList, KeyWritesEachUuidByteWithoutLeadingZeros) {
    struct Case {
        std::vector<uint8_t> uuid;  // empty: the ID properties were not read
        bool fp16;
        std::string key;
    };
    // Without a UUID the key is the bare device name with no precision suffix, so the last two
    // cases expect the same key for both values of fp16.
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false, "0123456789abcdef:FP32"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}, false, "0123456789abcde10:FP32"},
        {{0x10, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa}, true, "10ff0000000000000a:FP16"},
        {{}, false, "llvmpipe (LLVM 15.0.6, 256 bits)"},
        {{}, true, "llvmpipe (LLVM 15.0.6, 256 bits)"},
    };
    for (const Case& c : cases) {
        // A null pointer, not an empty buffer, is what tells makeDeviceKey that there is no UUID.
        EXPECT_EQ(makeDeviceKey("llvmpipe (LLVM 15.0.6, 256 bits)",
                                c.uuid.empty() ? nullptr : c.uuid.data(), c.fp16),
                  c.key);
    }
    // Unlike the key, the display name carries the precision in both forms.
    EXPECT_EQ(makeDeviceDisplayName("GPU X", false), "GPU X (FP32)");
    EXPECT_EQ(makeDeviceDisplayName("GPU X", true), "GPU X (FP16)");
}

TEST(VulkanDeviceList, SoftwareDevicesNeedTheOptIn) {
    // The fields are the device name, the opt-in flag and the expected answer. "A DUMMY adapter"
    // has its marker in the middle of the name, so the match cannot be a prefix or whole-name
    // comparison. The last two rows show that the opt-in does not affect hardware devices.
    const std::tuple<const char*, bool, bool> cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", false, false},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true, true},
        {"Microsoft Direct3D12 (Intel)", false, false},
        {"SwiftShader Device (Subzero)", false, false},
        {"A DUMMY adapter", false, false},
        {"Dummy adapter", false, true},  // the filter is case-sensitive
        {"NVIDIA GeForce RTX 4090", false, true},
        {"NVIDIA GeForce RTX 4090", true, true},
    };
    for (const auto& [name, allow, listed] : cases)
        EXPECT_EQ(isListedDeviceName(name, allow), listed) << name << " allow=" << allow;
}

// The position of a device comes from comparing deviceOrderKey values with <, where the smaller
// key is listed first. The device type outweighs the index: the discrete GPU at index 1 precedes
// the integrated one at index 0, and the CPU device at index 0 still ends up last.
TEST(VulkanDeviceList, OrderPutsDiscreteFirstThenVendorThenIndexThenPrecision) {
    struct Device {
        const char* label;
        uint32_t type;
        uint32_t vendor;
        int32_t index;
        bool fp16;
    };
    // The list is taken by value, so sorting works on a copy. std::sort does not keep the order of
    // equal elements, so the keys must differ between all the devices of a list for the expected
    // order to be certain.
    auto sorted = [](std::vector<Device> devices) {
        std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
            return deviceOrderKey(a.type, a.vendor, a.index, a.fp16) <
                   deviceOrderKey(b.type, b.vendor, b.index, b.fp16);
        });
        std::vector<std::string> labels;
        for (const Device& d : devices) labels.push_back(d.label);
        return labels;
    };
    // An integrated Intel GPU at index 0 and a discrete NVIDIA GPU at index 1.
    EXPECT_EQ(sorted({{"Intel FP32", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0x8086, 0, false},
                      {"Intel FP16", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0x8086, 0, true},
                      {"NVIDIA FP32", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x10DE, 1, false},
                      {"NVIDIA FP16", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x10DE, 1, true}}),
              (std::vector<std::string>{"NVIDIA FP32", "NVIDIA FP16", "Intel FP32", "Intel FP16"}));
    // Two discrete AMD GPUs keep their enumeration order; a CPU device comes last.
    EXPECT_EQ(sorted({{"cpu", VK_PHYSICAL_DEVICE_TYPE_CPU, 0x10005, 0, false},
                      {"AMD 2", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x1002, 2, false},
                      {"Intel iGPU", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 0x8086, 1, false},
                      {"AMD 0", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 0x1002, 0, false}}),
              (std::vector<std::string>{"AMD 0", "AMD 2", "Intel iGPU", "cpu"}));
}

TEST(VulkanDeviceList, HalfPrecisionRecordNeedsAllThreeFeatures) {
    // The three low bits of the counter stand for the three features, so 0 to 7 covers each
    // combination. Having two of them is not enough: 3, 5 and 6 must give false, and 7 alone gives
    // true.
    for (int bits = 0; bits < 8; ++bits) {
        EXPECT_EQ(offersHalfPrecision(bits & 1, bits & 2, bits & 4), bits == 7) << bits;
    }
}

TEST(VulkanDeviceList, CacheDirectoryAddsVkAfterOneSlash) {
    // An empty path stays empty instead of becoming "/vk", which would point at the file system
    // root. A path that already ends in a slash gets no second one, which also covers "/" itself.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/tmp/cache", "/tmp/cache/vk"},
        {"/tmp/cache/", "/tmp/cache/vk"},
        {"relative", "relative/vk"},
        {"/", "/vk"},
    };
    for (const auto& [path, directory] : cases) EXPECT_EQ(cacheDirectoryFor(path), directory);
}

TEST(VulkanDeviceList, CreateDirectoriesMakesEveryMissingLevel) {
    nodra::test::TempDir temp("nodra_vk_dirs");
    const std::string base = temp.path().string();
    EXPECT_TRUE(createDirectories(base + "/a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/a/b/c"));
    EXPECT_TRUE(createDirectories(base + "/a/b/c"));  // already there
    // The trailing slash must not count as a further, empty level that fails.
    EXPECT_TRUE(createDirectories(base + "/d/e/"));
    EXPECT_TRUE(std::filesystem::is_directory(base + "/d/e"));
    // An empty path reports failure, even though there is no level to create. cacheDirectoryFor
    // returns just such a path for an empty setting.
    EXPECT_FALSE(createDirectories(""));
    // A level that is a file cannot become a directory.
    { std::ofstream(base + "/file") << "x"; }
    // The unnamed stream above is destroyed at the end of its statement, so the file is on disk
    // before this call tries to go through it.
    EXPECT_FALSE(createDirectories(base + "/file/sub"));
}

// A stand-in for vkGetInstanceProcAddr that knows a few commands by name: each
// answer is a distinct address, so the test sees which name filled an entry.
void fakeCommand() {}
// The bodies do not matter because nothing calls these functions; the table test compares their
// addresses.
void fakeOther() {}
void fakeThird() {}

// The set of known names is chosen for the alias rules: vkCmdDrawIndirectCount resolves only
// through its AMD and KHR names, vkGetPhysicalDeviceProperties2 only through KHR, and
// vkQueueSubmit2 under both its core and KHR names. Any other name returns null, as for a command
// the driver does not have.
PFN_vkVoidFunction VKAPI_CALL fakeGetProcAddr(VkInstance, const char* name) {
    const std::string command = name;
    if (command == "vkCmdDrawIndirectCountAMD") return fakeCommand;
    if (command == "vkCmdDrawIndirectCountKHR") return fakeOther;
    if (command == "vkGetPhysicalDeviceProperties2KHR") return fakeCommand;
    if (command == "vkQueueSubmit2") return fakeCommand;
    if (command == "vkQueueSubmit2KHR") return fakeOther;
    if (command == "vkCreateInstance") return fakeThird;
    return nullptr;
}

// Loading runs in two stages, global commands first and instance commands second, on the same
// table. The checks follow that order, because the second stage must leave the entries of the
// first alone.
TEST(VulkanFunctionTable, AliasesFillPromotedEntriesOnlyWhileTheyAreNull) {
    VulkanFunctionTable table;
    loadGlobalFunctions(table, fakeGetProcAddr);
    // The entries have different function pointer types, so they are cast to void* to be
    // comparable with the fakes.
    auto address = [](auto entry) { return reinterpret_cast<void*>(entry); };
    EXPECT_EQ(address(table.vkCreateInstance), address(fakeThird));
    // A name the resolver does not know leaves its entry null, so callers have to test for null
    // before using such a command.
    EXPECT_EQ(table.vkEnumerateInstanceVersion, nullptr);
    // Clearing the entry makes a second lookup visible: if the instance stage resolved it again,
    // it would hold fakeThird afterwards.
    table.vkCreateInstance = nullptr;
    // The handle is an arbitrary non-null value. The fake resolver ignores it, so it is not
    // dereferenced there.
    loadInstanceFunctions(table, reinterpret_cast<VkInstance>(0x1));
    // Global commands are not resolved again for the instance.
    EXPECT_EQ(table.vkCreateInstance, nullptr);
    // The first alias that resolves fills the core entry; a later one does not.
    EXPECT_EQ(address(table.vkCmdDrawIndirectCount), address(fakeCommand));
    // The KHR entry still gets its own command, although the core entry was filled from the AMD
    // name. Filling an alias changes the core entry and not the entries it is taken from.
    EXPECT_EQ(address(table.vkCmdDrawIndirectCountKHR), address(fakeOther));
    EXPECT_EQ(address(table.vkGetPhysicalDeviceProperties2), address(fakeCommand));
    // An entry resolved by its own name keeps its own command.
    EXPECT_EQ(address(table.vkQueueSubmit2), address(fakeCommand));
    EXPECT_EQ(address(table.vkQueueSubmit2KHR), address(fakeOther));
    // With neither its own name nor an alias resolved, the entry stays null.
    EXPECT_EQ(table.vkCmdDispatch, nullptr);
}

TEST(VulkanSettings, StagingMaxSizeTakesOneSuffix) {
    // The suffix is required and is a single k, m or g in either case, counting in powers of 1024:
    // "512k" is 512 << 10 = 524288 bytes. Zero is the answer for unusable text, so "1048576"
    // without a suffix gives 0 and is not read as bytes, and "0k" cannot be told apart from a
    // rejected value.
    const std::pair<const char*, uint64_t> cases[] = {
        {"64m", 64ull << 20},
        {"64M", 64ull << 20},
        {"1g", 1ull << 30},
        {"1G", 1ull << 30},
        {"512k", 512ull << 10},
        {"512K", 512ull << 10},
        {"1048576", 0},
        {"64mb", 0},
        {"64x", 0},
        {"-1m", 0},
        {"0k", 0},
        {"", 0},
        {"m", 0},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(parseStagingMaxSize(text), bytes) << text;
}

TEST(VulkanSettings, OptionBitsAreSetOnlyByOne) {
    // This array and bits run in parallel, so an entry added to one needs its partner in the other
    // and a new bound in the loop below. The first two names share one bit: either variable alone
    // disables cooperative matrices.
    const char* const names[] = {"NODRA_DISABLE_XMX", "NODRA_VK_DISABLE_COOPMAT",
                                 "NODRA_VK_COOPMAT_DONT_REJECT", "NODRA_VK_COOPMAT_DISABLE_SHMEM"};
    const size_t bits[] = {OPTION_DISABLE_COOPMAT, OPTION_DISABLE_COOPMAT,
                           OPTION_COOPMAT_DONT_REJECT, OPTION_COOPMAT_DISABLE_SHMEM};
    // The variables may already be set in the environment the test is started from, so all four
    // are cleared before the check for zero.
    for (const char* name : names) unsetenv(name);
    EXPECT_EQ(readOptionBits().to_ulong(), 0u);
    for (size_t i = 0; i < 4; ++i) {
        // The comparison is with the exact text "1". Values such as "true", "01" or "1" with a
        // trailing space leave the bit clear.
        for (const char* value : {"0", "true", "01", "1 ", ""}) {
            setenv(names[i], value, 1);
            EXPECT_EQ(readOptionBits().to_ulong(), 0u) << names[i] << "='" << value << "'";
        }
        setenv(names[i], "1", 1);
        // The whole bit set is compared, not one bit, so a variable that also set a neighbouring
        // bit would fail here.
        EXPECT_EQ(readOptionBits().to_ulong(), 1ul << bits[i]) << names[i];
        // The environment is shared by the whole process. A variable left at "1" would add its bit
        // to the checks of the next name and of later tests.
        unsetenv(names[i]);
    }
}

TEST(VulkanSettings, QueueTimeoutTakesWholeSecondsFrom1To3600) {
    // A null pointer stands for an unset variable. Values outside the range fall back to the
    // default of 30 and are not clamped: "3601" gives 30, not 3600. The text must be digits
    // throughout, so "60s", "-5" and a leading space are refused, while leading zeros are accepted
    // and "0060" gives 60.
    const std::pair<const char*, int> cases[] = {
        {"600", 600}, {nullptr, 30},  {"0", 30},     {"3601", 30}, {"abc", 30},
        {"1", 1},     {"3600", 3600}, {"", 30},      {"60s", 30},  {"-5", 30},
        {" 60", 30},  {"0060", 60},   {"99999", 30},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(parseQueueTimeout(text).count(), seconds) << (text ? text : "unset");
}

TEST(VulkanSettings, QueueSpinTakesWholeMillisecondsFrom0To1000) {
    // Zero is a valid value here, unlike for the timeout. The default equals the upper limit, so
    // "1001" would give 1000 by clamping too; it is "-1" giving 1000 instead of 0 that shows the
    // fall back to the default.
    const std::pair<const char*, int> cases[] = {
        {"0", 0},    {nullptr, 1000}, {"1000", 1000}, {"1001", 1000}, {"", 1000},      {"5", 5},
        {"0005", 5}, {"5ms", 1000},   {"-1", 1000},   {" 5", 1000},   {"99999", 1000},
    };
    for (const auto& [text, milliseconds] : cases)
        EXPECT_EQ(parseQueueSpin(text).count(), milliseconds) << (text ? text : "unset");
}

TEST(VulkanErrors, ResultNamesCarryTheValue) {
    // The number in parentheses is the signed decimal code. A code without a known name keeps its
    // number, so -14 and 77 remain distinguishable in a log.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "VK_SUCCESS(0)"},
        {5, "VK_INCOMPLETE(5)"},
        {-4, "VK_ERROR_DEVICE_LOST(-4)"},
        {-1000069000, "VK_ERROR_OUT_OF_POOL_MEMORY(-1000069000)"},
        {1000001003, "VK_SUBOPTIMAL_KHR(1000001003)"},
        {1000482000, "VK_INCOMPATIBLE_SHADER_BINARY_EXT(1000482000)"},
        {-14, "UNKNOWN_VK_ERROR(-14)"},
        {77, "UNKNOWN_VK_ERROR(77)"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(vkResultName(static_cast<VkResult>(code)), name);
}

TEST(VulkanErrors, OutOfMemoryResultsGiveStatusMinus5AndOthersMinus14) {
    EXPECT_NO_THROW(checkVulkanError(VK_SUCCESS, "f.cpp", 1));
    // The fields are the result code, the expected status and the expected name. Every code other
    // than VK_SUCCESS in these rows throws, including the positive ones VK_INCOMPLETE and
    // VK_TIMEOUT, so a caller that expects those must handle them before calling checkVulkanError.
    // A fragmented pool does not count as out of memory and gives -14.
    const std::tuple<int32_t, int32_t, const char*> cases[] = {
        {-1, -5, "VK_ERROR_OUT_OF_HOST_MEMORY(-1)"},
        {-2, -5, "VK_ERROR_OUT_OF_DEVICE_MEMORY(-2)"},
        {-1000069000, -5, "VK_ERROR_OUT_OF_POOL_MEMORY(-1000069000)"},
        {-12, -14, "VK_ERROR_FRAGMENTED_POOL(-12)"},
        {-4, -14, "VK_ERROR_DEVICE_LOST(-4)"},
        {5, -14, "VK_INCOMPLETE(5)"},
        {2, -14, "VK_TIMEOUT(2)"},
        {-999, -14, "UNKNOWN_VK_ERROR(-999)"},
    };
    for (const auto& [code, status, name] : cases) {
        // The exception is caught by hand because its status and message are examined, not just
        // its type.
        try {
            checkVulkanError(static_cast<VkResult>(code), __FILE__, __LINE__);
            ADD_FAILURE() << code << " did not throw";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), status) << code;
            EXPECT_THAT(e.message(), StartsWith("Vulkan Error ("));
            // The text between the parentheses is left open, and the name must follow directly
            // after the closing one.
            EXPECT_THAT(e.message(), HasSubstr("): " + std::string(name)));
        }
    }
}

TEST(VulkanGpuFamily, VendorAndGenerationCodes) {
    // The fields are vendor ID, device ID and the expected family code. The vendor number sits
    // above bit 20 and the generation below it: 0x100002 is vendor 1, generation 2. A known vendor
    // with an unrecognised device keeps its vendor number and gets generation 0xFFFFF, as 0x1FFFFF
    // shows, whereas an unknown vendor gives -1 for the whole code.
    const std::tuple<uint32_t, uint32_t, int32_t> cases[] = {
        {0x8086, 0x9A49, 0x100002},
        {0x8086, 0x3E92, 0x100001},
        {0x8086, 0xA780, 0x100002},
        {0x8086, 0x0000, 0x1FFFFF},
        {0x1002, 0x73BF, 0x300022},
        {0x1002, 0x15DD, 0x300010},
        {0x1002, 0x6798, 0x300010},
        {0x1002, 0x744C, 0x300023},
        {0x1002, 0x7551, 0x300024},
        {0x1002, 0x1002, 0x3FFFFF},
        {0x13B5, 0x92020010, 0x400020},
        {0x13B5, 0x70930000, 0x400010},
        {0x13B5, 0xE0000000, 0x400030},
        {0x5143, 0x06030500, 0x500006},
        {0x5143, 0x43050A01, 0x500007},
        {0x5143, 0x44050A31, 0x500008},
        {0x5143, 0x36334330, 0x5FFFFF},
        {0x10DE, 0x2684, 0x2FFFFF},
        {0x1010, 1, 0x6FFFFF},
        {0x144D, 1, 0x7FFFFF},
        {0x1AE0, 1, -1},
        {0x10005, 0, -1},
    };
    for (const auto& [vendor, device, family] : cases)
        EXPECT_EQ(classifyGpuFamily(vendor, device), family) << std::hex << vendor << " " << device;
}

TEST(VulkanGpuFamily, VendorIsTheHighPartAndGenerationTheLow20Bits) {
    // In -1 all bits are set, so masking the low 20 gives 0xFFFFF, the same as for an unrecognised
    // device of a known vendor. The generation alone therefore does not tell whether the vendor is
    // known.
    const std::tuple<int32_t, std::optional<GpuVendor>, uint32_t> cases[] = {
        {0x100002, GpuVendor::Intel, 2},
        {0x1FFFFF, GpuVendor::Intel, 0xFFFFF},
        {0x2FFFFF, GpuVendor::Nvidia, 0xFFFFF},
        {0x300024, GpuVendor::Amd, 0x24},
        {0x400010, GpuVendor::Mali, 0x10},
        {0x500007, GpuVendor::Adreno, 7},
        {0x6FFFFF, GpuVendor::Imagination, 0xFFFFF},
        {0x7FFFFF, GpuVendor::Samsung, 0xFFFFF},
        {-1, std::nullopt, 0xFFFFF},
    };
    for (const auto& [family, vendor, generation] : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << family);
        EXPECT_EQ(gpuGenerationOf(family), generation);
        // The order must follow the vendor numbers 1 to 7, because the loop below looks up vendor
        // v at index v - 1.
        const bool is[] = {isIntelGpu(family),  isNvidiaGpu(family), isAmdGpu(family),
                           isMaliGpu(family),   isAdrenoGpu(family), isImaginationGpu(family),
                           isSamsungGpu(family)};
        // Exactly the predicate of the family's own vendor may hold: for 0x300024 that is v = 3,
        // since 3 << 20 is 0x300000. For -1 the optional is empty, so all seven must be false.
        for (uint32_t v = 1; v <= 7; ++v)
            EXPECT_EQ(is[v - 1], vendor && static_cast<uint32_t>(*vendor) == v << 20) << v;
    }
}

// Two heaps: 0 device-local (1 GiB), 1 host (4 GiB). Types: 0 device-local on
// heap 0, 1 host-visible|cached on heap 1, 2 device-local|host-visible|cached on
// heap 0, 3 host-visible on heap 1.
VkPhysicalDeviceMemoryProperties twoHeaps() {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryHeapCount = 2;
    memory.memoryHeaps[0] = {1ull << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    memory.memoryHeaps[1] = {4ull << 30, 0};
    memory.memoryTypeCount = 4;
    // Each entry is a set of property flags followed by a heap index. The flag values are 0x1
    // device-local, 0x2 host-visible and 0x8 host-cached, so 0xA is host-visible and cached, and
    // 0xB adds device-local.
    memory.memoryTypes[0] = {0x1, 0};
    memory.memoryTypes[1] = {0xA, 1};
    memory.memoryTypes[2] = {0xB, 0};
    memory.memoryTypes[3] = {0x2, 1};
    return memory;
}

TEST(VulkanMemoryChoice, PreferenceOrderWithinTheAcceptedTypes) {
    const VkPhysicalDeviceMemoryProperties memory = twoHeaps();
    // This is 1024 - 128 = 896 MiB, the largest request that heap 0 accepts when no budget is
    // given.
    const uint64_t deviceRoom = (1ull << 30) - (128ull << 20);  // an eighth kept in reserve
    struct Case {
        uint64_t size;
        uint32_t typeBits;
        std::vector<int> properties;
        int type;  // -1: none
    };
    // Bit i of typeBits accepts type i, and the flag sets in properties are tried in order. With
    // 0xB, types 0, 1 and 3 are accepted: the first host-visible set, 0xB, needs type 2, so the
    // next set, 0xA, finds type 1. Where several types fit, the lowest index wins. The size ~0ull
    // must find nothing, though adding a reserve to it would wrap to a small number. An empty
    // property list finds nothing either, since there is no set to try.
    const Case cases[] = {
        {16, 0xF, DEVICE_MEMORY_PROPERTIES, 0},
        {16, 0xE, DEVICE_MEMORY_PROPERTIES, 2},  // type 0 not accepted by the buffer
        {16, 0xA, DEVICE_MEMORY_PROPERTIES, 1},  // no device-local type accepted: any type
        {16, 0xF, HOST_VISIBLE_MEMORY_PROPERTIES, 2},
        {16, 0xB, HOST_VISIBLE_MEMORY_PROPERTIES, 1},
        {16, 0x9, HOST_VISIBLE_MEMORY_PROPERTIES, 3},
        {16, 0x1, HOST_VISIBLE_MEMORY_PROPERTIES, -1},
        {16, 0x0, DEVICE_MEMORY_PROPERTIES, -1},
        {deviceRoom, 0xF, DEVICE_MEMORY_PROPERTIES, 0},
        {deviceRoom + 1, 0xF, DEVICE_MEMORY_PROPERTIES, 1},  // the reserve skips heap 0
        {4ull << 30, 0xF, STAGING_MEMORY_PROPERTIES, 1},     // a host heap keeps no reserve
        {(4ull << 30) + 1, 0xF, STAGING_MEMORY_PROPERTIES, -1},
        {deviceRoom, 0xB, HOST_VISIBLE_MEMORY_PROPERTIES, 1},  // type 2 is not accepted
        {8ull << 30, 0xF, DEVICE_MEMORY_PROPERTIES, -1},
        {~0ull, 0xF, DEVICE_MEMORY_PROPERTIES, -1},
        {16, 0xF, {}, -1},
    };
    for (const Case& c : cases) {
        // A null budget makes the heap sizes the limit. The result is an optional because index 0
        // is a valid choice and cannot mean "none".
        const std::optional<uint32_t> type =
            chooseMemoryType(memory, nullptr, c.size, c.typeBits, c.properties);
        EXPECT_EQ(type ? static_cast<int>(*type) : -1, c.type)
            << "size " << c.size << " bits " << c.typeBits;
    }
}

TEST(VulkanMemoryChoice, BudgetLimitsTheHeap) {
    const VkPhysicalDeviceMemoryProperties memory = twoHeaps();
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    // The budget lowers the free space but not the reserve, which remains an eighth of the 1 GiB
    // heap. An eighth of this 512 MiB budget would be 64 MiB, and the 85 MiB request below would
    // then still fit.
    budget.heapBudget[0] = 512ull << 20;
    budget.heapUsage[0] = 300ull << 20;
    budget.heapBudget[1] = 256ull << 20;
    // 212 MiB free on heap 0, 128 MiB of it reserve.
    EXPECT_EQ(chooseMemoryType(memory, &budget, 84ull << 20, 0xF, DEVICE_MEMORY_PROPERTIES), 0u);
    // 212 - 128 leaves 84 MiB, so one more MiB moves the request to type 1 on heap 1, whose usage
    // is zero and whose budget is 256 MiB.
    EXPECT_EQ(chooseMemoryType(memory, &budget, 85ull << 20, 0xF, DEVICE_MEMORY_PROPERTIES), 1u);
    budget.heapUsage[0] = 600ull << 20;  // usage above the budget: nothing free
    // The sizes are unsigned, so 512 - 600 must count as zero free space and not wrap to a huge
    // value. The mask 0x5 accepts types 0 and 2, both on heap 0, which leaves no other heap to
    // fall back on.
    EXPECT_EQ(chooseMemoryType(memory, &budget, 16, 0x5, DEVICE_MEMORY_PROPERTIES), std::nullopt);
}

TEST(VulkanMemoryChoice, FailureTextListsTheFlagSets) {
    // The flag sets appear in the order in which chooseMemoryType tries them, each as four hex
    // digits, while the size is decimal.
    EXPECT_EQ(
        allocationFailureText(1000, DEVICE_MEMORY_PROPERTIES),
        "Vulkan Error - memory allocation failed (request_size=1000, flags=[0x0001, 0x0000])");
    EXPECT_EQ(allocationFailureText(7, HOST_VISIBLE_MEMORY_PROPERTIES),
              "Vulkan Error - memory allocation failed (request_size=7, flags=[0x000b, 0x000a, "
              "0x0002])");
    // An empty list still prints its brackets, with no separator inside.
    EXPECT_EQ(allocationFailureText(0, {}),
              "Vulkan Error - memory allocation failed (request_size=0, flags=[])");
}
#else
// Without the plug-in this is the one test that gets compiled, so the run reports a skip instead
// of showing no Vulkan tests at all.
TEST(VulkanDeviceList, NeedsThePlugin) { GTEST_SKIP() << "the Vulkan plug-in is not built"; }
#endif

}  // namespace
}  // namespace vulkan_tables_test
