/*
 * Finds scaled dot-product attention spelled out as separate layers and rebuilds it as one layer,
 * then lets such layers read slices of a stacked tensor directly. AttentionFuser matches one of
 * two patterns, with or without a mask addition, checks the operands, and swaps the chain for an
 * AttentionLayer or a TransposeAttentionLayer. AttentionSliceFuser works on the second kind of
 * layer, so it finds something to do only once such layers exist in the graph. Both finish their
 * tests before the first edit, so a false result leaves the graph as it was.
 */
#include "core/graph/fuse/attention_fuser.h"

#include <optional>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/fuse/fixed_operand.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/attention_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/gather_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/softmax_layer.h"
#include "core/graph/layer/transpose_layer.h"
#include "core/graph/layer/transpose_matmul_layer.h"
#include "runtime/nodra_instance.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

constexpr int32_t kMinAttentionOpset = 13;
// The accelerator provider whose attention operators take no chains of this form.
constexpr int32_t kAttentionUnfusedProvider = 3;

bool isAttentionProduct(LayerPtr& layer) {
    // The attention operator has no place for an activation fused into a product.
    if (auto matmul = std::dynamic_pointer_cast<MatmulLayer>(layer)) {
        // One output is required because only output 0 is carried over to the fused layer.
        return layer->getOutputs().size() == 1 && !matmul->getFusedActivation();
    }
    if (std::dynamic_pointer_cast<TransposeMatmulLayer>(layer)) {
        return layer->getOutputs().size() == 1;
    }
    return false;
}

bool isMaskAdd(LayerPtr& layer) {
    // The mask may be either input, since addition is commutative; fuse() finds out which one it
    // is.
    return isEltwiseOfMode(layer, kEltwiseAdd) && layer->getInputs().size() == 2 &&
           layer->getOutputs().size() == 1;
}

// Softmax over the last axis as stored (-1); the logarithmic form is declined.
bool isLastAxisSoftmax(LayerPtr& layer) {
    // The axis is compared as stored, so a Softmax that names its last axis by a positive number,
    // such as 3 for four axes, is not matched.
    auto softmax = std::dynamic_pointer_cast<SoftmaxLayer>(layer);
    return softmax && softmax->getAxis() == -1 && softmax->getMode() == 0 &&
           softmax->getInputs().size() == 1 && softmax->getOutputs().size() == 1;
}

// The argument must have passed isAttentionProduct: whatever is not a MatmulLayer is taken for a
// TransposeMatmulLayer, and that cast is dereferenced without a test.
float attentionProductScale(const LayerPtr& product) {
    if (auto matmul = std::dynamic_pointer_cast<MatmulLayer>(product)) return matmul->getScale();
    return std::dynamic_pointer_cast<TransposeMatmulLayer>(product)->getScale();
}

// The mask may not add axes to the scores or widen any of them (settled shapes only;
// unsettled ones are checked by the layer).
bool maskKeepsScoreShape(const BlobPtr& mask, const BlobPtr& scores) {
    const Shape& m = mask->getShape();
    const Shape& s = scores->getShape();
    if (m.isUnsettled() || s.isUnsettled()) return true;
    if (m.rank() > s.rank()) return false;
    // Axes are compared from the last one backwards, as broadcasting aligns them. For scores of
    // shape (2, 12, 197, 197), masks of shape (197, 197) and (1, 1, 1, 197) pass, while (3, 1, 1,
    // 1) fails at the fourth step because 3 is neither 1 nor 2. A mask extent above 1 against a
    // score extent of 1 fails too, as it would widen the scores.
    for (uint32_t i = 1; i <= m.rank(); ++i) {
        const uint32_t d = m.dim(-static_cast<int32_t>(i));
        if (d != 1 && d != s.dim(-static_cast<int32_t>(i))) return false;
    }
    return true;
}

// The Transpose that is the only reader of the attention's output `out`, when it
// keeps the last axis last (the fused layer then stores its rows in that layout);
// null otherwise. A Transpose the graph folded into a constant is left alone.
std::shared_ptr<TransposeLayer> outputTransposeOf(const Graph& graph, const BlobPtr& out) {
    // Fusing with the Transpose makes its input disappear, so that blob may be neither a graph
    // output nor read by a second layer.
    if (graphIsOutputBlob(graph, out)) return nullptr;
    const std::vector<LayerPtr> readers = graphConsumersOf(graph, out->getName());
    if (readers.size() != 1) return nullptr;
    auto transpose = std::dynamic_pointer_cast<TransposeLayer>(readers[0]);
    if (!transpose || transpose->getInputs().size() != 1 || transpose->getInputs()[0] != out ||
        transpose->getOutputs().size() != 1) {
        return nullptr;
    }
    const BlobPtr& y = transpose->getOutputs()[0];
    if (!y || y->isConstant()) return nullptr;
    const std::vector<int32_t>& perm = transpose->getPerm();
    const Shape& shape = out->getShape();
    // While the shape is unsettled the permutation's own length serves as the rank. For rank 4,
    // (0, 2, 1, 3) is accepted and (0, 1, 3, 2) is declined, because its last entry is 2 and not
    // 3.
    const auto rank = static_cast<uint32_t>(shape.isUnsettled() ? perm.size() : shape.rank());
    if (!TransposeMatmulLayer::isReadablePermutation(perm, rank) ||
        perm.back() != static_cast<int32_t>(rank - 1)) {
        return nullptr;
    }
    return transpose;
}

// The index of a Gather of one fixed integral index along axis 0 of a tensor whose
// first axis has `slices` entries, wrapped into [0, slices); nothing otherwise.
std::optional<uint32_t> leadingGatherIndex(const Graph& graph, const LayerPtr& layer, uint32_t rank,
                                           uint32_t slices) {
    auto gather = std::dynamic_pointer_cast<GatherLayer>(layer);
    // Axis 0 can also be written as minus the rank, for example -5 for a tensor of five axes.
    if (!gather || (gather->getAxis() != 0 && gather->getAxis() != -static_cast<int32_t>(rank))) {
        return std::nullopt;
    }
    const BlobList& inputs = layer->getInputs();
    if (inputs.size() != 2 || !inputs[1] || inputs[1]->isSequence()) return std::nullopt;
    const Shape& shape = inputs[1]->getShape();
    if (shape.isUnsettled() || !shape.isScalar() || !isFixedOperand(graph, inputs[1])) {
        return std::nullopt;
    }
    std::shared_ptr<core::ConstTensor> data = inputs[1]->getTensorForRead(util::kDatatypeFloat32);
    if (!data || !data->getData()) return std::nullopt;
    const float index = data->getDataAs<float>()[0];
    const auto d = static_cast<float>(slices);
    // The range test is written in negated form so that a NaN index fails it too, before the cast
    // to an integer. The second half declines fractions such as 1.5.
    if (!(index >= -d && index < d) || index != static_cast<float>(static_cast<int64_t>(index))) {
        return std::nullopt;
    }
    // Negative indices count from the end: with 3 slices, -1 becomes 2 and -3 becomes 0.
    return static_cast<uint32_t>(index < 0 ? index + d : index);
}

}  // namespace

AttentionFuser::AttentionFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    // Both patterns start from a copy of this one and differ only in the path from the query-key
    // product to the Softmax. The boundary node is the layer that writes an operand of that
    // product; it is matched but not removed.
    Pattern shared = newPattern();
    shared.addBoundaryNode("query", [](LayerPtr&) { return true; });
    shared.addInnerNode("qk_matmul", isAttentionProduct);
    shared.addInnerNode("softmax", isLastAxisSoftmax);
    shared.addInnerNode("v_matmul", isAttentionProduct);
    shared.addEdge("query", 0, "qk_matmul", kAnyPort, anyEdge);
    // Port 0 makes the probabilities the left operand of the value product. The inner edges refuse
    // graph outputs, since the blobs between the matched layers vanish with the rewrite.
    shared.addEdge("softmax", 0, "v_matmul", 0, notGraphOutputEdge);

    Pattern normal = shared;
    normal.addEdge("qk_matmul", 0, "softmax", 0, notGraphOutputEdge);
    addPattern("normal", "query", normal);

    Pattern masked = shared;
    masked.addInnerNode("mask_add", isMaskAdd);
    masked.addEdge("qk_matmul", 0, "mask_add", kAnyPort, notGraphOutputEdge);
    masked.addEdge("mask_add", 0, "softmax", 0, notGraphOutputEdge);
    addPattern("mask", "query", masked);
}

bool AttentionFuser::fuse(LayerPtr& layer) {
    if (graph.getModelKind() != 1 || graph.getOpsetVersion() < kMinAttentionOpset) return false;
    MatchResult result = match(layer);
    if (!result) return false;
    const LayerPtr qk = result->pattern.bound("qk_matmul");
    const LayerPtr softmax = result->pattern.bound("softmax");
    const LayerPtr pv = result->pattern.bound("v_matmul");
    // Null when the pattern without a mask matched; the code below uses this to tell the two forms
    // apart.
    const LayerPtr add = result->pattern.bound("mask_add");

    // Products with a bias, or a value product that transposes the probabilities or
    // scales the result, have no place in the fused layers.
    if (qk->getInputs().size() != 2 || pv->getInputs().size() != 2) return false;
    auto qkTransposed = std::dynamic_pointer_cast<TransposeMatmulLayer>(qk);
    auto pvTransposed = std::dynamic_pointer_cast<TransposeMatmulLayer>(pv);
    // The negated comparison also declines a NaN factor.
    if (!(attentionProductScale(pv) == 1.0f)) return false;
    if (pvTransposed && pvTransposed->getTransposeA()) return false;

    const BlobPtr q = qk->getInputs()[0];
    const BlobPtr k = qk->getInputs()[1];
    const BlobPtr v = pv->getInputs()[1];
    const BlobPtr out = pv->getOutputs()[0];
    if (!q || !k || !v || !out) return false;
    // The fused layers take matrices: one-axis operands of MatMul stay unfused.
    for (const BlobPtr& operand : {q, k, v}) {
        if (!operand->getShape().isUnsettled() && operand->getShape().rank() < 2) return false;
    }
    BlobPtr mask;
    if (add) {
        const BlobPtr scores = qk->getOutputs()[0];
        const BlobList& addInputs = add->getInputs();
        // The mask is the input that is not the scores. If the scores are added to themselves, the
        // other input is the scores again, and the match is declined because that blob would not
        // outlive the rewrite.
        mask = addInputs[0] == scores ? addInputs[1] : addInputs[0];
        if (!mask || mask == scores || !maskKeepsScoreShape(mask, scores)) return false;
    }

    if (usesAccelerator) {
        // With an accelerator only the plain AttentionLayer can result: transposed products are
        // declined here, and an output Transpose is not looked for below. If the instance is
        // already gone, the provider test is skipped.
        if (qkTransposed || pvTransposed) return false;
        std::shared_ptr<NodraInstance> instance = context.lock();
        if (instance && instance->acceleratorProviderId() == kAttentionUnfusedProvider)
            return false;
    }

    const float scale = attentionProductScale(qk);
    const std::string name = "Attention_fused_" + out->getName();
    // On the CPU a Transpose of the output that keeps its last axis joins the layer.
    const std::shared_ptr<TransposeLayer> outTranspose =
        usesAccelerator ? nullptr : outputTransposeOf(graph, out);
    // The blob the fused layer will write: the Transpose's result when that layer joins, otherwise
    // the value product's own output. The layer name is derived from the latter in both cases.
    const BlobPtr y = outTranspose ? outTranspose->getOutputs()[0] : out;
    LayerPtr fused;
    // One permutation is enough to need the transposing layer. Operands that are read as they lie
    // keep an empty permutation, so a product that transposes only its right side sets permK and
    // leaves permQ unset.
    if (qkTransposed || pvTransposed || outTranspose) {
        AttentionLayerCommon::Permutation permQ, permK, permV, permOut;
        if (qkTransposed && qkTransposed->getTransposeA()) permQ = qkTransposed->getPermA();
        if (qkTransposed && qkTransposed->getTransposeB()) permK = qkTransposed->getPermB();
        if (pvTransposed && pvTransposed->getTransposeB()) permV = pvTransposed->getPermB();
        if (outTranspose) permOut = outTranspose->getPerm();
        fused = std::make_shared<TransposeAttentionLayer>(name, context, scale, permQ, permK, permV,
                                                          mask != nullptr, permOut);
    } else {
        fused = std::make_shared<AttentionLayer>(name, context, scale, mask != nullptr);
    }

    std::vector<LayerPtr> removed{qk, softmax, pv};
    std::vector<BlobPtr> kept{q, k, v, y};
    if (outTranspose) removed.push_back(outTranspose);
    if (add) {
        removed.push_back(add);
        kept.push_back(mask);
    }
    // The old layers go first, and the blobs the new layer will be wired to are named as kept.
    // Only then does the fused layer take over y and its inputs, in the slot order query, key,
    // value, mask.
    removeLayers(removed, kept);
    addLayer(fused);
    replaceOutput(fused, y, 0);
    replaceInput(fused, q, 0);
    replaceInput(fused, k, 1);
    replaceInput(fused, v, 2);
    if (mask) replaceInput(fused, mask, 3);
    return true;
}

AttentionSliceFuser::AttentionSliceFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {}

bool AttentionSliceFuser::fuse(LayerPtr& layer) {
    if (usesAccelerator) return false;
    auto transpose = std::dynamic_pointer_cast<TransposeLayer>(layer);
    if (!transpose || transpose->getInputs().size() != 1 || transpose->getOutputs().size() != 1) {
        return false;
    }
    const BlobPtr x = transpose->getInputs()[0];
    const BlobPtr t = transpose->getOutputs()[0];
    // The Transpose's result disappears, so it must not be visible as a graph output; a folded
    // constant is left alone.
    if (!x || !t || t->isConstant() || graphIsOutputBlob(graph, t)) return false;
    const Shape& xShape = x->getShape();
    const std::vector<int32_t>& perm = transpose->getPerm();
    const auto rank = static_cast<uint32_t>(perm.size());
    // A slice keeps at least the two matrix axes.
    if (xShape.isUnsettled() || xShape.rank() != rank || rank < 3 ||
        !TransposeMatmulLayer::isReadablePermutation(perm, rank)) {
        return false;
    }
    // The first output axis is input axis perm[0], so its extent is the number of slices. For X of
    // shape (2, 197, 3, 12, 64) and the permutation (2, 0, 3, 1, 4), perm[0] is 2 and there are 3
    // slices.
    const uint32_t slices = xShape.dim(perm[0]);

    struct Use {
        std::shared_ptr<TransposeAttentionLayer> attention;
        size_t slot;
        uint32_t index;
    };
    // Collected while checking and applied afterwards. A single unsuitable Gather or reader
    // rejects the whole rewrite, and by then no attention layer may have been altered.
    std::vector<Use> uses;
    std::vector<LayerPtr> removed{layer};
    const std::vector<LayerPtr> gathers = graphConsumersOf(graph, t->getName());
    if (gathers.empty()) return false;
    for (const LayerPtr& gather : gathers) {
        const std::optional<uint32_t> index = leadingGatherIndex(graph, gather, rank, slices);
        if (!index || gather->getInputs()[0] != t || gather->getOutputs().size() != 1) {
            return false;
        }
        const BlobPtr g = gather->getOutputs()[0];
        if (!g || graphIsOutputBlob(graph, g)) return false;
        const std::vector<LayerPtr> readers = graphConsumersOf(graph, g->getName());
        if (readers.empty()) return false;
        for (const LayerPtr& reader : readers) {
            auto attention = std::dynamic_pointer_cast<TransposeAttentionLayer>(reader);
            if (!attention) return false;
            const BlobList& inputs = attention->getInputs();
            // The same slice can fill several slots of one layer, as when query and key are equal,
            // so every slot is looked at.
            for (size_t slot = 0; slot < inputs.size(); ++slot) {
                if (inputs[slot] != g) continue;
                // Slot 3 is the mask, which cannot be read as a slice. An operand that already has
                // a leading index cannot take a second one.
                if (slot > 2 || attention->getLeadingIndex(slot)) return false;
                const AttentionLayerCommon::Permutation& operandPerm =
                    slot == 0   ? attention->getPermQ()
                    : slot == 1 ? attention->getPermK()
                                : attention->getPermV();
                // A slice has one axis less than X, so an operand permutation must have rank - 1
                // entries: four for an X of five axes. The composition with the Transpose's
                // permutation must be readable as well, because the layer will address X directly.
                if ((operandPerm && operandPerm->size() + 1 != rank) ||
                    !TransposeMatmulLayer::isReadablePermutation(
                        TransposeAttentionLayer::composedSlicePermutation(operandPerm, perm),
                        rank)) {
                    return false;
                }
                uses.push_back({attention, slot, *index});
            }
        }
        removed.push_back(gather);
    }
    // Each operand gets its slice description and X as its new input. After the loop the attention
    // layers no longer read the Gathers' results, so the Gathers and the Transpose can be removed
    // while X stays.
    for (const Use& use : uses) {
        use.attention->readLeadingSlice(use.slot, perm, use.index);
        replaceInput(use.attention, x, static_cast<int32_t>(use.slot));
    }
    removeLayers(removed, {x});
    return true;
}

}  // namespace nodra::core::fuse
