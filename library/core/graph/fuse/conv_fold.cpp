/*
 * Decides, without touching the graph, whether constants can be folded into a convolution's
 * parameters, and hands back the blobs a fold needs. inspectConvolutionFold rests on
 * isFoldableConvolution for the layer's form and on isFloatConstantWithData for each parameter, so
 * a caller that gets a value can read the data without testing them again. The shape helpers tell
 * which constants count as per-channel and give the view in which they broadcast. finishConstant
 * is the last step on a blob that a fold has written.
 */
#include "core/graph/fuse/conv_fold.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/conv_fuser_predicates.h"
#include "core/graph/layer/convolution_layer.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

bool isFoldableConvolution(const LayerFuser& fuser, const LayerPtr& layer) {
    if (!isPlainConvolution(layer)) return false;
    // Slot 2 is the bias only in the two- and three-input forms; a fold that appends
    // a bias must find it there.
    const BlobList& inputs = layer->getInputs();
    if (inputs.size() != 2 && inputs.size() != 3) return false;
    if (!fuser.isConstantBlob(inputs[1])) return false;
    if (inputs.size() == 3 && !fuser.isConstantBlob(inputs[2])) return false;
    return true;
}

bool isFloatConstantWithData(const LayerFuser& fuser, const BlobPtr& blob) {
    if (!blob || !fuser.isConstantBlob(blob) || blob->isSequence()) return false;
    if (blob->getDatatype() != util::kDatatypeFloat32 || !blob->hasStaticData()) return false;
    const Shape& shape = blob->getShape();
    // An unsettled shape is refused before its elements are counted; a count above 0 lets a caller
    // read element 0.
    return !shape.isUnsettled() && shape.elementCount() > 0;
}

std::optional<ConvolutionFold> inspectConvolutionFold(const LayerFuser& fuser,
                                                      const LayerPtr& layer) {
    if (!isFoldableConvolution(fuser, layer)) return std::nullopt;
    ConvolutionFold fold;
    fold.conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
    const BlobList& inputs = layer->getInputs();
    fold.weight = inputs[1];
    if (!isFloatConstantWithData(fuser, fold.weight)) return std::nullopt;
    const Shape& w = fold.weight->getShape();
    // Rank 3 is the least that leaves a spatial axis: a weight [16, 3, 5, 5] gives outputChannels
    // 16 and spatialRank 2.
    if (w.rank() < 3 || w.dims()[0] == 0) return std::nullopt;
    fold.outputChannels = w.dims()[0];
    fold.spatialRank = w.rank() - 2;
    if (inputs.size() == 3) {
        fold.bias = inputs[2];
        if (!isFloatConstantWithData(fuser, fold.bias) ||
            fold.bias->getShape().elementCount() != fold.outputChannels) {
            return std::nullopt;
        }
    }
    return fold;
}

bool isPerChannelShape(const Shape& shape, uint32_t spatialRank, uint32_t channels) {
    const std::vector<uint32_t>& d = shape.dims();
    size_t first = 0;
    // With spatialRank 2 and 16 channels, [1, 16, 1, 1] and [16, 1, 1] pass. A bare [16] is
    // refused, because broadcasting would line it up with the last spatial axis.
    if (d.size() == static_cast<size_t>(spatialRank) + 2) {
        if (d[0] != 1) return false;
        first = 1;
    } else if (d.size() != static_cast<size_t>(spatialRank) + 1) {
        return false;
    }
    if (d[first] != channels) return false;
    for (size_t i = first + 1; i < d.size(); ++i) {
        if (d[i] != 1) return false;
    }
    return true;
}

Shape channelRowsShape(uint32_t channels, uint32_t rank) {
    // Rank 4 with 16 channels gives [16, 1, 1, 1]; rank 0 is raised to 1 so that dims[0] exists.
    std::vector<uint32_t> dims(rank < 1 ? 1 : rank, 1);
    dims[0] = channels;
    return Shape(dims);
}

void finishConstant(const BlobPtr& blob) {
    blob->finishUpdate();
    blob->setConstant(true);
}

}  // namespace nodra::core::fuse
