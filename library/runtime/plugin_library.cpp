/*
 * Ties one dlopen handle to one object, so pointers obtained through bind must not be used after
 * that object is destroyed.
 */
#include "runtime/plugin_library.h"

#include <dlfcn.h>

#include <new>

namespace nodra {

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::filesystem::path& file) {
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    // The non-throwing form lets a failed allocation close the handle before bad_alloc is raised.
    PluginLibrary* library = new (std::nothrow) PluginLibrary(handle);
    if (!library) {
        ::dlclose(handle);
        throw std::bad_alloc();
    }
    return std::unique_ptr<PluginLibrary>(library);
}

PluginLibrary::~PluginLibrary() { ::dlclose(handle_); }

void* PluginLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace nodra
