// Process-wide state of the weight cache: the lock that serialises the use of the
// cache file and the directory chosen for temporary cache files.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

namespace nodra::util {

// Held while the cache file is checked for reuse and while it is written.
std::mutex& weightCacheMutex();

// The temporary cache path; unset until the host sets one.
std::optional<std::filesystem::path> temporaryCachePath();
void setTemporaryCachePath(std::optional<std::filesystem::path> path);

}  // namespace nodra::util
