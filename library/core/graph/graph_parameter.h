// The per-network settings record, shared by the network handle, the graph builder
// and the top-level Graph; every If or Loop subgraph gets a fresh record of its own
// with the subgraph flag set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nodra::core {

struct GraphParameter {
    // Written and read by the builder and the engine; the graph does not read them.
    std::string text;
    std::wstring wideText;
    bool hasWideText = false;

    // A subgraph neither opens the planner's run window nor the accelerator's compute
    // window, and unfolds folded readers of its inputs before every run.
    uint8_t subgraph = 0;
    // Inputs that only folded layers still read lose their data after folding.
    uint8_t releaseConstantInputs = 1;
    // Graph inputs with an initializer count as constants and may be released too.
    uint8_t releaseInitializerInputs = 0;
    uint8_t reuseInterstage = 0;
    uint8_t reuseInPlace = 0;
    uint8_t printMemoryUsage = 0;
    // The layer order honours in-place buffer takeover.
    uint8_t inPlaceOrder = 0;
    uint8_t mapWeightsThroughCache = 0;
    uint8_t fusion = 1;
};

inline std::shared_ptr<GraphParameter> makeGraphParameter() {
    return std::make_shared<GraphParameter>();
}

}  // namespace nodra::core
