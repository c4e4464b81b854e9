// The sets of live handles: networks made by createNetwork and task objects made
// by their create exports, not yet destroyed.
//
// A handle is judged by membership, never by reading the object it points to, so a
// destroyed handle, a pointer to random memory or another kind of object is refused
// without touching freed or foreign memory. An address that the allocator hands out
// again to a new network is, by design, that new network.
#pragma once

#include <cstdint>

struct NODRANetwork;

namespace nodra {

// Adds a newly made network.
void registerNetworkHandle(NODRANetwork* network);
// True when `network` is live (null is not).
bool isLiveNetworkHandle(const NODRANetwork* network) noexcept;
// Removes `network` and answers whether it was live; of two concurrent calls with
// the same handle exactly one answers true.
bool takeNetworkHandle(NODRANetwork* network) noexcept;

// Task handles (classifier, feature extractor, ...) are judged the same way, by
// membership with their type tag: a live handle of another kind is refused too.
void registerTaskHandle(const void* handle, int32_t tag);
bool isLiveTaskHandle(const void* handle, int32_t tag) noexcept;
bool takeTaskHandle(const void* handle, int32_t tag) noexcept;

}  // namespace nodra
