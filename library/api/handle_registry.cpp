#include "api/handle_registry.h"

#include <mutex>
#include <unordered_set>

namespace nodra {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<const NODRANetwork*> live;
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

}  // namespace nodra
