#include "core/graph/layer/attention_layer.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer/transpose_matmul_layer.h"
#include "core/graph/layer_builder.h"
#include "core/simd/attention.h"
#include "core/simd/softmax.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/matmul.h"
#include "core/tensor_op/transpose.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;

namespace {

const std::string kAttentionType = "Attention";
const std::string kTransposeAttentionType = "TransposeAttention";

// The leading axes (all but the last two) of a shape of rank >= 2.
std::vector<uint32_t> attentionLeadingDims(const Shape& shape) {
    return std::vector<uint32_t>(shape.dims().begin(), shape.dims().end() - 2);
}

// Numpy broadcast of two dim lists aligned at the right; false when they clash.
bool attentionBroadcastDims(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                            std::vector<uint32_t>& out) {
    const size_t rank = std::max(a.size(), b.size());
    out.assign(rank, 1);
    for (size_t i = 0; i < rank; ++i) {
        const uint32_t x = i < rank - a.size() ? 1u : a[i - (rank - a.size())];
        const uint32_t y = i < rank - b.size() ? 1u : b[i - (rank - b.size())];
        if (x != y && x != 1 && y != 1) return false;
        out[i] = x == 1 ? y : x;
    }
    return true;
}

// "(2,5,7)": the sizes alone, for messages.
std::string attentionDimsText(const std::vector<uint32_t>& dims) {
    std::string text = "(";
    for (size_t i = 0; i < dims.size(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(dims[i]);
    }
    return text + ")";
}

Shape attentionShapeOf(std::vector<uint32_t> lead, uint32_t rows, uint32_t cols) {
    lead.push_back(rows);
    lead.push_back(cols);
    return Shape(std::vector<int32_t>(lead.begin(), lead.end()));
}

std::vector<uint32_t> attentionOrderOf(const AttentionLayerCommon::Permutation& perm,
                                       uint32_t rank) {
    if (perm) return std::vector<uint32_t>(perm->begin(), perm->end());
    std::vector<uint32_t> order(rank);
    std::iota(order.begin(), order.end(), 0u);
    return order;
}

// The kernel's view of an output stored as transpose(Y, perm): logical axis i is
// stored axis inverse[i].
simd::AttentionPermutation attentionInverseOf(const AttentionLayerCommon::Permutation& perm) {
    if (!perm) return std::nullopt;
    std::vector<int32_t> inverse(perm->size());
    for (size_t i = 0; i < perm->size(); ++i) {
        inverse[static_cast<size_t>((*perm)[i])] = static_cast<int32_t>(i);
    }
    return inverse;
}

}  // namespace

AttentionLayerCommon::AttentionLayerCommon(const std::string& name,
                                           std::weak_ptr<NodraInstance> instance, float scale,
                                           bool hasMask, Permutation permQ, Permutation permK,
                                           Permutation permV, Permutation permOut)
    : scale_(scale),
      permQ_(std::move(permQ)),
      permK_(std::move(permK)),
      permV_(std::move(permV)),
      permOut_(std::move(permOut)) {
    setup(name, kFormatOnnx, instance.lock());
    setBlobCounts(hasMask ? 4 : 3, 1);
}

AttentionLayerCommon::~AttentionLayerCommon() = default;

Shape AttentionLayerCommon::logicalShape(size_t input) const {
    const Shape& stored = lockBlob(inputs_, input)->getShape();
    const Permutation& perm = permOf(input);
    if (!perm) return stored;
    const Shape permuted = stored.transpose(std::vector<uint32_t>(perm->begin(), perm->end()));
    if (input > 2 || !leading_[input]) return permuted;
    return Shape(std::vector<uint32_t>(permuted.dims().begin() + 1, permuted.dims().end()));
}

void AttentionLayerCommon::checkBlobs() {
    if (inputs_.size() < 3 || inputs_.size() > 4) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 3, "-", 4, " input blobs, but ",
                                              inputs_.size(), " blobs specified."));
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, " output blobs, but ",
                                              outputs_.size(), " blobs specified."));
    }
    for (size_t i = 0; i < inputs_.size(); ++i) {
        std::shared_ptr<Blob> blob = lockBlob(inputs_, i);
        if (blob->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    normalization::checkSameDatatype(inputs_, name_, getDisplayType());
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t rank = lockBlob(inputs_, i)->getShape().rank();
        const Permutation& perm = permOf(i);
        if (perm && !TransposeMatmulLayer::isReadablePermutation(*perm, rank)) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("The permutation of input ", i,
                                                  " does not fit its ", rank, " axes."));
        }
        const uint32_t least = leading_[i] ? 3 : 2;
        if (rank < least) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Input ", i, " of Attention needs at least ",
                              least == 2 ? "two" : "three", " axes, not ", rank, "."));
        }
        if (leading_[i]) {
            const uint32_t slices = lockBlob(inputs_, i)->getShape().dim((*perm)[0]);
            if (*leading_[i] >= slices) {
                throw NodraInvalidLayer(
                    name_, getDisplayType(),
                    concatMessage("The leading index ", *leading_[i], " of input ", i,
                                  " is past its ", slices, " slices."));
            }
        }
    }
    const Shape q = logicalShape(0), k = logicalShape(1), v = logicalShape(2);
    if (k.dim(-2) != q.dim(-1)) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("The key has ", k.dim(-2), " rows, the query depth is ", q.dim(-1), "."));
    }
    if (v.dim(-2) != k.dim(-1)) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("The value has ", v.dim(-2),
                                              " rows, the key length is ", k.dim(-1), "."));
    }
    std::vector<uint32_t> scoreLead, outLead;
    if (!attentionBroadcastDims(attentionLeadingDims(q), attentionLeadingDims(k), scoreLead) ||
        !attentionBroadcastDims(scoreLead, attentionLeadingDims(v), outLead)) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "The batch axes of query, key and value cannot be broadcast.");
    }
    if (permOut_) {
        const auto rank = static_cast<uint32_t>(outLead.size() + 2);
        if (!TransposeMatmulLayer::isReadablePermutation(*permOut_, rank) ||
            permOut_->back() != static_cast<int32_t>(rank - 1)) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("The permutation of the output does not keep "
                                                  "the last of its ",
                                                  rank, " axes."));
        }
    }
    if (inputs_.size() == 4) {
        const Shape scores = attentionShapeOf(scoreLead, q.dim(-2), k.dim(-1));
        std::vector<uint32_t> joined;
        if (!attentionBroadcastDims(lockBlob(inputs_, 3)->getShape().dims(), scores.dims(),
                                    joined) ||
            joined != scores.dims()) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage(
                    "The mask ", attentionDimsText(lockBlob(inputs_, 3)->getShape().dims()),
                    " cannot be added to scores of ", attentionDimsText(scores.dims()), "."));
        }
    }
}

Shape AttentionLayerCommon::logicalOutputShape() const {
    const Shape q = logicalShape(0), k = logicalShape(1), v = logicalShape(2);
    std::vector<uint32_t> scoreLead, outLead;
    attentionBroadcastDims(attentionLeadingDims(q), attentionLeadingDims(k), scoreLead);
    attentionBroadcastDims(scoreLead, attentionLeadingDims(v), outLead);
    return attentionShapeOf(outLead, q.dim(-2), v.dim(-1));
}

OutputShapeInfoList AttentionLayerCommon::inferOutputShapes() {
    const Shape y = logicalOutputShape();
    if (!permOut_) return {y};
    return {y.transpose(std::vector<uint32_t>(permOut_->begin(), permOut_->end()))};
}

DatatypeList AttentionLayerCommon::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

void AttentionLayerCommon::clearCache() {
    scoreTensor_.reset();
    probTensor_.reset();
    logicalOutTensor_.reset();
    for (std::unique_ptr<Tensor>& slice : sliceTensors_) slice.reset();
    kernel_.reset();
}

bool AttentionLayerCommon::kernelTakesMask(const Shape& mask, uint32_t lq, uint32_t lk) const {
    if (mask.rank() == 0 || mask.dim(-1) != lk) return false;
    return mask.rank() < 2 || mask.dim(-2) == 1 || mask.dim(-2) == lq;
}

void AttentionLayerCommon::computeCpu() {
    std::shared_ptr<Blob> outBlob = lockBlob(outputs_, 0);
    std::shared_ptr<Blob> maskBlob = inputs_.size() == 4 ? lockBlob(inputs_, 3) : nullptr;
    const uint32_t lq = logicalShape(0).dim(-2);
    const uint32_t lk = logicalShape(2).dim(-2);
    lastRunUsedKernel_ = false;
    if (maskBlob && !kernelTakesMask(maskBlob->getShape(), lq, lk)) {
        computeGeneral();
        return;
    }
    const int32_t type = util::selectComputeDataType(lockBlob(inputs_, 0)->getDatatype());
    if (!kernel_ || kernel_->getDatatype() != type) kernel_ = makeKernel(type);
    if (!kernel_) {
        computeGeneral();
        return;
    }
    std::shared_ptr<core::Tensor> out = outBlob->getTensorForWrite(type);
    std::shared_ptr<core::ConstTensor> q = lockBlob(inputs_, 0)->getTensorForRead(type);
    std::shared_ptr<core::ConstTensor> k = lockBlob(inputs_, 1)->getTensorForRead(type);
    std::shared_ptr<core::ConstTensor> v = lockBlob(inputs_, 2)->getTensorForRead(type);
    std::shared_ptr<core::ConstTensor> mask = maskBlob ? maskBlob->getTensorForRead(type) : nullptr;
    kernel_->setMask(mask.get());
    kernel_->compute(*out, *q, *k, *v);
    kernel_->setMask(nullptr);
    lastRunUsedKernel_ = true;
}

void AttentionLayerCommon::computeGeneral() {
    constexpr int32_t f32 = util::kDatatypeFloat32;
    std::shared_ptr<core::Tensor> stored = lockBlob(outputs_, 0)->getTensorForWrite(f32);
    if (permOut_) {
        const Shape logical = logicalOutputShape();
        if (!logicalOutTensor_ || logicalOutTensor_->getShape() != logical) {
            logicalOutTensor_ = makeWorkTensor(logical, f32, kernelContext());
        }
    }
    core::Tensor* out = permOut_ ? logicalOutTensor_.get() : stored.get();
    std::shared_ptr<core::ConstTensor> q =
        generalSlice(0, lockBlob(inputs_, 0)->getTensorForRead(f32));
    std::shared_ptr<core::ConstTensor> k =
        generalSlice(1, lockBlob(inputs_, 1)->getTensorForRead(f32));
    std::shared_ptr<core::ConstTensor> v =
        generalSlice(2, lockBlob(inputs_, 2)->getTensorForRead(f32));
    // A sliced operand is now in its logical layout.
    const Permutation permQ = leading_[0] ? std::nullopt : permQ_;
    const Permutation permK = leading_[1] ? std::nullopt : permK_;
    const Permutation permV = leading_[2] ? std::nullopt : permV_;
    const Shape ql = logicalShape(0), kl = logicalShape(1);
    std::vector<uint32_t> scoreLead;
    attentionBroadcastDims(attentionLeadingDims(ql), attentionLeadingDims(kl), scoreLead);
    const Shape scoreShape = attentionShapeOf(scoreLead, ql.dim(-2), kl.dim(-1));
    if (!scoreTensor_ || scoreTensor_->getShape() != scoreShape) {
        scoreTensor_ = makeWorkTensor(scoreShape, f32, kernelContext());
    }
    if (permQ || permK) {
        tensor_op::batchMatmulTransposed(*scoreTensor_, *q, *k,
                                         attentionOrderOf(permQ, q->getShape().rank()),
                                         attentionOrderOf(permK, k->getShape().rank()), scale_);
    } else {
        tensor_op::batchMatmul(*scoreTensor_, *q, *k, false, false, scale_);
    }
    if (inputs_.size() == 4) {
        tensor_op::add(*scoreTensor_, *scoreTensor_, *lockBlob(inputs_, 3)->getTensorForRead(f32));
    }
    if (!probTensor_ || probTensor_->getShape() != scoreShape) {
        probTensor_ = makeWorkTensor(scoreShape, f32, kernelContext());
    }
    std::shared_ptr<simd::Softmax> softmax =
        simd::Softmax::create(kernelContext(), scoreShape, f32, -1, false);
    if (!softmax) throw NodraInvalidLayer(name_, getDisplayType(), "No softmax kernel.");
    softmax->run(*probTensor_, *scoreTensor_);
    if (permV) {
        tensor_op::batchMatmulTransposed(*out, *probTensor_, *v,
                                         attentionOrderOf(std::nullopt, scoreShape.rank()),
                                         attentionOrderOf(permV, v->getShape().rank()), 1.0f);
    } else {
        tensor_op::batchMatmul(*out, *probTensor_, *v, false, false, 1.0f);
    }
    if (permOut_) {
        tensor_op::transpose(*stored, *out,
                             std::vector<uint32_t>(permOut_->begin(), permOut_->end()));
    }
}

std::shared_ptr<ConstTensor> AttentionLayerCommon::generalSlice(
    size_t input, const std::shared_ptr<ConstTensor>& x) {
    if (!leading_[input]) return x;
    const Permutation& perm = permOf(input);
    const Shape permuted =
        x->getShape().transpose(std::vector<uint32_t>(perm->begin(), perm->end()));
    std::unique_ptr<Tensor>& work = sliceTensors_[input];
    if (!work || work->getShape() != permuted) {
        work = makeWorkTensor(permuted, util::kDatatypeFloat32, kernelContext());
    }
    tensor_op::transpose(*work, *x, std::vector<uint32_t>(perm->begin(), perm->end()));
    return std::make_shared<ConstTensor>(
        work->getDataAs<float>() + static_cast<uint64_t>(*leading_[input]) * permuted.stride(0),
        logicalShape(input), util::kDatatypeFloat32, work->getOwner());
}

std::vector<dnn::DnnMemoryRef> AttentionLayerCommon::dnnMemories() {
    std::vector<dnn::DnnMemoryRef> memories{lockBlob(outputs_, 0)->getDnnMemoryForWrite()};
    for (size_t i = 0; i < 3; ++i) memories.push_back(lockBlob(inputs_, i)->getDnnMemoryForRead());
    memories.push_back(inputs_.size() == 4 ? lockBlob(inputs_, 3)->getDnnMemoryForRead()
                                           : dnn::DnnMemoryRef());
    return memories;
}

// ---- AttentionLayer

AttentionLayer::AttentionLayer(const std::string& name, std::weak_ptr<NodraInstance> instance,
                               float scale, bool hasMask)
    : AttentionLayerCommon(name, std::move(instance), scale, hasMask, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt) {}

std::string AttentionLayer::getTypeName() { return kAttentionType; }

std::shared_ptr<simd::Attention> AttentionLayer::makeKernel(int32_t datatype) {
    return simd::Attention::create(kernelContext(), datatype, scale_);
}

bool AttentionLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    const dnn::DnnShapeDescriptor out = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor q = lockBlob(inputs_, 0)->getSettledDims();
    const dnn::DnnShapeDescriptor k = lockBlob(inputs_, 1)->getSettledDims();
    const dnn::DnnShapeDescriptor v = lockBlob(inputs_, 2)->getSettledDims();
    const dnn::DnnShapeDescriptor mask =
        inputs_.size() == 4 ? lockBlob(inputs_, 3)->getSettledDims() : dnn::absentDescriptor();
    return module->isAttentionSupported(&out, &q, &k, &v, &mask);
}

void AttentionLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    const std::vector<dnn::DnnMemoryRef> m = dnnMemories();
    rebindOrCreateDnnHandle(
        module->updateAttentionHandle(getDnnHandle(), m[0], m[1], m[2], m[3], m[4]),
        [&] { return module->createAttentionHandle(m[0], m[1], m[2], m[3], m[4], scale_); },
        getTypeName(), "Cannot create handle.");
    module->runAttention(getDnnHandle());
}

// ---- TransposeAttentionLayer

TransposeAttentionLayer::TransposeAttentionLayer(const std::string& name,
                                                 std::weak_ptr<NodraInstance> instance, float scale,
                                                 Permutation permQ, Permutation permK,
                                                 Permutation permV, bool hasMask,
                                                 Permutation permOut)
    : AttentionLayerCommon(name, std::move(instance), scale, hasMask, std::move(permQ),
                           std::move(permK), std::move(permV), std::move(permOut)) {}

std::string TransposeAttentionLayer::getTypeName() { return kTransposeAttentionType; }

std::shared_ptr<simd::Attention> TransposeAttentionLayer::makeKernel(int32_t datatype) {
    std::shared_ptr<simd::TransposeAttention> kernel = simd::TransposeAttention::create(
        kernelContext(), datatype, scale_, permQ_, permK_, permV_, attentionInverseOf(permOut_));
    if (kernel) kernel->selectLeading(leading_[0], leading_[1], leading_[2]);
    return kernel;
}

std::vector<int32_t> TransposeAttentionLayer::composedSlicePermutation(
    const Permutation& operandPerm, const std::vector<int32_t>& transposePerm) {
    // Logical axis l of the operand is axis l + 1 of the transposed tensor, which is
    // X's axis transposePerm[l + 1].
    const size_t rank = transposePerm.size();
    std::vector<int32_t> composed(rank);
    composed[0] = transposePerm[0];
    for (size_t l = 0; l + 1 < rank; ++l) {
        const size_t operandAxis = operandPerm ? static_cast<size_t>((*operandPerm)[l]) : l;
        composed[l + 1] = transposePerm[operandAxis + 1];
    }
    return composed;
}

void TransposeAttentionLayer::readLeadingSlice(size_t input,
                                               const std::vector<int32_t>& transposePerm,
                                               uint32_t index) {
    Permutation& perm = permOf(input);
    perm = composedSlicePermutation(perm, transposePerm);
    leading_[input] = index;
    clearCache();
}

std::vector<uint8_t> TransposeAttentionLayer::permutationCodes(const std::vector<int32_t>& perm) {
    std::vector<uint8_t> codes;
    const auto n = static_cast<int64_t>(perm.size());
    for (int32_t p : perm) {
        const int64_t back = p >= 0 ? p - n : 0;
        codes.push_back(back == -1 ? 1 : back == -2 ? 2 : back == -3 ? 4 : back == -4 ? 8 : 0);
    }
    return codes;
}

bool TransposeAttentionLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    // The module's operator writes Y as is and reads whole operands.
    if (!module || permOut_ || leading_[0] || leading_[1] || leading_[2]) return false;
    const dnn::DnnShapeDescriptor out = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor q = lockBlob(inputs_, 0)->getSettledDims();
    const dnn::DnnShapeDescriptor k = lockBlob(inputs_, 1)->getSettledDims();
    const dnn::DnnShapeDescriptor v = lockBlob(inputs_, 2)->getSettledDims();
    const dnn::DnnShapeDescriptor mask =
        inputs_.size() == 4 ? lockBlob(inputs_, 3)->getSettledDims() : dnn::absentDescriptor();
    const std::vector<uint8_t> cq = permQ_ ? permutationCodes(*permQ_) : std::vector<uint8_t>();
    const std::vector<uint8_t> ck = permK_ ? permutationCodes(*permK_) : std::vector<uint8_t>();
    const std::vector<uint8_t> cv = permV_ ? permutationCodes(*permV_) : std::vector<uint8_t>();
    return module->isTransposeAttentionSupported(
        &out, &q, &k, &v, &mask, permQ_ ? cq.data() : nullptr, static_cast<int32_t>(cq.size()),
        permK_ ? ck.data() : nullptr, static_cast<int32_t>(ck.size()), permV_ ? cv.data() : nullptr,
        static_cast<int32_t>(cv.size()));
}

void TransposeAttentionLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    const std::vector<dnn::DnnMemoryRef> m = dnnMemories();
    if (!module->updateTransposeAttentionHandle(getDnnHandle(), m[0], m[1], m[2], m[3], m[4])) {
        const std::vector<uint8_t> cq = permQ_ ? permutationCodes(*permQ_) : std::vector<uint8_t>();
        const std::vector<uint8_t> ck = permK_ ? permutationCodes(*permK_) : std::vector<uint8_t>();
        const std::vector<uint8_t> cv = permV_ ? permutationCodes(*permV_) : std::vector<uint8_t>();
        dnn::DnnHandleRef handle = module->createTransposeAttentionHandle(
            m[0], m[1], m[2], m[3], m[4], scale_, permQ_ ? cq.data() : nullptr,
            static_cast<int32_t>(cq.size()), permK_ ? ck.data() : nullptr,
            static_cast<int32_t>(ck.size()), permV_ ? cv.data() : nullptr,
            static_cast<int32_t>(cv.size()));
        if (handle.expired())
            throw NodraUnsupportedDnnLayer(getTypeName(), "Cannot create handle.");
        setDnnHandle(handle);
    }
    module->runAttention(getDnnHandle());
}

}  // namespace nodra::core
