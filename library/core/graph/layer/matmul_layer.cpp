#include "core/graph/layer/matmul_layer.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/graph/layer/memory_redescription.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/sgemm_kernels.h"
#include "core/tensor_op/concat.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/matmul.h"
#include "core/tensor_op/transpose.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

const std::string kMatmulType = "MatMul";

// A settled shape of these sizes (0 is a real size; no sizes: a scalar).
Shape settledShape(const std::vector<uint32_t>& dims) {
    return Shape(std::vector<int64_t>(dims.begin(), dims.end()));
}

// Size of axis i of r right-aligned axes of `dims`: 1 where the operand has no
// such axis.
uint32_t alignedDim(const std::vector<uint32_t>& dims, size_t r, size_t i) {
    const size_t missing = r - dims.size();
    return i < missing ? 1u : dims[i - missing];
}

// Product of the sizes before the last `inner` axes (1 when there are none).
uint64_t leadingCount(const std::vector<uint32_t>& dims, size_t inner) {
    uint64_t count = 1;
    for (size_t i = 0; i + inner < dims.size(); ++i) count *= dims[i];
    return count;
}

bool sameRecord(const DimXYZW& a, const DimXYZW& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w && a.count == b.count &&
           a.rank == b.rank;
}

}  // namespace

Shape matmulOutputShape(const Shape& a, const Shape& b) {
    if (a.rank() == 1 && b.rank() == 1) return Shape::makeScalar();
    std::vector<uint32_t> ad = a.dims();
    std::vector<uint32_t> bd = b.dims();
    if (ad.size() == 1) ad = {1, ad[0]};
    if (bd.size() == 1) bd = {bd[0], 1};
    const size_t r = std::max(ad.size(), bd.size());
    std::vector<uint32_t> out(r);
    out[r - 1] = bd.back();
    out[r - 2] = ad[ad.size() - 2];
    for (size_t i = 0; i + 2 < r; ++i) {
        const uint32_t x = alignedDim(ad, r, i);
        const uint32_t y = alignedDim(bd, r, i);
        out[i] = x == 1 ? y : (y == 1 ? x : std::max(x, y));
    }
    if (a.rank() == 1) out.erase(out.end() - 2);
    if (b.rank() == 1) out.pop_back();
    return settledShape(out);
}

MatmulLayer::MatmulLayer() = default;

MatmulLayer::~MatmulLayer() = default;

std::string MatmulLayer::getTypeName() {
    std::string type = kMatmulType;
    if (!(scale_ == 1.0f)) type += "/Mul[FUSED]";
    if (getBlobAt(inputs_, 2)) type += "/Add[FUSED]";
    if (getBlobAt(inputs_, 3)) type += "/Add[FUSED]";
    if (fusedActivation_) type += "/" + fusedActivation_->getTypeName() + "[FUSED]";
    return type;
}

void MatmulLayer::setFusedActivation(std::shared_ptr<ActivationLayer> activation) {
    fusedActivation_ = std::move(activation);
}

void MatmulLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (inputs_.size() < 2 || inputs_.size() > 4) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 2, "-", 4, " input blobs, but ",
                                              inputs_.size(), " blobs specified."));
    }
    if (outputs_.size() != 1) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                              " blobs specified."));
    }
    std::shared_ptr<Blob> a = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> b = lockBlob(inputs_, 1);
    for (size_t i = 1; i < inputs_.size(); ++i) {
        std::shared_ptr<Blob> input = getBlobAt(inputs_, i);
        if (!input || input->getDatatype() == a->getDatatype()) continue;
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                          util::datatypeName(a->getDatatype()), " but actual is ",
                          util::datatypeName(input->getDatatype()), " ."));
    }
    const Shape& aShape = a->getShape();
    const Shape& bShape = b->getShape();
    // The product reads the last axis of each operand: a scalar has none.
    for (size_t i = 0; i < 2; ++i) {
        if ((i == 0 ? aShape : bShape).rank() == 0) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Input ", i, " of MatMul must not be a scalar."));
        }
    }
    const size_t r = std::max(aShape.rank(), bShape.rank());
    for (size_t i = 0; i + 2 < r; ++i) {
        const uint32_t x = alignedDim(aShape.dims(), r, i);
        const uint32_t y = alignedDim(bShape.dims(), r, i);
        if (x != y && x != 1 && y != 1) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    concatMessage("Input size (", x, " vs ", y, " at dim=", i,
                                                  ") cannot be broadcasts."));
        }
    }
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    if (bias) {
        const uint32_t n = bShape.rank() == 1 ? 1u : bShape.dim(-1);
        if (bias->getShape().rank() == 0 || bias->getShape().dim(-1) != n) {
            throw NodraInvalidLayer(name_, getDisplayType(), "bias shape is invalid.");
        }
    }
    const uint32_t kOfA = aShape.dim(-1);
    const uint32_t kOfB = bShape.rank() == 1 ? bShape.dim(0) : bShape.dim(-2);
    if (kOfA != kOfB) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            "Number of columns of first matrix and number of rows of second matrix are not same.");
    }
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
    std::shared_ptr<Blob> addend = getBlobAt(inputs_, 3);
    if (addend && addend->getShape() != matmulOutputShape(aShape, bShape)) {
        throw NodraInvalidLayer(name_, getDisplayType(), "addend shape is invalid.");
    }
}

OutputShapeInfoList MatmulLayer::inferOutputShapes() {
    return {matmulOutputShape(lockBlob(inputs_, 0)->getShape(), lockBlob(inputs_, 1)->getShape())};
}

DatatypeList MatmulLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

void MatmulLayer::clearCache() {
    recordsPrepared_ = false;
    transposedB_.reset();
    packedB_.reset();
}

void MatmulLayer::releaseDnn() {
    DNNLayerBase::releaseDnn();
    transposedB_.reset();
}

void MatmulLayer::computeCpu() {
    std::shared_ptr<Blob> outBlob = lockBlob(outputs_, 0);
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, 1);
    const Shape& outShape = outBlob->getShape();
    const Shape& aShape = aBlob->getShape();
    const Shape& bShape = bBlob->getShape();

    // The matrix views: a one-dimensional operand becomes a row or a column, and the
    // output gets the axis back that the promotion dropped.
    std::vector<uint32_t> o = outShape.dims();
    std::vector<uint32_t> ad = aShape.dims();
    std::vector<uint32_t> bd = bShape.dims();
    const uint32_t K = aShape.dim(-1);
    if (aShape.rank() == 1 && bShape.rank() == 1) {
        o = {1, 1};
        ad = {1, K};
        bd = {K, 1};
    } else if (aShape.rank() == 1) {
        o.insert(o.end() - 1, 1u);
        ad = {1, K};
    } else if (bShape.rank() == 1) {
        o.push_back(1u);
        bd = {K, 1};
    }

    int32_t type = util::selectComputeDataType(outBlob->getDatatype());
    if (!tensor_op::eltwise::isSupported(type, kernelContext()) ||
        !tensor_op::isSupportedDatatype(type, kernelContext()) || fusedActivation_) {
        type = util::kDatatypeFloat32;
    }
    std::shared_ptr<core::Tensor> out = outBlob->getTensorForWrite(type);
    std::shared_ptr<core::ConstTensor> a = aBlob->getTensorForRead(type);
    // Read only where the packed copy does not stand for B (see multiplyPacked).
    std::shared_ptr<core::ConstTensor> b;
    const auto readB = [&]() -> const ConstTensor& {
        if (!b) b = bBlob->getTensorForRead(type);
        return *b;
    };
    core::Tensor outView = out->reshapedMutable(settledShape(o));
    // One plain product of all of A's rows when B has no batch entries but one and
    // A's batch entries are the output's.
    const uint64_t bEntries = leadingCount(bd, 2);
    const uint64_t aEntries = leadingCount(ad, 2);
    const uint64_t rows = aEntries * ad[ad.size() - 2];
    const bool folds = bEntries == 1 && aEntries == leadingCount(o, 2) &&
                       rows <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    // A bias of one row (N values) goes into the packed product's epilogue: the
    // same rounded addition after the scaled product as the separate pass.
    std::shared_ptr<Blob> biasBlob = getBlobAt(inputs_, 2);
    std::shared_ptr<core::ConstTensor> bias =
        biasBlob ? biasBlob->getTensorForRead(type) : std::shared_ptr<core::ConstTensor>();
    const float* colBias = bias && bias->getDatatype() == util::kDatatypeFloat32 &&
                                   bias->getShape().elementCount() == bd.back()
                               ? bias->getDataAs<float>()
                               : nullptr;
    // The addend (the output's shape, checkBlobs) goes into the epilogue after the
    // bias when the bias does, else it is added after it.
    std::shared_ptr<Blob> addendBlob = getBlobAt(inputs_, 3);
    std::shared_ptr<core::ConstTensor> addend =
        addendBlob ? addendBlob->getTensorForRead(type) : std::shared_ptr<core::ConstTensor>();
    const float* rowsAddend = addend && addend->getDatatype() == util::kDatatypeFloat32 &&
                                      (!bias || colBias) &&
                                      addend->getShape().elementCount() == rows * bd.back()
                                  ? addend->getDataAs<float>()
                                  : nullptr;
    // The epilogue applies the activation after the additions only when it makes them.
    const bool additionsInEpilogue = (!bias || colBias) && (!addend || rowsAddend);
    bool activated = false;
    const bool packed =
        folds && type == util::kDatatypeFloat32 &&
        multiplyPacked(*bBlob, *a, readB, outView, static_cast<int32_t>(rows),
                       static_cast<int32_t>(bd.back()), static_cast<int32_t>(K), colBias,
                       rowsAddend, additionsInEpilogue ? &activated : nullptr);
    if (!packed) {
        tensor_op::batchMatmul(outView, a->reshaped(settledShape(ad)),
                               readB().reshaped(settledShape(bd)), false, false, scale_);
    }
    if (bias && !(packed && colBias)) tensor_op::add(*out, *out, *bias);
    if (addend && !(packed && rowsAddend)) tensor_op::add(*out, *out, *addend);
    if (fusedActivation_ && !activated) applyFusedActivation(*fusedActivation_, *out);
}

bool MatmulLayer::multiplyPacked(Blob& bBlob, const ConstTensor& a,
                                 const std::function<const ConstTensor&()>& readB, Tensor& out,
                                 int32_t M, int32_t N, int32_t K, const float* colBias,
                                 const float* addend, bool* activated) {
    // Unpacked, every product packs its B again: packBPlain took a tenth of the
    // encoder layer at one thread (perf), whose Linear weights are 768 x 768 to
    // 768 x 3072. One-column products (B a vector) are left as they are.
    if (!bBlob.isConstant() || out.getDatatype() != util::kDatatypeFloat32 || M <= 0 || N < 2 ||
        K <= 0 || !PackedConstantB::fits(N, K)) {
        return false;
    }
    const blas::SgemmPackedB* packed = packedB_.standing(bBlob, N, K);
    if (packed == nullptr) {
        const ConstTensor& b = readB();
        if (b.getDatatype() != util::kDatatypeFloat32) return false;
        packed = packedB_.get(bBlob, b, N, K, [&] {
            // The packing reads B stored transposed (N rows of K).
            std::unique_ptr<Tensor> transposed =
                makeWeightWorkTensor(Shape(static_cast<uint32_t>(N), static_cast<uint32_t>(K)),
                                     util::kDatatypeFloat32, b.getOwner());
            tensor_op::transpose(
                *transposed, b.reshaped(Shape(static_cast<uint32_t>(K), static_cast<uint32_t>(N))),
                {1u, 0u});
            return tensor_op::packGemmB(*transposed, N, K, K);
        });
        if (packed == nullptr) return false;
    }
    const bool done = gemmPackedFused(false, M, N, K, scale_, a, K, *packed, out, colBias,
                                      fusedActivation_.get(), activated, addend);
    // The packed copy stands for B from here: the model's copy can go. Only after a
    // product that ran, since a refused one leaves the caller reading B.
    if (done) packedB_.releaseSource(bBlob);
    return done;
}

void MatmulLayer::prepareShapeRecords() {
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, 1);
    const Shape& aShape = aBlob->getShape();
    const Shape& bShape = bBlob->getShape();
    const bool bConstant = bBlob->isConstant();
    if (recordsPrepared_ && recordsA_ == aShape && recordsB_ == bShape &&
        recordsBConstant_ == bConstant) {
        return;
    }
    // Records of other shapes (the graph reshaped without clearing the cache): the
    // transposed copy belongs to the old B.
    transposedB_.reset();

    const Shape out = matmulOutputShape(aShape, bShape);
    DimXYZW a = aShape.toDimXYZW();
    DimXYZW b = bShape.toDimXYZW();
    DimXYZW o = out.toDimXYZW();
    bool reshape = false;
    const bool aVector = aShape.rank() == 1;
    const bool bVector = bShape.rank() == 1;
    if (aVector) a.rank = 2;
    if (bVector) {
        b.y = b.x;
        b.x = 1;
        b.rank = 2;
    }
    if (aVector && bVector) {
        o.x = 1;
        o.y = 1;
        o.z = 1;
        o.w = 1;
        o.rank = 2;
        reshape = true;
    } else if (aVector) {
        o.w = o.z;
        o.z = o.y;
        o.y = 1;
        o.rank += 1;
        reshape = true;
    } else if (bVector) {
        o.w = o.z;
        o.z = o.y;
        o.y = o.x;
        o.x = 1;
        o.rank += 1;
        reshape = true;
    }
    if (a.rank >= 3 && b.z * b.w == 1) {
        // B has no batch: A's batch rows are the rows of one matrix.
        a.y = a.y * a.z * a.w;
        a.z = 1;
        a.w = 1;
        a.rank = 2;
        o.y = o.y * o.z * o.w;
        o.z = 1;
        o.w = 1;
        o.rank = 2;
        reshape = true;
    }

    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    useTransposedB_ = module && module->isMatMulFlattenSupported() && bConstant &&
                      (out.isScalar() || out.rank() == 1 || out.dim(-2) == 1);
    transposedBRecord_ = DimXYZW{};
    if (useTransposedB_) {
        transposedBRecord_ = b;
        std::swap(transposedBRecord_.x, transposedBRecord_.y);
    }
    aRecord_ = a;
    bRecord_ = b;
    outRecord_ = o;
    reshapeMemories_ = reshape;
    recordsA_ = aShape;
    recordsB_ = bShape;
    recordsBConstant_ = bConstant;
    recordsPrepared_ = true;
}

bool MatmulLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    // The module's GEMM takes no activation and no addend.
    if (!module || fusedActivation_ || getBlobAt(inputs_, 3)) return false;
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, 1);
    const Shape& aShape = aBlob->getShape();
    const Shape& bShape = bBlob->getShape();
    const Shape out = matmulOutputShape(aShape, bShape);
    const size_t r = out.rank();
    if (r >= 3 && leadingCount(out.dims(), 2) != 1) {
        // The GEMM sees at most two batch axes, and a promoted operand moves the
        // output's batch up by one.
        if ((aShape.rank() == 1 || bShape.rank() == 1) && r >= 4 &&
            leadingCount(out.dims(), 3) != 1) {
            return false;
        }
        if (r >= 5) {
            const uint64_t pa = leadingCount(aShape.dims(), 3);
            const uint64_t pb = leadingCount(bShape.dims(), 3);
            const uint64_t po = leadingCount(out.dims(), 3);
            if ((pa != po && pa != 1) || (pb != po && pb != 1)) return false;
        }
    }
    prepareShapeRecords();
    // One memory cannot carry two records at once (A x A of a vector).
    if (aBlob == bBlob && reshapeMemories_ && !sameRecord(aRecord_, bRecord_)) return false;

    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    // The module broadcasts the bias onto the output's record: once the output is
    // re-described, only a bias that is the same for every row still lines up.
    if (bias && reshapeMemories_ && bias->getShape().elementCount() != bias->getShape().dim(-1)) {
        return false;
    }
    const dnn::DnnShapeDescriptor outDims{0, outRecord_};
    const dnn::DnnShapeDescriptor aDims{0, aRecord_};
    const dnn::DnnShapeDescriptor bDims{0, useTransposedB_ ? transposedBRecord_ : bRecord_};
    const dnn::DnnShapeDescriptor biasDims =
        bias ? Blob::dimsOf(bias->getShape()) : dnn::absentDescriptor();
    return module->isGemmSupported(&outDims, &aDims, &bDims, &biasDims, 1.0f,
                                   bias ? 1.0f : 0.0f, false, false);
}

dnn::DnnMemoryRef MatmulLayer::acquireGemmB(Blob& a, Blob& b, Blob& output) {
    // A constant A is uploaded here, before B's memory is taken.
    if (a.isConstant()) a.getDnnMemoryForRead();
    if (transposedB_) return transposedB_->getDnnMemoryForRead();
    if (useTransposedB_) {
        const Shape& bShape = b.getShape();
        const Shape s = bShape.rank() == 1 ? Shape(bShape.dim(0), 1u) : bShape;
        std::vector<uint32_t> order(s.rank());
        std::iota(order.begin(), order.end(), 0u);
        std::swap(order[order.size() - 1], order[order.size() - 2]);
        auto copy = std::make_shared<Blob>(name_ + "_internal_transposedB", instance_);
        copy->setDatatype(util::kDatatypeFloat32);
        copy->setShape(s.transpose(order));
        std::shared_ptr<core::Tensor> target = copy->getTensorForWrite(util::kDatatypeFloat32);
        std::shared_ptr<core::ConstTensor> source = b.getTensorForRead(util::kDatatypeFloat32);
        tensor_op::transpose(*target, source->reshaped(s), order);
        copy->finishUpdate();
        transposedB_ = copy;
        return transposedB_->getDnnMemoryForRead();
    }
    if (!b.isConstant()) output.getDnnMemoryForWrite();
    return b.getDnnMemoryForRead();
}

void MatmulLayer::makeGemmHandle(dnn::DnnAcceleratorModule& module, dnn::DnnMemoryRef output,
                                 dnn::DnnMemoryRef a, dnn::DnnMemoryRef b,
                                 dnn::DnnMemoryRef bias, bool transB) {
    if (module.updateGemmHandle(getDnnHandle(), output, a, b, bias)) return;
    const bool hasBias = !bias.expired();
    dnn::DnnHandleRef handle =
        module.createGemmHandle(output, a, b, bias, scale_, hasBias ? 1.0f : 0.0f, false, transB);
    if (handle.expired()) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator handle.");
    }
    setDnnHandle(handle);
}

void MatmulLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> bias = getBlobAt(inputs_, 2);
    std::shared_ptr<Blob> outBlob = lockBlob(outputs_, 0);
    prepareShapeRecords();

    dnn::DnnMemoryRef bMemory = acquireGemmB(*aBlob, *bBlob, *outBlob);
    dnn::DnnMemoryRef outMemory = outBlob->getDnnMemoryForWrite();
    dnn::DnnMemoryRef aMemory = aBlob->getDnnMemoryForRead();
    dnn::DnnMemoryRef biasMemory = bias ? bias->getDnnMemoryForRead() : dnn::DnnMemoryRef();
    const DimXYZW aOwn = aBlob->getShape().toDimXYZW();
    const DimXYZW bOwn = bBlob->getShape().toDimXYZW();
    const DimXYZW outOwn = outBlob->getShape().toDimXYZW();

    MemoryRedescription redescription(module);
    if (reshapeMemories_) {
        redescription.set(aMemory, aRecord_, aOwn);
        if (!transposedB_) redescription.set(bMemory, bRecord_, bOwn);
        redescription.set(outMemory, outRecord_, outOwn);
    }
    makeGemmHandle(*module, outMemory, aMemory, bMemory, biasMemory, transposedB_ != nullptr);
    module->runGemm(getDnnHandle());
    redescription.restore();
}

MatmulLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    // MatMul has no attributes; any given is ignored.
}

std::shared_ptr<LayerBase> MatmulLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<MatmulLayer>();
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
