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
#include "core/simd/conv_addend.h"
#include "core/simd/conv_im2col_kernels.h"
#include "core/simd/conv_pointwise.h"
#include "core/simd/job.h"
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

// The cores: the level and the job bodies of one instruction set.
struct Im2ColNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static constexpr bool kDirect = false;
    static constexpr bool kCompactPointwise = false;
    static const blas::SgemmKernels* sgemm() { return nullptr; }
    static void runJob2D(const Im2Col2DJob& j, int32_t b, int32_t e, void* w) {
        im2col_nosimd::runJob2D(j, b, e, w);
    }
    static void runJobND(const Im2ColNDJob& j, int32_t b, int32_t e, void* w) {
        im2col_nosimd::runJobND(j, b, e, w);
    }
};
struct Im2ColSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static constexpr bool kDirect = false;
    static constexpr bool kCompactPointwise = false;
    static const blas::SgemmKernels* sgemm() { return nullptr; }
    static void runJob2D(const Im2Col2DJob& j, int32_t b, int32_t e, void* w) {
        im2col_sse2::runJob2D(j, b, e, w);
    }
    static void runJobND(const Im2ColNDJob& j, int32_t b, int32_t e, void* w) {
        im2col_sse2::runJobND(j, b, e, w);
    }
};
struct Im2ColAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static constexpr bool kDirect = false;
    // 1x1 kernels of one group go to the pointwise convolution over the compact
    // planes of the pixels they read (Im2Col2DJob::compact; see init()).
    static constexpr bool kCompactPointwise = true;
    // The two-dimensional form hands its products to the AVX2 sgemm.
    static const blas::SgemmKernels* sgemm() { return &blas::sgemm_avx2::kKernels; }
    static void runJob2D(const Im2Col2DJob& j, int32_t b, int32_t e, void* w) {
        im2col_avx2::runJob2D(j, b, e, w);
    }
    static void runJobND(const Im2ColNDJob& j, int32_t b, int32_t e, void* w) {
        im2col_avx2::runJobND(j, b, e, w);
    }
};
struct Im2ColAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    // Column stride 2 with few k goes to the direct form (Im2Col2DJob::directWeights).
    static constexpr bool kDirect = true;
    static constexpr bool kCompactPointwise = false;
    // The two-dimensional form hands its products to the AVX-512 sgemm.
    static const blas::SgemmKernels* sgemm() { return &blas::sgemm_avx512::kKernels; }
    static void runJob2D(const Im2Col2DJob& j, int32_t b, int32_t e, void* w) {
        im2col_avx512::runJob2D(j, b, e, w);
    }
    static void runJobND(const Im2ColNDJob& j, int32_t b, int32_t e, void* w) {
        im2col_avx512::runJobND(j, b, e, w);
    }
};

[[noreturn]] void refuseLayer(const char* message) {
    throw util::exceptions::NodraInvalidLayer(message);
}

// first x values[0] x ... x values[count - 1], or -1 once the product passes limit.
int64_t boundedProduct(int64_t first, const int32_t* values, int32_t count, int64_t limit) {
    int64_t product = first;
    for (int32_t i = 0; i < count; ++i) {
        if (product > limit / values[i]) return -1;
        product *= values[i];
    }
    return product <= limit ? product : -1;
}

// The fixed sizes of the packed layouts of one parameter set.
struct PackedSizes {
    int32_t mg = 0;  // output channels per group
    int32_t mp = 0;  // mg rounded up to a multiple of 4
    int32_t k = 0;   // rows of one group's column block
};

// Checks that the work of one block stays within 32-bit float counts:
// (columnRows + stageRows) x 8 floats. Refuses larger kernels.
void checkBlockSize(int64_t columnRows, int64_t stageRows) {
    if (columnRows < 0 || columnRows + stageRows > kInt32Max / 8) {
        refuseLayer("Convolution kernel is too large.");
    }
}

// rowMajor: the weights as they are (per group mg rows of k), for the sgemm;
// otherwise the 4-channel blocks above.
std::shared_ptr<float> packWeights(const ConstTensor& weights,
                                   const std::vector<uint32_t>& expectedDims, int32_t groups,
                                   const PackedSizes& s, bool rowMajor = false) {
    const Shape& shape = weights.getShape();
    if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
        shape.dims() != expectedDims) {
        throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
    }
    const float* src = weights.getDataAs<float>();
    std::shared_ptr<float> packed;
    const uint64_t k = static_cast<uint64_t>(s.k);
    if (rowMajor) {
        const uint64_t count = static_cast<uint64_t>(groups) * static_cast<uint64_t>(s.mg) * k;
        allocateAlignedFloats(packed, count);
        for (uint64_t i = 0; i < count; ++i) packed.get()[i] = src[i];
        return packed;
    }
    allocateAlignedFloats(packed, static_cast<uint64_t>(groups) * static_cast<uint64_t>(s.mp) * k);
    float* dst = packed.get();
    for (int32_t g = 0; g < groups; ++g) {
        for (int32_t b = 0; b < s.mp / 4; ++b) {
            float* block = dst + (static_cast<uint64_t>(g) * s.mp + static_cast<uint64_t>(b) * 4) * k;
            for (int32_t j = 0; j < 4; ++j) {
                const int32_t channel = b * 4 + j;
                if (channel >= s.mg) {
                    for (uint64_t kk = 0; kk < k; ++kk) block[kk * 4 + j] = 0.0f;
                    continue;
                }
                const float* w = src + (static_cast<uint64_t>(g) * s.mg + channel) * k;
                for (uint64_t kk = 0; kk < k; ++kk) block[kk * 4 + j] = w[kk];
            }
        }
    }
    return packed;
}

std::shared_ptr<float> packBias(const ConstTensor& bias, int32_t groups, const PackedSizes& s) {
    const Shape& shape = bias.getShape();
    if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
        shape.elementCount() != static_cast<uint64_t>(groups) * static_cast<uint64_t>(s.mg)) {
        throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
    }
    const float* src = bias.getDataAs<float>();
    std::shared_ptr<float> packed;
    allocateAlignedFloats(packed, static_cast<uint64_t>(groups) * static_cast<uint64_t>(s.mp));
    float* dst = packed.get();
    for (int32_t g = 0; g < groups; ++g) {
        for (int32_t j = 0; j < s.mp; ++j) {
            dst[static_cast<uint64_t>(g) * s.mp + j] =
                j < s.mg ? src[static_cast<uint64_t>(g) * s.mg + j] : 0.0f;
        }
    }
    return packed;
}

// The most jobs of one compute of about `multiplyAdds` multiply-adds: 1 on a
// single thread, else up to 4 per thread (for balance) of at least minJobWork
// each, in whole rounds of the threads, so a small convolution stays on the caller.
int32_t maxJobsFor(const KernelContext& context, double multiplyAdds,
                   uint64_t minJobWork = util::kMinTaskMultiplyAdds, int32_t perThread = 4) {
    const int32_t threads = conv_common::poolThreads(context);
    if (threads <= 1) return 1;
    const double work = std::min(multiplyAdds, 9.0e18);
    return static_cast<int32_t>(
        util::jobsForWork(threads, static_cast<uint64_t>(work), minJobWork, perThread));
}

// The least multiply-adds of a job of the N-dimensional form, a quarter of a
// compute task's: its blocks of 8 positions multiply at 7-9 G multiply-adds/s on
// one core, a third to a half of the sgemm-based forms' rate that
// util::kMinTaskMultiplyAdds is weighed by, so a job still takes 15-18 us. A 1-D
// layer of 100 positions, 64 -> 64 channels, kernel 3 (1.2 M multiply-adds,
// 0.13-0.16 ms on one core) ran as 2 jobs, 0.09-0.11 ms on 2, 4 and 8 threads.
constexpr uint64_t kNDMinJobWork = util::kMinTaskMultiplyAdds / 4;

// The least multiply-adds of a job of a layer of one spatial axis on the 2-D form
// (see Im2ColNDLogic::init) whose output has at most kFlatShortPositions
// positions: such a plane is about one chunk of the sgemm, and the form's usual
// minimum left 1.2 M multiply-adds (100 positions, 64 -> 64 channels, kernel 3)
// 2 jobs whatever the threads. Half of it: bench/models' small_conv1d (two such
// layers) on 2 / 4 / 8 threads took 0.65-0.85 of the time with the usual
// minimum, and a quarter of it (more, shorter jobs) 1.05-1.5 times the time of
// a half (nodra_run medians, 7-9 interleaved runs, paired). Longer planes
// keep the usual minimum: 995 positions, 32 -> 32 channels ran 10-60% slower in
// 16 jobs of 64 positions than in 5 of 200 (conv_bench, 3 interleaved runs on 2,
// 4 and 8 threads).
// Such a layer takes at most one job per thread: with the plain (not flipped)
// products the 100-position layer runs in 45-60 us on one core, and small_conv1d on
// 2 threads took 0.119 ms in 2 jobs a layer against 0.140 ms in 4 (the 2 rounds of
// jobsForWork), 4 and 8 threads keeping their 4 (8 interleaved runs, paired, load 8-9).
// Its 2 jobs still pay on 2 threads at the median, with a spread that follows
// the second vCPU: small_conv1d on 2 threads took 0.84-0.90 of the 1-thread time
// in four sets of runs and 1.06-1.39 in three (two dedicated or eight shared
// cores against 1 thread; 3-10 interleaved runs, paired; load 6-25). Run alone
// on 2 threads (as the small depthwise and 1x1 layers are) it took the 1-thread
// time, 1.00-1.03, but 1.17-1.44 of the 2 jobs' time in a free minute.
constexpr uint32_t kFlatShortPositions = 256;
constexpr uint64_t kFlatShortMinJobWork = util::kMinTaskMultiplyAdds / 2;
constexpr int32_t kFlatShortJobsPerThread = 1;

void checkComputeTypes(const Tensor& output, const ConstTensor& input) {
    if (output.getDatatype() != util::kDatatypeFloat32 ||
        input.getDatatype() != util::kDatatypeFloat32) {
        throw util::exceptions::NodraInternalLogicError("Unsupported data type");
    }
}

// Input and output of a convolution over `rank` - 2 spatial axes: same batch,
// C = groups x Cg input and M output channels, every extent below 2^31.
void checkTensorShapes(const Shape& output, const Shape& input, uint32_t rank, int64_t channels,
                       int64_t outChannels) {
    bool ok = !output.isUnsettled() && !input.isUnsettled() && output.rank() == rank &&
              input.rank() == rank;
    for (uint32_t d = 0; ok && d < rank; ++d) {
        ok = output.dims()[d] <= kInt32Max && input.dims()[d] <= kInt32Max;
    }
    ok = ok && output.dims()[0] == input.dims()[0] && input.dims()[1] == channels &&
         output.dims()[1] == outChannels;
    if (!ok) {
        throw util::exceptions::NodraInvalidLayer(util::concatMessage(
            "Convolution: input ", input.toString(), " and output ", output.toString(),
            " do not match the parameters."));
    }
}

using conv_common::ActivationRound;

// ---- two dimensions -------------------------------------------------------------

template <typename Core, int kVersion>
class Im2Col2DLogic final : public ConvolutionImpl<Im2Col2D, kVersion> {
public:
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
        if (Core::kCompactPointwise && kh == 1 && kw == 1 && group == 1) {
            // A 1x1 kernel reads one input pixel per output: gathered once into
            // dense planes of the output's grid (strides and pads applied), its
            // products are a pointwise layer's, which the pointwise convolution
            // splits and runs as it runs those. Against the columns gathered chunk
            // by chunk, ResNet-50's stride-2 skips (56 x 56 x 256 -> 512, 28 x 28 x
            // 512 -> 1024, 14 x 14 x 1024 -> 2048, with the Add and Relu) took
            // 0.78, 0.67 and 0.77 of the time on 8 threads (cores 0-7) and 1.01,
            // 0.96 and 0.84 on one (nodra_run --profile, medians of 6-8
            // interleaved rounds, load 8-9).
            const KernelLevel<PointwiseND::Factory>* row =
                findKernelLevel(PointwiseND::kernelTable(), Core::kLevel);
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
                        groups_, sizes_, Core::sgemm() != nullptr);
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
        if (compact_) return pointwise_->mayWriteOverAddend(outputShape, compactShape_);
        if (Core::sgemm() == nullptr) return true;
        return flipMax_ == 0 && flipPanels_ == 0 && !direct_ && phaseWidth_ == 0 &&
               sizes_.k <= Core::sgemm()->blockK;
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
        if (compact_) {
            job.compact = compact_.get();
            runJobs(compactJobs_, context_, [this, &job](int32_t i) {
                Core::runJob2D(job, compactJobs_[i].begin, compactJobs_[i].end, nullptr);
            });
            pointwise_->compute(output, ConstTensor(compact_.get(), compactShape_,
                                                    util::kDatatypeFloat32, context_));
            return;
        }
        if (addend_.isAttached()) {
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
            job.addRow = strides[2];
        }
        job.sgemm = Core::sgemm();
        job.sgemmTile = sgemmTile_;
        job.chunk = chunk_;
        job.packedA = packedA_.get();
        job.packedAGroupFloats = packedAGroupFloats_;
        job.packedColumns = packedColumns_;
        job.smallK = smallK_;
        if (packedColumns_) {
            job.packedABlockFloats = blas::sgemmPackedABlockFloats(*Core::sgemm(), sizes_.mg);
        }
        job.flipMax = flipMax_;
        job.inPlaceColumns = inPlaceColumns_;
        job.flipPitch = flipPitch_;
        job.sgemmFlipTile = sgemmFlipTile_;
        job.flipWeights = flipWeights_.get();
        job.flipGroupFloats = flipGroupFloats_;
        job.flipSlabs = flipSlabCuts_.empty() ? 0 : static_cast<int32_t>(flipSlabCuts_.size()) - 1;
        job.flipSlabCuts = flipSlabCuts_.data();
        job.flipSlabOffsets = flipSlabOffsets_.data();
        job.flipPanels = flipPanels_;
        job.flipPanelCols = flipPanelCols_;
        job.rowPanels = rowPanels_;
        job.rowParts = rowParts_;
        if (direct_ && !this->posActivation) {
            if (!directWeights_) packDirectWeights();
            job.directWeights = directWeights_.get();
            job.directRows = directRows_;
            job.directHalf = directHalf_;
        }

        ActivationRound activation(this->normalActivation.get(), this->posActivation.get());
        if (phases_) {
            job.gatherRound = true;
            runJobs(phaseBuildJobs_, context_, [this, &job](int32_t i) {
                Core::runJob2D(job, phaseBuildJobs_[i].begin, phaseBuildJobs_[i].end, nullptr);
            });
            job.gatherRound = false;
        }
        if (columns_) {
            job.columns = columns_.get();
            job.gatherRound = true;
            job.gatherByPlanes = gatherByPlanes_;
            runJobs(gatherJobs_, context_, [this, &job](int32_t i) {
                Core::runJob2D(job, gatherJobs_[i].begin, gatherJobs_[i].end, nullptr);
            });
            job.gatherRound = false;
            job.gatherByPlanes = false;
        }
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            Core::runJob2D(job, unitStart(record.begin), unitStart(record.end), record.work.get());
        });
    }

    const char* getAlgorithmName() const override { return "Im2Col2D"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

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
        return Core::sgemm() != nullptr ? weights_.get() : nullptr;
    }

private:
    // The first unit of job range bound i: i itself, or where the direct form's
    // jobs count batches (directBatches_ a plane), the first unit of batch i.
    int32_t unitStart(int32_t i) const {
        if (directBatches_ == 0) return i;
        const int64_t plane = i / directBatches_;
        const int64_t within = static_cast<int64_t>(i % directBatches_) * directBatchUnits_;
        return static_cast<int32_t>(plane * directPlaneUnits_ +
                                    std::min<int64_t>(within, directPlaneUnits_));
    }

    // Each group's row-major weights (mg x k) as the sgemm's packed op(B) = W_g^T,
    // one pack per slab of channels [cuts[s], cuts[s + 1]) (Im2Col2DJob::flipSlabs),
    // packed again only when the cuts change.
    void packFlipWeights(std::vector<int32_t> cuts) {
        if (flipWeights_ && cuts == flipSlabCuts_) return;
        const blas::SgemmKernels& kernels = *Core::sgemm();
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
    // its channels' weights as one run of memory. In the pack of the whole group a
    // job's panels of a K block lie between the other jobs' (a tile column's panels
    // of a block side by side): the panel requested after its last one was the
    // next job's, and its own first panel of the next block went unrequested.
    // ResNet-50's 7 x 7 x 512 layers (3x3) on 8 jobs of 64 channels: 0.98 of the
    // time (nodra_run --profile, medians of 5 interleaved runs, load 7-8).
    std::vector<int32_t> flipSlabCutsFor() const {
        std::vector<int32_t> cuts = {0, sizes_.mg};
        if (flipPanels_ > 0) {
            for (int32_t i = 0; i < jobs_.count(); ++i) {
                const int64_t channel =
                    static_cast<int64_t>(jobs_[i].begin % flipPanels_) * flipPanelCols_;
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
        if (!blas::sgemmPacksA(*Core::sgemm(), sgemmTile_)) {
            packedA_.reset();
            return;
        }
        if (packedA_) return;
        packedA_ = blas::sgemmPackABlocks(*Core::sgemm(), weights_.get(), groups_ * sizes_.mg,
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

    // Whether the phase form (see planPhaseForm()) fits the layer: on the sgemm
    // with rows of B, column stride 2 to kIm2ColPhaseMaxStride, a kernel of 2 to
    // 64 taps, the grid's extra columns (the widest tap shift a row) at most an
    // eighth of the output row.
    bool phaseFormFits(const Shape& outShape) const {
        if (Core::sgemm() == nullptr || Core::sgemm()->tilePackedARowsB[sgemmTile_] == nullptr ||
            !blas::sgemmPacksA(*Core::sgemm(), sgemmTile_) || sw_ < 2 ||
            sw_ > kIm2ColPhaseMaxStride || sh_ > kIm2ColPhaseMaxStride || kh_ * kw_ == 1 ||
            kh_ * kw_ > 64) {
            return false;
        }
        const int64_t shiftX = static_cast<int64_t>(kw_ - 1) * dw_ / sw_;
        return 8 * shiftX <= static_cast<int64_t>(outShape.dims()[3]);
    }

    // Where the phase form fits with more k than the direct form takes, narrow
    // planes do not flip and planes on several jobs do not split by output
    // channels with gathered columns: the form has a split of its own (see
    // planPhaseForm()). 28 x 28 x 256 -> 14 x 14 (3x3, stride 2) took 0.93 of the
    // flipped products' time at one thread (ResNet-50, nodra_run --profile,
    // medians of 6 interleaved runs, load 7-8).
    // On a core without the direct form (AVX2) only on several threads, where
    // planPhaseForm() takes it (see there).
    bool phaseFormPreferred(const Shape& outShape) const {
        return sizes_.k > kIm2ColDirectMaxK &&
               (Core::kDirect || conv_common::poolThreads(context_) > 1) && phaseFormFits(outShape);
    }

    // Whether one job of a core without the direct form may take the phase form
    // for k up to the direct form's (the kernels whose taps read each phase plane
    // 4 times or more; see planPhaseForm()).
    bool phaseFormOnOneJob(const Shape& outShape) const {
        const int32_t planes = __builtin_popcount(im2colPhasesUsed(kh_, dh_, sh_)) *
                               __builtin_popcount(im2colPhasesUsed(kw_, dw_, sw_));
        return phaseFormFits(outShape) && kh_ * kw_ >= 4 * planes;
    }

    // The phase form (Im2Col2DJob::phaseWidth) on the sgemm with the weights
    // pre-packed, where phaseFormFits(): the gathered columns (each input value
    // copied kh x kw times, output row piece by piece) give way to one split of
    // the input rows into phases, which the sgemm packs as they are. Sets
    // phaseWidth_ (0: not taken) and, where taken, workBytes to the form's work
    // (its jobs use no other). On one job each chunk builds the phase rows it
    // reads; on several the planes are built once, shared, and the jobs take
    // rectangles of grid positions by channels (units and maxJobs set to them).
    void planPhaseForm(const Shape& outShape, uint64_t& workBytes, int64_t& units,
                       int32_t& maxJobs) {
        phaseWidth_ = 0;
        phaseByRows_ = false;
        phases_.reset();
        phaseBuildJobs_.split(0, 0, 0);
        if (direct_ || flipMax_ > 0 || flipPanels_ > 0 || rowPanels_ > 0 || !packedA_ ||
            !phaseFormFits(outShape)) {
            return;
        }
        const int64_t hout = outShape.dims()[2];
        const int64_t wout = outShape.dims()[3];
        const int64_t shiftX = static_cast<int64_t>(kw_ - 1) * dw_ / sw_;
        const int64_t shiftY = static_cast<int64_t>(kh_ - 1) * dh_ / sh_;
        const int64_t width = wout + shiftX;
        const int64_t planes = static_cast<int64_t>(cg_) *
                               __builtin_popcount(im2colPhasesUsed(kh_, dh_, sh_)) *
                               __builtin_popcount(im2colPhasesUsed(kw_, dw_, sw_));
        // Chunks of whole register panels of grid positions, at most one sgemm
        // tile column and the plane's grid, fewer while the phase rows they span
        // pass kPhaseMaxFloats. The panels are the sgemm's own (16 columns on
        // AVX2): in panels of 32 the 14 x 15 grid of 28 x 28 x 256 -> 14 x 14 (3x3
        // stride 2) on 8 threads fell into parts of 128 and 82 positions, the
        // first rounded up from 98 to 128, and 56 x 56 x 128 -> 28 x 28 and it
        // took 0.87 and 0.89 of the time in panels of 16 (bench/conv_bench,
        // medians of 4 interleaved rounds, load 4-5).
        const int64_t panel =
            std::max<int64_t>(1, std::min<int64_t>(kIm2ColPhasePanel, Core::sgemm()->splitCols));
        phasePanel_ = static_cast<int32_t>(panel);
        const int64_t tileCols = Core::sgemm()->tileCols[sgemmTile_] / panel * panel;
        int64_t chunk = std::max<int64_t>(
            panel, std::min<int64_t>(tileCols, (hout * width + panel - 1) / panel * panel));
        const auto spanned = [&](int64_t c) { return (c - 1) / width + 2; };
        const auto floats = [&](int64_t c) { return planes * (spanned(c) + shiftY) * width; };
        while (chunk > panel && floats(chunk) > kPhaseMaxFloats) chunk -= panel;
        if (floats(chunk) > kPhaseMaxFloats) return;
        const int64_t images = static_cast<int64_t>(outShape.dims()[0]) * groups_;
        const int64_t imageFloats = (planes * (hout + shiftY) * width + 15) / 16 * 16;
        const int32_t threads = conv_common::poolThreads(context_);
        // On one job of a core without the direct form, a kernel whose taps read
        // each phase plane 4 times or more (the 7x7 stem: 49 taps on 4 planes a
        // channel) builds the planes once for the whole image as the jobs of a
        // shared build would, and its chunks read them in place of the gathered
        // columns (see below).
        const bool oneJobPhases = !Core::kDirect && maxJobs == 1 && kh_ * kw_ >= 4 * planes / cg_;
        const bool shared =
            ((maxJobs > 1 && threads > 1) || oneJobPhases) && images * threads <= kInt32Max &&
            images * imageFloats <= kSharedPhaseMaxFloats && images * cg_ <= kInt32Max;
        // A core without the direct form (AVX2) takes it only shared and with more
        // k than the direct form would take. Against the gathered columns on the
        // pre-packed weights, ResNet-50's 3x3 stride-2 layers 56 x 56 x 128, 28 x
        // 28 x 256 and 14 x 14 x 512 took 0.85, 0.99 and 1.05 of the time on 8
        // threads (medians; best runs 0.79, 0.93, 0.97) and 0.95, 1.06 and 0.98 on
        // one, its grid's extra columns costing what the gather saves there; 3 ->
        // 32 channels (k = 27) on one thread 1.16 (nodra_run --profile and
        // conv_bench, medians of 5-8 interleaved rounds, load 4-7). On one job,
        // the planes built once for the image (as below) in place of the gather
        // into the packed layout, 56 x 56 x 128 took 0.99 of the time (the build
        // and the packing of the planes' rows 14% of the layer, the gather 19%;
        // conv_bench, median of 12 paired rounds, load 16-17).
        // On one job it takes the kernels of many taps per plane whatever their
        // k: the 7x7 stem (k = 147) took 0.90-0.94 of the gathered columns' time
        // at one thread (its gather was 15% of the layer); on 8 threads it stays
        // on the columns, the shared planes' rectangles taking 1.2-1.4 times as
        // long (bench/conv_bench, 2-3 interleaved rounds, load 4-8).
        // The shared planes read in place by a register tile of this family's own
        // (6 channels by 16 grid columns, each tap's row a pointer into a plane,
        // the weights packed per tile, no packing of B) in place of the sgemm's
        // rows of B took 0.98-1.10 of the time at one thread and 1.00-1.13 on 8
        // for the three ResNet-50 layers above (bench/conv_bench, medians and
        // best rounds of 6-8 interleaved rounds, two sets, load 5-11): the
        // sgemm's aligned packed panels keep their lead over loads from
        // scattered, mostly unaligned rows.
        if (!Core::kDirect && (!shared || (sizes_.k <= kIm2ColDirectMaxK && !oneJobPhases))) {
            return;
        }
        phaseWidth_ = static_cast<int32_t>(width);
        phaseChunk_ = static_cast<int32_t>(chunk);
        phaseRows_ = static_cast<int32_t>(shared ? hout : spanned(chunk));
        phaseShiftY_ = static_cast<int32_t>(shiftY);
        // Staged rows of whole panels, off multiples of 256 floats (L1 sets).
        int64_t pitch = chunk;
        if (pitch % 256 == 0) pitch += 16;
        phasePitch_ = static_cast<int32_t>(pitch);
        phaseParts_ = 0;
        phasePieces_ = 0;
        phasePieceRows_ = 0;
        if (shared) {
            // One rectangle per job: parts x pieces = jobs, the busiest
            // rectangle's rows and columns weighed with what a product costs
            // beside its multiply-adds (packing its columns: about 16 rows' worth;
            // its weights' reads and epilogue: about a panel of columns).
            // Up to 4 rectangles a thread, claimed as the threads came free, gained
            // on a loaded host (ResNet-50's 56 x 56 x 128 and 28 x 28 x 256, 3x3
            // stride 2 on 8 threads: 0.83-0.96 at load 8-13) and lost on a quieter
            // one (1.07-1.11 at load 2-5, every rectangle re-reading shared planes
            // from other cores' caches): one a thread stays. Two a thread taken by
            // thread (each thread its own two, then the others' last ones): 1.04
            // and 1.10 of the time (nodra_run --profile, paired medians of 14
            // interleaved runs, load 9-10).
            const int64_t gridPanels = (hout * width + panel - 1) / panel;
            const int64_t rowUnit = Core::sgemm()->packedARowMultiple;
            const int64_t rowGroups = (sizes_.mg + rowUnit - 1) / rowUnit;
            const int64_t jobs = std::min<int64_t>(maxJobs, threads);
            int64_t bestCost = -1, bestParts = 1, bestPieces = 1;
            for (int64_t parts = 1; parts <= jobs; ++parts) {
                const int64_t pieces = jobs / parts;
                if (jobs % parts != 0 || parts > gridPanels || pieces > rowGroups) continue;
                const int64_t cols = (gridPanels + parts - 1) / parts * panel;
                const int64_t rows = (rowGroups + pieces - 1) / pieces * rowUnit;
                const int64_t cost = (rows + 16) * (cols + panel);
                if (bestCost < 0 || cost < bestCost) {
                    bestCost = cost;
                    bestParts = parts;
                    bestPieces = pieces;
                }
            }
            const int64_t pieceRows = (rowGroups + bestPieces - 1) / bestPieces * rowUnit;
            phaseParts_ = static_cast<int32_t>(bestParts);
            phasePieceRows_ = static_cast<int32_t>(pieceRows);
            // A grid in one part with rows of a few register panels or more takes
            // them one at a time, written straight into the output planes: the
            // staged block's copy into the planes (the stem: 64 x 112 x 112
            // floats, through L3) goes, and with it the products of the grid's
            // extra columns. The 7x7 stem at one thread (AVX2, rows of 7 panels)
            // took 0.89 and 0.91 of the time of the grid's chunks of 128 in two
            // sets (bench/conv_bench, medians of 16 paired rounds; best rounds
            // 0.90-0.94, load 2-5).
            phaseByRows_ = bestParts == 1 && wout >= kIm2ColPhaseRowPanels * panel;
            phasePieces_ = static_cast<int32_t>((sizes_.mg + pieceRows - 1) / pieceRows);
            phaseImageFloats_ = imageFloats;
            // The planes, then the slack a rounded-up last panel reads: zeros.
            const uint64_t total = static_cast<uint64_t>(images * imageFloats + panel + width + 16);
            allocateAlignedFloats(phases_, total);
            std::memset(phases_.get() + images * imageFloats, 0,
                        static_cast<size_t>(total - images * imageFloats) * sizeof(float));
            units = images * phaseParts_ * phasePieces_;
            maxJobs = static_cast<int32_t>(std::min<int64_t>(units, kInt32Max));
        }
        workBytes = static_cast<uint64_t>(im2colPhaseFloats(jobGeometry())) * sizeof(float);
    }

    // The pointwise products over compact planes (see init()), where the object
    // has them, the pointwise convolution takes the addend attached (if any) and
    // the planes are not empty and stay within kCompactMaxFloats: the planes,
    // their shape (compactShape_) and the round of jobs that gathers them, split
    // by input channels (one job per thread, bands of channels by thread). False
    // when not taken.
    bool planCompact(const Shape& outShape) {
        if (!pointwise_ || (addend_.isAttached() && !pointwiseAddend_)) return false;
        const uint64_t planes = static_cast<uint64_t>(outShape.dims()[0]) * cg_;
        const uint64_t plane = static_cast<uint64_t>(outShape.dims()[2]) * outShape.dims()[3];
        if (plane > static_cast<uint64_t>(kInt32Max) || planes > static_cast<uint64_t>(kInt32Max) ||
            planes * plane == 0 || planes * plane > kCompactMaxFloats) {
            return false;
        }
        compactShape_ = Shape(outShape.dims()[0], static_cast<uint32_t>(cg_), outShape.dims()[2],
                              outShape.dims()[3]);
        allocateAlignedFloats(compact_, planes * plane);
        const int32_t jobs =
            maxJobsFor(context_, static_cast<double>(planes) * plane * sizes_.mg) > 1
                ? conv_common::poolThreads(context_)
                : 1;
        compactJobs_.split(static_cast<int32_t>(planes), jobs, 0);
        compactJobs_.setByThread(true);
        return true;
    }

    // Whether the gathered columns of every image fit the shared buffer
    // (kSharedColumnsMaxFloats), their positions counted in 32 bits.
    bool sharedColumnsFit(const Shape& outShape) const {
        const uint64_t positions = static_cast<uint64_t>(outShape.dims()[0]) * groups_ *
                                   outShape.dims()[2] * outShape.dims()[3];
        return positions <= static_cast<uint64_t>(kInt32Max) &&
               positions * static_cast<uint64_t>(sizes_.k) <= kSharedColumnsMaxFloats;
    }

    // A job's kernel geometry and planned sizes (the tensors and the other plans
    // are filled in per compute).
    Im2Col2DJob jobGeometry() const {
        Im2Col2DJob job{};
        job.kh = kh_;
        job.kw = kw_;
        job.sh = sh_;
        job.sw = sw_;
        job.pt = pt_;
        job.pl = pl_;
        job.dh = dh_;
        job.dw = dw_;
        job.groups = groups_;
        job.mg = sizes_.mg;
        job.cg = cg_;
        job.mp = sizes_.mp;
        job.k = sizes_.k;
        job.phaseWidth = phaseWidth_;
        job.phasePanel = phasePanel_;
        job.phaseChunk = phaseChunk_;
        job.phaseRows = phaseRows_;
        job.phaseShiftY = phaseShiftY_;
        job.phasePitch = phasePitch_;
        job.phases = phases_.get();
        job.phaseImageFloats = phaseImageFloats_;
        job.phaseParts = phaseParts_;
        job.phasePieces = phasePieces_;
        job.phasePieceRows = phasePieceRows_;
        job.phaseByRows = phaseByRows_;
        return job;
    }

    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) {
            return;
        }
        planned_ = false;
        checkTensorShapes(outShape, inShape, 4, static_cast<int64_t>(groups_) * cg_,
                          static_cast<int64_t>(groups_) * sizes_.mg);
        compact_.reset();
        compactJobs_.split(0, 0, 0);
        if (planCompact(outShape)) {
            outShape_ = outShape;
            inShape_ = inShape;
            planned_ = true;
            ++planCount_;
            return;
        }
        const int64_t blocks = (static_cast<int64_t>(outShape.dims()[3]) + 7) / 8;
        // Extents are below 2^31, so each partial product stays below 2^63.
        int64_t units = static_cast<int64_t>(outShape.dims()[0]) * groups_;
        units = units > kInt32Max ? units : units * outShape.dims()[2];
        units = units > kInt32Max ? units : units * blocks;
        if (units > kInt32Max) {
            refuseLayer("Convolution output is too large.");
        }
        uint64_t workBytes = (static_cast<uint64_t>(sizes_.k) + static_cast<uint64_t>(sizes_.mg)) *
                             8 * sizeof(float);
        if (Core::sgemm() != nullptr) {
            // The sgemm takes the output plane's pitch as a 32-bit stride.
            const uint64_t plane = static_cast<uint64_t>(outShape.dims()[2]) * outShape.dims()[3];
            if (plane > static_cast<uint64_t>(kInt32Max)) {
                refuseLayer("Convolution output is too large.");
            }
            // Chunks of positions whose columns take about 1 MiB: 16 to 256
            // positions, a multiple of 16. Gathered into the packed layout (see
            // packedColumns_ below) 56 x 56 x 128 -> 28 x 28 (K = 1152, chunks of
            // 224) took 0.98-1.02 of the time in chunks of 112, 128, 160, 192 or
            // 256 (conv_bench, one thread, medians of 10 paired rounds, load 2).
            const int64_t fit = (int64_t{1} << 18) / sizes_.k / 16 * 16;
            chunk_ = static_cast<int32_t>(fit < 16 ? 16 : (fit > 256 ? 256 : fit));
            sgemmTile_ = blas::sgemmTileChoice(*Core::sgemm(), sizes_.mg, chunk_, sizes_.k, 1);
            // Narrow planes (7 x 7, some 14 x 14) flip their products: positions fill
            // the 6-row register groups, output channels the 16-wide panels, the
            // weights, packed once here, stream from memory once per chunk, and
            // the columns, gathered by position, are read in place (no packing).
            // Few output channels would leave the panels part empty.
            const uint64_t flipFloats = (plane + 15) / 16 * 16 * static_cast<uint64_t>(sizes_.mg);
            const bool narrow = flipNarrow_ && !phaseFormPreferred(outShape) && sizes_.mg >= 32 &&
                                sizes_.k >= kFlipMinK &&
                                (plane <= static_cast<uint64_t>(kFlipPositions) ||
                                 (plane <= static_cast<uint64_t>(kFlipPositionsInL2) &&
                                  flipFloats <= static_cast<uint64_t>(kFlipL2Floats)));
            flipMax_ = narrow && Core::sgemm()->packBTransposedAll != nullptr
                           ? static_cast<int32_t>(std::max<uint64_t>(plane, kFlipPositions))
                           : 0;
            // One input channel and one kernel row over planes one row high (the
            // first layer of a 1-D signal): position t's columns are the kw input
            // values from its window start, so the flipped product reads them in
            // place with row stride sw, every chunk flipped, and only chunks
            // touching the pads gather. Gathered, the columns of 1 -> 32 channels,
            // kernel 80, stride 4 are 80 strided copies of every position.
            inPlaceColumns_ = !narrow && cg_ == 1 && kh_ == 1 && dw_ == 1 &&
                              outShape.dims()[2] == 1 && sizes_.mg >= kInPlaceMinChannels &&
                              sizes_.k >= kFlipMinK && Core::sgemm()->packBTransposedAll != nullptr;
            if (inPlaceColumns_) flipMax_ = chunk_;
            // A flipped plane is one chunk: each chunk streams the job's weights
            // again (7 x 7 with K = 4608 took chunks of 48 and 1 position).
            if (flipMax_ > 0 && !inPlaceColumns_) {
                chunk_ = std::max(chunk_, static_cast<int32_t>((plane + 15) / 16 * 16));
            }
            sgemmFlipTile_ = blas::sgemmTileChoice(*Core::sgemm(), chunk_, sizes_.mg, sizes_.k, 1);
            if (static_cast<uint64_t>(flipMax_) < plane && !inPlaceColumns_) packWeightsAsA();
            flipPitch_ = sizes_.mg % 64 == 0 ? sizes_.mg + 16 : sizes_.mg;
            // Chunks not flipped on the pre-packed weights whose products take
            // several K blocks gather their columns straight into the sgemm's
            // packed layout, a block at a time (Im2Col2DJob::packedColumns), in
            // place of a column matrix of the whole chunk (1 MiB, through L3 once
            // written and once read by the sgemm's packing): a job's work drops to
            // one block's pack (56 x 56 x 128 -> 28 x 28, 3x3 stride 2, K = 1152:
            // 1008 KiB of columns, now 224 KiB). Its time at one thread took
            // 0.98-1.01 of the column matrix's (medians of 6-12 paired rounds, five
            // sets; best rounds 0.97-1.02; conv_bench, AVX2, load 8-11): the
            // gather into the panels costs what the packing did. Products of one
            // block keep the column matrix, whose packing stays in L1: MobileNet-v2's
            // stem (K = 27) took 1.13 times as long gathered into the packed layout,
            // in chunks of 256 or of 128 positions.
            // The gather keeps each panel's offset in a table of
            // kIm2ColPackedMaxPanels.
            packedColumns_ = flipMax_ == 0 && packedA_ && sizes_.k > Core::sgemm()->blockK &&
                             Core::sgemm()->tilePackedAB[sgemmTile_] != nullptr &&
                             Core::sgemm()->packedBPanelOffset != nullptr &&
                             chunk_ <= static_cast<int64_t>(kIm2ColPackedMaxPanels) *
                                           Core::sgemm()->packedBPanelCols;
            // Products of one block of few k take the sgemm's small-K tiles, whose
            // register groups leave no rows past the output channels and whose
            // strips of panels share the packed columns: MobileNet-v2's stem (3x3
            // stride 2, 3 -> 32 channels, K = 27) at one thread 0.92-0.94 of the
            // time warm and 0.90-0.91 with cold caches (conv_bench, medians of 8
            // paired rounds, two sets, load 7-9). Their sums start from the bias,
            // where every other form adds it after the products: not for kernels
            // that one job would take to the phase form (see planPhaseForm()), so
            // that a layer's bits do not depend on the thread count.
            smallK_ = flipMax_ == 0 && Core::sgemm()->tileSmallK != nullptr &&
                      sizes_.k <= Core::sgemm()->smallKMaxK && !phaseFormOnOneJob(outShape);
            Im2Col2DJob columns{};
            columns.k = sizes_.k;
            columns.chunk = chunk_;
            columns.sgemm = Core::sgemm();
            columns.packedColumns = packedColumns_;
            workBytes = (static_cast<uint64_t>(im2colColumnFloats(columns)) +
                         static_cast<uint64_t>(sizes_.mg) * 8 +
                         (flipMax_ > 0 ? static_cast<uint64_t>(chunk_) * flipPitch_ : 0)) *
                        sizeof(float);
        }
        // A unit is 8 output pixels of one group: 8 * k * mg multiply-adds.
        int32_t maxJobs =
            maxJobsFor(context_, 8.0 * static_cast<double>(units) * sizes_.k * sizes_.mg,
                       minJobWork_, jobsPerThread_);
        flipPanels_ = 0;
        sharedColumns_ = false;
        if (flipMax_ > 0 && !inPlaceColumns_) {
            // Flipped (narrow) planes split by output channels: split by rows, every
            // job streamed all of the group's packed weights (9.4 MiB for 512 -> 512),
            // and 7x7x512 ran only 2.0x faster on 4 threads than on 1. The panels
            // and their split follow one job per thread; the jobs then take up to
            // kSharedFlipJobsPerThread where they share the gathered columns (see below),
            // else one per thread, each gathering its images' columns anew.
            // Panels of one register panel (16 channels on AVX2): a job's run of
            // panels costs one product per tile column it touches whatever their
            // width, and the narrowest spread best. Panels of a whole tile column
            // (128) put 512 channels on 3 threads into jobs of 2, 1 and 1 panels;
            // now 11, 11 and 10 of 16: 7 x 7 x 512 (3x3) on 1 / 2 / 3 threads
            // 3.52 / 1.93 / 2.22 -> 3.42 / 1.79 / 1.62 ms with panels of 64 (3, 3
            // and 2), its stride-2 form from 14 x 14 3.44 / 1.79 / 2.21 -> 3.42 /
            // 1.90 / 1.65 ms (conv_bench, medians of 6 interleaved runs); panels of
            // 16 against 64 on 3 threads 1.96 -> 1.69 and 1.99 -> 1.78 ms, and 1x1
            // stride 2 14 x 14 x 1024 -> 2048 (16 panels of 128 in jobs of 6, 5 and
            // 5) 1.36 -> 1.26 ms. Fewer tile columns than jobs (4 for 512 channels
            // on 8 threads) kept the split by rows, which gives every thread a job; now
            // only where the weights do not outweigh the columns each panel job
            // gathers (channels below 4 times the plane's positions, as the split
            // of planes not flipped weighs them): 14 x 14 x 256 (2.4 MiB of
            // weights) keeps it.
            const blas::SgemmKernels& kernels = *Core::sgemm();
            const int32_t tileCols = kernels.tileCols[sgemmFlipTile_];
            const int64_t images = static_cast<int64_t>(outShape.dims()[0]) * groups_;
            const int32_t splitJobs = maxJobs;
            maxJobs = std::min(maxJobs, conv_common::poolThreads(context_));
            const bool narrower =
                images * ((sizes_.mg + tileCols - 1) / tileCols) >= maxJobs ||
                static_cast<int64_t>(sizes_.mg) >=
                    4 * static_cast<int64_t>(outShape.dims()[2]) * outShape.dims()[3];
            const int32_t width =
                narrower && kernels.packedBPanelCols > 0 && tileCols % kernels.packedBPanelCols == 0
                    ? kernels.packedBPanelCols
                    : tileCols;
            const int32_t panels = (sizes_.mg + width - 1) / width;
            const int64_t panelUnits = images * panels;
            if (panelUnits >= maxJobs && panelUnits <= kInt32Max) {
                flipPanels_ = panels;
                flipPanelCols_ = width;
                units = panelUnits;
                // Jobs of one thread each wait for the slowest vCPU, a thread that
                // starts late (preempted by other load) holding its whole share
                // while the others idle: ResNet-50's 7 x 7 x 512 layers (3x3, and
                // 3x3 stride 2 from 14 x 14) on 8 threads of a loaded host (load
                // 10-12) took 1011, 864 and 885 us in 32 jobs of one panel against
                // 1202, 1076 and 1073 in 8 of 4 (nodra_run --profile, medians of 8
                // interleaved runs); the best runs 941, 795, 773 against 764, 699,
                // 718, each job reading all the shared columns.
                // Each job streams all the shared columns (900 KiB for 7 x 7 x 512,
                // more than a core's L2) once per product, so a thread's jobs read
                // them once each: kSharedFlipJobsPerThread jobs a thread keep one
                // to spare for a thread held up. The three layers' products and
                // gathers on 8 threads of a quieter host (cores 0-7, load 0.5-3.6,
                // the pool's per-loop wall times, medians of 100 predictions, 6
                // interleaved runs each) took 0.87 of the time in 16 jobs of two
                // panels against 32 of one (1312-1349 against 1502-1544 us a
                // prediction), and 0.83 in 8 of four.
                // The jobs that share the columns keep none in their work.
                const int32_t sharedJobs = std::min(splitJobs, maxJobs * kSharedFlipJobsPerThread);
                sharedColumns_ = sharedColumnsFit(outShape) &&
                                 std::min<int64_t>(panelUnits, std::max(maxJobs, sharedJobs)) > 1;
                if (sharedColumns_) {
                    maxJobs = std::max(maxJobs, sharedJobs);
                    workBytes -= static_cast<uint64_t>(im2colFlipColumnPitch(sizes_.k)) * chunk_ *
                                 sizeof(float);
                }
            }
        }
        rowPanels_ = 0;
        rowParts_ = 0;
        if (Core::sgemm() != nullptr && flipMax_ == 0 && maxJobs > 1 &&
            !phaseFormPreferred(outShape)) {
            // Planes not flipped whose jobs would each stream all of the group's
            // weights for few positions split by output channels instead, each job
            // gathering the columns of every position: taken when the weights the
            // split by positions reads (a pass per job) are at least 4 times the
            // columns the split by channels gathers (a pass per job). 28 x 28 x 512
            // -> 14 x 14 x 1024 (1x1, stride 2, 2 MiB of weights, 196 positions, 8
            // jobs on 2 threads: 21 times) ran 1.27x faster on 2 threads than on 1
            // warm and 1.04x with cold caches; split by channels 1.5x either way
            // (bench/conv_bench best / best-chain, 2 threads: 3.05 -> 2.63 and
            // 3.44 -> 2.61 ms, medians of 6 paired runs). 56 x 56 x 256 -> 28 x 28 x
            // 512 (2.6 times) gained nothing: its jobs gathered 1.6 MiB of strided
            // input each. Taken only when the panels spread well enough over one
            // job per thread (the busiest job's whole panels at most 25% above the
            // mean channel count; 1024 channels, 11 panels of 96 rows on AVX2: 12.5%
            // on 2 and 4 threads): 128 channels are a panel of 96 rows and one of
            // 32, which would leave one thread most of the work. Uneven panels are
            // taken too where the split by positions would give each job fewer
            // positions than kRowPanelsFewPositions, each of its passes over the
            // weights then feeding less than one register panel of columns: 28 x 28
            // x 512 -> 14 x 14 x 1024 on 8 threads (11 panels: 3 jobs of 2, against
            // 8 jobs of 24-28 positions) ran 0.81 (input written by the threads)
            // and 0.92 (warm, with the residual Add) of the split by positions'
            // time (bench/conv_bench, AVX-512, medians of 5 interleaved rounds, load
            // 9-11).
            const int64_t positions = static_cast<int64_t>(outShape.dims()[0]) * groups_ *
                                      outShape.dims()[2] * outShape.dims()[3];
            const int32_t rows = Core::sgemm()->tileRows[sgemmTile_];
            const int32_t panels = (sizes_.mg + rows - 1) / rows;
            const int64_t panelUnits = static_cast<int64_t>(outShape.dims()[0]) * groups_ * panels;
            const int32_t jobs = std::min(maxJobs, conv_common::poolThreads(context_));
            const int64_t busiest = (panelUnits + jobs - 1) / jobs;
            const int64_t channels = static_cast<int64_t>(outShape.dims()[0]) * groups_ * sizes_.mg;
            if (static_cast<int64_t>(maxJobs) * sizes_.mg >= 4 * jobs * positions &&
                panelUnits >= jobs && panelUnits <= kInt32Max &&
                (busiest * rows * jobs * 4 <= channels * 5 ||
                 positions < kRowPanelsFewPositions * jobs)) {
                rowPanels_ = panels;
                units = panelUnits;
                maxJobs = jobs;
                // Panels that do not fill whole rounds of the jobs get each image's
                // positions cut into parts (of whole register tiles), each job a run
                // of panels of one part, when that shortens the busiest job by a
                // tenth: 1024 channels (11 panels of 96 rows) on 8 threads had 3
                // jobs of 2 panels; in 2 parts 6 jobs take 3 half panels (each
                // gathering its half of the columns): 28 x 28 x 512 -> 14 x 14 x 1024
                // with the Add and Relu in ResNet-50, 0.84 of the time (AVX-512,
                // nodra_run --profile, medians of 8 interleaved runs, load 13-14;
                // AVX2 1.00).
                const int64_t plane = static_cast<int64_t>(outShape.dims()[2]) * outShape.dims()[3];
                const auto busiestOf = [&](int64_t parts) {
                    return static_cast<double>((panelUnits * parts + jobs - 1) / jobs) / parts;
                };
                int64_t parts = 1;
                for (int64_t n = 2;
                     n <= kRowPanelsMostParts &&
                     plane >= n * kRowPanelsLeastPartTiles * Core::sgemm()->splitCols &&
                     panelUnits * n <= kInt32Max;
                     ++n) {
                    if (busiestOf(n) < busiestOf(parts) && busiestOf(n) * 10 <= busiestOf(1) * 9) {
                        parts = n;
                    }
                }
                rowParts_ = static_cast<int32_t>(parts);
                units = panelUnits * parts;
            }
        }
        if (Core::sgemm() != nullptr && flipPanels_ == 0 && rowPanels_ == 0 &&
            static_cast<uint64_t>(sizes_.mg) * static_cast<uint64_t>(sizes_.k) >
                kPositionJobWeightFloats) {
            // Split by positions, every job multiplies its chunks by all the group's
            // weights, read again from L3 for each chunk when they do not stay in
            // L2 beside the packed columns: jobs of whole runs of positions, one
            // per thread, make the fewest passes over them. 28 x 28 x 128 from
            // 56 x 56 (3x3, stride 2, 576 KiB of weights: 12 jobs of about 65
            // positions on 3 threads) 1.85 -> 1.38 ms on 3 threads and 2.01 ->
            // 1.74 on 2 (conv_bench, medians of 4 interleaved runs); 28 x 28 x 512
            // from 56 x 56 x 256 (1x1, stride 2, 512 KiB) unchanged, 1.30 -> 1.28;
            // the 7x7 stem (37 KiB) keeps its 4 jobs per thread.
            maxJobs = std::min(maxJobs, conv_common::poolThreads(context_));
        }
        direct_ = false;
        if (Core::kDirect && Core::sgemm() != nullptr && flipMax_ == 0 && flipPanels_ == 0 &&
            rowPanels_ == 0 && sw_ == 2 && dw_ == 1 && dh_ == 1 && sizes_.k >= kDirectMinK &&
            sizes_.k <= kIm2ColDirectMaxK && sizes_.mg % kIm2ColDirectRows == 0) {
            // Column stride 2 with few k: the direct form reads each tap's values
            // from the input rows split into even and odd columns, where the
            // gathered columns cost as much again as their products (the 7x7
            // stem: k = 147 values per position). Batches of about 48 vectors of
            // positions, their input rows within kDirectMaxFloats.
            const int64_t wout = outShape.dims()[3];
            const int64_t half = (wout + (kw_ - 1) / 2 + 16 + 15) / 16 * 16;
            const int64_t perRow = (wout + 15) / 16;
            const int64_t wanted =
                std::min<int64_t>((48 + perRow - 1) / perRow, outShape.dims()[2]);
            int64_t rows = wanted;
            const auto floats = [&](int64_t r) {
                return im2colDirectFloats(cg_, static_cast<int32_t>(r), sh_, kh_,
                                          static_cast<int32_t>(half));
            };
            while (rows > 1 && floats(rows) > kDirectMaxFloats) --rows;
            // Each batch streams all of the group's weights once: when the input
            // rows of many planes leave room for under half the batch, the weights
            // are read again for little work and the sgemm's chunks do better (1x1
            // stride 2, 56 x 56 x 256 -> 512: batches of one row of 28 positions,
            // 8.5 -> 5.1 ms on the sgemm at one thread, with the Add and Relu).
            if (half <= kDirectMaxFloats && floats(rows) <= kDirectMaxFloats &&
                2 * rows >= wanted) {
                direct_ = true;
                directRows_ = static_cast<int32_t>(rows);
                directHalf_ = static_cast<int32_t>(half);
                workBytes = std::max<uint64_t>(workBytes,
                                               static_cast<uint64_t>(floats(rows)) * sizeof(float));
            }
        }
        planPhaseForm(outShape, workBytes, units, maxJobs);
        if (direct_ || phaseWidth_ > 0) {
            packedColumns_ = false;
            smallK_ = false;
        }
        directBatches_ = 0;
        const int64_t planeUnits = static_cast<int64_t>(outShape.dims()[2]) * blocks;
        const int64_t planeBatches =
            direct_ ? (static_cast<int64_t>(outShape.dims()[2]) + directRows_ - 1) / directRows_
                    : 0;
        const int64_t batches = planeUnits > 0 ? units / planeUnits * planeBatches : 0;
        if (direct_ && maxJobs > 1 && batches >= conv_common::poolThreads(context_) &&
            batches <= kInt32Max) {
            // The direct form's jobs are whole batches of directRows_ output rows:
            // a job that starts or ends inside a batch loads the input rows of its
            // part again (kh rows for a row or two of outputs). The 7x7 stem (16
            // batches of 7 rows) on 8 threads in 16 jobs against 32 of 3.5 rows:
            // 0.93 warm, 0.97 with the input written by the threads
            // (bench/conv_bench, medians of 6 interleaved rounds, load 8-11). Only
            // with a batch per thread or more: planes of one row (one-axis layers)
            // are a batch each.
            directBatches_ = static_cast<int32_t>(planeBatches);
            directPlaneUnits_ = static_cast<int32_t>(planeUnits);
            directBatchUnits_ = static_cast<int32_t>(static_cast<int64_t>(directRows_) * blocks);
            jobs_.split(static_cast<int32_t>(batches), maxJobs, workBytes);
        } else {
            jobs_.split(static_cast<int32_t>(units), maxJobs, workBytes);
        }
        if (phases_) {
            // The shared planes' build, a round of its own split by input channels:
            // each job reads its channels' input rows as long runs. Built by the
            // product jobs instead, each claiming (atomically) the units of the
            // rows its chunks read and waiting for those its partners claimed,
            // ResNet-50's 56 x 56 x 128 and 28 x 28 x 256 (3x3 stride 2) on 8
            // threads took 1.05-1.10 and 1.00-1.09 of the round's time in units of
            // 2 rows by 4 channel blocks, 1.10 and 1.07 in units of 8 rows, 1.01
            // and 1.00 in whole planes by 16 channel blocks (no join, the claims
            // balancing the build) (nodra_run --profile, medians of paired ratios
            // of 12-20 interleaved runs, four sets, load 9-15; the same code built
            // twice ran 0.95-1.00 against itself): the round costs less than the
            // short runs and the waits on a partner held up mid-build. The loss at
            // 8 threads lies in the rectangles: their times spread 0.77-1.2 of the
            // mean (700-1090 us in the model), all starting within 3-28 us.
            const int64_t channels = static_cast<int64_t>(outShape.dims()[0]) * groups_ * cg_;
            phaseBuildJobs_.split(static_cast<int32_t>(channels), jobs_.count(), 0);
        }
        // Split by positions (rows of each plane in turn), thread t takes the t-th
        // band of the output rows, and of the input rows they read: the bands the
        // layers split by positions before and after hand it.
        jobs_.setByThread(flipPanels_ == 0 && rowPanels_ == 0 && !phases_);
        if (flipMax_ > 0) packFlipWeights(flipSlabCutsFor());
        columns_.reset();
        gatherJobs_.split(0, 0, 0);
        gatherByPlanes_ = false;
        if (sharedColumns_) {
            // Flipped panels on several jobs share one gather of the columns (a
            // round of its own) instead of each job gathering every position: 7 x 7
            // x 512 (3x3) gathered 49 x 4608 values on each of 8 jobs, as long as
            // an eighth of its products.
            // Its jobs take whole runs of positions, one per thread: 49 positions
            // in 16 or 32 jobs of 1-3 took 1.2-1.6 times as long as in 7 or 8
            // (ResNet-50 on 8 threads, nodra_run, 2 interleaved runs, load 12-17).
            // Input planes larger than the output's (strides) go by input planes
            // instead, a run of channels per thread: a run of positions read a
            // few rows of every plane, written by every core. ResNet-50's 14 x 14
            // x 512 -> 7 x 7 (3x3 stride 2) on 8 threads gathered in 66-70 us
            // against 99-112 (cores 0-7, load 2-3, the pool's per-loop wall
            // times, medians of 100 predictions, 5 interleaved runs); its 7 x 7 x
            // 512 layers (stride 1) in 58-68 against 40-70, and keep the positions.
            const uint64_t images = static_cast<uint64_t>(outShape.dims()[0]) * groups_;
            const uint64_t plane = static_cast<uint64_t>(outShape.dims()[2]) * outShape.dims()[3];
            allocateAlignedFloats(
                columns_, images * plane * static_cast<uint64_t>(im2colFlipColumnPitch(sizes_.k)));
            gatherByPlanes_ = static_cast<uint64_t>(inShape.dims()[2]) * inShape.dims()[3] > plane;
            // Both unit counts stay within the columns' floats, which
            // sharedColumnsFit() bounds below 2^31.
            gatherJobs_.split(static_cast<int32_t>(images * (gatherByPlanes_ ? cg_ : plane)),
                              std::min(jobs_.count(), conv_common::poolThreads(context_)), 0);
            gatherJobs_.setByThread(gatherByPlanes_);
        }
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        ++planCount_;
    }

    KernelContext context_;
    int32_t kh_ = 0, kw_ = 0, sh_ = 0, sw_ = 0, pt_ = 0, pl_ = 0, dh_ = 0, dw_ = 0;
    int32_t groups_ = 0, cg_ = 0;
    // Output planes of at most kFlipPositions positions take the flipped
    // products, and those of at most kFlipPositionsInL2 when the flipped block
    // (positions x channels) takes at most kFlipL2Floats: 14 x 14 x 256 (3x3,
    // stride 2) ran 4-6% faster flipped, 14 x 14 x 1024 (1x1, stride 2, with an
    // addend, whose 800 KiB block went through L3 twice more) slower in the model;
    // planes of 28 x 28 and up ran slower.
    static constexpr int32_t kFlipPositions = 64;
    static constexpr int32_t kFlipPositionsInL2 = 196;
    static constexpr int32_t kFlipL2Floats = 65536;
    // Products of fewer k than this stay plain on narrow planes too: a position
    // row of the flipped product is then shorter than a register group's work is
    // worth (a 3x3 stride-2 convolution of one input channel, K = 9, to 64
    // channels on 25 x 5 outputs: 70 us flipped, 39 us plain at AVX-512).
    static constexpr int32_t kFlipMinK = 16;
    // Output channels below this keep the gathered plain products where the
    // columns could be read in place: the flipped tile's panels would be part empty.
    static constexpr int32_t kInPlaceMinChannels = 16;
    // Weights (output channels x k of a group) above this many floats, half of a
    // 512 KiB L2, give a split by positions one job per thread (see plan()).
    static constexpr uint64_t kPositionJobWeightFloats = 65536;
    // Positions per job of a split by positions below which planes not flipped
    // split by output channels even when the panels spread unevenly (see plan()):
    // a register panel of the AVX-512 sgemm's tiles.
    static constexpr int64_t kRowPanelsFewPositions = 32;
    // The most jobs a thread takes of flipped panels that share the gathered
    // columns (see plan()).
    static constexpr int32_t kSharedFlipJobsPerThread = 2;
    // The most parts the positions of a split by output channels are cut into, and
    // the fewest register tiles of columns a part keeps (see plan()).
    static constexpr int64_t kRowPanelsMostParts = 4;
    static constexpr int64_t kRowPanelsLeastPartTiles = 2;
    int32_t chunk_ = 0, sgemmTile_ = 0, flipMax_ = 0, flipPitch_ = 0, sgemmFlipTile_ = 0;
    uint64_t minJobWork_ = util::kMinTaskMultiplyAdds;
    int32_t jobsPerThread_ = 4;
    bool flipNarrow_ = true;
    // Every chunk flipped, its columns read in place where they can (see plan()).
    bool inPlaceColumns_ = false;
    int32_t flipPanels_ = 0;
    int32_t flipPanelCols_ = 0;
    int32_t rowPanels_ = 0;
    int32_t rowParts_ = 0;
    // The phase form (see planPhaseForm()): grid width (0: not taken), rows of a
    // chunk, the widest tap shift in rows, the staged block's pitch.
    int32_t phaseWidth_ = 0;
    int32_t phasePanel_ = 0;
    int32_t phaseChunk_ = 0;
    int32_t phaseRows_ = 0;
    int32_t phaseShiftY_ = 0;
    int32_t phasePitch_ = 0;
    // The phase form on several jobs (see planPhaseForm()): the shared planes and
    // the jobs that build them, the floats of an image's planes, the rectangles'
    // parts and pieces of phasePieceRows_ channels.
    std::shared_ptr<float> phases_;
    Job phaseBuildJobs_;
    int64_t phaseImageFloats_ = 0;
    int32_t phaseParts_ = 0;
    int32_t phasePieces_ = 0;
    int32_t phasePieceRows_ = 0;
    bool phaseByRows_ = false;
    // The most floats of the shared phase planes: 64 MiB.
    static constexpr int64_t kSharedPhaseMaxFloats = int64_t{1} << 24;
    // The most floats of a chunk's phase rows: 1.5 MiB. The rows a K block of
    // the sgemm reads (its channels' phases) are a fraction of them; the
    // 56 x 56 x 128 layer's 256-position chunks take 640 KiB, where a limit of
    // 384 KiB (chunks of 96) streamed the weights 2.7 times as often.
    static constexpr int64_t kPhaseMaxFloats = 393216;
    // The direct form (Im2Col2DJob::directWeights): planned, its batch rows and
    // half-row floats, the weights packed at its first compute.
    bool direct_ = false;
    int32_t directRows_ = 0;
    int32_t directHalf_ = 0;
    // Jobs of the direct form in batches (see plan()): batches a plane (0 when the
    // jobs count units), units a plane and a batch.
    int32_t directBatches_ = 0;
    int32_t directPlaneUnits_ = 0;
    int32_t directBatchUnits_ = 0;
    std::shared_ptr<float> directWeights_;
    static constexpr int32_t kDirectMinK = 16;
    static constexpr int64_t kDirectMaxFloats = 32768;
    // The most floats of the columns flipped panels share (see plan()): 64 MiB.
    static constexpr uint64_t kSharedColumnsMaxFloats = uint64_t{1} << 24;
    // The shared columns and the jobs that gather them; empty when not shared.
    // Planned (flipped panels on several jobs, the columns within the limit).
    bool sharedColumns_ = false;
    // The shared columns' gather round goes by input planes (see plan()).
    bool gatherByPlanes_ = false;
    std::shared_ptr<float> columns_;
    // 1x1 kernels on the pointwise convolution (see init()): the object (empty
    // where not taken) and whether it took the addend attached; the planned
    // compact planes (empty when not planned so), their shape and the jobs that
    // gather them.
    std::shared_ptr<PointwiseND> pointwise_;
    bool pointwiseAddend_ = false;
    std::shared_ptr<float> compact_;
    Shape compactShape_;
    Job compactJobs_;
    // The most floats of the compact planes: 64 MiB.
    static constexpr uint64_t kCompactMaxFloats = uint64_t{1} << 24;
    Job gatherJobs_;
    // The weights as the sgemm's pre-packed A, packed at the first plan with chunks
    // not flipped (empty where the sgemm has none for the tile).
    std::shared_ptr<float> packedA_;
    int64_t packedAGroupFloats_ = 0;
    // Chunks gathered into the sgemm's packed layout, and chunks on its small-K
    // tiles (see plan()).
    bool packedColumns_ = false;
    bool smallK_ = false;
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

template <typename Core, int kVersion>
class Im2ColNDLogic final : public ConvolutionImpl<Im2ColND, kVersion> {
public:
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
        if (r == 1 && Core::sgemm() != nullptr) {
            // One spatial axis on a core with an sgemm runs as the 2-D form over a
            // 1 x L plane: its products go to the sgemm's register tiles instead of
            // this form's blocks of 8 positions (audio layers of 995 positions, 32
            // -> 32 channels, kernel 3: 0.45 -> 0.20 ms on one core at AVX-512).
            flat_ = std::make_unique<Im2Col2DLogic<Core, kVersion>>();
            flat_->init(context_, 1, kernel[0], 1, strides[0], 0, pads[0], 1, dilations[0], group,
                        M, Cg);
            // A 1 x L plane keeps the plain products: the flipped ones gather each
            // position's column (Cg channels x taps, L floats apart) one value at a
            // time, where the plain gather copies runs of positions. 100 positions,
            // 64 -> 64 channels, kernel 3: 1-thread model time 0.67x; 62
            // positions of the audio stack, 64 -> 64: 90 -> 57 us (AVX-512).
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
        // The positional activation addresses the output's axes, which the 1 x L view
        // would move: that case stays on this form.
        if (flat_ && !this->posActivation && outShape.rank() == 3 && input.getShape().rank() == 3) {
            const bool shortPlane = outShape.dims()[2] <= kFlatShortPositions;
            flat_->setMinJobWork(shortPlane ? kFlatShortMinJobWork : util::kMinTaskMultiplyAdds,
                                 shortPlane ? kFlatShortJobsPerThread : 4);
            flat_->compute(output.reshapedMutable(withUnitAxis(outShape)),
                           input.reshaped(withUnitAxis(input.getShape())));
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
            Core::runJobND(job, record.begin, record.end, record.work.get());
        });
    }

    const char* getAlgorithmName() const override { return "Im2ColND"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override {
        return planCount_ + (flat_ ? flat_->getPlanCount() : 0);
    }

private:
    // A shape of one spatial axis (N, C, L) as (N, C, 1, L); any other as it is.
    static Shape withUnitAxis(const Shape& shape) {
        if (shape.rank() != 3 || shape.isUnsettled()) return shape;
        const std::vector<uint32_t>& d = shape.dims();
        return Shape(d[0], d[1], 1, d[2]);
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
                    maxJobsFor(context_, unitWork * static_cast<double>(units), kNDMinJobWork),
                    workBytes);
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
    std::unique_ptr<Im2Col2DLogic<Core, kVersion>> flat_;
};

}  // namespace

const KernelTable<Im2Col2D::Factory>& Im2Col2D::kernelTable() {
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<Im2Col2D, Im2Col2DLogic, Im2ColAVX512FloatCore,
                                       Im2ColAVX2FloatCore, Im2ColSSE2FloatCore,
                                       Im2ColNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<Im2Col2D> Im2Col2D::createBestCore(KernelContext context, int32_t datatype) {
    context.reset();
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
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<Im2ColND, Im2ColNDLogic, Im2ColAVX512FloatCore,
                                       Im2ColAVX2FloatCore, Im2ColSSE2FloatCore,
                                       Im2ColNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<Im2ColND> Im2ColND::createBestCore(KernelContext context, int32_t datatype) {
    context.reset();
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
