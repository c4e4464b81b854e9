/*
 * Recognizes a pointwise convolution followed by a depthwise one and wraps the pair in a single
 * layer that gets both layers and the blob between them. The static predicates check each layer's
 * attributes while matching; fuse checks what needs the blobs, namely shapes, types, slots and
 * size. Once these pass, the pair is taken out of the graph, given its own input and output lists
 * again, and the fused layer is connected to the outer blobs. The saved input lists drive both the
 * restoring and the slot numbering.
 */
#include "core/graph/fuse/expand_depthwise_fuser.h"

#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/expand_depthwise_layer.h"
#include "core/graph/layer/prelu_layer.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

// An empty list passes. The kernel tests cannot pass that way, since fitsBands has already
// required two kernel entries.
bool allEqual(const std::vector<int32_t>& values, int32_t value) {
    for (int32_t v : values) {
        if (v != value) return false;
    }
    return true;
}

// A fused activation applied element by element (a positional one reads the
// position in the whole map, which a band does not give), and no fused Add.
bool fitsBands(const ConvolutionLayer& conv) {
    // With auto padding excluded, the explicit pad lists that isExpansion tests are the ones that
    // count.
    if (conv.fusedAdd || conv.getAutoPad() != ConvolutionLayer::kNotSet) return false;
    if (conv.getKernelShape().size() != 2 || conv.getOutputs().size() != 1) return false;
    const std::shared_ptr<ActivationLayer>& act = conv.getFusedActivation();
    return !act || !std::dynamic_pointer_cast<activation::PReluLayer>(act);
}

bool isExpansion(LayerPtr& layer) {
    auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
    return conv && fitsBands(*conv) && conv->getGroup() == 1 &&
           allEqual(conv->getKernelShape(), 1) && allEqual(conv->getStrides(), 1) &&
           allEqual(conv->getDilations(), 1) && allEqual(conv->getPadsBegin(), 0) &&
           allEqual(conv->getPadsEnd(), 0);
}

bool isDepthwise3x3(LayerPtr& layer) {
    auto conv = std::dynamic_pointer_cast<ConvolutionLayer>(layer);
    if (!conv || !fitsBands(*conv) || !allEqual(conv->getKernelShape(), 3) ||
        !allEqual(conv->getDilations(), 1)) {
        return false;
    }
    const std::vector<int32_t>& s = conv->getStrides();
    // As many groups as output channels means one filter per group, for example 96 groups and 96
    // outputs. That each filter reads a single input channel is proved later, by the weight's
    // dimension 1 in fuse.
    return s[0] == s[1] && (s[0] == 1 || s[0] == 2) && conv->getGroup() > 1 &&
           conv->getGroup() == conv->getOutputChannels();
}

// Settled, not a sequence, float32, four axes.
bool isPlainMap(const BlobPtr& blob) {
    return blob && !blob->isSequence() && !blob->isUnsettled() &&
           blob->getDatatype() == util::kDatatypeFloat32 && blob->getShape().rank() == 4;
}

}  // namespace

ExpandDepthwiseFuser::ExpandDepthwiseFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    pattern.addInnerNode("expansion", isExpansion);
    pattern.addInnerNode("depthwise", isDepthwise3x3);
    pattern.addEdge("expansion", 0, "depthwise", 0, notGraphOutputEdge);
    addPattern("", "expansion", pattern);
}

bool ExpandDepthwiseFuser::fuse(LayerPtr& layer) {
    if (usesAccelerator) return false;
    MatchResult result = match(layer);
    if (!result) return false;
    auto expansion =
        std::dynamic_pointer_cast<ConvolutionLayer>(result->pattern.bound("expansion"));
    auto depthwise =
        std::dynamic_pointer_cast<ConvolutionLayer>(result->pattern.bound("depthwise"));
    if (!expansion || !depthwise) return false;

    // Every test comes before the first change.
    const BlobList first = expansion->getInputs();
    const BlobList second = depthwise->getInputs();
    if (first.size() < 2 || second.size() < 2 || !first[1] || !second[1]) return false;
    const BlobPtr x = first[0];
    const BlobPtr mid = expansion->getOutputs()[0];
    const BlobPtr y = depthwise->getOutputs()[0];
    if (!isPlainMap(x) || !isPlainMap(mid) || !isPlainMap(y) || second[0] != mid) return false;
    if (mid->getFlags().graphOutput) return false;
    // The intermediate is read by the depthwise layer's data slot alone.
    for (size_t i = 1; i < second.size(); ++i) {
        if (second[i] == mid) return false;
    }
    for (size_t i = 1; i < first.size(); ++i) {
        if (first[i] == x || first[i] == mid) return false;
    }
    const Shape& m = mid->getShape();
    const Shape& xs = x->getShape();
    // A 1x1 kernel with unit strides and no pads changes only the channel count, as from [1, 16,
    // 112, 112] to [1, 96, 112, 112]. The 96 must also be the output channel count of both layers.
    if (xs.dims()[0] != m.dims()[0] || xs.dims()[2] != m.dims()[2] ||
        xs.dims()[3] != m.dims()[3] ||
        m.dims()[1] != static_cast<uint32_t>(depthwise->getOutputChannels()) ||
        m.dims()[1] != static_cast<uint32_t>(expansion->getOutputChannels())) {
        return false;
    }
    const Shape& w = second[1]->getShape();
    if (w.isUnsettled() || w.rank() != 4 || w.dims()[1] != 1) return false;
    // A map [1, 96, 112, 112] takes 4,816,896 bytes and is fused; [1, 32, 56, 56] takes 401,408
    // and is declined, as is a map of exactly 524,288 bytes.
    if (m.byteCount(sizeof(float)) <= kBandedMinIntermediateBytes) return false;

    // The list names the blobs that the fused layer will be connected to. It starts at the
    // depthwise layer's slot 1, which leaves out mid: that blob leaves the graph and is handed to
    // the fused layer directly.
    removeLayers({expansion, depthwise}, [&] {
        std::vector<BlobPtr> keep(first.begin(), first.end());
        keep.insert(keep.end(), second.begin() + 1, second.end());
        keep.push_back(y);
        return keep;
    }());
    // The two layers keep their blobs, out of the graph.
    expansion->getInputs() = first;
    expansion->getOutputs() = {mid};
    depthwise->getInputs() = second;
    depthwise->getOutputs() = {y};
    auto fused = std::make_shared<ExpandDepthwiseLayer>(expansion, depthwise, mid);
    addLayer(fused);
    for (size_t i = 0; i < first.size(); ++i) {
        if (first[i]) replaceInput(fused, first[i], static_cast<int32_t>(i));
    }
    // The depthwise parameters follow the expansion's inputs, without the slot for mid. With three
    // expansion inputs, slot 1 goes to 3 + 1 - 1 = 3 and slot 2 to 4; with two, they go to 2 and
    // 3. A null entry is skipped without shifting the later ones.
    for (size_t i = 1; i < second.size(); ++i) {
        if (second[i]) {
            replaceInput(fused, second[i], static_cast<int32_t>(first.size() + i - 1));
        }
    }
    // By now the depthwise layer is out of the graph, so y gets the fused layer as its producer
    // there.
    replaceOutput(fused, y, 0);
    return true;
}

}  // namespace nodra::core::fuse
