/*
 * Translates old Caffe layer type names by a linear, case-sensitive scan of an eleven-entry table:
 * "RELU" gives "ReLU", while "ReLU" itself matches no entry and comes back as given.
 */
#include "util/model_format/caffe_layer_types.h"

namespace nodra::util {

const OldCaffeLayerType kOldCaffeLayerTypes[11] = {
    {"INNER_PRODUCT", "InnerProduct"},
    {"CONVOLUTION", "Convolution"},
    {"POOLING", "Pooling"},
    {"RELU", "ReLU"},
    {"LRN", "LRN"},
    {"SIGMOID", "Sigmoid"},
    {"SOFTMAX", "Softmax"},
    {"DROPOUT", "Dropout"},
    {"DECONVOLUTION", "Deconvolution"},
    {"ELTWISE", "Eltwise"},
    {"CONCAT", "Concat"},
};

std::string currentCaffeLayerType(const std::string& type) {
    for (const OldCaffeLayerType& entry : kOldCaffeLayerTypes) {
        if (type == entry.oldName) return entry.currentName;
    }
    return type;
}

}  // namespace nodra::util
