// A Caffe network description and its weights from one input: a 4-byte little-endian
// length, that many bytes of description text, then the weight file. Opened, and run
// once when both open.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint32_t textSize = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                              static_cast<uint32_t>(data[2]) << 16 |
                              static_cast<uint32_t>(data[3]) << 24;
    if (textSize > size - 4) return 0;
    const uint8_t* text = data + 4;
    const uint8_t* weights = text + textSize;
    const size_t weightSize = size - 4 - textSize;
    nodra::fuzz::FuzzNetwork network;
    if (nodraOpenStreamMem(network.get(), text, textSize) != 0) return 0;
    if (nodraOpenWeightMem(network.get(), weights, weightSize) != 0) return 0;
    nodra::fuzz::runOnce(network.get());
    return 0;
}
