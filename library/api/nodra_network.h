// The NODRANetwork handle behind the C interface, and the creation and teardown
// of networks. The first six fields are read directly by code built against this
// layout (the type tag, the graph, the API logger, the results-ready flag, the
// error detail and the graphics-interop setting): keep their order and types.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nodra/nodra.h"

namespace nodra {
class APILogger;
class EnvironmentList;
class NodraInstance;
}  // namespace nodra

namespace nodra::core {
class Graph;
class GraphBuilder;
struct GraphParameter;
}  // namespace nodra::core

namespace nodra {
// Type tag of a network handle (task handles carry other tags).
constexpr int32_t kNetworkTypeTag = 1;
}  // namespace nodra

struct NODRANetwork {
    int32_t type = nodra::kNetworkTypeTag;
    std::shared_ptr<nodra::core::Graph> graph;
    std::shared_ptr<nodra::APILogger> apiLogger;  // absent while API logging is off
    uint8_t resultsReady = 0;                     // a run has completed since the last change
    std::string errorDetail;
    uint32_t graphicsInteropInput = 0;  // input the accelerator loads from a graphics object
    std::shared_ptr<nodra::core::GraphBuilder> builder;
    std::shared_ptr<nodra::NodraInstance> instance;
    std::shared_ptr<nodra::core::GraphParameter> parameter;
    int32_t environmentId = 0;
    uint8_t protectedModel = 0;  // only graph inputs and outputs may be read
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
