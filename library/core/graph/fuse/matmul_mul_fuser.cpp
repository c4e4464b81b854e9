/*
 * Matches a matrix product followed by a Mul or Div, multiplies the constant operand into the
 * scale the product already carries, and lets the product write the factor's output blob. The node
 * tests given to the pattern settle the layer kinds; fuse then checks operand order, type and
 * shape, which need both layers at once. The scale helpers hide which of the three product classes
 * holds the number. fuse edits layers only after its last check.
 */
#include "core/graph/fuse/matmul_mul_fuser.h"

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/fuse/pass_conditions.h"
#include "core/graph/layer/einsum_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/transpose_matmul_layer.h"
#include "util/datatype.h"

namespace nodra::core::fuse {

namespace {

// A product without a bias or an addend yet.
bool isProduct(LayerPtr& layer) {
    if (auto matmul = std::dynamic_pointer_cast<MatmulLayer>(layer)) {
        // The scale must come before a fused activation.
        return matmul->getInputs().size() == 2 && !matmul->getFusedActivation();
    }
    // Exactly three inputs rule the layer out: a factor behind a sum would have to reach the third
    // term too, and only the scale is changed here.
    if (auto transposed = std::dynamic_pointer_cast<TransposeMatmulLayer>(layer)) {
        return transposed->getInputs().size() != 3;
    }
    return std::dynamic_pointer_cast<EinsumLayer>(layer) != nullptr;
}

bool isMulOrDiv(LayerPtr& layer) {
    return (isEltwiseOfMode(layer, kEltwiseMul) || isEltwiseOfMode(layer, kEltwiseDiv)) &&
           layer->getInputs().size() == 2 && layer->getOutputs().size() == 1;
}

// Precondition: the layer passed isProduct. The last cast is dereferenced without a null test, so
// a product class added to isProduct needs its own branch here and in setScaleOf.
float scaleOf(const LayerPtr& product) {
    if (auto matmul = std::dynamic_pointer_cast<MatmulLayer>(product)) return matmul->getScale();
    if (auto einsum = std::dynamic_pointer_cast<EinsumLayer>(product)) return einsum->scale;
    return std::dynamic_pointer_cast<TransposeMatmulLayer>(product)->getScale();
}

void setScaleOf(const LayerPtr& product, float scale) {
    if (auto matmul = std::dynamic_pointer_cast<MatmulLayer>(product)) {
        matmul->setScale(scale);
    } else if (auto einsum = std::dynamic_pointer_cast<EinsumLayer>(product)) {
        einsum->scale = scale;
    } else {
        std::dynamic_pointer_cast<TransposeMatmulLayer>(product)->setScale(scale);
    }
}

}  // namespace

MatmulMulFuser::MatmulMulFuser(Graph& graph, std::weak_ptr<NodraInstance> context)
    : LayerFuser(graph, std::move(context)) {
    Pattern p = newPattern();
    p.addInnerNode("matmul", isProduct);
    p.addInnerNode("mul_or_div", isMulOrDiv);
    // The product may be either operand, hence kAnyPort; fuse finds out which one it is.
    p.addEdge("matmul", 0, "mul_or_div", kAnyPort, notGraphOutputEdge);
    addPattern("", "matmul", p);
}

bool MatmulMulFuser::fuse(LayerPtr& layer) {
    MatchResult result = match(layer);
    if (!result) return false;
    const LayerPtr product = result->pattern.bound("matmul");
    const LayerPtr factor = result->pattern.bound("mul_or_div");
    if (product->getOutputs().size() != 1) return false;
    const BlobPtr y = product->getOutputs()[0];
    const BlobPtr z = factor->getOutputs()[0];
    const BlobList& inputs = factor->getInputs();
    if (!y || !z || !inputs[0] || !inputs[1]) return false;
    const bool divide = isEltwiseOfMode(factor, kEltwiseDiv);
    // The product must be the dividend: c / P is no factor of P.
    if (divide && inputs[0] != y) return false;
    const BlobPtr c = inputs[0] == y ? inputs[1] : inputs[0];
    if (c == y) return false;

    // One element of the product's float type, read as it is stored.
    if (!isConstantBlob(c) || !c->hasStaticData() || c->isSequence()) return false;
    const Shape& cShape = c->getShape();
    if (cShape.isUnsettled() || cShape.elementCount() != 1) return false;
    // Equal types also mean that the Mul or Div does not change the element type, so the product
    // can write z directly.
    if (!isFloatType(y->getDatatype()) || c->getDatatype() != y->getDatatype()) return false;
    // Multiplying by a [1, 1, 1] constant broadcasts a [M, N] product to [1, M, N]:
    // the factor must not add axes.
    const Shape& yShape = y->getShape();
    // While the product's rank is unknown, only a rank 0 constant surely adds no axis. With a
    // known [M, N] product, shapes [], [1] and [1, 1] all pass.
    if (yShape.isUnsettled() ? cShape.rank() != 0 : cShape.rank() > yShape.rank()) return false;
    std::shared_ptr<core::ConstTensor> data = c->getTensorForRead(util::kDatatypeFloat32);
    if (!data || !data->getData()) return false;
    float x = data->getDataAs<float>()[0];
    // With the reciprocal, both modes share the multiplication below: scale 2 followed by Div(4)
    // gives 2 * 0.25 = 0.5.
    if (divide) x = 1.0f / x;

    setScaleOf(product, scaleOf(product) * x);
    removeLayers({factor}, {z});
    // The product takes over z, so the readers of z need no change, and a further constant Mul
    // behind z can be folded by a later call.
    replaceOutput(product, z, 0);
    return true;
}

}  // namespace nodra::core::fuse
