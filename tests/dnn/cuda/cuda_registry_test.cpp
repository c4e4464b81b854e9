// The device registry on the fake device: which devices are listed, the record
// texts, and the exports' reading of the records (index, key).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/runtime/module.h"
#include "dnn/cuda/runtime/plugin.h"
#include "dnn/cuda/runtime/resource.h"
#include "dnn/cuda/test_plugin_device.h"
#endif

namespace cuda_registry_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using nodra::test::FakeCudaDevice;

// The record's value is read as the address of a terminated text and copied, so that text has to
// stay alive only until the return.
std::string displayText(const _DnnAcceleratorSpec& spec) {
    return reinterpret_cast<const char*>(spec.value);
}

// A usable device gives two records, and the listing ends at the first device that is too old or
// unreadable, even when a later one would do: 7.5, 7.0, 8.6 gives ordinals 0, 0 and never reaches
// the third device.
TEST(CudaRegistry, ListsDevicesUpToTheFirstUnsupportedOne) {
    const struct {
        const char* what;
        std::vector<std::pair<int, int>> capabilities;
        int failingProperties;          // device whose properties cannot be read, -1 for none
        std::vector<int16_t> ordinals;  // of the records, in order
    } cases[] = {
        {"8.6", {{8, 6}}, -1, {0, 0}},
        {"7.5", {{7, 5}}, -1, {0, 0}},
        {"8.0 9.0", {{8, 0}, {9, 0}}, -1, {0, 0, 1, 1}},
        {"7.5 7.0 8.6", {{7, 5}, {7, 0}, {8, 6}}, -1, {0, 0}},
        {"7.0", {{7, 0}}, -1, {}},
        {"6.1 8.6", {{6, 1}, {8, 6}}, -1, {}},
        {"8.6 unreadable 8.6", {{8, 6}, {8, 6}, {8, 6}}, 1, {0, 0}},
        {"none", {}, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCudaDevice fake;
        for (size_t i = 0; i < c.capabilities.size(); ++i) {
            DeviceProperties device = FakeCudaDevice::device(
                "GPU" + std::to_string(i), c.capabilities[i].first, c.capabilities[i].second);
            // Record names are built from the uuid and the index map is looked up by name, so
            // devices sharing a uuid could not be told apart below.
            device.uuid[15] = static_cast<uint8_t>(i);  // distinct keys
            fake.addDevice(device);
        }
        if (c.failingProperties >= 0) fake.failProperties(c.failingProperties, 1);
        const CudaResource registry(fake);
        EXPECT_EQ(registry.hasDevices(), !c.ordinals.empty());
        // Fatal on a mismatch, because the loop below indexes the records by the expected count.
        ASSERT_EQ(registry.getSpecs().size(), c.ordinals.size());
        for (size_t r = 0; r < c.ordinals.size(); ++r) {
            const _DnnAcceleratorSpec& spec = *registry.getSpecs()[r];
            // Records come in pairs, FP32 with flags 0 and then FP16, so the parity of r gives the
            // type.
            EXPECT_EQ(spec.flags, r % 2 == 0 ? 0u : kDnnSpecFlagFp16);
            EXPECT_EQ(registry.getDeviceIndexMap().at(spec.name), c.ordinals[r]);
        }
    }
}

TEST(CudaRegistry, FailingDeviceCountListsNothing) {
    FakeCudaDevice fake;
    fake.addDevice(FakeCudaDevice::device("GPU", 8, 6));
    // An 8.6 device is present, so the empty lists below come from the failing count call and not
    // from a lack of devices.
    fake.failCall("cudaGetDeviceCount", kCudaErrorInsufficientDriver);
    const CudaResource registry(fake);
    EXPECT_FALSE(registry.hasDevices());
    EXPECT_TRUE(registry.getSpecs().empty());
    EXPECT_TRUE(registry.getDeviceIndexMap().empty());
}

TEST(CudaRegistry, RecordTexts) {
    FakeCudaDevice fake;
    DeviceProperties device = FakeCudaDevice::device("Example GPU", 8, 6);
    const uint8_t uuid[16] = {0x9c, 0x0a, 0x00, 0x7f, 0x80, 0xff, 0x01, 0x10,
                              0x2b, 0xc4, 0x05, 0x60, 0x0f, 0xe0, 0x33, 0x44};
    std::copy(uuid, uuid + 16, device.uuid);
    fake.addDevice(device);
    const CudaResource registry(fake);
    // Each byte is widened as a signed value and written in hex without padding: 0x9c becomes
    // ffffff9c, 0x0a becomes a, 0x00 becomes 0 and 0x7f stays 7f. The length of a name therefore
    // varies with the uuid.
    const std::string hex =
        "ffffff9c"
        "a"
        "0"
        "7f"
        "ffffff80"
        "ffffffff"
        "1"
        "10"
        "2b"
        "ffffffc4"
        "5"
        "60"
        "f"
        "ffffffe0"
        "33"
        "44";
    ASSERT_EQ(registry.getSpecs().size(), 2u);
    EXPECT_STREQ(registry.getSpecs()[0]->name, (hex + ":FP32").c_str());
    EXPECT_STREQ(registry.getSpecs()[1]->name, (hex + ":FP16").c_str());
    EXPECT_EQ(displayText(*registry.getSpecs()[0]), "Example GPU (8.6, FP32)");
    EXPECT_EQ(displayText(*registry.getSpecs()[1]), "Example GPU (8.6, FP16)");
    EXPECT_EQ(makeDisplayName(FakeCudaDevice::device("X", 10, 0), true), "X (10.0, FP16)");
}

// ---- the plug-in's functions, on the plug-in fake (8.6 then 7.5: four records)

TEST(CudaRegistry, CountAndIndex) {
    EXPECT_EQ(acceleratorCount(), 4);
    // The pointer is held for the whole test because specs refers into the registry.
    const std::shared_ptr<CudaResource> registry = ensureCudaResource();
    const auto& specs = registry->getSpecs();
    // Names are compared as pointers, so a match means the record's own text was handed out; 7 and
    // 9 reveal a write on a refused index.
    const _DnnAcceleratorSpec untouched{"untouched", 7, 9};
    const struct {
        // The index is narrowed to 16 bits before the range check: 65537 becomes 1 and -65536
        // becomes 0, while 32768 becomes -32768 and is refused like -1.
        int32_t index;
        int expected;  // record, -1 for untouched
    } cases[] = {{0, 0},     {1, 1},     {3, 3},      {-1, -1},   {4, -1},
                 {65536, 0}, {65537, 1}, {32768, -1}, {-65536, 0}};
    for (const auto& c : cases) {
        _DnnAcceleratorSpec spec = untouched;
        acceleratorSpec(&spec, c.index);
        const _DnnAcceleratorSpec& want = c.expected < 0 ? untouched : *specs[c.expected];
        EXPECT_EQ(spec.name, want.name) << c.index;
        EXPECT_EQ(spec.flags, want.flags) << c.index;
        EXPECT_EQ(spec.value, want.value) << c.index;
    }
    EXPECT_EQ(displayText(*specs[2]), "Second GPU (7.5, FP32)");
}

TEST(CudaRegistry, KeysSelectTheModule) {
    const std::shared_ptr<CudaResource> registry = ensureCudaResource();
    const auto& specs = registry->getSpecs();
    for (size_t r = 0; r < specs.size(); ++r) {
        DnnAcceleratorModule* module = createModule(specs[r]->name);
        ASSERT_NE(module, nullptr) << r;
        // The module must refer to the very record object in the registry; an equal copy would
        // fail here.
        EXPECT_EQ(module->getDeviceSpec().lock(), specs[r]);
        const int16_t ordinal = static_cast<int16_t>(r / 2);
        if (r % 2 == 0) {
            auto* typed = dynamic_cast<CudaModule<float>*>(module);
            ASSERT_NE(typed, nullptr) << r;
            EXPECT_EQ(typed->device(), ordinal);
        } else {
            auto* typed = dynamic_cast<CudaModule<CudaHalf>*>(module);
            ASSERT_NE(typed, nullptr) << r;
            EXPECT_EQ(typed->device(), ordinal);
        }
        destroyModule(module);
    }
    // Just the suffix changes, from FP32 to fp32, so the refusal below shows that keys are matched
    // by case.
    std::string upper = specs[0]->name;
    upper.replace(upper.size() - 4, 4, "fp32");
    const std::string display = displayText(*specs[0]);
    const std::string prefix = std::string(specs[0]->name).substr(0, 8);
    // The cast gives the null the type of the other entries; a bare nullptr would stop the list's
    // type from being deduced.
    for (const char* key :
         {upper.c_str(), display.c_str(), "", prefix.c_str(), static_cast<const char*>(nullptr)})
        EXPECT_EQ(createModule(key), nullptr) << (key ? key : "(null)");
    destroyModule(nullptr);
    // Checked after the last destroyModule, since a live module could still hold device objects.
    EXPECT_EQ(nodra::test::cudaPluginFake().liveObjects(), 0u);
}
#else
TEST(CudaRegistry, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_registry_test
