// The upper-case layer type names of the old Caffe layer format ("layers" blocks)
// and the current names they stand for, the type names the layers report.
#pragma once

#include <cstddef>
#include <string>

namespace nodra::util {

struct OldCaffeLayerType {
    const char* oldName;
    const char* currentName;
};

// "INNER_PRODUCT", "CONVOLUTION", "POOLING", "RELU", "LRN", "SIGMOID", "SOFTMAX",
// "DROPOUT", "DECONVOLUTION", "ELTWISE", "CONCAT", in that order.
extern const OldCaffeLayerType kOldCaffeLayerTypes[11];

// The current name of an old upper-case type name; any other name unchanged.
std::string currentCaffeLayerType(const std::string& type);

}  // namespace nodra::util
