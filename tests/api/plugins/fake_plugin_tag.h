// The role of a fake plug-in, taken from the file it was loaded from: the same
// build of a fake serves as libnodra_vulkan.so in one directory and as
// libnodra_cuda.so in another, and records under "vulkan" or "cuda" accordingly.
#pragma once

#include <dlfcn.h>

#include <string>

#include "api/plugins/plugin_probe.h"

namespace nodra::test {

namespace {

inline std::string readPluginTag() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&readPluginTag), &info) == 0 || !info.dli_fname)
        return "unknown";
    std::string file = info.dli_fname;
    file = file.substr(file.find_last_of('/') + 1);
    const std::string prefix = "libnodra_";
    const std::string suffix = ".so";
    if (file.compare(0, prefix.size(), prefix) == 0) file.erase(0, prefix.size());
    if (file.size() > suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
        file.erase(file.size() - suffix.size());
    return file;
}

inline const std::string& pluginTag() {
    static const std::string tag = readPluginTag();
    return tag;
}

// "<tag>.<what>"
inline std::string probeKey(const char* what) { return pluginTag() + "." + what; }

// Counts loads and unloads of the plug-in.
struct LoadRecorder {
    LoadRecorder() { probe::add(probeKey("load")); }
    ~LoadRecorder() { probe::add(probeKey("unload")); }
};

}  // namespace

}  // namespace nodra::test
