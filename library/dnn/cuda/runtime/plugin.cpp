// The plug-in's process state (the registry and the mutex that guards its creation
// and every module destruction) and the work of the exports.
#include "dnn/cuda/runtime/plugin.h"

#include <cstring>
#include <mutex>

#include "dnn/cuda/runtime/module.h"

namespace nodra::dnn::cuda {
namespace {

std::mutex& pluginMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CudaResource>& registrySlot() {
    static std::shared_ptr<CudaResource> registry;
    return registry;
}

// Built at load, so that their destruction at unload follows every static that the
// first export call may create later.
const bool kStaticsBuilt = (pluginMutex(), registrySlot(), true);

}  // namespace

std::shared_ptr<CudaResource> ensureCudaResource() {
    (void)kStaticsBuilt;
    const std::lock_guard<std::mutex> lock(pluginMutex());
    std::shared_ptr<CudaResource>& registry = registrySlot();
    if (!registry) registry = std::make_shared<CudaResource>(pluginDeviceApi());
    return registry;
}

DnnAcceleratorModule* createModule(const char* key) {
    if (key == nullptr) return nullptr;
    const std::shared_ptr<CudaResource> registry = ensureCudaResource();
    for (const std::shared_ptr<_DnnAcceleratorSpec>& spec : registry->getSpecs()) {
        if (std::strcmp(spec->name, key) != 0) continue;
        const auto found = registry->getDeviceIndexMap().find(key);
        if (found == registry->getDeviceIndexMap().end()) return nullptr;
        if ((spec->flags & kDnnSpecFlagFp16) != 0)
            return new CudaModule<CudaHalf>(pluginDeviceApi(), registry, spec, found->second);
        return new CudaModule<float>(pluginDeviceApi(), registry, spec, found->second);
    }
    return nullptr;
}

void destroyModule(DnnAcceleratorModule* module) {
    const std::lock_guard<std::mutex> lock(pluginMutex());
    delete module;
}

int32_t acceleratorCount() {
    const std::shared_ptr<CudaResource> registry = ensureCudaResource();
    return registry->hasDevices() ? static_cast<int32_t>(registry->getSpecs().size()) : 0;
}

void acceleratorSpec(_DnnAcceleratorSpec* spec, int32_t index) {
    const std::shared_ptr<CudaResource> registry = ensureCudaResource();
    if (!registry->hasDevices()) return;
    const std::vector<std::shared_ptr<_DnnAcceleratorSpec>> specs = registry->getSpecs();
    const int16_t position = static_cast<int16_t>(index);
    if (position >= 0 && static_cast<size_t>(position) < specs.size()) *spec = *specs[position];
}

}  // namespace nodra::dnn::cuda
