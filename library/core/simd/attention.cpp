#include "core/simd/attention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/base/tensor.h"
#include "core/simd/attention_kernels.h"
#include "core/simd/job.h"
#include "core/simd/sgemm_drivers.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

using util::exceptions::NodraInternalLogicError;

Attention::~Attention() = default;

namespace {

constexpr uint64_t kAttentionMaxKeyBlock = 256;
// Score tiles of at most 12288 floats (48 KiB, within the second-level cache) whose
// row count is a multiple of 6, the register tile height of the sgemm kernels: a
// query block then never ends in a partly used register tile.
constexpr uint64_t kAttentionTileFloats = 12288;
// On one thread, with the products on the sgemm (which packs the key and the value
// block on every call), score tiles of up to 32768 floats (128 KiB, within the L2):
// no thread split needs small units, and fewer query blocks pack each head's keys
// and values fewer times. It trades the tile's cache footprint against the packing;
// case: vit_block's attention in nodra_run --profile on one thread.
constexpr uint64_t kAttentionOneThreadTileFloats = 32768;
// On a pool the larger tiles too while their (item, query block) units still give
// every thread this many: the units stay enough to share out (two jobs a thread,
// see prepare), and each head's keys and values are packed as few times as on one
// thread. Case: vit_block's 12 heads of 197 queries on 4 threads, 24 units in tiles
// of 32768 floats (nodra_run --profile; bench/notes/models.md).
constexpr uint64_t kAttentionLargeTileUnitsPerThread = 4;
constexpr uint64_t kAttentionRowMultiple = 6;
constexpr uint64_t kAttentionMaxItems = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// The cores: the row operations and the sgemm family of one instruction set; a
// core with a product routine computes its tile products with it instead of the
// sgemm. The logic below reads its core at run time (one call per tile row block),
// so one instance of it serves every level.
struct AttentionCore {
    IsaLevel level;
    uint64_t lanes;
    decltype(&attention_nosimd::softmaxRows) softmaxRows;
    decltype(&attention_nosimd::streamRows) streamRows;
    decltype(&attention_nosimd::blendRows) blendRows;
    decltype(&attention_avx512::product) product;  // null: the products on the sgemm
};
constexpr AttentionCore kAttentionCoreAVX512Float = {IsaLevel::AVX512,
                                                     attention_avx512::kLanes,
                                                     &attention_avx512::softmaxRows,
                                                     &attention_avx512::streamRows,
                                                     &attention_avx512::blendRows,
                                                     &attention_avx512::product};
// AVX2 computes its products on the sgemm, whose tiles are faster than a 6 x 16 tile
// of its own (attention_bench, the encoder layer's shapes; bench/notes/models.md).
constexpr AttentionCore kAttentionCoreAVX2Float = {IsaLevel::AVX2,
                                                   attention_avx2::kLanes,
                                                   &attention_avx2::softmaxRows,
                                                   &attention_avx2::streamRows,
                                                   &attention_avx2::blendRows,
                                                   nullptr};
constexpr AttentionCore kAttentionCoreSSE2Float = {IsaLevel::SSE2,
                                                   attention_sse2::kLanes,
                                                   &attention_sse2::softmaxRows,
                                                   &attention_sse2::streamRows,
                                                   &attention_sse2::blendRows,
                                                   nullptr};
constexpr AttentionCore kAttentionCoreNOSIMDFloat = {IsaLevel::NOSIMD,
                                                     attention_nosimd::kLanes,
                                                     &attention_nosimd::softmaxRows,
                                                     &attention_nosimd::streamRows,
                                                     &attention_nosimd::blendRows,
                                                     nullptr};

uint64_t attentionRoundUp(uint64_t v, uint64_t multiple) {
    return (v + multiple - 1) / multiple * multiple;
}

// The rows x cols block at src (element (r, c) at r x rowStride + c x colStride) as
// rows of contiguous floats: src itself when its columns are contiguous (or there
// is one), with ld = rowStride; else copied into dst with rows ld apart.
const float* attentionRowsOf(const float* src, int64_t rows, int64_t cols, int64_t rowStride,
                             int64_t colStride, int64_t dstLd, float* dst, int64_t& ld) {
    if (colStride == 1 || cols == 1) {
        ld = rowStride;
        return src;
    }
    ld = dstLd;
    for (int64_t c = 0; c < cols; ++c) {
        const float* from = src + c * colStride;
        for (int64_t r = 0; r < rows; ++r) dst[r * ld + c] = from[r * rowStride];
    }
    return dst;
}

uint64_t attentionCheckedProduct(uint64_t a, uint64_t b) {
    uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) {
        throw NodraInternalLogicError("Attention: the work buffer size overflows.");
    }
    return product;
}

// One operand as the computation reads it: its logical dims, the element pitch of
// each logical leading axis (0 where it broadcasts), and how its last two logical
// axes (rows, columns) lie in the stored tensor.
struct AttentionOperand {
    const float* data = nullptr;
    std::vector<uint32_t> dims;
    std::vector<uint64_t> pitches;
    uint64_t rowStride = 0;
    uint64_t colStride = 0;
    bool sliced = false;  // read with a fixed leading index

    uint32_t rank() const { return static_cast<uint32_t>(dims.size()); }
    uint32_t rows() const { return dims[dims.size() - 2]; }
    uint32_t cols() const { return dims.back(); }
};

AttentionOperand attentionOperandOf(const core::ConstTensor& tensor,
                                    const AttentionPermutation& perm, const char* what,
                                    const AttentionLeadingIndex& leading = std::nullopt) {
    if (tensor.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError(util::concatMessage("Attention: the ", what, " is ",
                                                          util::datatypeName(tensor.getDatatype()),
                                                          ", not float32."));
    }
    const Shape& shape = tensor.getShape();
    const uint32_t rank = shape.rank();
    const uint32_t dropped = leading ? 1 : 0;
    if (rank < 2 + dropped) {
        throw NodraInternalLogicError(util::concatMessage(
            "Attention: the ", what, " has rank ", rank, ", at least ", 2 + dropped, " needed."));
    }
    std::vector<uint32_t> order(rank);
    for (uint32_t i = 0; i < rank; ++i) order[i] = i;
    if (perm) {
        std::vector<bool> seen(rank, false);
        bool valid = perm->size() == rank;
        for (size_t i = 0; valid && i < perm->size(); ++i) {
            const int32_t axis = (*perm)[i];
            valid = axis >= 0 && static_cast<uint32_t>(axis) < rank && !seen[axis];
            if (valid) {
                seen[axis] = true;
                order[i] = static_cast<uint32_t>(axis);
            }
        }
        // The stored last axis must be one of the two matrix axes: the products read
        // a matrix with unit stride along its rows or its columns.
        if (!valid || (order[rank - 1] != rank - 1 && order[rank - 2] != rank - 1)) {
            throw NodraInternalLogicError(
                util::concatMessage("Attention: the permutation of the ", what,
                                    " is not one that keeps its last axis among the last two."));
        }
    }
    AttentionOperand view;
    view.data = tensor.getDataAs<float>();
    if (leading) {
        // The fixed index's matrices start that many strides of the first logical
        // axis in; the axis itself leaves the view.
        const auto axis = static_cast<int32_t>(order[0]);
        if (*leading >= shape.dim(axis)) {
            throw NodraInternalLogicError(
                util::concatMessage("Attention: the ", what, "'s leading index ", *leading,
                                    " is past its ", shape.dim(axis), " slices."));
        }
        view.data += static_cast<uint64_t>(*leading) * shape.stride(axis);
        view.sliced = true;
    }
    view.dims.resize(rank - dropped);
    view.pitches.resize(rank - dropped);
    for (uint32_t i = dropped; i < rank; ++i) {
        const auto axis = static_cast<int32_t>(order[i]);
        view.dims[i - dropped] = shape.dim(axis);
        view.pitches[i - dropped] = shape.pitch(axis);
    }
    view.rowStride = shape.stride(static_cast<int32_t>(order[rank - 2]));
    view.colStride = shape.stride(static_cast<int32_t>(order[rank - 1]));
    return view;
}

// The leading axes of an operand must broadcast against the output's.
void attentionCheckLeading(const AttentionOperand& view, const std::vector<uint32_t>& outDims,
                           const char* what) {
    const size_t lead = view.dims.size() - 2;
    const size_t outLead = outDims.size() - 2;
    if (lead > outLead) {
        throw NodraInternalLogicError(util::concatMessage(
            "Attention: the ", what, " has more leading axes than the output."));
    }
    for (size_t i = 0; i < lead; ++i) {
        const uint32_t d = view.dims[i];
        const uint32_t o = outDims[outLead - lead + i];
        if (d != 1 && d != o) {
            throw NodraInternalLogicError(util::concatMessage("Attention: leading axis ", i,
                                                              " of the ", what, " has size ", d,
                                                              ", the output's ", o, "."));
        }
    }
}

// How the sgemm reads a matrix operand: transposed or not, with its row stride as
// stored.
struct AttentionGemmOperand {
    bool transposed;
    int32_t ld;
};

AttentionGemmOperand attentionGemmOperandOf(const AttentionOperand& view) {
    const uint64_t rows = view.rows();
    const uint64_t cols = view.cols();
    if (view.colStride == 1 || cols <= 1) {
        return {false, static_cast<int32_t>(rows <= 1 ? std::max<uint64_t>(cols, 1)
                                                      : std::max(view.rowStride, cols))};
    }
    // The stored last axis is the logical row axis (checked with the permutation).
    return {true, static_cast<int32_t>(std::max(view.colStride, rows))};
}

struct AttentionPlanKey {
    uint64_t sq = 0, sk = 0, d = 0, dv = 0, items = 0;
    bool operator==(const AttentionPlanKey& o) const {
        return sq == o.sq && sk == o.sk && d == o.d && dv == o.dv && items == o.items;
    }
};

template <typename Base>
class AttentionLogic : public Base {
public:
    explicit AttentionLogic(const AttentionCore& core) : core_(core) {}

    void configure(KernelContext context, int32_t /*datatype*/, float scale) override {
        if constexpr (std::is_same_v<Base, Attention>) {
            context_ = std::move(context);
            scale_ = scale;
        }
    }
    void setMask(const core::ConstTensor* mask) override {
        if (mask) {
            mask_ = std::make_unique<core::ConstTensor>(*mask);
        } else {
            mask_.reset();
        }
    }
    void compute(core::Tensor& output, const core::ConstTensor& query, const core::ConstTensor& key,
                 const core::ConstTensor& value) override;
    int32_t getDatatype() const override { return util::kDatatypeFloat32; }
    AttentionPlan plan() const override { return plan_; }

protected:
    KernelContext context_;
    float scale_ = 1.0f;
    AttentionPermutation queryPerm_, keyPerm_, valuePerm_, outputPerm_;
    AttentionLeadingIndex queryLeading_, keyLeading_, valueLeading_;

private:
    void prepare(const AttentionPlanKey& key);
    // The query blocks [cq0, cq1) of one (batch, head) item.
    void runItem(int32_t item, int64_t cq0, int64_t cq1, const JobRecord& record) const;
    // The core's blendRows onto output rows ldo apart (x dense, its rows dv apart).
    void blendOutput(float* outRows, int64_t ldo, const float* x, int64_t r, int64_t dv,
                     const float* rescale) const {
        if (ldo == dv) {
            core_.blendRows(outRows, x, r, dv, rescale);
            return;
        }
        for (int64_t i = 0; i < r; ++i) {
            core_.blendRows(outRows + i * ldo, x + i * dv, 1, dv, rescale + i);
        }
    }
    // Adds the mask's rows from query row `row0` and key column `col0` to the r x w
    // score tile (nothing without a mask).
    void addMaskRows(float* s, const float* mBase, int64_t row0, int64_t col0, int64_t r,
                     int64_t w) const {
        if (!mBase) return;
        for (int64_t i = 0; i < r; ++i) {
            const float* maskRow = mBase + (row0 + i) * maskRowPitch_ + col0;
            float* row = s + i * w;
            for (int64_t c = 0; c < w; ++c) row[c] += maskRow[c];
        }
    }

    std::unique_ptr<core::ConstTensor> mask_;
    const AttentionCore& core_;
    const blas::SgemmFamily* sgemm_ =
        findKernelLevel(blas::sgemmKernelTable(), core_.level)->create();
    AttentionPlanKey planned_;
    AttentionPlan plan_;
    Job jobs_;
    // Operands of the current compute.
    AttentionOperand q_, k_, v_, m_;
    bool hasMask_ = false;
    float* out_ = nullptr;
    // The logical output: its dims, the element pitch of each leading axis and the
    // row stride (dv when it is stored in the logical layout).
    AttentionOperand o_;
    std::vector<uint32_t> outLead_;
    AttentionGemmOperand qGemm_{}, kGemm_{}, vGemm_{};
    uint64_t maskRowPitch_ = 0;
};

template <typename Base>
void AttentionLogic<Base>::prepare(const AttentionPlanKey& key) {
    if (key == planned_ && jobs_.count() > 0) return;
    const uint64_t sk = key.sk;
    const uint64_t kb = std::min<uint64_t>(sk, kAttentionMaxKeyBlock);
    uint64_t p = 1;
    while (p < kb) p <<= 1;
    const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(context_);
    const int64_t threads = pool ? pool->getThreadNum() : 1;
    // The fewest blocks of at most `tileFloats / p` rows (a multiple of the row
    // multiple), of about equal rows: 128 queries in 66 + 62 rows rather than 96 + 32,
    // so that the blocks of a split over the threads take about the same time.
    const auto queryBlockOf = [&key, p](uint64_t tileFloats) {
        const uint64_t q0 = tileFloats / p / kAttentionRowMultiple * kAttentionRowMultiple;
        const uint64_t blocks = (key.sq + q0 - 1) / q0;
        return std::min(key.sq,
                        attentionRoundUp((key.sq + blocks - 1) / blocks, kAttentionRowMultiple));
    };
    uint64_t qb = queryBlockOf(kAttentionTileFloats);
    if (core_.product == nullptr) {
        const uint64_t large = queryBlockOf(kAttentionOneThreadTileFloats);
        const uint64_t largeUnits = key.items * ((key.sq + large - 1) / large);
        if (threads <= 1 ||
            largeUnits >= kAttentionLargeTileUnitsPerThread * static_cast<uint64_t>(threads)) {
            qb = large;
        }
    }
    const uint64_t queryBlocks = (key.sq + qb - 1) / qb;
    const uint64_t lanes = core_.lanes;
    uint64_t floats = attentionRoundUp(attentionCheckedProduct(qb, key.dv), lanes);
    floats += attentionRoundUp(qb * kb, lanes);
    floats += attentionRoundUp(qb, lanes);
    floats += 2 * attentionRoundUp(key.sq, lanes);
    if (core_.product != nullptr) {
        // The key block as rows of keys (D x kb) and the value block as rows of
        // values (kb x dv), for operands not stored that way.
        floats += attentionCheckedProduct(key.d, attentionRoundUp(kb, lanes));
        floats += attentionCheckedProduct(kb, attentionRoundUp(key.dv, lanes));
    }
    const uint64_t bytes = attentionCheckedProduct(floats, sizeof(float));

    // The units of the split are (item, query block) pairs, item-major: the 12
    // heads of 128 queries of an encoder layer are 24 units, which 8 threads take
    // in 3 rounds where 12 heads took 2 rounds of 96 + 32 rows. A pool gets two
    // jobs per thread, or one per unit when the units are fewer than four per
    // thread (a job of two of 24 units on 8 threads would leave the threads
    // unequal shares).
    if (key.items > kAttentionMaxItems / queryBlocks) {
        throw NodraInternalLogicError("Attention: more than 2^31-1 (item, query block) units.");
    }
    const uint64_t units = key.items * queryBlocks;
    int32_t limit = 1;
    if (pool) {
        const uint64_t perUnit = units < static_cast<uint64_t>(4 * threads) ? units : 0;
        limit = threads <= 1 ? 1
                             : static_cast<int32_t>(std::min<uint64_t>(
                                   std::max<uint64_t>(perUnit, 2 * threads), 1 << 16));
    }
    // The key is stored only after the split succeeded: a failed allocation leaves
    // the object to plan again at the next compute.
    planned_ = AttentionPlanKey{};
    jobs_.split(static_cast<int32_t>(units), limit, bytes);
    // The jobs by thread: thread t takes the t-th run of the (item, query block)
    // units, the heads whose query, key and value columns the products before
    // wrote from its caches where each projection is a product of its own (their
    // column strips go by thread too, see sgemm_drivers.cpp runTiledWith). Case:
    // minilm's and encoder_layer's attention at 4 threads (bench/notes/models.md).
    jobs_.setByThread(true);
    planned_ = key;
    plan_ = AttentionPlan{
        qb, kb, queryBlocks, (sk + kb - 1) / kb, static_cast<int32_t>(key.items), jobs_.count()};
}

template <typename Base>
void AttentionLogic<Base>::compute(core::Tensor& output, const core::ConstTensor& query,
                                   const core::ConstTensor& key, const core::ConstTensor& value) {
    const AttentionPermutation none;
    q_ = attentionOperandOf(query, queryPerm_, "query", queryLeading_);
    k_ = attentionOperandOf(key, keyPerm_, "key", keyLeading_);
    v_ = attentionOperandOf(value, valuePerm_, "value", valueLeading_);
    if (output.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Attention: the output is not float32.");
    }
    if (output.getShape().rank() < 2) {
        throw NodraInternalLogicError("Attention: the output has rank below 2.");
    }
    o_ = attentionOperandOf(output, outputPerm_, "output");
    if (o_.colStride != 1) {
        throw NodraInternalLogicError(
            "Attention: the permutation of the output moves its last axis.");
    }
    const std::vector<uint32_t>& outDims = o_.dims;
    const uint64_t sq = q_.rows(), d = q_.cols(), sk = v_.rows(), dv = v_.cols();
    if (k_.rows() != d || k_.cols() != sk) {
        throw NodraInternalLogicError(util::concatMessage("Attention: the key operand is ",
                                                          k_.rows(), " x ", k_.cols(), ", ", d,
                                                          " x ", sk, " expected."));
    }
    if (outDims[outDims.size() - 2] != sq || outDims.back() != dv) {
        throw NodraInternalLogicError(
            util::concatMessage("Attention: the output rows are ", outDims[outDims.size() - 2],
                                " x ", outDims.back(), ", ", sq, " x ", dv, " expected."));
    }
    attentionCheckLeading(q_, outDims, "query");
    attentionCheckLeading(k_, outDims, "key");
    attentionCheckLeading(v_, outDims, "value");
    hasMask_ = mask_ != nullptr;
    if (hasMask_) {
        if (mask_->getDatatype() != util::kDatatypeFloat32) {
            throw NodraInternalLogicError("Attention: the mask is not float32.");
        }
        const Shape& ms = mask_->getShape();
        Shape padded = ms.rank() < 2 ? ms.extendRank(2) : ms;
        if (padded.dim(-1) != sk || (padded.dim(-2) != 1 && padded.dim(-2) != sq)) {
            throw NodraInternalLogicError(util::concatMessage("Attention: the mask ", ms.toString(),
                                                              " does not fit scores of ", sq, " x ",
                                                              sk, "."));
        }
        m_ = attentionOperandOf(core::ConstTensor(mask_->getData(), padded, 1, mask_->getOwner()),
                                none, "mask");
        attentionCheckLeading(m_, outDims, "mask");
        maskRowPitch_ = padded.pitch(-2);
    }
    for (uint64_t size : {sq, d, sk, dv}) {
        if (size > kAttentionMaxItems) {
            throw NodraInternalLogicError("Attention: a matrix size reaches 2^31.");
        }
    }
    uint64_t items = 1;
    for (size_t i = 0; i + 2 < outDims.size(); ++i) items *= outDims[i];
    if (items > kAttentionMaxItems) {
        throw NodraInternalLogicError("Attention: more than 2^31-1 (batch, head) items.");
    }
    if (items == 0 || sq == 0 || dv == 0) return;
    out_ = output.getMutableDataAs<float>();
    if (sk == 0) {
        // No keys: the empty product, as the unfused path gives it.
        std::fill(out_, out_ + items * sq * dv, 0.0f);
        return;
    }
    qGemm_ = attentionGemmOperandOf(q_);
    kGemm_ = attentionGemmOperandOf(k_);
    vGemm_ = attentionGemmOperandOf(v_);
    outLead_.assign(outDims.begin(), outDims.end() - 2);

    prepare(AttentionPlanKey{sq, sk, d, dv, items});
    runJobs(jobs_, context_, [this](int32_t j) {
        // The job's units as runs of query blocks of one item.
        const JobRecord& record = jobs_[j];
        const auto blocks = static_cast<int64_t>(plan_.queryBlockCount);
        for (int64_t unit = record.begin; unit < record.end;) {
            const int64_t item = unit / blocks;
            const int64_t end = std::min<int64_t>(record.end, (item + 1) * blocks);
            runItem(static_cast<int32_t>(item), unit - item * blocks, end - item * blocks, record);
            unit = end;
        }
    });
}

// Element offset of an operand's matrix for the output's leading index.
uint64_t attentionMatrixOffset(const AttentionOperand& view, const std::vector<uint32_t>& index) {
    const size_t lead = view.dims.size() - 2;
    const size_t skip = index.size() - lead;
    uint64_t offset = 0;
    for (size_t i = 0; i < lead; ++i) offset += index[skip + i] * view.pitches[i];
    return offset;
}

template <typename Base>
void AttentionLogic<Base>::runItem(int32_t item, int64_t cq0, int64_t cq1,
                                   const JobRecord& record) const {
    const auto sq = static_cast<int64_t>(q_.rows());
    const auto d = static_cast<int32_t>(q_.cols());
    const auto sk = static_cast<int64_t>(v_.rows());
    const auto dv = static_cast<int64_t>(v_.cols());
    const auto qb = static_cast<int64_t>(plan_.queryBlock);
    const auto kb = static_cast<int64_t>(plan_.keyBlock);

    std::vector<uint32_t> index(outLead_.size());
    const auto indexOf = [this, &index](int64_t of) {
        uint64_t rest = static_cast<uint64_t>(of);
        for (size_t a = outLead_.size(); a-- > 0;) {
            index[a] = static_cast<uint32_t>(rest % outLead_[a]);
            rest /= outLead_[a];
        }
    };
    // The next item's query, key and value rows are requested into the second-level
    // cache over this item's query blocks, when this job runs it too and the query is
    // a slice of a stacked projection (its rows lie apart, in a tensor the product
    // before wrote past the L2).
    const auto blocks = static_cast<int64_t>(plan_.queryBlockCount);
    const float* ahead[3] = {nullptr, nullptr, nullptr};
    if (q_.sliced && (item + 1) * blocks < record.end && cq0 == 0) {
        indexOf(item + 1);
        ahead[0] = q_.data + attentionMatrixOffset(q_, index);
        ahead[1] = k_.data + attentionMatrixOffset(k_, index);
        ahead[2] = v_.data + attentionMatrixOffset(v_, index);
    }
    indexOf(item);
    const float* qBase = q_.data + attentionMatrixOffset(q_, index);
    const float* kBase = k_.data + attentionMatrixOffset(k_, index);
    const float* vBase = v_.data + attentionMatrixOffset(v_, index);
    const auto requestAhead = [&](int64_t cq) {
        if (!ahead[0] || cq >= blocks) return;
        const AttentionOperand* views[3] = {&q_, &k_, &v_};
        for (int o = 0; o < 3; ++o) {
            const AttentionOperand& view = *views[o];
            // A row of the stored layout: the logical row, or the column of a key
            // stored transposed; this query block's share of them.
            const bool byRows = view.colStride == 1;
            const auto step = static_cast<int64_t>(byRows ? view.rowStride : view.colStride);
            const auto floats = static_cast<int64_t>(byRows ? view.cols() : view.rows());
            const auto stored = static_cast<int64_t>(byRows ? view.rows() : view.cols());
            const int64_t from = cq * stored / blocks, to = (cq + 1) * stored / blocks;
            for (int64_t i = from; i < to; ++i) {
                const float* row = ahead[o] + i * step;
                for (int64_t f = 0; f < floats; f += 16) __builtin_prefetch(row + f, 0, 2);
            }
        }
    };
    const float* mBase = hasMask_ ? m_.data + attentionMatrixOffset(m_, index) : nullptr;
    float* outBase = out_ + attentionMatrixOffset(o_, index);
    const auto ldo = static_cast<int64_t>(o_.rowStride);

    const uint64_t lanes = core_.lanes;
    float* x = reinterpret_cast<float*>(record.work.get());
    float* s = x + attentionRoundUp(static_cast<uint64_t>(qb * dv), lanes);
    float* rescale = s + attentionRoundUp(static_cast<uint64_t>(qb * kb), lanes);
    float* runSum = rescale + attentionRoundUp(static_cast<uint64_t>(qb), lanes);
    float* runMax = runSum + attentionRoundUp(static_cast<uint64_t>(sq), lanes);

    const bool single = kb == sk;
    if (!single) {
        std::fill(runSum, runSum + sq, 0.0f);
        std::fill(runMax, runMax + sq, -std::numeric_limits<float>::infinity());
    }
    [[maybe_unused]] float* keyRows = runMax + attentionRoundUp(static_cast<uint64_t>(sq), lanes);
    [[maybe_unused]] float* valueRows =
        keyRows + static_cast<uint64_t>(d) * attentionRoundUp(static_cast<uint64_t>(kb), lanes);
    for (int64_t ck = 0; ck * kb < sk; ++ck) {
        const int64_t w = std::min(kb, sk - ck * kb);
        // The key and value blocks as the own products read them: rows of
        // contiguous floats, in place where the operand is stored so.
        [[maybe_unused]] const float* kRows = nullptr;
        [[maybe_unused]] const float* vRows = nullptr;
        [[maybe_unused]] int64_t ldk = 0;
        [[maybe_unused]] int64_t ldv = 0;
        if (core_.product != nullptr) {
            const float* kBlock = kBase + ck * kb * k_.colStride;
            kRows = attentionRowsOf(
                kBlock, d, w, static_cast<int64_t>(k_.rowStride),
                static_cast<int64_t>(k_.colStride),
                static_cast<int64_t>(attentionRoundUp(static_cast<uint64_t>(kb), lanes)), keyRows,
                ldk);
            const float* vBlock = vBase + ck * kb * v_.rowStride;
            vRows = attentionRowsOf(
                vBlock, w, dv, static_cast<int64_t>(v_.rowStride),
                static_cast<int64_t>(v_.colStride),
                static_cast<int64_t>(attentionRoundUp(static_cast<uint64_t>(dv), lanes)), valueRows,
                ldv);
        }
        for (int64_t cq = cq0; cq < cq1; ++cq) {
            if (ck == 0) requestAhead(cq);
            const int64_t r = std::min(qb, sq - cq * qb);
            float* outRows = outBase + cq * qb * ldo;
            if (core_.product != nullptr) {
                core_.product(qBase + cq * qb * q_.rowStride, static_cast<int64_t>(q_.rowStride),
                              static_cast<int64_t>(q_.colStride), kRows, ldk, s, w, r, w, d,
                              scale_);
                addMaskRows(s, mBase, cq * qb, ck * kb, r, w);
                if (single) {
                    core_.softmaxRows(s, r, w);
                } else {
                    core_.streamRows(s, r, w, runMax + cq * qb, runSum + cq * qb, rescale);
                }
                const bool direct = single || ck == 0;
                if (direct) {
                    core_.product(s, w, 1, vRows, ldv, outRows, ldo, r, dv, w, 1.0f);
                } else {
                    core_.product(s, w, 1, vRows, ldv, x, dv, r, dv, w, 1.0f);
                    blendOutput(outRows, ldo, x, r, dv, rescale);
                }
                continue;
            }
            blas::SgemmArgs scores{qBase + cq * qb * q_.rowStride,
                                   kBase + ck * kb * k_.colStride,
                                   s,
                                   static_cast<int32_t>(r),
                                   static_cast<int32_t>(w),
                                   d,
                                   scale_,
                                   qGemm_.ld,
                                   kGemm_.ld,
                                   0.0f,
                                   static_cast<int32_t>(w)};
            blas::sgemmRun(*sgemm_, qGemm_.transposed, kGemm_.transposed, scores, nullptr, nullptr,
                           1);
            addMaskRows(s, mBase, cq * qb, ck * kb, r, w);
            if (single) {
                core_.softmaxRows(s, r, w);
            } else {
                core_.streamRows(s, r, w, runMax + cq * qb, runSum + cq * qb, rescale);
            }
            const bool direct = single || ck == 0;
            blas::SgemmArgs values{s,
                                   vBase + ck * kb * v_.rowStride,
                                   direct ? outRows : x,
                                   static_cast<int32_t>(r),
                                   static_cast<int32_t>(dv),
                                   static_cast<int32_t>(w),
                                   1.0f,
                                   static_cast<int32_t>(w),
                                   vGemm_.ld,
                                   0.0f,
                                   static_cast<int32_t>(direct ? ldo : dv)};
            blas::sgemmRun(*sgemm_, false, vGemm_.transposed, values, nullptr, nullptr, 1);
            if (!direct) blendOutput(outRows, ldo, x, r, dv, rescale);
        }
    }
}

class TransposeAttentionLogic final : public AttentionLogic<TransposeAttention> {
public:
    using AttentionLogic<TransposeAttention>::AttentionLogic;

    void configureTransposed(KernelContext context, int32_t /*datatype*/, float scale,
                             const AttentionPermutation& queryPerm,
                             const AttentionPermutation& keyPerm,
                             const AttentionPermutation& valuePerm,
                             const AttentionPermutation& outputPerm) override {
        this->context_ = std::move(context);
        this->scale_ = scale;
        this->queryPerm_ = queryPerm;
        this->keyPerm_ = keyPerm;
        this->valuePerm_ = valuePerm;
        this->outputPerm_ = outputPerm;
    }
    void selectLeading(const AttentionLeadingIndex& query, const AttentionLeadingIndex& key,
                       const AttentionLeadingIndex& value) override {
        this->queryLeading_ = query;
        this->keyLeading_ = key;
        this->valueLeading_ = value;
    }
};

template <typename Base, typename Logic, const AttentionCore& kCore>
std::shared_ptr<Base> createAttentionCore(int32_t datatype) {
    if (datatype != util::kDatatypeFloat32) return nullptr;
    return std::make_shared<Logic>(kCore);
}

}  // namespace

const KernelTable<Attention::Factory>& Attention::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX512,
         &createAttentionCore<Attention, AttentionLogic<Attention>, kAttentionCoreAVX512Float>},
        {IsaLevel::AVX2,
         &createAttentionCore<Attention, AttentionLogic<Attention>, kAttentionCoreAVX2Float>},
        {IsaLevel::SSE2,
         &createAttentionCore<Attention, AttentionLogic<Attention>, kAttentionCoreSSE2Float>},
        {IsaLevel::NOSIMD,
         &createAttentionCore<Attention, AttentionLogic<Attention>, kAttentionCoreNOSIMDFloat>},
    };
    return table;
}

std::shared_ptr<Attention> Attention::createBestCore(const KernelContext& /*context*/,
                                                     int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Attention> Attention::create(KernelContext context, int32_t datatype, float scale) {
    std::shared_ptr<Attention> kernel = createBestCore(context, datatype);
    if (kernel) kernel->configure(std::move(context), datatype, scale);
    return kernel;
}

const KernelTable<TransposeAttention::Factory>& TransposeAttention::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX512, &createAttentionCore<TransposeAttention, TransposeAttentionLogic,
                                                kAttentionCoreAVX512Float>},
        {IsaLevel::AVX2, &createAttentionCore<TransposeAttention, TransposeAttentionLogic,
                                              kAttentionCoreAVX2Float>},
        {IsaLevel::SSE2, &createAttentionCore<TransposeAttention, TransposeAttentionLogic,
                                              kAttentionCoreSSE2Float>},
        {IsaLevel::NOSIMD, &createAttentionCore<TransposeAttention, TransposeAttentionLogic,
                                                kAttentionCoreNOSIMDFloat>},
    };
    return table;
}

std::shared_ptr<TransposeAttention> TransposeAttention::create(
    KernelContext context, int32_t datatype, float scale, const AttentionPermutation& queryPerm,
    const AttentionPermutation& keyPerm, const AttentionPermutation& valuePerm,
    const AttentionPermutation& outputPerm) {
    std::shared_ptr<TransposeAttention> kernel = createFromTable(kernelTable(), datatype);
    if (kernel) {
        kernel->configureTransposed(std::move(context), datatype, scale, queryPerm, keyPerm,
                                    valuePerm, outputPerm);
    }
    return kernel;
}

}  // namespace nodra::core::simd
