#include "core/simd/conv_im2col.h"
#include "core/simd/conv_family_common.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/kernel_context.h"
#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/compute_scratch.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_im2col_kernels.h"
#include "core/simd/conv_im2col_pack.h"
#include "core/simd/conv_im2col_plan.h"
#include "core/simd/conv_pointwise.h"
#include "core/simd/job.h"
#include "core/simd/kernel_forms.h"
#include "core/simd/sgemm_drivers.h"
#include "core/simd/sgemm_kernels.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

bool isIm2ColSupported(KernelContext context, int32_t datatype, int32_t /*group*/) {
    return isConvolutionTypeSupported(std::move(context), datatype);
}

namespace {

using core::ConstTensor;
using core::Tensor;

using conv_common::kInt32Max;
using namespace im2col_pack;

// The cores: the level, the sgemm (the two-dimensional form hands its products to
// the AVX2 and AVX-512 ones) and the job bodies of one instruction set. The logic
// below reads its core at run time (one call per job), so one instance of it serves
// every level.
struct Im2ColCore {
    IsaLevel level;
    const blas::SgemmKernels* sgemm;
    void (*runJob2D)(const Im2Col2DJob& job, int32_t begin, int32_t end, void* work);
    void (*runJobND)(const Im2ColNDJob& job, int32_t begin, int32_t end, void* work);
};
constexpr Im2ColCore kIm2ColNOSIMDFloatCore = {IsaLevel::NOSIMD, nullptr, &im2col_nosimd::runJob2D,
                                               &im2col_nosimd::runJobND};
constexpr Im2ColCore kIm2ColSSE2FloatCore = {IsaLevel::SSE2, nullptr, &im2col_sse2::runJob2D,
                                             &im2col_sse2::runJobND};
constexpr Im2ColCore kIm2ColAVX2FloatCore = {IsaLevel::AVX2, &blas::sgemm_avx2::kKernels,
                                             &im2col_avx2::runJob2D, &im2col_avx2::runJobND};
constexpr Im2ColCore kIm2ColAVX512FloatCore = {IsaLevel::AVX512, &blas::sgemm_avx512::kKernels,
                                               &im2col_avx512::runJob2D, &im2col_avx512::runJobND};

// The least multiply-adds of a job of the N-dimensional form, a quarter of a
// compute task's: its blocks of 8 positions multiply at a third to a half of the
// sgemm-based forms' rate (bench/notes/conv_im2col.md: N-D job work).
constexpr uint64_t kNDMinJobWork = util::kMinTaskMultiplyAdds / 4;

using conv_common::ActivationRound;

// ---- two dimensions -------------------------------------------------------------

template <int kVersion>
class Im2Col2DLogic final : public ConvolutionImpl<Im2Col2D, kVersion> {
public:
    explicit Im2Col2DLogic(const Im2ColCore& core) : core_(core) {}

    void init(KernelContext context, int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t pt,
              int32_t pl, int32_t dh, int32_t dw, int32_t group, int32_t M,
              int32_t Cg) override {
        const int32_t kernel[2] = {kh, kw};
        const int32_t strides[2] = {sh, sw};
        const int32_t pads[2] = {pt, pl};
        const int32_t dilations[2] = {dh, dw};
        checkConvolutionGeometry(2, kernel, strides, pads, nullptr, dilations, group, M, Cg);
        const int32_t mg = M / group;
        const int64_t k = boundedProduct(Cg, kernel, 2, kInt32Max);
        checkBlockSize(k, mg);

        context_ = std::move(context);
        kh_ = kh;
        kw_ = kw;
        sh_ = sh;
        sw_ = sw;
        pt_ = pt;
        pl_ = pl;
        dh_ = dh;
        dw_ = dw;
        groups_ = group;
        cg_ = Cg;
        sizes_.mg = mg;
        sizes_.mp = static_cast<int32_t>((static_cast<int64_t>(mg) + 3) / 4 * 4);
        sizes_.k = static_cast<int32_t>(k);
        weights_.reset();
        bias_.reset();
        addend_.detach();
        planned_ = false;
        pointwise_.reset();
        pointwiseAddend_ = false;
        if (core_.level == IsaLevel::AVX2 && kh == 1 && kw == 1 && group == 1) {
            // A 1x1 kernel reads one input pixel per output: gathered once into dense
            // planes of the output's grid (strides and pads applied), its products are
            // a pointwise layer's, which the pointwise convolution splits and runs as
            // it runs those (the compact_pointwise form).
            const KernelLevel<PointwiseND::Factory>* row =
                findKernelLevel(PointwiseND::kernelTable(), core_.level);
            if (row != nullptr) pointwise_ = row->create(util::kDatatypeFloat32);
            if (pointwise_) pointwise_->init(context_, 2, M, Cg);
        }
    }

    void setWeights(const ConstTensor& weights) override {
        if (pointwise_) pointwise_->setWeights(weights);
        flipWeights_.reset();
        directWeights_.reset();
        packedA_.reset();
        weights_ =
            packWeights(weights,
                        {static_cast<uint32_t>(groups_ * sizes_.mg), static_cast<uint32_t>(cg_),
                         static_cast<uint32_t>(kh_), static_cast<uint32_t>(kw_)},
                        groups_, sizes_, core_.sgemm != nullptr);
    }

    void setBias(const ConstTensor& bias) override {
        bias_ = packBias(bias, groups_, sizes_);
        if (pointwise_) pointwise_->setBias(bias);
    }

    void setActivation(std::shared_ptr<Activation> activation) override {
        ConvolutionImpl<Im2Col2D, kVersion>::setActivation(activation);
        if (pointwise_) pointwise_->setActivation(std::move(activation));
    }

    void clearActivation() override {
        ConvolutionImpl<Im2Col2D, kVersion>::clearActivation();
        if (pointwise_) pointwise_->clearActivation();
    }

    // The pointwise products split by it (PointwiseND's plan).
    void setOutputToGroups(bool toGroups) override {
        if (pointwise_) pointwise_->setOutputToGroups(toGroups);
    }

    bool addsAddendBeforeActivation() const override { return true; }

    // With the pointwise products, an addend it refuses (one broadcast along a
    // spatial axis) keeps this form's own products.
    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        const bool taken = addend_.attach(addend, outputShape);
        if (pointwise_) {
            const bool pointwiseTaken = pointwise_->prepare(addend, outputShape);
            if (pointwiseTaken != pointwiseAddend_) planned_ = false;
            pointwiseAddend_ = pointwiseTaken;
        }
        return taken;
    }

    // Own tiles: a unit adds the addend of its channels and positions to its stage
    // and then stores them. On the sgemm: chunks not flipped (the flipped ones store
    // plain sums before the addend) outside the direct form and the phase form (it
    // copies a chunk's sums into the output before its epilogue adds the addend),
    // with one K block (each element stored once, through the epilogue, which reads
    // its addend first); a job's addend is its own output block.
    bool mayWriteOverAddend(const Shape& outputShape, const Shape& inputShape) override {
        plan(outputShape, inputShape);
        // The gather reads only the input.
        if (compactFloats_ != 0) {
            return pointwise_->mayWriteOverAddend(outputShape, compactShape_);
        }
        if (core_.sgemm == nullptr) return true;
        return plan_.flipMax == 0 && plan_.flipPanels == 0 && !plan_.direct &&
               plan_.phaseWidth == 0 && sizes_.k <= core_.sgemm->blockK;
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        if (!weights_) {
            throw util::exceptions::NodraInternalLogicError("Convolution: the weights are not set.");
        }
        checkComputeTypes(output, input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        plan(outShape, inShape);

        Im2Col2DJob job = jobGeometry();
        job.hin = inShape.dims()[2];
        job.win = inShape.dims()[3];
        job.hout = outShape.dims()[2];
        job.wout = outShape.dims()[3];
        job.blocks = (job.wout + 7) / 8;
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.inChannel = static_cast<int64_t>(inShape.strides()[1]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.outChannel = static_cast<int64_t>(outShape.strides()[1]);
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        job.positional = this->posActivation.get();
        // The compact planes and the gathered columns live for this compute only, or
        // (several threads) in the layer's own areas.
        const ComputeScratch scratch(
            {ownCompact_ ? 0 : compactFloats_, ownColumns_ ? 0 : columnFloats_});
        float* const compact = ownCompact_ ? ownCompact_.get() : scratch.area(0);
        if (compactFloats_ != 0) {
            job.compact = compact;
            job.schedule = Im2Col2DSchedule::kCompact;
            runRound(compactJobs_, job);
            pointwise_->compute(
                output, ConstTensor(compact, compactShape_, util::kDatatypeFloat32, context_));
            return;
        }
        if (addend_.isAttached()) {
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
            job.addRow = strides[2];
        }
        job.sgemm = core_.sgemm;
        job.sgemmTile = plan_.sgemmTile;
        job.chunk = plan_.chunk;
        job.packedA = packedA_.get();
        job.packedAGroupFloats = packedAGroupFloats_;
        job.packedColumns = plan_.packedColumns;
        job.smallK = plan_.smallK;
        job.smallKRows = plan_.smallKRows;
        if (plan_.packedColumns) {
            job.packedABlockFloats = blas::sgemmPackedABlockFloats(*core_.sgemm, sizes_.mg);
        }
        job.flipMax = plan_.flipMax;
        job.inPlaceColumns = plan_.inPlaceColumns;
        job.flipPitch = plan_.flipPitch;
        job.sgemmFlipTile = plan_.sgemmFlipTile;
        job.flipWeights = flipWeights_.get();
        job.flipGroupFloats = flipGroupFloats_;
        job.flipSlabs = flipSlabCuts_.empty() ? 0 : static_cast<int32_t>(flipSlabCuts_.size()) - 1;
        job.flipSlabCuts = flipSlabCuts_.data();
        job.flipSlabOffsets = flipSlabOffsets_.data();
        job.flipPanels = plan_.flipPanels;
        job.flipPanelCols = plan_.flipPanelCols;
        job.rowPanels = plan_.rowPanels;
        job.rowParts = plan_.rowParts;
        Im2Col2DSchedule schedule = plan_.schedule;
        if (plan_.direct) {
            // A positional activation keeps the direct form's split on the plain chunks.
            if (this->posActivation) {
                schedule = Im2Col2DSchedule::kPlain;
            } else {
                if (!directWeights_) packDirectWeights();
                job.directWeights = directWeights_.get();
                job.directRows = plan_.directRows;
                job.directHalf = plan_.directHalf;
            }
        }

        ActivationRound activation(this->normalActivation.get(), this->posActivation.get());
        if (phases_) {
            job.schedule = Im2Col2DSchedule::kPhaseBuild;
            job.requestWrites = phaseBuildJobs_.count() > 1;
            runRound(phaseBuildJobs_, job);
        }
        if (columnFloats_ != 0) {
            job.columns = ownColumns_ ? ownColumns_.get() : scratch.area(1);
            job.schedule = plan_.gatherByPlanes ? Im2Col2DSchedule::kGatherPlanes
                                                : Im2Col2DSchedule::kGatherPositions;
            job.requestWrites = gatherJobs_.count() > 1;
            runRound(gatherJobs_, job);
        }
        job.schedule = schedule;
        job.requestWrites = false;
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            core_.runJob2D(job, unitStart(record.begin), unitStart(record.end), jobs_.work(i));
        });
    }

    const char* getAlgorithmName() const override { return "Im2Col2D"; }
    IsaLevel getIsaLevel() const override { return core_.level; }
    uint64_t getPlanCount() const override { return planCount_; }

    const char* formName() const override { return form_ != nullptr ? form_->name : ""; }

    bool formApplies(const std::string& form, const Shape& outputShape,
                     const Shape& inputShape) const override {
        const auto* row = findKernelForm(im2col2DForms(), form);
        return row != nullptr && row->applies(problemFor(outputShape, inputShape), core_.level,
                                              conv_common::poolThreads(context_));
    }

    // The least multiply-adds of a job (util::kMinTaskMultiplyAdds unless set) and
    // the most jobs a thread takes (4 unless set); a new value plans again.
    void setMinJobWork(uint64_t work, int32_t perThread = 4) {
        if (work != minJobWork_ || perThread != jobsPerThread_) planned_ = false;
        minJobWork_ = work;
        jobsPerThread_ = perThread;
    }

    // Whether narrow planes may take the flipped products (the default); a change
    // plans again.
    void setFlipNarrow(bool flip) {
        if (flip != flipNarrow_) planned_ = false;
        flipNarrow_ = flip;
    }

    // The weights as set (mg x k a group) on a core with an sgemm, else null.
    const float* rowMajorWeights() const {
        return core_.sgemm != nullptr ? weights_.get() : nullptr;
    }

private:
    // Runs one preparing step (a gather or a phase build) over its jobs; such steps
    // write only the convolution's own buffers, so their jobs need no work buffer.
    void runRound(const Job& jobs, const Im2Col2DJob& job) {
        const auto run = core_.runJob2D;
        runJobs(jobs, context_,
                [run, &jobs, &job](int32_t i) { run(job, jobs[i].begin, jobs[i].end, nullptr); });
    }

    // The first unit of job range bound i: i itself, or where the direct form's
    // jobs count batches (directBatches a plane), the first unit of batch i.
    int32_t unitStart(int32_t i) const {
        if (plan_.directBatches == 0) return i;
        const int64_t plane = i / plan_.directBatches;
        const int64_t within =
            static_cast<int64_t>(i % plan_.directBatches) * plan_.directBatchUnits;
        return static_cast<int32_t>(plane * plan_.directPlaneUnits +
                                    std::min<int64_t>(within, plan_.directPlaneUnits));
    }

    // Each group's row-major weights (mg x k) as the sgemm's packed op(B) = W_g^T,
    // one pack per slab of channels [cuts[s], cuts[s + 1]) (Im2Col2DJob::flipSlabs),
    // packed again only when the cuts change.
    void packFlipWeights(std::vector<int32_t> cuts) {
        if (flipWeights_ && cuts == flipSlabCuts_) return;
        const blas::SgemmKernels& kernels = *core_.sgemm;
        std::vector<int64_t> offsets(cuts.size(), 0);
        for (size_t s = 0; s + 1 < cuts.size(); ++s) {
            offsets[s + 1] = offsets[s] + static_cast<int64_t>(kernels.packedBFloats(
                                              cuts[s + 1] - cuts[s], sizes_.k));
        }
        flipGroupFloats_ = offsets.back();
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(flipGroupFloats_) * groups_);
        for (int32_t g = 0; g < groups_; ++g) {
            for (size_t s = 0; s + 1 < cuts.size(); ++s) {
                kernels.packBTransposedAll(
                    packed.get() + g * flipGroupFloats_ + offsets[s],
                    weights_.get() + (static_cast<int64_t>(g) * sizes_.mg + cuts[s]) * sizes_.k,
                    cuts[s + 1] - cuts[s], sizes_.k, sizes_.k);
            }
        }
        flipWeights_ = std::move(packed);
        flipSlabCuts_ = std::move(cuts);
        flipSlabOffsets_ = std::move(offsets);
    }

    // The slabs of the flipped weights: the whole group, or with flipped panels on
    // several jobs, cut where a job's run of panels starts, so that each job streams
    // its channels' weights as one run of memory (in the pack of the whole group a
    // job's panels of a K block lie between the other jobs').
    std::vector<int32_t> flipSlabCutsFor() const {
        std::vector<int32_t> cuts = {0, sizes_.mg};
        if (plan_.flipPanels > 0) {
            for (int32_t i = 0; i < jobs_.count(); ++i) {
                const int64_t channel =
                    static_cast<int64_t>(jobs_[i].begin % plan_.flipPanels) * plan_.flipPanelCols;
                if (channel < sizes_.mg) cuts.push_back(static_cast<int32_t>(channel));
            }
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        return cuts;
    }

    // Each group's row-major weights (mg x k) as the sgemm's pre-packed A
    // (Im2Col2DJob::packedA), where the sgemm has it for the planned tile.
    void packWeightsAsA() {
        if (!blas::sgemmPacksA(*core_.sgemm, plan_.sgemmTile)) {
            packedA_.reset();
            return;
        }
        if (packedA_) return;
        packedA_ = blas::sgemmPackABlocks(*core_.sgemm, weights_.get(), groups_ * sizes_.mg,
                                          sizes_.mg, sizes_.k, &packedAGroupFloats_);
    }

    // Each group's row-major weights (mg x k) as the direct form's blocks of
    // kIm2ColDirectRows channels (Im2Col2DJob::directWeights).
    void packDirectWeights() {
        const int64_t k = sizes_.k;
        const int64_t count = static_cast<int64_t>(groups_) * sizes_.mg * k;
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(count));
        const float* src = weights_.get();
        float* dst = packed.get();
        constexpr int32_t R = kIm2ColDirectRows;
        for (int64_t gb = 0; gb < count / (R * k); ++gb) {
            for (int64_t kk = 0; kk < k; ++kk) {
                for (int32_t j = 0; j < R; ++j)
                    dst[(gb * k + kk) * R + j] = src[(gb * R + j) * k + kk];
            }
        }
        directWeights_ = std::move(packed);
    }

    // What the planners weigh for these shapes.
    Im2Col2DProblem problemFor(const Shape& outShape, const Shape& inShape) const {
        Im2Col2DProblem p{};
        p.kh = kh_;
        p.kw = kw_;
        p.sh = sh_;
        p.sw = sw_;
        p.pt = pt_;
        p.pl = pl_;
        p.dh = dh_;
        p.dw = dw_;
        p.groups = groups_;
        p.cg = cg_;
        p.mg = sizes_.mg;
        p.k = sizes_.k;
        p.batch = outShape.dims()[0];
        p.hin = inShape.dims()[2];
        p.win = inShape.dims()[3];
        p.hout = outShape.dims()[2];
        p.wout = outShape.dims()[3];
        p.minJobWork = minJobWork_;
        p.jobsPerThread = jobsPerThread_;
        p.flipNarrow = flipNarrow_;
        p.pointwise = pointwise_ != nullptr;
        p.pointwiseRefusesAddend = addend_.isAttached() && !pointwiseAddend_;
        return p;
    }

    // A job's kernel geometry and planned sizes (the tensors and the other plans
    // are filled in per compute).
    Im2Col2DJob jobGeometry() const {
        Im2Col2DJob job = im2colJobGeometry(problem_);
        job.mp = sizes_.mp;
        job.phaseWidth = plan_.phaseWidth;
        job.phasePanel = plan_.phasePanel;
        job.phaseChunk = plan_.phaseChunk;
        job.phaseRows = plan_.phaseRows;
        job.phaseShiftY = plan_.phaseShiftY;
        job.phasePitch = plan_.phasePitch;
        job.phases = phases_.get();
        job.phaseImageFloats = plan_.phaseImageFloats;
        job.phaseParts = plan_.phaseParts;
        job.phasePieces = plan_.phasePieces;
        job.phasePieceRows = plan_.phasePieceRows;
        job.phaseByRows = plan_.phaseByRows;
        return job;
    }

    // Plans the first form of im2col2DForms() that applies (or the forced one) and
    // sizes the buffers and job splits its plan names; kept until the shapes change.
    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) {
            return;
        }
        planned_ = false;
        checkTensorShapes(outShape, inShape, 4, static_cast<int64_t>(groups_) * cg_,
                          static_cast<int64_t>(groups_) * sizes_.mg);
        // Extents are below 2^31, so each partial product stays below 2^63.
        int64_t units = static_cast<int64_t>(outShape.dims()[0]) * groups_;
        units = units > kInt32Max ? units : units * outShape.dims()[2];
        units = units > kInt32Max ? units : units * ((outShape.dims()[3] + 7) / 8);
        // The sgemm takes the output plane's pitch as a 32-bit stride.
        const uint64_t plane = static_cast<uint64_t>(outShape.dims()[2]) * outShape.dims()[3];
        if (units > kInt32Max || (core_.sgemm != nullptr && plane > kInt32Max)) {
            refuseLayer("Convolution output is too large.");
        }
        const int32_t threads = conv_common::poolThreads(context_);
        problem_ = problemFor(outShape, inShape);
        form_ = selectKernelForm(kIm2Col2DFamily, im2col2DForms(), problem_, core_.level, threads);
        if (form_ == nullptr || !form_->plan(problem_, core_.level, threads, plan_)) {
            throw util::exceptions::NodraInternalLogicError("Convolution: no im2col form applies.");
        }
        compactFloats_ = 0;
        compactJobs_.split(0, 0, 0);
        phases_.reset();
        phaseBuildJobs_.split(0, 0, 0);
        columnFloats_ = 0;
        gatherJobs_.split(0, 0, 0);
        // On several threads the compact planes and the shared columns are the layer's
        // own, for the reason the shared Winograd schedule keeps its V area. Case:
        // ResNet-50's stride-2 layers on 8 threads (nodra_run --profile).
        ownCompact_.reset();
        ownColumns_.reset();
        if (plan_.schedule == Im2Col2DSchedule::kCompact) {
            compactShape_ = Shape(outShape.dims()[0], static_cast<uint32_t>(cg_),
                                  outShape.dims()[2], outShape.dims()[3]);
            compactFloats_ = static_cast<uint64_t>(plan_.units) * plane;
            compactJobs_.split(static_cast<int32_t>(plan_.units), plan_.compactJobs, 0);
            compactJobs_.setByThread(true);
            if (threads > 1) allocateAlignedFloats(ownCompact_, compactFloats_);
            finishPlan(outShape, inShape);
            return;
        }
        if (plan_.packsWeightsAsA) packWeightsAsA();
        const int64_t images = static_cast<int64_t>(outShape.dims()[0]) * groups_;
        if (plan_.sharedPhases) {
            allocateAlignedFloats(phases_, plan_.phaseFloats);
            const uint64_t planes = static_cast<uint64_t>(images * plan_.phaseImageFloats);
            std::memset(phases_.get() + planes, 0,
                        static_cast<size_t>(plan_.phaseFloats - planes) * sizeof(float));
        }
        jobs_.split(static_cast<int32_t>(plan_.units), plan_.maxJobs, plan_.workBytes,
                    JobWork::Leased);
        if (phases_) {
            // The shared planes' build, a round of its own split by input channels:
            // each job reads its channels' input rows as long runs.
            phaseBuildJobs_.split(static_cast<int32_t>(images * cg_), jobs_.count(), 0);
        }
        jobs_.setByThread(plan_.byThread);
        if (plan_.flipMax > 0) packFlipWeights(flipSlabCutsFor());
        if (plan_.sharedColumns) {
            // All jobs read one set of columns, so it is gathered once, before the
            // products, one job per thread (by positions or by input planes). Both
            // unit counts stay within the columns' floats, bounded below 2^31 by the plan.
            columnFloats_ = static_cast<uint64_t>(images) * plane *
                            static_cast<uint64_t>(im2colFlipColumnPitch(sizes_.k));
            gatherJobs_.split(
                static_cast<int32_t>(images *
                                     (plan_.gatherByPlanes ? cg_ : static_cast<int64_t>(plane))),
                std::min(jobs_.count(), threads), 0);
            gatherJobs_.setByThread(plan_.gatherByPlanes);
            if (threads > 1) allocateAlignedFloats(ownColumns_, columnFloats_);
        }
        finishPlan(outShape, inShape);
    }

    void finishPlan(const Shape& outShape, const Shape& inShape) {
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        ++planCount_;
    }

    const Im2ColCore& core_;
    KernelContext context_;
    int32_t kh_ = 0, kw_ = 0, sh_ = 0, sw_ = 0, pt_ = 0, pl_ = 0, dh_ = 0, dw_ = 0;
    int32_t groups_ = 0, cg_ = 0;
    uint64_t minJobWork_ = util::kMinTaskMultiplyAdds;
    int32_t jobsPerThread_ = 4;
    bool flipNarrow_ = true;
    // The form planned, its problem and its plan.
    const Im2Col2DFormTable::value_type* form_ = nullptr;
    Im2Col2DProblem problem_{};
    Im2Col2DPlan plan_;
    // The shared phase planes and the jobs that build them.
    std::shared_ptr<float> phases_;
    Job phaseBuildJobs_;
    std::shared_ptr<float> directWeights_;
    // The floats of the columns flipped panels share (0: none; leased by each
    // compute) and the jobs that gather them.
    uint64_t columnFloats_ = 0;
    Job gatherJobs_;
    // 1x1 kernels on the pointwise convolution (see init()): the object (empty
    // where not taken) and whether it took the addend attached; the floats of the
    // planned compact planes (0 when not planned so; leased by each compute), their
    // shape and the jobs that gather them.
    std::shared_ptr<PointwiseND> pointwise_;
    bool pointwiseAddend_ = false;
    uint64_t compactFloats_ = 0;
    std::shared_ptr<float> ownCompact_;  // the compact planes on several threads
    std::shared_ptr<float> ownColumns_;  // the shared columns on several threads
    Shape compactShape_;
    Job compactJobs_;
    // The weights as the sgemm's pre-packed A, packed at the first plan with chunks
    // not flipped (empty where the sgemm has none for the tile).
    std::shared_ptr<float> packedA_;
    int64_t packedAGroupFloats_ = 0;
    // The weights for flipped chunks, packed at the first plan that flips.
    std::shared_ptr<float> flipWeights_;
    int64_t flipGroupFloats_ = 0;
    // Their slabs' channel cuts (0, ..., mg) and float offsets within a group.
    std::vector<int32_t> flipSlabCuts_;
    std::vector<int64_t> flipSlabOffsets_;
    PackedSizes sizes_;
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    Shape outShape_;
    Shape inShape_;
    bool planned_ = false;
    uint64_t planCount_ = 0;
    Job jobs_;
};

// ---- N dimensions ---------------------------------------------------------------

template <int kVersion>
class Im2ColNDLogic final : public ConvolutionImpl<Im2ColND, kVersion> {
public:
    explicit Im2ColNDLogic(const Im2ColCore& core) : core_(core) {}

    void init(KernelContext context, int32_t r, const int32_t* kernel, const int32_t* strides,
              const int32_t* pads, const int32_t* dilations, int32_t group, int32_t M,
              int32_t Cg) override {
        checkConvolutionGeometry(r, kernel, strides, pads, nullptr, dilations, group, M, Cg);
        if (pads == nullptr) {
            refuseLayer("Invalid pad start dim.");
        }
        const int32_t mg = M / group;
        const int64_t kvol = boundedProduct(1, kernel, r, kInt32Max);
        const int64_t k = kvol < 0 ? -1 : boundedProduct(kvol, &Cg, 1, kInt32Max);
        // The column block holds every group's rows: groups x k of them.
        const int64_t columnRows = k < 0 ? -1 : boundedProduct(k, &group, 1, kInt32Max);
        checkBlockSize(columnRows, M);

        context_ = std::move(context);
        r_ = r;
        kernel_.assign(kernel, kernel + r);
        strides_.assign(strides, strides + r);
        pads_.assign(pads, pads + r);
        dilations_.assign(dilations, dilations + r);
        groups_ = group;
        cg_ = Cg;
        kvol_ = static_cast<int32_t>(kvol);
        sizes_.mg = mg;
        sizes_.mp = static_cast<int32_t>((static_cast<int64_t>(mg) + 3) / 4 * 4);
        sizes_.k = static_cast<int32_t>(k);
        weights_.reset();
        bias_.reset();
        addend_.detach();
        planned_ = false;
        flat_.reset();
        if (r == 1 && core_.sgemm != nullptr) {
            // One spatial axis on a core with an sgemm runs as the 2-D form over a
            // 1 x L plane (the flat_plane form): its products go to the sgemm's
            // register tiles instead of this form's blocks of 8 positions
            // (bench/notes/conv_im2col.md: one-axis layers).
            flat_ = std::make_unique<Im2Col2DLogic<kVersion>>(core_);
            flat_->init(context_, 1, kernel[0], 1, strides[0], 0, pads[0], 1, dilations[0], group,
                        M, Cg);
            // A 1 x L plane keeps the plain products: the flipped ones gather each
            // position's column (Cg channels x taps, L floats apart) one value at a
            // time, where the plain gather copies runs of positions.
            flat_->setFlipNarrow(false);
        }
    }

    void setWeights(const ConstTensor& weights) override {
        std::vector<uint32_t> dims = {static_cast<uint32_t>(groups_ * sizes_.mg),
                                      static_cast<uint32_t>(cg_)};
        for (int32_t size : kernel_) dims.push_back(static_cast<uint32_t>(size));
        weights_.reset();
        if (flat_) {
            // The 2-D form keeps the weights as they are; this form's blocks are
            // packed from them when a positional activation needs this form.
            const Shape& shape = weights.getShape();
            if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
                shape.dims() != dims) {
                throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
            }
            flat_->setWeights(weights.reshaped(withUnitAxis(shape)));
            return;
        }
        weights_ = packWeights(weights, dims, groups_, sizes_);
    }

    void setBias(const ConstTensor& bias) override {
        bias_ = packBias(bias, groups_, sizes_);
        if (flat_) flat_->setBias(bias);
    }

    void setActivation(std::shared_ptr<Activation> activation) override {
        ConvolutionImpl<Im2ColND, kVersion>::setActivation(activation);
        if (flat_) flat_->setActivation(std::move(activation));
    }

    void clearActivation() override {
        ConvolutionImpl<Im2ColND, kVersion>::clearActivation();
        if (flat_) flat_->clearActivation();
    }

    bool addsAddendBeforeActivation() const override { return true; }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        if (flat_) {
            // The same rule on the 1 x L view: the same answer.
            flat_->prepare(addend.getShape().rank() == 3
                               ? addend.reshaped(withUnitAxis(addend.getShape()))
                               : addend,
                           withUnitAxis(outputShape));
        }
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        const Shape& outShape = output.getShape();
        const Im2ColNDProblem problem{r_, outShape.rank() == 3 && input.getShape().rank() == 3,
                                      this->posActivation != nullptr};
        const auto* form = selectKernelForm(kIm2ColNDFamily, im2colNDForms(), problem, core_.level,
                                            conv_common::poolThreads(context_));
        formName_ = form != nullptr ? form->name : "";
        if (form != nullptr && form->run == Im2ColNDSchedule::kFlat && flat_) {
            const bool shortPlane = outShape.dims()[2] <= kFlatShortPositions;
            flat_->setMinJobWork(shortPlane ? kFlatShortMinJobWork : util::kMinTaskMultiplyAdds,
                                 shortPlane ? kFlatShortJobsPerThread : 4);
            flatOutput_.rebind(output.getMutableData(),
                               unitAxisShape(outShape, flatOutFrom_, flatOutShape_),
                               output.getDatatype(), output.getOwner());
            flatInput_.rebind(input.getData(),
                              unitAxisShape(input.getShape(), flatInFrom_, flatInShape_),
                              input.getDatatype(), input.getOwner());
            flat_->compute(flatOutput_, flatInput_);
            return;
        }
        if (flat_ && !weights_) packFromFlat();
        if (!weights_) {
            throw util::exceptions::NodraInternalLogicError("Convolution: the weights are not set.");
        }
        checkComputeTypes(output, input);
        plan(outShape, input.getShape());

        Im2ColNDJob job{};
        job.r = r_;
        job.kernel = kernel_.data();
        job.stride = strides_.data();
        job.pad = pads_.data();
        job.dilation = dilations_.data();
        job.groups = groups_;
        job.mg = sizes_.mg;
        job.cg = cg_;
        job.mp = sizes_.mp;
        job.k = sizes_.k;
        job.kvol = kvol_;
        job.channels = groups_ * cg_;
        job.outChannels = groups_ * sizes_.mg;
        job.inDims = inDims_.data();
        job.inStrides = inStrides_.data();
        job.outDims = outDims_.data();
        job.outStrides = outStrides_.data();
        job.positions = positions_;
        job.blocks = (outDims_[static_cast<size_t>(r_) + 1] + 7) / 8;
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        job.positional = this->posActivation.get();
        if (addend_.isAttached()) {
            addStrides_ = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addStrides = addStrides_.data();
        }

        ActivationRound activation(this->normalActivation.get(), this->posActivation.get());
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            core_.runJobND(job, record.begin, record.end, jobs_.work(i));
        });
    }

    const char* getAlgorithmName() const override { return "Im2ColND"; }
    const char* formName() const override { return formName_; }
    IsaLevel getIsaLevel() const override { return core_.level; }
    uint64_t getPlanCount() const override {
        return planCount_ + (flat_ ? flat_->getPlanCount() : 0);
    }

private:
    const Im2ColCore& core_;

    // A shape of one spatial axis (N, C, L) as (N, C, 1, L); any other as it is.
    static Shape withUnitAxis(const Shape& shape) {
        if (shape.rank() != 3 || shape.isUnsettled()) return shape;
        const std::vector<uint32_t>& d = shape.dims();
        return Shape(d[0], d[1], 1, d[2]);
    }

    // withUnitAxis(shape), made again only when `shape` differs from `from`, the
    // shape it was last made of (a prediction of the same shapes allocates nothing).
    static const Shape& unitAxisShape(const Shape& shape, Shape& from, Shape& unit) {
        if (shape != from) {
            unit = withUnitAxis(shape);
            from = shape;
        }
        return unit;
    }

    // This form's blocks from the 2-D form's row-major weights (mg x k per group).
    void packFromFlat() {
        const float* rows = flat_->rowMajorWeights();
        if (rows == nullptr) return;
        const std::vector<uint32_t> dims = {static_cast<uint32_t>(groups_ * sizes_.mg),
                                            static_cast<uint32_t>(cg_),
                                            static_cast<uint32_t>(kernel_[0])};
        weights_ = packWeights(ConstTensor(rows, Shape(dims), util::kDatatypeFloat32, context_),
                               dims, groups_, sizes_);
    }

    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) {
            return;
        }
        planned_ = false;
        const uint32_t rank = static_cast<uint32_t>(r_) + 2;
        checkTensorShapes(outShape, inShape, rank, static_cast<int64_t>(groups_) * cg_,
                          static_cast<int64_t>(groups_) * sizes_.mg);
        inDims_.assign(rank, 0);
        inStrides_.assign(rank, 0);
        outDims_.assign(rank, 0);
        outStrides_.assign(rank, 0);
        for (uint32_t d = 0; d < rank; ++d) {
            inDims_[d] = inShape.dims()[d];
            inStrides_[d] = static_cast<int64_t>(inShape.strides()[d]);
            outDims_[d] = outShape.dims()[d];
            outStrides_[d] = static_cast<int64_t>(outShape.strides()[d]);
        }
        // Units: batch x positions of the leading spatial axes x blocks of the last.
        int64_t positions = 1;
        for (uint32_t d = 2; d + 1 < rank && positions <= kInt32Max; ++d) {
            positions *= outDims_[d];
        }
        const int64_t blocks = (outDims_[rank - 1] + 7) / 8;
        int64_t units = outDims_[0];
        units = positions > kInt32Max || units > kInt32Max ? kInt32Max + 1 : units * positions;
        units = units > kInt32Max ? units : units * blocks;
        if (units > kInt32Max) {
            refuseLayer("Convolution output is too large.");
        }
        positions_ = positions;
        const uint64_t floats =
            (static_cast<uint64_t>(groups_) * cg_ * kvol_ + static_cast<uint64_t>(groups_) * sizes_.mg) * 8;
        const uint64_t workBytes = floats * sizeof(float) + 3 * static_cast<uint64_t>(r_) * sizeof(int64_t);
        // A unit is 8 output pixels of every group.
        const double unitWork = 8.0 * groups_ * cg_ * static_cast<double>(kvol_) * sizes_.mg;
        jobs_.split(static_cast<int32_t>(units),
                    im2colMaxJobs(conv_common::poolThreads(context_),
                                  unitWork * static_cast<double>(units), kNDMinJobWork, 4),
                    workBytes, JobWork::Leased);
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        ++planCount_;
    }

    KernelContext context_;
    int32_t r_ = 0;
    std::vector<int32_t> kernel_, strides_, pads_, dilations_;
    int32_t groups_ = 0, cg_ = 0, kvol_ = 0;
    PackedSizes sizes_;
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    Shape outShape_;
    Shape inShape_;
    bool planned_ = false;
    uint64_t planCount_ = 0;
    std::vector<int64_t> inDims_, inStrides_, outDims_, outStrides_, addStrides_;
    int64_t positions_ = 0;
    Job jobs_;
    // The 2-D form this one hands a layer of one spatial axis to (see init()).
    std::unique_ptr<Im2Col2DLogic<kVersion>> flat_;
    // The 1 x L views of the output and input handed to it: their shapes follow
    // unitAxisShape, the views are re-pointed at each call's data.
    Shape flatOutFrom_, flatOutShape_, flatInFrom_, flatInShape_;
    Tensor flatOutput_{nullptr, Shape(), 0, KernelContext()};
    ConstTensor flatInput_{nullptr, Shape(), 0, KernelContext()};
    const char* formName_ = "";
};

// The level creator of the two families: the logic over the level's core for
// float32, nothing for any other element type.
template <typename Family, typename Logic, const Im2ColCore& kCore>
std::shared_ptr<Family> createIm2ColCore(int32_t datatype) {
    if (datatype != util::kDatatypeFloat32) return nullptr;
    return std::make_shared<Logic>(kCore);
}

}  // namespace

const KernelTable<Im2Col2D::Factory>& Im2Col2D::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX512, &createIm2ColCore<Im2Col2D, Im2Col2DLogic<1>, kIm2ColAVX512FloatCore>},
        {IsaLevel::AVX2, &createIm2ColCore<Im2Col2D, Im2Col2DLogic<1>, kIm2ColAVX2FloatCore>},
        {IsaLevel::SSE2, &createIm2ColCore<Im2Col2D, Im2Col2DLogic<1>, kIm2ColSSE2FloatCore>},
        {IsaLevel::NOSIMD, &createIm2ColCore<Im2Col2D, Im2Col2DLogic<1>, kIm2ColNOSIMDFloatCore>},
    };
    return table;
}

std::shared_ptr<Im2Col2D> Im2Col2D::createBestCore(KernelContext /*context*/, int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> Im2Col2D::create(KernelContext context, int32_t datatype,
                                              int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                              int32_t pt, int32_t pl, int32_t dh, int32_t dw,
                                              int32_t group, int32_t M, int32_t Cg) {
    std::shared_ptr<Im2Col2D> object = createBestCore(context, datatype);
    if (object) {
        object->init(std::move(context), kh, kw, sh, sw, pt, pl, dh, dw, group, M, Cg);
    }
    return object;
}

const KernelTable<Im2ColND::Factory>& Im2ColND::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX512, &createIm2ColCore<Im2ColND, Im2ColNDLogic<1>, kIm2ColAVX512FloatCore>},
        {IsaLevel::AVX2, &createIm2ColCore<Im2ColND, Im2ColNDLogic<1>, kIm2ColAVX2FloatCore>},
        {IsaLevel::SSE2, &createIm2ColCore<Im2ColND, Im2ColNDLogic<1>, kIm2ColSSE2FloatCore>},
        {IsaLevel::NOSIMD, &createIm2ColCore<Im2ColND, Im2ColNDLogic<1>, kIm2ColNOSIMDFloatCore>},
    };
    return table;
}

std::shared_ptr<Im2ColND> Im2ColND::createBestCore(KernelContext /*context*/, int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> Im2ColND::create(KernelContext context, int32_t datatype, int32_t r,
                                              const int32_t* kernel, const int32_t* strides,
                                              const int32_t* pads, const int32_t* dilations,
                                              int32_t group, int32_t M, int32_t Cg) {
    std::shared_ptr<Im2ColND> object = createBestCore(context, datatype);
    if (object) {
        object->init(std::move(context), r, kernel, strides, pads, dilations, group, M, Cg);
    }
    return object;
}

}  // namespace nodra::core::simd
