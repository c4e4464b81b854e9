#include "core/graph/layer/constant_layer.h"

#include <new>
#include <string>

#include "core/graph/layer_builder_conventions.h"
#include "util/exceptions.h"
#include "util/model_format/onnx_ptree_adapter.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;
using util::ptree::OnnxPTreeAdapterBase;

namespace {

// The child of that key; a missing one fails as the ONNX trees do, whatever the tree.
IPTree& requireChild(IPTree& tree, const std::string& key) {
    if (tree.count(key) == 0) OnnxPTreeAdapterBase::failUnknownKey(key);
    return tree.getChild(key);
}

const std::vector<std::string> kTensorKeys = {
    "name",       "dims",       "data_type",   "data_location", "raw_data",
    "float_data", "double_data", "int64_data", "int32_data",    "uint32_data",
    "uint64_data", "float16_data", "doc_string", "external_data"};

}  // namespace

Shape shapeFromModelDims(const std::vector<int64_t>& dims) {
    checkModelDims(dims, "Shape");
    std::vector<uint64_t> sizes;
    sizes.reserve(dims.size());
    for (int64_t dim : dims) sizes.push_back(static_cast<uint64_t>(dim));
    return Shape(sizes);
}

Shape shapeFromTensorDims(const std::vector<int64_t>& dims) {
    // The unsigned constructor checks the range; zeros are then kept as sizes.
    const Shape checked = shapeFromModelDims(dims);
    if (!checked.isUnsettled()) return checked;
    return Shape(dims);
}

ConstantLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset, bool isInitializer,
                                        bool isGraphInput) {
    if (isInitializer) {
        setup(kFormatOnnx, node.getString("name", ""), isGraphInput, true);
    } else {
        checkOpsetWindow(opset, 1);
        setup(kFormatOnnx, node.getString("output", ""), false, true);
    }

    std::string attributeName;
    if (!isInitializer && node.count("attribute") > 0) {
        attributeName = node.getChild("attribute").getString("name", "");
    }

    if (attributeName == "value" || attributeName.empty()) {
        IPTree& tensor =
            isInitializer ? node : requireChild(requireChild(node, "attribute"), "t");
        datatype = static_cast<int32_t>(tensor.getUInt("data_type", 1));
        IPTree::checkKeywords(tensor, kTensorKeys);
        shape = shapeFromTensorDims(tensor.getInt64List("dims"));
    } else if (attributeName == "sparse_value") {
        IPTree& tensor = requireChild(node.getChild("attribute"), "sparse_tensor");
        datatype = static_cast<int32_t>(requireChild(tensor, "values").getUInt("data_type", 1));
        if (requireChild(tensor, "indices").getInt64List("dims").size() > 2) {
            throw NodraLayerInitializeFailed("Invalid indices dimension.");
        }
        shape = shapeFromTensorDims(tensor.getInt64List("dims"));
        sparse = true;
    } else if (attributeName == "value_float") {
        datatype = 1;
        shape = Shape::makeScalar();
        data = {node.getChild("attribute").getFloat("f", 0.0f)};
    } else if (attributeName == "value_int") {
        datatype = 7;
        shape = Shape::makeScalar();
        data = {static_cast<float>(node.getChild("attribute").getInt64("i", 0))};
    } else {
        throw NodraLayerInitializeFailed("Unsupported attribute of constant layer (" +
                                         attributeName + ")");
    }
}

ConstantLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    setup(kFormatCaffe, layer.getString("top", ""), false, true);
    if (layer.count("dummy_data_param") == 0) return;
    IPTree& param = layer.getChild("dummy_data_param");
    IPTree::checkKeywords(param, {"shape"});
    if (param.count("shape") != 1) {
        throw NodraLayerInitializeFailed("Multiple shapes not supported.");
    }
    shape = shapeFromModelDims(param.getChild("shape").getInt64List("dim"));
    // A settled shape of zeros; an unsettled one has nothing to fill yet.
    if (shape.isUnsettled()) return;
    const uint64_t count = shape.elementCount();
    if (count > data.max_size()) throw std::bad_alloc();
    data.assign(static_cast<size_t>(count), 0.0f);
}

}  // namespace nodra::core
