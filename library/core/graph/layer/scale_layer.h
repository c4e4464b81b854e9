// ScaleLayer: the Caffe "Scale" layer. Every element is multiplied by the scale of
// its channel and, with the bias term, the channel's bias is added. The channel is
// the position over `numAxes` axes from `axis` (one axis by default; -1 means every
// axis from `axis` on). Inputs: 0 data (rank at most 4), 1 scale (as many elements as
// the channel axes hold), 2 bias (with the bias term; the same count). The output
// may take over input 0's buffer. CPU rows are spread over the thread pool; the
// accelerator path takes one channel axis and uses the bias exactly when the bias
// term is set, as the CPU does.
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

class ScaleLayer : public DNNLayerBase {
public:
    ScaleLayer(bool biasTerm, int32_t axis, int32_t numAxes = 1);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    InplaceBlobMap getInplaceBlobMap() override;
    void clearCache() override { releaseDnnHandle(); }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Scale"; }
    void computeCpu() override;
    void computeDnn() override;

    // Read by the fusion passes.
    bool biasTerm;
    int32_t axis;
    int32_t numAxes;

    // The data as [outer, channels, inner] for the axes of the layer; refuses axes
    // outside the rank (NodraInvalidLayer "Axis is out of range.").
    struct View {
        uint64_t outer, channels, inner;
    };
    View viewOf(const Shape& shape);

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        bool biasTerm = false;
        int32_t axis = 1;
        int32_t numAxes = 1;
    };
};

}  // namespace nodra::core
