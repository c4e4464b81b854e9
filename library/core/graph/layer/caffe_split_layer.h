// Caffe "Split": one input handed to any number of outputs. Nothing is copied: each
// output becomes a read-only view of the input's current data (host or accelerator
// memory) with the input's shape and element type.
#pragma once

#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class CaffeSplitLayer : public LayerBase {
public:
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override;

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };
};

}  // namespace nodra::core
