/*
 * Reorders the axes of a dense tensor of 32-bit elements by copying their bits unchanged.
 * configure checks the shapes against the permutation and caches strides and extents; run checks
 * the tensor sizes and hands the raw pointers to runData. From there the data takes one of two
 * paths: whole-row copies when the innermost axis stays in place, or 2-D tile transpositions, cut
 * into jobs by planTransposeTiles, when it moves. Both paths can spread their work over the
 * context's thread pool. configure must succeed before a run, because a kernel with an element
 * count of 0 does nothing.
 */
#include "core/simd/transpose.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/base/kernel_context.h"
#include "core/simd/transpose_tile.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/datatype.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

using util::exceptions::NodraInternalLogicError;

namespace {

// Below this many elements runRows copies on the calling thread.
constexpr int64_t kRowParallelElements = 32768;
// Small tiles are grouped until a task holds at least this many 4 x 4 blocks.
constexpr int64_t kBlocksPerTask = 512;
// Tiles of up to this many 4 x 4 blocks (16384 elements) are never split.
constexpr int64_t kMaxBlocksPerChunk = 1024;
// Destination rows (along P) a tile job moves at a time.
constexpr int64_t kBandRows = 8;

// Rounds up; needs a >= 0 and b > 0.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The core structs differ only in the tile routine they name. It is the one thing TransposeLogic
// takes from its Core, so planning and row copies are the same at every level.
struct TransposeAVX2FloatCore {
    static constexpr auto tile = &transpose_avx2::transposeTile;
};
struct TransposeSSE2FloatCore {
    static constexpr auto tile = &transpose_sse2::transposeTile;
};
struct TransposeNOSIMDCore {
    static constexpr auto tile = &transpose_nosimd::transposeTile;
};

template <typename Core>
class TransposeLogic final : public Transpose {
public:
    void configure(KernelContext context, const Shape& outShape, const Shape& inShape,
                   const std::vector<int32_t>& perm) override;
    // With fewer than two axes the only permutation is the identity. Also true before a successful
    // configure, when rank_ is still 0.
    bool isTrivial() const override { return rank_ < 2; }
    void run(core::Tensor& dst, const core::ConstTensor& src) override;
    void runData(void* dst, const void* src) override;
    bool isAvailable() const override { return true; }

private:
    void runRows(uint32_t* dst, const uint32_t* src, util::ThreadPool* pool) const;
    void runTiles(uint32_t* dst, const uint32_t* src, util::ThreadPool* pool);

    KernelContext context_;
    // One block for seven arrays of rank_ entries: output strides, input strides
    // (uint64), output extents, input extents, permutation, outer extents and
    // outer axis numbers (int32).
    std::vector<unsigned char> work_;
    // These seven pointers point into work_ and are valid until its next resize, so configure sets
    // them again each time.
    uint64_t* outStrides_ = nullptr;
    uint64_t* inStrides_ = nullptr;
    int32_t* outExtents_ = nullptr;
    int32_t* inExtents_ = nullptr;
    int32_t* perm_ = nullptr;
    // Unlike the arrays above, the two outer arrays are only given room by configure; runTiles
    // fills them on each call, which is why it is not const.
    int32_t* outerExtents_ = nullptr;
    int32_t* outerAxes_ = nullptr;
    int32_t rank_ = 0;
    // 0 means there is nothing to do: not configured, a failed configure or an empty tensor. A
    // scalar has rank_ 0 too, so rank_ alone cannot tell these apart.
    uint64_t elements_ = 0;
};

template <typename Core>
void TransposeLogic<Core>::configure(KernelContext context, const Shape& outShape,
                                     const Shape& inShape, const std::vector<int32_t>& perm) {
    // Cleared before the first check that can throw and set again only at the very end, so a
    // failed call leaves run with nothing to do instead of a half-built layout.
    rank_ = 0;
    elements_ = 0;
    context_ = std::move(context);
    const auto n = static_cast<int32_t>(perm.size());
    if (inShape.rank() != perm.size() || outShape.rank() != perm.size()) {
        throw NodraInternalLogicError(util::concatMessage(
            "Transpose: shapes of rank ", outShape.rank(), " and ", inShape.rank(),
            " with a permutation of ", perm.size(), " entries."));
    }
    // Must come before the shape comparison, which uses the entries of perm as indices.
    if (!isPermutation(perm.data(), n)) {
        throw NodraInternalLogicError("Transpose: the order is not a permutation of the axes.");
    }
    // Output axis k is input axis perm[k]: input {2, 3, 4} with perm {2, 0, 1} needs output {4, 2,
    // 3}.
    for (int32_t k = 0; k < n; ++k) {
        if (outShape.dims()[k] != inShape.dims()[perm[k]]) {
            throw NodraInternalLogicError(
                "Transpose: the output shape is not the permuted input shape.");
        }
    }
    // This bound also keeps the row and job numbers of the run methods within int32_t, since every
    // row and every job holds at least one element.
    const uint64_t elements = inShape.elementCount();
    if (elements > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw NodraInternalLogicError(
            "Transpose: tensors of 2^31 elements or more are not supported.");
    }

    const size_t count = static_cast<size_t>(n);
    // The uint64_t arrays come first so that all seven are aligned without padding. For rank 3 the
    // block has 3 * (16 + 20) = 108 bytes, and the arrays start at 0, 24, 48, 60, 72, 84 and 96.
    work_.resize(count * (2 * sizeof(uint64_t) + 5 * sizeof(int32_t)));
    unsigned char* base = work_.data();
    outStrides_ = reinterpret_cast<uint64_t*>(base);
    inStrides_ = outStrides_ + count;
    outExtents_ = reinterpret_cast<int32_t*>(inStrides_ + count);
    inExtents_ = outExtents_ + count;
    perm_ = inExtents_ + count;
    outerExtents_ = perm_ + count;
    outerAxes_ = outerExtents_ + count;
    for (size_t k = 0; k < count; ++k) {
        outStrides_[k] = outShape.strides()[k];
        inStrides_[k] = inShape.strides()[k];
        outExtents_[k] = static_cast<int32_t>(outShape.dims()[k]);
        inExtents_[k] = static_cast<int32_t>(inShape.dims()[k]);
        perm_[k] = perm[k];
    }
    rank_ = n;
    elements_ = elements;
}

template <typename Core>
void TransposeLogic<Core>::run(core::Tensor& dst, const core::ConstTensor& src) {
    // Returns before either tensor is looked at, so an empty transposition puts no demand on them.
    if (elements_ == 0) return;
    if (dst.getShape().elementCount() < elements_ || src.getShape().elementCount() < elements_) {
        throw NodraInternalLogicError(
            "Transpose: a tensor holds fewer elements than the kernel was configured for.");
    }
    runData(dst.getMutableData(), src.getData());
}

// Works on raw pointers without a size check: both buffers must hold the configured number of
// 4-byte elements. The zero test is repeated here because callers can come in without going
// through run.
template <typename Core>
void TransposeLogic<Core>::runData(void* dst, const void* src) {
    if (elements_ == 0) return;
    if (rank_ == 0) {
        // A scalar: its one element.
        std::memcpy(dst, src, sizeof(uint32_t));
        return;
    }
    // The shared pointer is held until the copy returns, so the pool cannot go away while jobs are
    // running on it.
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(context_);
    auto* out = static_cast<uint32_t*>(dst);
    const auto* in = static_cast<const uint32_t*>(src);
    // A single axis also takes this branch and is copied as one row.
    if (perm_[rank_ - 1] == rank_ - 1) {
        runRows(out, in, pool.get());
    } else {
        runTiles(out, in, pool.get());
    }
}

// Innermost axis kept: whole rows of the output are consecutive in the input.
template <typename Core>
void TransposeLogic<Core>::runRows(uint32_t* dst, const uint32_t* src,
                                   util::ThreadPool* pool) const {
    const int32_t n = rank_;
    // Not 0, because runData has already returned for empty tensors; the division below relies on
    // that.
    const auto rowLength = static_cast<uint64_t>(outExtents_[n - 1]);
    const auto rows = static_cast<int32_t>(elements_ / rowLength);
    const uint64_t* outStrides = outStrides_;
    const uint64_t* inStrides = inStrides_;
    const int32_t* perm = perm_;
    // Splits the output offset of row r into coordinates, outermost first, and adds up the
    // matching input strides. Input {2, 3, 4} with perm {1, 0, 2} has output strides {8, 4, 1} and
    // input strides {12, 4, 1}: row 3 starts at output offset 12, has coordinates (1, 1) and reads
    // from 1 * 4 + 1 * 12 = 16.
    auto job = [=](int32_t first, int32_t last) {
        for (int32_t r = first; r < last; ++r) {
            uint64_t rest = static_cast<uint64_t>(r) * rowLength;
            const uint64_t outOffset = rest;
            uint64_t inOffset = 0;
            for (int32_t k = 0; k < n - 1; ++k) {
                const uint64_t coordinate = rest / outStrides[k];
                rest %= outStrides[k];
                inOffset += coordinate * inStrides[perm[k]];
            }
            std::memcpy(dst + outOffset, src + inOffset, rowLength * sizeof(uint32_t));
        }
    };
    if (pool != nullptr && static_cast<int64_t>(elements_) >= kRowParallelElements) {
        // Rows of rowLength elements, each one memcpy; tasks of at least
        // util::kMinTaskCopyElements.
        util::parallelForWork(*pool, 0, rows, 1, rowLength, util::kMinTaskCopyElements,
                              [&job](int64_t first, int64_t last) {
                                  job(static_cast<int32_t>(first), static_cast<int32_t>(last));
                              });
    } else {
        job(0, rows);
    }
}

// Innermost axis moved: 2-D transpositions between the input's innermost axis
// (P, output axis b) and the output's innermost axis (Q).
template <typename Core>
void TransposeLogic<Core>::runTiles(uint32_t* dst, const uint32_t* src, util::ThreadPool* pool) {
    const int32_t n = rank_;
    // The search ends before n - 1, because runData comes here only when the last output axis is
    // not the input's innermost one. P and Q are therefore different axes. P is contiguous in the
    // source and Q in the destination, so one step is needed for each of the other two directions.
    // Input {2, 3, 4} with perm {2, 0, 1} gives b = 0, extentP = 4, extentQ = 3, srcStepQ = 4 and
    // dstStepP = 6.
    int32_t b = 0;
    while (perm_[b] != n - 1) ++b;
    const int64_t extentP = outExtents_[b];
    const int64_t extentQ = outExtents_[n - 1];
    const uint64_t srcStepQ = inStrides_[perm_[n - 1]];
    const uint64_t dstStepP = outStrides_[b];

    // The remaining output axes, in output order, count the separate P x Q planes; a plain matrix
    // has none and outer stays 1.
    int32_t outerRank = 0;
    int64_t outer = 1;
    for (int32_t k = 0; k < n - 1; ++k) {
        if (k == b) continue;
        outerAxes_[outerRank] = k;
        outerExtents_[outerRank] = outExtents_[k];
        outer *= outExtents_[k];
        ++outerRank;
    }

    const int64_t threads = pool != nullptr ? pool->getThreadNum() : 1;
    const TransposeTilePlan plan = planTransposeTiles(extentP, extentQ, outer, threads);

    // Local copies, so that the lambda captures plain pointers by value and not the kernel itself.
    const int32_t* outerAxes = outerAxes_;
    const int32_t* outerExtents = outerExtents_;
    const int32_t* perm = perm_;
    const uint64_t* inStrides = inStrides_;
    const uint64_t* outStrides = outStrides_;
    auto job = [=](int32_t first, int32_t last) {
        // Job j is chunk `rest` of plane j / perOuter, with the P chunk varying fastest. Chunk
        // sizes are in blocks, hence the factor 4. In a 1000 x 1000 plane cut 4 x 4 with chunks of
        // 63 blocks, job 7 has p0 = 3 * 252 = 756 and q0 = 252; pCount is clipped to 1000 - 756 =
        // 244.
        const int64_t perOuter = plan.countP * plan.countQ;
        for (int64_t j = first; j < last; ++j) {
            int64_t outerIndex = j / perOuter;
            const int64_t rest = j % perOuter;
            const int64_t p0 = (rest % plan.countP) * plan.chunkP * 4;
            const int64_t q0 = (rest / plan.countP) * plan.chunkQ * 4;
            const int64_t pCount = std::min(extentP - p0, plan.chunkP * 4);
            const int64_t qEnd = std::min(extentQ, q0 + plan.chunkQ * 4);
            uint64_t srcStart = static_cast<uint64_t>(q0) * srcStepQ + static_cast<uint64_t>(p0);
            uint64_t dstStart = static_cast<uint64_t>(p0) * dstStepP + static_cast<uint64_t>(q0);
            // Takes the plane number apart like digits, last outer axis first, and moves both
            // start offsets by that axis's stride. The source stride is looked up through perm
            // because outerAxes holds output axis numbers.
            for (int32_t a = outerRank; a-- > 0;) {
                const int64_t extent = outerExtents[a];
                const auto coordinate = static_cast<uint64_t>(outerIndex % extent);
                outerIndex /= extent;
                srcStart += coordinate * inStrides[perm[outerAxes[a]]];
                dstStart += coordinate * outStrides[outerAxes[a]];
            }
            // Bands of a few destination rows: each destination cache line is
            // completed by consecutive strips while it is still in L1, also when
            // the rows lie a power of two apart.
            for (int64_t p = 0; p < pCount; p += kBandRows) {
                // A step of p is one element in the source but a whole dstStepP in the
                // destination.
                Core::tile(dst + dstStart + static_cast<uint64_t>(p) * dstStepP,
                           src + srcStart + p,
                           static_cast<size_t>(std::min(kBandRows, pCount - p)),
                           static_cast<size_t>(qEnd - q0), srcStepQ, dstStepP);
            }
        }
    };
    const auto jobs = static_cast<int32_t>(plan.jobs);
    // When one task would take all jobs anyway, they run on the calling thread.
    if (pool != nullptr && plan.grain < plan.jobs) {
        // A job moves up to (4 chunkP) x (4 chunkQ) elements; tasks of at least
        // util::kMinTaskElements.
        const auto jobElements = static_cast<uint64_t>(16 * plan.chunkP * plan.chunkQ);
        util::parallelForWork(*pool, 0, plan.jobs, plan.grain, jobElements, util::kMinTaskElements,
                              [&job](int64_t first, int64_t last) {
                                  job(static_cast<int32_t>(first), static_cast<int32_t>(last));
                              });
    } else {
        job(0, jobs);
    }
}

}  // namespace

// Decides how each of the `outer` planes of p x q elements is cut into jobs and how many jobs make
// a task. p and q must be at least 1, since the block count is used as a divisor. For p = q =
// 1000, one plane and 4 threads, the target is 16 jobs; four halvings take the chunks from 250 x
// 250 blocks to 63 x 63 and give 4 x 4 jobs.
TransposeTilePlan planTransposeTiles(int64_t p, int64_t q, int64_t outer, int64_t threads) {
    TransposeTilePlan plan;
    const int64_t blocksP = ceilDiv(p, 4);
    const int64_t blocksQ = ceilDiv(q, 4);
    int64_t blocks = blocksP * blocksQ;
    plan.chunkP = blocksP;
    plan.chunkQ = blocksQ;
    plan.countP = 1;
    plan.countQ = 1;
    plan.jobs = outer;
    threads = std::max<int64_t>(threads, 1);
    // If the planes divide evenly among the threads there are already at least `threads` jobs, and
    // no plane is cut. Otherwise four jobs per thread even out the load.
    const int64_t target = outer % threads == 0 ? threads : 4 * threads;
    if (blocks <= kMaxBlocksPerChunk) {
        // Rounds up: planes of 100 blocks get a grain of 6, so a task moves 600 blocks.
        plan.grain = blocks > kBlocksPerTask ? 1 : (blocks + kBlocksPerTask - 1) / blocks;
        return plan;
    }
    plan.grain = 1;
    // Halves the longer side each time, which keeps chunks close to square. Counts are recomputed
    // from the extents because rounding up a chunk can reduce how many are needed.
    while (plan.jobs < target) {
        if (plan.chunkP < plan.chunkQ) {
            plan.chunkQ = ceilDiv(plan.chunkQ, 2);
            plan.countQ = ceilDiv(q, 4 * plan.chunkQ);
        } else {
            plan.chunkP = ceilDiv(plan.chunkP, 2);
            plan.countP = ceilDiv(p, 4 * plan.chunkP);
        }
        // An estimate of the blocks per chunk; it shrinks on each pass, so the loop ends even if
        // the job target is not reached.
        blocks = ceilDiv(blocks, 2);
        plan.jobs = plan.countP * plan.countQ * outer;
        if (blocks <= kMaxBlocksPerChunk) break;
    }
    return plan;
}

Transpose::~Transpose() = default;

// True for n = 0, the order of a scalar. The range test comes first so that `seen` is never
// indexed out of bounds.
bool Transpose::isPermutation(const int32_t* perm, int32_t n) {
    if (n < 0) return false;
    std::vector<bool> seen(static_cast<size_t>(n), false);
    for (int32_t k = 0; k < n; ++k) {
        const int32_t axis = perm[k];
        if (axis < 0 || axis >= n || seen[static_cast<size_t>(axis)]) return false;
        seen[static_cast<size_t>(axis)] = true;
    }
    return true;
}

// Drops axes of extent 1 and merges axes that stay neighbours in the same order, giving a smaller
// equivalent transposition. Extents {2, 3, 1, 4} with perm {3, 0, 1, 2} become input {6, 4},
// output {4, 6} and reducedPerm {1, 0}. If every extent is 1, all three results are empty, which
// describes a scalar.
void Transpose::simplifyPermutation(std::vector<int32_t>& outExtents,
                                    std::vector<int32_t>& inExtents,
                                    std::vector<int32_t>& reducedPerm, const uint32_t* extents,
                                    const int32_t* perm, int32_t rank) {
    if (!isPermutation(perm, rank)) {
        throw NodraInternalLogicError("Transpose: the order is not a permutation of the axes.");
    }
    const auto n = static_cast<size_t>(rank);
    // New numbers of the input axes whose extent is not 1.
    std::vector<int32_t> number(n, -1);
    int32_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        if (extents[i] != 1) number[i] = m++;
    }
    outExtents.clear();
    inExtents.clear();
    reducedPerm.clear();
    if (m == 0) return;

    // Runs of consecutive input numbers in output order; runOf[x] = start of
    // the run that input number x belongs to.
    std::vector<int64_t> merged;
    std::vector<int32_t> runOf(static_cast<size_t>(m), -1);
    // No number can equal m + 1, so the first kept axis always opens a run and merged.back() is
    // never called on an empty vector.
    int32_t start = m;
    int32_t length = 1;
    for (size_t k = 0; k < n; ++k) {
        const auto axis = static_cast<size_t>(perm[k]);
        if (extents[axis] == 1) continue;
        const int32_t x = number[axis];
        const int64_t extent = extents[axis];
        // The axis directly follows the previous one in the input as well, so both can be walked
        // as one. In the example above, number 1 follows number 0 and the run grows from 2 to 6.
        if (x == start + length) {
            merged.back() *= extent;
            runOf[static_cast<size_t>(x)] = start;
            ++length;
        } else {
            merged.push_back(extent);
            reducedPerm.push_back(x);
            runOf[static_cast<size_t>(x)] = x;
            start = x;
            length = 1;
        }
        // Checked at every step: two extents below 2^31 cannot overflow 64 bits.
        if (merged.back() > std::numeric_limits<int32_t>::max()) {
            throw NodraInternalLogicError(
                "Transpose: tensors of 2^31 elements or more are not supported.");
        }
    }
    outExtents.assign(merged.begin(), merged.end());

    // Number the runs in input order.
    std::vector<int32_t> runNumber(static_cast<size_t>(m), -1);
    // A run is counted at its first input number, where runOf[x] == x. In the example the runs
    // starting at 0 and 2 get the numbers 0 and 1.
    int32_t runs = 0;
    for (int32_t x = 0; x < m; ++x) {
        if (runOf[static_cast<size_t>(x)] == x) runNumber[static_cast<size_t>(x)] = runs++;
    }
    // Until here each entry is the first input number of its run; this turns {2, 0} into {1, 0}.
    for (int32_t& entry : reducedPerm) entry = runNumber[static_cast<size_t>(entry)];
    inExtents.assign(reducedPerm.size(), 0);
    // Output run k is input run reducedPerm[k], so its extent goes to that input position.
    for (size_t k = 0; k < reducedPerm.size(); ++k) {
        inExtents[static_cast<size_t>(reducedPerm[k])] = outExtents[k];
    }
}

const KernelTable<Transpose::Factory>& Transpose::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX2, &createFloatCore<Transpose, TransposeLogic<TransposeAVX2FloatCore>>},
        {IsaLevel::SSE2, &createFloatCore<Transpose, TransposeLogic<TransposeSSE2FloatCore>>},
        {IsaLevel::NOSIMD, &createFloatCore<Transpose, TransposeLogic<TransposeNOSIMDCore>>},
    };
    return table;
}

// Builds a core and drops it, so the answer always agrees with what createBestCore can deliver.
bool Transpose::isSupported(const KernelContext& context, int32_t datatype) {
    return createBestCore(context, datatype) != nullptr;
}

std::shared_ptr<Transpose> Transpose::createBestCore(const KernelContext& /*context*/,
                                                     int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

// Returns an empty pointer when there is no core for the type; shapes or an order that do not fit
// raise configure's exception instead.
std::shared_ptr<Transpose> Transpose::create(KernelContext context, const Shape& outShape,
                                             const Shape& inShape, int32_t datatype,
                                             const std::vector<int32_t>& perm) {
    std::shared_ptr<Transpose> kernel = createBestCore(context, datatype);
    if (kernel) kernel->configure(std::move(context), outShape, inShape, perm);
    return kernel;
}

}  // namespace nodra::core::simd
