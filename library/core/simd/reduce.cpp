// The reducer of every core, the family's table and the run shared by all of
// them: plan from the input shape and the mask, split of the outputs over the
// thread pool, and the choice between the contiguous and the strided kernel.
#include "core/simd/reduce.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/kernel_context.h"
#include "core/base/parallel_for.h"
#include "core/base/tensor.h"
#include "core/simd/reduce_kernels.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidArgument;

Reduce::~Reduce() = default;

bool Reduce::isValidOperation(int32_t code) {
    return (code >= ReduceOperation::MIN && code <= ReduceOperation::L2) ||
           code == ReduceOperation::LOGSUM || code == ReduceOperation::LOGSUMEXP;
}

namespace {

// Chunks cover about this many input elements; fewer for LOGSUMEXP, whose
// elements cost most.
constexpr uint32_t kChunkElements = 8192;
constexpr uint32_t kChunkElementsLogSumExp = 1024;

// The reduction of no element, each operation's identity through its final step.
float emptyResult(int32_t code) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    switch (code) {
        case ReduceOperation::MIN: return inf;
        case ReduceOperation::MAX: return -inf;
        case ReduceOperation::MEAN: return std::numeric_limits<float>::quiet_NaN();
        case ReduceOperation::PROD: return 1.0f;
        case ReduceOperation::LOGSUM:
        case ReduceOperation::LOGSUMEXP: return -inf;
        default: return 0.0f;
    }
}

// Product of dims; 0 when one of them is 0; NodraInvalidArgument past 64 bits.
uint64_t productOf(const std::vector<uint32_t>& dims) {
    uint64_t product = 1;
    bool overflow = false;
    for (uint32_t d : dims) {
        if (d == 0) return 0;
        overflow = overflow || __builtin_mul_overflow(product, uint64_t{d}, &product);
    }
    if (overflow) {
        throw NodraInvalidArgument("Reduce: element count exceeds 64 bits.");
    }
    return product;
}

bool overlaps(const void* a, uint64_t aBytes, const void* b, uint64_t bBytes) {
    if (aBytes == 0 || bBytes == 0) return false;
    const auto a0 = reinterpret_cast<uintptr_t>(a);
    const auto b0 = reinterpret_cast<uintptr_t>(b);
    return a0 < b0 + bBytes && b0 < a0 + aBytes;
}

uint32_t grainFor(int32_t code, uint32_t reducedCount) {
    const uint32_t target =
        code == ReduceOperation::LOGSUMEXP ? kChunkElementsLogSumExp : kChunkElements;
    if (reducedCount > target) return 1;
    if (2 * reducedCount > target) return 2;
    return (target - 1 + reducedCount) / reducedCount;
}

// The simplified axes of a reduction (runReduce): one axis of the input's merged
// runs of reduced or kept axes.
struct ReduceAxis {
    uint32_t dim;
    bool reduced;
};

// runReduce's lists, kept by a reducer from run to run: each run clears and refills
// them, and their storage stays, so a run of a rank seen before allocates nothing.
struct ReduceScratch {
    std::vector<bool> reduced;
    std::vector<uint32_t> reducedDims, keptDims;
    std::vector<ReduceAxis> axes;
    std::vector<ReduceAxisWalk> keptAxes, rowAxes;
    std::vector<uint32_t> groupStrides;
    std::vector<uint64_t> denseStrides;
};

void runReduce(const KernelContext& instance, int32_t code, uint32_t mask, core::Tensor& output,
               const core::ConstTensor& input, const ReduceKernels& kernels,
               ReduceScratch& scratch) {
    const Shape& shape = input.getShape();
    const std::vector<uint32_t>& dims = shape.dims();
    const size_t rank = dims.size();
    if (shape.isUnsettled()) {
        throw util::exceptions::NodraUnsettledShape();
    }
    // The layout is read at the last reduced axis, axis 0 when there is none: a
    // shape without axes has no such axis.
    if (rank == 0) {
        throw NodraInternalLogicError("Axis is out of range.");
    }

    std::vector<bool>& reduced = scratch.reduced;
    reduced.assign(rank, false);
    std::vector<uint32_t>& reducedDims = scratch.reducedDims;
    std::vector<uint32_t>& keptDims = scratch.keptDims;
    reducedDims.clear();
    keptDims.clear();
    for (size_t a = 0; a < rank; ++a) {
        const uint32_t bit = static_cast<uint32_t>(rank - 1 - a) & 31u;
        if ((mask >> bit) & 1u) {
            reduced[a] = true;
            reducedDims.push_back(dims[a]);
        } else {
            keptDims.push_back(dims[a]);
        }
    }
    if (reducedDims.empty()) {
        throw NodraInternalLogicError(concatMessage("Reduce: the axis mask ", mask,
                                                    " selects no axis of the input ", shape, "."));
    }
    if (input.getDatatype() != util::kDatatypeFloat32 ||
        output.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Reduce: float32 tensors expected.");
    }

    const uint64_t keptCount = productOf(keptDims);
    if (keptCount == 0) {
        return;
    }
    const uint64_t reducedCount = productOf(reducedDims);
    if (keptCount > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        reducedCount > std::numeric_limits<uint32_t>::max()) {
        throw NodraInvalidArgument(concatMessage("Reduce: ", keptCount, " outputs of ",
                                                 reducedCount, " elements each are too many."));
    }
    if (output.getShape().elementCount() < keptCount) {
        throw NodraInternalLogicError(concatMessage("Reduce: the output ", output.getShape(),
                                                    " has no room for ", keptCount,
                                                    " elements."));
    }
    float* out = output.getMutableDataAs<float>();
    const uint64_t inputCount = keptCount * reducedCount;
    if (out == nullptr || (inputCount > 0 && input.getData() == nullptr)) {
        throw NodraInternalLogicError("Reduce: tensor without data.");
    }
    if (overlaps(out, keptCount * sizeof(float), input.getData(), inputCount * sizeof(float))) {
        throw NodraInternalLogicError("Reduce: the output overlaps the input.");
    }
    const int32_t outputs = static_cast<int32_t>(keptCount);
    if (reducedCount == 0) {
        const float value = emptyResult(code);
        for (int32_t c = 0; c < outputs; ++c) out[c] = value;
        return;
    }

    // The same reduction over a simpler shape: axes of size 1 dropped, neighbouring
    // axes of the same kind merged into one. Every output keeps its elements and
    // their order; rows get as long as the layout allows.
    std::vector<ReduceAxis>& axes = scratch.axes;
    axes.clear();
    for (size_t a = 0; a < rank; ++a) {
        if (dims[a] == 1) continue;
        if (!axes.empty() && axes.back().reduced == reduced[a]) {
            axes.back().dim *= dims[a];  // bounded by R or K
        } else {
            axes.push_back({dims[a], reduced[a]});
        }
    }
    // Group strides make the reduced axes one row-major index space and the kept
    // axes another. The last reduced axis is walked by the kernels themselves, so
    // the row walk covers the reduced axes before it, counted in rows.
    size_t last = axes.size();
    for (size_t a = 0; a < axes.size(); ++a) {
        if (axes[a].reduced) last = a;
    }
    std::vector<ReduceAxisWalk>& keptAxes = scratch.keptAxes;
    std::vector<ReduceAxisWalk>& rowAxes = scratch.rowAxes;
    keptAxes.clear();
    rowAxes.clear();
    uint32_t extent = 1;  // every reduced axis has size 1: one element per output
    uint64_t step = 1;
    {
        std::vector<uint32_t>& groupStrides = scratch.groupStrides;
        std::vector<uint64_t>& denseStrides = scratch.denseStrides;
        groupStrides.assign(axes.size(), 1);
        denseStrides.assign(axes.size(), 1);
        uint32_t reducedAfter = 1;
        uint32_t keptAfter = 1;
        uint64_t elementsAfter = 1;
        for (size_t a = axes.size(); a-- > 0;) {
            uint32_t& after = axes[a].reduced ? reducedAfter : keptAfter;
            groupStrides[a] = after;
            after *= axes[a].dim;
            denseStrides[a] = elementsAfter;
            elementsAfter *= axes[a].dim;
        }
        if (last < axes.size()) {
            extent = axes[last].dim;
            step = denseStrides[last];
        }
        for (size_t a = 0; a < axes.size(); ++a) {
            if (!axes[a].reduced) {
                keptAxes.push_back({groupStrides[a], denseStrides[a]});
            } else if (a != last) {
                rowAxes.push_back({groupStrides[a] / extent, denseStrides[a]});
            }
        }
    }

    ReducePlan plan;
    plan.input = input.getDataAs<float>();
    plan.output = out;
    plan.reducedCount = static_cast<uint32_t>(reducedCount);
    plan.extent = extent;
    // The stride of the last reduced axis is the product of the kept dims after
    // it, so it never exceeds the output count.
    plan.step = static_cast<uint32_t>(step);
    plan.rows = plan.reducedCount / extent;
    plan.keptAxes = keptAxes.data();
    plan.keptAxisCount = static_cast<uint32_t>(keptAxes.size());
    plan.rowAxes = rowAxes.data();
    plan.rowAxisCount = static_cast<uint32_t>(rowAxes.size());

    const ReduceRangeKernel kernel = step == 1 ? kernels.contiguous : kernels.strided;
    // A reduction over the last two axes of a map (the squeeze-excite average) reads
    // output c's plane, as a global pooling does, from the thread that wrote it:
    // within the by-thread bounds the planes go by thread shares (the layer before,
    // a depthwise layer, wrote them by the same shares), where the grains by work
    // read them from the other cores' caches or, below two tasks, all on the caller.
    const bool lastTwoAxes =
        rank >= 3 && reducedDims.size() == 2 && reduced[rank - 1] && reduced[rank - 2];
    if (lastTwoAxes &&
        core::parallelForPlanesByThread(
            instance, keptCount, reducedCount, [&plan, kernel](uint64_t begin, uint64_t end) {
                kernel(plan, static_cast<int32_t>(begin), static_cast<int32_t>(end));
            })) {
        return;
    }
    const uint32_t grain = grainFor(code, plan.reducedCount);
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance);
    if (static_cast<uint32_t>(outputs) > grain && pool) {
        // Each output reads reducedCount elements; log-sum-exp costs about as much
        // per element as its chunk is smaller.
        const uint64_t minTask =
            code == ReduceOperation::LOGSUMEXP
                ? util::kMinTaskElements / (kChunkElements / kChunkElementsLogSumExp)
                : util::kMinTaskElements;
        util::parallelForWork(*pool, 0, outputs, grain, plan.reducedCount, minTask,
                              [&plan, kernel](int64_t begin, int64_t end) {
                                  kernel(plan, static_cast<int32_t>(begin),
                                         static_cast<int32_t>(end));
                              });
    } else {
        kernel(plan, 0, outputs);
    }
}

// The reducer of one core and operation: the same run for all of them.
class ReduceLogic final : public Reduce {
public:
    ReduceLogic(KernelContext instance, int32_t code, uint32_t mask, IsaLevel level,
                ReduceKernels kernels)
        : instance_(std::move(instance)),
          mask_(mask),
          code_(code),
          level_(level),
          kernels_(kernels) {}

    void run(core::Tensor& output, const core::ConstTensor& input) override {
        runReduce(instance_, code_, mask_, output, input, kernels_, scratch_);
    }
    IsaLevel getIsaLevel() const override { return level_; }

private:
    KernelContext instance_;
    uint32_t mask_;
    int32_t code_;
    IsaLevel level_;
    ReduceKernels kernels_;
    ReduceScratch scratch_;
};

template <IsaLevel kLevel, ReduceKernels (*kKernelsFor)(int32_t)>
std::shared_ptr<Reduce> createReduce(KernelContext context, int32_t code, uint32_t mask) {
    if (!Reduce::isValidOperation(code)) {
        throw NodraInternalLogicError("Unexpected operation.");
    }
    return std::make_shared<ReduceLogic>(std::move(context), code, mask, kLevel, kKernelsFor(code));
}

}  // namespace

const KernelTable<ReduceFactory>& reduceKernelTable() {
    static const KernelTable<ReduceFactory> table = {
        {IsaLevel::AVX2, &createReduce<IsaLevel::AVX2, reduce_avx2::kernelsFor>},
        {IsaLevel::SSE2, &createReduce<IsaLevel::SSE2, reduce_sse2::kernelsFor>},
        {IsaLevel::NOSIMD, &createReduce<IsaLevel::NOSIMD, reduce_nosimd::kernelsFor>},
    };
    return table;
}

std::shared_ptr<Reduce> Reduce::create(KernelContext context, int32_t code, uint32_t mask) {
    return createFromTable(reduceKernelTable(), std::move(context), code, mask);
}

}  // namespace nodra::core::simd
