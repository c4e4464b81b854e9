// The Gemm group of the CUDA module (ops/gemm.h): the plans, the handle's creation,
// update and run on cuBLAS and cuBLASLt.
#include "dnn/cuda/ops/gemm.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "dnn/cuda/kernels/broadcast.h"
#include "dnn/cuda/ops/channel.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace nodra::dnn::cuda {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidState;

namespace {

// Irregular batches of up to this many items loop over single products.
constexpr int32_t kLoopItems = 12;

// The first factor is widened before the product, so a matrix of 2^32 elements or more does not
// wrap.
uint64_t matrixSize(const GemmDims& d) { return uint64_t(d[0]) * d[1]; }

// The element offset of operand `d`'s matrix for Out batch item l (t = Out.z), with
// a batch axis of extent 1 shared by every item.
uint64_t loopOffset(const GemmDims& d, uint32_t l, uint32_t t) {
    // Item l has z index l % t and w index l / t. For an operand {5, 4, 1, 3} with t = 2, item 5
    // has z index 1, ignored because that extent is 1, and w index 2, so the offset is (0 + 1 * 2)
    // * 20 = 40 elements.
    return ((d[2] == 1 ? 0 : l % t) + d[2] * (d[3] == 1 ? 0 : l / t)) * matrixSize(d);
}

// These are the two cases in which one constant step leads from each item's matrix to the next:
// the operand has the output's batch axes, or one matrix serves all items. Batch axes {2, 1}
// against an output's {2, 3} fail, as the offsets would go 0, S, 0, S.
bool regular(const GemmDims& d, const GemmDims& out) {
    return (d[2] == out[2] && d[3] == out[3]) || (d[2] == 1 && d[3] == 1);
}

// The extent and NCHW stride of an operand along an axis bit.
uint64_t extentAlong(const GemmDims& d, int32_t bit) { return d[size_t(axisPositionOfBit(bit))]; }
uint64_t strideAlong(const GemmDims& d, int32_t bit) {
    return storedAxisStride(d, kLayoutNchw, axisPositionOfBit(bit));
}

}  // namespace

// cuBLAS is column-major while the memories are row-major, so a stored matrix reads as its
// transpose. The product is therefore computed as Out^T = B^T * A^T: B is passed first and n
// before m. For A of 2 x 3 and B of 3 x 4 the dims are a {3, 2}, b {4, 3} and out {4, 2}, giving n
// 4, m 2, k 3, ldb 4, lda 3 and ldc 4.
GemmPlan planGemm(const GemmDims& out, const GemmDims& a, const GemmDims& b, float alpha,
                  float beta, bool transA, bool transB) {
    GemmPlan p;
    p.n = int32_t(out[0]);
    p.m = int32_t(out[1]);
    p.k = int32_t(transA ? a[1] : a[0]);
    p.alpha = alpha;
    p.beta = beta;
    p.transA = transA;
    p.transB = transB;
    p.batchCount = int32_t(out[2] * out[3]);
    p.ldb = int32_t(b[0]);
    p.lda = int32_t(a[0]);
    p.ldc = int32_t(out[0]);
    const auto items = uint32_t(p.batchCount);
    // A batch of one is kept out on purpose: it falls through to Loop, the mode usesBiasEpilogue
    // requires.
    if (regular(a, out) && regular(b, out) && p.batchCount > 1) {
        p.mode = GemmMode::StridedBatched;
        // A stride of 0 makes every item read the same matrix, which is how a single operand is
        // shared over the batch.
        p.strideB = b[2] == 1 && b[3] == 1 ? 0 : matrixSize(b);
        p.strideA = a[2] == 1 && a[3] == 1 ? 0 : matrixSize(a);
        p.strideOut = matrixSize(out);
        return p;
    }
    p.mode = p.batchCount > kLoopItems ? GemmMode::PointerArray : GemmMode::Loop;
    // The offsets are three runs of equal length, in elements: B, then A, then the output. Two
    // items give {b0, b1, a0, a1, out0, out1}, and runGemm reads them by the same layout.
    p.offsets.resize(3 * size_t(items));
    for (uint32_t i = 0; i < items; ++i) {
        p.offsets[i] = loopOffset(b, i, out[2]);
        p.offsets[items + i] = loopOffset(a, i, out[2]);
        p.offsets[2 * items + i] = i * matrixSize(out);
    }
    return p;
}

// Each perm lists axis bits from the outermost logical axis inward: two batch axes, rows, columns.
// Without a permutation it is {8, 4, 2, 1}. With permA {8, 4, 1, 2} the rows lie along the
// innermost stored axis, so transA is set and k is the extent along bit 2.
GemmPlan planTransposeMatmul(const GemmDims& out, const GemmDims& a, const GemmDims& b, bool bias,
                             const int32_t* permA, const int32_t* permB, float alpha) {
    // This has to come before any use of the perms: extentAlong casts the position to an unsigned
    // subscript, so a -1 would read far outside the dims.
    for (int i = 0; i < 4; ++i)
        if (axisPositionOfBit(permA[i]) < 0 || axisPositionOfBit(permB[i]) < 0)
            throw NodraDnnError("Unexpected perm value was passed.");
    GemmPlan p;
    p.transA = permA[2] == 1;
    p.transB = permB[2] == 1;
    p.n = int32_t(out[0]);
    p.m = int32_t(out[1]);
    p.k = int32_t(extentAlong(a, permA[3]));
    p.alpha = alpha;
    p.beta = bias ? 1.0f : 0.0f;
    // The leading dimension is the stride of the matrix axis that is not innermost, so the rows
    // need not be adjacent in memory. For permA {8, 2, 4, 1} the rows lie along z and lda is a[0]
    // * a[1].
    p.lda = int32_t(strideAlong(a, p.transA ? permA[3] : permA[2]));
    p.ldb = int32_t(strideAlong(b, p.transB ? permB[3] : permB[2]));
    p.ldc = int32_t(out[0]);
    p.batchCount = int32_t(out[2] * out[3]);
    const uint64_t h = extentAlong(a, permA[0]), g = extentAlong(a, permA[1]);
    const uint64_t l = extentAlong(b, permB[0]), kb = extentAlong(b, permB[1]);
    // A constant stride needs at most one batch axis above 1 in each operand, and the same batch
    // extents in both unless one of them is a single matrix. A with batches (3, 1) and B with (1,
    // 2) go through the pointer table; A with (3, 1) and a single B take strides, with 0 for B.
    if ((h != 1 && g != 1) || (l != 1 && kb != 1) ||
        ((h != l || g != kb) && h * g != 1 && l * kb != 1)) {
        p.mode = GemmMode::PointerArray;
        const auto items = uint32_t(p.batchCount);
        p.offsets.resize(3 * size_t(items));
        for (uint32_t i = 0; i < out[3]; ++i) {
            for (uint32_t j = 0; j < out[2]; ++j) {
                // The inner batch axis moves fastest, matching the output's matrices, which lie
                // one after another. An extent of 1 contributes offset 0, so that matrix is reused
                // along the axis.
                const uint32_t index = j + i * out[2];
                p.offsets[index] = (l == 1 ? 0 : i * strideAlong(b, permB[0])) +
                                   (kb == 1 ? 0 : j * strideAlong(b, permB[1]));
                p.offsets[items + index] = (h == 1 ? 0 : i * strideAlong(a, permA[0])) +
                                           (g == 1 ? 0 : j * strideAlong(a, permA[1]));
                p.offsets[2 * items + index] = index * matrixSize(out);
            }
        }
        return p;
    }
    p.mode = p.batchCount != 1 ? GemmMode::StridedBatched : GemmMode::Loop;
    // At most one batch axis is above 1 here, so its stride is the step between items; if both are
    // 1 the step is 0.
    p.strideB = l * kb == 1 ? 0 : strideAlong(b, l == 1 ? permB[1] : permB[0]);
    p.strideA = h * g == 1 ? 0 : strideAlong(a, h == 1 ? permA[1] : permA[0]);
    p.strideOut = matrixSize(out);
    // A single product has one item, hence three zero offsets for B, A and the output, which the
    // loop in runGemm reads.
    if (p.mode == GemmMode::Loop) p.offsets.assign(3, 0);
    return p;
}

// The bias epilogue adds one unscaled vector to each column of the column-major result, that is,
// to each row of the output. So C must be one row of n elements, beta exactly 1 and the product a
// single one. For an output of 2 x 4 that is C {4, 1, 1, 1}.
bool usesBiasEpilogue(const GemmPlan& plan, const GemmDims& c) {
    return c[0] == uint32_t(plan.n) && c[1] == 1 && c[2] == 1 && c[3] == 1 &&
           plan.batchCount == 1 && plan.beta == 1.0f && plan.mode == GemmMode::Loop;
}

// Tests whether every matrix starts a multiple of 16 bytes from its memory's start; one that does
// not selects pedantic mode. Offsets count elements, so the multiple is 4 for float and 8 for
// half: offset 20 passes for float (80 bytes) and fails for half (40 bytes).
int pointerArrayMathMode(const GemmPlan& plan, size_t elementBytes) {
    const uint64_t multiple = 16 / elementBytes;
    for (const uint64_t offset : plan.offsets)
        if (offset % multiple != 0) return kCublasPedanticMath;
    return kCublasDefaultMath;
}

// Column-major shapes in the library's operand order: B, A, output. A of 2 x 3 and B of 3 x 4
// without transposes give 4 x 3, 3 x 2 and 4 x 2. A transposed operand is described as stored,
// with rows and columns exchanged.
std::array<LtLayout, 3> ltLayouts(const GemmPlan& p, int dataType, int64_t outputLd) {
    const auto n = uint64_t(p.n), m = uint64_t(p.m), k = uint64_t(p.k);
    return {LtLayout{dataType, p.transB ? k : n, p.transB ? n : k, p.ldb},
            LtLayout{dataType, p.transA ? m : k, p.transA ? k : m, p.lda},
            LtLayout{dataType, n, m, outputLd}};
}

LtCall::~LtCall() { finish(); }

void LtCall::describe(const GemmPlan& p, int epilogue, const void* bias, int dataType,
                      int64_t outputLd) {
    // Scales are declared as 32-bit floats whatever the matrices' type, which is why matmul can
    // take alpha and beta as float in both modules.
    keep(api_.cublasLtMatmulDescCreate(&descriptor_, kCublasCompute32F, kCudaR32F));
    if (failed()) return;
    // The names cross over because the library's first operand is B here and its second is A.
    const int32_t transA = p.transB, transB = p.transA;
    keep(api_.cublasLtMatmulDescSetAttribute(descriptor_, kCublasLtMatmulDescTransA, &transA,
                                             sizeof transA));
    keep(api_.cublasLtMatmulDescSetAttribute(descriptor_, kCublasLtMatmulDescTransB, &transB,
                                             sizeof transB));
    const int32_t e = epilogue;
    keep(api_.cublasLtMatmulDescSetAttribute(descriptor_, kCublasLtMatmulDescEpilogue, &e,
                                             sizeof e));
    // The attribute's value is the pointer itself, so its address is passed, not the bias data's.
    if (bias != nullptr)
        keep(api_.cublasLtMatmulDescSetAttribute(descriptor_, kCublasLtMatmulDescBiasPointer, &bias,
                                                 sizeof bias));
    for (const LtLayout& l : ltLayouts(p, dataType, outputLd)) {
        LibraryObject layout = 0;
        keep(api_.cublasLtMatrixLayoutCreate(&layout, l.dataType, l.rows, l.cols, l.ld));
        if (layout == 0) return;
        // The layout is stored before its attributes are set, so finish destroys it even if one of
        // those calls fails. After a failed creation fewer than three layouts exist, and heuristic
        // and matmul both refuse to go on.
        layouts_.push_back(layout);
        const int32_t items = 1;
        const int64_t offset = 0;
        keep(api_.cublasLtMatrixLayoutSetAttribute(layout, kCublasLtMatrixLayoutBatchCount, &items,
                                                   sizeof items));
        keep(api_.cublasLtMatrixLayoutSetAttribute(layout, kCublasLtMatrixLayoutStridedBatchOffset,
                                                   &offset, sizeof offset));
    }
}

// A failure of the search is reported only by the return value and is not kept in the call's
// status. The caller can still run matmul with a null algorithm, which leaves the choice to
// cuBLASLt.
bool LtCall::heuristic(LibraryObject handle, MatmulHeuristic* result) {
    if (failed() || layouts_.size() != 3) return false;
    LibraryObject preference = 0;
    if (api_.cublasLtMatmulPreferenceCreate(&preference) != kCublasStatusSuccess) return false;
    const uint64_t bytes = kLtWorkspaceBytes;
    const uint32_t mask = kLtReductionMask;
    api_.cublasLtMatmulPreferenceSetAttribute(preference, kCublasLtPreferenceMaxWorkspaceBytes,
                                              &bytes, sizeof bytes);
    api_.cublasLtMatmulPreferenceSetAttribute(preference, kCublasLtPreferenceReductionSchemeMask,
                                              &mask, sizeof mask);
    int returned = 0;
    // The output layout is given twice, for the matrix added with beta and for the result, as the
    // product is formed in place. One candidate is asked for, and success with none returned still
    // counts as not found.
    const int status = api_.cublasLtMatmulAlgoGetHeuristic(handle, descriptor_, layouts_[0],
                                                           layouts_[1], layouts_[2], layouts_[2],
                                                           preference, 1, result, &returned);
    api_.cublasLtMatmulPreferenceDestroy(preference);
    return status == kCublasStatusSuccess && returned > 0;
}

void LtCall::matmul(LibraryObject handle, float alpha, const void* b, const void* a, float beta,
                    void* out, const MatmulAlgorithm* algorithm, void* workspace, size_t bytes) {
    if (failed() || layouts_.size() != 3) return;
    keep(api_.cublasLtMatmul(handle, descriptor_, &alpha, b, layouts_[0], a, layouts_[1], &beta,
                             out, layouts_[2], out, layouts_[2], algorithm, workspace, bytes));
}

// May be called more than once: the layouts are cleared and the descriptor is zeroed as it is
// destroyed, so the destructor's call after an explicit one only returns the status.
int LtCall::finish() {
    for (const LibraryObject layout : layouts_) keep(api_.cublasLtMatrixLayoutDestroy(layout));
    layouts_.clear();
    if (descriptor_ != 0) keep(api_.cublasLtMatmulDescDestroy(std::exchange(descriptor_, 0)));
    return status_;
}

void LtCall::keep(int status) {
    // The first failure is kept, so an error from the later cleanup cannot hide its cause.
    if (status_ == kCublasStatusSuccess) status_ = status;
}

namespace {

template <typename T>
constexpr int ltDataType() {
    return std::is_same_v<T, float> ? kCudaR32F : kCudaR16F;
}

// alpha or beta in the cuBLAS routines' element type.
struct Scalar {
    float f;
    uint16_t h;
    explicit Scalar(float value) : f(value), h(0) { util::convertFloatToHalf(&h, &value, 1); }
    // The pointer leads into this object, so the object has to outlive the cuBLAS call that reads
    // it.
    const void* in(bool half) const {
        return half ? static_cast<const void*>(&h) : static_cast<const void*>(&f);
    }
};

// The handle of a plan, with the device address table of a pointer-array plan.
std::shared_ptr<GemmHandle> makeGemmHandle(DeviceApi& api, int16_t device, GemmPlan plan) {
    auto handle = std::make_shared<GemmHandle>(api, std::move(plan));
    if (handle->plan.mode == GemmMode::PointerArray) {
        const DeviceScope scope(api, device);
        // The table has one address per offset, three for each item. Its size is fixed by the
        // plan, so it is allocated once here, while runGemm fills in the addresses at each run.
        checkCudaError(api, api.malloc(handle->pointerTable.out(),
                                       handle->plan.offsets.size() * sizeof(void*)));
    }
    return handle;
}

}  // namespace

template <typename T>
DnnHandleRef CudaModule<T>::createGemmHandle(DnnMemoryRef output, DnnMemoryRef a, DnnMemoryRef b,
                                             DnnMemoryRef c, float alpha, float beta, bool transA,
                                             bool transB) {
    const auto out = lockMemory(output);
    out->setLayout(kLayoutNchw);
    const std::shared_ptr<GemmHandle> handle =
        makeGemmHandle(api_, device_,
                       planGemm(out->logicalDims(), lockMemory(a)->logicalDims(),
                                lockMemory(b)->logicalDims(), alpha, beta, transA, transB));
    // The slots are output 0, A 1, B 2 and C 3, as runGemm locks them. The transposed matmul binds
    // its bias in slot 3 of the same handle type, so updateGemmHandle and runGemm serve both.
    handle->bind<T>({output, a, b, c});
    return registerHandle(handle);
}

template <typename T>
DnnHandleRef CudaModule<T>::createTransposeMatmulHandle(DnnMemoryRef output, DnnMemoryRef a,
                                                        DnnMemoryRef b, DnnMemoryRef bias,
                                                        const int32_t* permA, const int32_t* permB,
                                                        float alpha) {
    const auto out = lockMemory(output);
    out->setLayout(kLayoutNchw);
    const std::shared_ptr<GemmHandle> handle = makeGemmHandle(
        api_, device_,
        planTransposeMatmul(out->logicalDims(), lockMemory(a)->logicalDims(),
                            lockMemory(b)->logicalDims(), !bias.expired(), permA, permB, alpha));
    handle->bind<T>({output, a, b, bias});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateGemmHandle(DnnHandleRef handle, DnnMemoryRef output, DnnMemoryRef a,
                                     DnnMemoryRef b, DnnMemoryRef c) {
    const auto held = lockHandle<GemmHandle>(handle);
    return held && held->isBoundTo<T>({output, a, b, c});
}

template <typename T>
void CudaModule<T>::runGemm(DnnHandleRef handle) {
    const auto held = lockHandle<GemmHandle>(handle);
    if (!held) throw NodraInternalLogicError("Handle is already destroyed.");
    const GemmPlan& p = held->plan;
    const auto output = held->lockBound<T>(0);
    const auto cMemory = held->lockBound<T>(3);
    const DeviceScope scope(api_, device_);
    const CudaMemory<T>& a = held->lockBound<T>(1)->getInLayout(kLayoutNchw);
    const CudaMemory<T>& b = held->lockBound<T>(2)->getInLayout(kLayoutNchw);
    output->setLayout(kLayoutNchw);
    constexpr bool half = !std::is_same_v<T, float>;
    constexpr size_t s = sizeof(T);
    const GemmDims o = output->logicalDims();
    // Without a C memory beta acts as 0: the output's stale contents never take part.
    const float beta = cMemory ? p.beta : 0.0f;
    if (beta != 0.0f) {
        const CudaMemory<T>& c = cMemory->getInLayout(kLayoutNchw);
        const GemmDims d = c.logicalDims();
        if (usesBiasEpilogue(p, d)) {
            LtCall call(api_);
            call.describe(p, kCublasLtEpilogueBias, c.device(), ltDataType<T>(), p.n);
            // The search is done once per handle and its result reused. If it finds nothing the
            // flag stays false, this run passes a null algorithm, and the next run searches again.
            if (!held->algorithmCached) {
                MatmulHeuristic found;
                held->algorithmCached = call.heuristic(cublasLt_.get(), &found);
                if (held->algorithmCached) held->algorithm = found.algorithm;
            }
            void* const space = workspace();
            // Beta is 0 because C enters through the epilogue; it is never copied into the output
            // on this path. The workspace size passed is capped at the limit given to the search.
            call.matmul(cublasLt_.get(), p.alpha, b.device(), a.device(), 0.0f, output->device(),
                        held->algorithmCached ? &held->algorithm : nullptr, space,
                        std::min<size_t>(kLtWorkspaceBytes, workspaceBytes()));
            checkCublasError(call.finish());
            if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
            output->markWritten(false);
            return;
        }
        bool flags[4];
        for (size_t i = 0; i < 4; ++i) {
            if (d[i] != o[i] && d[i] != 1)
                throw NodraDnnError("Cuda error. C has unexpected shape.");
            // An axis is broadcast when its extent differs, which the check above allows only for
            // extent 1. Output {4, 2, 3, 1} with C {4, 1, 1, 1} gives the flags false, true, true,
            // false.
            flags[i] = d[i] != o[i];
        }
        const uint4 extents = {o[0], o[1], o[2], o[3]};
        // C is spread over the output first and the product then computes alpha * A * B + beta *
        // output in place, so this launch has to precede the cuBLAS calls.
        checkCudaError(api_, kernels::launchBroadcast(output->elementCount(), c.kernelData(),
                                                      output->kernelData(), &extents, flags));
    }
    const Scalar alpha(p.alpha), betaValue(beta);
    const auto at = [](const CudaMemory<T>& memory, uint64_t offset) {
        return static_cast<void*>(memory.device() + offset);
    };
    const int transB = p.transB ? kCublasOpT : kCublasOpN;
    const int transA = p.transA ? kCublasOpT : kCublasOpN;
    const size_t items = size_t(p.batchCount);
    switch (p.mode) {
        case GemmMode::StridedBatched:
            checkCublasError(api_.cublasGemmStridedBatched(
                cublas_.get(), half, transB, transA, p.n, p.m, p.k, alpha.in(half), b.device(),
                p.ldb, int64_t(p.strideB), a.device(), p.lda, int64_t(p.strideA),
                betaValue.in(half), output->device(), p.ldc, int64_t(p.strideOut), p.batchCount));
            break;
        case GemmMode::PointerArray: {
            // The host table belongs to the handle, not to this call, so the source of the
            // asynchronous copy remains after runGemm returns. It is refilled at each run from the
            // memories' current addresses.
            std::vector<void*>& table = held->addresses;
            table.resize(3 * items);
            for (size_t i = 0; i < items; ++i) {
                table[i] = at(b, p.offsets[i]);
                table[items + i] = at(a, p.offsets[items + i]);
                table[2 * items + i] = at(*output, p.offsets[2 * items + i]);
            }
            void** device = static_cast<void**>(held->pointerTable.get());
            checkCudaError(api_,
                           api_.memcpyAsync(device, table.data(), table.size() * sizeof(void*),
                                            kCudaMemcpyHostToDevice));
            const int mode = pointerArrayMathMode(p, s);
            if (mode != kCublasDefaultMath)
                checkCublasError(api_.cublasSetMathMode(cublas_.get(), mode));
            const int status = api_.cublasGemmBatched(
                cublas_.get(), half, transB, transA, p.n, p.m, p.k, alpha.in(half), device, p.ldb,
                device + items, p.lda, betaValue.in(half), device + 2 * items, p.ldc, p.batchCount);
            if (mode != kCublasDefaultMath)
                checkCublasError(api_.cublasSetMathMode(cublas_.get(), kCublasDefaultMath));
            // The product's status is checked only after the default math mode is restored;
            // checking it earlier could leave the shared cuBLAS handle in pedantic mode after a
            // failure.
            checkCublasError(status);
            break;
        }
        case GemmMode::Loop:
            for (size_t i = 0; i < items; ++i) {
                const void* bi = at(b, p.offsets[i]);
                const void* ai = at(a, p.offsets[items + i]);
                void* oi = at(*output, p.offsets[2 * items + i]);
                if constexpr (!half) {
                    checkCublasError(api_.cublasGemm(cublas_.get(), false, transB, transA, p.n, p.m,
                                                     p.k, alpha.in(false), bi, p.ldb, ai, p.lda,
                                                     betaValue.in(false), oi, p.ldc));
                } else {
                    // The half module forms each item through cuBLASLt instead of the plain
                    // routine, handing over beta as a float; its status comes back here, so the
                    // loop's check covers both modules.
                    checkCublasError(singleProduct(p, beta, bi, ai, oi));
                }
            }
            break;
        default:
            throw NodraInvalidState("inst->used_func_type is undefined.");
    }
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output->markWritten(false);
}

// The half build's single product on cuBLASLt (32-bit accumulation), with a workspace
// of the heuristic's size for this call.
template <typename T>
int CudaModule<T>::singleProduct(const GemmPlan& p, float beta, const void* b, const void* a,
                                 void* out) {
    LtCall call(api_);
    call.describe(p, kCublasLtEpilogueDefault, nullptr, ltDataType<T>(), p.ldc);
    MatmulHeuristic found;
    const bool chosen = call.heuristic(cublasLt_.get(), &found);
    void* workspace = nullptr;
    // A failed allocation returns before any product is started; the destructor of the call then
    // releases the descriptor and layouts.
    if (chosen && found.workspaceSize > 0 &&
        api_.malloc(&workspace, found.workspaceSize) != kCudaSuccess)
        return kCublasStatusAllocFailed;
    call.matmul(cublasLt_.get(), p.alpha, b, a, beta, out, chosen ? &found.algorithm : nullptr,
                workspace, chosen ? found.workspaceSize : 0);
    const int status = call.finish();
    // An error of the product takes precedence over one from freeing the workspace, which is
    // reported only if the product succeeded.
    if (workspace != nullptr && api_.free(workspace) != kCudaSuccess)
        return status != kCublasStatusSuccess ? status : kCublasStatusAllocFailed;
    return status;
}

#define NODRA_CUDA_GEMM_GROUP(T)                                                                \
    template DnnHandleRef CudaModule<T>::createGemmHandle(                                      \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, float, float, bool, bool);      \
    template DnnHandleRef CudaModule<T>::createTransposeMatmulHandle(                           \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, const int32_t*, const int32_t*, \
        float);                                                                                 \
    template bool CudaModule<T>::updateGemmHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef,     \
                                                  DnnMemoryRef, DnnMemoryRef);                  \
    template void CudaModule<T>::runGemm(DnnHandleRef);                                         \
    template int CudaModule<T>::singleProduct(const GemmPlan&, float, const void*, const void*, \
                                              void*);
// singleProduct is instantiated for float as well, though the float runGemm drops its call at
// compile time through if constexpr.
NODRA_CUDA_GEMM_GROUP(float)
NODRA_CUDA_GEMM_GROUP(CudaHalf)
#undef NODRA_CUDA_GEMM_GROUP

}  // namespace nodra::dnn::cuda
