/* Two exports of libnodra for the pose-estimator library, which drives networks
   through the C interface and must judge a network handle and clear its
   diagnostics without reading the handle's memory. Internal: only
   libnodra_pose_estimate includes this header; it is not installed with the
   public ones. */
#ifndef NODRA_NETWORK_STATE_EXPORTS_H
#define NODRA_NETWORK_STATE_EXPORTS_H

#include "nodra/nodra.h"

#ifdef __cplusplus
extern "C" {
#endif

/* For a live network (made by nodraCreate, not yet destroyed): 0, with
   *results_ready 1 when a run has completed since the network last changed, else 0.
   NULL results_ready, NULL or any other pointer: NODRA_STATUS_INVALID_ARGUMENT,
   nothing read or written. */
NODRA_API int nodraNetworkLiveState(NODRANetwork* net, int* results_ready);

/* Empties a live network's error detail and its API logger's last-API text: 0.
   NULL or any other pointer: NODRA_STATUS_INVALID_ARGUMENT, nothing touched. */
NODRA_API int nodraNetworkClearDiagnostics(NODRANetwork* net);

#ifdef __cplusplus
}
#endif

#endif
