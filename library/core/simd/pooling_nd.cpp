#include "core/simd/pooling_nd.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/job.h"
#include "core/simd/pooling_common.h"
#include "core/simd/pooling_nd_kernels.h"
#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/shape.h"
#include "util/thread_pool.h"

namespace nodra::core::simd::pooling_nd {

using util::exceptions::NodraInvalidArgument;

int32_t pack8StrideCase(int32_t count, const int32_t* kernels, const int32_t* strides) {
    bool unit = true;
    bool twos = true;
    bool threes = true;
    for (int32_t a = 0; a < count; ++a) {
        const int64_t k = asUnsigned(kernels[a]);
        const int64_t s = asUnsigned(strides[a]);
        unit = unit && s == 1;
        twos = twos && s == 2 && k == 2;
        threes = threes && s == 2 && k == 3;
    }
    return unit ? 1 : twos ? 2 : threes ? 3 : 0;
}

namespace {

// A level: the form of its column mask, its group width and its loops.
// kRowsAhead: each output row requests the kernel rows of the output row
// pack8RowsAhead() rows further on.
template <typename Entry, Entry kValidEntry, int32_t kWidth, bool kMask, bool kAhead, typename Base,
          void (*kRun)(const PoolNDPlan&, const PoolNDSegment&)>
struct NDLevel {
    using ValidEntry = Entry;
    using Family = Base;
    static constexpr ValidEntry kValid = kValidEntry;
    static constexpr int32_t kGroupWidth = kWidth;
    static constexpr bool kUsesMask = kMask;
    static constexpr bool kRowsAhead = kAhead;
    static void runSegment(const PoolNDPlan& p, const PoolNDSegment& s) { kRun(p, s); }
};

// Everything a run needs that depends on the shapes only.
struct NDGeometry {
    std::vector<int64_t> inDims;     // spatial input extents
    std::vector<int64_t> outDims;    // spatial output extents
    std::vector<int64_t> inStrides;  // spatial input strides (elements)
    int64_t inPlane = 0;             // input elements of one (n, c)
    int64_t outRowsPerPlane = 0;     // output rows of one (n, c)
    int64_t groupsPerRow = 0;
    int64_t divisorRowLength = 0;  // groupsPerRow x group width
    int64_t maskEntries = 0;
    int32_t items = 0;  // groups of the whole output
};

template <typename Level>
class NDLogic final : public Level::Family {
public:
    NDLogic(KernelContext instance, int32_t kind, bool countIncludePad, int32_t count,
            const int32_t* kernels, const int32_t* strides, const int32_t* padsBegin,
            const int32_t* padsEnd)
        : instance_(std::move(instance)),
          kind_(kind),
          countIncludePad_(countIncludePad),
          count_(count),
          kernels_(kernels, kernels + count),
          strides_(strides, strides + count),
          padsBegin_(padsBegin, padsBegin + count),
          padsEnd_(padsEnd, padsEnd + count),
          strideCase_(pack8StrideCase(count, kernels, strides)) {
        // Kernel rows: every combination of offsets along the leading axes, the
        // last leading axis varying fastest.
        rowCount_ = 1;
        for (int32_t a = 0; a + 1 < count_; ++a) rowCount_ *= asUnsigned(kernels_[a]);
    }

    void run(core::Tensor* output, const core::ConstTensor* input) override;

    int32_t groupWidth() const override { return Level::kGroupWidth; }
    int32_t workItems() const override { return geometry_.items; }
    int32_t jobCount() const override { return jobs_.count(); }
    int64_t divisorRowLength() const override { return geometry_.divisorRowLength; }
    const void* columnMaskTable() const override { return mask_.get(); }
    int64_t columnMaskEntries() const override { return geometry_.maskEntries; }
    const float* divisorTable() const override { return divisors_.get(); }

private:
    void prepare(const Shape& outputShape, const Shape& inputShape);
    std::shared_ptr<float> buildDivisors(const NDGeometry& g) const;
    void runJob(int32_t j, const PoolNDPlan& plan, float* output) const;
    // Lists in rows the kernel rows inside the input of the output row of `plane`
    // at leading output indices `index`, in window order (the last leading axis
    // varying fastest), each at input column 0 of its row; first, last and at are
    // per-axis scratch. Returns how many.
    int64_t listRows(int64_t plane, const int64_t* index, int64_t* first, int64_t* last,
                     int64_t* at, int64_t* rows) const;

    int64_t kernel(int32_t a) const { return asUnsigned(kernels_[a]); }
    int64_t stride(int32_t a) const { return asUnsigned(strides_[a]); }

    KernelContext instance_;
    int32_t kind_;
    bool countIncludePad_;
    int32_t count_;
    // Copies: the caller's arrays need not outlive the kernel.
    std::vector<int32_t> kernels_;
    std::vector<int32_t> strides_;
    std::vector<int32_t> padsBegin_;
    std::vector<int32_t> padsEnd_;
    int32_t strideCase_;
    int64_t rowCount_ = 1;

    // The prepared state and the shapes it was built for (unsettled until a
    // preparation has finished).
    Shape outputShape_;
    Shape inputShape_;
    NDGeometry geometry_;
    Job jobs_;
    std::shared_ptr<unsigned char> mask_;
    std::shared_ptr<float> divisors_;
};

void checkShapes(const Shape& outputShape, const Shape& inputShape, uint32_t rank) {
    if (outputShape.rank() != rank || inputShape.rank() != rank) {
        throw NodraInvalidArgument(util::concatMessage(
            "Pooling over ", rank - 2, " spatial axes needs rank ", rank, " tensors, not ",
            inputShape.rank(), " and ", outputShape.rank(), "."));
    }
    for (uint32_t axis = 0; axis < 2; ++axis) {
        if (outputShape.dims()[axis] != inputShape.dims()[axis]) {
            throw NodraInvalidArgument(util::concatMessage(
                "Pooling input and output differ at axis ", axis, ": ", inputShape.dims()[axis],
                " and ", outputShape.dims()[axis], "."));
        }
    }
}

template <typename Level>
std::shared_ptr<float> NDLogic<Level>::buildDivisors(const NDGeometry& g) const {
    const int32_t lead = count_ - 1;
    // Window cells counted by the divisor, per axis and output position.
    std::vector<std::vector<uint64_t>> counts(static_cast<size_t>(count_));
    for (int32_t a = 0; a < count_; ++a) {
        const int64_t positions = a == lead ? g.divisorRowLength : g.outDims[size_t(a)];
        for (int64_t o = 0; o < positions; ++o) {
            counts[size_t(a)].push_back(static_cast<uint64_t>(
                poolingAxisCount(o * stride(a) - padsBegin_[a], kernel(a), g.inDims[size_t(a)],
                                 padsEnd_[a], countIncludePad_)));
        }
    }
    std::shared_ptr<float> table;
    allocateAlignedFloats(table, static_cast<uint64_t>(g.outRowsPerPlane * g.divisorRowLength));
    float* entry = table.get();
    std::vector<int64_t> index(static_cast<size_t>(lead), 0);
    for (int64_t row = 0; row < g.outRowsPerPlane; ++row) {
        uint64_t cells = 1;
        for (int32_t a = 0; a < lead; ++a) cells *= counts[size_t(a)][size_t(index[size_t(a)])];
        for (int64_t x = 0; x < g.divisorRowLength; ++x) {
            *entry++ = poolingAverageFactor(cells * counts[size_t(lead)][size_t(x)]);
        }
        for (int32_t a = lead - 1; a >= 0; --a) {
            if (++index[size_t(a)] < g.outDims[size_t(a)]) break;
            index[size_t(a)] = 0;
        }
    }
    return table;
}

template <typename Level>
void NDLogic<Level>::prepare(const Shape& outputShape, const Shape& inputShape) {
    if (outputShape == outputShape_ && inputShape == inputShape_) {
        return;
    }
    const auto rank = static_cast<uint32_t>(count_ + 2);
    checkShapes(outputShape, inputShape, rank);
    // The prepared state is replaced piece by piece below: until it is complete the
    // stored shapes match no tensor, so a failed preparation is made again.
    outputShape_ = Shape();
    inputShape_ = Shape();

    NDGeometry g;
    for (int32_t a = 0; a < count_; ++a) {
        g.inDims.push_back(inputShape.dim(a + 2));
        g.outDims.push_back(outputShape.dim(a + 2));
        g.inStrides.push_back(static_cast<int64_t>(inputShape.stride(a + 2)));
    }
    g.inPlane = static_cast<int64_t>(inputShape.countFrom(2));
    const int64_t width = g.outDims.back();
    constexpr int64_t G = Level::kGroupWidth;
    g.groupsPerRow = (width + G - 1) / G;
    g.divisorRowLength = g.groupsPerRow * G;
    g.outRowsPerPlane = width == 0 ? 0 : static_cast<int64_t>(outputShape.countFrom(2)) / width;
    const uint64_t rows = outputShape.countTo(static_cast<int32_t>(rank) - 1);
    const uint64_t maxItems = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (g.groupsPerRow != 0 && rows > maxItems / static_cast<uint64_t>(g.groupsPerRow)) {
        throw NodraInvalidArgument("Pooling output has too many elements.");
    }
    g.items = static_cast<int32_t>(rows * static_cast<uint64_t>(g.groupsPerRow));

    std::shared_ptr<unsigned char> mask;
    std::shared_ptr<float> divisors;
    if (g.items > 0) {
        const int32_t lead = count_ - 1;
        if (Level::kUsesMask) {
            g.maskEntries = (g.divisorRowLength - 1) * stride(lead) + kernel(lead);
            allocateAlignedBytes(
                mask, static_cast<uint64_t>(g.maskEntries) * sizeof(typename Level::ValidEntry));
            fillColumnValidity(reinterpret_cast<typename Level::ValidEntry*>(mask.get()),
                               g.maskEntries, padsBegin_[lead], g.inDims.back(), Level::kValid);
        }
        if (kind_ == kPoolingAverage) divisors = buildDivisors(g);
    }
    // Each job lists the kernel rows of its current output row in its work block,
    // with five words per leading axis to walk them and the row ahead.
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance_);
    const int32_t threads = pool ? static_cast<int32_t>(pool->getThreadNum()) : 1;
    jobs_.split(g.items, threads,
                static_cast<uint64_t>(rowCount_ + 5 * (count_ - 1)) * sizeof(int64_t));

    mask_ = std::move(mask);
    divisors_ = std::move(divisors);
    geometry_ = std::move(g);
    outputShape_ = outputShape;
    inputShape_ = inputShape;
}

template <typename Level>
int64_t NDLogic<Level>::listRows(int64_t plane, const int64_t* index, int64_t* first, int64_t* last,
                                 int64_t* at, int64_t* rows) const {
    const NDGeometry& g = geometry_;
    const int32_t lead = count_ - 1;
    int64_t base = plane * g.inPlane;
    bool any = true;
    for (int32_t a = 0; a < lead; ++a) {
        const int64_t start = index[a] * stride(a) - padsBegin_[a];
        first[a] = start < 0 ? -start : 0;
        last[a] = std::min(kernel(a), g.inDims[size_t(a)] - start);
        any = any && first[a] < last[a];
        at[a] = first[a];
        base += start * g.inStrides[size_t(a)];
    }
    int64_t listed = 0;
    while (any) {
        int64_t offset = base;
        for (int32_t a = 0; a < lead; ++a) offset += at[a] * g.inStrides[size_t(a)];
        rows[listed++] = offset;
        int32_t a = lead - 1;
        for (; a >= 0 && ++at[a] == last[a]; --a) at[a] = first[a];
        any = a >= 0;
    }
    return listed;
}

template <typename Level>
void NDLogic<Level>::runJob(int32_t j, const PoolNDPlan& plan, float* output) const {
    const JobRecord& job = jobs_[j];
    const NDGeometry& g = geometry_;
    constexpr int64_t G = Level::kGroupWidth;
    const int32_t lead = count_ - 1;
    const int64_t width = g.outDims.back();
    // The job's work block: the kernel rows of the current output row, then per
    // leading axis its output index, the window cells inside the input [first,
    // last), the cell being listed and the output index of the row ahead.
    auto* rows = reinterpret_cast<int64_t*>(job.work.get());
    int64_t* index = rows + rowCount_;
    int64_t* first = index + lead;
    int64_t* last = first + lead;
    int64_t* at = last + lead;
    int64_t* aheadIndex = at + lead;
    int64_t item = job.begin;
    int64_t row = item / g.groupsPerRow;
    int64_t group = item % g.groupsPerRow;
    int64_t plane = row / g.outRowsPerPlane;
    int64_t planeRow = row % g.outRowsPerPlane;
    for (int64_t a = lead - 1, rest = planeRow; a >= 0; --a) {
        index[a] = rest % g.outDims[size_t(a)];
        rest /= g.outDims[size_t(a)];
    }
    // The output row rowsAhead on in the walk's order (in this plane or a later
    // one): its kernel rows are requested as a row starts. A window row is a few
    // lines of a row far from the last one read; the rows of the different slices
    // along the other leading axes interleave, and without requests the reads wait
    // for their lines. Prefetching never faults.
    const int64_t rowsAhead =
        Level::kRowsAhead ? pack8RowsAhead(stride(lead - 1) * g.inStrides[size_t(lead - 1)]) : 0;
    const int64_t lastAhead = g.items / g.groupsPerRow - rowsAhead;
    int64_t aheadPlane = (row + rowsAhead) / g.outRowsPerPlane;
    for (int64_t a = lead - 1, rest = (row + rowsAhead) % g.outRowsPerPlane; a >= 0; --a) {
        aheadIndex[a] = rest % g.outDims[size_t(a)];
        rest /= g.outDims[size_t(a)];
    }
    while (item < job.end) {
        const int64_t groups = std::min<int64_t>(job.end - item, g.groupsPerRow - group);
        // The kernel rows inside the input, in window order (the last leading axis
        // varying fastest), each at input column 0 of its row.
        const int64_t listed = listRows(plane, index, first, last, at, rows);
        if constexpr (Level::kRowsAhead) {
            // The row ahead's kernel rows lie where this row's lie, moved by the
            // difference of the two windows' first rows (its own list only differs
            // at the input's borders, where a request past a row costs nothing).
            if (row < lastAhead) {
                int64_t moved = (aheadPlane - plane) * g.inPlane;
                for (int32_t a = 0; a < lead; ++a) {
                    moved += (aheadIndex[a] - index[a]) * stride(a) * g.inStrides[size_t(a)];
                }
                for (int64_t r = 0; r < listed; ++r) {
                    const float* line = poolingAt(plan.input, rows[r] + moved);
                    for (int64_t f = 0; f < plan.inputWidth; f += 16) {
                        __builtin_prefetch(line + f, 0, 3);
                    }
                }
                int32_t a = lead - 1;
                for (; a >= 0 && ++aheadIndex[a] == g.outDims[size_t(a)]; --a) aheadIndex[a] = 0;
                if (a < 0) ++aheadPlane;
            }
        }
        PoolNDSegment seg;
        seg.rows = rows;
        seg.rowCount = listed;
        seg.out = output + row * width;
        seg.divisors = divisors_ ? divisors_.get() + planeRow * g.divisorRowLength : nullptr;
        seg.x0 = group * G;
        seg.x1 = std::min((group + groups) * G, width);
        Level::runSegment(plan, seg);
        item += groups;
        group = 0;
        ++row;
        if (++planeRow == g.outRowsPerPlane) {
            planeRow = 0;
            ++plane;
        }
        for (int32_t a = lead - 1; a >= 0 && ++index[a] == g.outDims[size_t(a)]; --a) index[a] = 0;
    }
}

template <typename Level>
void NDLogic<Level>::run(core::Tensor* output, const core::ConstTensor* input) {
    const auto rank = static_cast<uint32_t>(count_ + 2);
    checkPoolingTensor(output, "output", rank);
    checkPoolingTensor(input, "input", rank);
    prepare(output->getShape(), input->getShape());
    if (geometry_.items == 0 || kind_ < 0 || kind_ > 3) {
        return;
    }
    const int32_t lead = count_ - 1;
    PoolNDPlan plan;
    plan.input = input->getDataAs<float>();
    plan.columnMask = mask_.get();
    plan.inputWidth = geometry_.inDims.back();
    plan.outputWidth = geometry_.outDims.back();
    plan.kernelW = kernel(lead);
    plan.strideW = stride(lead);
    plan.padLeft = padsBegin_[lead];
    plan.kind = kind_;
    plan.strideCase = strideCase_;
    float* out = output->getMutableDataAs<float>();
    if (out == nullptr || (plan.input == nullptr && geometry_.inPlane != 0)) {
        throw NodraInvalidArgument("Pooling tensor has no data.");
    }
    runJobs(jobs_, instance_, [this, &plan, out](int32_t j) { runJob(j, plan, out); });
}

template <typename Level>
std::shared_ptr<Pooling> make(KernelContext instance, int32_t kind, bool countIncludePad,
                              int32_t count, const int32_t* kernels, const int32_t* strides,
                              const int32_t* padsBegin, const int32_t* padsEnd) {
    return std::make_shared<NDLogic<Level>>(std::move(instance), kind, countIncludePad, count,
                                            kernels, strides, padsBegin, padsEnd);
}

#define NODRA_ND_LEVEL(ns, mask, ahead, Family) \
    NDLevel<ns::ValidEntry, ns::kValid, ns::kGroupWidth, mask, ahead, Family, &ns::runSegment>

}  // namespace

const KernelTable<PoolingNDFactory>& largeKernelTable() {
    static const KernelTable<PoolingNDFactory> table = {
        {IsaLevel::AVX2, &make<NODRA_ND_LEVEL(pooling_nd_large_avx2, true, false, Large)>},
        {IsaLevel::SSE2, &make<NODRA_ND_LEVEL(pooling_nd_large_sse2, true, false, Large)>},
        {IsaLevel::NOSIMD, &make<NODRA_ND_LEVEL(pooling_nd_large_nosimd, false, false, Large)>},
    };
    return table;
}

const KernelTable<PoolingNDFactory>& pack8KernelTable() {
    static const KernelTable<PoolingNDFactory> table = {
        {IsaLevel::AVX512, &make<NODRA_ND_LEVEL(pooling_nd_pack8_avx512, true, true, Pack8)>},
        {IsaLevel::AVX2, &make<NODRA_ND_LEVEL(pooling_nd_pack8_avx2, true, true, Pack8)>},
        {IsaLevel::SSE2, &make<NODRA_ND_LEVEL(pooling_nd_pack8_sse2, true, true, Pack8)>},
        {IsaLevel::NOSIMD, &make<NODRA_ND_LEVEL(pooling_nd_pack8_nosimd, true, true, Pack8)>},
    };
    return table;
}

#undef NODRA_ND_LEVEL

std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t count, const int32_t* kernels, const int32_t* strides,
                                     const int32_t* padsBegin, const int32_t* padsEnd) {
    return createFromTable(largeKernelTable(), std::move(instance), kind, countIncludePad, count,
                           kernels, strides, padsBegin, padsEnd);
}

std::shared_ptr<Pooling> createPack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t count, const int32_t* kernels, const int32_t* strides,
                                     const int32_t* padsBegin, const int32_t* padsEnd) {
    return createFromTable(pack8KernelTable(), std::move(instance), kind, countIncludePad, count,
                           kernels, strides, padsBegin, padsEnd);
}

}  // namespace nodra::core::simd::pooling_nd
