// The two internal exports of api/network_state_exports.h: the live-handle registry
// and the task objects' diagnostics clearing, offered to a library built apart.
#include "api/network_state_exports.h"

#include "api/task_call.h"

extern "C" {

NODRA_API int nodraNetworkLiveState(NODRANetwork* net, int* results_ready) {
    if (!results_ready || !nodra::isLiveNetworkHandle(net)) return NODRA_STATUS_INVALID_ARGUMENT;
    return nodra::guardedCall(nullptr, [&] {
        *results_ready = nodra::networkHasResults(net) ? 1 : 0;
        return int32_t{0};
    });
}

NODRA_API int nodraNetworkClearDiagnostics(NODRANetwork* net) {
    return nodra::clearNetworkDiagnostics(net) ? 0 : NODRA_STATUS_INVALID_ARGUMENT;
}

}  // extern "C"
