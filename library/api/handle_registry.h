// The set of live network handles: made by createNetwork and not yet destroyed.
//
// A handle is judged by membership, never by reading the object it points to, so a
// destroyed handle, a pointer to random memory or another kind of object is refused
// without touching freed or foreign memory. An address that the allocator hands out
// again to a new network is, by design, that new network.
#pragma once

struct NODRANetwork;

namespace nodra {

// Adds a newly made network.
void registerNetworkHandle(NODRANetwork* network);
// True when `network` is live (null is not).
bool isLiveNetworkHandle(const NODRANetwork* network) noexcept;
// Removes `network` and answers whether it was live; of two concurrent calls with
// the same handle exactly one answers true.
bool takeNetworkHandle(NODRANetwork* network) noexcept;

}  // namespace nodra
