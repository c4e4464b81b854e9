// WhereLayer (ONNX Where): output = condition ? X : Y element by element, the three
// inputs broadcast against each other. The CPU path works on float32 views of the
// blobs (the bool condition arrives as 0 or 1); the accelerator path drives the
// module's where group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class WhereLayer : public DNNLayerBase {
public:
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Where"; }
    void computeCpu() override;
    void computeDnn() override;

    // Rows of the output given to one task: about 65536 elements per chunk for rows
    // of `rowLength` elements, at least 1.
    static uint64_t rowGrain(uint64_t rowLength);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };
};

}  // namespace nodra::core
