// The messages of an ONNX model: model, opset, graph, node, value info and the type
// messages. Each is both a protobuf message filled by the engine's wire decoder and an
// attribute tree through which the graph builder reads the model by ONNX field names.
// Fields that the engine does not use are skipped and leave no key; a repeated singular
// field keeps its last occurrence while count() still counts every occurrence.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/model_format/onnx_ptree_adapter.h"
#include "util/model_format/protobuf_wire.h"
#include "util/weight_blob.h"

namespace nodra::util::protobuf_model {

class OnnxAttribute;

// The most nodes (and the most initializers) one graph may hold; a graph with more is
// refused (NodraBroken) while it is parsed.
constexpr size_t kMaxGraphNodes = 1000000;

class OnnxGraph;
class OnnxTensor;

// OperatorSetIdProto.
class OnnxOpset : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    std::string getString(const std::string& key, const std::string& defaultValue) override;
    int32_t getInt(const std::string& key, int32_t defaultValue) override;

    std::string domain;
    int64_t version = 0;
};

class OnnxTypeTensorShapeDim : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    int64_t getInt64(const std::string& key, int64_t defaultValue) override;

    int64_t dimValue = 0;
    uint8_t hasValue = 0;
};

class OnnxTypeTensorShape : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    void forEach(const std::string& key, const Callback& callback) override;

    std::vector<std::shared_ptr<OnnxTypeTensorShapeDim>> dims;
};

class OnnxTypeTensor : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    IPTree& getChild(const std::string& key) override;
    uint32_t getUInt(const std::string& key, uint32_t defaultValue) override;

    int32_t elemType = 0;
    std::shared_ptr<OnnxTypeTensorShape> shape;
};

class OnnxType;

class OnnxTypeSequence : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    IPTree& getChild(const std::string& key) override;

    std::shared_ptr<OnnxType> elemType;
};

// TypeProto: holds a tensor type or a sequence type.
class OnnxType : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    // "tensor_type" / "sequence_type": the held alternative when it is of that kind;
    // asking for the other kind throws std::bad_variant_access.
    IPTree& getChild(const std::string& key) override;

    std::variant<std::shared_ptr<OnnxTypeTensor>, std::shared_ptr<OnnxTypeSequence>> value;
};

// ValueInfoProto.
class OnnxValueInfo : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    IPTree& getChild(const std::string& key) override;
    std::string getString(const std::string& key, const std::string& defaultValue) override;

    std::string name;
    std::shared_ptr<OnnxType> type;
};

// NodeProto. Attributes are kept by name: a later attribute of the same name replaces
// an earlier one.
class OnnxNode : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    explicit OnnxNode(OnnxGraph* owner) : graph(owner) {}

    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;

    void forEach(const std::string& key, const Callback& callback) override;
    IPTree& getChild(const std::string& key) override;
    std::string getString(const std::string& key, const std::string& defaultValue) override;
    std::vector<std::string> getStringList(const std::string& key) override;

    // A subgraph for the graph-valued attribute of that name, listed in this node's
    // graph with the node's first output name (empty when it has none).
    std::shared_ptr<OnnxGraph> createSubgraph(const std::string& attributeName);

    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string name;
    std::string opType;
    std::map<std::string, std::shared_ptr<OnnxAttribute>> attributes;
    OnnxGraph* graph;  // not owned: the graph outlives its nodes
};

// GraphProto.
class OnnxGraph : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;
    void parse(std::istream& stream, uint64_t length) override;

    // Makes a subgraph owned by this graph for an If or Loop node.
    virtual std::shared_ptr<OnnxGraph> createSubgraph(const std::string& ownerOutput,
                                                      const std::string& attributeName);

    void forEach(const std::string& key, const Callback& callback) override;

    std::vector<std::shared_ptr<OnnxNode>> nodes;
    std::string name;
    std::vector<std::shared_ptr<OnnxTensor>> initializers;
    std::vector<std::shared_ptr<OnnxValueInfo>> inputs;
    std::vector<std::shared_ptr<OnnxValueInfo>> outputs;
    // Set for subgraphs: the first output of the owning node and the attribute name.
    std::string ownerOutput;
    std::string attributeName;
    std::vector<std::shared_ptr<OnnxGraph>> subgraphs;
};

// ModelProto.
class OnnxModel : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;

    void forEach(const std::string& key, const Callback& callback) override;
    IPTree& getChild(const std::string& key) override;

    int64_t irVersion = 0;
    std::shared_ptr<OnnxGraph> graph;
    // By domain, in byte order; a later opset of the same domain replaces an earlier one.
    std::map<std::string, std::shared_ptr<OnnxOpset>> opsets;
};

// Every tensor of the graph that may carry weight data: per node the tensor of its
// attribute "value", then the indices and values of its attribute "sparse_value";
// then the initializers; then the same for every subgraph.
std::vector<std::shared_ptr<OnnxTensor>> collectGraphTensors(const OnnxGraph& graph);

// The weights of the graph (subgraphs not included): per Constant node an entry for
// its "value" tensor and one for its "sparse_value" tensor, both named after the node's
// first output; then one entry per initializer, named after the tensor.
std::vector<std::shared_ptr<LayerWeights>> collectLayerWeights(const OnnxGraph& graph);

}  // namespace nodra::util::protobuf_model
