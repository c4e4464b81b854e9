// The boundary of the exports that work on one network: the handle check, the
// error detail, the API log and the exception-to-status conversion.
//
//   return networkCall(net, "nodraGetBlobDim", {{"blob_index", blob_index}}, [&] {
//       ...
//       return kOk;
//   });
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

#include "api/api_guard.h"
#include "api/api_logger.h"
#include "api/handle_registry.h"
#include "api/network_call_lock.h"
#include "api/nodra_network.h"
#include "util/exceptions.h"

namespace nodra {

constexpr int32_t kStatusOk = 0;

// The graph of the network; NodraInvalidState before a model is opened.
inline core::Graph& builtGraph(NODRANetwork& net) {
    if (!net.graph) {
        throw util::exceptions::NodraInvalidState("The network has no graph: open a model first.");
    }
    return *net.graph;
}

// One scalar argument of a logged call.
struct LoggedArgument {
    const char* name;
    long long value;
};
using LoggedArguments = std::initializer_list<LoggedArgument>;

// True for a live handle: made by nodraCreate and not yet destroyed. Membership is
// checked before the object is read (api/handle_registry.h).
inline bool isNetworkHandle(const NODRANetwork* network) noexcept {
    return isLiveNetworkHandle(network);
}

// "<function>: <code>(<short name>) <text>".
std::string formatErrorDetail(const char* function, int32_t status, const char* text);

// Sets the network's error detail; a detail that cannot be stored stays empty.
void setErrorDetail(NODRANetwork* network, const char* function, int32_t status,
                    const char* text) noexcept;

// Appends "<function>(<name>=<value>, ...) = <status>" to the network's API log when
// logging is on; a line that cannot be stored is dropped.
void logCall(NODRANetwork* network, const char* function, LoggedArguments arguments,
             int32_t status) noexcept;

// Runs body() for a network export. A null, foreign or destroyed handle gives -1
// and touches nothing. Otherwise the error detail and the logger's last-API text
// are emptied, body runs, an exception becomes its status (NodraException: its
// status, its text into the detail; std::bad_alloc -5; anything else -128) and the
// call is logged. The handle's call lock is held throughout; `other`, when it is a
// second network handle the call reads, is locked with it.
template <class Body>
int32_t networkCall(NODRANetwork* network, NODRANetwork* other, const char* function,
                    LoggedArguments arguments, Body&& body) noexcept {
    if (!isNetworkHandle(network)) return kStatusInvalidArgument;
    const NetworkCallLock serialised(network, isNetworkHandle(other) ? other : nullptr);
    network->errorDetail.clear();
    if (network->apiLogger) {
        try {
            network->apiLogger->clearLastApi();
        } catch (...) {
        }
    }
    int32_t status = kStatusOk;
    try {
        status = std::forward<Body>(body)();
    } catch (const util::exceptions::NodraException& error) {
        status = error.status();
        setErrorDetail(network, function, status, error.text());
    } catch (const std::bad_alloc& error) {
        status = kStatusMemoryInsufficient;
        setErrorDetail(network, function, status, error.what());
    } catch (const std::exception& error) {
        status = kStatusUnknownError;
        setErrorDetail(network, function, status, error.what());
    } catch (...) {
        status = kStatusUnknownError;
        setErrorDetail(network, function, status, "");
    }
    logCall(network, function, arguments, status);
    return status;
}

template <class Body>
int32_t networkCall(NODRANetwork* network, const char* function, LoggedArguments arguments,
                    Body&& body) noexcept {
    return networkCall(network, nullptr, function, arguments, std::forward<Body>(body));
}

}  // namespace nodra
