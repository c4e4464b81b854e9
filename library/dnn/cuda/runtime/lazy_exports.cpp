// The C exports of libnodra_cuda.so that list and make modules (the other four are
// runtime/provider_exports.cpp; nodra_cuda.map names the nine). It loads no CUDA
// library itself: the device records come from nodra_cuda_list (a program beside
// the plug-in, started once per process), and libnodra_cuda_device.so, which holds
// the plug-in's runtime on the CUDA libraries, is opened at the first module and
// then serves every module call. A listing in the host would initialise the driver,
// whose threads forbid unloading it again; so the host opens the CUDA libraries only
// to make a module, or when the lister cannot answer (then it lists here, as the
// device object would on its own). The plug-in offers no graphics-interop factory
// and no releaseResources.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dnn/child_program.h"
#include "dnn/cuda/runtime/device_object.h"
#include "util/library_path.h"

#define NODRA_CUDA_EXPORT extern "C" __attribute__((visibility("default")))

namespace cuda = nodra::dnn::cuda;
using nodra::dnn::_DnnAcceleratorSpec;
using nodra::dnn::DnnAcceleratorModule;

namespace {

// A list of devices is a few kilobytes: more is not an answer.
constexpr size_t kMaxListingBytes = size_t{1} << 20;

struct PluginState {
    std::mutex mutex;
    bool listed = false;
    std::vector<cuda::DeviceRecord> records;
    std::optional<cuda::DeviceObject> object;
    // Why the device object could not be opened (kept: the texts the engine reads
    // stay valid while the plug-in is loaded).
    std::string loadError;

    // Opens the device object once; false, with loadError set, when it cannot be.
    bool openObjectLocked() {
        if (object) return true;
        if (!loadError.empty()) return false;
        object = cuda::openDeviceObject(nodra::util::libraryDirectory(), loadError);
        return object.has_value();
    }

    void listLocked() {
        if (listed) return;
        listed = true;
        const std::filesystem::path& directory = nodra::util::libraryDirectory();
        if (!directory.empty()) {
            // argv[0] is the absolute path, from which the lister finds its directory.
            const std::string lister = (directory / cuda::kListerName).string();
            if (const auto answer =
                    nodra::dnn::runChildForAnswer(lister, lister.c_str(), kMaxListingBytes)) {
                if (auto decoded = cuda::decodeListing(*answer)) {
                    records = std::move(*decoded);
                    return;
                }
            }
        }
        if (openObjectLocked()) records = cuda::listDevices(*object);
    }

    bool listsKey(const char* key) const {
        for (const cuda::DeviceRecord& record : records)
            if (record.key == key) return true;
        return false;
    }
};

// Never destroyed: modules may be destroyed while the process exits.
PluginState& state() {
    static auto* const instance = new PluginState();
    return *instance;
}

}  // namespace

NODRA_CUDA_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstance(const char* key) {
    if (key == nullptr) return nullptr;
    PluginState& s = state();
    nodra::dnn::CreateDnnAcceleratorInstanceFn create = nullptr;
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        s.listLocked();
        // A key no record has is refused without loading anything.
        if (!s.listsKey(key) || !s.openObjectLocked()) return nullptr;
        create = s.object->create;
    }
    return create(key);
}

NODRA_CUDA_EXPORT void destroyDnnAcceleratorInstance(DnnAcceleratorModule* module) {
    if (module == nullptr) return;
    PluginState& s = state();
    nodra::dnn::DestroyDnnAcceleratorInstanceFn destroy = nullptr;
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        // A module exists only if the object made it.
        if (!s.object) return;
        destroy = s.object->destroy;
    }
    destroy(module);
}

NODRA_CUDA_EXPORT void getAcceleratorCount(int32_t* count) {
    if (count == nullptr) return;
    PluginState& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.listLocked();
    *count = static_cast<int32_t>(s.records.size());
}

// The index is taken by its low 16 bits (65536 reads as 0, 32768 as negative).
NODRA_CUDA_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* spec, int32_t index) {
    if (spec == nullptr) return;
    PluginState& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.listLocked();
    const int16_t position = static_cast<int16_t>(index);
    if (position < 0 || static_cast<size_t>(position) >= s.records.size()) return;
    const cuda::DeviceRecord& record = s.records[static_cast<size_t>(position)];
    spec->name = record.key.c_str();
    spec->flags = record.flags;
    spec->value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record.display.c_str()));
}

// The device object's own failures leave as exceptions; the only text is why the
// object could not be opened.
NODRA_CUDA_EXPORT void checkAcceleratorError(const char** errorText) {
    if (errorText == nullptr) return;
    PluginState& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    *errorText = s.loadError.empty() ? nullptr : s.loadError.c_str();
}
