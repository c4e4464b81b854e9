// The attention group of the CUDA module (ops/attention.h).
#include "dnn/cuda/ops/attention.h"

#include <utility>

#include "dnn/cuda/kernels/attention.h"
#include "dnn/cuda/kernels/broadcast.h"
#include "dnn/cuda/kernels/softmax.h"
#include "dnn/cuda/ops/gemm.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

namespace {

// Runs attention in one of two ways, fixed at creation: a single flash kernel when its shared
// memory fits the device, otherwise two cuBLASLt products with a softmax between them. Extents are
// ordered width, height, heads, batch, and the key arrives already transposed, its width being the
// number of keys. On the second path one score buffer carries the data: the mask is broadcast into
// it, the query-key product is added, softmax normalises it in place, and the result is multiplied
// by the value. Planning must go descriptor, layouts, batch attributes, then algorithm.
uint4 recordOf(const AttentionDims& d) { return {d[0], d[1], d[2], d[3]}; }

// Whether an operand has one slice per score slice, or one for all of them.
bool sliceUniform(const AttentionDims& operand, const AttentionDims& score) {
    // A strided batch has one constant step per operand, so sharing along only one of the two axes
    // does not fit. For scores with 8 heads and batch 2, operands with (8, 2) or (1, 1) qualify,
    // while (8, 1) has to go through matmulPerSlice.
    return (operand[2] == score[2] && operand[3] == score[3]) ||
           (operand[2] == 1 && operand[3] == 1);
}

// An operand's slice stride in a strided batch: 0 when it is shared by every slice.
int64_t sliceOffset(const AttentionDims& d) {
    // Counted in elements, not bytes: {64, 10, 8, 2} gives 640, {64, 10, 1, 1} gives 0. The
    // product is taken in 64 bits.
    return d[2] == 1 && d[3] == 1 ? 0 : int64_t(d[0]) * d[1];
}

// One preference for both algorithm queries, destroyed on every path.
class Preference {
public:
    explicit Preference(DeviceApi& api) : api_(api) {
        checkCublasError(api_.cublasLtMatmulPreferenceCreate(&object_));
    }
    ~Preference() {
        if (object_ != 0) api_.cublasLtMatmulPreferenceDestroy(object_);
    }
    // A copy would destroy the same library object twice.
    Preference(const Preference&) = delete;
    Preference& operator=(const Preference&) = delete;
    LibraryObject get() const { return object_; }

private:
    DeviceApi& api_;
    LibraryObject object_ = 0;
};

}  // namespace

// Tries the small shared memory round first and the larger one only if the small one fits. dv is
// the width of an output row. The device's reserved bytes count against the opt-in limit, and the
// comparison is strict, so an exact fit is refused.
FlashChoice chooseFlashAttention(const DeviceProperties& p, uint32_t dv) {
    using kernels::flashAttnSharedMemSize;
    constexpr unsigned R = FlashAttentionHandle::kQueryTile, C = FlashAttentionHandle::kKeyTile;
    FlashChoice choice;
    const uint64_t small = flashAttnSharedMemSize(R, C, false, dv);
    // Returned as constructed, which the caller reads as no flash; the defaults of FlashChoice
    // have to keep that meaning.
    if (!(p.reservedSharedMemPerBlock + small < p.sharedMemPerBlockOptin)) return choice;
    choice.flash = true;
    // In 64 bits: a wide output row does not wrap the larger size round.
    const uint64_t large = small + uint64_t(4) * R * dv;
    choice.extraTile = p.reservedSharedMemPerBlock + large < p.sharedMemPerBlockOptin;
    choice.sharedBytes = unsigned(choice.extraTile ? large : small);
    // Sizes between the default and the opt-in limit are usable only if the kernel's shared memory
    // limit is raised before the launch.
    choice.raiseLimit = choice.sharedBytes > p.sharedMemPerBlock;
    return choice;
}

// Zero marks an object that was never created, so a plan abandoned halfway through set-up is
// released correctly.
MatmulPlan::~MatmulPlan() {
    if (layoutC != 0) api_.cublasLtMatrixLayoutDestroy(layoutC);
    if (layoutB != 0) api_.cublasLtMatrixLayoutDestroy(layoutB);
    if (layoutA != 0) api_.cublasLtMatrixLayoutDestroy(layoutA);
    if (descriptor != 0) api_.cublasLtMatmulDescDestroy(descriptor);
}

void MatmulPlan::setDescriptor() {
    // The member is zeroed before the new object is created. If that creation throws, the
    // destructor does not destroy the old descriptor a second time.
    if (descriptor != 0) api_.cublasLtMatmulDescDestroy(std::exchange(descriptor, 0));
    // Compute and scale types are 32-bit float in both modules, which is why alpha and beta are
    // passed as float pointers even when the matrices hold halves.
    checkCublasError(api_.cublasLtMatmulDescCreate(&descriptor, kCublasCompute32F, kCudaR32F));
    // No operand is transposed. cuBLASLt reads matrices column by column, so a row-major matrix of
    // width W appears as its transpose with W rows; the planners allow for this by swapping the
    // factors.
    const int32_t none = kCublasOpN;
    const uint32_t epilogue = kCublasLtEpilogueDefault;
    checkCublasError(api_.cublasLtMatmulDescSetAttribute(descriptor, kCublasLtMatmulDescTransA,
                                                         &none, sizeof none));
    checkCublasError(api_.cublasLtMatmulDescSetAttribute(descriptor, kCublasLtMatmulDescTransB,
                                                         &none, sizeof none));
    checkCublasError(api_.cublasLtMatmulDescSetAttribute(descriptor, kCublasLtMatmulDescEpilogue,
                                                         &epilogue, sizeof epilogue));
}

// Each triple is rows, columns, leading dimension, in column-major terms. Existing layouts are not
// released first, so this is to be called once per plan.
void MatmulPlan::createLayouts(int dataType, const std::array<uint64_t, 3>& a,
                               const std::array<uint64_t, 3>& b, const std::array<uint64_t, 3>& c) {
    checkCublasError(
        api_.cublasLtMatrixLayoutCreate(&layoutA, dataType, a[0], a[1], int64_t(a[2])));
    checkCublasError(
        api_.cublasLtMatrixLayoutCreate(&layoutB, dataType, b[0], b[1], int64_t(b[2])));
    checkCublasError(
        api_.cublasLtMatrixLayoutCreate(&layoutC, dataType, c[0], c[1], int64_t(c[2])));
}

// All three layouts get the same count, while each has its own step in elements; a step of 0 makes
// every slice read the same matrix. Needs the layouts to exist, and sets the flag by which the run
// chooses one batched call over the loop.
void MatmulPlan::setStridedBatch(int32_t count, int64_t offsetA, int64_t offsetB, int64_t offsetC) {
    const LibraryObject layouts[3] = {layoutA, layoutB, layoutC};
    const int64_t offsets[3] = {offsetA, offsetB, offsetC};
    for (int i = 0; i < 3; ++i) {
        checkCublasError(api_.cublasLtMatrixLayoutSetAttribute(
            layouts[i], kCublasLtMatrixLayoutBatchCount, &count, sizeof count));
        checkCublasError(api_.cublasLtMatrixLayoutSetAttribute(
            layouts[i], kCublasLtMatrixLayoutStridedBatchOffset, &offsets[i], sizeof offsets[i]));
    }
    stridedBatch = true;
}

// The query depends on the descriptor, the layouts and their batch attributes, so all must be
// final by now. The workspace cap is set so that the chosen algorithm needs no more than
// kLtWorkspaceBytes.
void MatmulPlan::chooseAlgorithm(LibraryObject lt, LibraryObject preference) {
    const uint64_t limit = kLtWorkspaceBytes;
    const uint32_t scheme = kLtReductionMask;
    checkCublasError(api_.cublasLtMatmulPreferenceSetAttribute(
        preference, kCublasLtPreferenceMaxWorkspaceBytes, &limit, sizeof limit));
    checkCublasError(api_.cublasLtMatmulPreferenceSetAttribute(
        preference, kCublasLtPreferenceReductionSchemeMask, &scheme, sizeof scheme));
    MatmulHeuristic result;
    int returned = 0;
    // layoutC is given for both the added matrix and the result, because the products write over
    // their C operand. One candidate is requested.
    checkCublasError(api_.cublasLtMatmulAlgoGetHeuristic(
        lt, descriptor, layoutA, layoutB, layoutC, layoutC, preference, 1, &result, &returned));
    // Finding no candidate is not an error here: the run then passes a null algorithm, which
    // leaves the choice to cuBLASLt, with a workspace size of 0.
    algorithmFound = returned > 0;
    algorithm = algorithmFound ? result.algorithm : MatmulAlgorithm{};
    workspaceSize = algorithmFound ? result.workspaceSize : 0;
}

AttentionDims attentionScoreDims(const AttentionDims& out, const AttentionDims& q,
                                 const AttentionDims& v) {
    // One row per query and one column per key. With q = {64, 10, 8, 2}, v = {32, 20, 8, 2} and
    // out = {32, 10, 8, 2} the scores are {20, 10, 8, 2}.
    return {v[1], q[1], out[2], out[3]};
}

// Key is A and query is B. With q = {64, 10} and the transposed key k = {20, 64}, A is 20 x 64, B
// is 64 x 10 and C is 20 x 10 column-major, which in memory is 10 rows of 20 scores.
void planScoreProduct(MatmulPlan& plan, int dataType, const AttentionDims& q,
                      const AttentionDims& k, const AttentionDims& score) {
    plan.setDescriptor();
    plan.createLayouts(dataType, {score[0], q[0], k[0]}, {q[0], q[1], q[0]},
                       {score[0], score[1], score[0]});
    const uint64_t slices = uint64_t(score[2]) * score[3];
    // A single slice, or an operand shared along only heads or only batch, leaves the plan
    // unbatched; its layouts then describe one slice and matmulPerSlice supplies the offsets.
    if (slices > 1 && sliceUniform(k, score) && sliceUniform(q, score))
        plan.setStridedBatch(int32_t(slices), sliceOffset(k), sliceOffset(q),
                             int64_t(score[0]) * score[1]);
}

// Value is A and the scores are B. With v = {32, 20} and 10 queries, A is 32 x 20, B is 20 x 10
// and C is 32 x 10, stored as 10 output rows of 32.
void planOutputProduct(MatmulPlan& plan, int dataType, const AttentionDims& out,
                       const AttentionDims& v, const AttentionDims& score) {
    plan.setDescriptor();
    plan.createLayouts(dataType, {out[0], v[1], v[0]}, {score[0], out[1], score[0]},
                       {out[0], out[1], out[0]});
    const uint64_t slices = uint64_t(out[2]) * out[3];
    // The scores take their heads and batch from the output, so in practice the value's shape
    // decides whether this product can be batched.
    if (slices > 1 && sliceUniform(v, out) && sliceUniform(score, out))
        plan.setStridedBatch(int32_t(slices), sliceOffset(v), sliceOffset(score),
                             int64_t(out[0]) * out[1]);
}

// Issues one product per output slice for plans without a strided batch. It stops at the first
// failing status and returns it; with no slices it returns 0.
int matmulPerSlice(DeviceApi& api, LibraryObject lt, const MatmulPlan& plan, const float* alpha,
                   const void* a, const void* b, const float* beta, void* c,
                   const AttentionDims& aDims, const AttentionDims& bDims,
                   const AttentionDims& cDims, uint32_t slices, void* workspace,
                   size_t elementBytes) {
    const auto offset = [&](const AttentionDims& d, uint32_t batch, uint32_t head) {
        // An axis of extent 1 contributes nothing, which is how broadcasting works here. For batch
        // 1 and head 3, an operand with 8 heads and batch 1 uses slice 3, and one with 1 head and
        // batch 2 uses slice 1.
        const uint64_t slice = uint64_t(d[3] == 1 ? 0 : batch) * d[2] + (d[2] == 1 ? 0 : head);
        return slice * d[1] * d[0] * elementBytes;
    };
    int status = 0;
    for (uint32_t i = 0; i < slices; ++i) {
        // Heads vary fastest: with 8 heads, i = 11 is batch 1, head 3.
        const uint32_t batch = i / cDims[2], head = i % cDims[2];
        char* const cSlice =
            static_cast<char*>(c) + uint64_t(i) * cDims[1] * cDims[0] * elementBytes;
        // The same slice is passed as the added matrix and as the result, so with beta = 1 the
        // product is added to what is already there.
        status = api.cublasLtMatmul(
            lt, plan.descriptor, alpha, static_cast<const char*>(a) + offset(aDims, batch, head),
            plan.layoutA, static_cast<const char*>(b) + offset(bDims, batch, head), plan.layoutB,
            beta, cSlice, plan.layoutC, cSlice, plan.layoutC,
            plan.algorithmFound ? &plan.algorithm : nullptr, workspace, plan.workspaceSize);
        if (status != 0) return status;
    }
    return status;
}

std::array<bool, 4> attentionMaskFlags(const AttentionDims& mask, const AttentionDims& score) {
    // True marks an axis along which the mask is broadcast: a {20, 10, 1, 1} mask for {20, 10, 8,
    // 2} scores gives false, false, true, true.
    return {mask[0] != score[0], mask[1] != score[1], mask[2] != score[2], mask[3] != score[3]};
}

// Both buffers stay null when there are no scores, as creation then skips the allocations.
AttentionNaiveHandle::~AttentionNaiveHandle() {
    if (rowStats != nullptr) api_.free(rowStats);
    if (scores != nullptr) api_.free(scores);
}

template <typename T>
bool CudaModule<T>::isAttentionSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                         const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                         const DnnShapeDescriptor*) {
    // No shape is refused: when shared memory is too small for the flash kernel, creation takes
    // the product path.
    return true;
}

template <typename T>
DnnHandleRef CudaModule<T>::createAttentionHandle(DnnMemoryRef output, DnnMemoryRef query,
                                                  DnnMemoryRef key, DnnMemoryRef value,
                                                  DnnMemoryRef mask, float scale) {
    const auto out = lockMemory(output);
    const auto q = lockMemory(query), k = lockMemory(key), v = lockMemory(value);
    const DeviceScope scope(api_, device_);
    // All extents and strides used here assume NCHW order, so the output is put in it before its
    // extents are read.
    out->setLayout(kLayoutNchw);
    for (CudaMemory<T>* operand : {q.get(), k.get(), v.get()})
        if (operand->layout() != kLayoutNchw) operand->ensureShadow();
    const AttentionDims od = out->logicalDims(), qd = q->logicalDims(), vd = v->logicalDims();
    // The output's width is dv, the only shape that influences the choice of path.
    const FlashChoice choice = chooseFlashAttention(properties_, od[0]);
    std::shared_ptr<AttentionHandle> handle;
    if (choice.flash) {
        auto flash = std::make_shared<FlashAttentionHandle>();
        flash->choice = choice;
        handle = flash;
    } else {
        auto naive = std::make_shared<AttentionNaiveHandle>(api_);
        naive->scoreDims = attentionScoreDims(od, qd, vd);
        const AttentionDims& sd = naive->scoreDims;
        naive->scoreCount = uint64_t(sd[0]) * sd[1] * sd[2] * sd[3];
        const size_t element = sizeof(KernelElement<T>);
        // Besides avoiding empty allocations, this guards the division by sd[0] below, which may
        // be zero when the count is.
        if (naive->scoreCount != 0) {
            checkCudaError(api_, api_.malloc(&naive->scores, naive->scoreCount * element));
            // Two elements per score row: {20, 10, 8, 2} has 3200 scores in 160 rows and so needs
            // 320 elements.
            checkCudaError(api_,
                           api_.malloc(&naive->rowStats, naive->scoreCount / sd[0] * 2 * element));
        }
        planScoreProduct(naive->first, kDataType, qd, k->logicalDims(), sd);
        planOutputProduct(naive->second, kDataType, od, vd, sd);
        const Preference preference(api_);
        naive->first.chooseAlgorithm(cublasLt_.get(), preference.get());
        // The two queries share one preference object. It is reset in between, and chooseAlgorithm
        // sets its attributes again.
        checkCublasError(api_.cublasLtMatmulPreferenceInit(preference.get()));
        naive->second.chooseAlgorithm(cublasLt_.get(), preference.get());
        handle = naive;
    }
    handle->scale = scale;
    // The position in this list is the index that runAttention passes to lockBound, and
    // updateAttentionHandle must list the memories in the same order.
    handle->bind<T>({output, query, key, value, mask});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateAttentionHandle(DnnHandleRef handle, DnnMemoryRef output,
                                          DnnMemoryRef query, DnnMemoryRef key, DnnMemoryRef value,
                                          DnnMemoryRef mask) {
    const auto held = lockHandle<AttentionHandle>(handle);
    // Compares the memories only. The scale is not a parameter here, so a reused handle keeps the
    // one it was created with.
    return held && held->isBoundTo<T>({output, query, key, value, mask});
}

template <typename T>
void CudaModule<T>::runAttention(DnnHandleRef handle) {
    const auto held = lockHandle<AttentionHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    const auto output = held->lockBound<T>(0);
    const auto query = held->lockBound<T>(1), key = held->lockBound<T>(2);
    const auto value = held->lockBound<T>(3), mask = held->lockBound<T>(4);
    const DeviceScope scope(api_, device_);
    // Repeated at each run, since the output's layout may have been changed since creation.
    output->setLayout(kLayoutNchw);
    const CudaMemory<T>& q = query->getInLayout(kLayoutNchw);
    const CudaMemory<T>& k = key->getInLayout(kLayoutNchw);
    const CudaMemory<T>& v = value->getInLayout(kLayoutNchw);
    // The mask is optional; a null pointer here selects the unmasked variant on both paths.
    const CudaMemory<T>* m = mask ? &mask->getInLayout(kLayoutNchw) : nullptr;
    const AttentionDims od = output->logicalDims(), qd = q.logicalDims(), kd = k.logicalDims(),
                        vd = v.logicalDims();
    // The type of the handle records the path chosen at creation. Only two types are ever built,
    // which is what makes the static_cast in the other branch valid.
    if (const auto* flash = dynamic_cast<const FlashAttentionHandle*>(held.get())) {
        const FlashChoice& c = flash->choice;
        checkCudaError(api_, kernels::launchFlashAttention(
                                 output->kernelData(), q.kernelData(), k.kernelData(),
                                 v.kernelData(), held->scale, recordOf(od), recordOf(qd),
                                 recordOf(kd), recordOf(vd), m ? m->kernelData() : nullptr,
                                 m ? recordOf(m->logicalDims()) : uint4{1, 1, 1, 1},
                                 FlashAttentionHandle::kQueryTile, FlashAttentionHandle::kKeyTile,
                                 c.sharedBytes, c.raiseLimit, c.extraTile));
    } else {
        auto& naive = static_cast<AttentionNaiveHandle&>(*held);
        using E = KernelElement<T>;
        E* const scores = static_cast<E*>(naive.scores);
        const AttentionDims& sd = naive.scoreDims;
        void* const space = workspace();
        const LibraryObject lt = cublasLt_.get();
        // With beta 0 the library does not read the score buffer, so its old contents do not
        // matter when there is no mask.
        float beta = 0.0f;
        if (m) {
            const std::array<bool, 4> flags = attentionMaskFlags(m->logicalDims(), sd);
            const uint4 extents = recordOf(sd);
            // Has to come before the product: the mask is expanded to the full score shape, and
            // beta = 1 then yields scale * q * k + mask.
            checkCudaError(api_, kernels::launchBroadcast(naive.scoreCount, m->kernelData(), scores,
                                                          &extents, flags.data()));
            beta = 1.0f;
        }
        const uint32_t slices = od[2] * od[3];
        const MatmulPlan& first = naive.first;
        if (first.stridedBatch)
            checkCublasError(api_.cublasLtMatmul(
                lt, first.descriptor, &held->scale, k.kernelData(), first.layoutA, q.kernelData(),
                first.layoutB, &beta, scores, first.layoutC, scores, first.layoutC,
                first.algorithmFound ? &first.algorithm : nullptr, space, first.workspaceSize));
        else
            checkCublasError(matmulPerSlice(api_, lt, first, &held->scale, k.kernelData(),
                                            q.kernelData(), &beta, scores, kd, qd, sd, slices,
                                            space, sizeof(E)));
        // Normalises each row of sd[0] scores, that is over the keys of one query. Input and
        // output are the same buffer, with rowStats as working space.
        checkCudaError(
            api_, kernels::launchSoftmax(naive.scoreCount, scores, 1, sd[0], uint32_t(warpSize_),
                                         static_cast<E*>(naive.rowStats), scores, 0));
        // The scale was already applied in the first product, so this one uses factor 1, and beta
        // 0 overwrites the output.
        const float one = 1.0f, zero = 0.0f;
        const MatmulPlan& second = naive.second;
        if (second.stridedBatch)
            checkCublasError(api_.cublasLtMatmul(
                lt, second.descriptor, &one, v.kernelData(), second.layoutA, scores, second.layoutB,
                &zero, output->kernelData(), second.layoutC, output->kernelData(), second.layoutC,
                second.algorithmFound ? &second.algorithm : nullptr, space, second.workspaceSize));
        else
            checkCublasError(matmulPerSlice(api_, lt, second, &one, v.kernelData(), scores, &zero,
                                            output->kernelData(), vd, sd, od, slices, space,
                                            sizeof(E)));
    }
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    // Reached only if each step above was issued without an error, since a failing check throws.
    output->markWritten(false);
}

// The group's members of both modules (the rest of the class is instantiated in
// module.cpp).
#define NODRA_CUDA_ATTENTION_GROUP(T)                                                             \
    template bool CudaModule<T>::isAttentionSupported(                                            \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,          \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*);                                    \
    template DnnHandleRef CudaModule<T>::createAttentionHandle(                                   \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, float);             \
    template bool CudaModule<T>::updateAttentionHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef,  \
                                                       DnnMemoryRef, DnnMemoryRef, DnnMemoryRef); \
    template void CudaModule<T>::runAttention(DnnHandleRef);
// Both element types are instantiated here because the definitions of these member templates are
// visible only in this source file.
NODRA_CUDA_ATTENTION_GROUP(float)
NODRA_CUDA_ATTENTION_GROUP(CudaHalf)
#undef NODRA_CUDA_ATTENTION_GROUP

}  // namespace nodra::dnn::cuda
