// The leading fields of the NODRANetwork handle. Libraries built apart from the
// engine (the pose estimator) read the type tag, the API logger, the results-ready
// flag and the error detail of a handle directly, so this prefix is an interface:
// its fields keep their order, types and offsets, checked below. Fields of the
// engine's own use follow the prefix in NODRANetwork (api/nodra_network.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nodra {
class APILogger;
}  // namespace nodra

namespace nodra::core {
class Graph;
}  // namespace nodra::core

namespace nodra {

// Type tag of a network handle (task handles carry other tags).
constexpr int32_t kNetworkTypeTag = 1;

struct NetworkHandlePrefix {
    int32_t type = kNetworkTypeTag;
    std::shared_ptr<core::Graph> graph;
    std::shared_ptr<APILogger> apiLogger;  // absent while API logging is off
    uint8_t resultsReady = 0;              // a run has completed since the last change
    std::string errorDetail;
    uint32_t graphicsInteropInput = 0;  // input the accelerator loads from a graphics object
};

// Offsets of the prefix on the 64-bit platform the libraries are built for.
constexpr std::size_t kHandleOffsetType = 0;
constexpr std::size_t kHandleOffsetGraph = 8;
constexpr std::size_t kHandleOffsetApiLogger = 24;
constexpr std::size_t kHandleOffsetResultsReady = 40;
constexpr std::size_t kHandleOffsetErrorDetail = 48;
constexpr std::size_t kHandleOffsetGraphicsInteropInput = 80;

// The prefix holds library types, so it is not formally standard-layout; the offsets
// are nonetheless fixed for the toolchain both libraries are built with.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(void*) == 8, "the handle layout is fixed for 64-bit builds");
static_assert(offsetof(NetworkHandlePrefix, type) == kHandleOffsetType);
static_assert(offsetof(NetworkHandlePrefix, graph) == kHandleOffsetGraph);
static_assert(offsetof(NetworkHandlePrefix, apiLogger) == kHandleOffsetApiLogger);
static_assert(offsetof(NetworkHandlePrefix, resultsReady) == kHandleOffsetResultsReady);
static_assert(offsetof(NetworkHandlePrefix, errorDetail) == kHandleOffsetErrorDetail);
static_assert(offsetof(NetworkHandlePrefix, graphicsInteropInput) ==
              kHandleOffsetGraphicsInteropInput);
#pragma GCC diagnostic pop
static_assert(sizeof(std::shared_ptr<core::Graph>) == 16 && sizeof(std::string) == 32,
              "the prefix's library types keep their sizes");

}  // namespace nodra
