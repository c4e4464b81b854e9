// The execution environments a network can be created on, listed once per process:
// "CPU" first; then "CPU-" + the BLAS module's name when libnodra_blas.so loads and
// gives an available probe module; then, for libnodra_vulkan.so and then
// libnodra_cuda.so, one entry per device record of each plug-in that loads and
// binds its required exports. Plug-ins are looked for in one directory (for the
// process-wide list, the directory of libnodra.so); a plug-in that is missing or
// unusable contributes nothing and is not an error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/accelerator_module_manager.h"
#include "runtime/blas_module_manager.h"

namespace nodra {

// Environment types and the two fixed backends (nodra.h has the same numbers).
constexpr int32_t kEnvironmentCpu = 0;
constexpr int32_t kEnvironmentCpuBlas = 1;
constexpr int32_t kEnvironmentAccelerator = 2;
constexpr int32_t kBackendCpu = 0;
constexpr int32_t kBackendBlas = 1;

// File names of the plug-ins, in the order their entries are listed.
inline constexpr char kBlasPluginFile[] = "libnodra_blas.so";
inline constexpr char kVulkanPluginFile[] = "libnodra_vulkan.so";
inline constexpr char kCudaPluginFile[] = "libnodra_cuda.so";

struct Environment {
    int32_t id = 0;
    int32_t type = kEnvironmentCpu;
    int32_t backend = kBackendCpu;  // the provider id for an accelerator
    std::string name;
    uint32_t properties = 0;  // the device record's flags
    // Accelerator entries: the record's key and the plug-in that offers it.
    std::string key;
    std::shared_ptr<AcceleratorModuleManager> accelerator;
    // The BLAS entry: the plug-in.
    std::shared_ptr<BlasModuleManager> blas;
};

class EnvironmentList {
public:
    // Lists the environments with the plug-ins found in `directory`.
    explicit EnvironmentList(const std::filesystem::path& directory);
    EnvironmentList(const EnvironmentList&) = delete;
    EnvironmentList& operator=(const EnvironmentList&) = delete;

    // The process-wide list, built on first use under a one-time lock from the
    // directory of libnodra.so; lives until the process ends.
    static EnvironmentList& global();
    // The process-wide list if it has been built, else null.
    static EnvironmentList* globalIfBuilt();
    // Passes the current temporary cache path to the process-wide list's loaded
    // plug-ins; nothing when the list has not been built (its plug-ins read the
    // path when they load).
    static void forwardCachePathToGlobal();

    size_t size() const { return entries_.size(); }
    const Environment& at(size_t index) const { return entries_.at(index); }
    // The entry of a network's environment id (-1: the CPU); null for any other id.
    const Environment* find(int32_t id) const;

    // Every loaded accelerator plug-in that has releaseResources is asked to release.
    void releaseResources();
    // Every loaded accelerator plug-in receives the current temporary cache path.
    void forwardCachePath();

private:
    std::vector<Environment> entries_;
    std::vector<std::shared_ptr<AcceleratorModuleManager>> accelerators_;
};

}  // namespace nodra
