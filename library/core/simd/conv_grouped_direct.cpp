// The grouped direct convolution object (conv_grouped_direct.h): parameters, packed
// weights and bias, the plan of bands and jobs, and the cores of the four levels.
#include "core/simd/conv_grouped_direct.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_grouped_direct_forms.h"
#include "core/simd/conv_grouped_direct_kernels.h"
#include "core/simd/job.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

namespace {

using core::ConstTensor;
using core::Tensor;
using conv_common::kInt32Max;

// Each core is a stateless policy for GroupedDirectLogic: the level it reports, the block width
// that shapes the packed weights and bias, and the entry point of that level's kernels. kBlock and
// runJob must come from the same namespace, since the weights are packed with the one and read by
// the other.
struct GroupedDirectNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static constexpr int32_t kBlock = grouped_direct_nosimd::kBlock;
    static void runJob(const GroupedDirectJob& j, int32_t b, int32_t e, void* w) {
        grouped_direct_nosimd::runJob(j, b, e, w);
    }
};
struct GroupedDirectSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static constexpr int32_t kBlock = grouped_direct_sse2::kBlock;
    static void runJob(const GroupedDirectJob& j, int32_t b, int32_t e, void* w) {
        grouped_direct_sse2::runJob(j, b, e, w);
    }
};
struct GroupedDirectAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static constexpr int32_t kBlock = grouped_direct_avx2::kBlock;
    static void runJob(const GroupedDirectJob& j, int32_t b, int32_t e, void* w) {
        grouped_direct_avx2::runJob(j, b, e, w);
    }
};
struct GroupedDirectAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static constexpr int32_t kBlock = grouped_direct_avx512::kBlock;
    static void runJob(const GroupedDirectJob& j, int32_t b, int32_t e, void* w) {
        grouped_direct_avx512::runJob(j, b, e, w);
    }
};

// A band's padded copy is kept within this many floats (64 KB, in L2 beside the
// output rows it feeds): taller maps are cut into bands of fewer rows.
constexpr int64_t kBandFloats = 16384;
// With several jobs bands are halved until every thread has this many units to
// take (the units of a narrow layer are few: 13 groups on 28x28 maps).
constexpr int64_t kUnitsPerThread = 4;
// A job carries at least this many multiply-adds, an eighth of a compute task's, and
// a thread takes at most one: a group's products run well below a dense product's
// rate, so small grouped layers are still worth a job per thread. Case: conv_bench
// regnet_g8_3x3s1_7x7x440 and regnet_g8_3x3s2_14x14x440 on 4 threads.
constexpr uint64_t kGroupedMinJobWork = util::kMinTaskMultiplyAdds / 8;

// Expects init, then setWeights and optionally setBias and prepare, then any number of compute
// calls. The first compute for a pair of shapes builds the plan, and later ones with the same
// shapes, thread count and forced form reuse it. The plan, the weight layout and the jobs' scratch
// memory are members that compute changes without a lock, so one object runs one compute at a
// time.
template <typename Core, int kVersion>
class GroupedDirectLogic final : public ConvolutionImpl<GroupedDirect, kVersion> {
public:
    void init(KernelContext context, int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t pt,
              int32_t pl, int32_t group, int32_t M, int32_t Cg) override {
        const int32_t kernel[2] = {kh, kw};
        const int32_t strides[2] = {sh, sw};
        const int32_t pads[2] = {pt, pl};
        const int32_t dilations[2] = {1, 1};
        checkConvolutionGeometry(2, kernel, strides, pads, nullptr, dilations, group, M, Cg);
        // The product is widened to 64 bits before the comparison, so a huge kernel is refused
        // instead of wrapping round to a small tap count. Both checks come before the first member
        // is assigned, so a refused geometry leaves the object as it was.
        if (static_cast<int64_t>(kh) * kw > kGroupedDirectMaxTaps) {
            throw util::exceptions::NodraInvalidLayer("Convolution kernel is too large.");
        }
        context_ = std::move(context);
        kh_ = kh;
        kw_ = kw;
        sh_ = sh;
        sw_ = sw;
        pt_ = pt;
        pl_ = pl;
        groups_ = group;
        m_ = M;
        mg_ = M / group;
        cg_ = Cg;
        // Rounded up, so a group's last block may be partly filled: with kBlock = 4, 6 channels a
        // group take 2 blocks and the last 2 lanes are padding. Blocks never span two groups, as
        // each group reads other input channels.
        blocks_ = (mg_ + Core::kBlock - 1) / Core::kBlock;
        // Both layouts and the bias are sized by the old parameters and cannot be kept. Weights
        // have to be set again before compute; a bias that is not set again reaches the kernels as
        // a null pointer.
        weights_.reset();
        laneWeights_.reset();
        bias_.reset();
        addend_.detach();
        // plan() compares shapes, thread count and forced form, but not the kernel, strides or
        // pads. Without this reset a second init followed by a compute on the same shapes would
        // run with the old offsets.
        planned_ = false;
        form_ = nullptr;
    }

    // Packs [M][cg][kh][kw] into [group][block][input channel][tap][lane], so that the weights of
    // one tap for a whole block of output channels lie side by side. The new buffer is filled
    // before it replaces the old one, so a refused shape or a failed allocation keeps the previous
    // weights.
    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        const bool ok = weights.getDatatype() == util::kDatatypeFloat32 && !shape.isUnsettled() &&
                        shape.rank() == 4 && shape.dims()[0] == static_cast<uint32_t>(m_) &&
                        shape.dims()[1] == static_cast<uint32_t>(cg_) &&
                        shape.dims()[2] == static_cast<uint32_t>(kh_) &&
                        shape.dims()[3] == static_cast<uint32_t>(kw_);
        if (!ok) throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        const int64_t taps = static_cast<int64_t>(kh_) * kw_;
        const int64_t blockFloats = static_cast<int64_t>(cg_) * taps * Core::kBlock;
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(groups_) * blocks_ * blockFloats);
        const float* src = weights.getDataAs<float>();
        for (int32_t g = 0; g < groups_; ++g) {
            for (int32_t b = 0; b < blocks_; ++b) {
                float* dst = packed.get() + (static_cast<int64_t>(g) * blocks_ + b) * blockFloats;
                for (int32_t c = 0; c < cg_; ++c) {
                    for (int64_t t = 0; t < taps; ++t, dst += Core::kBlock) {
                        for (int32_t j = 0; j < Core::kBlock; ++j) {
                            // o is the output channel within the group. With kBlock = 4 and 6
                            // channels a group, block 1 takes channels 4 and 5 in lanes 0 and 1;
                            // lanes 2 and 3 get zero, where reading on would pick up the next
                            // group's weights.
                            const int32_t o = b * Core::kBlock + j;
                            dst[j] =
                                o < mg_
                                    ? src[((static_cast<int64_t>(g) * mg_ + o) * cg_ + c) * taps +
                                          t]
                                    : 0.0f;
                        }
                    }
                }
            }
        }
        weights_ = std::move(packed);
        // A lane layout made from the previous weights would otherwise still be found by compute
        // and used in place of the new ones. The plan stays valid, because it does not depend on
        // weight values.
        laneWeights_.reset();
    }

    // Only the element count is checked, so the bias may have any rank as long as it holds M
    // values. It is padded per group like the weights: with kBlock = 4 and 6 channels a group,
    // group 1 is read from index 6 and stored from index 8. Both forms are given this same layout.
    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(m_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(groups_) * blocks_ * Core::kBlock);
        const float* src = bias.getDataAs<float>();
        for (int32_t g = 0; g < groups_; ++g) {
            for (int32_t o = 0; o < blocks_ * Core::kBlock; ++o) {
                packed.get()[static_cast<int64_t>(g) * blocks_ * Core::kBlock + o] =
                    o < mg_ ? src[static_cast<int64_t>(g) * mg_ + o] : 0.0f;
            }
        }
        bias_ = std::move(packed);
    }

    bool addsAddendBeforeActivation() const override { return true; }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        if (this->posActivation) {
            throw util::exceptions::NodraUnsupportLayer(
                "GroupedDirect convolution isn't support PRelu fusion");
        }
        // Either layout counts as weights being set, since repackWeights leaves just one of the
        // two pointers filled.
        conv_common::checkComputeTensors(weights_ != nullptr || laneWeights_ != nullptr, output,
                                         input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        const bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() && outShape.rank() == 4 &&
                        inShape.rank() == 4 && outShape.dims()[0] == inShape.dims()[0] &&
                        outShape.dims()[1] == static_cast<uint32_t>(m_) &&
                        inShape.dims()[1] == static_cast<uint32_t>(groups_) * cg_;
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(
                util::concatMessage("Convolution: input ", inShape.toString(), " and output ",
                                    outShape.toString(), " do not match the parameters."));
        }
        // The plan comes before everything that follows: it fills job_ and the offset tables and
        // decides which weight layout is needed.
        plan(outShape, inShape);
        if (jobs_.count() == 0) return;

        // job_ holds what depends on the plan alone. Strides and pointers belong to this call and
        // go into a local copy, so the cached plan never keeps a pointer to a caller's tensor.
        GroupedDirectJob job = job_;
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.inChannel = static_cast<int64_t>(inShape.strides()[1]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.outChannel = static_cast<int64_t>(outShape.strides()[1]);
        job.offsets = offsets_.data();
        job.laneOffsets = laneOffsets_.data();
        job.phaseBegin = phaseBegin_.data();
        job.phaseEnd = phaseEnd_.data();
        job.input = input.getDataAs<float>();
        // The offset of the input's last value, plus one.
        job.inputFloats = 1;
        // Dense [1][16][7][7] gives 1 + 15 x 49 + 6 x 7 + 6 = 784, the element count. With gaps
        // between rows and channels, say strides 56, 8 and 1, it gives 1 + 840 + 48 + 6 = 895, so
        // the extent has to come from the strides and not from the dimensions.
        for (uint32_t d = 0; d < inShape.rank(); ++d) {
            job.inputFloats += (static_cast<int64_t>(inShape.dims()[d]) - 1) *
                               static_cast<int64_t>(inShape.strides()[d]);
        }
        job.output = output.getMutableDataAs<float>();
        // One layout of the weights is kept at a time, the one the plan's form reads.
        if (job.laneTiles && laneWeights_ == nullptr) repackWeights(true);
        // Has to run before the pointers are taken below, because repacking frees the layout it
        // reads from. Repeated computes of one form repack at most once, while shapes that
        // alternate between the forms repack at every change.
        if (!job.laneTiles && weights_ == nullptr) repackWeights(false);
        job.weights = weights_.get();
        job.laneWeights = laneWeights_.get();
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        ActivationInlineForm form{};
        // The null test comes first, so inlineForm is not called without an activation. An
        // activation with no inline form, or one of another kind, leaves the flag false and is
        // still passed on through job.normal.
        job.hardSwish = job.normal != nullptr && job.normal->inlineForm(form) &&
                        form.kind == ActivationInlineForm::Kind::HardSwish;
        if (addend_.isAttached()) {
            // Taken for this call's output shape, not stored by prepare. Without an addend the
            // job's addend fields keep the values plan() cleared them to.
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
            job.addRow = strides[2];
        }
        conv_common::ActivationRound activation(this->normalActivation.get(), nullptr);
        // begin and end are a range of units, a unit being one band of one group of one batch
        // image. Each job passes its own scratch buffer, sized in plan() for one full band, so
        // jobs do not share padded rows.
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            Core::runJob(job, record.begin, record.end, record.work.get());
        });
    }

    const char* getAlgorithmName() const override { return "GroupedDirect"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }
    const char* formName() const override { return form_ != nullptr ? form_->name : ""; }

private:
    // The weights from one layout into the other, the old one dropped: toLanes, the
    // channel_lanes form's (GroupedDirectJob::laneWeights: per group, cg x taps
    // vectors of the group's mg channels) from the packed blocks; else back.
    void repackWeights(bool toLanes) {
        // One loop nest serves both directions. A record is one tap of one input channel. The
        // block layout is [group][block][record][kBlock], the lane layout [group][record][mg].
        // With kBlock = 4 and mg = 8, channel 6 of record r in group 0 is lane 2 of block 1, at
        // (records + r) x 4 + 2 in the blocks and at r x 8 + 6 in the lanes.
        const int64_t taps = static_cast<int64_t>(kh_) * kw_;
        const int64_t records = static_cast<int64_t>(cg_) * taps;
        std::shared_ptr<float> packed;
        allocateAlignedFloats(
            packed, toLanes ? static_cast<uint64_t>(groups_) * records * mg_
                            : static_cast<uint64_t>(groups_) * blocks_ * records * Core::kBlock);
        float* blocks = toLanes ? weights_.get() : packed.get();
        float* lanes = toLanes ? packed.get() : laneWeights_.get();
        for (int32_t g = 0; g < groups_; ++g) {
            for (int32_t b = 0; b < blocks_; ++b) {
                float* block =
                    blocks + (static_cast<int64_t>(g) * blocks_ + b) * records * Core::kBlock;
                for (int64_t r = 0; r < records; ++r) {
                    float* lane = lanes + (static_cast<int64_t>(g) * records + r) * mg_ +
                                  static_cast<int64_t>(b) * Core::kBlock;
                    for (int32_t k = 0; k < Core::kBlock; ++k) {
                        // Padding lanes have no place in the lane layout, where writing them would
                        // run into the next record, so they are skipped on the way there. On the
                        // way back they are set to zero again, which restores exactly what
                        // setWeights packed.
                        const bool inside = b * Core::kBlock + k < mg_;
                        if (toLanes && inside) lane[k] = block[r * Core::kBlock + k];
                        if (!toLanes) block[r * Core::kBlock + k] = inside ? lane[k] : 0.0f;
                    }
                }
            }
        }
        (toLanes ? laneWeights_ : weights_) = std::move(packed);
        (toLanes ? weights_ : laneWeights_).reset();
    }

    void plan(const Shape& outShape, const Shape& inShape) {
        // The thread count and the forced form are looked up at every compute, as either may
        // change between calls and both influence the form and the split.
        const int32_t threads = conv_common::poolThreads(context_);
        const std::string forced = forcedKernelForm(kGroupedDirectFamily);
        if (planned_ && outShape == plannedOut_ && inShape == plannedIn_ &&
            threads == plannedThreads_ && forced == plannedForced_) {
            return;
        }
        // Cleared before the members change. If a step below throws, the next compute plans afresh
        // instead of accepting a half-built job_.
        planned_ = false;
        GroupedDirectProblem problem{};
        problem.batch = outShape.dims()[0];
        problem.outH = outShape.dims()[2];
        problem.outW = outShape.dims()[3];
        problem.groups = groups_;
        problem.mg = mg_;
        problem.cg = cg_;
        problem.kh = kh_;
        problem.kw = kw_;
        problem.sh = sh_;
        problem.sw = sw_;
        problem.positional = this->posActivation != nullptr;
        const auto* row = selectKernelForm(kGroupedDirectFamily, groupedDirectForms(), problem,
                                           Core::kLevel, threads);
        if (row == nullptr) {
            throw util::exceptions::NodraInternalLogicError("GroupedDirect: no form applies.");
        }

        GroupedDirectJob& j = job_;
        j = GroupedDirectJob{};
        j.groups = groups_;
        j.cg = cg_;
        j.mg = mg_;
        j.block = Core::kBlock;
        j.blocks = blocks_;
        j.kh = kh_;
        j.kw = kw_;
        j.sh = sh_;
        j.sw = sw_;
        j.pt = pt_;
        j.pl = pl_;
        j.hin = inShape.dims()[2];
        j.win = inShape.dims()[3];
        j.hout = problem.outH;
        j.wout = problem.outW;
        const int64_t batch = problem.batch;
        // The padded columns one output row reads. Each padded row is stored split by column
        // modulo sw, in sw phases of phaseWidth values, so that neighbouring output positions read
        // neighbouring floats even with a stride. For 112 outputs, kernel 3 and stride 2: padded =
        // 111 x 2 + 3 = 225, phaseWidth = 113, pitch = 226.
        const int64_t padded = (j.wout - 1) * sw_ + kw_;
        const int64_t phaseWidth = (padded + sw_ - 1) / sw_;
        const int64_t pitch = phaseWidth * sw_;
        // The padded input floats for a band of this many output rows. With cg = 8, 3x3 kernels,
        // stride 1 and a 56x56 output the pitch is 58: 56 rows need 8 x 58 x 58 = 26912 floats,
        // over the limit, and 28 rows need 8 x 30 x 58 = 13920. Neighbouring bands share input
        // rows when kh exceeds sh, and each copies them anew, so smaller bands cost extra copying.
        auto bandFloats = [&](int64_t rows) {
            return static_cast<int64_t>(cg_) * ((rows - 1) * sh_ + kh_) * pitch;
        };
        int64_t bandRows = j.hout;
        while (bandRows > 1 && bandFloats(bandRows) > kBandFloats) bandRows = (bandRows + 1) / 2;
        // Each of the M output channels reads only its group's cg input channels, hence m x cg and
        // no further factor for the groups.
        const uint64_t work = static_cast<uint64_t>(batch) * m_ * cg_ * kh_ * kw_ *
                              static_cast<uint64_t>(j.hout) * static_cast<uint64_t>(j.wout);
        const int64_t maxJobs = conv_common::runsAlone(work, kGroupedMinJobWork)
                                    ? 1
                                    : util::tasksForWork(threads, work, kGroupedMinJobWork);
        const bool alone = maxJobs <= 1;
        // Batch images times groups times bands, the bands rounded up. For 13 groups on one 28-row
        // image and 4 threads the target is 16 units: one band gives 13, so the bands are halved
        // to 14 rows, which gives 26. A single job skips this, as it would gain nothing from
        // smaller bands.
        auto units = [&](int64_t rows) { return batch * groups_ * ((j.hout + rows - 1) / rows); };
        while (!alone && bandRows > 1 && units(bandRows) < kUnitsPerThread * threads) {
            bandRows = (bandRows + 1) / 2;
        }
        const int64_t floats = bandFloats(bandRows) + kGroupedDirectSlack;
        // Guards the narrowing casts below. The bound on floats also covers the lane offsets,
        // since c x channelFloats + offset stays inside the cg padded channels.
        if (units(bandRows) > kInt32Max || bandRows * j.wout > kInt32Max ||
            static_cast<int64_t>(kh_) * pitch > kInt32Max || floats > kInt32Max) {
            throw util::exceptions::NodraInvalidLayer("Convolution output is too large.");
        }
        j.bandRows = static_cast<int32_t>(bandRows);
        // The last band may be shorter: 7 rows in bands of 4 make bands of 4 and 3. bandInRows and
        // the scratch size are those of a full band.
        j.bands = static_cast<int32_t>((j.hout + bandRows - 1) / bandRows);
        j.bandInRows = static_cast<int32_t>((bandRows - 1) * sh_ + kh_);
        j.phaseWidth = static_cast<int32_t>(phaseWidth);
        j.channelFloats = static_cast<int64_t>(j.bandInRows) * pitch;
        offsets_.clear();
        // The order, rows then columns, must match the tap index t of setWeights, because offsets
        // and weights are paired by position. With phaseWidth = 113, stride 2 and ky = 0, taps kx
        // = 0, 1, 2 lie at 0, 113 and 1. Adding output position 5 to tap 1 gives phase 1, index 5,
        // which is padded column 5 x 2 + 1 = 11.
        for (int32_t ky = 0; ky < kh_; ++ky) {
            for (int32_t kx = 0; kx < kw_; ++kx) {
                offsets_.push_back(
                    static_cast<int32_t>(ky * pitch + (kx % sw_) * phaseWidth + kx / sw_));
            }
        }
        // Phase q's index h reads input column h x sw + q - pl.
        phaseBegin_.assign(static_cast<size_t>(sw_), 0);
        phaseEnd_.assign(static_cast<size_t>(sw_), 0);
        // Finds for each phase the indices whose column lies inside the input; those outside are
        // padding. With win = 224, pl = 1, sw = 2 and phaseWidth = 113, phase 0 gets [1, 113),
        // columns 1 to 223, and phase 1 gets [0, 112), columns 0 to 222.
        for (int32_t q = 0; q < sw_; ++q) {
            const int64_t begin = std::min<int64_t>((pl_ - q + sw_ - 1) / sw_, phaseWidth);
            const int64_t last = j.win - 1 + pl_ - q;
            // Integer division rounds towards zero, so a negative last needs its own case: -1 / 2
            // + 1 would give 1 and admit a column past the input.
            const int64_t end = std::min<int64_t>(last < 0 ? 0 : last / sw_ + 1, phaseWidth);
            phaseBegin_[q] = static_cast<int32_t>(begin);
            // A phase with no input column becomes an empty range with begin equal to end, never
            // one of negative length.
            phaseEnd_[q] = static_cast<int32_t>(std::max(begin, end));
        }
        j.laneTiles = row->plan == GroupedDirectForm::ChannelLanes;
        laneOffsets_.clear();
        // Filled for the lane form only, one entry per input channel and tap, in the record order
        // of laneWeights_.
        for (int32_t c = 0; j.laneTiles && c < cg_; ++c) {
            for (const int32_t offset : offsets_) {
                laneOffsets_.push_back(static_cast<int32_t>(c * j.channelFloats + offset));
            }
        }
        // The last argument is the scratch size of one job in bytes, slack included.
        jobs_.split(static_cast<int32_t>(units(bandRows)), static_cast<int32_t>(maxJobs),
                    static_cast<uint64_t>(floats) * sizeof(float));
        form_ = row;
        plannedOut_ = outShape;
        plannedIn_ = inShape;
        plannedThreads_ = threads;
        plannedForced_ = forced;
        // Set last, once the steps that can throw are done and the key above is stored.
        planned_ = true;
        ++planCount_;
    }

    KernelContext context_;
    int32_t kh_ = 1, kw_ = 1, sh_ = 1, sw_ = 1, pt_ = 0, pl_ = 0;
    int32_t groups_ = 1, m_ = 1, mg_ = 1, cg_ = 1, blocks_ = 1;
    std::shared_ptr<float> weights_;
    // The channel_lanes form's layout of weights_, made at its first compute (either
    // one is kept: repackWeights).
    std::shared_ptr<float> laneWeights_;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    // The planned* members and job_ describe a usable plan only while this is true.
    bool planned_ = false;
    Shape plannedOut_, plannedIn_;
    int32_t plannedThreads_ = 0;
    std::string plannedForced_;
    // Points at a row of the forms table and is not owned; null until the first plan after init.
    const KernelForm<GroupedDirectProblem, GroupedDirectForm, GroupedDirectForm>* form_ = nullptr;
    GroupedDirectJob job_{};
    // plan() may reallocate these, so compute takes their data pointers after planning and job_
    // does not hold them.
    std::vector<int32_t> offsets_, laneOffsets_, phaseBegin_, phaseEnd_;
    uint64_t planCount_ = 0;
    Job jobs_;
};

}  // namespace

// Looks at the kernel, the dilations and the data type only. Strides, pads and group counts are
// left to the checks in init.
bool GroupedDirect::isSupported(KernelContext context, int32_t datatype, int32_t kh, int32_t kw,
                                int32_t dh, int32_t dw) {
    if (dh != 1 || dw != 1 || kh < 1 || kw < 1 ||
        static_cast<int64_t>(kh) * kw > kGroupedDirectMaxTaps) {
        return false;
    }
    return isConvolutionTypeSupported(std::move(context), datatype);
}

const KernelTable<GroupedDirect::Factory>& GroupedDirect::kernelTable() {
    // A function-local static: built once, on the first call, even when several threads arrive
    // together, and valid for the rest of the program.
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<GroupedDirect, GroupedDirectLogic,
                                       GroupedDirectAVX512FloatCore, GroupedDirectAVX2FloatCore,
                                       GroupedDirectSSE2FloatCore, GroupedDirectNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<GroupedDirect> GroupedDirect::createBestCore(KernelContext context,
                                                             int32_t datatype) {
    // The context plays no part in the choice, so this copy is released at once. The object
    // returned may be null and still needs init.
    context.reset();
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> GroupedDirect::create(KernelContext context, int32_t datatype,
                                                   int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                                   int32_t pt, int32_t pl, int32_t group, int32_t M,
                                                   int32_t Cg) {
    // The context is passed by copy here because init takes it over on the next line. A null
    // object, when no core serves the data type, is returned as it is; a geometry init refuses
    // leaves as an exception.
    std::shared_ptr<GroupedDirect> object = createBestCore(context, datatype);
    if (object) object->init(std::move(context), kh, kw, sh, sw, pt, pl, group, M, Cg);
    return object;
}

}  // namespace nodra::core::simd
