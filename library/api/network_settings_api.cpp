// The exports for the summary, the per-network settings and the diagnostics (error
// detail and API call log).
#include <cstring>
#include <new>
#include <utility>
#include <memory>
#include <string>

#include "api/api_logger.h"
#include "api/network_call.h"
#include "api/network_call_lock.h"
#include "runtime/nodra_instance.h"
#include "api/nodra_network.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "nodra/nodra.h"
#include "util/exceptions.h"

namespace {

using nodra::kStatusOk;
using nodra::builtGraph;
using nodra::networkCall;
using nodra::util::exceptions::NodraInvalidArgument;
using nodra::util::exceptions::NodraInvalidState;
using nodra::util::exceptions::NodraMemoryInsufficient;
using nodra::util::exceptions::NodraPermissionDenied;

// Every bit that nodraSetMemoryMode accepts. A flag missing from this mask is rejected there as
// unknown, so a new mode needs an entry here as well as a parameter to land in.
constexpr unsigned kMemoryModeBits = NODRA_MEMORY_RELEASE_CONSTANT_INPUTS |
                                     NODRA_MEMORY_RELEASE_INITIALIZER_INPUTS |
                                     NODRA_MEMORY_REUSE_INTERSTAGE | NODRA_MEMORY_REUSE_IN_PLACE |
                                     NODRA_MEMORY_MAP_WEIGHTS_THROUGH_CACHE;

// Only the graph is tested, so a network that has been described but not built still passes.
void requireNotBuilt(const NODRANetwork& net) {
    if (net.graph) throw NodraInvalidState("The graph is already built.");
}

// Copies the text with its terminator, or raises before writing anything. For "abc" the buffer
// must hold 4 bytes; a size of 3 is refused.
void copyText(const std::string& text, char* buffer, size_t bufferSize) {
    if (!buffer) throw NodraInvalidArgument("buffer is null.");
    if (bufferSize < text.size() + 1) throw NodraMemoryInsufficient("Unexpected buffer size.");
    // c_str() guarantees a null character at index size(), so one extra byte carries the
    // terminator along.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
}

// The summary names every blob and layer, so a protected model has none to hand out.
void requireSummaryReadable(const NODRANetwork& net) {
    if (net.protectedModel) {
        throw NodraPermissionDenied("The summary of a protected model cannot be read.");
    }
}

// Answers 1 when at least one of the given bits is set, not only when all are; the two-bit call in
// nodraSetMemoryMode relies on this.
uint8_t flag(unsigned mode, unsigned bits) { return (mode & bits) != 0 ? 1 : 0; }

// The diagnostics readers neither log themselves nor clear the detail they may be
// asked to read next, so they bypass networkCall (but hold the call lock).
template <class Body>
int diagnosticsCall(NODRANetwork* net, Body&& body) noexcept {
    // Tested before the lock is taken, because the lock works on the handle itself.
    if (!nodra::isNetworkHandle(net)) return nodra::kStatusInvalidArgument;
    const nodra::NetworkCallLock serialised(net);
    try {
        return std::forward<Body>(body)();
    } catch (const nodra::util::exceptions::NodraException& error) {
        // The failure leaves only as a status; the message is not stored, so the error detail
        // being read stays as it was.
        return error.status();
    } catch (const std::bad_alloc&) {
        return nodra::kStatusMemoryInsufficient;
    } catch (...) {
        // The function is noexcept, so an exception escaping the body would end the process; the
        // last handler turns the rest into a status.
        return nodra::kStatusUnknownError;
    }
}

}  // namespace

// ---- summary

NODRA_API int nodraGetSummaryLength(NODRANetwork* net, size_t* length) {
    return networkCall(net, "nodraGetSummaryLength", {}, [&] {
        if (!length) throw NodraInvalidArgument("length is null.");
        nodra::core::Graph& graph = builtGraph(*net);
        requireSummaryReadable(*net);
        // Measured afresh on each call and kept, so that the next nodraSummary copies exactly the
        // text whose length is reported here.
        net->summary = graph.printSummary();
        *length = net->summary->size() + 1;
        return kStatusOk;
    });
}

NODRA_API int nodraSummary(NODRANetwork* net, char* buffer, size_t buffer_size) {
    return networkCall(net, "nodraSummary", {{"buffer_size", static_cast<long long>(buffer_size)}},
                       [&] {
                           nodra::core::Graph& graph = builtGraph(*net);
                           requireSummaryReadable(*net);
                           // The text whose length was asked for last, else a fresh one.
                           if (!net->summary) net->summary = graph.printSummary();
                           // The copy comes before the reset: if the buffer is null or too small,
                           // this raises and the kept text survives for another try with a larger
                           // buffer.
                           copyText(*net->summary, buffer, buffer_size);
                           net->summary.reset();
                           return kStatusOk;
                       });
}

// ---- settings

NODRA_API int nodraSetEncryptionKey(NODRANetwork* net, const void* key, unsigned key_size) {
    // Only the key's size is logged, never its bytes.
    return networkCall(net, "nodraSetEncryptionKey", {{"key_size", key_size}}, [&] {
        // Both are tested because a built network no longer has its description, while a described
        // one has no graph yet.
        if (net->graph || net->description) {
            throw NodraInvalidState("The key can be set only before a model is opened.");
        }
        if (!key) throw NodraInvalidArgument("key is null.");
        // The key object is made from the bare pointer, so this is the only place where the
        // caller's size is compared with the size expected.
        if (key_size != nodra::util::protobuf_model::kEncryptionKeySize) {
            throw NodraInvalidArgument("The key must be 32 bytes.");
        }
        // A second call before a model is opened replaces the earlier key.
        net->encryptionKey.emplace(key);
        return kStatusOk;
    });
}

NODRA_API int nodraSetProfileMode(NODRANetwork* net, int on) {
    return networkCall(net, "nodraSetProfileMode", {{"on", on}}, [&] {
        // Remembered on the handle for a graph built later; an existing graph and accelerator are
        // told at once below.
        net->profileMode = on != 0;
        if (net->graph) net->graph->setProfileMode(on != 0);
        // The instance hands out a weak reference; locking it keeps the module alive during the
        // call, and an empty one means there is nothing to tell.
        if (auto module = net->instance->getAcceleratorWrapper().lock()) {
            module->setProfileMode(on != 0);
        }
        return kStatusOk;
    });
}

NODRA_API int nodraEnablePrintMemoryUsage(NODRANetwork* net, int on) {
    return networkCall(net, "nodraEnablePrintMemoryUsage", {{"on", on}}, [&] {
        // Accepted in any state, since no check for a built graph is made here.
        net->parameter->printMemoryUsage = on != 0 ? 1 : 0;
        return kStatusOk;
    });
}

NODRA_API int nodraSetMemoryMode(NODRANetwork* net, unsigned mode) {
    return networkCall(net, "nodraSetMemoryMode", {{"mode", mode}}, [&] {
        requireNotBuilt(*net);
        // Checked before the first write, so a refused mode leaves the previous choice whole.
        if ((mode & ~kMemoryModeBits) != 0) throw NodraInvalidArgument("Unknown memory mode bits.");
        nodra::core::GraphParameter& parameter = *net->parameter;
        // Releasing initializer inputs implies releasing constant inputs: a mode of
        // NODRA_MEMORY_RELEASE_INITIALIZER_INPUTS alone sets both fields to 1, while
        // NODRA_MEMORY_RELEASE_CONSTANT_INPUTS alone sets just this one.
        parameter.releaseConstantInputs = flag(mode, NODRA_MEMORY_RELEASE_CONSTANT_INPUTS |
                                                         NODRA_MEMORY_RELEASE_INITIALIZER_INPUTS);
        parameter.releaseInitializerInputs = flag(mode, NODRA_MEMORY_RELEASE_INITIALIZER_INPUTS);
        // Overwrites the default made by createNetwork, so a mode of 0 turns interstage reuse off
        // on the host as well.
        parameter.reuseInterstage = flag(mode, NODRA_MEMORY_REUSE_INTERSTAGE);
        parameter.reuseInPlace = flag(mode, NODRA_MEMORY_REUSE_IN_PLACE);
        parameter.mapWeightsThroughCache = flag(mode, NODRA_MEMORY_MAP_WEIGHTS_THROUGH_CACHE);
        if (auto module = net->instance->getAcceleratorWrapper().lock()) {
            module->setMemoryMode((mode & NODRA_MEMORY_REUSE_IN_PLACE) != 0);
        }
        return kStatusOk;
    });
}

NODRA_API int nodraDisableLayerFusion(NODRANetwork* net) {
    return networkCall(net, "nodraDisableLayerFusion", {}, [&] {
        requireNotBuilt(*net);
        net->parameter->fusion = 0;
        return kStatusOk;
    });
}

NODRA_API int nodraSetForceCpuExecutionLayersFwdMatching(NODRANetwork* net, const char* prefix) {
    return networkCall(net, "nodraSetForceCpuExecutionLayersFwdMatching", {}, [&] {
        if (!prefix) throw NodraInvalidArgument("prefix is null.");
        if (net->graph) {
            net->graph->setForceCpuByPrefix(prefix);
        } else {
            // Kept for the build: the fusion passes spare these layers, and the built
            // graph runs them on the CPU.
            net->parameter->text = prefix;
            // The handle keeps its own copy, and a later call before the build replaces it.
            net->forceCpuPrefix = std::string(prefix);
        }
        return kStatusOk;
    });
}

NODRA_API int nodraSetDnnPreloadFlag(NODRANetwork* net, int on) {
    return networkCall(net, "nodraSetDnnPreloadFlag", {{"on", on}}, [&] {
        net->instance->setDnnPreloadFlag(on != 0 ? 1 : 0);
        return kStatusOk;
    });
}

// ---- diagnostics

NODRA_API const char* nodraGetErrorDetail(NODRANetwork* net) {
    // An invalid handle yields an empty string, not null, so the result can be read as text
    // without a test.
    if (!nodra::isNetworkHandle(net)) return "";
    const nodra::NetworkCallLock serialised(net);
    // The pointer is borrowed from the handle and the lock ends on return; it is valid only until
    // the detail changes or the network is destroyed, so callers copy text they want to keep.
    return net->errorDetail.c_str();
}

NODRA_API int nodraEnableDebugLog(NODRANetwork* net, int on) {
    return networkCall(net, "nodraEnableDebugLog", {{"on", on}}, [&] {
        if (!on) {
            // Dropping the handle's logger gives up its collected text; enabling again starts with
            // a new logger.
            net->apiLogger.reset();
        } else if (!net->apiLogger) {
            // Reached only when no logger exists, so enabling twice keeps the log gathered so far.
            net->apiLogger = std::make_shared<nodra::APILogger>();
        }
        return kStatusOk;
    });
}

NODRA_API int nodraGetDebugLogLength(NODRANetwork* net, size_t* length) {
    return diagnosticsCall(net, [&] {
        if (!length) throw NodraInvalidArgument("length is null.");
        *length = (net->apiLogger ? net->apiLogger->text().size() : 0) + 1;
        return kStatusOk;
    });
}

NODRA_API int nodraGetDebugLog(NODRANetwork* net, char* buffer, size_t buffer_size) {
    return diagnosticsCall(net, [&] {
        // With logging off the text is empty and a 1-byte buffer is enough, matching the length of
        // 1 reported above. The text is read anew here, so a log that has grown since it was
        // measured may no longer fit.
        copyText(net->apiLogger ? net->apiLogger->text() : std::string(), buffer, buffer_size);
        return kStatusOk;
    });
}
