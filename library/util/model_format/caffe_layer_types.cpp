#include "util/model_format/caffe_layer_types.h"

#include "util/layer_type_names.h"

namespace nodra::util {

namespace Names = layer_type_names;

const OldCaffeLayerType kOldCaffeLayerTypes[11] = {
    {"INNER_PRODUCT", Names::Affine},   {"CONVOLUTION", Names::Convolution},
    {"POOLING", Names::Pooling},        {"RELU", Names::Relu},
    {"LRN", Names::Lrn},                {"SIGMOID", Names::Sigmoid},
    {"SOFTMAX", Names::Softmax},        {"DROPOUT", Names::Dropout},
    {"DECONVOLUTION", Names::Deconvolution}, {"ELTWISE", Names::Eltwise},
    {"CONCAT", Names::Concat},
};

std::string currentCaffeLayerType(const std::string& type) {
    for (const OldCaffeLayerType& entry : kOldCaffeLayerTypes) {
        if (type == entry.oldName) return entry.currentName;
    }
    return type;
}

}  // namespace nodra::util
