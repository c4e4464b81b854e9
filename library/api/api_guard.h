// The exception boundary of the C interface: every export runs its body through
// guardedCall, so no exception leaves the library. A NodraException gives its
// status (and its text becomes the network's error detail), std::bad_alloc -5 and
// anything else -128. Exceptions raised inside a plug-in arrive as the same types.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "api/nodra_network.h"
#include "nodra/nodra.h"
#include "util/exceptions.h"

namespace nodra {

constexpr int32_t kStatusInvalidArgument = NODRA_STATUS_INVALID_ARGUMENT;
constexpr int32_t kStatusMemoryInsufficient = NODRA_STATUS_MEMORY_INSUFFICIENT;
constexpr int32_t kStatusUnknownError = NODRA_STATUS_OTHER_ERROR;

// Keeps the error text of a failed call on the network; a text that cannot be
// stored leaves the detail empty.
inline void keepErrorDetail(NODRANetwork* network,
                            const util::exceptions::NodraException& error) noexcept {
    if (!network) return;
    try {
        network->errorDetail = error.text();
    } catch (...) {
        network->errorDetail.clear();
    }
}

// Runs body() (which returns the status of a call that did not throw) and turns an
// exception into its status. `network` receives the error detail; null for calls
// without a network.
template <class Body>
int32_t guardedCall(NODRANetwork* network, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const util::exceptions::NodraException& error) {
        keepErrorDetail(network, error);
        return error.status();
    } catch (const std::bad_alloc&) {
        return kStatusMemoryInsufficient;
    } catch (...) {
        return kStatusUnknownError;
    }
}

}  // namespace nodra
