// The loader of the BLAS plug-in (libnodra_blas.so): binds createBlasInstance and
// destroyBlasInstance, makes modules for engine instances and hands each back to
// the plug-in when its last owner lets go. The library stays loaded from the probe
// made when the environment list is built until the last module it made is
// destroyed; the next module loads it again. One mutex guards loading, creation,
// destruction and unloading.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/plugin_library.h"
#include "core/simd/blas_module.h"

namespace nodra {

class BlasModuleManager : public std::enable_shared_from_this<BlasModuleManager> {
public:
    // Loads the plug-in at `file`, binds both exports and makes a probe module: null
    // when the file is missing, fails to load, lacks an export, or gives no module
    // that reports itself available. Its name is copied; the probe is destroyed.
    static std::shared_ptr<BlasModuleManager> load(const std::filesystem::path& file);

    // Name of the plug-in's module, as the probe reported it.
    const std::string& moduleName() const { return name_; }

    // A new module of the plug-in, destroyed through destroyBlasInstance when the
    // last owner releases it. A plug-in that gives none raises
    // NodraMemoryInsufficient; one that cannot be loaded again NodraInternalInitializeFailed.
    std::shared_ptr<blas::BlasModule> createModule();

    bool isLoaded() const;
    // Modules of this plug-in alive now.
    size_t moduleCount() const;

    ~BlasModuleManager();
    BlasModuleManager(const BlasModuleManager&) = delete;
    BlasModuleManager& operator=(const BlasModuleManager&) = delete;

private:
    using CreateFn = blas::BlasModule* (*)();
    using DestroyFn = void (*)(blas::BlasModule*);

    explicit BlasModuleManager(std::filesystem::path file) : file_(std::move(file)) {}
    // Opens and binds the library (mutex held); false when either fails.
    bool bindLocked();
    void destroyModule(blas::BlasModule* module) noexcept;

    const std::filesystem::path file_;
    std::string name_;
    mutable std::mutex mutex_;
    std::unique_ptr<PluginLibrary> library_;
    CreateFn create_ = nullptr;
    DestroyFn destroy_ = nullptr;
    size_t modules_ = 0;
};

}  // namespace nodra
