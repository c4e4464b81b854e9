#include "core/graph/fuse/conv_fuser_predicates.h"

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/eltwise_layer.h"

namespace nodra::core::fuse {

bool isPlainConvolution(const LayerPtr& layer) {
    auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
    return conv && !conv->getFusedActivation() && !conv->fusedAdd;
}

bool isPlainTwoInputAdd(const LayerPtr& layer) {
    auto add = std::dynamic_pointer_cast<EltwiseLayer>(layer);
    if (!add || add->getMode() != kEltwiseAdd || add->getInputs().size() != 2) return false;
    // A Caffe SUM with coefficients is a weighted sum: adding it in place of the
    // plain sum would drop the weights.
    for (float coefficient : add->getCoefficients()) {
        if (coefficient != 1.0f) return false;
    }
    return true;
}

bool isAddOfTwoVariables(const Graph& graph, const LayerPtr& layer) {
    if (!isPlainTwoInputAdd(layer)) return false;
    const BlobList& inputs = layer->getInputs();
    if (!inputs[0] || !inputs[1] || inputs[0] == inputs[1]) return false;
    return !graphIsConstantBlob(graph, inputs[0]) && !graphIsConstantBlob(graph, inputs[1]);
}

}  // namespace nodra::core::fuse
