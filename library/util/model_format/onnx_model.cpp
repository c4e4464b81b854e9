/*
 * Parses, rewrites and answers queries on the ONNX message tree: model, graphs, nodes, value types
 * and opset imports. Fields arrive in onField by number, and nested messages become fresh children
 * that parse their own payload, so parsing an OnnxModel builds the whole tree. Owners are passed
 * down as raw pointers, graph to node and node to attribute, so that a subgraph found in an
 * attribute can be listed in the graph around it. The collect functions at the end walk the
 * finished tree and share its tensors with the caller.
 */
#include "util/model_format/onnx_model.h"

#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/model_format/onnx_attribute.h"
#include "util/model_format/onnx_tensor.h"
#include "util/shape.h"

namespace nodra::util::protobuf_model {

using exceptions::NodraBroken;
using ptree::IPTree;

namespace {

// Parses a fresh child of type T from the payload.
template <typename T, typename... Args>
std::shared_ptr<T> parseChild(std::istream& stream, uint64_t length, Args&&... args) {
    // Callers link the child after this returns, so a payload that fails to parse leaves no
    // half-read entry in the parent.
    auto child = std::make_shared<T>(std::forward<Args>(args)...);
    child->parse(stream, length);
    return child;
}

// Rewrites the payload through a fresh object of type T; the field keeps its key.
template <typename T, typename... Args>
uint64_t rewriteThrough(std::ostream& out, std::istream& in, uint64_t key, RewriteOptions options,
                        Args&&... args) {
    // The temporary lives for this one field. Its own rewriteField handles the fields nested in
    // it, which is how a rewrite reaches tensors deeper in the tree.
    T child(std::forward<Args>(args)...);
    child.rewrite(out, in, options);
    return key;
}

// A child that was never parsed answers the "Unknown key" failure.
template <typename T>
IPTree& treeOf(const std::shared_ptr<T>& child, const std::string& key) {
    if (!child) ptree::OnnxPTreeAdapterBase::failUnknownKey(key);
    return *child;
}

template <typename T>
void visitAll(const std::vector<std::shared_ptr<T>>& children, const IPTree::Callback& callback) {
    for (const auto& child : children) callback(*child);
}

// The result points into the node's map and is null when the attribute is missing; it stays valid
// as long as that entry does.
const std::shared_ptr<OnnxAttribute>* findAttribute(const OnnxNode& node, const char* name) {
    const auto found = node.attributes.find(name);
    return found == node.attributes.end() ? nullptr : &found->second;
}

// The result lists the tensors of this graph's nodes, then its initializers, then each subgraph in
// turn by the same rule. Node attributes are looked up by name without checking the op type.
void collectInto(const OnnxGraph& graph, std::vector<std::shared_ptr<OnnxTensor>>& tensors) {
    for (const auto& node : graph.nodes) {
        if (const auto* value = findAttribute(*node, "value"); value && (*value)->t) {
            tensors.push_back((*value)->t);
        }
        if (const auto* sparse = findAttribute(*node, "sparse_value");
            sparse && (*sparse)->sparseTensor) {
            const auto& tensor = (*sparse)->sparseTensor;
            if (tensor->indices) tensors.push_back(tensor->indices);
            if (tensor->values) tensors.push_back(tensor->values);
        }
    }
    tensors.insert(tensors.end(), graph.initializers.begin(), graph.initializers.end());
    // Subgraphs are reached through this list and not through the attributes that hold them, so a
    // graph left out of it would keep its tensors out of the result.
    for (const auto& subgraph : graph.subgraphs) collectInto(*subgraph, tensors);
}

// Each entry carries exactly one blob, so a node with both a dense and a sparse value produces two
// entries of the same name.
std::shared_ptr<LayerWeights> weightsOf(const std::string& name,
                                        std::shared_ptr<WeightBlob> blob) {
    auto entry = std::make_shared<LayerWeights>();
    entry->name = name;
    entry->kind = 1;
    entry->blobs.push_back(std::move(blob));
    return entry;
}

}  // namespace

// ---- OnnxOpset

void OnnxOpset::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) {
    // Field numbers without a case are ignored here and add no key; the messages below follow the
    // same rule.
    switch (fieldNumberOf(key)) {
    case 1:
        domain = readString(stream, length);
        addKey("domain");
        break;
    case 2:
        version = static_cast<int64_t>(value);
        addKey("version");
        break;
    default:
        break;
    }
}

std::string OnnxOpset::getString(const std::string& key, const std::string& defaultValue) {
    if (key == "domain" && !domain.empty()) return domain;
    return defaultValue;
}

int32_t OnnxOpset::getInt(const std::string& key, int32_t defaultValue) {
    // Zero and negative versions count as absent. Positive ones keep their low 32 bits, so 13
    // stays 13.
    if (key == "version" && version > 0) return static_cast<int32_t>(static_cast<uint32_t>(version));
    return defaultValue;
}

// ---- Type messages

void OnnxTypeTensorShapeDim::onField(std::istream& stream, uint64_t key, uint64_t length,
                                     uint64_t value) {
    // A dimension is either a number or a symbol, and the field read last decides. The symbol's
    // text is not kept; its key is the trace it leaves.
    switch (fieldNumberOf(key)) {
    case 1:
        dimValue = static_cast<int64_t>(value);
        hasValue = 1;
        addKey("dim_value");
        break;
    case 2:
        hasValue = 0;
        addKey("dim_param");
        break;
    default:
        break;
    }
}

int64_t OnnxTypeTensorShapeDim::getInt64(const std::string& key, int64_t defaultValue) {
    // A symbolic dimension gives the caller's default even if a number was read before it.
    if (key == "dim_value" && hasValue == 1) return dimValue;
    return defaultValue;
}

void OnnxTypeTensorShape::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    if (fieldNumberOf(key) != 1) return;
    // Refused while read: a shape of a million dims would cost a parsed object each.
    if (dims.size() >= nodra::core::kMaxShapeRank)
        nodra::core::checkModelDims(nullptr, dims.size() + 1, "Value shape");
    dims.push_back(parseChild<OnnxTypeTensorShapeDim>(stream, length));
    addKey("dim");
}

void OnnxTypeTensorShape::forEach(const std::string& key, const Callback& callback) {
    if (key != "dim") failParse();
    visitAll(dims, callback);
}

void OnnxTypeTensor::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) {
    switch (fieldNumberOf(key)) {
    case 1:
        // Protobuf writes a negative enum as a 64-bit varint, so taking the low 32 bits restores
        // it.
        elemType = static_cast<int32_t>(static_cast<uint32_t>(value));
        addKey("elem_type");
        break;
    case 2:
        shape = parseChild<OnnxTypeTensorShape>(stream, length);
        addKey("shape");
        break;
    default:
        break;
    }
}

IPTree& OnnxTypeTensor::getChild(const std::string& key) {
    if (key == "shape") return treeOf(shape, key);
    failUnknownKey(key);
}

uint32_t OnnxTypeTensor::getUInt(const std::string& key, uint32_t defaultValue) {
    if (key == "elem_type") return static_cast<uint32_t>(elemType);
    return defaultValue;
}

void OnnxTypeSequence::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    if (fieldNumberOf(key) != 1) return;
    // OnnxType and OnnxTypeSequence parse each other, so a sequence of sequences nests one level
    // per message.
    elemType = parseChild<OnnxType>(stream, length);
    addKey("elem_type");
}

IPTree& OnnxTypeSequence::getChild(const std::string& key) {
    if (key == "elem_type") return treeOf(elemType, key);
    failUnknownKey(key);
}

void OnnxType::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    // One variant member holds both kinds, so a later field of the other kind replaces the value
    // read earlier.
    switch (fieldNumberOf(key)) {
    case 1:
        value = parseChild<OnnxTypeTensor>(stream, length);
        addKey("tensor_type");
        break;
    case 4:
        value = parseChild<OnnxTypeSequence>(stream, length);
        addKey("sequence_type");
        break;
    default:
        break;
    }
}

IPTree& OnnxType::getChild(const std::string& key) {
    if (key == "tensor_type") {
        // Callers must ask for the kind that was parsed, because std::get throws
        // std::bad_variant_access when the variant holds another one.
        return treeOf(std::get<std::shared_ptr<OnnxTypeTensor>>(value), key);
    }
    if (key == "sequence_type") {
        return treeOf(std::get<std::shared_ptr<OnnxTypeSequence>>(value), key);
    }
    failUnknownKey(key);
}

void OnnxValueInfo::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    switch (fieldNumberOf(key)) {
    case 1:
        name = readString(stream, length);
        addKey("name");
        break;
    case 2:
        type = parseChild<OnnxType>(stream, length);
        addKey("type");
        break;
    default:
        break;
    }
}

IPTree& OnnxValueInfo::getChild(const std::string& key) {
    if (key == "type") return treeOf(type, key);
    failUnknownKey(key);
}

std::string OnnxValueInfo::getString(const std::string& key, const std::string& defaultValue) {
    if (key == "name" && !name.empty()) return name;
    return defaultValue;
}

// ---- OnnxNode

void OnnxNode::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    switch (fieldNumberOf(key)) {
    case 1:
        // An empty name is stored as well, so the inputs after it keep their positions.
        inputs.push_back(readString(stream, length));
        addKey("input");
        break;
    case 2:
        outputs.push_back(readString(stream, length));
        addKey("output");
        break;
    case 3:
        name = readString(stream, length);
        addKey("name");
        break;
    case 4:
        opType = readString(stream, length);
        addKey("op_type");
        break;
    case 5: {
        // The attribute gets this node as its owner because a subgraph in it is made through
        // createSubgraph while the attribute is still being parsed.
        auto attribute = parseChild<OnnxAttribute>(stream, length, this);
        const std::string attributeName = attribute->name;
        // Attributes are keyed by name, so a repeated name replaces the earlier attribute.
        attributes[attributeName] = std::move(attribute);
        addKey("attribute");
        break;
    }
    default:
        break;
    }
}

uint64_t OnnxNode::rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                                RewriteOptions options) {
    if (fieldNumberOf(key) == 5) return rewriteThrough<OnnxAttribute>(out, in, key, options, this);
    return ProtoBufSerializable::rewriteField(out, in, key, length, options);
}

void OnnxNode::forEach(const std::string& key, const Callback& callback) {
    // Other keys are skipped silently, unlike in OnnxGraph::forEach, which fails on them. The
    // visit follows the map's order, which may differ from the order in the message.
    if (key != "attribute") return;
    for (const auto& [attributeName, attribute] : attributes) callback(*attribute);
}

IPTree& OnnxNode::getChild(const std::string& key) {
    if (key == "attribute" && !attributes.empty()) return *attributes.begin()->second;
    failUnknownKey(key);
}

std::string OnnxNode::getString(const std::string& key, const std::string& defaultValue) {
    // A list asked for as a single string gives its first element, even an empty one, while an
    // empty name or op_type gives the default.
    if (key == "input" && !inputs.empty()) return inputs.front();
    if (key == "output" && !outputs.empty()) return outputs.front();
    if (key == "name" && !name.empty()) return name;
    if (key == "op_type" && !opType.empty()) return opType;
    return defaultValue;
}

std::vector<std::string> OnnxNode::getStringList(const std::string& key) {
    if (key == "input") return inputs;
    if (key == "output") return outputs;
    return {};
}

std::shared_ptr<OnnxGraph> OnnxNode::createSubgraph(const std::string& attributeName) {
    // This takes the outputs read so far. Serializers normally write fields in ascending number
    // order, so the outputs (2) come before the attributes (5).
    const std::string ownerOutput = outputs.empty() ? std::string() : outputs.front();
    if (graph) return graph->createSubgraph(ownerOutput, attributeName);
    // A node without a graph still gets a subgraph, but no graph lists it and the attribute is
    // left as its holder.
    auto subgraph = std::make_shared<OnnxGraph>();
    subgraph->ownerOutput = ownerOutput;
    subgraph->attributeName = attributeName;
    return subgraph;
}

// ---- OnnxGraph

// Refuses one more entry past the largest graph: every node costs kilobytes once
// parsed and built, so a small file of many tiny nodes could exhaust the host.
static void checkGraphEntryCount(size_t count, const char* what) {
    // The count is taken before adding, so exactly kMaxGraphNodes entries are accepted and the
    // next one is refused.
    if (count < kMaxGraphNodes) return;
    throw NodraBroken(concatMessage("The graph has more than ", kMaxGraphNodes, " ", what, "."));
}

void OnnxGraph::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    switch (fieldNumberOf(key)) {
    case 1:
        // The check precedes parsing, so a refused node is not built first. Each graph counts its
        // own nodes, and those of a subgraph do not add to the outer count.
        checkGraphEntryCount(nodes.size(), "nodes");
        nodes.push_back(parseChild<OnnxNode>(stream, length, this));
        addKey("node");
        break;
    case 2:
        name = readString(stream, length);
        addKey("name");
        break;
    case 5:
        checkGraphEntryCount(initializers.size(), "initializers");
        initializers.push_back(parseChild<OnnxTensor>(stream, length));
        addKey("initializer");
        break;
    case 11:
        inputs.push_back(parseChild<OnnxValueInfo>(stream, length));
        addKey("input");
        break;
    case 12:
        outputs.push_back(parseChild<OnnxValueInfo>(stream, length));
        addKey("output");
        break;
    default:
        break;
    }
}

uint64_t OnnxGraph::rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                                 RewriteOptions options) {
    // Nodes are opened because their attributes may hold tensors, and initializers because they
    // are tensors; other fields go to the base class.
    switch (fieldNumberOf(key)) {
    case 1: return rewriteThrough<OnnxNode>(out, in, key, options, this);
    case 5: return rewriteThrough<OnnxTensor>(out, in, key, options);
    default: return ProtoBufSerializable::rewriteField(out, in, key, length, options);
    }
}

void OnnxGraph::parse(std::istream& stream, uint64_t length) {
    ProtoBufSerializable::parse(stream, length);
}

std::shared_ptr<OnnxGraph> OnnxGraph::createSubgraph(const std::string& owner,
                                                     const std::string& attribute) {
    auto subgraph = std::make_shared<OnnxGraph>();
    subgraph->ownerOutput = owner;
    subgraph->attributeName = attribute;
    // The graph and the caller share ownership. Listing happens before the caller parses the
    // subgraph, and subgraphs nested in that one go to its own list.
    subgraphs.push_back(subgraph);
    return subgraph;
}

void OnnxGraph::forEach(const std::string& key, const Callback& callback) {
    if (key == "node") return visitAll(nodes, callback);
    if (key == "initializer") return visitAll(initializers, callback);
    if (key == "input") return visitAll(inputs, callback);
    if (key == "output") return visitAll(outputs, callback);
    failParse();
}

// ---- OnnxModel

void OnnxModel::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) {
    switch (fieldNumberOf(key)) {
    case 1:
        irVersion = static_cast<int64_t>(value);
        addKey("ir_version");
        break;
    case 7:
        graph = parseChild<OnnxGraph>(stream, length);
        addKey("graph");
        break;
    case 8: {
        auto opset = parseChild<OnnxOpset>(stream, length);
        const std::string domain = opset->domain;
        // There is one opset per domain: of two imports for the same domain the later one stands.
        opsets[domain] = std::move(opset);
        addKey("opset_import");
        break;
    }
    default:
        break;
    }
}

uint64_t OnnxModel::rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                                 RewriteOptions options) {
    if (fieldNumberOf(key) == 7) return rewriteThrough<OnnxGraph>(out, in, key, options);
    return ProtoBufSerializable::rewriteField(out, in, key, length, options);
}

void OnnxModel::forEach(const std::string& key, const Callback& callback) {
    if (key != "opset_import") failParse();
    for (const auto& [domain, opset] : opsets) callback(*opset);
}

IPTree& OnnxModel::getChild(const std::string& key) {
    // Gives the first opset in map order; forEach visits the rest. Without opsets the request ends
    // in failUnknownKey.
    if (key == "opset_import" && !opsets.empty()) return *opsets.begin()->second;
    if (key == "graph") return treeOf(graph, key);
    failUnknownKey(key);
}

// ---- Collections

std::vector<std::shared_ptr<OnnxTensor>> collectGraphTensors(const OnnxGraph& graph) {
    std::vector<std::shared_ptr<OnnxTensor>> tensors;
    collectInto(graph, tensors);
    return tensors;
}

// Covers this graph alone: subgraphs are not entered, and attribute values count just for Constant
// nodes. Unlike in collectInto, a sparse tensor goes in whole as one blob. A Constant node with
// first output "w" and a dense value gives one entry named "w".
std::vector<std::shared_ptr<LayerWeights>> collectLayerWeights(const OnnxGraph& graph) {
    std::vector<std::shared_ptr<LayerWeights>> weights;
    for (const auto& node : graph.nodes) {
        if (node->opType != "Constant") continue;
        const std::string name = node->outputs.empty() ? std::string() : node->outputs.front();
        if (const auto* value = findAttribute(*node, "value"); value && (*value)->t) {
            weights.push_back(weightsOf(name, (*value)->t));
        }
        if (const auto* sparse = findAttribute(*node, "sparse_value");
            sparse && (*sparse)->sparseTensor) {
            weights.push_back(weightsOf(name, (*sparse)->sparseTensor));
        }
    }
    // Initializers have no producing node, so the tensor's own name takes the place of the output
    // name.
    for (const auto& tensor : graph.initializers) weights.push_back(weightsOf(tensor->name, tensor));
    return weights;
}

}  // namespace nodra::util::protobuf_model
