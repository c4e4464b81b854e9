// Shared by the fuzz targets: a CPU network that is destroyed with the object, and
// the one bounded run a target makes on a model that opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodra/nodra.h"

namespace nodra::fuzz {

class FuzzNetwork {
public:
    FuzzNetwork() { nodraCreate(&net_, -1, 1); }
    ~FuzzNetwork() { nodraDestroy(net_); }
    FuzzNetwork(const FuzzNetwork&) = delete;
    FuzzNetwork& operator=(const FuzzNetwork&) = delete;
    NODRANetwork* get() const { return net_; }

private:
    NODRANetwork* net_ = nullptr;
};

// Runs an opened network once on zero inputs, unless an input holds more than
// `maxElements` values (a fuzzed model may declare inputs of any size; the run is
// there to reach the layers, not to exhaust the host). Reads the outputs back.
inline void runOnce(NODRANetwork* net, uint64_t maxElements = 1u << 16) {
    unsigned inputs = 0;
    if (nodraGetInputBlobCount(net, &inputs) != 0) return;
    for (unsigned i = 0; i < inputs; ++i) {
        unsigned blob = 0;
        if (nodraGetBlobIndexByInputIndex(net, &blob, i) != 0) return;
        unsigned dims[NODRA_MAX_RANK];
        unsigned rank = 0;
        if (nodraGetBlobDim(net, &rank, blob) != 0) return;
        if (nodraGetBlobShapeND(net, dims, NODRA_MAX_RANK, blob) != 0) return;
        uint64_t count = 1;
        for (unsigned d = 0; d < rank; ++d) {
            if (dims[d] == 0 || dims[d] > maxElements) return;
            count *= dims[d];
            if (count > maxElements) return;
        }
        std::vector<float> zeros(count, 0.0f);
        if (nodraSetInputBlobData(net, zeros.data(), static_cast<unsigned>(count), blob) != 0)
            return;
    }
    if (nodraUpdate(net) != 0) return;
    unsigned outputs = 0;
    if (nodraGetOutputBlobCount(net, &outputs) != 0) return;
    for (unsigned i = 0; i < outputs; ++i) {
        unsigned blob = 0;
        unsigned dims[NODRA_MAX_RANK];
        unsigned rank = 0;
        if (nodraGetBlobIndexByOutputIndex(net, &blob, i) != 0) continue;
        if (nodraGetBlobDim(net, &rank, blob) != 0) continue;
        if (nodraGetBlobShapeND(net, dims, NODRA_MAX_RANK, blob) != 0) continue;
        uint64_t count = 1;
        for (unsigned d = 0; d < rank && count <= maxElements; ++d) count *= dims[d];
        if (count == 0 || count > maxElements) continue;
        std::vector<float> values(count);
        nodraGetBlobData(net, values.data(), static_cast<unsigned>(count), blob);
    }
}

}  // namespace nodra::fuzz
