// The large-kernel convolution object (conv_large_kernel.h): the packed weights,
// the plan of its form (conv_large_kernel_forms.h) and the hand-off of the jobs to
// the level's core.
#include "core/simd/conv_large_kernel.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/activation.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/compute_scratch.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_large_kernel_forms.h"
#include "core/simd/conv_large_kernel_kernels.h"
#include "core/simd/job.h"
#include "util/concat_message.h"
#include "util/cpu_info.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

using core::ConstTensor;
using core::Tensor;

using conv_common::kInt32Max;

// Runs convolutions with large kernels by packing weights and bias into channel groups, planning
// how the output is split into units, and handing one job record to a core's threads. The small
// core structs give the class template its level, group size and job bodies. An object is
// initialised first and given weights before it computes; a compute replans only when a shape has
// changed. Forms with channel lanes also need regrouped weights and padded copies of the input,
// both made before the main jobs run. The static functions at the end choose a core and estimate
// how much computed output is kept.
struct LargeKernelNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static constexpr bool kLanes = false;
    static constexpr int32_t kGroup = large_kernel_nosimd::kGroup;
    static void runJob(const LargeKernelJob& j, int32_t b, int32_t e, void* w) {
        large_kernel_nosimd::runJob(j, b, e, w);
    }
};
struct LargeKernelSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static constexpr bool kLanes = false;
    static constexpr int32_t kGroup = large_kernel_sse2::kGroup;
    static void runJob(const LargeKernelJob& j, int32_t b, int32_t e, void* w) {
        large_kernel_sse2::runJob(j, b, e, w);
    }
};
struct LargeKernelAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static constexpr bool kLanes = false;
    static constexpr int32_t kGroup = large_kernel_avx2::kGroup;
    static void runJob(const LargeKernelJob& j, int32_t b, int32_t e, void* w) {
        large_kernel_avx2::runJob(j, b, e, w);
    }
};
// The one core here with kLanes set, and so the one that must provide runLanesJob besides runJob.
struct LargeKernelAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static constexpr bool kLanes = true;
    static constexpr int32_t kGroup = large_kernel_avx512::kGroup;
    static void runJob(const LargeKernelJob& j, int32_t b, int32_t e, void* w) {
        large_kernel_avx512::runJob(j, b, e, w);
    }
    static void runLanesJob(const LargeKernelJob& j, int32_t b, int32_t e, void* w) {
        large_kernel_avx512::runLanesJob(j, b, e, w);
    }
};

template <typename Core, int kVersion>
class LargeKernelLogic final : public ConvolutionImpl<LargeKernel, kVersion> {
    static constexpr int32_t G = Core::kGroup;
    // The plan takes its sizes from largeKernelGroup, while the packing below uses G; if they
    // differed, the cores would read the weights at wrong places.
    static_assert(G == largeKernelGroup(Core::kLevel), "the forms' sizes follow the core's group");

public:
    // The arguments are checked before any member changes, so a rejected call leaves the object as
    // it was.
    void init(KernelContext context, int32_t kh, int32_t kw, int32_t padTop, int32_t padLeft,
              int32_t cout, int32_t cin) override {
        if (kh < 5 || kw < 5) {
            throw util::exceptions::NodraInvalidLayer("Invalid convolution kernel size.");
        }
        if (padTop < 0 || padLeft < 0) {
            throw util::exceptions::NodraInvalidLayer("Invalid convolution padding.");
        }
        if (cout < 1 || cin < 1) {
            throw util::exceptions::NodraInvalidLayer("Invalid group size.");
        }
        context_ = std::move(context);
        kh_ = kh;
        kw_ = kw;
        padTop_ = padTop;
        padLeft_ = padLeft;
        cout_ = cout;
        cin_ = cin;
        // Rounded up, so the last group may be partly filled: with G = 8, 20 channels would take 3
        // groups and leave 4 lanes of padding.
        groups_ = (cout + G - 1) / G;
        // The packed buffers are sized by the old channel counts and kernel, so weights, and bias
        // if wanted, must be set again after each init.
        weights_.reset();
        bias_.reset();
        laneWeights_.reset();
        laneBias_.reset();
        addend_.detach();
        // The shapes that plan() compares do not show a new kernel size or padding, so the old
        // plan has to be dropped here.
        planned_ = false;
    }

    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        const std::vector<uint32_t> dims = {static_cast<uint32_t>(cout_),
                                            static_cast<uint32_t>(cin_), static_cast<uint32_t>(kh_),
                                            static_cast<uint32_t>(kw_)};
        // The weights must be 32-bit floats with exactly the dimensions [cout, cin, kh, kw].
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != dims) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        // The layout of conv_large_kernel_kernels.h: a kernel column of a group's
        // channels contiguous, zeros for the channels past Cout.
        const size_t kernel = static_cast<size_t>(kh_) * kw_;
        // Packing goes into a new buffer, and weights_ keeps its old value until that buffer is
        // full.
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(groups_) * G * cin_ * kernel);
        const float* src = weights.getDataAs<float>();
        float* dst = packed.get();
        // The loop order is the packed layout, because dst only moves forward: group, input
        // channel, kernel column, kernel row, lane. The source has rows outside columns, so the
        // two swap. For a 5x5 kernel, kx = 2 and ky = 3 read source element 3 x 5 + 2 = 17 of the
        // plane and write lanes at (2 x 5 + 3) x G = 13 x G.
        for (int32_t g = 0; g < groups_; ++g) {
            for (int32_t ci = 0; ci < cin_; ++ci) {
                for (int32_t kx = 0; kx < kw_; ++kx) {
                    for (int32_t ky = 0; ky < kh_; ++ky) {
                        for (int32_t l = 0; l < G; ++l, ++dst) {
                            const int32_t co = g * G + l;
                            *dst = co < cout_ ? src[(static_cast<size_t>(co) * cin_ + ci) * kernel +
                                                    static_cast<size_t>(ky) * kw_ + kx]
                                              : 0.0f;
                        }
                    }
                }
            }
        }
        weights_ = std::move(packed);
        // The lane copy is derived from weights_, and packLanes() rebuilds it only when it is
        // null; without this reset the lanes would go on using the old weights.
        laneWeights_.reset();
    }

    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        // Only the element count is compared, so [cout] and [1, cout, 1, 1] both pass.
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(cout_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        // Whole groups for the cores, zeros past Cout.
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(groups_) * G);
        const float* src = bias.getDataAs<float>();
        for (int32_t c = 0; c < groups_ * G; ++c) packed.get()[c] = c < cout_ ? src[c] : 0.0f;
        bias_ = std::move(packed);
        // Forces the lane bias to be regrouped from the new values at the next compute that uses
        // lanes.
        laneBias_.reset();
    }

    bool addsAddendBeforeActivation() const override { return true; }

    // Each unit reads the addend of its own tile and channels just before it writes
    // the output there, and no other unit reads those.
    bool mayWriteOverAddend(const Shape& outputShape, const Shape& inputShape) override {
        (void)outputShape;
        (void)inputShape;
        return true;
    }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return addend_.attach(addend, outputShape);
    }

    // The order matters: the plan sets the sizes copied into the job, the padded images must be
    // complete before the main jobs read them, and the clamp is decided last, once the addend and
    // activations are known.
    void compute(const Tensor& output, const ConstTensor& input) override {
        conv_common::checkComputeTensors(weights_ != nullptr, output, input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        plan(outShape, inShape);

        // Value-initialised because the addend, lane and clamp fields are set only on some paths;
        // the clamp test below reads job.addend even when no addend is attached.
        LargeKernelJob job{};
        job.kh = kh_;
        job.kw = kw_;
        job.padTop = padTop_;
        job.padLeft = padLeft_;
        job.cout = cout_;
        job.cin = cin_;
        job.groups = groups_;
        job.blockGroups = blockGroups_;
        job.blocks = blocks_;
        job.rowWidth = sizes_.rowWidth;
        job.channelFloats = sizes_.channelFloats;
        job.patchFloats = sizes_.patchFloats;
        job.inH = inShape.dims()[2];
        job.inW = inShape.dims()[3];
        job.outH = outShape.dims()[2];
        job.outW = outShape.dims()[3];
        job.tileRows = sizes_.tileRows;
        job.tilesW = sizes_.tilesW;
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.inChannel = static_cast<int64_t>(inShape.strides()[1]);
        job.inRow = static_cast<int64_t>(inShape.strides()[2]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.outChannel = static_cast<int64_t>(outShape.strides()[1]);
        job.outRow = static_cast<int64_t>(outShape.strides()[2]);
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        // Null when no bias was set since the last init.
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
        if (lanes_) {
            // Runs on the calling thread before any job starts, so the jobs only read the
            // regrouped weights.
            packLanes();
            job.laneBlocks = sizes_.laneBlocks;
            job.laneRowWidth = sizes_.laneRowWidth;
            // Lane units are counted as blocks times rows, so dividing by the blocks gives back
            // the rows.
            job.laneRows = sizes_.laneUnits / sizes_.laneBlocks;
            job.lanePlaneFloats = sizes_.lanePlaneFloats;
            job.lanePatchFloats = sizes_.lanePatchFloats;
            job.laneWeights = laneWeights_.get();
            job.laneBias = laneBias_.get();
        }
        // With nothing to run, it returns before taking scratch memory.
        if (jobs_.count() == 0) return;
        // The channel lanes read the padded images of the batch, made first by the
        // pool's threads a share of the channels each: one copy for the layer rather
        // than one a job. Case: large_kernel_block's 14x14 5x5 layer on 4 threads
        // (nodra_run --profile).
        const ComputeScratch scratch({lanes_ ? imageFloats_ : 0});
        if (lanes_) {
            float* images = scratch.area(0);
            runJobs(imageJobs_, context_, [this, &job, images](int32_t i) {
                const JobRecord& record = imageJobs_[i];
                // A unit is one input channel of one image: with cin_ = 3, k = 7 is image 2,
                // channel 1. Each unit fills its own plane, so the copies need no locking.
                for (int32_t k = record.begin; k < record.end; ++k) {
                    copyLanePlane(job, images, k / cin_, k % cin_);
                }
            });
            // The pointer is into scratch, which lives until compute() returns and so outlasts the
            // jobs that read it.
            job.laneImages = images;
        }
        conv_common::ActivationRound activation(this->normalActivation.get(),
                                                this->posActivation.get());
        // A clamp (Relu, Clip) after the bias alone goes into the cores' registers,
        // so whole tiles are stored straight from them; after an addend it cannot.
        ActivationInlineForm form{};
        // All conditions are needed: an addend has to be added before the clamp, and a positional
        // activation is not covered by lo and hi.
        if (job.normal != nullptr && job.addend == nullptr && job.positional == nullptr &&
            job.normal->inlineForm(form) && form.kind == ActivationInlineForm::Kind::Clamp) {
            job.clamp = true;
            job.lo = form.lo;
            job.hi = form.hi;
            // The clamp now stands for the activation, so the job must not carry it a second time.
            job.normal = nullptr;
        }
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            // A compile-time test, since cores without lanes have no runLanesJob and the call
            // would not compile for them.
            if constexpr (Core::kLanes) {
                if (lanes_) {
                    Core::runLanesJob(job, record.begin, record.end, record.work.get());
                    return;
                }
            }
            Core::runJob(job, record.begin, record.end, record.work.get());
        });
    }

    bool formApplies(const char* form, const Shape& outputShape,
                     const Shape& inputShape) const override {
        const auto* row = findKernelForm(largeKernelForms(), form);
        // An unknown form name gives false, but for a known one problemFor() throws if the shapes
        // do not match the parameters.
        return row != nullptr && row->applies(problemFor(outputShape, inputShape), Core::kLevel,
                                              conv_common::poolThreads(context_));
    }

    const char* getAlgorithmName() const override { return "LargeKernel"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    LargeKernelProblem problemFor(const Shape& outShape, const Shape& inShape) const {
        // The rank tests come before the dims are indexed, and && stops at the first failure, so a
        // shape of another rank is never read past its end.
        bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() && outShape.rank() == 4 &&
                  inShape.rank() == 4 && outShape.dims()[0] == inShape.dims()[0] &&
                  outShape.dims()[1] == static_cast<uint32_t>(cout_) &&
                  inShape.dims()[1] == static_cast<uint32_t>(cin_);
        for (uint32_t d = 0; ok && d < 4; ++d) {
            // Every dimension must lie in 1 to the int32 maximum, because the plan and the job
            // records count in int32; an empty batch is rejected too.
            ok = outShape.dims()[d] <= kInt32Max && inShape.dims()[d] <= kInt32Max &&
                 outShape.dims()[d] > 0 && inShape.dims()[d] > 0;
        }
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(
                util::concatMessage("Convolution: input ", inShape.toString(), " and output ",
                                    outShape.toString(), " do not match the parameters."));
        }
        LargeKernelProblem p{};
        p.batch = outShape.dims()[0];
        p.outH = outShape.dims()[2];
        p.outW = outShape.dims()[3];
        p.cout = cout_;
        p.cin = cin_;
        p.kh = kh_;
        p.kw = kw_;
        return p;
    }

    // Plans the first form of largeKernelForms() that applies (or the forced one)
    // whenever the output or the input shape changes.
    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) return;
        // Cleared before the work starts: if a check below throws, the next compute plans again
        // instead of using half-updated members.
        planned_ = false;
        const LargeKernelProblem problem = problemFor(outShape, inShape);
        const int32_t threads = conv_common::poolThreads(context_);
        const LargeKernelSizes s = largeKernelSizes(problem, Core::kLevel, threads);
        if (s.tooLarge) {
            throw util::exceptions::NodraInvalidLayer("Convolution output is too large.");
        }
        const auto* row = selectKernelForm(kLargeKernelFamily, largeKernelForms(), problem,
                                           Core::kLevel, threads);
        if (row == nullptr) {
            throw util::exceptions::NodraInternalLogicError("LargeKernel: no form applies.");
        }
        const bool blocked = row->plan == LargeKernelForm::ChannelBlocks;
        // On a core without lanes this is constantly false, even if the chosen row names that
        // plan.
        lanes_ = Core::kLanes && row->plan == LargeKernelForm::ChannelLanes;
        // Without channel blocks, one block holds all the groups, and a unit is then simply a
        // tile.
        blockGroups_ = blocked ? s.blockGroups : groups_;
        blocks_ = blocked ? s.blocks : 1;
        imageFloats_ = lanes_ ? static_cast<uint64_t>(problem.batch) * s.lanePatchFloats : 0;
        // Zero units when no lanes are used. The per-job work size is 0 because the copies write
        // straight into the shared images.
        imageJobs_.split(lanes_ ? static_cast<int32_t>(problem.batch * cin_) : 0, threads, 0);
        imageJobs_.setByThread(true);
        if (lanes_) {
            jobs_.split(static_cast<int32_t>(s.laneUnits),
                        static_cast<int32_t>(std::min<int64_t>(s.laneMaxJobs, s.laneUnits)),
                        largeKernelLaneWorkFloats(s) * sizeof(float));
        } else {
            // Each tile is repeated for every channel block: 12 tiles and 3 blocks make 36 units.
            // The job count is capped at the units, so there are not more jobs than work.
            const int64_t units = s.tiles * blocks_;
            jobs_.split(static_cast<int32_t>(units),
                        static_cast<int32_t>(std::min<int64_t>(s.maxJobs, units)),
                        largeKernelWorkFloats(s, blockGroups_) * sizeof(float));
        }
        // Units follow the map's rows (tiles in raster order, or rows of the channel
        // lanes), so by thread thread t takes the t-th band of rows on every run: the
        // band that the layer before, split by positions, wrote from this core, and
        // that the layer after reads. Case: nodra_run --profile of
        // large_kernel_block's 7x7 and 14x14 5x5 layers on 4 threads.
        jobs_.setByThread(true);
        // The sizes and shapes are recorded only after the splits are done, and planned_ is set
        // once they all agree.
        sizes_ = s;
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        // Counts real plans; a compute with unchanged shapes returns early and leaves it alone.
        ++planCount_;
    }

    // The channel lanes' weights and bias (conv_large_kernel_kernels.h), regrouped
    // from the packed ones the first time the form runs after they are set.
    // Input channel ci of item n padded for the channel lanes: outH + kh - 1 rows of
    // outW + kw - 1 values (laneRowWidth apart), zeros outside the image.
    static void copyLanePlane(const LargeKernelJob& p, float* images, int64_t n, int32_t ci) {
        // For outW = 14 and kw = 5 a row has 18 values. With padLeft = 2 and inW = 14, lo is 2 and
        // hi is 16, so columns 0, 1, 16 and 17 become zero and the 14 between are copied.
        const int64_t cols = p.outW + p.kw - 1;
        const int64_t rows = p.outH + p.kh - 1;
        const int64_t lo = std::min<int64_t>(p.padLeft, cols);
        // The upper bound matters if the padding is wider than the row: lo and hi then both equal
        // cols, and nothing is copied.
        const int64_t hi = std::max<int64_t>(lo, std::min<int64_t>(p.padLeft + p.inW, cols));
        const float* src = p.input + n * p.inBatch + ci * p.inChannel;
        float* dst = images + static_cast<size_t>(n) * p.lanePatchFloats +
                     static_cast<size_t>(ci) * p.lanePlaneFloats;
        // Only cols values of each row are written; any floats between cols and laneRowWidth are
        // left as they are.
        for (int64_t r = 0; r < rows; ++r, dst += p.laneRowWidth) {
            // With padTop = 2, rows 0 and 1 are zero and row 2 takes input row 0.
            const int64_t iy = r - p.padTop;
            if (iy < 0 || iy >= p.inH) {
                std::fill(dst, dst + cols, 0.0f);
                continue;
            }
            // Shifted back by the padding so that source and destination share one column index;
            // column padLeft reads the row's first input value.
            const float* in = src + iy * p.inRow - p.padLeft;
            std::fill(dst, dst + lo, 0.0f);
            std::copy(in + lo, in + hi, dst + lo);
            std::fill(dst + hi, dst + cols, 0.0f);
        }
    }

    // Works from the packed buffers, as the caller's tensors are not kept. A null lane buffer
    // means that regrouping is due, so repeated computes cost only the two tests.
    void packLanes() {
        const int32_t blocks = sizes_.laneBlocks;
        const size_t column = static_cast<size_t>(kh_);
        // The floats of one group in weights_, used to jump between groups that share a lane
        // block.
        const size_t perGroup = static_cast<size_t>(cin_) * kw_ * column * G;
        if (laneWeights_ == nullptr) {
            std::shared_ptr<float> packed;
            allocateAlignedFloats(packed,
                                  static_cast<uint64_t>(blocks) * kLaneBlock * cin_ * kw_ * kh_);
            float* dst = packed.get();
            for (int32_t b = 0; b < blocks; ++b) {
                // k runs over input channel, kernel column and kernel row in the order
                // setWeights() packed them, so it is valid in both layouts.
                for (size_t k = 0; k < static_cast<size_t>(cin_) * kw_ * column; ++k) {
                    for (int32_t j = 0; j < kLaneBlock; ++j, ++dst) {
                        // If kLaneBlock were 32 and G 16, b = 1 and j = 20 would mean channel 52:
                        // group 3, lane 4. Taking the lane as j % G relies on kLaneBlock being a
                        // multiple of G. Groups past the last one become zeros.
                        const int32_t g = (b * kLaneBlock + j) / G;
                        *dst = g < groups_ ? weights_.get()[g * perGroup + k * G + j % G] : 0.0f;
                    }
                }
            }
            laneWeights_ = std::move(packed);
        }
        // Tested apart from the weights, because setting one does not reset the other. Without a
        // bias, laneBias_ stays null.
        if (bias_ != nullptr && laneBias_ == nullptr) {
            std::shared_ptr<float> packed;
            allocateAlignedFloats(packed, static_cast<uint64_t>(blocks) * kLaneBlock);
            for (int32_t c = 0; c < blocks * kLaneBlock; ++c) {
                // The bound is groups_ x G rather than cout_, since bias_ already holds zeros up
                // to there.
                packed.get()[c] = c < groups_ * G ? bias_.get()[c] : 0.0f;
            }
            laneBias_ = std::move(packed);
        }
    }

    KernelContext context_;
    int32_t kh_ = 5, kw_ = 5, padTop_ = 0, padLeft_ = 0, cout_ = 1, cin_ = 1, groups_ = 1;
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> bias_;
    std::shared_ptr<float> laneWeights_;
    std::shared_ptr<float> laneBias_;
    bool lanes_ = false;
    ConvolutionAddend addend_;
    Shape outShape_;
    Shape inShape_;
    bool planned_ = false;
    // Valid only while planned_ is true, as are lanes_, the block counts and both job splits.
    LargeKernelSizes sizes_;
    int32_t blockGroups_ = 1, blocks_ = 1;
    uint64_t planCount_ = 0;
    // The records own work buffers that are reused by every compute of this plan, so computes on
    // one object must not overlap.
    Job jobs_;
    Job imageJobs_;             // the channel lanes' copies: units of one item's channel
    uint64_t imageFloats_ = 0;  // the padded images of the batch (channel lanes)
};

}  // namespace

bool LargeKernel::isSupported(KernelContext context, int32_t datatype, int32_t kh, int32_t kw,
                              int32_t sh, int32_t sw, int32_t group) {
    // Strides and grouping are checked only here, as create() and init() have no parameters for
    // them.
    if (kh < 5 || kw < 5 || sh != 1 || sw != 1 || group != 1) return false;
    return isConvolutionTypeSupported(std::move(context), datatype);
}

// The share of computed points that are kept when the output is rounded up to tiles of 4 rows by 8
// columns. A 14x14 output computes 16 x 16 = 256 points and keeps 196, about 0.77. Empty outputs
// give 0 and avoid a division by zero.
double LargeKernel::tileUse(int64_t outH, int64_t outW) {
    if (outH < 1 || outW < 1) return 0.0;
    const double computed = static_cast<double>((outH + 3) / 4 * 4) * ((outW + 7) / 8 * 8);
    return static_cast<double>(outH) * static_cast<double>(outW) / computed;
}

double LargeKernel::storedShare(int64_t outH, int64_t outW, int32_t cout) {
    if (outH < 1 || outW < 1 || cout < 1) return 0.0;
    const util::CPUInfo& info = util::CPUInfo::getInstance();
    for (const auto& row : kernelTable()) {
        // Only the first table row this CPU admits is used, since the loop body returns at once
        // after it.
        if (!isLevelAdmitted(row.level, info)) continue;
        // A probe with one image, one input channel and a 5x5 kernel on one thread; the caller
        // supplies only the output size and channel count.
        const LargeKernelSizes s = largeKernelSizes({1, outH, outW, cout, 1, 5, 5}, row.level, 1);
        // Without lane blocks, the answer falls back to the use of the 4 x 8 tiles.
        return s.laneBlocks > 0 ? s.laneShare : tileUse(outH, outW);
    }
    return tileUse(outH, outW);
}

const KernelTable<LargeKernel::Factory>& LargeKernel::kernelTable() {
    // Built on the first call and shared from then on; initialisation of a local static is
    // thread-safe.
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<LargeKernel, LargeKernelLogic, LargeKernelAVX512FloatCore,
                                       LargeKernelAVX2FloatCore, LargeKernelSSE2FloatCore,
                                       LargeKernelNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<LargeKernel> LargeKernel::createBestCore(KernelContext /*context*/,
                                                         int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> LargeKernel::create(KernelContext context, int32_t datatype,
                                                 int32_t kh, int32_t kw, int32_t padTop,
                                                 int32_t padLeft, int32_t cout, int32_t cin) {
    // The context is passed as a copy here because it is moved into init() on the next line.
    std::shared_ptr<LargeKernel> object = createBestCore(context, datatype);
    // A null object, when no core was created, is returned as it is; invalid parameters instead
    // make init() throw through this call.
    if (object) object->init(std::move(context), kh, kw, padTop, padLeft, cout, cin);
    return object;
}

}  // namespace nodra::core::simd
