/*
 * Turns a parsed ONNX or Caffe node into the fields of a LayerBuilder: name, format, and the names
 * of the blobs read, written or handled in place. A derived builder parses its node first and
 * later, in build(), hands the name and format to the new layer through initLayer(). A node is
 * either entirely in place, with its names in inplaceNames_ and both other lists empty, or not in
 * place at all. replaceConnections() rewires a builder after parsing, and DataBlobBuilder::setup()
 * fills the description of a single blob.
 */
#include "core/graph/layer_builder.h"

#include <algorithm>

#include "core/graph/layer_base.h"
#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraBroken;
using util::exceptions::NodraLayerInitializeFailed;

LayerBuilder::LayerBuilder() = default;
LayerBuilder::~LayerBuilder() = default;

// A Caffe node without a name throws before the builder is touched; the later refusals come after
// its fields have been replaced.
void LayerBuilder::parseNode(LayerBuilder& builder, int32_t format, util::ptree::IPTree& node,
                             const std::vector<std::string>& furtherKeys) {
    std::vector<std::string> allowed;
    std::string inputKey;
    std::string outputKey;
    if (format == kFormatOnnx) {
        allowed = {"input", "output", "op_type", "attribute", "doc_string", "domain", "name",
                   "type"};
        inputKey = "input";
        outputKey = "output";
    } else {
        allowed = {"name", "type", "bottom", "top", "param"};
        inputKey = "bottom";
        outputKey = "top";
    }
    allowed.insert(allowed.end(), furtherKeys.begin(), furtherKeys.end());
    util::ptree::IPTree::checkKeywords(node, allowed);

    std::string name;
    if (format == kFormatOnnx) {
        // An ONNX node is named after its first output.
        name = node.getString("output", "");
    } else {
        name = node.getString("name", "");
        if (name.empty()) throw NodraBroken("Not found name key.");
    }

    // Clears what an earlier parse left, so one builder can be parsed into again.
    builder.inputs_.clear();
    builder.outputs_.clear();
    builder.inplaceNames_.clear();
    builder.inplace_ = false;
    builder.name_ = name;
    builder.format_ = format;

    builder.inputs_ = node.getStringList(inputKey);
    builder.outputs_ = node.getStringList(outputKey);
    // Caffe has no optional operands: an empty bottom or top names no blob.
    if (format != kFormatOnnx) {
        const auto checkNames = [&name](const std::vector<std::string>& names, const char* key) {
            if (std::find(names.begin(), names.end(), std::string()) != names.end()) {
                throw NodraBroken(
                    concatMessage("Layer \"", name, "\" has a ", key, " with an empty name."));
            }
        };
        checkNames(builder.inputs_, "bottom");
        checkNames(builder.outputs_, "top");
    }

    // Names both read and written, paired up like a merge of the two sorted lists.
    std::vector<std::string> sortedInputs = builder.inputs_;
    std::vector<std::string> sortedOutputs = builder.outputs_;
    std::sort(sortedInputs.begin(), sortedInputs.end());
    std::sort(sortedOutputs.begin(), sortedOutputs.end());
    // The result comes out sorted, which the binary_search below depends on.
    std::set_intersection(sortedInputs.begin(), sortedInputs.end(), sortedOutputs.begin(),
                          sortedOutputs.end(), std::back_inserter(builder.inplaceNames_));
    // An empty name is an absent optional operand, neither read nor written: a node
    // that leaves out an optional input and an optional output is no in-place node.
    builder.inplaceNames_.erase(
        std::remove(builder.inplaceNames_.begin(), builder.inplaceNames_.end(), std::string()),
        builder.inplaceNames_.end());

    if (!builder.inplaceNames_.empty()) {
        builder.inplace_ = true;
        auto isInplaceName = [&builder](const std::string& n) {
            return std::binary_search(builder.inplaceNames_.begin(), builder.inplaceNames_.end(),
                                      n);
        };
        // Removes every occurrence: inputs {x, x} with output {x} leave both lists empty and x
        // once in inplaceNames_.
        builder.outputs_.erase(
            std::remove_if(builder.outputs_.begin(), builder.outputs_.end(), isInplaceName),
            builder.outputs_.end());
        builder.inputs_.erase(
            std::remove_if(builder.inputs_.begin(), builder.inputs_.end(), isInplaceName),
            builder.inputs_.end());
        // Inputs {a} and outputs {a} leave nothing over and pass. Inputs {a, b} and outputs {a}
        // leave b, a mix that is refused.
        if (!builder.outputs_.empty() || !builder.inputs_.empty()) {
            throw NodraLayerInitializeFailed("Unsupported both inplace layer and normal layer.");
        }
    }
}

void LayerBuilder::parseCommonNode(LayerBuilder& builder, int32_t format,
                                   util::ptree::IPTree& node) {
    parseNode(builder, format, node, {});
}

void LayerBuilder::parseCommonNodeWithKey(LayerBuilder& builder, int32_t format,
                                          util::ptree::IPTree& node, const std::string& key) {
    parseNode(builder, format, node, {key});
}

// Puts the new input in front and keeps the others: inputs {w, b} with "x" and "y" become {x, w,
// b} and outputs {y}. After an in-place parse both lists are empty, so the result is just
// inputName to outputName. The builder's name stays as parsed.
void LayerBuilder::replaceConnections(LayerBuilder& builder, const std::string& inputName,
                                      const std::string& outputName) {
    std::vector<std::string> inputs;
    inputs.reserve(builder.inputs_.size() + 1);
    inputs.push_back(inputName);
    inputs.insert(inputs.end(), builder.inputs_.begin(), builder.inputs_.end());
    builder.inputs_ = std::move(inputs);
    builder.outputs_ = {outputName};
    // Cleared last: both arguments have been copied by now, so they may refer to entries of this
    // list.
    builder.inplaceNames_.clear();
    builder.inplace_ = false;
}

// Needs a parsed builder, since name_ and format_ come from parseNode; the format becomes the
// layer's ONNX flag.
void LayerBuilder::initLayer(LayerBase& layer,
                             const std::shared_ptr<NodraInstance>& instance) const {
    layer.setup(name_, format_, instance);
}

DataBlobBuilder::DataBlobBuilder() = default;
DataBlobBuilder::~DataBlobBuilder() = default;

// Resets the shape to empty and the datatype to 1 (float32), so a caller with other values has to
// assign them after this call.
void DataBlobBuilder::setup(int32_t formatValue, const std::string& blobName, bool input,
                            bool constant) {
    shape = Shape::makeEmpty();
    name = blobName;
    format = formatValue;
    isInput = input;
    isConstant = constant;
    datatype = 1;
}

}  // namespace nodra::core
