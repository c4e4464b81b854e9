#include "core/graph/layer/data_layer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/graph/layer/constant_layer.h"
#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraBroken;
using util::exceptions::NodraLayerInitializeFailed;
using util::ptree::IPTree;

namespace {

// The child "key" when the tree holds exactly that one key, else null.
IPTree* onlyChild(IPTree& tree, const std::string& key) {
    const auto& keys = tree.keys();
    if (keys.size() != 1 || *keys.begin() != key) return nullptr;
    return &tree.getChild(key);
}

Shape shapeOfTensorType(IPTree& tensorType) {
    if (tensorType.count("shape") == 0) {
        throw NodraBroken("Required key \"shape\" is not found.");
    }
    std::vector<int64_t> dims;
    tensorType.getChild("shape").forEach("dim", [&dims](IPTree& dim) {
        // A symbolic dim has no value and reads 0, like -1 (what some writers give a
        // dynamic dim): not known yet. A value below that is no size at all (2^63 and
        // above read back negative).
        const int64_t value = dim.getInt64("dim_value", 0);
        if (value < -1) {
            throw NodraBroken(util::concatMessage("Value shape has a dimension out of range (",
                                                  static_cast<uint64_t>(value), ")."));
        }
        dims.push_back(std::max<int64_t>(value, 0));
    });
    return shapeFromModelDims(dims);
}

// A Caffe "dim" list as unsigned 32-bit sizes (larger values cap at 4294967295).
Shape shapeOfUIntDims(const std::vector<uint32_t>& dims) {
    checkModelDims(std::vector<uint64_t>(dims.begin(), dims.end()), "Shape");
    return Shape(dims);
}

}  // namespace

DataLayer::OnnxBuilder::OnnxBuilder(IPTree& valueInfo, bool untypedAllowed) {
    IPTree::checkKeywords(valueInfo, {"name", "type"});
    setup(kFormatOnnx, valueInfo.getString("name", ""), true, false);
    if (untypedAllowed && valueInfo.count("type") == 0) {
        shape = Shape();
        return;
    }

    IPTree* type = valueInfo.count("type") > 0 ? &valueInfo.getChild("type") : nullptr;
    if (type == nullptr || type->keys().size() != 1) {
        throw NodraLayerInitializeFailed("Multiple child names found.");
    }
    if (IPTree* tensorType = onlyChild(*type, "tensor_type")) {
        datatype = static_cast<int32_t>(tensorType->getUInt("elem_type", 1));
        shape = shapeOfTensorType(*tensorType);
    } else if (IPTree* sequenceType = onlyChild(*type, "sequence_type")) {
        datatype = 1;
        if (sequenceType->count("elem_type") > 0) {
            IPTree& elementType = sequenceType->getChild("elem_type");
            if (IPTree* elementTensor = onlyChild(elementType, "tensor_type")) {
                datatype = static_cast<int32_t>(elementTensor->getUInt("elem_type", 1));
            }
        }
        isSequence = true;
    } else {
        // The one key names neither kind.
        throw NodraLayerInitializeFailed("Multiple child names found.");
    }
}

DataLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    setup(kFormatCaffe, layer.getString("top", ""), true, false);
    if (name.empty()) {
        throw NodraBroken(util::concatMessage("Layer \"", layer.getString("name", ""),
                                              "\" has a top with an empty name."));
    }
    if (layer.count("input_param") == 0) return;
    IPTree& param = layer.getChild("input_param");
    IPTree::checkKeywords(param, {"shape"});
    if (param.count("shape") != 1) {
        throw NodraLayerInitializeFailed("Multiple shapes not supported.");
    }
    shape = shapeFromModelDims(param.getChild("shape").getInt64List("dim"));
}

DataLayer::OldInputCaffeBuilder::OldInputCaffeBuilder(IPTree& net) {
    setup(kFormatCaffe, net.getString("input", ""), true, false);
    if (net.count("input_dim") > 0) shape = shapeOfUIntDims(net.getUIntList("input_dim"));
    if (net.count("input_shape") > 0) {
        if (net.count("input_shape") > 1) {
            throw NodraLayerInitializeFailed("Unsupported multi shape.");
        }
        shape = shapeOfUIntDims(net.getChild("input_shape").getUIntList("dim"));
    }
    if (shape.rank() != 4) {
        throw NodraLayerInitializeFailed("Support only 4D input_dim. Use Input Layer instead.");
    }
}

}  // namespace nodra::core
