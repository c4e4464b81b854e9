#include "api/nodra_network.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "api/handle_registry.h"
#include "runtime/environment_list.h"
#include "runtime/nodra_instance.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "util/exceptions.h"

namespace nodra {

using util::exceptions::NodraInvalidArgument;

namespace {

std::atomic<int32_t> liveNetworks{0};
// Creations hold it shared, runIfNoLiveNetwork exclusively: no network can be in
// the making while the check and the action run.
std::shared_mutex lifecycleMutex;

// Teardown in the documented order; the rest of the handle goes with it.
void releaseNetwork(NODRANetwork* network) noexcept {
    network->graph.reset();
    network->builder.reset();
    if (network->instance) network->instance->setAcceleratorWrapper(nullptr);
    network->instance.reset();
    delete network;
}

struct NetworkReleaser {
    void operator()(NODRANetwork* network) const noexcept { releaseNetwork(network); }
};

void createBackend(NodraInstance& instance, const Environment& environment) {
    switch (environment.type) {
        case kEnvironmentCpuBlas:
            instance.setBlasModuleWrapper(
                std::make_shared<BlasModuleWrapper>(environment.blas->createModule()));
            instance.setUseBlasModule(true);
            break;
        case kEnvironmentAccelerator:
            instance.setAcceleratorWrapper(std::make_shared<DnnAcceleratorWrapper>(
                environment.accelerator->createModule(environment.key)));
            instance.setAcceleratorProviderId(environment.backend);
            break;
        default:
            break;
    }
}

}  // namespace

NODRANetwork* createNetwork(EnvironmentList& environments, int32_t environmentId,
                            uint32_t threadNum) {
    std::shared_lock<std::shared_mutex> lifecycle(lifecycleMutex);
    std::unique_ptr<NODRANetwork, NetworkReleaser> network(new NODRANetwork());
    network->parameter = core::makeGraphParameter();
    network->instance = std::make_shared<NodraInstance>(threadNum);
    const Environment* environment = environments.find(environmentId);
    if (!environment) throw NodraInvalidArgument("Unknown environment id.");
    network->environmentId = environment->id;
    createBackend(*network->instance, *environment);
    // The default memory mode on the host: a blob gives up its buffer after its last
    // reader, so dead blobs (DenseNet-121's concatenations) hold no memory.
    // Device buffers keep theirs; nodraSetMemoryMode replaces the whole choice.
    if (environment->type != kEnvironmentAccelerator) network->parameter->reuseInterstage = 1;
    registerNetworkHandle(network.get());
    liveNetworks.fetch_add(1);
    return network.release();
}

void destroyNetwork(NODRANetwork* network) noexcept {
    takeNetworkHandle(network);
    liveNetworks.fetch_sub(1);
    releaseNetwork(network);
}

int32_t liveNetworkCount() { return liveNetworks.load(); }

bool runIfNoLiveNetwork(const std::function<void()>& action) {
    std::unique_lock<std::shared_mutex> lifecycle(lifecycleMutex);
    if (liveNetworks.load() != 0) return false;
    action();
    return true;
}

}  // namespace nodra
