// The indirect N-D convolution's object: selection, packing, the patch geometry and
// offset tables (made once at init: they depend on the parameters alone), the plan
// keyed by the input and output shapes and the addend's strides, and the job split.
// The job body is conv_indirect_body.h over the cores' tile-row kernels.
#include "core/simd/conv_indirect.h"

#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_im2col_pack.h"
#include "core/simd/conv_indirect_kernels.h"
#include "core/simd/job.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

using conv_common::kInt32Max;
using core::ConstTensor;
using core::Tensor;
using im2col_pack::boundedProduct;
using im2col_pack::refuseLayer;

// Runs convolutions over three or more spatial axes by cutting the output into small tiles and
// handing ranges of them to a SIMD core. Geometry and offset tables are built in init, weights and
// bias are then repacked into blocks of 16 channels, and compute refreshes the shape-dependent
// plan before it fills a job description of raw pointers and runs the ranges in parallel. Init has
// to come first, since packing and planning read its sizes, and it drops weights, bias, addend and
// plan from an earlier setup. Support checks and setup share the same geometry builder, so both
// apply the same int32 limits.
constexpr int32_t kIndirectBlock = 16;
// Tile edge on each of the three innermost axes; axes further out advance one position at a time.
constexpr int32_t kIndirectTile = 4;
// Equal to a 3 x 3 x 3 kernel. Only isSupported compares against it; the init below doesn't.
constexpr int32_t kIndirectMinTaps = 27;

// Ties an instruction set level to its job function, so the class template below can be written
// once and take the level as a parameter.
struct IndirectNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static void runJob(const IndirectJob& j, int32_t b, int32_t e, void* w) {
        indirect_nosimd::runJob(j, b, e, w);
    }
};
struct IndirectSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static void runJob(const IndirectJob& j, int32_t b, int32_t e, void* w) {
        indirect_sse2::runJob(j, b, e, w);
    }
};
struct IndirectAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static void runJob(const IndirectJob& j, int32_t b, int32_t e, void* w) {
        indirect_avx2::runJob(j, b, e, w);
    }
};
struct IndirectAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static void runJob(const IndirectJob& j, int32_t b, int32_t e, void* w) {
        indirect_avx512::runJob(j, b, e, w);
    }
};

// The patch of one work item and the tables into it, from the parameters alone.
// Every count is a checked 64-bit product; `fits` is false when one passes int32.
struct IndirectGeometry {
    bool fits = false;
    int32_t taps = 0;
    int32_t patchFloats = 0;
    // Both are indexed by spatial axis: output points per tile, and the input positions such a
    // tile reaches.
    std::vector<int32_t> tiles, extents;
    std::vector<int64_t> patchStrides;  // r + 2, channels last
    // Float offsets into the patch. A tap's offset plus a point's offset plus the input channel
    // gives the index of one input value.
    std::vector<int32_t> tapOffsets, pointOffsets;
};

// Returns early with fits still false when a limit is passed, and the tables are then incomplete,
// so callers must test fits before using them.
IndirectGeometry makeIndirectGeometry(int32_t r, const int32_t* kernel, const int32_t* strides,
                                      const int32_t* dilations, int32_t cg) {
    IndirectGeometry g;
    const int64_t taps = boundedProduct(1, kernel, r, kInt32Max);
    // One block's weights: 16 x taps x cg floats.
    if (r < 3 || taps < 0 || boundedProduct(taps * kIndirectBlock, &cg, 1, kInt32Max) < 0) return g;
    g.taps = static_cast<int32_t>(taps);
    g.tiles.assign(static_cast<size_t>(r), 1);
    g.extents.assign(static_cast<size_t>(r), 0);
    int64_t floats = cg;
    for (int32_t d = 0; d < r; ++d) {
        g.tiles[d] = d >= r - 3 ? kIndirectTile : 1;
        // Span of the dilated kernel plus the travel of the tile's other points. Kernel 3,
        // dilation 1, stride 1 and tile 4 give 2 + 3 + 1 = 6; a leading axis with tile 1 gives 3.
        const int64_t extent = static_cast<int64_t>(kernel[d] - 1) * dilations[d] +
                               static_cast<int64_t>(g.tiles[d] - 1) * strides[d] + 1;
        // Dividing the limit tests the product before it is formed. With 3 input channels and
        // three extents of 6, floats grows 3, 18, 108, 648.
        if (extent > kInt32Max || floats > kInt32Max / extent) return g;
        g.extents[d] = static_cast<int32_t>(extent);
        floats *= extent;
    }
    g.patchFloats = static_cast<int32_t>(floats);
    const int32_t n = r + 2;
    g.patchStrides.assign(static_cast<size_t>(n), 0);
    // Spatial axis d has its stride at index d + 1, and index 0 holds the size of the whole patch.
    // For extents 6, 6, 6 and cg = 3 the strides are 648, 108, 18, 3, 1.
    g.patchStrides[n - 1] = 1;
    g.patchStrides[r] = cg;
    for (int32_t i = r - 1; i >= 0; --i) {
        g.patchStrides[i] = g.patchStrides[i + 1] * g.extents[i];
    }
    // Offsets are below the patch's floats, so they fit int32.
    g.tapOffsets.assign(static_cast<size_t>(taps), 0);
    // Reads t as a mixed-radix number whose last axis varies fastest, the same tap order as the
    // source weights. In a 3 x 3 x 3 kernel tap 14 has digits 1, 1, 2, so with strides 108, 18, 3
    // and dilation 1 its offset is 108 + 18 + 6 = 132.
    for (int32_t t = 0; t < g.taps; ++t) {
        int64_t rest = t, offset = 0;
        for (int32_t d = r - 1; d >= 0; --d) {
            offset += rest % kernel[d] * dilations[d] * g.patchStrides[d + 1];
            rest /= kernel[d];
        }
        g.tapOffsets[t] = static_cast<int32_t>(offset);
    }
    // Always the full 4 x 4 x 4 tile, last axis fastest. With stride 1 and the 648-float patch,
    // point (1, 2, 3) sits at index 27 and has offset 108 + 36 + 9 = 153. The largest tap offset,
    // 258, plus the largest point offset, 387, plus channel 2 is 647, the patch's last float.
    g.pointOffsets.assign(64, 0);
    for (int32_t i = 0; i < kIndirectTile; ++i) {
        for (int32_t j = 0; j < kIndirectTile; ++j) {
            for (int32_t w = 0; w < kIndirectTile; ++w) {
                g.pointOffsets[(i * 4 + j) * 4 + w] =
                    static_cast<int32_t>(i * strides[r - 3] * g.patchStrides[r - 2] +
                                         j * strides[r - 2] * g.patchStrides[r - 1] +
                                         w * strides[r - 1] * g.patchStrides[r]);
            }
        }
    }
    g.fits = true;
    return g;
}

// Work items of one image (groups x leading positions x tiles), or -1 past int32.
int64_t indirectItemsPerImage(const int64_t* outSpatial, int32_t r, int32_t group) {
    int64_t items = group;
    for (int32_t d = 0; d < r; ++d) {
        const int64_t tile = d >= r - 3 ? kIndirectTile : 1;
        // Rounds up so that a partial tile at the edge counts as an item: 10 points make 3 tiles.
        // An output of 16 x 112 x 112 with one group makes 4 x 28 x 28 = 3136 items.
        const int64_t count = (outSpatial[d] + tile - 1) / tile;
        // A zero count skips the division and makes the result 0, an empty output rather than an
        // overflow.
        if (count > 0 && items > kInt32Max / count) return -1;
        items *= count;
    }
    return items;
}

// Core supplies only the level and the job function; packing and planning are the same for every
// level. compute rewrites the plan and uses the work buffers in jobs_, so calls on one object must
// not overlap.
template <typename Core, int kVersion>
class IndirectConvolutionNDLogic final : public ConvolutionImpl<IndirectConvolutionND, kVersion> {
public:
    void init(KernelContext context, int32_t r, const int32_t* kernel, const int32_t* strides,
              const int32_t* pads, const int32_t* dilations, int32_t group, int32_t M,
              int32_t Cg) override {
        checkConvolutionGeometry(r, kernel, strides, pads, nullptr, dilations, group, M, Cg);
        if (pads == nullptr) refuseLayer("Invalid pad start dim.");
        if (r < 3) refuseLayer("Invalid convolution kernel size.");
        // Built in a local and moved in after the checks, so a refused geometry leaves the
        // object's earlier setup untouched.
        IndirectGeometry geometry = makeIndirectGeometry(r, kernel, strides, dilations, Cg);
        if (!geometry.fits) refuseLayer("Convolution kernel is too large.");
        context_ = std::move(context);
        r_ = r;
        kernel_.assign(kernel, kernel + r);
        strides_.assign(strides, strides + r);
        pads_.assign(pads, pads + r);
        groups_ = group;
        mg_ = M / group;
        cg_ = Cg;
        // Rounds up to whole blocks: 20 channels per group take 2 blocks, whose last 12 lanes are
        // padding.
        blocks_ = (mg_ + kIndirectBlock - 1) / kIndirectBlock;
        geometry_ = std::move(geometry);
        // The old packing follows the old sizes, so setWeights, and setBias and prepare where
        // used, must be called again after init.
        weights_.reset();
        bias_.reset();
        addend_.detach();
        planned_ = false;
    }

    void setWeights(const ConstTensor& weights) override {
        // The expected shape is output channels, input channels per group, then the kernel axes.
        // It must match exactly, because the copy below indexes the source from the stored sizes.
        std::vector<uint32_t> dims = {static_cast<uint32_t>(groups_ * mg_),
                                      static_cast<uint32_t>(cg_)};
        for (int32_t size : kernel_) dims.push_back(static_cast<uint32_t>(size));
        const Shape& shape = weights.getShape();
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != dims) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        const uint64_t taps = static_cast<uint64_t>(geometry_.taps);
        // Floats per output channel, and also the number of 16-lane rows in a packed block.
        const uint64_t rows = taps * static_cast<uint64_t>(cg_);
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed,
                              static_cast<uint64_t>(groups_) * blocks_ * kIndirectBlock * rows);
        const float* src = weights.getDataAs<float>();
        float* dst = packed.get();
        // Source [m][c][tap], packed [group][block][tap][c][lane].
        for (int32_t g = 0; g < groups_; ++g) {
            for (int32_t b = 0; b < blocks_; ++b) {
                float* block =
                    dst + (static_cast<uint64_t>(g) * blocks_ + b) * kIndirectBlock * rows;
                for (int32_t j = 0; j < kIndirectBlock; ++j) {
                    const int32_t channel = b * kIndirectBlock + j;
                    const float* w = src + (static_cast<uint64_t>(g) * mg_ + channel) * rows;
                    for (uint64_t t = 0; t < taps; ++t) {
                        for (int32_t c = 0; c < cg_; ++c) {
                            // Swaps the order so that a kernel reading forward meets 16 channels
                            // for each tap and input channel. With 27 taps and cg = 3, tap 2,
                            // input channel 1, lane 5 goes to (2 x 3 + 1) x 16 + 5 = 117 and comes
                            // from w[1 x 27 + 2] = w[29]. Lanes past the group's channels get 0.
                            block[(t * cg_ + c) * kIndirectBlock + j] =
                                channel < mg_ ? w[static_cast<uint64_t>(c) * taps + t] : 0.0f;
                        }
                    }
                }
            }
        }
        // Replaces the old weights only once the new buffer is complete, so a failed allocation
        // keeps them.
        weights_ = std::move(packed);
    }

    void setBias(const ConstTensor& bias) override {
        im2col_pack::PackedSizes sizes;
        sizes.mg = mg_;
        // Padded to the same 16-channel blocks as the weights, so a block index finds both its
        // weights and its bias.
        sizes.mp = blocks_ * kIndirectBlock;
        bias_ = im2col_pack::packBias(bias, groups_, sizes);
    }

    bool addsAddendBeforeActivation() const override { return true; }

    // The addend doesn't reach the plan here; the next compute asks for its strides and rebuilds
    // the plan if they changed.
    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        if (this->posActivation) {
            throw util::exceptions::NodraUnsupportLayer("ConvolutionND isn't support PRelu fusion");
        }
        if (!weights_) {
            throw util::exceptions::NodraInternalLogicError(
                "Convolution: the weights are not set.");
        }
        im2col_pack::checkComputeTypes(output, input);
        // Must run before the job is filled: it may reassign the vectors whose data pointers the
        // job takes.
        plan(output.getShape(), input.getShape());

        IndirectJob job{};
        job.r = r_;
        job.taps = geometry_.taps;
        job.cg = cg_;
        job.mg = mg_;
        job.groups = groups_;
        job.blocks = blocks_;
        job.patchFloats = geometry_.patchFloats;
        job.itemsPerImage = itemsPerImage_;
        job.inDims = inDims_.data();
        job.inStrides = inStrides_.data();
        job.outDims = outDims_.data();
        job.outStrides = outStrides_.data();
        // The strides and the data of the addend are set or null together, both decided by whether
        // one is attached.
        job.addStrides = addend_.isAttached() ? addStrides_.data() : nullptr;
        job.tiles = geometry_.tiles.data();
        job.strides = strides_.data();
        job.pads = pads_.data();
        job.extents = geometry_.extents.data();
        job.patchStrides = geometry_.patchStrides.data();
        job.tapOffsets = geometry_.tapOffsets.data();
        job.pointOffsets = geometry_.pointOffsets.data();
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        job.bias = bias_.get();
        job.addend = addend_.isAttached() ? addend_.data() : nullptr;
        job.normal = this->normalActivation.get();
        // With nothing to compute, leave before the activation round is opened.
        if (jobs_.count() == 0) return;
        // Held in a local so that it stays alive across the whole runJobs call.
        conv_common::ActivationRound activation(this->normalActivation.get(), nullptr);
        // The job lives on this stack frame and is captured by reference. Each record brings its
        // own item range and work buffer, so ranges running at once don't share scratch memory.
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            Core::runJob(job, record.begin, record.end, record.work.get());
        });
    }

    const char* getAlgorithmName() const override { return "IndirectConvolutionND"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }
    int32_t jobCount() const override { return jobs_.count(); }
    const float* packedWeights() const override { return weights_.get(); }
    const float* packedBias() const override { return bias_.get(); }

private:
    // Kept while the input and output shapes and the addend's strides (its presence
    // and shape) stay; the work buffers and the addend strides depend on both.
    void plan(const Shape& outShape, const Shape& inShape) {
        std::vector<int64_t> addStrides;
        // Computed first because it is part of the key. Without an addend the vector is empty, so
        // attaching or detaching one also changes the key.
        if (addend_.isAttached()) addStrides = addend_.stridesFor(outShape);
        if (planned_ && outShape == outShape_ && inShape == inShape_ && addStrides == addStrides_) {
            return;
        }
        // Cleared before the checks that can throw. Otherwise a failure partway would leave
        // rewritten dimensions behind shapes that still look planned.
        planned_ = false;
        const uint32_t rank = static_cast<uint32_t>(r_) + 2;
        im2col_pack::checkTensorShapes(outShape, inShape, rank, static_cast<int64_t>(groups_) * cg_,
                                       static_cast<int64_t>(groups_) * mg_);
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
        // Skips the batch and channel axes to pass the spatial sizes only.
        const int64_t items = indirectItemsPerImage(outDims_.data() + 2, r_, groups_);
        // Tests the total over all images by division, which makes the int32 cast in the split
        // below exact. Zero items is accepted.
        if (items < 0 || (items > 0 && outDims_[0] > kInt32Max / items)) {
            refuseLayer("Convolution: too many output tiles.");
        }
        const int32_t threads = conv_common::poolThreads(context_);
        // A single thread gets one job covering everything; 8 threads get at most 32.
        const int32_t maxJobs = threads == 1 ? 1 : 4 * threads;
        jobs_.split(static_cast<int32_t>(items * outDims_[0]), maxJobs,
                    indirectWorkBytes(geometry_.patchFloats, r_));
        itemsPerImage_ = items;
        addStrides_ = std::move(addStrides);
        outShape_ = outShape;
        inShape_ = inShape;
        // Set last, once the shapes, strides and jobs all belong to the same plan.
        planned_ = true;
        // Counts rebuilds, not computes: repeated calls with the same key leave it alone.
        ++planCount_;
    }

    // Kept after init because planning asks it for the thread count and compute runs the jobs on
    // it.
    KernelContext context_;
    int32_t r_ = 0, groups_ = 1, mg_ = 0, cg_ = 0, blocks_ = 0;
    std::vector<int32_t> kernel_, strides_, pads_;
    IndirectGeometry geometry_;
    // Null until setWeights, which compute checks before it plans.
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    bool planned_ = false;
    Shape outShape_, inShape_;
    // Jobs point into these vectors, so they must not be resized while compute is running.
    std::vector<int64_t> inDims_, inStrides_, outDims_, outStrides_, addStrides_;
    int64_t itemsPerImage_ = 0;
    uint64_t planCount_ = 0;
    Job jobs_;
};

}  // namespace

bool IndirectConvolutionND::isSupported(KernelContext context, int32_t datatype, int32_t r,
                                        const int32_t* kernel, const int32_t* strides,
                                        const int32_t* padsBegin, const int32_t* padsEnd,
                                        const int32_t* dilations, int32_t group, int32_t /*M*/,
                                        int32_t Cg, const Shape& input) {
    // Pointers are tested before anything reads through them.
    if (r < 3 || kernel == nullptr || strides == nullptr || padsBegin == nullptr ||
        padsEnd == nullptr || dilations == nullptr) {
        return false;
    }
    // A product past int32 comes back negative, so this comparison rejects it along with the small
    // kernels.
    if (boundedProduct(1, kernel, r, kInt32Max) < kIndirectMinTaps) return false;
    if (!makeIndirectGeometry(r, kernel, strides, dilations, Cg).fits) return false;
    // The work items of a settled input: N x items per image within int32.
    if (!input.isUnsettled() && input.rank() == static_cast<uint32_t>(r) + 2 &&
        input.elementCount() > 0) {
        std::vector<int64_t> out(static_cast<size_t>(r));
        for (int32_t d = 0; d < r; ++d) {
            out[d] = convolutionOutputExtent(input.dims()[d + 2], kernel[d], strides[d],
                                             padsBegin[d], padsEnd[d], dilations[d]);
        }
        const int64_t items = indirectItemsPerImage(out.data(), r, group);
        if (items < 0 || static_cast<int64_t>(input.dims()[0]) > kInt32Max / items) return false;
    }
    return isConvolutionTypeSupported(std::move(context), datatype);
}

const KernelTable<IndirectConvolutionND::Factory>& IndirectConvolutionND::kernelTable() {
    // Built on the first call and shared afterwards; C++ makes that initialisation of a local
    // static thread-safe.
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<IndirectConvolutionND, IndirectConvolutionNDLogic,
                                       IndirectAVX512FloatCore, IndirectAVX2FloatCore,
                                       IndirectSSE2FloatCore, IndirectNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<IndirectConvolutionND> IndirectConvolutionND::createBestCore(KernelContext context,
                                                                             int32_t datatype) {
    // Releases just this function's copy. The choice of core rests on the table and the datatype.
    context.reset();
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> IndirectConvolutionND::create(KernelContext context, int32_t datatype,
                                                           int32_t r, const int32_t* kernel,
                                                           const int32_t* strides,
                                                           const int32_t* pads,
                                                           const int32_t* dilations, int32_t group,
                                                           int32_t M, int32_t Cg) {
    // The context is copied here because it is still needed to be moved into init below.
    std::shared_ptr<IndirectConvolutionND> object = createBestCore(context, datatype);
    // Null means no core was found for the datatype, and that null is returned to the caller. An
    // exception from init passes through, and the half-made object is freed.
    if (object) {
        object->init(std::move(context), r, kernel, strides, pads, dilations, group, M, Cg);
    }
    return object;
}

}  // namespace nodra::core::simd
