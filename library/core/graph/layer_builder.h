// Builders: one per model node. A layer builder reads its node through the attribute
// tree in its constructor and creates the layer later, when the graph is assembled.
// LayerBuilder holds what every node has (name, blob names, in-place use) and parses
// the common keys; DataBlobBuilder describes a graph input or a constant blob.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/shape.h"

namespace nodra {
class NodraInstance;
}

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class LayerBase;

// Model format numbers as builders and layers keep them.
constexpr int32_t kFormatCaffe = 0;
constexpr int32_t kFormatOnnx = 1;

class LayerBuilder {
public:
    LayerBuilder();
    virtual ~LayerBuilder();

    // Creates the layer; every implementation hands it to initLayer.
    virtual std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) = 0;

    // Reads the common keys of a node: name, input and output names (ONNX "input" and
    // "output", Caffe "bottom" and "top") and in-place use. Every key of the node must
    // be a common key of the format or one of `furtherKeys`.
    static void parseNode(LayerBuilder& builder, int32_t format, util::ptree::IPTree& node,
                          const std::vector<std::string>& furtherKeys);
    static void parseCommonNode(LayerBuilder& builder, int32_t format, util::ptree::IPTree& node);
    static void parseCommonNodeWithKey(LayerBuilder& builder, int32_t format,
                                       util::ptree::IPTree& node, const std::string& key);
    // Makes an in-place builder an ordinary one reading `inputName` first and writing
    // `outputName`.
    static void replaceConnections(LayerBuilder& builder, const std::string& inputName,
                                   const std::string& outputName);

    // The number of weight blobs a Caffe layer cannot be computed without; the graph
    // builder refuses a weight file that gives the layer fewer. 0 unless overridden.
    virtual size_t requiredWeightCount() const { return 0; }

    // Gives a newly built layer its instance, the builder's name and format.
    void initLayer(LayerBase& layer, const std::shared_ptr<NodraInstance>& instance) const;

    const std::vector<std::string>& getInputs() const { return inputs_; }
    const std::vector<std::string>& getOutputs() const { return outputs_; }
    const std::vector<std::string>& getInplaceNames() const { return inplaceNames_; }
    const std::string& getName() const { return name_; }
    int32_t getFormat() const { return format_; }
    bool isInplace() const { return inplace_; }

protected:
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::vector<std::string> inplaceNames_;  // sorted
    std::string name_;
    int32_t format_ = 0;
    bool inplace_ = false;
};

// Describes a graph input or a constant blob (not a layer). The graph builder gives
// the named blob this shape (or makes it a sequence), this element type and, when
// `data` is not empty, these values.
class DataBlobBuilder {
public:
    DataBlobBuilder();
    virtual ~DataBlobBuilder();

    // Shape := the settled empty shape, element type := float32, the rest as given.
    virtual void setup(int32_t format, const std::string& name, bool isInput, bool isConstant);

    std::string name;
    int32_t format = 0;
    bool isInput = false;
    bool isConstant = false;
    int32_t datatype = 0;
    Shape shape;
    bool isSequence = false;
    std::vector<float> data;
};

}  // namespace nodra::core
