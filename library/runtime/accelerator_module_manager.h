// The loader of one accelerator plug-in (libnodra_vulkan.so or libnodra_cuda.so).
// Loading binds the nine required exports (the graphics-interop factory and
// releaseResources are optional) and copies the provider's identity and every
// device record, so nothing the engine keeps points into the plug-in. Modules are
// made and handed back to the plug-in's destroyDnnAcceleratorInstance here; the
// library stays loaded from the listing until the last module it made is
// destroyed, and the next module loads it again. One mutex guards loading,
// creation, destruction, the cache path, the release and unloading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/plugin_library.h"
#include "dnn/dnn_accelerator_exports.h"

namespace nodra {

class AcceleratorModuleManager : public std::enable_shared_from_this<AcceleratorModuleManager> {
public:
    // One device record, copied out of the plug-in.
    struct Record {
        std::string key;          // the text createDnnAcceleratorInstance selects it by
        std::string displayText;  // the record's value text (the key when it has none)
        uint32_t flags = 0;       // dnn::kDnnSpecFlagFp16 for a half-precision device
    };

    // Loads the plug-in at `file` and lists its devices: null when the file is
    // missing, fails to load, lacks a required export or raises while it is asked.
    // The temporary cache path, when set, is passed on at once.
    static std::shared_ptr<AcceleratorModuleManager> load(const std::filesystem::path& file);

    int32_t providerId() const { return providerId_; }
    int32_t providerType() const { return providerType_; }
    const std::string& providerName() const { return providerName_; }
    const std::vector<Record>& records() const { return records_; }

    // A module for the record with `key`, destroyed through the plug-in when the last
    // owner releases it. A null answer raises NodraDnnError with the plug-in's error
    // text; the plug-in's own exceptions pass through unchanged.
    std::shared_ptr<dnn::DnnAcceleratorModule> createModule(const std::string& key);
    // The same through the optional graphics-interop factory; empty when the plug-in
    // has none or declines the descriptor.
    std::shared_ptr<dnn::DnnAcceleratorModule> createModuleWithGraphicsInterop(
        const dnn::GraphicsInteropDescriptor* descriptor);

    // Passes the current temporary cache path (empty when unset) to the plug-in if
    // it is loaded. The plug-in's failures are not reported.
    void forwardCachePath();
    // Calls the plug-in's releaseResources if it is loaded and has it; its failures
    // are not reported.
    void releaseResources();

    bool isLoaded() const;
    // Modules of this plug-in alive now.
    size_t moduleCount() const;

    ~AcceleratorModuleManager();
    AcceleratorModuleManager(const AcceleratorModuleManager&) = delete;
    AcceleratorModuleManager& operator=(const AcceleratorModuleManager&) = delete;

private:
    struct Exports {
        dnn::CreateDnnAcceleratorInstanceFn create = nullptr;
        dnn::CreateDnnAcceleratorInstanceWithGraphicsInteropFn createWithGraphicsInterop = nullptr;
        dnn::DestroyDnnAcceleratorInstanceFn destroy = nullptr;
        dnn::GetAcceleratorCountFn getCount = nullptr;
        dnn::GetAcceleratorSpecFn getSpec = nullptr;
        dnn::GetAcceleratorProviderNameFn getProviderName = nullptr;
        dnn::GetAcceleratorProviderIDFn getProviderId = nullptr;
        dnn::GetAcceleratorProviderTypeFn getProviderType = nullptr;
        dnn::SetAcceleratorCachePathFn setCachePath = nullptr;
        dnn::ReleaseResourcesFn releaseResources = nullptr;  // optional
        dnn::CheckAcceleratorErrorFn checkError = nullptr;
    };

    explicit AcceleratorModuleManager(std::filesystem::path file) : file_(std::move(file)) {}
    // Opens and binds the library (mutex held); false when it cannot be loaded or
    // lacks a required export. Passes the cache path on.
    bool bindLocked();
    void listDevicesLocked();
    void forwardCachePathLocked() noexcept;
    std::shared_ptr<dnn::DnnAcceleratorModule> own(dnn::DnnAcceleratorModule* module);
    void destroyModule(dnn::DnnAcceleratorModule* module) noexcept;

    const std::filesystem::path file_;
    int32_t providerId_ = 0;
    int32_t providerType_ = 0;
    std::string providerName_;
    std::vector<Record> records_;

    mutable std::mutex mutex_;
    std::unique_ptr<PluginLibrary> library_;
    Exports exports_;
    size_t modules_ = 0;
};

}  // namespace nodra
