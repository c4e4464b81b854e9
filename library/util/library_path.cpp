#include "util/library_path.h"

#include <dlfcn.h>

#include <system_error>

namespace nodra::util {

namespace {

std::filesystem::path findLibraryDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&libraryDirectory), &info) == 0 ||
        !info.dli_fname || !*info.dli_fname) {
        return {};
    }
    std::error_code ec;
    std::filesystem::path file = std::filesystem::absolute(info.dli_fname, ec);
    // For code linked into the program itself the loader reports argv[0], which
    // may be a bare name found through PATH or relative to an old working
    // directory; the kernel knows the real file.
    if (ec || !std::filesystem::exists(file, ec)) {
        file = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return {};
    }
    return file.lexically_normal().parent_path();
}

}  // namespace

const std::filesystem::path& libraryDirectory() {
    static const std::filesystem::path directory = findLibraryDirectory();
    return directory;
}

}  // namespace nodra::util
