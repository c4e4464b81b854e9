#include "core/graph/layer/transpose_matmul_layer.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder.h"
#include "core/tensor_op/concat.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/matmul.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

const std::string kTransposeMatmulType = "TransposeMatmul";

// The product's axis order of an operand: the permutation, or the identity over
// the operand's axes after a one-axis operand became a matrix.
std::vector<uint32_t> orderOf(bool transposed, const std::vector<int32_t>& perm, uint32_t rank) {
    if (transposed) return std::vector<uint32_t>(perm.begin(), perm.end());
    std::vector<uint32_t> order(std::max(rank, 2u));
    std::iota(order.begin(), order.end(), 0u);
    return order;
}

}  // namespace

TransposeMatmulLayer::TransposeMatmulLayer(const std::string& name,
                                           std::weak_ptr<NodraInstance> instance, bool transposeA,
                                           bool transposeB, std::vector<int32_t> permA,
                                           std::vector<int32_t> permB)
    : transposeA_(transposeA),
      transposeB_(transposeB),
      permA_(std::move(permA)),
      permB_(std::move(permB)) {
    setup(name, kFormatOnnx, instance.lock());
    setBlobCounts(2, 1);
}

TransposeMatmulLayer::~TransposeMatmulLayer() = default;

bool TransposeMatmulLayer::isReadablePermutation(const std::vector<int32_t>& perm, uint32_t rank) {
    const size_t n = perm.size();
    if (n < 2 || n != rank) return false;
    std::vector<bool> seen(n, false);
    for (int32_t p : perm) {
        if (p < 0 || static_cast<size_t>(p) >= n || seen[static_cast<size_t>(p)]) return false;
        seen[static_cast<size_t>(p)] = true;
    }
    const auto last = static_cast<int32_t>(n - 1);
    return perm[n - 1] == last || perm[n - 2] == last;
}

Shape TransposeMatmulLayer::viewOf(const Shape& stored, bool transposed,
                                   const std::vector<int32_t>& perm) const {
    if (!transposed) return stored;
    return stored.transpose(std::vector<uint32_t>(perm.begin(), perm.end()));
}

std::string TransposeMatmulLayer::getTypeName() {
    std::string type = kTransposeMatmulType;
    if (!(scale_ == 1.0f)) type += "/Mul[FUSED]";
    if (inputs_.size() == 3) type += "/Add[FUSED]";
    return type;
}

void TransposeMatmulLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, " output blobs, but ",
                                              outputs_.size(), " blobs specified."));
    }
    if (inputs_.size() < 2 || inputs_.size() > 3) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 2, "-", 3, " input blobs, but ",
                                              inputs_.size(), " blobs specified."));
    }
    std::shared_ptr<Blob> a = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> b = lockBlob(inputs_, 1);
    normalization::checkSameDatatype(inputs_, name_, getDisplayType());
    const Shape& aStored = a->getShape();
    const Shape& bStored = b->getShape();
    // The permutations come from the fusion pass; the shapes may have changed since
    // (a new input shape), so both are checked against the operands at every reshape.
    for (size_t i = 0; i < 2; ++i) {
        const Shape& stored = i == 0 ? aStored : bStored;
        if (stored.rank() == 0) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Input ", i, " of MatMul must not be a scalar."));
        }
        const bool transposed = i == 0 ? transposeA_ : transposeB_;
        if (transposed && !isReadablePermutation(i == 0 ? permA_ : permB_, stored.rank())) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("The permutation of input ", i, " does not fit its ",
                              stored.rank(), " axes."));
        }
    }
    const Shape aShape = viewOf(aStored, transposeA_, permA_);
    const Shape bShape = viewOf(bStored, transposeB_, permB_);
    const size_t r = std::max(aShape.rank(), bShape.rank());
    for (size_t i = 0; i + 2 < r; ++i) {
        const size_t ma = r - aShape.rank();
        const size_t mb = r - bShape.rank();
        const uint32_t x = i < ma ? 1u : aShape.dims()[i - ma];
        const uint32_t y = i < mb ? 1u : bShape.dims()[i - mb];
        if (x != y && x != 1 && y != 1) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Input size (", x, " vs ", y, " at dim=", i,
                                                  ") cannot be broadcasts."));
        }
    }
    const uint32_t kOfA = aShape.dim(-1);
    const uint32_t kOfB = bShape.rank() == 1 ? bShape.dim(0) : bShape.dim(-2);
    if (kOfA != kOfB) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            "Number of columns of first matrix and number of rows of second matrix are not same.");
    }
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    if (bias) {
        // The bias is added in the output's shape: it must not widen it.
        const Shape out = matmulOutputShape(aShape, bShape);
        const Shape& biasShape = bias->getShape();
        bool fits = biasShape.rank() <= out.rank();
        for (uint32_t i = 1; fits && i <= biasShape.rank(); ++i) {
            const uint32_t d = biasShape.dim(-static_cast<int32_t>(i));
            fits = d == 1 || d == out.dim(-static_cast<int32_t>(i));
        }
        if (!fits) throw NodraInvalidLayer(name_, getDisplayType(), "bias shape is invalid.");
    }
}

OutputShapeInfoList TransposeMatmulLayer::inferOutputShapes() {
    const Shape& a = lockBlob(inputs_, 0)->getShape();
    const Shape& b = lockBlob(inputs_, 1)->getShape();
    return {matmulOutputShape(viewOf(a, transposeA_, permA_), viewOf(b, transposeB_, permB_))};
}

DatatypeList TransposeMatmulLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

void TransposeMatmulLayer::computeCpu() {
    std::shared_ptr<Blob> outBlob = lockBlob(outputs_, 0);
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, 1);
    int32_t type = util::selectComputeDataType(outBlob->getDatatype());
    if (!tensor_op::eltwise::isSupported(type, kernelContext()) ||
        !tensor_op::isSupportedDatatype(type, kernelContext())) {
        type = util::kDatatypeFloat32;
    }
    std::shared_ptr<core::Tensor> out = outBlob->getTensorForWrite(type);
    std::shared_ptr<core::ConstTensor> a = aBlob->getTensorForRead(type);
    std::shared_ptr<core::ConstTensor> b = bBlob->getTensorForRead(type);
    tensor_op::batchMatmulTransposed(*out, *a, *b,
                                     orderOf(transposeA_, permA_, aBlob->getShape().rank()),
                                     orderOf(transposeB_, permB_, bBlob->getShape().rank()),
                                     scale_);
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    if (bias) tensor_op::add(*out, *out, *bias->getTensorForRead(type));
}

void TransposeMatmulLayer::computeDnn() {
    throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator operator.");
}

}  // namespace nodra::core
