#include "runtime/blas_module_manager.h"

#include <utility>

#include "util/blas_export_names.h"
#include "util/exceptions.h"

namespace nodra {

using util::exceptions::NodraInternalInitializeFailed;
using util::exceptions::NodraMemoryInsufficient;

std::shared_ptr<BlasModuleManager> BlasModuleManager::load(const std::filesystem::path& file) {
    std::shared_ptr<BlasModuleManager> manager(new BlasModuleManager(file));
    std::lock_guard<std::mutex> lock(manager->mutex_);
    if (!manager->bindLocked()) return nullptr;
    bool usable = false;
    try {
        blas::BlasModule* probe = manager->create_();
        if (probe) {
            // The probe goes back to the plug-in whatever happens below. The name's
            // shared string was made by the plug-in: copy it, drop it, then destroy.
            struct ProbeGuard {
                DestroyFn destroy;
                blas::BlasModule* module;
                ~ProbeGuard() {
                    try {
                        destroy(module);
                    } catch (...) {
                    }
                }
            } guard{manager->destroy_, probe};
            if (probe->isAvailable()) {
                std::shared_ptr<std::string> name = probe->getName();
                manager->name_ = name ? *name : std::string();
                usable = true;
            }
        }
    } catch (...) {
        // A plug-in that fails while it is probed offers nothing.
    }
    // Only after the exception object (the plug-in's code) is gone may the library
    // be closed: returning null closes it through the manager's destructor.
    if (!usable) return nullptr;
    return manager;
}

BlasModuleManager::~BlasModuleManager() = default;

bool BlasModuleManager::bindLocked() {
    std::unique_ptr<PluginLibrary> library = PluginLibrary::open(file_);
    if (!library) return false;
    auto create = library->bind<CreateFn>(util::kCreateBlasInstanceName);
    auto destroy = library->bind<DestroyFn>(util::kDestroyBlasInstanceName);
    if (!create || !destroy) return false;
    library_ = std::move(library);
    create_ = create;
    destroy_ = destroy;
    return true;
}

bool BlasModuleManager::isLoaded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return library_ != nullptr;
}

size_t BlasModuleManager::moduleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modules_;
}

std::shared_ptr<blas::BlasModule> BlasModuleManager::createModule() {
    blas::BlasModule* module = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!library_ && !bindLocked())
            throw NodraInternalInitializeFailed("The BLAS plug-in could not be loaded.");
        module = create_();
        if (!module) throw NodraMemoryInsufficient("The BLAS plug-in made no module.");
        ++modules_;
    }
    // Built outside the lock: should the owner itself fail to be allocated, the
    // deleter runs at once and takes the lock.
    std::shared_ptr<BlasModuleManager> self = shared_from_this();
    return std::shared_ptr<blas::BlasModule>(
        module, [self](blas::BlasModule* m) { self->destroyModule(m); });
}

void BlasModuleManager::destroyModule(blas::BlasModule* module) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        destroy_(module);
    } catch (...) {
        // A destroyer that throws has still given the module up.
    }
    if (--modules_ == 0) {
        library_.reset();
        create_ = nullptr;
        destroy_ = nullptr;
    }
}

}  // namespace nodra
