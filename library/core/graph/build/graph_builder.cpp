#include "core/graph/build/graph_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/build/layer_dispatch.h"
#include "core/graph/cpu_weight_buffer.h"
#include "core/graph/graph_edit.h"
#include "core/graph/graph_error_context.h"
#include "core/graph/layer/constant_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/data_layer.h"
#include "core/graph/layer/loop_layer.h"
#include "core/tensor_op/sparse_to_dense.h"
#include "runtime/nodra_instance.h"
#include "util/blob_data_source.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/model_format/onnx_model.h"
#include "util/model_format/onnx_tensor.h"
#include "util/model_format/ptree_adapter.h"
#include "util/model_format/weight_readers.h"
#include "util/ptree.h"
#include "util/thread_pool.h"
#include "util/weight_blob.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraBroken;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportLayer;
using util::protobuf_model::BlobDataSource;
using util::protobuf_model::BlobDataSourceView;
using util::protobuf_model::LayerWeights;
using util::protobuf_model::OnnxGraph;
using util::protobuf_model::OnnxModel;
using util::protobuf_model::OnnxSparseTensor;
using util::protobuf_model::OnnxTensor;
using util::protobuf_model::WeightBlob;
using util::protobuf_model::WeightEncoding;
using util::ptree::IPTree;

namespace {

// An empty name leaves an optional operand out; a required one cannot be. The inputs
// of an operator of the standard domain that come before its first optional one are
// required: the first input (but for Loop's trip count, Scan's sequence lengths and
// Optional's value), or as many as listed here (every input of the listed
// element-wise and data-movement operators). The first output is required but for
// the recurrent layers, whose outputs are all optional. Other empty required
// operands are refused by their layer when it reads them.
void checkRequiredOperands(IPTree& node, const std::string& opType) {
    const std::string domain = node.getString("domain", "");
    if (!domain.empty() && domain != "ai.onnx") return;
    // clang-format off
    static const std::unordered_set<std::string> kEveryInputRequired = {
        "Add", "And", "BitShift", "Concat", "Div", "Equal", "Expand", "Gather",
        "GatherElements", "GatherND", "Greater", "GreaterOrEqual", "Less", "LessOrEqual",
        "MatMul", "Mod", "Mul", "Or", "Pow", "PRelu", "Reshape", "ScatterElements",
        "ScatterND", "Sub", "Tile", "Where", "Xor"};
    static const std::unordered_map<std::string, size_t> kRequiredInputs = {
        {"BatchNormalization", 5}, {"Conv", 2}, {"ConvTranspose", 2}, {"Gemm", 2}, {"GRU", 3},
        {"LSTM", 3}, {"Loop", 0}, {"Optional", 0}, {"Pad", 2}, {"Range", 3}, {"RNN", 3},
        {"Scan", 0}, {"Slice", 3}, {"TopK", 2}};
    // clang-format on
    size_t required = 1;
    if (kEveryInputRequired.count(opType) != 0) {
        required = std::numeric_limits<size_t>::max();
    } else if (const auto listed = kRequiredInputs.find(opType); listed != kRequiredInputs.end()) {
        required = listed->second;
    }
    const std::vector<std::string> inputs = node.getStringList("input");
    const std::vector<std::string> outputs = node.getStringList("output");
    auto fail = [&](const char* kind, size_t index) {
        throw NodraBroken(concatMessage("Node \"", node.getString("name", ""), "\" (", opType,
                                        ") leaves out its ", kind, " ", index,
                                        " (an empty name), which the operator requires."));
    };
    for (size_t i = 0; i < inputs.size() && i < required; ++i) {
        if (inputs[i].empty()) fail("input", i);
    }
    const bool recurrent = opType == "LSTM" || opType == "GRU" || opType == "RNN";
    if (!outputs.empty() && outputs[0].empty() && !recurrent) fail("output", 0);
}

}  // namespace

// One node of the model: a layer builder or a data-blob builder, with the blob names
// it is wired to (after in-place writers have been given names of their own).
struct GraphBuilder::Entry {
    std::shared_ptr<LayerBuilder> layer;
    std::shared_ptr<DataBlobBuilder> data;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    // How many of the builder's input names `inputs` took; a sub-graph holder appends
    // more when it builds its sub-graphs.
    size_t builderInputCount = 0;
    // Set once the layer is made and wired; its builder is released then.
    bool wired = false;
};

struct GraphBuilder::BuildState {
    graph::BlobMap blobs;
    graph::BlobMap outerScope;
    graph::LayerManager layers;
    std::weak_ptr<NodraInstance> instance;
    // Blobs described as constants, and those of them holding a sparse tensor.
    std::set<std::string> constantNames;
    std::set<std::string> sparseNames;
    // Blobs that hold a value at the current point of the model: graph inputs,
    // constants and the outputs of the layers wired so far. A sub-graph may read only
    // these from this graph.
    std::unordered_set<std::string> defined;

    std::shared_ptr<Blob> blob(const std::string& name) {
        auto found = blobs.find(name);
        if (found != blobs.end()) return found->second;
        auto created = std::make_shared<Blob>(name, instance);
        created->setDatatype(util::kDatatypeFloat32);
        blobs.emplace(name, created);
        return created;
    }
};

namespace {

// How deeply the sub-graph builders being constructed on this thread are nested: a
// sub-graph builder reads its graph, whose If and Loop nodes construct theirs.
thread_local int32_t tSubgraphReadDepth = 0;

class SubgraphReadDepthGuard {
public:
    SubgraphReadDepthGuard() {
        if (tSubgraphReadDepth >= GraphBuilder::kMaxSubgraphDepth) {
            throw NodraLayerInitializeFailed(concatMessage("Sub-graphs are nested deeper than ",
                                                           GraphBuilder::kMaxSubgraphDepth, "."));
        }
        ++tSubgraphReadDepth;
    }
    ~SubgraphReadDepthGuard() { --tSubgraphReadDepth; }
    SubgraphReadDepthGuard(const SubgraphReadDepthGuard&) = delete;
    SubgraphReadDepthGuard& operator=(const SubgraphReadDepthGuard&) = delete;
};

// The version of the first "opset_import" entry in domain order; 0 without one.
int32_t readOpset(IPTree& model) {
    if (model.count("opset_import") == 0) return 0;
    bool found = false;
    std::string domain;
    int32_t version = 0;
    model.forEach("opset_import", [&](IPTree& opset) {
        const std::string d = opset.getString("domain", "");
        // A later entry of the same domain replaces an earlier one.
        if (!found || d <= domain) {
            found = true;
            domain = d;
            version = opset.getInt("version", 0);
        }
    });
    return version;
}

void forEachCaffeLayer(IPTree& net, const IPTree::Callback& fn) {
    if (auto* adapter = dynamic_cast<util::ptree::BoostPTreeAdapter*>(&net)) {
        // "layer" and old-format "layers" blocks, in file order.
        for (const auto& child : adapter->node()) {
            if (child.first != "layer" && child.first != "layers") continue;
            util::ptree::BoostPTreeAdapter layer(child.second);
            fn(layer);
        }
        return;
    }
    net.forEach("layer", fn);
    net.forEach("layers", fn);
}

// The element count of a settled shape; 0 for an unsettled one (nothing to bind).
uint64_t settledCount(const Shape& shape) {
    return shape.isUnsettled() ? 0 : shape.elementCount();
}

// The window of a dense weight, checked to hold `count` elements.
std::shared_ptr<BlobDataSourceView> checkedWindow(std::shared_ptr<BlobDataSourceView> window,
                                                  const std::string& name, uint64_t count,
                                                  WeightEncoding encoding, int32_t type) {
    if (!window) throw NodraBroken(concatMessage("Tensor \"", name, "\" has no data."));
    if (count > util::protobuf_model::maxElementsInWindow(window->length, encoding, type)) {
        throw NodraBroken("Weight data is shorter than its shape.");
    }
    return window;
}

// Writes `count` float32 values into the blob's host data (its shape as set).
void writeValues(Blob& blob, const float* values, uint64_t count) {
    auto tensor = blob.getTensorForWrite(util::kDatatypeFloat32);
    const uint64_t capacity = settledCount(blob.getShape());
    const uint64_t n = std::min(count, capacity);
    if (n != 0) std::memcpy(tensor->getMutableData(), values, n * sizeof(float));
    blob.finishUpdate();
}

// A sparse constant: zeros with each value at its index.
void fillSparse(Blob& blob, OnnxSparseTensor& sparse) {
    if (!sparse.values || !sparse.indices) throw NodraBroken("Sparse tensor has no values.");
    if (blob.getShape().isUnsettled()) return;  // nothing to fill yet
    OnnxTensor& values = *sparse.values;
    OnnxTensor& indices = *sparse.indices;
    const std::string& name = blob.getName();

    // Counts are checked against the data before anything is allocated for them.
    const uint64_t valueCount = settledCount(values.getShape());
    if (valueCount == 0) {
        // No value: all zeros.
        const std::vector<float> zeros(settledCount(blob.getShape()), 0.0f);
        writeValues(blob, zeros.data(), zeros.size());
        return;
    }
    if (valueCount > std::numeric_limits<uint32_t>::max()) {
        throw NodraBroken("Weight data is shorter than its shape.");
    }
    auto valueWindow = checkedWindow(values.dataView, name, valueCount, values.getEncoding(),
                                     values.getDataType());
    const Shape indexShape = indices.getShape();
    const uint64_t indexCount = settledCount(indexShape);
    std::shared_ptr<BlobDataSourceView> indexWindow;
    if (indexCount != 0) {
        indexWindow = checkedWindow(indices.dataView, name, indexCount, indices.getEncoding(),
                                    indices.getDataType());
    }

    std::vector<float> valueData(valueCount);
    util::protobuf_model::readAllElements(valueData.data(), valueCount, valueWindow,
                                         values.getEncoding(), values.getDataType());
    std::vector<uint32_t> indexData(indexCount);
    if (indexCount != 0) {
        const auto& window = indexWindow;
        std::vector<int64_t> wide(indexCount);
        switch (indices.getDataType()) {
        case util::kDatatypeInt64:
        case util::kDatatypeUint32:
        case util::kDatatypeUint64:
            util::protobuf_model::readAllElements(wide.data(), indexCount, window,
                                                 indices.getEncoding(), indices.getDataType());
            break;
        default: {
            std::vector<int32_t> narrow(indexCount);
            util::protobuf_model::readAllElements(narrow.data(), indexCount, window,
                                                 indices.getEncoding(), indices.getDataType());
            std::copy(narrow.begin(), narrow.end(), wide.begin());
            break;
        }
        }
        for (uint64_t i = 0; i < indexCount; ++i) {
            // Out-of-range positions are refused below; here only what fits 32 bits.
            if (wide[i] < 0 || wide[i] > std::numeric_limits<uint32_t>::max()) {
                throw NodraBroken(concatMessage("Sparse index out of range in \"", name, "\"."));
            }
            indexData[i] = static_cast<uint32_t>(wide[i]);
        }
    }

    auto destination = blob.getTensorForWrite(util::kDatatypeFloat32);
    const core::ConstTensor valueTensor(valueData.data(),
                                             Shape(static_cast<uint32_t>(valueCount)),
                                             util::kDatatypeFloat32, kernelContextOf(blob.getInstance()));
    const core::ConstTensor indexTensor(indexData.data(), indexShape,
                                             util::kDatatypeUint32, kernelContextOf(blob.getInstance()));
    tensor_op::sparseToDense(*destination, valueTensor, indexTensor);
    blob.finishUpdate();
}

// Every weight of a transient source is converted now, in parallel on the pool.
void convertTransientWeights(const graph::BlobMap& blobs,
                             const std::shared_ptr<NodraInstance>& instance) {
    std::vector<blob::CpuWeightBuffer*> pending;
    for (const auto& [name, blob] : blobs) {
        auto* weights =
            dynamic_cast<blob::CpuWeightBuffer*>(blob->getCpuView().getReadonlyBuffer().get());
        if (weights != nullptr && weights->isTransient()) pending.push_back(weights);
    }
    forEachIndexOnPool(instance, pending.size(),
                       [&pending](size_t i) { pending[i]->convertIfNeeded(); });
}

// Output element types of every layer, a layer's sub-graphs before the layer.
void applyDatatypes(Graph& graph);

void applyLayerDatatypes(LayerBase& layer) {
    // A Loop body may leave its carried values untyped: they take the initial values'.
    if (auto* loop = dynamic_cast<LoopLayer*>(&layer)) loop->adoptCarriedDatatypes();
    if (layer.hasSubgraphs()) {
        for (Graph* subgraph : layer.getSubgraphs()) {
            if (subgraph != nullptr) applyDatatypes(*subgraph);
        }
    }
    const DatatypeList types = withLayerContext(layer, [&layer] {
        return layer.inferOutputDatatypes();
    });
    BlobList& outputs = layer.getOutputs();
    const size_t n = std::min(types.size(), outputs.size());
    for (size_t i = 0; i < n; ++i) {
        if (outputs[i]) outputs[i]->setDatatype(types[i]);
    }
}

void applyDatatypes(Graph& graph) {
    graph::LayerManager& layers = graph.getLayerManager();
    std::unordered_set<const LayerBase*> done;
    for (const std::shared_ptr<LayerBase>& layer : layers.layers()) {
        applyLayerDatatypes(*layer);
        done.insert(layer.get());
    }
    // Layers that the order leaves out still get their types.
    for (const auto& [name, layer] : layers.layersByName()) {
        if (done.insert(layer.get()).second) applyLayerDatatypes(*layer);
    }
}

}  // namespace

// ---- construction

GraphBuilder::GraphBuilder(std::unique_ptr<IPTree> model)
    : model_(std::move(model)), fusionRunner_(&runLayerFusion) {
    if (!model_) throw NodraInternalLogicError("GraphBuilder needs a model.");
    if (model_->count("ir_version") > 0 || dynamic_cast<OnnxModel*>(model_.get()) != nullptr) {
        kind_ = kKindOnnx;
        opset_ = readOpset(*model_);
        if (model_->count("graph") == 0) throw NodraBroken("Invalid ONNX Model format");
        IPTree& graph = model_->getChild("graph");
        readOnnxGraph(graph);
        // A binary model carries its weights.
        if (auto* onnxGraph = dynamic_cast<OnnxGraph*>(&graph)) {
            onnxWeights_ = util::protobuf_model::collectLayerWeights(*onnxGraph);
        }
    } else {
        kind_ = kKindCaffe;
        readCaffeNet(*model_);
    }
    resolveConnections();
    // The builders have copied what they need (names, attributes, shapes) and the
    // weights share their tensors, so the parsed messages go now rather than living
    // through the build beside the graph: for a large graph they are a good part of
    // the memory an open takes. Sub-graph holders read their graph attribute when the
    // graph is built and keep the tree.
    const bool treeStillRead =
        std::any_of(entries_.begin(), entries_.end(), [](const std::unique_ptr<Entry>& entry) {
            return dynamic_cast<SubgraphHolderLayerBuilder*>(entry->layer.get()) != nullptr;
        });
    if (!treeStillRead) model_.reset();
}

GraphBuilder::GraphBuilder(IPTree& attribute, int32_t opset)
    : kind_(kKindOnnx), opset_(opset), fusionRunner_(&runLayerFusion), subgraphForm_(true) {
    // The nested builders are made while this one reads its graph.
    SubgraphReadDepthGuard depth;
    if (attribute.count("g") == 0) throw NodraBroken("Invalid ONNX Model format");
    IPTree& graph = attribute.getChild("g");
    readOnnxGraph(graph);
    if (auto* onnxGraph = dynamic_cast<OnnxGraph*>(&graph)) {
        onnxWeights_ = util::protobuf_model::collectLayerWeights(*onnxGraph);
    }
    resolveConnections();
}

GraphBuilder::~GraphBuilder() = default;

void GraphBuilder::readOnnxGraph(IPTree& graph) {
    std::vector<std::string> inputNames;
    graph.forEach("input", [&inputNames](IPTree& input) {
        inputNames.push_back(input.getString("name", ""));
    });
    const std::set<std::string> inputSet(inputNames.begin(), inputNames.end());

    // Initializers first (an initializer also listed as an input is that input).
    std::vector<std::shared_ptr<DataBlobBuilder>> initializers;
    graph.forEach("initializer", [&](IPTree& tensor) {
        const bool isInput = inputSet.count(tensor.getString("name", "")) != 0;
        initializers.push_back(
            std::make_shared<ConstantLayer::OnnxBuilder>(tensor, opset_, true, isInput));
    });
    std::vector<bool> placed(initializers.size(), false);
    // The initializers of each name in model order, and how many of them inputs took
    // (always the first ones): an input finds its initializer without a search of all.
    std::unordered_map<std::string, std::pair<std::vector<size_t>, size_t>> byName;
    for (size_t i = 0; i < initializers.size(); ++i) {
        byName[initializers[i]->name].first.push_back(i);
    }
    auto takeInitializer = [&](const std::string& name) -> std::shared_ptr<DataBlobBuilder> {
        auto found = byName.find(name);
        if (found == byName.end()) return nullptr;
        auto& [indices, taken] = found->second;
        if (taken == indices.size()) return nullptr;
        const size_t i = indices[taken++];
        placed[i] = true;
        return initializers[i];
    };

    // Graph inputs in model order, then the initializers that are no input.
    graph.forEach("input", [&](IPTree& input) {
        auto entry = std::make_unique<Entry>();
        entry->data = takeInitializer(input.getString("name", ""));
        if (!entry->data) {
            entry->data = std::make_shared<DataLayer::OnnxBuilder>(input, subgraphForm_);
        }
        entries_.push_back(std::move(entry));
    });
    for (size_t i = 0; i < initializers.size(); ++i) {
        if (placed[i]) continue;
        auto entry = std::make_unique<Entry>();
        entry->data = initializers[i];
        entries_.push_back(std::move(entry));
    }

    // Where several nodes are of op types no builder takes, the refusal names them all
    // (so that one open lists what the model needs); the first one's message stays
    // first.
    std::string firstUnsupported;
    std::string unsupportedNodes;
    size_t unsupportedCount = 0;
    graph.forEach("node", [&](IPTree& node) {
        auto entry = std::make_unique<Entry>();
        const std::string opType = node.getString("op_type", "");
        if (opType == "Constant") {
            entry->data = std::make_shared<ConstantLayer::OnnxBuilder>(node, opset_, false, false);
        } else {
            checkRequiredOperands(node, opType);
            try {
                entry->layer = createOnnxLayerBuilder(node, opType, opset_);
            } catch (const NodraUnsupportLayer& error) {
                if (unsupportedCount++ == 0) firstUnsupported = error.message();
                unsupportedNodes +=
                    "\n  " + opType + " (node \"" + node.getString("name", "") + "\")";
                return;
            }
        }
        entries_.push_back(std::move(entry));
    });
    if (unsupportedCount == 1) throw NodraUnsupportLayer(firstUnsupported);
    if (unsupportedCount > 1) {
        throw NodraUnsupportLayer(firstUnsupported +
                                  "\nUnsupported nodes of the model:" + unsupportedNodes);
    }

    graph.forEach("output", [this](IPTree& output) {
        onnxOutputs_.push_back(output.getString("name", ""));
    });
}

void GraphBuilder::readCaffeNet(IPTree& net) {
    if (net.count("input") > 0) {
        auto entry = std::make_unique<Entry>();
        entry->data = std::make_shared<DataLayer::OldInputCaffeBuilder>(net);
        entries_.push_back(std::move(entry));
    }
    forEachCaffeLayer(net, [this](IPTree& layer) {
        CaffeNodeBuilder made = createCaffeLayerBuilder(layer);
        auto entry = std::make_unique<Entry>();
        entry->layer = std::move(made.layer);
        entry->data = std::move(made.data);
        if (!entry->layer && !entry->data) {
            throw NodraInternalLogicError("Layer builder dispatch made no builder.");
        }
        entries_.push_back(std::move(entry));
    });
}

// A Caffe network runs its layers in the order written, so a layer may not read a blob
// that only a later layer writes; a network without a layer computes nothing. Both are
// refused while the network is built instead of failing every prediction. (A blob no
// layer writes at all is refused where the layer is wired.)
void GraphBuilder::checkCaffeOrder() const {
    std::unordered_set<std::string> written;
    std::unordered_set<std::string> writtenLater;
    bool anyLayer = false;
    for (const std::unique_ptr<Entry>& entry : entries_) {
        anyLayer = anyLayer || entry->layer != nullptr;
        writtenLater.insert(entry->outputs.begin(), entry->outputs.end());
    }
    if (!anyLayer) throw NodraBroken("The network has no layers.");
    for (const std::unique_ptr<Entry>& entry : entries_) {
        for (const std::string& name : entry->inputs) {
            if (!name.empty() && written.count(name) == 0 && writtenLater.count(name) != 0) {
                throw NodraBroken(concatMessage("Layer \"", entry->layer->getName(),
                                                "\" reads blob \"", name,
                                                "\", which only a later layer writes."));
            }
        }
        written.insert(entry->outputs.begin(), entry->outputs.end());
    }
}

// Gives every writer of a blob name but one a fresh name, so that each blob has one
// producer: the name stays with a graph input or constant that writes it, else with
// its last writer (an in-place chain ends in the name the host sees). Readers read the
// version current at their place in the model.
void GraphBuilder::resolveConnections() {
    std::unordered_set<std::string> used;
    std::unordered_map<std::string, std::vector<size_t>> writers;
    std::unordered_map<std::string, size_t> dataWriter;
    auto written = [this](size_t i) -> std::vector<std::string> {
        const Entry& entry = *entries_[i];
        if (entry.data) return {entry.data->name};
        if (entry.layer->isInplace()) return entry.layer->getInplaceNames();
        std::vector<std::string> names;
        for (const std::string& name : entry.layer->getOutputs()) {
            if (!name.empty()) names.push_back(name);
        }
        return names;
    };
    for (size_t i = 0; i < entries_.size(); ++i) {
        for (const std::string& name : written(i)) {
            writers[name].push_back(i);
            used.insert(name);
            if (entries_[i]->data) dataWriter.emplace(name, i);
        }
        if (entries_[i]->layer) {
            for (const std::string& name : entries_[i]->layer->getInputs()) used.insert(name);
        }
    }

    std::unordered_map<std::string, uint32_t> counters;
    auto fresh = [&](const std::string& name) {
        for (;;) {
            std::string candidate = concatMessage(name, "#", ++counters[name]);
            if (used.insert(candidate).second) return candidate;
        }
    };
    auto nameFor = [&](const std::string& name, size_t i) {
        auto data = dataWriter.find(name);
        const size_t holder = data != dataWriter.end() ? data->second : writers[name].back();
        return holder == i ? name : fresh(name);
    };

    std::unordered_map<std::string, std::string> current;
    auto read = [&current](const std::string& name) {
        auto found = current.find(name);
        return found == current.end() ? name : found->second;
    };
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = *entries_[i];
        if (entry.data) {
            const std::string name = nameFor(entry.data->name, i);
            current[entry.data->name] = name;
            entry.outputs = {name};
            continue;
        }
        LayerBuilder& builder = *entry.layer;
        if (builder.isInplace()) {
            const std::vector<std::string> names = builder.getInplaceNames();
            std::vector<std::string> inputs;
            std::vector<std::string> outputs;
            for (const std::string& name : names) inputs.push_back(read(name));
            for (const std::string& name : names) {
                outputs.push_back(nameFor(name, i));
                current[name] = outputs.back();
            }
            if (names.size() == 1) {
                // An ordinary builder from now on: reads the current version, writes
                // the new one.
                LayerBuilder::replaceConnections(builder, inputs.front(), outputs.front());
                entry.builderInputCount = builder.getInputs().size();
            }
            entry.inputs = std::move(inputs);
            entry.outputs = std::move(outputs);
            continue;
        }
        for (const std::string& name : builder.getInputs()) {
            entry.inputs.push_back(name.empty() ? name : read(name));
        }
        entry.builderInputCount = builder.getInputs().size();
        for (const std::string& name : builder.getOutputs()) {
            if (name.empty()) {
                entry.outputs.push_back(name);
                continue;
            }
            entry.outputs.push_back(nameFor(name, i));
            current[name] = entry.outputs.back();
        }
    }
}

// ---- weights

void GraphBuilder::setOnnxWeights(std::unique_ptr<IPTree> weightModel) {
    auto* model = dynamic_cast<OnnxModel*>(weightModel.get());
    if (model == nullptr || !model->graph) throw NodraBroken("Invalid ONNX Model format");
    // The entries share their tensors with the model, which may go now.
    onnxWeights_ = util::protobuf_model::collectLayerWeights(*model->graph);
}

void GraphBuilder::setCaffeWeights(const std::vector<std::shared_ptr<LayerWeights>>& layers,
                                   std::shared_ptr<BlobDataSource> source) {
    caffeWeights_ = layers;
    caffeSource_ = std::move(source);
}

void GraphBuilder::addDataBlob(BuildState& state, const DataBlobBuilder& builder,
                               const std::string& name, bool subgraph) const {
    if (!builder.isInput && !builder.isConstant) {
        throw NodraLayerInitializeFailed(
            "Invalid DataBlobBuilder has been passed. (blob name: " + name + ")");
    }
    if (builder.isSequence && !subgraph) {
        throw NodraLayerInitializeFailed(
            "Sequences cannot be used for graph input or output except in subgraphs (blob "
            "name: " + name + ")");
    }
    std::shared_ptr<Blob> blob = state.blob(name);
    state.defined.insert(name);
    blob->setDatatype(builder.datatype);
    if (builder.isSequence) {
        blob->makeSequence();
    } else {
        blob->setShape(builder.shape);
    }
    if (builder.isInput) blob->getFlags().graphInput = 1;
    if (builder.isConstant) {
        // Model data: kept through folding until the graph may drop it for good.
        blob->getFlags().initializer = 1;
        state.constantNames.insert(name);
        if (auto* constant = dynamic_cast<const ConstantLayer::OnnxBuilder*>(&builder);
            constant != nullptr && constant->sparse) {
            state.sparseNames.insert(name);
        }
    }
    if (!builder.data.empty()) {
        writeValues(*blob, builder.data.data(), builder.data.size());
        blob->setConstant(true);
    }
}

void GraphBuilder::bindOnnxWeights(BuildState& state) const {
    for (const std::shared_ptr<LayerWeights>& weights : onnxWeights_) {
        auto found = state.blobs.find(weights->name);
        if (found == state.blobs.end()) continue;  // a weight no node of this graph uses
        if (state.constantNames.count(weights->name) == 0) {
            throw NodraInternalLogicError("Cannot set data to non initializer blob.");
        }
        Blob& blob = *found->second;
        const bool sparseBlob = state.sparseNames.count(weights->name) != 0;
        for (const std::shared_ptr<WeightBlob>& weight : weights->blobs) {
            if (!weight || weight->isSparse() != sparseBlob) continue;
            if (weight->getDataType() != blob.getDatatype()) {
                throw NodraBroken(concatMessage("Weight data type does not match its blob: ",
                                                weights->name));
            }
            if (sparseBlob) {
                fillSparse(blob, dynamic_cast<OnnxSparseTensor&>(*weight));
                continue;
            }
            const uint64_t count = settledCount(blob.getShape());
            if (count == 0) {
                // A tensor of settled shape with an axis of 0 holds no data and is
                // complete as it is; an unsettled one waits for its shape.
                if (!blob.getShape().isUnsettled()) blob.finishUpdate();
                continue;
            }
            auto* tensor = dynamic_cast<OnnxTensor*>(weight.get());
            auto window = checkedWindow(tensor != nullptr ? tensor->dataView : nullptr,
                                        weights->name, count, weight->getEncoding(),
                                        weight->getDataType());
            blob.setWeightData(std::move(window), static_cast<int32_t>(weight->getEncoding()));
            blob.finishUpdate();
        }
    }
}

void GraphBuilder::bindCaffeWeights(BuildState& state) const {
    std::unordered_map<std::string, const LayerWeights*> byName;
    for (const std::shared_ptr<LayerWeights>& weights : caffeWeights_) {
        if (weights) byName.emplace(weights->name, weights.get());  // the first of a name
    }
    for (const std::unique_ptr<Entry>& entry : entries_) {
        if (!entry->layer) continue;
        auto found = byName.find(entry->layer->getName());
        // Refused at the open: the layer would only fail once the network runs.
        const size_t given = found == byName.end() ? 0 : found->second->blobs.size();
        if (given < entry->layer->requiredWeightCount()) {
            throw NodraInvalidLayer(concatMessage(
                "Layer '", entry->layer->getName(), "' has no weights in the weight file (",
                entry->layer->requiredWeightCount(), " needed, ", given, " given)."));
        }
        if (found == byName.end()) continue;
        const LayerWeights& weights = *found->second;
        for (size_t j = 0; j < weights.blobs.size(); ++j) {
            const std::shared_ptr<WeightBlob>& weight = weights.blobs[j];
            if (!weight) continue;
            const std::string name = concatMessage(weights.name, "#w", j);
            std::shared_ptr<Blob> blob = state.blob(name);
            blob->setDatatype(weight->getDataType());
            blob->setShape(weight->getShape());
            blob->getFlags().initializer = 1;
            state.constantNames.insert(name);
            entry->inputs.push_back(name);
            const uint64_t count = settledCount(blob->getShape());
            if (count == 0) continue;
            if (!caffeSource_) {
                throw NodraBroken(concatMessage("Tensor \"", name, "\" has no data."));
            }
            const auto region = weight->getDataRegion();
            auto window = checkedWindow(caffeSource_->createView(region.offset, region.length),
                                        name, count, weight->getEncoding(),
                                        weight->getDataType());
            blob->setWeightData(std::move(window), static_cast<int32_t>(weight->getEncoding()));
            blob->finishUpdate();
        }
    }
}

// ---- wiring

std::shared_ptr<Blob> GraphBuilder::resolveInput(BuildState& state, const std::string& name,
                                                 const ScopeList& scopes) const {
    auto own = state.blobs.find(name);
    if (own != state.blobs.end()) return own->second;
    auto outer = state.outerScope.find(name);
    if (outer != state.outerScope.end()) return outer->second;
    for (const graph::BlobMap* scope : scopes) {
        if (scope == nullptr) continue;
        auto found = scope->find(name);
        if (found != scope->end()) {
            state.outerScope.emplace(name, found->second);
            return found->second;
        }
    }
    return nullptr;
}

void GraphBuilder::wireLayer(BuildState& state, Entry& entry, const ScopeList& scopes,
                             const std::shared_ptr<NodraInstance>& instance) const {
    LayerBuilder& builder = *entry.layer;
    if (auto* holder = dynamic_cast<SubgraphHolderLayerBuilder*>(&builder)) {
        ScopeList inner;
        inner.reserve(scopes.size() + 1);
        inner.push_back(&state.blobs);
        inner.insert(inner.end(), scopes.begin(), scopes.end());
        holder->buildSubgraphs(inner, instance);
        // The enclosing blobs the sub-graphs read, appended by the holder. A blob of
        // this graph must have its value before the holder runs: one that a later
        // layer (or the holder itself) produces would make the holder depend on its
        // own result.
        const std::vector<std::string>& names = builder.getInputs();
        for (size_t i = entry.builderInputCount; i < names.size(); ++i) {
            if (state.blobs.count(names[i]) != 0 && state.defined.count(names[i]) == 0) {
                throw NodraLayerInitializeFailed(
                    concatMessage("Sub-graph of '", builder.getName(), "' reads '", names[i],
                                  "' before the enclosing graph produces it."));
            }
            entry.inputs.push_back(names[i]);
        }
        entry.builderInputCount = names.size();
    }

    std::shared_ptr<LayerBase> layer = builder.build(instance);
    if (!layer) throw NodraInternalLogicError("Layer builder made no layer.");
    if (state.layers.hasLayer(layer->getName())) {
        throw NodraBroken("Duplicate layer name: " + layer->getName());
    }
    graphRegisterLayer(state.layers, layer);
    state.layers.layers().push_back(layer);

    if (layer->getInputs().size() < entry.inputs.size()) {
        layer->getInputs().resize(entry.inputs.size());
    }
    for (size_t i = 0; i < entry.inputs.size(); ++i) {
        const std::string& name = entry.inputs[i];
        if (name.empty()) continue;  // an absent optional input
        std::shared_ptr<Blob> blob = resolveInput(state, name, scopes);
        if (!blob) throw NodraBroken("Layer input is not produced: " + name);
        graphAttachInput(state.layers, layer, blob, i);
    }
    if (layer->getOutputs().size() < entry.outputs.size()) {
        layer->getOutputs().resize(entry.outputs.size());
    }
    for (size_t i = 0; i < entry.outputs.size(); ++i) {
        if (entry.outputs[i].empty()) continue;
        graphAttachOutput(state.layers, layer, state.blob(entry.outputs[i]), i);
    }
}

// ---- build

std::unique_ptr<Graph> GraphBuilder::build(const std::shared_ptr<NodraInstance>& instance,
                                           const ScopeList& scopes,
                                           const std::shared_ptr<GraphParameter>& parameter) {
    if (!parameter) throw NodraInternalLogicError("GraphBuilder needs a graph parameter.");
    if (scopes.size() > static_cast<size_t>(kMaxSubgraphDepth)) {
        throw NodraLayerInitializeFailed(
            concatMessage("Sub-graphs are nested deeper than ", kMaxSubgraphDepth, "."));
    }
    // The layer builders hand their parsed state to the layers they make.
    if (built_) throw util::exceptions::NodraInvalidState("The graph has already been built.");
    built_ = true;
    if (kind_ == kKindCaffe) checkCaffeOrder();
    BuildState state;
    state.instance = instance;
    const bool subgraph = parameter->subgraph != 0;

    // Blob takeover in place needs an accelerator that allows it, or none.
    bool inPlaceOrder = parameter->reuseInPlace != 0;
    if (inPlaceOrder && instance) {
        std::shared_ptr<dnn::DnnAcceleratorModule> module =
            instance->getAcceleratorWrapper().lock();
        if (module) inPlaceOrder = module->queryCapability();
    }
    parameter->inPlaceOrder = inPlaceOrder ? 1 : 0;

    // Blobs: graph inputs and constants, then every layer output.
    BlobList inputs;
    for (const std::unique_ptr<Entry>& entry : entries_) {
        if (!entry->data) continue;
        const std::string& name = entry->outputs.front();
        addDataBlob(state, *entry->data, name, subgraph);
        if (entry->data->isInput) inputs.push_back(state.blobs.at(name));
    }
    for (const std::unique_ptr<Entry>& entry : entries_) {
        if (!entry->layer) continue;
        for (const std::string& name : entry->outputs) {
            if (!name.empty()) state.blob(name);
        }
    }

    // Weights, then the constants are final.
    if (kind_ == kKindOnnx) {
        bindOnnxWeights(state);
    } else {
        bindCaffeWeights(state);
    }
    // Packed before the first reshape, so that folding and fusion read the mapping.
    if (parameter->mapWeightsThroughCache != 0 && !subgraph && weightCacheAllowed_) {
        lastWeightCache_ = packWeightsThroughCache(state.blobs, instance);
    }
    for (const std::string& name : state.constantNames) state.blobs.at(name)->setConstant(true);
    convertTransientWeights(state.blobs, instance);

    // Layers, in model order.
    for (const std::unique_ptr<Entry>& entry : entries_) {
        if (!entry->layer) continue;
        wireLayer(state, *entry, scopes, instance);
        for (const std::string& name : entry->outputs) state.defined.insert(name);
        // The layer holds what its builder parsed: the builder goes now rather than
        // at the end, while the layers and blobs of the rest of the graph are made.
        entry->layer.reset();
        entry->wired = true;
        if (kind_ == kKindOnnx) {
            // Only the Caffe graph outputs are found from the wiring names later.
            std::vector<std::string>().swap(entry->inputs);
            std::vector<std::string>().swap(entry->outputs);
        }
    }

    // Graph outputs: as listed (ONNX), or the tops no layer reads (Caffe).
    BlobList outputs;
    if (kind_ == kKindOnnx) {
        for (const std::string& name : onnxOutputs_) {
            std::shared_ptr<Blob> blob = resolveInput(state, name, scopes);
            if (!blob) throw NodraBroken("Graph output is not produced: " + name);
            outputs.push_back(blob);
        }
    } else {
        std::unordered_set<std::string> read;
        for (const std::unique_ptr<Entry>& entry : entries_) {
            read.insert(entry->inputs.begin(), entry->inputs.end());
        }
        std::unordered_set<std::string> listed;
        for (const std::unique_ptr<Entry>& entry : entries_) {
            if (!entry->wired) continue;
            for (const std::string& name : entry->outputs) {
                if (name.empty() || read.count(name) != 0) continue;
                if (listed.insert(name).second) outputs.push_back(state.blobs.at(name));
            }
        }
    }
    for (const std::shared_ptr<Blob>& blob : outputs) blob->getFlags().graphOutput = 1;

    // The graph gets copies of the build state's tables, which then go at once: a
    // copy lays out its entries in the order the graph's walks visit them (the fusion
    // passes and lookups by name run markedly faster on a large graph than over the
    // tables as they were filled), and the builders have made their layers, so
    // neither the tables nor the builders live on beside the graph while it is
    // prepared.
    auto graph = std::make_unique<Graph>(instance, state.blobs, state.layers, std::move(inputs),
                                         std::move(outputs), state.outerScope, parameter);
    graph::BlobMap().swap(state.blobs);
    graph::BlobMap().swap(state.outerScope);
    state.layers = graph::LayerManager();
    entries_.clear();
    entries_.shrink_to_fit();
    applyDatatypes(*graph);
    if (kind_ == kKindOnnx) {
        graph->reshapeAll(true);
    } else {
        graph->computeConstants();
        graph->reshapeOuterScope();
    }
    graph->setModelInfo(kind_, kind_ == kKindOnnx ? opset_ : 0);
    if (parameter->fusion != 0 && fusionRunner_) {
        fusionRunner_(*graph, instance, makeFusionSkipPredicate(parameter));
    }
    graph->rebuildBlobIndex();
    graph->getLayerManager().rebuildList();
    Graph::sortLayers(graph->getLayerManager(), graph->getBlobManager().getOutputs(), false,
                      parameter->inPlaceOrder != 0);
    // Each convolution learns which convolution writes its data input (after the
    // fusion passes, which may have put a fused convolution between them), and each
    // convolution whose output a convolution of several groups reads learns that.
    std::vector<std::shared_ptr<ConvolutionLayer>> readByGroups;
    for (const std::shared_ptr<LayerBase>& layer : graph->getLayerManager().layers()) {
        const auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
        if (!conv) continue;
        const std::shared_ptr<Blob> data = getBlobAt(conv->getInputs(), 0);
        const auto producer = data ? std::dynamic_pointer_cast<ConvolutionLayer>(
                                         graphProducerOf(*graph, data->getName()))
                                   : nullptr;
        conv->setDataProducer(producer);
        conv->setOutputToGroups(false);
        if (producer && conv->getGroup() > 1) readByGroups.push_back(producer);
    }
    for (const std::shared_ptr<ConvolutionLayer>& conv : readByGroups) {
        conv->setOutputToGroups(true);
    }
    return graph;
}

}  // namespace nodra::core
