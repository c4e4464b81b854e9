// Where the engine library lies; the plug-ins are looked for in that directory.
#pragma once

#include <filesystem>

namespace nodra::util {

// Absolute directory of the file that holds this code (libnodra.so, or the
// program it is linked into), found on first use; empty when it cannot be told.
const std::filesystem::path& libraryDirectory();

}  // namespace nodra::util
