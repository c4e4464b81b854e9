// A binary ONNX model from memory: opened, and run once when it opens.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nodra::fuzz::FuzzNetwork network;
    if (nodraOpenWeightMem(network.get(), data, size) == 0) nodra::fuzz::runOnce(network.get());
    return 0;
}
