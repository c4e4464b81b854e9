#include "core/simd/conv_winograd.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/compute_scratch.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_winograd_forms.h"
#include "core/simd/conv_winograd_kernels.h"
#include "core/simd/job.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

using core::ConstTensor;
using core::Tensor;

using conv_common::kInt32Max;

struct WinogradNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static constexpr int32_t kLanes = winograd_nosimd::kLanes;
    static constexpr int32_t kLaneGroup = winograd_nosimd::kLaneGroup;
    static void runJob(const WinogradJob& j, int32_t b, int32_t e, void* w) {
        winograd_nosimd::runJob(j, b, e, w);
    }
};
struct WinogradSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static constexpr int32_t kLanes = winograd_sse2::kLanes;
    static constexpr int32_t kLaneGroup = winograd_sse2::kLaneGroup;
    static void runJob(const WinogradJob& j, int32_t b, int32_t e, void* w) {
        winograd_sse2::runJob(j, b, e, w);
    }
};
struct WinogradAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static constexpr int32_t kLanes = winograd_avx2::kLanes;
    static constexpr int32_t kLaneGroup = winograd_avx2::kLaneGroup;
    static void runJob(const WinogradJob& j, int32_t b, int32_t e, void* w) {
        winograd_avx2::runJob(j, b, e, w);
    }
};
struct WinogradAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static constexpr int32_t kLanes = winograd_avx512::kLanes;
    static constexpr int32_t kLaneGroup = winograd_avx512::kLaneGroup;
    static void runJob(const WinogradJob& j, int32_t b, int32_t e, void* w) {
        winograd_avx512::runJob(j, b, e, w);
    }
};

// U = G g G^T of one 3x3 kernel (row-major), 16 floats row-major.
void transformKernel(const float* g, float* u) {
    float t[4][3];
    for (int32_t c = 0; c < 3; ++c) {
        t[0][c] = g[c];
        t[1][c] = 0.5f * (g[c] + g[3 + c] + g[6 + c]);
        t[2][c] = 0.5f * (g[c] - g[3 + c] + g[6 + c]);
        t[3][c] = g[6 + c];
    }
    for (int32_t r = 0; r < 4; ++r) {
        u[r * 4 + 0] = t[r][0];
        u[r * 4 + 1] = 0.5f * (t[r][0] + t[r][1] + t[r][2]);
        u[r * 4 + 2] = 0.5f * (t[r][0] - t[r][1] + t[r][2]);
        u[r * 4 + 3] = t[r][2];
    }
}

// U = G g G^T of one 3x3 kernel for 4x4 output tiles, 36 floats row-major, with
// G = [1/4 0 0; -1/6 -1/6 -1/6; -1/6 1/6 -1/6; 1/24 1/12 1/6; 1/24 -1/12 1/6;
// 0 0 1], computed in double and rounded once.
void transformKernel4(const float* g, float* u) {
    static constexpr double kG[6][3] = {{0.25, 0.0, 0.0},
                                        {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                        {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                        {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                        {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                        {0.0, 0.0, 1.0}};
    double t[6][3];
    for (int32_t r = 0; r < 6; ++r) {
        for (int32_t c = 0; c < 3; ++c) {
            t[r][c] = kG[r][0] * g[c] + kG[r][1] * g[3 + c] + kG[r][2] * g[6 + c];
        }
    }
    for (int32_t r = 0; r < 6; ++r) {
        for (int32_t c = 0; c < 6; ++c) {
            u[r * 6 + c] =
                static_cast<float>(t[r][0] * kG[c][0] + t[r][1] * kG[c][1] + t[r][2] * kG[c][2]);
        }
    }
}

// The planes of a dense output and input, at their shapes' image and channel strides.
Winograd::Planes densePlanes(const Tensor& output, const ConstTensor& input) {
    const Shape& outShape = output.getShape();
    const Shape& inShape = input.getShape();
    return {input.getDataAs<float>(),
            static_cast<int64_t>(inShape.strides()[0]),
            static_cast<int64_t>(inShape.strides()[1]),
            output.getMutableDataAs<float>(),
            static_cast<int64_t>(outShape.strides()[0]),
            static_cast<int64_t>(outShape.strides()[1])};
}

// The 2x2-tile records (16 floats a kernel) of `kernels` 3x3 kernels.
std::shared_ptr<float> transformKernels(const float* src, uint64_t kernels) {
    std::shared_ptr<float> records;
    allocateAlignedFloats(records, kernels * 16);
    for (uint64_t i = 0; i < kernels; ++i) transformKernel(src + i * 9, records.get() + i * 16);
    return records;
}

// The lane layout of the kernels header from per-kernel records of `elements`
// floats (M x Cg, output channel outer): groups of G output channels, zeros
// past M.
template <int32_t G>
std::shared_ptr<float> packLaneWeights(const float* packed, int32_t m, int32_t cg,
                                       int32_t elements) {
    const uint64_t groups = (static_cast<uint64_t>(m) + G - 1) / G;
    std::shared_ptr<float> lanes;
    allocateAlignedFloats(lanes, groups * cg * elements * G);
    float* dst = lanes.get();
    for (uint64_t g = 0; g < groups; ++g) {
        for (int32_t e = 0; e < elements; ++e) {
            for (int32_t c = 0; c < cg; ++c) {
                for (int32_t l = 0; l < G; ++l, ++dst) {
                    const uint64_t o = g * G + static_cast<uint64_t>(l);
                    *dst = o < static_cast<uint64_t>(m)
                               ? packed[(o * cg + static_cast<uint64_t>(c)) * elements + e]
                               : 0.0f;
                }
            }
        }
    }
    return lanes;
}

// The unit layout of the kernels header from the lane layout of `elements`
// elements, for product units of unitGroups lane groups over input-channel blocks
// of icBlock channels.
template <int32_t G>
std::shared_ptr<float> packUnitWeights(const float* lanes, int32_t m, int32_t cg, int32_t elements,
                                       int32_t unitGroups, int32_t icBlock) {
    constexpr int64_t E = kWinogradUnitElements;
    const int64_t groups = (static_cast<int64_t>(m) + G - 1) / G;
    std::shared_ptr<float> units;
    allocateAlignedFloats(units, static_cast<uint64_t>(groups) * elements * cg * G);
    float* dst = units.get();
    for (int64_t e0 = 0; e0 < elements; e0 += E) {
        for (int64_t g0 = 0; g0 < groups; g0 += unitGroups) {
            const int64_t g1 = std::min<int64_t>(groups, g0 + unitGroups);
            for (int64_t ic0 = 0; ic0 < cg; ic0 += icBlock) {
                const int64_t ic1 = std::min<int64_t>(cg, ic0 + icBlock);
                for (int64_t g = g0; g < g1; ++g) {
                    for (int64_t e = e0; e < e0 + E; ++e) {
                        const float* src = lanes + ((g * elements + e) * cg + ic0) * G;
                        const size_t floats = static_cast<size_t>(ic1 - ic0) * G;
                        std::copy(src, src + floats, dst);
                        dst += floats;
                    }
                }
            }
        }
    }
    return units;
}

template <typename Core, int kVersion>
class WinogradLogic final : public ConvolutionImpl<Winograd, kVersion> {
public:
    void init(KernelContext context, int32_t padTop, int32_t padLeft, int32_t group, int32_t M,
              int32_t Cg) override {
        if (padTop < 0 || padLeft < 0) {
            throw util::exceptions::NodraInvalidLayer("Invalid convolution padding.");
        }
        if (M < 1 || Cg < 1 || !(group == 1 || (group == M && Cg == 1))) {
            throw util::exceptions::NodraInvalidLayer("Invalid group size.");
        }
        context_ = std::move(context);
        padTop_ = padTop;
        padLeft_ = padLeft;
        group_ = group;
        m_ = M;
        cg_ = Cg;
        depthwise_ = group != 1;
        weights_.reset();
        laneWeights_.reset();
        laneWeights4_.reset();
        kernels_.reset();
        unitWeights_.reset();
        tile_ = 2;
        allocateAlignedFloats(bias_, static_cast<uint64_t>(M));
        for (int32_t i = 0; i < M; ++i) bias_.get()[i] = 0.0f;
        addend_.detach();
        planned_ = false;
    }

    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        const std::vector<uint32_t> dims = {static_cast<uint32_t>(m_), static_cast<uint32_t>(cg_),
                                            3, 3};
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != dims) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        const uint64_t kernels = static_cast<uint64_t>(m_) * cg_;
        const float* src = weights.getDataAs<float>();
        std::shared_ptr<float> packed = transformKernels(src, kernels);
        laneWeights_.reset();
        laneWeights4_.reset();
        kernels_.reset();
        unitWeights_.reset();
        if constexpr (Core::kLaneGroup > 0) {
            if (!depthwise_) {
                laneWeights_ = packLaneWeights<Core::kLaneGroup>(packed.get(), m_, cg_, 16);
                // The 3x3 kernels, for the weights of 4x4 tiles once a plan takes them.
                allocateAlignedFloats(kernels_, kernels * 9);
                for (uint64_t i = 0; i < kernels * 9; ++i) kernels_.get()[i] = src[i];
            }
        }
        weights_ = std::move(packed);
        // A plan on 4x4 tiles makes their weights anew.
        planned_ = false;
    }

    // The lane weights the step forms read, or the units' weights of the products
    // by elements (whose fill reads only the input).
    util::ByteRange nextRunReads() const noexcept override {
        if (!planned_) return {};
        const uint64_t elements = tile_ == 4 ? 36 : 16;
        const size_t bytes = static_cast<size_t>(m_) * cg_ * elements * sizeof(float);
        if (sharedForm()) {
            if (form_ == WinogradForm::SharedByElements && unitWeights_)
                return {unitWeights_.get(), bytes};
            return {};
        }
        const float* lanes = tile_ == 4 ? laneWeights4_.get() : laneWeights_.get();
        if (lanes) return {lanes, bytes};
        return {};
    }

    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(m_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        const float* src = bias.getDataAs<float>();
        for (int32_t i = 0; i < m_; ++i) bias_.get()[i] = src[i];
    }

    bool addsAddendBeforeActivation() const override { return true; }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        conv_common::checkComputeTensors(weights_ != nullptr || kernels_ != nullptr, output, input);
        run(output.getShape(), input.getShape(), densePlanes(output, input), nullptr);
    }

    void computeBlocks(const Tensor& output, const ConstTensor& input, const Shape& stackedShape,
                       const Winograd::Blocks& blocks) override {
        conv_common::checkComputeTensors(weights_ != nullptr || kernels_ != nullptr, output, input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        const std::vector<uint32_t>& in = inShape.dims();
        const std::vector<uint32_t>& stacked = stackedShape.dims();
        if (inShape.isUnsettled() || inShape.rank() != 4 || stackedShape.rank() != 4 ||
            blocks.channels < 1 || blocks.cols < 1 || in[0] != stacked[0] ||
            in[1] != static_cast<uint32_t>(blocks.channels) ||
            stacked[1] % static_cast<uint32_t>(blocks.channels) != 0) {
            throw util::exceptions::NodraInternalLogicError(
                "Winograd: the stacked blocks do not match the input.");
        }
        const Winograd::Planes planes = densePlanes(output, input);
        run(outShape, stackedShape, planes, &blocks, in[2], in[3]);
    }

    void computePlanes(const Shape& outShape, const Shape& inShape,
                       const Winograd::Planes& planes) override {
        if (weights_ == nullptr && kernels_ == nullptr) {
            throw util::exceptions::NodraInternalLogicError(
                "Convolution: the weights are not set.");
        }
        if (addend_.isAttached()) {
            throw util::exceptions::NodraInternalLogicError(
                "Winograd: strided planes take no addend.");
        }
        run(outShape, inShape, planes, nullptr);
    }

    const char* getAlgorithmName() const override { return "Winograd"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // blocks: the input planes are h x w and the stacked channels read them in place.
    void run(const Shape& outShape, const Shape& inShape, const Winograd::Planes& planes,
             const Winograd::Blocks* blocks, int64_t h = 0, int64_t w = 0) {
        plan(outShape, inShape);

        WinogradJob job{};
        job.lanes = Core::kLanes;
        job.tile = tile_;
        job.depthwise = depthwise_;
        job.m = m_;
        job.cg = cg_;
        job.ocBlock = ocBlock_;
        job.ocBlocks = ocBlocks_;
        job.icBlock = icBlock_;
        job.vChannels = vChannels_;
        job.vStride = vStride_;
        job.padTop = padTop_;
        job.padLeft = padLeft_;
        job.h = blocks != nullptr ? h : inShape.dims()[2];
        job.w = blocks != nullptr ? w : inShape.dims()[3];
        if (blocks != nullptr) {
            job.blockChannels = blocks->channels;
            job.blockCols = blocks->cols;
            job.blockPadTop = blocks->padTop;
            job.blockPadLeft = blocks->padLeft;
        }
        job.outH = outShape.dims()[2];
        job.outW = outShape.dims()[3];
        job.tilesW = (job.outW + tile_ - 1) / tile_;
        job.tiles = tiles_;
        job.steps = steps_;
        job.stepGroup = form_ == WinogradForm::StepRuns ? runSteps_ : 1;
        job.inBatch = planes.inImage;
        job.inChannel = planes.inChannel;
        job.outBatch = planes.outImage;
        job.outChannel = planes.outChannel;
        job.input = planes.input;
        job.output = planes.output;
        job.weights = weights_.get();
        job.laneWeights = tile_ == 4 ? laneWeights4_.get() : laneWeights_.get();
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
        const bool shared = sharedForm();
        if (!shared && jobs_.count() == 0) return;
        conv_common::ActivationRound activation(this->normalActivation.get(),
                                                this->posActivation.get());
        if (shared) {
            runShared(job);
            return;
        }
        job.requestWrites = jobs_.count() > 1;
        // Whole steps: jobs_ counts steps, each every output-channel block of its step.
        const int32_t scale = form_ == WinogradForm::WholeSteps ? ocBlocks_ : 1;
        runJobs(jobs_, context_, [this, &job, scale](int32_t i) {
            const JobRecord& record = jobs_[i];
            Core::runJob(job, record.begin * scale, record.end * scale, jobs_.work(i));
        });
    }

    // The shared schedule, one batch item at a time: all threads fill the item's V
    // area (fill units count from 0 within the item), then (a second loop on the
    // pool, after every fill job has ended) each product job runs its range of
    // output-channel blocks over every step (units numbered over the batch).
    void runShared(const WinogradJob& base) {
        // The sums live for this compute only, and so does the V area on one thread.
        const ComputeScratch scratch({ownV_ ? 0 : sharedVFloats_, sharedAccFloats_});
        WinogradJob fill = base;
        fill.sharedV = ownV_ ? ownV_.get() : scratch.area(0);
        fill.fillShared = true;
        fill.fetchSharedV = sharedFetch_;
        WinogradJob product = fill;
        product.fillShared = false;
        product.vChannels = 0;
        product.stepGroup = sharedStepGroup_;
        product.ocBlock = sharedBlock_;
        product.ocBlocks = (m_ + sharedBlock_ - 1) / sharedBlock_;
        const int64_t productUnits =
            (steps_ + sharedStepGroup_ - 1) / sharedStepGroup_ * product.ocBlocks;
        const int64_t batch = outShape_.dims()[0];
        // By elements: a store pass follows the products, and the product units
        // count within the item rather than over the batch.
        const bool byElements = form_ == WinogradForm::SharedByElements;
        if (byElements) {
            // V by pairs of elements: elements x lanes floats a channel and step,
            // within the vStride floats the shared area gives each.
            fill.vPairStride = steps_ * cg_ * 2 * Core::kLanes;
            product.vPairStride = fill.vPairStride;
            product.sharedAcc = scratch.area(1);
            product.unitGroups = sharedUnitGroups_;
            product.unitWeights = unitWeights_.get();
        }
        WinogradJob store = product;
        store.storeShared = true;
        store.ocBlock = storeBlock_;
        store.ocBlocks = (m_ + storeBlock_ - 1) / storeBlock_;
        for (int64_t n = 0; n < batch; ++n) {
            fill.sharedItem = n;
            product.sharedItem = n;
            store.sharedItem = n;
            runSharedPass(fillJobs_, fill, 0);
            runSharedPass(jobs_, product, byElements ? 0 : n * productUnits);
            if (byElements) runSharedPass(storeJobs_, store, 0);
        }
    }

    void runSharedPass(const Job& jobs, const WinogradJob& base, int64_t first) {
        WinogradJob job = base;
        job.requestWrites = jobs.count() > 1;
        runJobs(jobs, context_, [&jobs, &job, first](int32_t i) {
            const JobRecord& record = jobs[i];
            Core::runJob(job, static_cast<int32_t>(first + record.begin),
                         static_cast<int32_t>(first + record.end), jobs.work(i));
        });
    }

    bool sharedForm() const {
        return form_ == WinogradForm::Shared || form_ == WinogradForm::SharedByElements;
    }

    // The core's lane group, or 1 on cores without lane products (the unit layout's
    // template argument, used only where the core has them).
    static constexpr int32_t kGroupUnit = Core::kLaneGroup > 0 ? Core::kLaneGroup : 1;
    static_assert(Core::kLanes == winogradLanes(Core::kLevel) &&
                      Core::kLaneGroup == winogradLaneGroup(Core::kLevel),
                  "the forms' sizes follow the core's lanes");

    // Plans the first form of winogradForms() that applies (or the forced one) with
    // the sizes winogradSizes() gives, and makes the areas and job splits it takes.
    void plan(const Shape& outShape, const Shape& inShape) {
        const bool positional = this->posActivation != nullptr;
        if (planned_ && outShape == outShape_ && inShape == inShape_ &&
            positional == plannedPositional_) {
            return;
        }
        planned_ = false;
        bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() && outShape.rank() == 4 &&
                  inShape.rank() == 4 && outShape.dims()[0] == inShape.dims()[0] &&
                  outShape.dims()[1] == static_cast<uint32_t>(m_) &&
                  inShape.dims()[1] == static_cast<uint64_t>(group_) * cg_;
        for (uint32_t d = 0; ok && d < 4; ++d) {
            ok = outShape.dims()[d] <= kInt32Max && inShape.dims()[d] <= kInt32Max;
        }
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(util::concatMessage(
                "Convolution: input ", inShape.toString(), " and output ", outShape.toString(),
                " do not match the parameters."));
        }
        WinogradProblem problem{};
        problem.batch = outShape.dims()[0];
        problem.outH = outShape.dims()[2];
        problem.outW = outShape.dims()[3];
        problem.m = m_;
        problem.cg = cg_;
        problem.depthwise = depthwise_;
        problem.positional = positional;
        const int32_t threads = conv_common::poolThreads(context_);
        const WinogradSizes s = winogradSizes(problem, Core::kLevel, threads);
        setTile(s);
        if (s.tooLarge) {
            throw util::exceptions::NodraInvalidLayer("Convolution output is too large.");
        }
        const auto* row =
            selectKernelForm(kWinogradFamily, winogradForms(), problem, Core::kLevel, threads);
        if (row == nullptr) {
            throw util::exceptions::NodraInternalLogicError("Winograd: no form applies.");
        }
        form_ = row->plan;
        runSteps_ = s.runSteps;
        if (sharedForm()) {
            planShared(s);
        } else {
            sharedVFloats_ = 0;
            sharedAccFloats_ = 0;
            ownV_.reset();
            unitWeights_.reset();
            fillJobs_.split(0, 0, 0);
            storeJobs_.split(0, 0, 0);
            splitSteps(s);
        }
        // Group 1 numbers its units step after step (tile rows top to bottom), so by
        // thread thread t reads and writes the t-th band of the plane, the one the
        // layers split by positions before and after hand it. The shared schedule's
        // product jobs own output channels of every tile instead, and by thread thread
        // t takes the same output channels, so the same weights, on every run (VGG's
        // shared layers on 8 threads; figures in bench/notes/conv_winograd.md).
        jobs_.setByThread(!depthwise_);
        tiles_ = s.tiles;
        steps_ = s.steps;
        outShape_ = outShape;
        inShape_ = inShape;
        plannedPositional_ = positional;
        planned_ = true;
        ++planCount_;
    }

    // The step forms' jobs: whole steps, runs of steps, or units.
    void splitSteps(const WinogradSizes& s) {
        switch (form_) {
            case WinogradForm::WholeSteps:
                jobs_.split(static_cast<int32_t>(s.batchSteps),
                            static_cast<int32_t>(s.wholeStepJobs), s.stepFloats * sizeof(float),
                            JobWork::Leased);
                break;
            case WinogradForm::StepRuns:
                jobs_.split(static_cast<int32_t>(s.units), static_cast<int32_t>(s.runJobs),
                            s.runFloats * sizeof(float), JobWork::Leased);
                break;
            default:
                jobs_.split(static_cast<int32_t>(s.units), static_cast<int32_t>(s.stepJobs),
                            s.stepFloats * sizeof(float), JobWork::Leased);
                break;
        }
    }

    // The shared forms' areas and jobs: the V area and the fill jobs, then the
    // product jobs by output-channel block, or (by elements) the sums, the product
    // jobs by elements, the store jobs and the weights in the unit layout.
    void planShared(const WinogradSizes& s) {
        sharedVFloats_ = s.sharedVFloats;
        // On several threads the layer keeps a V area of its own: every product job
        // reads V, so an area shared by the layers sits in the other cores' caches
        // when the next layer's fill writes it. Case: ResNet-50's 14x14x256 fills on
        // 8 threads (nodra_run --profile).
        ownV_.reset();
        if (s.sharedFetch) allocateAlignedFloats(ownV_, sharedVFloats_);
        fillJobs_.split(static_cast<int32_t>(s.fillUnits), static_cast<int32_t>(s.fillJobs), 0);
        // Fill units go step after step, so thread t starts on the t-th band of
        // tile rows: the input a layer split by positions before left in its caches.
        fillJobs_.setByThread(true);
        sharedStepGroup_ = s.sharedStepGroup;
        sharedBlock_ = s.sharedBlock;
        sharedFetch_ = s.sharedFetch;
        sharedAccFloats_ = 0;
        unitWeights_.reset();
        storeJobs_.split(0, 0, 0);
        if (form_ != WinogradForm::SharedByElements) {
            jobs_.split(static_cast<int32_t>(s.productUnits), static_cast<int32_t>(s.productJobs),
                        s.productFloats * sizeof(float), JobWork::Leased);
            return;
        }
        sharedAccFloats_ = s.accFloats;
        jobs_.split(static_cast<int32_t>(s.elementUnits), static_cast<int32_t>(s.elementJobs), 0);
        storeJobs_.split(static_cast<int32_t>(s.storeUnits), static_cast<int32_t>(s.storeJobs),
                         s.storeFloats * sizeof(float), JobWork::Leased);
        storeJobs_.setByThread(true);
        sharedUnitGroups_ = s.unitGroups;
        storeBlock_ = s.storeBlock;
        // The units read their weights in the unit layout only: the lane layout
        // goes (setTile makes it again for a plan that takes it).
        std::shared_ptr<float>& lanes = tile_ == 4 ? laneWeights4_ : laneWeights_;
        unitWeights_ = packUnitWeights<kGroupUnit>(lanes.get(), m_, cg_, s.elements,
                                                   sharedUnitGroups_, icBlock_);
        lanes.reset();
    }

    // The tile side and what the plan takes from the sizes: the blocks, the V
    // area's channel stride and channel count, and (4x4 tiles) the lane weights of
    // 36 elements.
    void setTile(const WinogradSizes& s) {
        tile_ = s.tile;
        ocBlock_ = s.ocBlock;
        ocBlocks_ = s.ocBlocks;
        icBlock_ = s.icBlock;
        vStride_ = s.vStride;
        vChannels_ = s.vChannels;
        if constexpr (Core::kLaneGroup > 0) {
            if (tile_ == 4 && !laneWeights4_ && kernels_) {
                const uint64_t kernels = static_cast<uint64_t>(m_) * cg_;
                std::unique_ptr<float[]> packed(new float[kernels * 36]);
                for (uint64_t i = 0; i < kernels; ++i) {
                    transformKernel4(kernels_.get() + i * 9, packed.get() + i * 36);
                }
                laneWeights4_ = packLaneWeights<Core::kLaneGroup>(packed.get(), m_, cg_, 36);
            }
            // Dropped by an earlier plan on 4x4 tiles.
            if (tile_ == 2 && !weights_ && kernels_) {
                weights_ = transformKernels(kernels_.get(), static_cast<uint64_t>(m_) * cg_);
            }
            // Dropped by an earlier plan by elements.
            if (tile_ == 2 && !laneWeights_ && kernels_ && weights_) {
                laneWeights_ = packLaneWeights<Core::kLaneGroup>(weights_.get(), m_, cg_, 16);
            }
            // One tile's weights at a time: the other tile's are made again from the
            // kernels, as above, by a plan that takes it. The 4x4 tiles read their lanes
            // (or the unit layout) only, not the 2x2 records.
            if (tile_ == 4 && kernels_) {
                laneWeights_.reset();
                weights_.reset();
            }
            if (tile_ == 2 && kernels_) laneWeights4_.reset();
        }
    }

    KernelContext context_;
    int32_t padTop_ = 0, padLeft_ = 0, group_ = 1, m_ = 0, cg_ = 0;
    bool depthwise_ = false;
    int32_t ocBlock_ = 1, ocBlocks_ = 1, icBlock_ = 1, vChannels_ = 1, vStride_ = 16;
    int64_t tiles_ = 0, steps_ = 0;
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> laneWeights_;   // the lane layout (cores with kLaneGroup above 0)
    std::shared_ptr<float> laneWeights4_;  // the same for 4x4 tiles, made by the first such plan
    std::shared_ptr<float> kernels_;       // the 3x3 kernels (cores with kLaneGroup above 0)
    int32_t tile_ = 2;
    bool plannedPositional_ = false;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    Shape outShape_;
    Shape inShape_;
    bool planned_ = false;
    WinogradForm form_ = WinogradForm::Steps;  // the plan's row of winogradForms()
    int32_t runSteps_ = 1;  // the step-runs form's steps per run (WinogradJob::stepGroup)
    uint64_t planCount_ = 0;
    Job jobs_;  // whole steps (WholeSteps), the shared products of one batch item, or units
    // The shared forms.
    int32_t sharedStepGroup_ = 1;
    int32_t sharedBlock_ = 1;  // output channels of a product unit
    bool sharedFetch_ = true;
    uint64_t sharedVFloats_ = 0;   // the V area's floats, leased by each compute on one thread
    std::shared_ptr<float> ownV_;  // the layer's own V area (several threads)
    Job fillJobs_;
    // The products by elements: the floats of their sums (leased by each compute),
    // the store jobs, the lane groups of a product unit and the output channels of a
    // store unit.
    uint64_t sharedAccFloats_ = 0;
    std::shared_ptr<float> unitWeights_;  // the product units' weights (the unit layout)
    Job storeJobs_;
    int32_t sharedUnitGroups_ = 1;
    int32_t storeBlock_ = 1;
};

}  // namespace

bool Winograd::isSupported(KernelContext context, int32_t datatype, int32_t kh, int32_t kw,
                           int32_t sh, int32_t sw, int32_t group, int32_t M, int32_t Cg) {
    if (kh != 3 || kw != kh || sh != 1 || sw != 1) return false;
    if (group != 1 && !(group == M && Cg == 1)) return false;
    return isConvolutionTypeSupported(std::move(context), datatype);
}

const KernelTable<Winograd::Factory>& Winograd::kernelTable() {
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<Winograd, WinogradLogic, WinogradAVX512FloatCore,
                                       WinogradAVX2FloatCore, WinogradSSE2FloatCore,
                                       WinogradNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<Winograd> Winograd::createBestCore(KernelContext /*context*/, int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> Winograd::create(KernelContext context, int32_t datatype,
                                              int32_t padTop, int32_t padLeft, int32_t group,
                                              int32_t M, int32_t Cg) {
    if (group != 1 && !(group == M && Cg == 1)) return nullptr;
    std::shared_ptr<Winograd> object = createBestCore(context, datatype);
    if (object) object->init(std::move(context), padTop, padLeft, group, M, Cg);
    return object;
}

}  // namespace nodra::core::simd
