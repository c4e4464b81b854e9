/*
 * Builds the table of execution environments and answers id lookups from it. The constructor gives
 * each entry the table's size at that moment as its id, so an id is also an index and find needs
 * only a bounds check. The process-wide list is published through an atomic pointer, which lets
 * globalIfBuilt and the cache-path call look for it without starting a build.
 */
#include "runtime/environment_list.h"

#include <mutex>

#include "util/library_path.h"

namespace nodra {

EnvironmentList::EnvironmentList(const std::filesystem::path& directory) {
    Environment cpu;
    cpu.name = "CPU";
    entries_.push_back(std::move(cpu));

    if (std::shared_ptr<BlasModuleManager> blas =
            BlasModuleManager::load(directory / kBlasPluginFile)) {
        Environment entry;
        // Taken before the push, so it equals the index the entry is about to get: 1 here, after
        // the CPU entry.
        entry.id = static_cast<int32_t>(entries_.size());
        entry.type = kEnvironmentCpuBlas;
        entry.backend = kBackendBlas;
        entry.name = "CPU-" + blas->moduleName();
        entry.blas = std::move(blas);
        entries_.push_back(std::move(entry));
    }

    for (const char* file : {kVulkanPluginFile, kCudaPluginFile}) {
        std::shared_ptr<AcceleratorModuleManager> plugin =
            AcceleratorModuleManager::load(directory / file);
        if (!plugin) continue;
        for (const AcceleratorModuleManager::Record& record : plugin->records()) {
            Environment entry;
            entry.id = static_cast<int32_t>(entries_.size());
            entry.type = kEnvironmentAccelerator;
            entry.backend = plugin->providerId();
            entry.name = record.displayText;
            entry.properties = record.flags;
            entry.key = record.key;
            entry.accelerator = plugin;
            entries_.push_back(std::move(entry));
        }
        // Moved only after the record loop, whose entries copy the pointer. A plug-in without
        // records is kept too and still gets the release and cache-path calls.
        accelerators_.push_back(std::move(plugin));
    }
}

namespace {

std::once_flag globalListOnce;
std::atomic<EnvironmentList*> globalList{nullptr};
// Held while the process-wide list is built and while the cache path is passed to
// it, so that a path set meanwhile reaches the plug-ins either at their load or
// through the list.
std::mutex globalListMutex;

}  // namespace

EnvironmentList& EnvironmentList::global() {
    // If the constructor throws, nothing is stored and call_once lets the next caller try again.
    std::call_once(globalListOnce, [] {
        std::lock_guard<std::mutex> lock(globalListMutex);
        // Never destroyed: plug-ins still loaded at exit are left to the loader.
        globalList.store(new EnvironmentList(util::libraryDirectory()),
                         std::memory_order_release);
    });
    return *globalList.load(std::memory_order_acquire);
}

EnvironmentList* EnvironmentList::globalIfBuilt() {
    return globalList.load(std::memory_order_acquire);
}

void EnvironmentList::forwardCachePathToGlobal() {
    std::lock_guard<std::mutex> lock(globalListMutex);
    if (EnvironmentList* list = globalList.load(std::memory_order_acquire))
        list->forwardCachePath();
}

const Environment* EnvironmentList::find(int32_t id) const {
    // With three entries, -1 gives entry 0, 2 gives the last, and 3 or -2 gives null. front() is
    // valid because the constructor adds the CPU entry unconditionally.
    if (id == -1) return &entries_.front();
    if (id < 0 || static_cast<size_t>(id) >= entries_.size()) return nullptr;
    return &entries_[static_cast<size_t>(id)];
}

void EnvironmentList::releaseResources() {
    for (const auto& plugin : accelerators_) plugin->releaseResources();
}

void EnvironmentList::forwardCachePath() {
    for (const auto& plugin : accelerators_) plugin->forwardCachePath();
}

}  // namespace nodra
