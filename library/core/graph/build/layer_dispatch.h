// The op-name dispatch of the graph builder: one ordered table per model format maps
// an ONNX op type or a Caffe layer type to the builder that reads the node. The first
// row that matches wins; a name no row claims raises NodraUnsupportLayer
// "Unsupported layer: " + name. Opset windows are checked by the builders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

// What a Caffe layer becomes: a layer builder, or (Input, DummyData) the description
// of a data blob. Exactly one of the two is set.
struct CaffeNodeBuilder {
    std::shared_ptr<LayerBuilder> layer;
    std::shared_ptr<DataBlobBuilder> data;
};

struct OnnxBuilderRow {
    // The op type the row serves; null when `accepts` decides.
    const char* opType;
    bool (*accepts)(const std::string& opType);
    std::shared_ptr<LayerBuilder> (*make)(util::ptree::IPTree& node, const std::string& opType,
                                          int32_t opset);
};

struct CaffeBuilderRow {
    // The layer type the row serves; null when `accepts` decides.
    const char* type;
    bool (*accepts)(const std::string& type);
    CaffeNodeBuilder (*make)(util::ptree::IPTree& layer, const std::string& type);
};

// The builder of an ONNX node of that op type ("Constant" nodes and graph inputs are
// not dispatched here: they become data blobs).
std::shared_ptr<LayerBuilder> createOnnxLayerBuilder(util::ptree::IPTree& node,
                                                     const std::string& opType, int32_t opset);

// The builder of a Caffe layer, by its "type"; the upper-case types of the old layer
// format are taken by their current names.
CaffeNodeBuilder createCaffeLayerBuilder(util::ptree::IPTree& layer);

namespace dispatch_testing {

// Extra rows consulted after the built-in tables while an object lives (tests only;
// not thread-safe).
class ScopedExtraRows {
public:
    ScopedExtraRows(std::vector<OnnxBuilderRow> onnx, std::vector<CaffeBuilderRow> caffe);
    ~ScopedExtraRows();
    ScopedExtraRows(const ScopedExtraRows&) = delete;
    ScopedExtraRows& operator=(const ScopedExtraRows&) = delete;

private:
    std::vector<OnnxBuilderRow> previousOnnx_;
    std::vector<CaffeBuilderRow> previousCaffe_;
};

}  // namespace dispatch_testing

}  // namespace nodra::core
