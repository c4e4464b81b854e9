// The NODRANetwork handle behind the C interface, and the creation and teardown
// of networks. The handle begins with the shared prefix of api/network_handle.h
// (type tag, graph, API logger, results-ready flag, error detail, graphics-interop
// setting), which code built apart from the engine reads directly.
//
// States: new (no description, no graph), described (a network description was
// opened: `description` holds its text and `builder` a builder made from it) and
// built (the graph exists; description and builder are gone).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/network_handle.h"
#include "nodra/nodra.h"
#include "util/model_format/encrypted_stream.h"

namespace nodra {
class EnvironmentList;
class NodraInstance;
}  // namespace nodra

namespace nodra::core {
class GraphBuilder;
struct GraphParameter;
}  // namespace nodra::core

struct NODRANetwork : nodra::NetworkHandlePrefix {
    std::shared_ptr<nodra::core::GraphBuilder> builder;
    std::shared_ptr<nodra::NodraInstance> instance;
    std::shared_ptr<nodra::core::GraphParameter> parameter;
    int32_t environmentId = 0;
    uint8_t protectedModel = 0;  // only graph inputs and outputs may be read
    // The key for encrypted streams (nodraSetEncryptionKey); wiped when the handle goes.
    std::optional<nodra::util::protobuf_model::EncryptionKey> encryptionKey;

    // The network description's text while the network is described.
    std::shared_ptr<const std::string> description;
    // Profiling asked for before the graph existed; applied when it is built.
    bool profileMode = false;
    // The force-CPU prefix given before the graph existed; applied when it is built.
    std::optional<std::string> forceCpuPrefix;
    // The summary measured by nodraGetSummaryLength, handed out by nodraSummary.
    std::optional<std::string> summary;
    // Held by every export for the whole of its work on this handle
    // (api/network_call_lock.h): calls on one handle never overlap.
    std::mutex callMutex;
};

namespace nodra {

// Creates a network on environment `environmentId` of `environments` (-1: the CPU)
// with `threadNum` threads: the instance with its pool (0: one thread per logical
// processor; above 32 raises NodraInvalidArgument), then the backend (nothing for
// the CPU; the BLAS plug-in's module, in use; or the accelerator module of the
// environment's device record). An unknown id raises NodraInvalidArgument; the
// plug-ins' failures pass through. On failure nothing is left behind. The network
// counts as live until destroyNetwork.
NODRANetwork* createNetwork(EnvironmentList& environments, int32_t environmentId,
                            uint32_t threadNum);
// Releases a network made by createNetwork: the graph, then the accelerator, then
// the instance.
void destroyNetwork(NODRANetwork* network) noexcept;
// Networks made and not yet destroyed, in this process.
int32_t liveNetworkCount();
// Runs `action` and answers true when no network is live, else answers false; no
// network is created while it runs.
bool runIfNoLiveNetwork(const std::function<void()>& action);

}  // namespace nodra
