// The exports that create and destroy networks, list the execution environments,
// release the plug-ins' resources and set the temporary cache path.
#include <optional>
#include <string>

#include "api/api_guard.h"
#include "api/handle_registry.h"
#include "runtime/environment_list.h"
#include "api/nodra_network.h"
#include "nodra/nodra.h"
#include "util/exceptions.h"
#include "util/text_encoding.h"
#include "util/weight_cache_globals.h"

namespace {

using nodra::EnvironmentList;
using nodra::guardedCall;
using nodra::util::exceptions::NodraInvalidArgument;
using nodra::util::exceptions::NodraInvalidState;
using nodra::util::exceptions::NodraInvalidVersion;

constexpr int32_t kOk = 0;

// Stores the path (UTF-8; nullopt unsets it) and passes it to the loaded
// accelerator plug-ins.
int32_t setCachePath(std::optional<std::string> path) {
    if (path) {
        nodra::util::setTemporaryCachePath(std::filesystem::path(std::move(*path)));
    } else {
        nodra::util::setTemporaryCachePath(std::nullopt);
    }
    // The forward call takes no path, so the new value has to be stored first. In the other order
    // the plug-ins would be handed the previous path.
    EnvironmentList::forwardCachePathToGlobal();
    return kOk;
}

}  // namespace

// Indices from 0 to count - 1 are the ones nodraGetEnvironment accepts; with a count of 3, index 3
// is refused.
NODRA_API int nodraGetEnvironmentCount(unsigned* count) {
    return guardedCall(nullptr, [&] {
        if (!count) throw NodraInvalidArgument("count is null.");
        *count = static_cast<unsigned>(EnvironmentList::global().size());
        return kOk;
    });
}

NODRA_API int nodraGetEnvironment(NODRAEnvironment* env, unsigned index, unsigned version) {
    return guardedCall(nullptr, [&] {
        if (!env) throw NodraInvalidArgument("env is null.");
        // The version must match exactly, and it is checked before any field of env is written, so
        // a refused call leaves the caller's struct as it was.
        if (version != NODRA_ENVIRONMENT_VERSION) throw NodraInvalidVersion(std::to_string(version));
        const EnvironmentList& environments = EnvironmentList::global();
        if (index >= environments.size()) throw NodraInvalidArgument("Unknown environment index.");
        const nodra::Environment& entry = environments.at(index);
        env->id = entry.id;
        env->type = entry.type;
        env->backend = entry.backend;
        // This is the string's own storage, not a buffer made for the caller, who must not free
        // it.
        env->name = entry.name.c_str();
        env->properties = entry.properties;
        return kOk;
    });
}

NODRA_API int nodraCreate(NODRANetwork** net, int env_id, unsigned num_thread) {
    // Tested outside the guarded body because the next statement already writes through net.
    if (!net) return nodra::kStatusInvalidArgument;
    *net = nullptr;
    // The handle is assigned only when createNetwork returns, so after an exception the caller
    // still finds null in *net.
    return guardedCall(nullptr, [&] {
        *net = nodra::createNetwork(EnvironmentList::global(), env_id, num_thread);
        return kOk;
    });
}

NODRA_API int nodraDestroy(NODRANetwork* net) {
    return guardedCall(nullptr, [&] {
        // Taken out of the live set before it is freed: a second destroy, or a call
        // racing with this one, finds it gone.
        if (!nodra::takeNetworkHandle(net)) throw NodraInvalidArgument("Not a network handle.");
        nodra::destroyNetwork(net);
        return kOk;
    });
}

NODRA_API int nodraFinalize(void) {
    return guardedCall(nullptr, [&] {
        // The release runs as a callback, so it happens only when no network is live. An
        // environment list that was never built is not built just to be released, and the call
        // still succeeds.
        const bool idle = nodra::runIfNoLiveNetwork([] {
            if (EnvironmentList* environments = EnvironmentList::globalIfBuilt())
                environments->releaseResources();
        });
        if (!idle) throw NodraInvalidState("A network still exists.");
        return kOk;
    });
}

NODRA_API int nodraSetTemporaryCachePathA(const char* path) {
    return guardedCall(nullptr, [&] {
        if (!path || !*path) return setCachePath(std::nullopt);
        // The converted text is dropped: the conversion serves here as a validity test, and the
        // original UTF-8 bytes are what gets stored.
        if (!nodra::util::utf8ToWide(path)) throw NodraInvalidArgument("The path is not UTF-8.");
        return setCachePath(std::string(path));
    });
}

NODRA_API int nodraSetTemporaryCachePathW(const wchar_t* path) {
    return guardedCall(nullptr, [&] {
        // Null and the empty string both unset the path, as in the narrow variant.
        if (!path || !*path) return setCachePath(std::nullopt);
        std::optional<std::string> utf8 = nodra::util::wideToUtf8(path);
        if (!utf8) throw NodraInvalidArgument("The path is not valid Unicode.");
        return setCachePath(std::move(utf8));
    });
}
