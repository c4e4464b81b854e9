#include "api/handle_registry.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace nodra {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<const NODRANetwork*> live;
    std::unordered_map<const void*, int32_t> tasks;  // handle -> type tag
};

// Never destroyed: exports may be called from static destructors of the host.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

}  // namespace

void registerNetworkHandle(NODRANetwork* network) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.insert(network);
}

bool isLiveNetworkHandle(const NODRANetwork* network) noexcept {
    if (!network) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.count(network) != 0;
}

bool takeNetworkHandle(NODRANetwork* network) noexcept {
    if (!network) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.live.erase(network) != 0;
}

void registerTaskHandle(const void* handle, int32_t tag) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.tasks[handle] = tag;
}

bool isLiveTaskHandle(const void* handle, int32_t tag) noexcept {
    if (!handle) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.tasks.find(handle);
    return it != r.tasks.end() && it->second == tag;
}

bool takeTaskHandle(const void* handle, int32_t tag) noexcept {
    if (!handle) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.tasks.find(handle);
    if (it == r.tasks.end() || it->second != tag) return false;
    r.tasks.erase(it);
    return true;
}

}  // namespace nodra
