// One plug-in shared library opened with dlopen(RTLD_NOW | RTLD_LOCAL): its symbols
// stay out of the global scope, so two plug-ins (or a plug-in and the host) may
// export the same names. Closed when the object goes.
#pragma once

#include <filesystem>
#include <memory>

namespace nodra {

class PluginLibrary {
public:
    // The library at `file`; null when it is missing or cannot be loaded.
    static std::unique_ptr<PluginLibrary> open(const std::filesystem::path& file);

    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // The exported function `name` as a pointer of type Fn; null when absent.
    template <class Fn>
    Fn bind(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

private:
    explicit PluginLibrary(void* handle) : handle_(handle) {}
    void* symbol(const char* name) const;

    void* handle_;
};

}  // namespace nodra
