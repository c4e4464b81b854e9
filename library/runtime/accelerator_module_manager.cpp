#include "runtime/accelerator_module_manager.h"

#include <algorithm>
#include <utility>

#include "util/exceptions.h"
#include "util/text_encoding.h"
#include "util/weight_cache_globals.h"

namespace nodra {

using util::exceptions::NodraDnnError;

namespace {

// getAcceleratorSpec takes a 16-bit index.
constexpr int32_t kMaxRecords = 32767;

}  // namespace

std::shared_ptr<AcceleratorModuleManager> AcceleratorModuleManager::load(
    const std::filesystem::path& file) {
    std::shared_ptr<AcceleratorModuleManager> manager(new AcceleratorModuleManager(file));
    std::lock_guard<std::mutex> lock(manager->mutex_);
    bool listed = false;
    try {
        if (manager->bindLocked()) {
            manager->listDevicesLocked();
            listed = true;
        }
    } catch (...) {
        // A plug-in that fails while it is asked offers nothing.
    }
    // Returning null closes the library, after any exception object (the plug-in's
    // code) is gone.
    if (!listed) return nullptr;
    return manager;
}

AcceleratorModuleManager::~AcceleratorModuleManager() = default;

bool AcceleratorModuleManager::bindLocked() {
    std::unique_ptr<PluginLibrary> library = PluginLibrary::open(file_);
    if (!library) return false;
    Exports e;
    e.create = library->bind<dnn::CreateDnnAcceleratorInstanceFn>(
        dnn::kCreateDnnAcceleratorInstanceName);
    e.createWithGraphicsInterop =
        library->bind<dnn::CreateDnnAcceleratorInstanceWithGraphicsInteropFn>(
            dnn::kCreateDnnAcceleratorInstanceWithGraphicsInteropName);
    e.destroy = library->bind<dnn::DestroyDnnAcceleratorInstanceFn>(
        dnn::kDestroyDnnAcceleratorInstanceName);
    e.getCount = library->bind<dnn::GetAcceleratorCountFn>(dnn::kGetAcceleratorCountName);
    e.getSpec = library->bind<dnn::GetAcceleratorSpecFn>(dnn::kGetAcceleratorSpecName);
    e.getProviderName =
        library->bind<dnn::GetAcceleratorProviderNameFn>(dnn::kGetAcceleratorProviderNameName);
    e.getProviderId =
        library->bind<dnn::GetAcceleratorProviderIDFn>(dnn::kGetAcceleratorProviderIDName);
    e.getProviderType =
        library->bind<dnn::GetAcceleratorProviderTypeFn>(dnn::kGetAcceleratorProviderTypeName);
    e.setCachePath =
        library->bind<dnn::SetAcceleratorCachePathFn>(dnn::kSetAcceleratorCachePathName);
    e.releaseResources = library->bind<dnn::ReleaseResourcesFn>(dnn::kReleaseResourcesName);
    e.checkError = library->bind<dnn::CheckAcceleratorErrorFn>(dnn::kCheckAcceleratorErrorName);
    if (!e.create || !e.destroy || !e.getCount || !e.getSpec || !e.getProviderName ||
        !e.getProviderId || !e.getProviderType || !e.setCachePath || !e.checkError) {
        return false;
    }
    library_ = std::move(library);
    exports_ = e;
    forwardCachePathLocked();
    return true;
}

void AcceleratorModuleManager::listDevicesLocked() {
    int32_t id = 0;
    exports_.getProviderId(&id);
    int32_t type = 0;
    exports_.getProviderType(&type);
    const char* name = nullptr;
    exports_.getProviderName(&name);
    int32_t count = 0;
    exports_.getCount(&count);
    count = std::clamp(count, 0, kMaxRecords);

    std::vector<Record> records;
    for (int32_t i = 0; i < count; ++i) {
        dnn::_DnnAcceleratorSpec spec{};
        exports_.getSpec(&spec, static_cast<int16_t>(i));
        if (!spec.name) continue;  // a record without a key cannot be chosen
        Record record;
        record.key = spec.name;
        const auto* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(spec.value));
        record.displayText = text ? text : record.key;
        record.flags = spec.flags;
        records.push_back(std::move(record));
    }
    providerId_ = id;
    providerType_ = type;
    providerName_ = name ? name : "";
    records_ = std::move(records);
}

void AcceleratorModuleManager::forwardCachePathLocked() noexcept {
    if (!library_) return;
    try {
        // Stored paths are valid UTF-8 (checked when set).
        std::optional<std::filesystem::path> path = util::temporaryCachePath();
        std::wstring wide;
        if (path) wide = util::utf8ToWide(path->native()).value_or(std::wstring());
        exports_.setCachePath(wide.c_str());
    } catch (...) {
        // The plug-in's cache is optional: its failures are not reported.
    }
}

void AcceleratorModuleManager::forwardCachePath() {
    std::lock_guard<std::mutex> lock(mutex_);
    forwardCachePathLocked();
}

void AcceleratorModuleManager::releaseResources() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!library_ || !exports_.releaseResources) return;
    try {
        exports_.releaseResources();
    } catch (...) {
        // Nothing to report: the plug-in frees what it can.
    }
}

bool AcceleratorModuleManager::isLoaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return library_ != nullptr;
}

size_t AcceleratorModuleManager::moduleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modules_;
}

std::shared_ptr<dnn::DnnAcceleratorModule> AcceleratorModuleManager::createModule(
    const std::string& key) {
    dnn::DnnAcceleratorModule* module = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!library_ && !bindLocked())
            throw NodraDnnError("The accelerator plug-in could not be loaded.");
        module = exports_.create(key.c_str());
        if (!module) {
            const char* text = nullptr;
            exports_.checkError(&text);
            std::string message = "Failed to create the accelerator module for " + key + ".";
            if (text && *text) message += std::string(" ") + text;
            throw NodraDnnError(message);
        }
        ++modules_;
    }
    return own(module);
}

std::shared_ptr<dnn::DnnAcceleratorModule> AcceleratorModuleManager::createModuleWithGraphicsInterop(
    const dnn::GraphicsInteropDescriptor* descriptor) {
    dnn::DnnAcceleratorModule* module = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!library_ && !bindLocked())
            throw NodraDnnError("The accelerator plug-in could not be loaded.");
        if (!exports_.createWithGraphicsInterop) return nullptr;
        module = exports_.createWithGraphicsInterop(descriptor);
        if (!module) return nullptr;
        ++modules_;
    }
    return own(module);
}

std::shared_ptr<dnn::DnnAcceleratorModule> AcceleratorModuleManager::own(
    dnn::DnnAcceleratorModule* module) {
    // Built outside the lock: should the owner itself fail to be allocated, the
    // deleter runs at once and takes the lock.
    std::shared_ptr<AcceleratorModuleManager> self = shared_from_this();
    return std::shared_ptr<dnn::DnnAcceleratorModule>(
        module, [self](dnn::DnnAcceleratorModule* m) { self->destroyModule(m); });
}

void AcceleratorModuleManager::destroyModule(dnn::DnnAcceleratorModule* module) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        exports_.destroy(module);
    } catch (...) {
        // A destroyer that throws has still given the module up.
    }
    if (--modules_ == 0) {
        library_.reset();
        exports_ = Exports();
    }
}

}  // namespace nodra
