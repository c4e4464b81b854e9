/*
 * Holds two separate mutexes: one is lent to callers by reference, the other guards the temporary
 * path within its getter and setter.
 */
#include "util/weight_cache_globals.h"

#include <utility>

namespace nodra::util {

namespace {

// Constant initialisation: nothing runs at load.
std::mutex gWeightCacheMutex;
std::mutex gCachePathMutex;
std::optional<std::filesystem::path> gTemporaryCachePath;

}  // namespace

std::mutex& weightCacheMutex() { return gWeightCacheMutex; }

// Returns a copy made under the lock, which a later set cannot change.
std::optional<std::filesystem::path> temporaryCachePath() {
    std::lock_guard<std::mutex> lock(gCachePathMutex);
    return gTemporaryCachePath;
}

void setTemporaryCachePath(std::optional<std::filesystem::path> path) {
    std::lock_guard<std::mutex> lock(gCachePathMutex);
    gTemporaryCachePath = std::move(path);
}

}  // namespace nodra::util
