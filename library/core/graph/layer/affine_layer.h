// AffineLayer: the fully connected layer of Caffe networks (InnerProduct):
// Y = reshape(X, [N, K]) * W^T + B, N = X's first dimension, K the product of the
// others, W read as [num_output, K] from its last two dimensions, B (when the bias
// term is on) broadcast over the rows. Inputs: X (rank 2 to 4), W, B.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class AffineLayer : public DNNLayerBase {
public:
    AffineLayer(uint32_t numOutput, bool biasTerm);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    void clearCache() override;
    bool isDnnSupported() override;
    std::string getTypeName() override { return "InnerProduct"; }
    void computeCpu() override;
    void computeDnn() override;

    uint32_t numOutput;
    bool biasTerm;

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        uint32_t numOutput = 0;
        bool biasTerm = true;
    };

private:
    // Checks that the module can hold W (and B); drops the handle while they are
    // computed by the graph, so a new one is made over the current weights.
    void uploadWeights();
    // Rebinds the handle when X's shape is the one it was made for and the module
    // accepts the memories; otherwise creates a new handle.
    void prepareInnerProductHandle(const Shape& xShape, const dnn::DnnMemoryRef& output,
                                   const dnn::DnnMemoryRef& x);

    // X's shape of the present accelerator handle; five zeros (no accepted input
    // shape) before the first.
    Shape handleShape_;
};

}  // namespace nodra::core
