#include "core/graph/layer/gemm_layer.h"

#include <cstring>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/activation_layer.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/activation.h"
#include "core/simd/activation_logarithmic.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_sgemm_finish.h"
#include "core/simd/sgemm_kernels.h"
#include "core/tensor_op/concat.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/eltwise.h"
#include "core/tensor_op/matmul.h"
#include "util/aligned_buffer.h"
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

const std::string kGemmType = "Gemm";

// The matrix sizes of one product, read from the operands' shapes.
struct GemmSizes {
    uint32_t M;
    uint32_t N;
    uint32_t kOfA;  // K as A sees it
    uint32_t kOfB;  // K as B sees it
};

GemmSizes gemmSizes(const Shape& a, const Shape& b, bool transA, bool transB) {
    GemmSizes s{};
    s.M = transA ? a.dim(-1) : a.dim(-2);
    s.kOfA = transA ? a.dim(-2) : a.dim(-1);
    s.N = transB ? b.dim(-2) : b.dim(-1);
    s.kOfB = transB ? b.dim(-1) : b.dim(-2);
    return s;
}

}  // namespace

bool inlineFusedActivation(ActivationLayer& activation, const Shape& shape,
                           blas::SgemmEpilogue& epilogue) {
    activation.prepareSimdActivation(util::kDatatypeFloat32, shape);
    const std::shared_ptr<simd::Activation>& simdKernel = activation.getSimdActivation();
    // Gelu at the AVX2 and AVX-512 levels is applied by the product's epilogue, as each
    // tile is stored, rather than by a second pass over C read back from the shared
    // cache: every sgemm family gives those levels' bits (blas::SgemmActivation::Gelu).
    if (dynamic_cast<const simd::ActivationGeluAVX512Float*>(simdKernel.get()) != nullptr ||
        dynamic_cast<const simd::ActivationGeluAVX2Float*>(simdKernel.get()) != nullptr) {
        epilogue.activation = blas::SgemmActivation::Gelu;
        return true;
    }
    auto kernel = std::dynamic_pointer_cast<simd::ActivationNormal>(simdKernel);
    if (!kernel) return false;
    kernel->prepare();
    return simd::convSgemmInlineActivation(kernel.get(), nullptr, epilogue);
}

void applyFusedActivation(ActivationLayer& activation, Tensor& y) {
    activation.prepareSimdActivation(util::kDatatypeFloat32, y.getShape());
    activation.computeActivationCpu(y, y);
}

bool gemmPackedFused(bool transA, int32_t M, int32_t N, int32_t K, float alpha,
                     const ConstTensor& a, int32_t lda, const blas::SgemmPackedB& packed, Tensor& y,
                     const float* colBias, ActivationLayer* activation, bool* activated,
                     const float* addend) {
    blas::SgemmEpilogue epilogue;
    epilogue.colBias = colBias;
    epilogue.addend = addend;
    epilogue.ldAddend = N;
    const bool inlined = activated != nullptr && activation != nullptr &&
                         inlineFusedActivation(*activation, y.getShape(), epilogue);
    const bool withEpilogue = colBias != nullptr || addend != nullptr || inlined;
    if (!tensor_op::gemmPackedB(transA, M, N, K, alpha, a, lda, packed, 0.0f, y, N,
                                withEpilogue ? &epilogue : nullptr)) {
        return false;
    }
    if (activated != nullptr) *activated = inlined;
    return true;
}

GemmLayer::GemmLayer(float alpha, float beta, bool transA, bool transB)
    : alpha_(alpha), beta_(beta), transA_(transA), transB_(transB) {}

GemmLayer::~GemmLayer() = default;

float GemmLayer::effectiveBeta() const { return getBlobAt(inputs_, 2) ? beta_ : 0.0f; }

std::string GemmLayer::getTypeName() {
    return fusedActivation_ ? kGemmType + "/" + fusedActivation_->getTypeName() + "[FUSED]"
                            : kGemmType;
}

void GemmLayer::setFusedActivation(std::shared_ptr<ActivationLayer> activation) {
    fusedActivation_ = std::move(activation);
}

void GemmLayer::checkBlobs() {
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
    std::shared_ptr<Blob> c = getBlobAt(inputs_, 2);
    for (size_t i = 1; i < inputs_.size(); ++i) {
        const std::shared_ptr<Blob>& input = inputs_[i];
        if (!input || input->getDatatype() == a->getDatatype()) continue;
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                          util::datatypeName(a->getDatatype()), " but actual is ",
                          util::datatypeName(input->getDatatype()), " ."));
    }
    const Shape& aShape = a->getShape();
    const Shape& bShape = b->getShape();
    if (aShape.rank() != 2) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "GEMM: Number of dimensions of Input A is invalid.");
    }
    if (bShape.rank() != 2) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "GEMM: Number of dimensions of Input B is invalid.");
    }
    const GemmSizes s = gemmSizes(aShape, bShape, transA_, transB_);
    bool compatible = s.kOfA == s.kOfB;
    if (c) {
        const Shape& cShape = c->getShape();
        if (cShape.rank() >= 3) {
            compatible = false;
        } else {
            if (cShape.rank() >= 1 && cShape.dim(-1) != 1 && cShape.dim(-1) != s.N) {
                compatible = false;
            }
            if (cShape.rank() == 2 && cShape.dim(0) != 1 && cShape.dim(0) != s.M) {
                compatible = false;
            }
        }
    }
    if (!compatible) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Input shapes are not compatible.");
    }
}

OutputShapeInfoList GemmLayer::inferOutputShapes() {
    const Shape& a = lockBlob(inputs_, 0)->getShape();
    const Shape& b = lockBlob(inputs_, 1)->getShape();
    const GemmSizes s = gemmSizes(a, b, transA_, transB_);
    return {Shape(s.M, s.N)};
}

DatatypeList GemmLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void GemmLayer::computeCpu() {
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> cBlob = getBlobAt(inputs_, 2);
    std::shared_ptr<Blob> yBlob = lockBlob(outputs_, 0);

    const Shape& yShape = yBlob->getShape();
    const auto M = static_cast<int32_t>(yShape.dim(-2));
    const auto N = static_cast<int32_t>(yShape.dim(-1));
    const auto K = static_cast<int32_t>(transB_ ? bBlob->getShape().dim(-1)
                                                : bBlob->getShape().dim(-2));
    const int32_t lda = transA_ ? M : K;
    const int32_t ldb = transB_ ? K : N;
    const int32_t ldc = N;
    const float beta = effectiveBeta();

    int32_t type = util::selectComputeDataType(yBlob->getDatatype());
    if (!tensor_op::isSupportedDatatype(type, kernelContext())) type = util::kDatatypeFloat32;
    // The float16 copy, scaling and addition of the tensor operations leave their
    // destination alone, so C would never reach Y: C is added in float32. The fused
    // activation's kernel is applied in float32 too.
    if ((cBlob || fusedActivation_) && type != util::kDatatypeFloat32) {
        type = util::kDatatypeFloat32;
    }

    if (tensor_op::hasBlasModule(type, kernelContext())) {
        // C folded into the product through beta: Y is written once by the product.
        std::shared_ptr<core::Tensor> y = yBlob->getTensorForWrite(type);
        if (cBlob) tensor_op::copy(*y, *cBlob->getTensorForRead(type));
        std::shared_ptr<core::ConstTensor> a = aBlob->getTensorForRead(type);
        std::shared_ptr<core::ConstTensor> b = bBlob->getTensorForRead(type);
        tensor_op::gemm(transA_, transB_, M, N, K, alpha_, *a, lda, *b, ldb, beta, *y, ldc);
        if (fusedActivation_) applyFusedActivation(*fusedActivation_, *y);
        return;
    }

    if (cBlob && !tensor_op::eltwise::isSupported(type, kernelContext())) {
        type = util::kDatatypeFloat32;
    }
    std::shared_ptr<core::Tensor> y = yBlob->getTensorForWrite(type);
    std::shared_ptr<core::ConstTensor> a = aBlob->getTensorForRead(type);
    // Read only where the packed copy does not stand for B (see multiplyPacked).
    std::shared_ptr<core::ConstTensor> b;
    const auto readB = [&]() -> const ConstTensor& {
        if (!b) b = bBlob->getTensorForRead(type);
        return *b;
    };
    if (cBlob && beta_ == 1.0f && type == util::kDatatypeFloat32) {
        // A bias row (C of N elements along Y's rows) is added by the packed
        // product as it stores each element (one rounded addition, as Y + C gives
        // it) instead of a scaled copy of C and a second pass over Y; the
        // activation follows it there.
        std::shared_ptr<core::ConstTensor> c = cBlob->getTensorForRead(type);
        const Shape& cShape = c->getShape();
        bool activated = false;
        if (cShape.rank() >= 1 && cShape.elementCount() == static_cast<uint64_t>(N) &&
            cShape.dim(-1) == static_cast<uint32_t>(N) &&
            multiplyPacked(*bBlob, *a, readB, M, N, K, lda, *y, c->getDataAs<float>(),
                           &activated)) {
            if (fusedActivation_ && !activated) applyFusedActivation(*fusedActivation_, *y);
            return;
        }
    }
    // Without C the activation can follow the product in its epilogue; with C it
    // must follow the addition, in a pass of its own.
    bool activated = false;
    bool* inlineActivation = cBlob ? nullptr : &activated;
    if (type != util::kDatatypeFloat32 ||
        !multiplyPacked(*bBlob, *a, readB, M, N, K, lda, *y, nullptr, inlineActivation)) {
        const blas::SgemmDotStreamB* stream =
            type == util::kDatatypeFloat32 ? storedBStream(*bBlob, readB, M, N, K) : nullptr;
        if (stream == nullptr || !tensor_op::gemmDotStream(N, K, alpha_, *a, *stream, *y)) {
            tensor_op::gemm(transA_, transB_, M, N, K, alpha_, *a, lda, readB(), ldb, 0.0f, *y,
                            ldc);
        }
    }
    if (cBlob) {
        std::shared_ptr<core::ConstTensor> c = cBlob->getTensorForRead(type);
        if (!addBiasRow(*y, *c, M, N)) {
            std::unique_ptr<core::Tensor> scaled = core::makeTensorLike(*c);
            tensor_op::mulScalar(*scaled, *c, beta_);
            tensor_op::add(*y, *y, *scaled);
        }
    }
    if (fusedActivation_ && !activated) applyFusedActivation(*fusedActivation_, *y);
}

bool GemmLayer::addBiasRow(Tensor& y, const ConstTensor& c, int32_t M, int32_t N) const {
    // A C of one row (N elements, a classifier's bias) added in place: y + (beta x c)
    // per element, each rounded as the scaled copy and the broadcast addition round
    // them, without the copy's allocation and the two element-wise passes' plans
    // (5-7 us of a one-row 64 -> 35 Gemm whose product takes under 1 us).
    const Shape& cShape = c.getShape();
    if (y.getDatatype() != util::kDatatypeFloat32 || c.getDatatype() != util::kDatatypeFloat32 ||
        cShape.rank() < 1 || cShape.elementCount() != static_cast<uint64_t>(N) ||
        cShape.dim(-1) != static_cast<uint32_t>(N) ||
        y.getShape().elementCount() != static_cast<uint64_t>(M) * static_cast<uint64_t>(N)) {
        return false;
    }
    float* out = y.getMutableDataAs<float>();
    const float* row = c.getDataAs<float>();
    const float beta = beta_;
    for (int64_t i = 0; i < M; ++i, out += N) {
        for (int32_t j = 0; j < N; ++j) out[j] = out[j] + beta * row[j];
    }
    return true;
}

bool GemmLayer::multiplyPacked(Blob& bBlob, const ConstTensor& a,
                               const std::function<const ConstTensor&()>& readB, int32_t M,
                               int32_t N, int32_t K, int32_t lda, Tensor& y, const float* colBias,
                               bool* activated) {
    // The unpacked product's tile kernels pack B again for every tile row: a third
    // of the time of an 8 x 512 x 256 product (perf, one AVX2 core).
    if (!transB_ || !bBlob.isConstant() || y.getDatatype() != util::kDatatypeFloat32 ||
        !PackedConstantB::fits(N, K) || M == packedRefusedRows_) {
        return false;
    }
    const blas::SgemmPackedB* packed = packedB_.standing(bBlob, N, K);
    if (packed == nullptr) {
        const ConstTensor& b = readB();
        if (b.getDatatype() != util::kDatatypeFloat32) return false;
        packed = packedB_.get(bBlob, b, N, K, [&] { return tensor_op::packGemmB(b, N, K, K); });
        if (packed == nullptr) return false;
    }
    const bool done = gemmPackedFused(transA_, M, N, K, alpha_, a, lda, *packed, y, colBias,
                                      fusedActivation_.get(), activated);
    packedRefusedRows_ = done ? -1 : M;
    // A refused product (one row: a classifier) reads B itself; the packed copy would
    // stay beside it unread. Another row count packs again.
    if (!done) packedB_.reset();
    // The packed copy stands for B from here: the model's copy can go. Only after a
    // product that ran, since a refused one leaves the caller reading B.
    if (done) packedB_.releaseSource(bBlob);
    return done;
}

const blas::SgemmDotStreamB* GemmLayer::storedBStream(
    Blob& bBlob, const std::function<const ConstTensor&()>& readB, int32_t M, int32_t N,
    int32_t K) {
    // A B streamed from memory or the shared cache at every run (a classifier's
    // weights); a smaller one is taken to be read again from L2 product after
    // product, where the dot form reads it as stored.
    constexpr uint64_t kStreamedBLeastBytes = uint64_t{256} << 10;
    const uint64_t bytes = static_cast<uint64_t>(N) * static_cast<uint64_t>(K) * sizeof(float);
    if (M != 1 || !transB_ || !bBlob.isConstant() || bytes < kStreamedBLeastBytes) {
        return nullptr;
    }
    if (const blas::SgemmDotStreamB* standing = streamB_.standing(bBlob, N, K)) return standing;
    const ConstTensor& b = readB();
    if (b.getDatatype() != util::kDatatypeFloat32 ||
        b.getShape().elementCount() != static_cast<uint64_t>(N) * static_cast<uint64_t>(K)) {
        return nullptr;
    }
    const blas::SgemmDotStreamB* copy =
        streamB_.get(bBlob, b, N, K, [&] { return tensor_op::packGemmDotStream(b, N, K, K); });
    streamB_.releaseSource(bBlob);
    return copy;
}

bool GemmLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    OutputShapeInfoList shapes = inferOutputShapes();
    const dnn::DnnShapeDescriptor y = Blob::dimsOf(shapes.at(0).shape);
    const dnn::DnnShapeDescriptor a = lockBlob(inputs_, 0)->getSettledDims();
    const dnn::DnnShapeDescriptor b = lockBlob(inputs_, 1)->getSettledDims();
    std::shared_ptr<Blob> cBlob = getBlobAt(inputs_, 2);
    const dnn::DnnShapeDescriptor c = cBlob ? cBlob->getSettledDims() : dnn::absentDescriptor();
    // The module's Gemm takes no activation.
    if (fusedActivation_) return false;
    return module->isGemmSupported(&y, &a, &b, &c, alpha_, effectiveBeta(), transA_, transB_);
}

void GemmLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator module.");
    std::shared_ptr<Blob> aBlob = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> bBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> cBlob = getBlobAt(inputs_, 2);
    std::shared_ptr<Blob> yBlob = lockBlob(outputs_, 0);

    const auto K = static_cast<int32_t>(transA_ ? aBlob->getShape().dim(-2)
                                                : aBlob->getShape().dim(-1));
    dnn::DnnMemoryRef y = yBlob->getDnnMemoryForWrite();
    dnn::DnnMemoryRef a = aBlob->getDnnMemoryForRead();
    dnn::DnnMemoryRef b = bBlob->getDnnMemoryForRead();
    dnn::DnnMemoryRef c = cBlob ? cBlob->getDnnMemoryForRead() : dnn::DnnMemoryRef();

    // A new K always needs a new handle; with the same K the module decides.
    const bool reused = K == handleK_ && module->updateGemmHandle(getDnnHandle(), y, a, b, c);
    if (!reused) {
        dnn::DnnHandleRef handle =
            module->createGemmHandle(y, a, b, c, alpha_, effectiveBeta(), transA_, transB_);
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(), "No accelerator handle.");
        }
        setDnnHandle(handle);
        handleK_ = K;
    }
    module->runGemm(getDnnHandle());
}

GemmLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 6);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "alpha") {
            alpha = attribute.getFloat("f", 0.0f);
        } else if (name == "beta") {
            beta = attribute.getFloat("f", 0.0f);
        } else if (name == "transA") {
            transA = attribute.getBool("i", false);
        } else if (name == "transB") {
            transB = attribute.getBool("i", false);
        } else if (name == "broadcast") {
            // Opsets before 7 flag the broadcast of C; it is always allowed here.
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> GemmLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<GemmLayer>(alpha, beta, transA, transB);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
