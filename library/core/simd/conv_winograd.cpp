#include "core/simd/conv_winograd.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_winograd_kernels.h"
#include "core/simd/conv_addend.h"
#include "core/simd/job.h"
#include "core/base/tensor.h"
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
        if (depthwise_) {
            ocBlock_ = 1;
            icBlock_ = 1;
        } else {
            // Fixed blocks (not derived from the thread count), so that every output
            // value sums its input channels in the same order on any pool.
            ocBlock_ = M < 64 ? M : 64;
            icBlock_ = Cg < 32 ? Cg : 32;
        }
        ocBlocks_ = (M + ocBlock_ - 1) / ocBlock_;
        weights_.reset();
        laneWeights_.reset();
        laneWeights4_.reset();
        kernels_.reset();
        unitWeights_.reset();
        setTile(2);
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
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, kernels * 16);
        const float* src = weights.getDataAs<float>();
        for (uint64_t i = 0; i < kernels; ++i) transformKernel(src + i * 9, packed.get() + i * 16);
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
        if (!weights_) {
            throw util::exceptions::NodraInternalLogicError("Convolution: the weights are not set.");
        }
        if (output.getDatatype() != util::kDatatypeFloat32 ||
            input.getDatatype() != util::kDatatypeFloat32) {
            throw util::exceptions::NodraInternalLogicError("Unsupported data type");
        }
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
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
        job.h = inShape.dims()[2];
        job.w = inShape.dims()[3];
        job.outH = outShape.dims()[2];
        job.outW = outShape.dims()[3];
        job.tilesW = (job.outW + tile_ - 1) / tile_;
        job.tiles = tiles_;
        job.steps = steps_;
        job.stepGroup = runSteps_;
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.inChannel = static_cast<int64_t>(inShape.strides()[1]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.outChannel = static_cast<int64_t>(outShape.strides()[1]);
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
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
        if (!shared_ && jobs_.count() == 0) return;
        conv_common::ActivationRound activation(this->normalActivation.get(),
                                                this->posActivation.get());
        if (shared_) {
            runShared(job);
            return;
        }
        const int32_t scale = stepJobs_ ? ocBlocks_ : 1;
        runJobs(jobs_, context_, [this, &job, scale](int32_t i) {
            const JobRecord& record = jobs_[i];
            Core::runJob(job, record.begin * scale, record.end * scale, record.work.get());
        });
    }

    const char* getAlgorithmName() const override { return "Winograd"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // The shared schedule, one batch item at a time: all threads fill the item's V
    // area (fill units count from 0 within the item), then (a second loop on the
    // pool, after every fill job has ended) each product job runs its range of
    // output-channel blocks over every step (units numbered over the batch).
    void runShared(const WinogradJob& base) {
        WinogradJob fill = base;
        fill.sharedV = sharedV_.get();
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
        // By elements (sharedAcc_): a store pass follows the products, and the
        // product units count within the item rather than over the batch.
        const bool byElements = sharedAcc_ != nullptr;
        if (byElements) {
            // V by pairs of elements: elements x lanes floats a channel and step,
            // within the vStride floats planShared() gave each in the shared area.
            fill.vPairStride = steps_ * cg_ * 2 * Core::kLanes;
            product.vPairStride = fill.vPairStride;
            product.sharedAcc = sharedAcc_.get();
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

    void runSharedPass(const Job& jobs, const WinogradJob& job, int64_t first) {
        runJobs(jobs, context_, [&jobs, &job, first](int32_t i) {
            const JobRecord& record = jobs[i];
            Core::runJob(job, static_cast<int32_t>(first + record.begin),
                         static_cast<int32_t>(first + record.end), record.work.get());
        });
    }

    // Whether the layer takes the shared schedule, and its sizes. Group 1, for small
    // maps of many channels: weights above a core's L2 and a V area no larger than
    // the weights; on several threads asked only when the step schedule would cut
    // steps between jobs (fewer steps than threads, or steps spread unevenly). On one
    // thread where a single pass of two steps covers the layer and its weights exceed
    // 4 MiB: the step schedule reads all weights once per step, from memory at that
    // size; here one pass over them serves both steps.
    // The step schedule reads the weights of every output channel for every step and
    // on more threads than steps cuts steps between jobs that each transform them
    // again; the shared schedule transforms each step once, and its product jobs own
    // ranges of output-channel blocks and run two steps per pass over a block's
    // weights (conv_bench 14x14x256 on 1 and 8 threads; figures, and the shapes that
    // keep the step schedule, in bench/notes/conv_winograd.md).
    bool planShared(int32_t threads, int64_t maxJobs, int64_t batch, int64_t steps) {
        const bool oneThread = threads < 2;
        if (depthwise_ || (!oneThread && maxJobs < 2)) return false;
        // A Zen 3 core's L2: smaller weights stay there across steps.
        constexpr int64_t kL2Bytes = int64_t{512} << 10;
        // Counts past 2^32 kernels (weights of 256 GiB) never reach here; the bound
        // keeps the byte counts below from overflowing.
        constexpr int64_t kMaxKernels = int64_t{1} << 32;
        const int64_t kernels = static_cast<int64_t>(m_) * cg_;
        if (kernels > kMaxKernels || steps * Core::kLanes > kMaxKernels) return false;
        const int64_t kernelBytes = elements() * static_cast<int64_t>(sizeof(float));
        const int64_t weightBytes = kernels * kernelBytes;
        const int64_t vBytes = steps * cg_ * vStride_ * static_cast<int64_t>(sizeof(float));
        if (weightBytes <= kL2Bytes || vBytes > weightBytes) return false;
        // Above this the weights leave L3 between two steps on one thread.
        constexpr int64_t kOneThreadWeightBytes = int64_t{4} << 20;
        if (oneThread && (steps > 2 || weightBytes <= kOneThreadWeightBytes)) return false;
        // Blocks as the step schedule's, halved (down to one lane group) while a pass
        // of two steps per unit leaves fewer units than the pool takes jobs (maxJobs: up
        // to 4 per thread). Both passes run that many jobs, so that the threads that come
        // free take the units of a thread held up by other load. A unit's sums do not
        // depend on its block, so the outputs keep their bits. Two steps per weight pass
        // while the units still spread within 10% over the threads, else one (ResNet-50's
        // 28x28x128 and 14x14x256 on 8 threads; figures in bench/notes/conv_winograd.md).
        const int32_t block = static_cast<int32_t>(laneBlock((steps + 1) / 2, maxJobs));
        const int64_t blocks = (m_ + block - 1) / block;
        auto even = [threads](int64_t units) { return spreadsEvenly(units, threads); };
        const int64_t stepGroup = even((steps + 1) / 2 * blocks) || !even(steps * blocks) ? 2 : 1;
        // On one thread the shared area is this core's own V, read from its L2 and L3.
        sharedFetch_ = !oneThread;
        const int64_t stepRuns = (steps + stepGroup - 1) / stepGroup;
        const int64_t chunks = (cg_ + icBlock_ - 1) / icBlock_;
        const int64_t fillUnits = steps * chunks;
        const int64_t productUnits = stepRuns * blocks;
        if (batch * steps * std::max(chunks, blocks) > kInt32Max) return false;
        const uint64_t workFloats =
            static_cast<uint64_t>(block) * elements() * Core::kLanes +
            static_cast<uint64_t>(block) * tile_ * tile_ * Core::kLanes +
            (Core::kLaneGroup > 0
                 ? static_cast<uint64_t>(stepGroup) *
                       static_cast<uint64_t>((block + Core::kLaneGroup - 1) / Core::kLaneGroup) *
                       elements() * Core::kLanes * Core::kLaneGroup
                 : 0);
        // Contiguous ranges of units (units of one kind cost alike).
        allocateAlignedFloats(sharedV_, static_cast<uint64_t>(vBytes) / sizeof(float));
        fillJobs_.split(static_cast<int32_t>(fillUnits),
                        static_cast<int32_t>(std::min<int64_t>(maxJobs, fillUnits)), 0);
        // Fill units go step after step, so thread t starts on the t-th band of
        // tile rows: the input a layer split by positions before left in its caches.
        fillJobs_.setByThread(true);
        sharedStepGroup_ = static_cast<int32_t>(stepGroup);
        sharedBlock_ = block;
        shared_ = true;
        if (planByElements(threads, maxJobs, steps, weightBytes)) return true;
        jobs_.split(static_cast<int32_t>(productUnits),
                    static_cast<int32_t>(std::min<int64_t>(maxJobs, productUnits)),
                    workFloats * sizeof(float));
        return true;
    }

    // The shared schedule's products by elements (see WinogradJob), on lane-product
    // cores and several threads: a product unit runs a pair of elements of a range
    // of lane groups over every step, a store pass then puts the sums back per
    // channel and runs the output transform. A unit of the products by output-channel
    // block reads all of V, mostly out of the caches of the threads that filled it;
    // here a unit reads its elements' share, and the store pass reads a block's sums
    // once (conv_bench 14x14x256 on 8 threads; figures in bench/notes/conv_winograd.md).
    // The units: the fewest lane-group ranges that spread them evenly over the
    // threads (72 units of 4 groups for 14x14x256 on 8 lanes), in jobs of equal
    // units that make whole rounds of the threads; the store blocks are halved
    // (down to one lane group) while the step x block units fall short of the jobs.
    // Only while the sums take no more room than the weights.
    bool planByElements(int32_t threads, int64_t maxJobs, int64_t steps, int64_t weightBytes) {
        sharedAcc_.reset();
        unitWeights_.reset();
        storeJobs_.split(0, 0, 0);
        if (Core::kLaneGroup == 0 || threads < 2) return false;
        const int64_t groups = (m_ + kGroupUnit - 1) / kGroupUnit;
        // Below 2^46 (planShared bounds M and steps x lanes by 2^32).
        const int64_t stepFloats = groups * elements() * Core::kLanes * kGroupUnit;
        if (steps > weightBytes / static_cast<int64_t>(sizeof(float)) / stepFloats) return false;
        const int64_t accFloats = steps * stepFloats;
        const int64_t elementUnits = elements() / kWinogradUnitElements;
        auto even = [threads](int64_t units) {
            return units >= threads && spreadsEvenly(units, threads);
        };
        int64_t unitGroups = groups;
        for (int64_t parts = 1; parts <= groups; parts *= 2) {
            unitGroups = (groups + parts - 1) / parts;
            if (even(elementUnits * ((groups + unitGroups - 1) / unitGroups))) break;
        }
        const int64_t productUnits = elementUnits * ((groups + unitGroups - 1) / unitGroups);
        const int64_t block = laneBlock(steps, maxJobs);
        const int64_t storeUnits = steps * ((m_ + block - 1) / block);
        if (storeUnits > kInt32Max) return false;
        const uint64_t storeFloats = static_cast<uint64_t>(block) * elements() * Core::kLanes +
                                     static_cast<uint64_t>(block) * tile_ * tile_ * Core::kLanes;
        // The most jobs up to maxJobs of equal units in whole rounds of the threads.
        auto roundJobs = [threads, maxJobs](int64_t units) {
            const int64_t most = std::min(maxJobs, units);
            for (int64_t j = most / threads * threads; j >= threads; j -= threads) {
                if (units % j == 0) return j;
            }
            return most;
        };
        allocateAlignedFloats(sharedAcc_, static_cast<uint64_t>(accFloats));
        jobs_.split(static_cast<int32_t>(productUnits),
                    static_cast<int32_t>(roundJobs(productUnits)), 0);
        storeJobs_.split(static_cast<int32_t>(storeUnits),
                         static_cast<int32_t>(roundJobs(storeUnits)), storeFloats * sizeof(float));
        storeJobs_.setByThread(true);
        sharedUnitGroups_ = static_cast<int32_t>(unitGroups);
        storeBlock_ = static_cast<int32_t>(block);
        // The units read their weights in the unit layout only: the lane layout
        // goes (setTile makes it again for a plan that takes it).
        std::shared_ptr<float>& lanes = tile_ == 4 ? laneWeights4_ : laneWeights_;
        unitWeights_ = packUnitWeights<kGroupUnit>(lanes.get(), m_, cg_, elements(),
                                                   sharedUnitGroups_, icBlock_);
        lanes.reset();
        return true;
    }

    // The core's lane group, or 1 on cores without lane products (for sizes the
    // planner only uses where the core has them).
    static constexpr int64_t kGroupUnit = Core::kLaneGroup > 0 ? Core::kLaneGroup : 1;

    // Whether `units` units of equal cost spread over the threads with the busiest
    // thread at most 10% above the mean.
    static bool spreadsEvenly(int64_t units, int32_t threads) {
        const int64_t busiest = (units + threads - 1) / threads;
        return busiest * threads * 10 <= units * 11;
    }

    // The step schedule's output-channel block, halved (to whole lane groups, down
    // to one; cores with lane products) while `runs` units per block fall short
    // of maxJobs.
    int64_t laneBlock(int64_t runs, int64_t maxJobs) const {
        int64_t block = ocBlock_;
        if (Core::kLaneGroup > 0) {
            while (block > kGroupUnit && runs * ((m_ + block - 1) / block) < maxJobs) {
                block = (block / 2 + kGroupUnit - 1) / kGroupUnit * kGroupUnit;
            }
        }
        return block;
    }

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
        setTile(chooseTile(outShape.dims()[2], outShape.dims()[3], positional));
        const int64_t tiles = ((static_cast<int64_t>(outShape.dims()[2]) + tile_ - 1) / tile_) *
                              ((static_cast<int64_t>(outShape.dims()[3]) + tile_ - 1) / tile_);
        const int64_t steps = (tiles + Core::kLanes - 1) / Core::kLanes;
        const int64_t batch = outShape.dims()[0];
        int64_t units = steps > kInt32Max ? kInt32Max + 1 : steps * ocBlocks_;
        units = units > kInt32Max ? units : units * batch;
        if (units > kInt32Max) {
            throw util::exceptions::NodraInvalidLayer("Convolution output is too large.");
        }
        const int32_t threads = conv_common::poolThreads(context_);
        const int64_t cost =
            3 * elements() * static_cast<int64_t>(ocBlock_) * cg_ * units * Core::kLanes / 2;
        // Up to 4 jobs per thread for balance, in whole rounds of the threads, each
        // of at least util::kMinTaskMultiplyAdds estimated multiply-adds.
        int64_t maxJobs = 1;
        if (threads > 1) {
            maxJobs = util::jobsForWork(threads, static_cast<uint64_t>(cost),
                                        util::kMinTaskMultiplyAdds, 4);
        }
        // One output-channel block with lane products: a job takes its steps in runs
        // of up to kWinogradMaxStepRun, transformed one after the other and then
        // multiplied in one pass over the weights (above a core's L2 with V, so read from
        // L3 once per run instead of once per step; conv_bench 56x56x64 on 1 thread,
        // figures in bench/notes/conv_winograd.md).
        runSteps_ = Core::kLaneGroup > 0 && !depthwise_ && ocBlocks_ == 1 ? kWinogradMaxStepRun : 1;
        // On several threads two jobs per thread, so that thread t's share is the
        // t-th band of tile rows (the part a layer split by positions before left in
        // its caches) and a thread held up by other load leaves its second job to the
        // others; the V and accumulator areas only for the longest job's run. Finer
        // cuts of the steps cost more in transforms than the imbalance they remove
        // (conv_bench 56x56x64 on 8 threads; figures in bench/notes/conv_winograd.md).
        const int64_t runJobCount = std::min<int64_t>(maxJobs, 2 * static_cast<int64_t>(threads));
        if (runSteps_ > 1 && maxJobs > 1) {
            runSteps_ = static_cast<int32_t>(
                std::min<int64_t>(runSteps_, (units + runJobCount - 1) / runJobCount));
        }
        const uint64_t floats =
            static_cast<uint64_t>(runSteps_) * static_cast<uint64_t>(vChannels_) *
                static_cast<uint64_t>(vStride_) +
            static_cast<uint64_t>(ocBlock_) * elements() * Core::kLanes +
            static_cast<uint64_t>(ocBlock_) * tile_ * tile_ * Core::kLanes +
            (Core::kLaneGroup > 0
                 ? static_cast<uint64_t>(runSteps_) *
                       static_cast<uint64_t>((ocBlock_ + Core::kLaneGroup - 1) / Core::kLaneGroup) *
                       elements() * Core::kLanes * Core::kLaneGroup
                 : 0);
        // When a step's input transform is shared by its output-channel blocks and
        // there is a step per thread, jobs are whole steps: a job that took part of a
        // step transformed all Cg channels of it again. Whole steps only while they
        // spread evenly over the threads (the busiest thread at most 10% above the
        // mean); otherwise the layer is cut by units into one job per thread, each job
        // then transforming at most one step its neighbour also transforms (conv_bench
        // 14x14x256 on 4 threads; figures in bench/notes/conv_winograd.md).
        const int64_t batchSteps = batch * steps;
        const bool shareSteps = !depthwise_ && ocBlocks_ > 1 && vChannels_ >= cg_ && maxJobs > 1 &&
                                batchSteps >= threads;
        stepJobs_ = shareSteps && spreadsEvenly(batchSteps, threads);
        // Layers the step schedule cannot give whole steps evenly (on one thread:
        // layers of large weights and one pass of steps) may take the shared
        // schedule; a plan that does not forgets an earlier plan's.
        if (stepJobs_ || !planShared(threads, maxJobs, batch, steps)) {
            shared_ = false;
            sharedV_.reset();
            sharedAcc_.reset();
            unitWeights_.reset();
            fillJobs_.split(0, 0, 0);
            storeJobs_.split(0, 0, 0);
            splitJobs(shareSteps, units, batchSteps, threads, maxJobs, runJobCount, floats);
        }
        // Group 1 numbers its units step after step (tile rows top to bottom), so by
        // thread thread t reads and writes the t-th band of the plane, the one the
        // layers split by positions before and after hand it. The shared schedule's
        // product jobs own output channels of every tile instead, and by thread thread
        // t takes the same output channels, so the same weights, on every run (VGG's
        // shared layers on 8 threads; figures in bench/notes/conv_winograd.md).
        jobs_.setByThread(!depthwise_);
        tiles_ = tiles;
        steps_ = steps;
        outShape_ = outShape;
        inShape_ = inShape;
        plannedPositional_ = positional;
        planned_ = true;
        ++planCount_;
    }

    int32_t elements() const { return (tile_ + 2) * (tile_ + 2); }

    // The output tile side for a map of outH x outW: 4x4 tiles where they need
    // fewer lane products (steps x 36 elements against steps x 16 on 2x2 tiles,
    // at most 3/4 of them), on cores with lane products, group 1, without a
    // per-position activation, over 16 input channels or more. The choice depends
    // on the shape alone (never on the thread count), so results do not depend on
    // the pool. 4x4 tiles round more (B^T entries up to 5, A^T up to 8): fewer
    // input channels keep 2x2 tiles (the error measured in bench/notes/conv_winograd.md).
    int32_t chooseTile(int64_t outH, int64_t outW, bool positional) const {
        if (Core::kLaneGroup == 0 || depthwise_ || positional || cg_ < 16) return 2;
        auto steps = [](int64_t h, int64_t w, int64_t k) {
            const int64_t tiles = ((h + k - 1) / k) * ((w + k - 1) / k);
            return (tiles + Core::kLanes - 1) / Core::kLanes;
        };
        const int64_t small = steps(outH, outW, 2) * 16;
        const int64_t large = steps(outH, outW, 4) * 36;
        return large * 4 <= small * 3 ? 4 : 2;
    }

    // The tile side and what follows from it: the V area's channel stride and
    // channel count, and (4x4 tiles) the lane weights of 36 elements.
    void setTile(int32_t tile) {
        tile_ = tile;
        // Lane products broadcast the V of one tile and element from every input
        // channel in turn: at 16 x lanes floats apart (1 KiB on 16 lanes) those
        // reads fall into 4 of L1's 64 sets and evict each other within a block of
        // 32 channels. A cache line more per channel spreads them over all sets.
        vStride_ = elements() * Core::kLanes + (Core::kLaneGroup > 0 && !depthwise_ ? 16 : 0);
        // Several output-channel blocks: room for V of every input channel (up to
        // 256 KiB on 2x2 tiles, 640 KiB on 4x4), so that the blocks of one step
        // share one input transform.
        const int64_t room = tile == 4 ? 163840 : 65536;
        vChannels_ = !depthwise_ && ocBlocks_ > 1 &&
                             static_cast<int64_t>(cg_) * elements() * Core::kLanes <= room
                         ? cg_
                         : icBlock_;
        if constexpr (Core::kLaneGroup > 0) {
            if (tile == 4 && !laneWeights4_ && kernels_) {
                const uint64_t kernels = static_cast<uint64_t>(m_) * cg_;
                std::unique_ptr<float[]> packed(new float[kernels * 36]);
                for (uint64_t i = 0; i < kernels; ++i) {
                    transformKernel4(kernels_.get() + i * 9, packed.get() + i * 36);
                }
                laneWeights4_ = packLaneWeights<Core::kLaneGroup>(packed.get(), m_, cg_, 36);
            }
            // Dropped by an earlier plan by elements.
            if (tile == 2 && !laneWeights_ && kernels_ && weights_) {
                laneWeights_ = packLaneWeights<Core::kLaneGroup>(weights_.get(), m_, cg_, 16);
            }
        }
    }

    // The step schedule's jobs: whole steps, runs of steps in runJobCount jobs, units
    // cut into one job per thread, or units into as many jobs as the pool takes.
    void splitJobs(bool shareSteps, int64_t units, int64_t batchSteps, int32_t threads,
                   int64_t maxJobs, int64_t runJobCount, uint64_t floats) {
        if (stepJobs_) {
            jobs_.split(static_cast<int32_t>(batchSteps),
                        static_cast<int32_t>(std::min(maxJobs, batchSteps)),
                        floats * sizeof(float));
        } else if (runSteps_ > 1 && maxJobs > 1) {
            jobs_.split(static_cast<int32_t>(units), static_cast<int32_t>(runJobCount),
                        floats * sizeof(float));
        } else if (shareSteps) {
            jobs_.split(static_cast<int32_t>(units),
                        static_cast<int32_t>(std::min<int64_t>(maxJobs, threads)),
                        floats * sizeof(float));
        } else {
            jobs_.split(static_cast<int32_t>(units), static_cast<int32_t>(maxJobs),
                        floats * sizeof(float));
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
    bool stepJobs_ = false;  // jobs_ counts steps (units / ocBlocks_), not units
    int32_t runSteps_ = 1;   // the step schedule's steps per run (WinogradJob::stepGroup)
    uint64_t planCount_ = 0;
    Job jobs_;
    // The shared schedule: jobs_ then holds the product jobs of one batch item.
    bool shared_ = false;
    int32_t sharedStepGroup_ = 1;
    int32_t sharedBlock_ = 1;  // output channels of a product unit
    bool sharedFetch_ = true;
    std::shared_ptr<float> sharedV_;
    Job fillJobs_;
    // The products by elements (planByElements()): their sums, the store jobs, the
    // lane groups of a product unit and the output channels of a store unit.
    std::shared_ptr<float> sharedAcc_;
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
