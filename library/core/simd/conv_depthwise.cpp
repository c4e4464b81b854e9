/*
 * Runs a depthwise layer by turning its parameters and tensor shapes into a cached plan and
 * handing ranges of output planes to the kernels of one instruction set. An object goes through
 * init, then setWeights and optionally setBias, which store padded copies, then prepare where an
 * addend is offered, then compute. Compute replans only when the shapes or the use of a positional
 * activation differ, fills one job description that all threads read, and splits the planes over
 * the pool. The plan, the work buffers in the job records and the attached addend are members, so
 * computes on one object must not overlap.
 */
#include "core/simd/conv_depthwise.h"
#include "core/simd/conv_family_common.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/kernel_context.h"
#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_depthwise_forms.h"
#include "core/simd/conv_depthwise_kernels.h"
#include "core/simd/job.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

bool Depthwise::isSupported(KernelContext context, int32_t datatype, int32_t group, int32_t M,
                            int32_t Cg) {
    // One input channel per group and as many groups as outputs pair each output channel with one
    // input channel. A layer with a single input and a single output channel (group = M = Cg = 1)
    // passes too.
    return Cg == 1 && group == M && isConvolutionTypeSupported(std::move(context), datatype);
}

namespace {

using core::ConstTensor;
using core::Tensor;

using conv_common::kInt32Max;
// A job gets at least this many estimated multiply-adds, a thirty-second of a
// compute task's (so a job of the tile walk still takes a few microseconds);
// layers worth fewer than a few such jobs run alone (conv_common::runsAlone;
// wakeword_dw3x3s1_25x5x64).
constexpr uint64_t kMinJobWork = util::kMinTaskMultiplyAdds / 32;
// Layers worth several least jobs per thread get up to this many jobs per
// thread (util::jobsForWork), each thread starting on its own share of the
// planes and then taking what is left of the others' shares, so that a layer
// does not wait for its slowest processor (bench/conv_bench mobilenetv2_*,
// threads:8).
constexpr int64_t kJobsPerThread = 4;

// The four core types hold no state. Each ties a level to the runJob of its own namespace, so
// DepthwiseLogic picks its kernels at compile time and makes no virtual call per job.
struct DepthwiseNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static void runJob(const DepthwiseJob& j, int32_t b, int32_t e, float* work) {
        depthwise_nosimd::runJob(j, b, e, work);
    }
};
struct DepthwiseSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static void runJob(const DepthwiseJob& j, int32_t b, int32_t e, float* work) {
        depthwise_sse2::runJob(j, b, e, work);
    }
};
struct DepthwiseAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static void runJob(const DepthwiseJob& j, int32_t b, int32_t e, float* work) {
        depthwise_avx2::runJob(j, b, e, work);
    }
};
struct DepthwiseAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static void runJob(const DepthwiseJob& j, int32_t b, int32_t e, float* work) {
        depthwise_avx512::runJob(j, b, e, work);
    }
};

[[noreturn]] void refuseLayer(const std::string& message) {
    throw util::exceptions::NodraInvalidLayer(message);
}

using conv_common::ActivationRound;

// Detaches the addend when the compute ends, also by an exception: an addend is
// offered for one run only.
class AddendRound {
public:
    explicit AddendRound(ConvolutionAddend& addend) : addend_(addend) {}
    ~AddendRound() { addend_.detach(); }
    AddendRound(const AddendRound&) = delete;
    AddendRound& operator=(const AddendRound&) = delete;

private:
    ConvolutionAddend& addend_;
};

// The planning, packing and job splitting are the same at each level; Core supplies only the
// level, which also steers the choice of form, and the function that computes a range of planes.
template <typename Core, int kVersion>
class DepthwiseLogic final : public ConvolutionImpl<Depthwise, kVersion> {
public:
    void init(KernelContext context, int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t pt,
              int32_t pl, int32_t dh, int32_t dw, int32_t group, int32_t M,
              int32_t Cg) override {
        const int32_t kernel[2] = {kh, kw};
        const int32_t strides[2] = {sh, sw};
        const int32_t pads[2] = {pt, pl};
        const int32_t dilations[2] = {dh, dw};
        checkConvolutionGeometry(2, kernel, strides, pads, nullptr, dilations, group, M, Cg);
        if (group != M || Cg != 1) {
            refuseLayer("Invalid group size.");
        }
        // Kernel offsets (k - 1) x dilation + stride stay far inside 32 bits.
        if (static_cast<int64_t>(kh) * kw > (1 << 24) ||
            static_cast<int64_t>(kh) * dh > (1 << 28) ||
            static_cast<int64_t>(kw) * dw > (1 << 28) || sh > (1 << 28) || sw > (1 << 24)) {
            // The products above are formed in 64 bits, so an oversized kernel or dilation is
            // refused here instead of wrapping to a small number and passing.
            refuseLayer("Convolution kernel is too large.");
        }
        // Nothing in the object has changed up to here: a refused call throws before the first
        // assignment and leaves the earlier parameters, weights and plan as they were.
        context_ = std::move(context);
        kh_ = kh;
        kw_ = kw;
        sh_ = sh;
        sw_ = sw;
        pt_ = pt;
        pl_ = pl;
        dh_ = dh;
        dw_ = dw;
        M_ = M;
        // Floats kept per kernel, the tap count rounded up to a multiple of 4: a 3x3 kernel has 9
        // taps and takes (9 + 3) / 4 * 4 = 12 floats, a 5x5 kernel takes 28.
        slot_ = (static_cast<int64_t>(kh) * kw + 3) / 4 * 4;
        // The packed copies were laid out for the old M_ and slot_, so they cannot outlive a
        // change of parameters.
        weights_.reset();
        bias_.reset();
        addend_.detach();
        // The plan is looked up by shapes, not by kernel, strides or pads; without this reset a
        // new kernel on the same shapes would run with the old plan.
        planned_ = false;
    }

    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        const std::vector<uint32_t> expected = {static_cast<uint32_t>(M_), 1u,
                                                static_cast<uint32_t>(kh_),
                                                static_cast<uint32_t>(kw_)};
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != expected) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        const float* src = weights.getDataAs<float>();
        const int64_t taps = static_cast<int64_t>(kh_) * kw_;
        // Packed into a local pointer and moved into the member at the end, so an allocation that
        // throws keeps the previous weights.
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(M_) * static_cast<uint64_t>(slot_));
        for (int64_t c = 0; c < M_; ++c) {
            float* dst = packed.get() + c * slot_;
            // The source is read as dense kernels of taps floats, the copy is spaced by slot_ with
            // zeros after the last tap. For 3x3 kernels, channel 1 comes from src[9] to src[17]
            // and lands in packed[12] to packed[20], with packed[21] to packed[23] zero.
            for (int64_t t = 0; t < slot_; ++t) dst[t] = t < taps ? src[c * taps + t] : 0.0f;
        }
        weights_ = std::move(packed);
    }

    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        // Only the element count is compared, so a bias of any rank is accepted as long as it
        // holds M values.
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(M_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        const float* src = bias.getDataAs<float>();
        std::shared_ptr<float> packed;
        // Rounded up to whole groups of four, with zeros behind the last channel: M = 6 stores 8
        // floats, the last two zero.
        const uint64_t padded = (static_cast<uint64_t>(M_) + 3) / 4 * 4;
        allocateAlignedFloats(packed, padded);
        for (uint64_t c = 0; c < padded; ++c) {
            packed.get()[c] = c < static_cast<uint64_t>(M_) ? src[c] : 0.0f;
        }
        bias_ = std::move(packed);
    }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        // Declared before the checks and the planning, which can throw, so the addend is detached
        // on those paths as well.
        AddendRound addendRound(addend_);
        conv_common::checkComputeTensors(weights_ != nullptr, output, input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        // Must come before the job is filled: the form and the layouts copied below belong to the
        // plan for these shapes.
        plan(outShape, inShape, this->posActivation != nullptr);

        // The braces give all fields a defined initial value, which matters for the addend's
        // fields, since they are assigned only when an addend is attached.
        DepthwiseJob job{};
        job.kh = kh_;
        job.kw = kw_;
        job.sh = sh_;
        job.sw = sw_;
        job.pt = pt_;
        job.pl = pl_;
        job.dh = dh_;
        job.dw = dw_;
        job.channels = M_;
        job.hin = inShape.dims()[2];
        job.win = inShape.dims()[3];
        job.hout = outShape.dims()[2];
        job.wout = outShape.dims()[3];
        // Strides count floats, not bytes, since the kernels add them to float pointers. They are
        // taken from the shape rather than derived from the extents, so rows may lie further apart
        // than their width.
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.inChannel = static_cast<int64_t>(inShape.strides()[1]);
        job.inRow = static_cast<int64_t>(inShape.strides()[2]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.outChannel = static_cast<int64_t>(outShape.strides()[1]);
        job.outRow = static_cast<int64_t>(outShape.strides()[2]);
        job.slot = slot_;
        job.form = form_;
        job.bands = plan_.bands;
        job.lanes = plan_.lanes;
        job.flat = plan_.flat;
        job.strided = plan_.strided;
        job.rows = plan_.rows;
        job.padded = plan_.padded;
        // Has to follow the copy of plan_.flat, which would overwrite it. The pointer borrows the
        // plan's vector and holds until the next replanning, which cannot happen before this
        // compute's jobs are done.
        job.flat.masks = plan_.flatMasks.empty() ? nullptr : plan_.flatMasks.data();
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        // Null when no bias was set since the last init; the kernels get the pointer as it is.
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        job.positional = this->posActivation.get();
        if (addend_.isAttached()) {
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
            job.addRow = strides[2];
        }

        ActivationRound activation(this->normalActivation.get(), this->posActivation.get());
        const int64_t planes = static_cast<int64_t>(outShape.dims()[0]) * M_;
        // The body captures two pointers, which std::function holds without an
        // allocation.
        const struct {
            const DepthwiseJob& job;
            int64_t planes;
        } run{job, planes};
        // The body refers to run and job in this stack frame, so runJobs must not return before
        // the last job has finished.
        runJobs(jobs_, context_, [this, &run](int32_t i) {
            const JobRecord& record = jobs_[i];
            // Records count units of planesPerUnit planes, and the last unit may be partly filled.
            // With 10 planes in units of 4, the record for unit 2 starts at plane 8 and is cut
            // from 12 to 10.
            const int64_t end = std::min<int64_t>(run.planes, record.end * plan_.planesPerUnit);
            Core::runJob(run.job, static_cast<int32_t>(record.begin * plan_.planesPerUnit),
                         static_cast<int32_t>(end), reinterpret_cast<float*>(record.work.get()));
        });
    }

    const char* getAlgorithmName() const override { return "Depthwise"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // Input [N, M, Hin, Win] and output [N, M, Hout, Wout], every extent below 2^31
    // and N x M planes countable in 32 bits.
    void checkShapes(const Shape& output, const Shape& input) const {
        // The rank is tested before any extent is read; the loop and the comparisons below run
        // only while ok still holds, so dims() is never indexed on a shape of another rank.
        bool ok = !output.isUnsettled() && !input.isUnsettled() && output.rank() == 4 &&
                  input.rank() == 4;
        for (uint32_t d = 0; ok && d < 4; ++d) {
            ok = output.dims()[d] <= kInt32Max && input.dims()[d] <= kInt32Max;
        }
        ok = ok && output.dims()[0] == input.dims()[0] &&
             input.dims()[1] == static_cast<uint32_t>(M_) &&
             output.dims()[1] == static_cast<uint32_t>(M_);
        if (!ok) {
            refuseLayer(util::concatMessage("Convolution: input ", input.toString(), " and output ",
                                            output.toString(), " do not match the parameters."));
        }
        // Jobs pass plane numbers as int32_t. For example, 65536 images of 32768 channels make
        // 2^31 planes, one more than fits, and are refused.
        if (static_cast<int64_t>(output.dims()[0]) * M_ > kInt32Max) {
            refuseLayer("Convolution output is too large.");
        }
    }

    // The form and its plan for the shapes, with or without a per-position
    // activation (only the tile walk applies one).
    void plan(const Shape& outShape, const Shape& inShape, bool positional) {
        // Kernel parameters need no comparison here because init clears planned_. The positional
        // flag is part of the key since it can change which form applies.
        if (planned_ && outShape == outShape_ && inShape == inShape_ &&
            positional == plannedPositional_) {
            return;
        }
        // Cleared before anything that can throw, so a failure halfway leaves no partly built plan
        // that a later compute would take for valid.
        planned_ = false;
        checkShapes(outShape, inShape);
        const int64_t planes = static_cast<int64_t>(outShape.dims()[0]) * M_;
        const int32_t threads = conv_common::poolThreads(context_);
        int32_t maxJobs = 1;
        if (threads > 1) {
            // Multiply-adds of a walk in 2 x 4 tiles; every factor is below 2^31, the
            // product is saturated instead of wrapping.
            const uint64_t tiles = ((static_cast<uint64_t>(outShape.dims()[2]) + 1) / 2) *
                                   ((static_cast<uint64_t>(outShape.dims()[3]) + 3) / 4);
            // Each tile yields 2 x 4 = 8 outputs, each costing kh x kw multiply-adds. For 25 x 5
            // outputs, 64 planes and a 3x3 kernel: 13 x 2 = 26 tiles, times 64 planes, times 72,
            // gives 119808. Partly filled tiles count in full.
            const uint64_t perPlane = static_cast<uint64_t>(kh_) * static_cast<uint64_t>(kw_) * 8;
            const uint64_t limit = std::numeric_limits<uint64_t>::max();
            uint64_t estimate = tiles;
            // The limit is divided before multiplying, so the overflow test cannot itself
            // overflow; the maximum with 1 keeps the divisor from being zero.
            estimate = estimate > limit / static_cast<uint64_t>(std::max<int64_t>(planes, 1))
                           ? limit
                           : estimate * static_cast<uint64_t>(planes);
            estimate = estimate > limit / perPlane ? limit : estimate * perPlane;
            maxJobs = static_cast<int32_t>(
                util::jobsForWork(threads, estimate, kMinJobWork, kJobsPerThread));
            if (conv_common::runsAlone(estimate, kMinJobWork)) maxJobs = 1;
        }
        // The input tensor's floats, from its first to its last plane's last.
        const std::vector<uint64_t>& in = inShape.strides();
        // One past the last float reachable through the strides, which is not the element count
        // when there are gaps. For a dense 1 x 2 x 4 x 5 input with strides 40, 20 and 5 it is 0 +
        // 20 + 15 + 5 = 40.
        const int64_t extent = static_cast<int64_t>(
            (inShape.dims()[0] - 1) * in[0] + (static_cast<uint64_t>(M_) - 1) * in[1] +
            (inShape.dims()[2] - 1) * in[2] + inShape.dims()[3]);
        // The values are matched to the fields by position, and many share a type, so swapping two
        // of them would still compile.
        const DepthwiseProblem problem{kh_,
                                       kw_,
                                       sh_,
                                       sw_,
                                       pt_,
                                       pl_,
                                       dh_,
                                       dw_,
                                       static_cast<int64_t>(inShape.dims()[2]),
                                       static_cast<int64_t>(inShape.dims()[3]),
                                       static_cast<int64_t>(outShape.dims()[2]),
                                       static_cast<int64_t>(outShape.dims()[3]),
                                       extent,
                                       positional};
        // The tile walk's row applies to every problem.
        const auto* form =
            selectKernelForm(kDepthwiseFamily, depthwiseForms(), problem, Core::kLevel, threads);
        // Starts from a fresh plan so that no masks, layouts or work size of the previously chosen
        // form carry over into this one.
        plan_ = DepthwisePlan{};
        form->plan(problem, Core::kLevel, plan_);
        form_ = form->run;
        // Rounded up so that leftover planes get a unit of their own; compute clips that unit to
        // the real plane count.
        const int64_t units = (planes + plan_.planesPerUnit - 1) / plan_.planesPerUnit;
        // The plan gives the scratch size in floats, the split takes bytes; compute casts each
        // record's buffer back to float*.
        jobs_.split(static_cast<int32_t>(units), maxJobs, plan_.workFloats * sizeof(float));
        // By thread: thread t takes the t-th share of the planes, the channels a 1x1
        // expansion before it left in that thread's caches where it gave each thread
        // whole output-channel blocks (PointwiseND, kExpansionsByBlock).
        jobs_.setByThread(true);
        outShape_ = outShape;
        inShape_ = inShape;
        plannedPositional_ = positional;
        // Set last, once the plan, the jobs and the key all belong together.
        planned_ = true;
        // Counts plans built, not computes: a run that reuses the cached plan leaves it unchanged.
        ++planCount_;
    }

    KernelContext context_;
    int32_t kh_ = 0, kw_ = 0, sh_ = 0, sw_ = 0, pt_ = 0, pl_ = 0, dh_ = 0, dw_ = 0;
    int32_t M_ = 0;
    // Distance in floats between the packed kernels of neighbouring channels; setWeights and the
    // job must use the same value.
    int64_t slot_ = 0;
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    // The shapes and, below, the positional flag that plan_, form_ and jobs_ were built for;
    // meaningful only while planned_ is true.
    Shape outShape_;
    Shape inShape_;
    bool planned_ = false;
    uint64_t planCount_ = 0;
    bool plannedPositional_ = false;
    DepthwiseForm form_ = DepthwiseForm::kTileWalk;
    DepthwisePlan plan_;
    Job jobs_;
};

}  // namespace

const KernelTable<Depthwise::Factory>& Depthwise::kernelTable() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; the language makes this first initialisation safe between threads.
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<Depthwise, DepthwiseLogic, DepthwiseAVX512FloatCore,
                                       DepthwiseAVX2FloatCore, DepthwiseSSE2FloatCore,
                                       DepthwiseNOSIMDFloatCore>();
    return table;
}

// The context is accepted but not used: the choice rests on the table and the datatype alone.
std::shared_ptr<Depthwise> Depthwise::createBestCore(KernelContext, int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> Depthwise::create(KernelContext context, int32_t datatype,
                                               int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                               int32_t pt, int32_t pl, int32_t dh, int32_t dw,
                                               int32_t group, int32_t M, int32_t Cg) {
    std::shared_ptr<Depthwise> object = createBestCore(context, datatype);
    // An empty pointer is passed on to the caller, which has to test for it. If init throws, the
    // shared pointer frees the new object.
    if (object) {
        object->init(std::move(context), kh, kw, sh, sw, pt, pl, dh, dw, group, M, Cg);
    }
    return object;
}

}  // namespace nodra::core::simd
