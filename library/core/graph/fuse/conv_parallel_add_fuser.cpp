/*
 * Finds two convolutions fed by one layer's output and joined by an Add, and replaces the three
 * layers by the first convolution with summed parameters. The pattern only narrows the candidates;
 * fuse then proves that data input, geometry, parameter types and shapes agree before it changes
 * anything. The change itself runs in a fixed order: new parameters go into the first convolution,
 * the other two layers are removed, and the Add's output is handed over.
 */
#include "core/graph/fuse/conv_parallel_add_fuser.h"

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/fuse/conv_fold.h"
#include "core/graph/fuse/conv_fuser_predicates.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/tensor_op/eltwise.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

using ConvPtr = std::shared_ptr<ConvolutionLayer>;

BlobPtr biasOf(const ConvPtr& conv) {
    const BlobList& inputs = conv->getInputs();
    return inputs.size() == 3 ? inputs[2] : nullptr;
}

// A constant parameter with its data at hand and a known shape.
bool isReadableParameter(const BlobPtr& blob) {
    return blob && !blob->isSequence() && !blob->isUnsettled() && blob->isConstant() &&
           blob->hasStaticData();
}

// Equal attributes make both kernels visit the same positions with the same grouping, without
// which summing the weights would not equal summing the outputs.
bool sameGeometry(const ConvPtr& a, const ConvPtr& b) {
    return a->getKernelShape() == b->getKernelShape() && a->getStrides() == b->getStrides() &&
           a->getDilations() == b->getDilations() && a->getAutoPad() == b->getAutoPad() &&
           a->getPadsBegin() == b->getPadsBegin() && a->getPadsEnd() == b->getPadsEnd() &&
           a->getGroup() == b->getGroup();
}

// The two parameter blobs add element by element: same element type and shape.
bool addable(const BlobPtr& a, const BlobPtr& b) {
    return isReadableParameter(a) && isReadableParameter(b) &&
           a->getDatatype() == b->getDatatype() && a->getShape() == b->getShape();
}

}  // namespace

ConvParallelAddFuser::ConvParallelAddFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern pattern = newPattern();
    const LayerPredicate foldable = [this](LayerPtr& layer) {
        return isFoldableConvolution(*this, layer);
    };
    pattern.addBoundaryNode("any", [](LayerPtr&) { return true; });
    pattern.addInnerNode("conv_a", foldable);
    pattern.addInnerNode("conv_b", foldable);
    pattern.addInnerNode("add", [](LayerPtr& layer) { return isPlainTwoInputAdd(layer); });
    // Both edges start at output 0 of the same node but accept any input slot, so the match alone
    // does not show that the shared blob is the data input of both.
    pattern.addEdge("any", 0, "conv_a", kAnyPort, anyEdge);
    pattern.addEdge("any", 0, "conv_b", kAnyPort, anyEdge);
    pattern.addEdge("conv_a", 0, "add", kAnyPort, notGraphOutputEdge);
    pattern.addEdge("conv_b", 0, "add", kAnyPort, notGraphOutputEdge);
    addPattern("", "any", pattern);
}

bool ConvParallelAddFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    LayerPtr add = result->pattern.bound("add");
    auto c2 = std::dynamic_pointer_cast<ConvolutionLayer>(result->pattern.bound("conv_a"));
    auto c3 = std::dynamic_pointer_cast<ConvolutionLayer>(result->pattern.bound("conv_b"));
    // One layer bound to both convolution nodes would be added to itself and then removed, so two
    // distinct layers are required.
    if (!add || !c2 || !c3 || c2 == c3) return false;

    // Every test comes before the first change.
    for (const ConvPtr& conv : {c2, c3}) {
        const size_t inputs = conv->getInputs().size();
        if (inputs < 2 || inputs > 3 || conv->getOutputs().size() != 1) return false;
        if (!conv->getInputs()[0] || !conv->getOutputs()[0]) return false;
    }
    if (add->getOutputs().size() != 1 || !add->getOutputs()[0]) return false;
    // Both convolve the same data: the shared blob of the match may be read through
    // another slot (a weight) by one of them.
    if (c2->getInputs()[0] != c3->getInputs()[0]) return false;
    const BlobPtr y2 = c2->getOutputs()[0];
    const BlobPtr y3 = c3->getOutputs()[0];
    const BlobList& addInputs = add->getInputs();
    // The Add must read exactly these two outputs, in either order, as addition commutes.
    if (!((addInputs[0] == y2 && addInputs[1] == y3) || (addInputs[0] == y3 && addInputs[1] == y2))) {
        return false;
    }
    if (y2->isSequence() || y3->isSequence() || y2->getShape() != y3->getShape()) return false;
    if (!sameGeometry(c2, c3)) return false;
    const BlobPtr w2 = c2->getInputs()[1];
    const BlobPtr w3 = c3->getInputs()[1];
    if (!addable(w2, w3)) return false;
    const BlobPtr b2 = biasOf(c2);
    const BlobPtr b3 = biasOf(c3);
    if (b2 && b3 && !addable(b2, b3)) return false;
    // A bias found only on the second convolution will be copied, so its data must be readable.
    // One found only on the first stays in place and needs no such test.
    if (!b2 && b3 && !isReadableParameter(b3)) return false;
    // A bias holds one value per output channel.
    const uint64_t channels = w2->getShape().rank() > 0 ? w2->getShape().dims()[0] : 0;
    // A weight [16, 3, 5, 5] calls for 16 bias elements. The test covers a lone bias too, which
    // addable never compared with anything.
    for (const BlobPtr& bias : {b2, b3}) {
        if (bias && (bias->isUnsettled() || bias->getShape().elementCount() != channels)) {
            return false;
        }
    }

    // The clone of a supplies the type and shape of the result, and its data are overwritten by
    // the sum when b is given: 0.5 and 0.25 give 0.75. With b null the clone itself is the result.
    // The source blobs stay unchanged for any other reader.
    const auto sum = [&](const std::string& suffix, const BlobPtr& a, const BlobPtr& b) {
        BlobPtr blob = cloneBlob(makeUniqueBlobName(c2->getName() + suffix), a);
        if (b) {
            // One type serves both operands and the result, which is sound because addable has
            // already required equal datatypes. The inner block also ends the write tensor's life
            // before finishUpdate.
            const int32_t type = util::selectComputeDataType(a->getDatatype());
            std::shared_ptr<core::Tensor> out = blob->getTensorForWrite(type);
            tensor_op::add(*out, *a->getTensorForRead(type), *b->getTensorForRead(type));
        }
        blob->finishUpdate();
        blob->setConstant(true);
        addBlob(blob);
        return blob;
    };
    replaceInput(c2, sum("_cw_fuser_created", w2, w3), 1);
    // When only the first convolution has a bias neither branch runs: (W1x + b1) + W2x already has
    // b1 as its bias.
    if (b2 && b3) {
        replaceInput(c2, sum("_cb_fuser_created", b2, b3), 2);
    } else if (b3) {
        BlobPtr bias = sum("_cb_fuser_created", b3, nullptr);
        // A two-input convolution has no slot 2, so an empty one is appended before replaceInput
        // fills it.
        if (c2->getInputs().size() == 2) graphAppendEmptyInput(c2);
        replaceInput(c2, bias, 2);
    }
    const BlobPtr z = add->getOutputs()[0];
    // z is kept through the removal. The Add has to stop producing it before c2 takes it as its
    // output.
    removeLayers({c3, add}, {z});
    replaceOutput(c2, z, 0);
    return true;
}

}  // namespace nodra::core::fuse
