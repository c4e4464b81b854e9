/*
 * Computes a grouped N-dimensional transposed convolution as a matrix product. setup packs the
 * weights into one row per output channel and phase; gatherBlock lays input windows out as
 * columns, Core::multiply forms the product, and scatterBlock writes it to the output with the
 * bias added. compute checks the shapes, has prepareJobs plan when they changed, then runs the
 * jobs, in which runJob fills panels and finishPanel multiplies and stores them. Jobs share
 * weights, bias and plan read-only. setup must precede compute, setBias is optional, and calls of
 * compute on one object must not overlap.
 */
#include "core/simd/deconvolution.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "core/base/kernel_context.h"
#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/deconvolution_kernels.h"
#include "core/simd/job.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

DeconvolutionND::~DeconvolutionND() = default;

namespace {

using core::ConstTensor;
using core::Tensor;
using util::exceptions::NodraInternalLogicError;

// Core tags: the name and the product of one instruction set.
struct TdcIm2ColAVX2 {
    static constexpr const char* name = "TdcIm2ColAVX2";
    // finishPanel passes result, weights, columns, then the counts of rows, depth and width.
    // Nothing clears result beforehand, so the product has to overwrite it and not add to it.
    static constexpr auto multiply = &deconvolution_avx2::multiplyPanel;
};
struct TdcIm2ColSSE2 {
    static constexpr const char* name = "TdcIm2ColSSE2";
    static constexpr auto multiply = &deconvolution_sse2::multiplyPanel;
};
struct TdcIm2ColNOSIMD {
    static constexpr const char* name = "TdcIm2ColNOSIMD";
    static constexpr auto multiply = &deconvolution_nosimd::multiplyPanel;
};

constexpr uint64_t kDeconvInt32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// Limits of a panel, applied by prepareJobs: eight blocks (64 columns) and 2^17 = 131072 floats of
// gathered columns. A single block is used even when it alone is above the second limit.
constexpr uint64_t kDeconvMaxPanelBlocks = 8;
constexpr uint64_t kDeconvPanelFloats = uint64_t{1} << 17;

[[noreturn]] void refuseDeconvolution(const std::string& message) {
    throw NodraInternalLogicError("DeconvolutionND: " + message);
}

// The product of a and b, or refuseDeconvolution once it passes 2^31-1.
uint64_t deconvCheckedProduct(uint64_t a, uint64_t b, const char* what) {
    // Dividing first keeps the test itself from overflowing. For a = 65536 the quotient is 32767,
    // so b = 32768, whose product is exactly 2^31, is refused. A factor a already above the limit
    // gives quotient 0 and is refused for any b of at least 1.
    if (a != 0 && b > kDeconvInt32Max / a) {
        refuseDeconvolution(util::concatMessage("the ", what, " passes 2^31-1."));
    }
    return a * b;
}

void checkDeconvFloat(const ConstTensor& tensor, const char* what) {
    if (tensor.getDatatype() != util::kDatatypeFloat32) {
        refuseDeconvolution(util::concatMessage(
            "the ", what, " is ", util::datatypeName(tensor.getDatatype()), ", not float32."));
    }
}

// The operator for one Core. Configuration is fixed by the constructor, weights and bias by setup
// and setBias, and the plan by the shapes of the last planned compute. The const methods run
// inside jobs and change no member; what they write is the job's work buffer and the output
// tensor.
template <typename Core>
class TdcIm2ColLogic final : public DeconvolutionND {
public:
    // The parameters must have passed checkDeconvolutionParameters, since the initializer divides
    // by group and configure divides by the strides. configure can still refuse sizes that are too
    // large, by throwing out of the constructor.
    TdcIm2ColLogic(KernelContext context, int32_t rank, const int32_t* kernelShape,
                   const int32_t* strides, const int32_t* padsBegin, int32_t group,
                   int32_t weightDim1, int32_t weightDim0)
        : context_(std::move(context)),
          group_(group),
          outChannelsPerGroup_(weightDim1),
          inChannelsPerGroup_(weightDim0 / group) {
        configure(rank, kernelShape, strides, padsBegin);
    }

    void setup(const ConstTensor& weights) override;
    void setBias(const ConstTensor& bias) override;
    void compute(Tensor& output, const ConstTensor& input) override;
    const char* getCoreName() const override { return Core::name; }

private:
    void configure(int32_t rank, const int32_t* kernelShape, const int32_t* strides,
                   const int32_t* padsBegin);
    // Plans for the shapes of input_ and output_ unless the last plan was for them.
    void prepareJobs();
    void checkShapes() const;
    // True when some output element is reached by no grid position.
    bool gridLeavesGaps() const;
    void fillWithBias() const;
    void runJob(int32_t index) const;
    // Grid position h, window starts w and output bases o of a work item; its batch.
    int64_t decodeItem(int64_t item, int32_t* h, int32_t* w, int32_t* o) const;
    // Multiplies the first `blocks` slots of the panel and stores them.
    void finishPanel(float* columns, float* result, const int64_t* items, int32_t blocks,
                     int32_t* ints, int64_t slice) const;
    // Output channels [first, end) of a channel slice.
    void sliceChannels(int64_t slice, int64_t& first, int64_t& end) const;
    bool isBlockOutside(const int32_t* o) const;
    // Gathers one block into panel slot `slot` (rows of panelBlocks_ * 8 floats).
    // Input channels [cBegin, cEnd) only.
    void gatherBlock(float* columns, int32_t slot, int64_t batch, const int32_t* w, int32_t* taps,
                     int64_t cBegin, int64_t cEnd) const;
    // Output channels [coBegin, coEnd) only.
    void scatterBlock(const float* result, int32_t slot, int64_t batch, const int32_t* o,
                      int32_t* phases, int64_t coBegin, int64_t coEnd) const;

    int32_t rank() const { return static_cast<int32_t>(dims_.size()); }
    // Spatial extents of the planned shapes.
    int64_t inSpatial(int32_t i) const { return shapeKey_[static_cast<size_t>(i + 2)]; }
    // The key holds batch, channels and spatial extents of the input, then the same of the output.
    // For rank 2 the output extents therefore start at index 2 + 4 = 6.
    int64_t outSpatial(int32_t i) const { return shapeKey_[static_cast<size_t>(rank() + 4 + i)]; }
    int64_t inStride(int32_t i) const { return inStrides_[static_cast<size_t>(i)]; }
    int64_t outStride(int32_t i) const { return outStrides_[static_cast<size_t>(i)]; }

    KernelContext context_;
    // Borrowed from the caller of compute and set anew by each call before any use; the jobs read
    // both through this object, which is why two calls cannot share it at once.
    const Tensor* output_ = nullptr;
    const ConstTensor* input_ = nullptr;
    // One row per (group, output channel, phase), each of inChannelsPerGroup_ * subKernelVolume_
    // floats. Null until setup succeeds, which compute tests.
    std::shared_ptr<float> packedWeights_;
    std::shared_ptr<float> bias_;
    // Kept beside the copy because setBias accepts any count; checkShapes compares it with the
    // output channels.
    uint64_t biasCount_ = 0;
    std::vector<DeconvDim> dims_;
    // Product of the sub-kernel sizes ceil(kernel / stride): the input taps per channel that feed
    // one output value.
    int32_t subKernelVolume_ = 1;
    // Product of the strides: the output values that one grid position yields per channel.
    int32_t phaseCount_ = 1;
    // Blocks of one batch item: the outer grid positions times innerBlocks_.
    int64_t blocksPerImage_ = 0;
    int64_t innerBlocks_ = 0;
    // First innermost grid position whose targets reach the output: the blocks of a
    // row start there and end after the last such position.
    int64_t innerStart_ = 0;
    int32_t group_ = 1;
    int32_t outChannelsPerGroup_ = 1;
    int32_t inChannelsPerGroup_ = 1;
    // Input dims then output dims of the current plan; empty until a plan succeeds.
    std::vector<int64_t> shapeKey_;
    // Element distances for every axis of the planned shapes, batch and channel included, so
    // spatial axis i is found at index i + 2.
    std::vector<int64_t> inStrides_, outStrides_;
    // Floats of a whole panel, not of one block; runJob uses both sizes to cut up its work buffer.
    int32_t resultBlockFloats_ = 0;
    int32_t columnBlockFloats_ = 0;
    // Blocks of 8 columns multiplied together (the panel), so that every weight
    // loaded serves several blocks; its rows are panelBlocks_ * 8 floats wide.
    int32_t panelBlocks_ = 1;
    // With few blocks per job the output channels are cut into slices, so that jobs
    // multiply disjoint rows of the weights instead of each streaming all of them:
    // work unit u is block u mod blocks of slice u / blocks.
    int64_t channelSlices_ = 1;
    // Blocks over all batch items. Every channel slice walks this same number of blocks.
    int64_t itemsPerSlice_ = 0;
    Job job_;
};

// Derives the per-axis sizes that do not depend on the input shape, and refuses configurations
// whose packed weights would pass 2^31-1 elements, before setup allocates them.
template <typename Core>
void TdcIm2ColLogic<Core>::configure(int32_t rank, const int32_t* kernelShape,
                                     const int32_t* strides, const int32_t* padsBegin) {
    dims_.assign(static_cast<size_t>(rank), DeconvDim{});
    uint64_t volume = 1, phases = 1;
    for (int32_t i = rank - 1; i >= 0; --i) {
        DeconvDim& dim = dims_[static_cast<size_t>(i)];
        dim.kernel = kernelShape[i];
        dim.stride = strides[i];
        dim.padBegin = padsBegin[i];
        // Computed in 64 bits because kernel + stride - 1 can pass 32 bits. Kernel 3 with stride 2
        // gives 4 / 2 = 2 taps.
        dim.subKernel = static_cast<int32_t>((int64_t{dim.kernel} + dim.stride - 1) / dim.stride);
        // Number of positions by which the rounded-up kernel exceeds the real one, from 0 to
        // stride - 1: kernel 3 and stride 2 give 2 * 2 - 3 = 1. It shifts the output bases down,
        // and setup fills the excess with zeros.
        dim.phaseOffset = dim.subKernel * dim.stride - dim.kernel;
        volume =
            deconvCheckedProduct(volume, static_cast<uint64_t>(dim.subKernel), "sub-kernel volume");
        phases = deconvCheckedProduct(phases, static_cast<uint64_t>(dim.stride), "phase count");
    }
    subKernelVolume_ = static_cast<int32_t>(volume);
    phaseCount_ = static_cast<int32_t>(phases);
    // The packed matrices must be addressable too.
    const uint64_t rows = deconvCheckedProduct(
        static_cast<uint64_t>(group_) * static_cast<uint64_t>(outChannelsPerGroup_), phases,
        "packed weight rows");
    const uint64_t columns = deconvCheckedProduct(static_cast<uint64_t>(inChannelsPerGroup_),
                                                  volume, "packed weight columns");
    deconvCheckedProduct(rows, columns, "packed weight size");
}

// Reads the weights as group * inChannelsPerGroup_ blocks of outChannelsPerGroup_ kernels and
// reorders them to group, output channel, phase, input channel, tap. The order of taps must match
// the rows gatherBlock writes, and the order of phases the rows scatterBlock reads. The result is
// built aside and swapped in last, so a refused tensor leaves earlier weights in place.
template <typename Core>
void TdcIm2ColLogic<Core>::setup(const ConstTensor& weights) {
    checkDeconvFloat(weights, "weight tensor");
    const int32_t d = rank();
    const int64_t channelsIn = int64_t{group_} * inChannelsPerGroup_;
    uint64_t kernelVolume = 1;
    for (const DeconvDim& dim : dims_) kernelVolume *= static_cast<uint64_t>(dim.kernel);
    const uint64_t expected = static_cast<uint64_t>(channelsIn) *
                              static_cast<uint64_t>(outChannelsPerGroup_) * kernelVolume;
    if (weights.getShape().elementCount() != expected) {
        refuseDeconvolution(util::concatMessage("the weight tensor holds ",
                                                weights.getShape().elementCount(), " values, ",
                                                expected, " expected."));
    }
    const int64_t M = outChannelsPerGroup_, Cg = inChannelsPerGroup_;
    const int64_t V = subKernelVolume_, P = phaseCount_;
    const uint64_t total = static_cast<uint64_t>(group_ * M * P * Cg * V);
    std::shared_ptr<float> packed;
    allocateAlignedFloats(packed, std::max<uint64_t>(total, 1));
    const float* w = weights.getDataAs<float>();
    float* out = packed.get();
    std::vector<int32_t> phase(static_cast<size_t>(d));
    for (int64_t g = 0; g < group_; ++g) {
        for (int64_t m = 0; m < M; ++m) {
            std::fill(phase.begin(), phase.end(), 0);
            for (int64_t p = 0; p < P; ++p) {
                for (int64_t n = 0; n < Cg; ++n) {
                    // W[g * Cg + n][m] as a block of kernelVolume values.
                    const float* source =
                        w + ((g * Cg + n) * M + m) * static_cast<int64_t>(kernelVolume);
                    for (int64_t t = 0; t < V; ++t) {
                        // Splits tap number t into one tap per axis, last axis fastest. With
                        // sub-kernels (2, 3), t = 4 gives tap 1 on both axes.
                        int64_t rest = t, offset = 0, scale = 1;
                        bool inside = true;
                        for (int32_t i = d - 1; i >= 0; --i) {
                            const DeconvDim& dim = dims_[static_cast<size_t>(i)];
                            const int64_t ti = rest % dim.subKernel;
                            rest /= dim.subKernel;
                            // Kernel index that joins this phase and tap on one axis. Kernel 3,
                            // stride 2: phase 0 uses index 1 at tap 0 and -1 at tap 1; phase 1
                            // uses 2 and 0. The index runs backwards as the tap grows because a
                            // later input reaches the same output through an earlier kernel
                            // element.
                            const int64_t kappa =
                                phase[static_cast<size_t>(i)] + dim.kernel - (ti + 1) * dim.stride;
                            if (kappa < 0 || kappa >= dim.kernel) inside = false;
                            // The offset means nothing once an axis is outside, and it is then not
                            // used: the packed value becomes zero.
                            offset += kappa * scale;
                            scale *= dim.kernel;
                        }
                        *out++ = inside ? source[offset] : 0.0f;
                    }
                }
                // Next phase vector, last dimension fastest.
                for (int32_t i = d - 1; i >= 0; --i) {
                    // Counts like an odometer: strides (2, 3) give (0,0), (0,1), (0,2), (1,0) and
                    // so on. After the last phase the vector is back at zero.
                    if (++phase[static_cast<size_t>(i)] < dims_[static_cast<size_t>(i)].stride) {
                        break;
                    }
                    phase[static_cast<size_t>(i)] = 0;
                }
            }
        }
    }
    packedWeights_ = std::move(packed);
}

// Copies the values, so the caller's tensor need not outlive the call. The count is not compared
// with the channels here but in checkShapes. An empty tensor still yields a non-null bias_ with
// count 0, which compute then refuses.
template <typename Core>
void TdcIm2ColLogic<Core>::setBias(const ConstTensor& bias) {
    checkDeconvFloat(bias, "bias");
    const uint64_t count = bias.getShape().elementCount();
    std::shared_ptr<float> copy;
    allocateAlignedFloats(copy, std::max<uint64_t>(count, 1));
    if (count != 0) std::memcpy(copy.get(), bias.getDataAs<float>(), count * sizeof(float));
    bias_ = std::move(copy);
    biasCount_ = count;
}

// Runs before planning, so that prepareJobs and the jobs can index both shapes by the configured
// rank. Spatial output extents are not compared with a natural size: smaller ones are cut off and
// larger ones are filled by fillWithBias.
template <typename Core>
void TdcIm2ColLogic<Core>::checkShapes() const {
    const int32_t d = rank();
    const Shape& in = input_->getShape();
    const Shape& out = output_->getShape();
    // A missing axis raises Shape::dim's error.
    in.dim(d + 1);
    out.dim(d + 1);
    if (in.rank() != static_cast<uint32_t>(d + 2) || out.rank() != static_cast<uint32_t>(d + 2)) {
        refuseDeconvolution(util::concatMessage("input rank ", in.rank(), " and output rank ",
                                                out.rank(), " must both be ", d + 2, "."));
    }
    if (in.dim(0) != out.dim(0)) {
        refuseDeconvolution(util::concatMessage("input batch ", in.dim(0), " and output batch ",
                                                out.dim(0), " differ."));
    }
    const int64_t channelsIn = int64_t{group_} * inChannelsPerGroup_;
    const int64_t channelsOut = int64_t{group_} * outChannelsPerGroup_;
    if (in.dim(1) != channelsIn || out.dim(1) != channelsOut) {
        refuseDeconvolution(util::concatMessage("channels ", in.dim(1), " -> ", out.dim(1),
                                                ", configured ", channelsIn, " -> ", channelsOut,
                                                "."));
    }
    // More values than output channels are accepted; the extra ones are not read.
    if (bias_ && biasCount_ < static_cast<uint64_t>(channelsOut)) {
        refuseDeconvolution(util::concatMessage("the bias holds ", biasCount_, " values, ",
                                                channelsOut, " needed."));
    }
}

// Turns the shapes into grid extents, a block count, a panel width, channel slices and the split
// into jobs. Sizes go through checked products before they are narrowed to 32 bits.
template <typename Core>
void TdcIm2ColLogic<Core>::prepareJobs() {
    const int32_t d = rank();
    const Shape& in = input_->getShape();
    const Shape& out = output_->getShape();
    std::vector<int64_t> key;
    key.reserve(static_cast<size_t>(2 * d + 4));
    for (int32_t i = 0; i < d + 2; ++i) key.push_back(in.dim(i));
    for (int32_t i = 0; i < d + 2; ++i) key.push_back(out.dim(i));
    // Repeated calls with equal shapes keep the whole plan, including the job split made for the
    // thread count of that time.
    if (key == shapeKey_) return;

    // Strides of the dims after the first two (batch and channel strides first).
    std::vector<int64_t> inStrides(static_cast<size_t>(d + 2)), outStrides(inStrides.size());
    int64_t inStride = 1, outStride = 1;
    for (int32_t i = d + 1; i >= 0; --i) {
        // The stride is stored before the axis is multiplied in: dims 2, 3, 4, 5 give strides 60,
        // 20, 5, 1.
        inStrides[static_cast<size_t>(i)] = inStride;
        outStrides[static_cast<size_t>(i)] = outStride;
        inStride *= key[static_cast<size_t>(i)];
        outStride *= key[static_cast<size_t>(d + 2 + i)];
    }

    uint64_t outer = 1;
    for (int32_t i = 0; i < d; ++i) {
        DeconvDim& dim = dims_[static_cast<size_t>(i)];
        // Window starts run from -(q - 1) to in + q - 2 for q taps, which includes every window
        // touching the input. With 4 inputs and q = 2 that is 6 positions, starts -1 to 4.
        const uint64_t extent = static_cast<uint64_t>(key[static_cast<size_t>(i + 2)]) +
                                2 * static_cast<uint64_t>(dim.subKernel - 1);
        if (extent > kDeconvInt32Max) refuseDeconvolution("a grid extent passes 2^31-1.");
        // Output bases s * h - delta - p and a block's reach stay in 32 bits.
        const uint64_t reach = static_cast<uint64_t>(dim.stride) * (extent + kDeconvBlock) +
                               static_cast<uint64_t>(std::abs(int64_t{dim.padBegin}));
        if (reach > kDeconvInt32Max) refuseDeconvolution("an output position passes 2^31-1.");
        dim.gridExtent = static_cast<int32_t>(extent);
        // The innermost axis is left out because it is walked in blocks of columns and counted
        // separately below.
        if (i < d - 1) outer = deconvCheckedProduct(outer, extent, "grid size");
    }
    // Innermost positions h whose targets [s h - delta - p, s h - delta - p + s)
    // meet [0, out): h in [first, last]; the others would only compute dropped values.
    const DeconvDim& innerDim = dims_.back();
    // Output position of phase 0 at grid position 0. For kernel 3, stride 2, pad 1 it is -1 - 1 =
    // -2.
    const int64_t base = -int64_t{innerDim.phaseOffset} - innerDim.padBegin;
    const int64_t stride = innerDim.stride;
    // Plain division rounds towards zero, which is wrong for the negative numerators that occur
    // here: -3 / 2 is -1, while the floor is -2.
    const auto floorDiv = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // First h with s h + base + s > 0. With base -2 and stride 2 this is floor(0 / 2) + 1 = 1:
    // position 0 would only reach outputs -2 and -1.
    const int64_t firstUseful = std::max<int64_t>(0, floorDiv(-base - stride, stride) + 1);
    // Last h whose phase 0 is still below the output extent. For 7 outputs, base -2 and stride 2
    // it is floor(8 / 2) = 4, so positions 1 to 4 remain and (4 - 1 + 8) / 8 = 1 block covers
    // them.
    const int64_t lastUseful = std::min<int64_t>(
        innerDim.gridExtent - 1, floorDiv(key[static_cast<size_t>(2 * d + 3)] - 1 - base, stride));
    const uint64_t innerBlocks =
        lastUseful < firstUseful
            ? 0
            : static_cast<uint64_t>((lastUseful - firstUseful + kDeconvBlock) / kDeconvBlock);
    const uint64_t perImage = deconvCheckedProduct(outer, innerBlocks, "block count");
    const uint64_t items =
        deconvCheckedProduct(static_cast<uint64_t>(key[0]), perImage, "block count");
    const int64_t channelsIn = int64_t{group_} * inChannelsPerGroup_;
    const int64_t channelsOut = int64_t{group_} * outChannelsPerGroup_;
    const uint64_t columnRows = deconvCheckedProduct(
        static_cast<uint64_t>(channelsIn), static_cast<uint64_t>(subKernelVolume_), "column block");
    const uint64_t resultRows = deconvCheckedProduct(
        static_cast<uint64_t>(channelsOut), static_cast<uint64_t>(phaseCount_), "result block");
    // Up to 8 blocks per panel while the column panel stays within 128 K floats.
    const uint64_t panel = std::max<uint64_t>(
        1, std::min<uint64_t>({kDeconvMaxPanelBlocks,
                               kDeconvPanelFloats / (columnRows * kDeconvBlock + 1), items}));
    // For 4096 column rows the limit gives 131072 / (4096 * 8 + 1) = 3 blocks: 24 columns and
    // 98304 floats. The width is the row length of both the column and the result panel, also when
    // a panel is only partly filled.
    const uint64_t width = panel * kDeconvBlock;
    const uint64_t columnFloats = deconvCheckedProduct(columnRows, width, "column block");
    const uint64_t resultFloats = deconvCheckedProduct(resultRows, width, "result block");

    // Without a pool the work is planned as a single job.
    const std::shared_ptr<util::ThreadPool> pool = lockThreadPool(context_);
    const uint32_t threads = pool ? pool->getThreadNum() : 1;
    const int32_t maxJobs =
        threads <= 1 ? 1 : static_cast<int32_t>(std::min<uint32_t>(4 * threads, kDeconvInt32Max));
    // Bytes in the order runJob carves them: column floats, result floats, one 64-bit item number
    // per panel slot, then four 32-bit vectors of d entries. Any change here must be made there
    // too.
    const uint64_t workBytes =
        4 * (columnFloats + resultFloats) + 8 * panel + 4 * 4 * static_cast<uint64_t>(d);
    uint64_t slices = 1;
    if (maxJobs > 1) {
        // With fewer panels than jobs, the output channels are cut so that slices times panels
        // reach the job count. With 4 threads, 24 blocks and panels of 8 there are 3 panels for 16
        // jobs, hence ceil(16 / 3) = 6 slices and 144 units. The channel count caps the slices, so
        // none is empty.
        const uint64_t panels = std::max<uint64_t>(1, items / panel);
        if (panels < static_cast<uint64_t>(maxJobs)) {
            slices = std::min<uint64_t>(static_cast<uint64_t>(channelsOut),
                                        (static_cast<uint64_t>(maxJobs) + panels - 1) / panels);
        }
    }
    const uint64_t units = deconvCheckedProduct(items, slices, "work unit count");
    // Every unit writes disjoint outputs, so several jobs need no more than the
    // split; the key is kept only once the split has succeeded.
    job_.split(static_cast<int32_t>(units), maxJobs, workBytes);
    channelSlices_ = static_cast<int64_t>(slices);
    itemsPerSlice_ = static_cast<int64_t>(items);

    blocksPerImage_ = static_cast<int64_t>(perImage);
    innerBlocks_ = static_cast<int64_t>(innerBlocks);
    innerStart_ = firstUseful;
    columnBlockFloats_ = static_cast<int32_t>(columnFloats);
    resultBlockFloats_ = static_cast<int32_t>(resultFloats);
    panelBlocks_ = static_cast<int32_t>(panel);
    inStrides_ = std::move(inStrides);
    outStrides_ = std::move(outStrides);
    shapeKey_ = std::move(key);
}

// Tells compute whether scatterBlock alone would leave output values unwritten. Kernel 2, stride
// 2, no padding and 4 inputs cover [0, 8); an output extent of 9 leaves index 8 to the bias. A
// first position above 0 arises from a negative begin padding.
template <typename Core>
bool TdcIm2ColLogic<Core>::gridLeavesGaps() const {
    for (int32_t i = 0; i < rank(); ++i) {
        const DeconvDim& dim = dims_[static_cast<size_t>(i)];
        // Grid positions cover outputs [-delta - p, s * E - delta - p).
        const int64_t first = -int64_t{dim.phaseOffset} - dim.padBegin;
        const int64_t end = int64_t{dim.stride} * dim.gridExtent + first;
        if (first > 0 || end < outSpatial(i)) return true;
    }
    return false;
}

// Sets each output channel to its bias, or to zero without one. It must run before the jobs, as it
// writes the whole tensor and they then overwrite the positions they compute.
template <typename Core>
void TdcIm2ColLogic<Core>::fillWithBias() const {
    float* y = output_->getMutableDataAs<float>();
    const int64_t batch = shapeKey_[0];
    const int64_t channels = int64_t{group_} * outChannelsPerGroup_;
    const int64_t plane = outStride(1);
    for (int64_t n = 0; n < batch; ++n) {
        for (int64_t c = 0; c < channels; ++c) {
            const float value = bias_ ? bias_.get()[c] : 0.0f;
            std::fill_n(y + n * outStride(0) + c * plane, plane, value);
        }
    }
}

// The order matters: the checks come first, the planning relies on checked shapes, and the helpers
// after it read the extents from shapeKey_.
template <typename Core>
void TdcIm2ColLogic<Core>::compute(Tensor& output, const ConstTensor& input) {
    checkDeconvFloat(input, "input");
    checkDeconvFloat(output, "output");
    if (!packedWeights_) refuseDeconvolution("compute before setup.");
    output_ = &output;
    input_ = &input;
    checkShapes();
    prepareJobs();
    if (output.getShape().elementCount() == 0) return;
    // Outputs no grid position reaches (an output padding beyond the pad at the
    // end where q = 1, or extents larger than the natural size) hold the bias.
    if (gridLeavesGaps()) fillWithBias();
    // Batches agree and channel counts are at least 1, so with a non-empty output this means a
    // spatial input extent of 0. No input contributes, and the result is the bias alone.
    if (input.getShape().elementCount() == 0) {
        fillWithBias();
        return;
    }
    runJobs(job_, context_, [this](int32_t index) { runJob(index); });
}

// Works through units [begin, end) and collects blocks into a panel, which is multiplied when
// full, when the channel slice changes and at the end. A job may start or stop in the middle of a
// slice.
template <typename Core>
void TdcIm2ColLogic<Core>::runJob(int32_t index) const {
    const JobRecord& record = job_[index];
    auto* columns = reinterpret_cast<float*>(record.work.get());
    float* result = columns + columnBlockFloats_;
    // Both float areas are whole multiples of eight floats, so the 64-bit item numbers start at a
    // multiple of 32 bytes from the start of the buffer.
    auto* items = reinterpret_cast<int64_t*>(result + resultBlockFloats_);
    auto* ints = reinterpret_cast<int32_t*>(items + panelBlocks_);
    const int32_t d = rank();
    int32_t* h = ints;
    int32_t* w = ints + d;
    int32_t* o = ints + 2 * d;
    int32_t* scratch = ints + 3 * d;
    int32_t filled = 0;
    // No unit has slice -1, so the first unit always sets up the channel range.
    int64_t slice = -1, cBegin = 0, cEnd = 0;
    for (int64_t unit = record.begin; unit < record.end; ++unit) {
        const int64_t unitSlice = unit / itemsPerSlice_;
        const int64_t item = unit % itemsPerSlice_;
        if (unitSlice != slice) {
            // The waiting blocks were gathered for the old slice's input channels, so they must be
            // finished before slice changes.
            if (filled > 0) finishPanel(columns, result, items, filled, ints, slice);
            filled = 0;
            slice = unitSlice;
            int64_t first = 0, end = 0;
            sliceChannels(slice, first, end);
            // The input channels of the groups the slice's output channels belong to.
            const int64_t M = outChannelsPerGroup_;
            // Both bounds are rounded to whole groups. With 4 output and 8 input channels per
            // group, slice [6, 10) touches groups 1 and 2 and needs input channels [8, 24).
            cBegin = first / M * inChannelsPerGroup_;
            cEnd = end > first ? ((end - 1) / M + 1) * inChannelsPerGroup_ : cBegin;
        }
        // Decoded after the flush above, because finishPanel uses the same h, w, o and scratch
        // vectors.
        const int64_t batch = decodeItem(item, h, w, o);
        // A skipped block takes no panel slot, so the slots in use stay consecutive.
        if (isBlockOutside(o)) continue;
        gatherBlock(columns, filled, batch, w, scratch, cBegin, cEnd);
        // Only the number is kept; finishPanel decodes it again to find where the slot's results
        // go.
        items[filled] = item;
        if (++filled == panelBlocks_) {
            finishPanel(columns, result, items, filled, ints, slice);
            filled = 0;
        }
    }
    if (filled > 0) finishPanel(columns, result, items, filled, ints, slice);
}

// Integer rounding spreads the channels without gaps or overlap, since each end is the next
// slice's first: 10 channels in 4 slices give [0, 2), [2, 5), [5, 7) and [7, 10).
template <typename Core>
void TdcIm2ColLogic<Core>::sliceChannels(int64_t slice, int64_t& first, int64_t& end) const {
    const int64_t channels = int64_t{group_} * outChannelsPerGroup_;
    first = slice * channels / channelSlices_;
    end = (slice + 1) * channels / channelSlices_;
}

// Reads the item as batch, outer grid positions and inner block, the inner block fastest. With 3
// inner blocks and 10 outer positions, item 47 is batch 1, remainder 17: inner block 2 and outer
// position 5.
template <typename Core>
int64_t TdcIm2ColLogic<Core>::decodeItem(int64_t item, int32_t* h, int32_t* w, int32_t* o) const {
    const int32_t d = rank();
    const int64_t batch = item / blocksPerImage_;
    int64_t rest = item % blocksPerImage_;
    h[d - 1] = static_cast<int32_t>(innerStart_ + kDeconvBlock * (rest % innerBlocks_));
    rest /= innerBlocks_;
    for (int32_t i = d - 2; i >= 0; --i) {
        const int32_t extent = dims_[static_cast<size_t>(i)].gridExtent;
        h[i] = static_cast<int32_t>(rest % extent);
        rest /= extent;
    }
    for (int32_t i = 0; i < d; ++i) {
        const DeconvDim& dim = dims_[static_cast<size_t>(i)];
        // The window ends at input h, so it starts q - 1 earlier and can be negative. On the
        // innermost axis w and o describe the first of the block's eight columns; each further
        // column adds 1 to the window start and one stride to the output base.
        w[i] = h[i] - dim.subKernel + 1;
        o[i] = static_cast<int32_t>(int64_t{dim.stride} * h[i] - dim.phaseOffset - dim.padBegin);
    }
    return batch;
}

// Multiplies the groups touched by the slice and hands each used slot to scatterBlock. items holds
// the block numbers of the first `blocks` slots; ints is overwritten.
template <typename Core>
void TdcIm2ColLogic<Core>::finishPanel(float* columns, float* result, const int64_t* items,
                                       int32_t blocks, int32_t* ints, int64_t slice) const {
    const int64_t width = int64_t{panelBlocks_} * kDeconvBlock;
    int64_t first = 0, end = 0;
    sliceChannels(slice, first, end);
    if (end <= first) return;
    const int64_t M = outChannelsPerGroup_, P = phaseCount_;
    // Length of a packed weight row, which equals the number of column rows of one group.
    const int64_t depth = int64_t{inChannelsPerGroup_} * subKernelVolume_;
    const int64_t firstGroup = first / M, lastGroup = (end - 1) / M;
    if (blocks < panelBlocks_) {
        // The slots no block filled are multiplied too: zeros keep them finite.
        for (int64_t r = firstGroup * depth; r < (lastGroup + 1) * depth; ++r) {
            std::fill(columns + r * width + int64_t{blocks} * kDeconvBlock,
                      columns + (r + 1) * width, 0.0f);
        }
    }
    for (int64_t g = firstGroup; g <= lastGroup; ++g) {
        // The slice's output channels m in [m0, m1) of group g: rows [m0 P, m1 P).
        const int64_t m0 = std::max(first, g * M) - g * M;
        const int64_t m1 = std::min(end, (g + 1) * M) - g * M;
        // Weights and result share this row number over all groups. For slice [6, 10) with 4
        // channels per group, group 1 covers its channels 2 and 3 and group 2 its channels 0 and
        // 1.
        const int64_t row = g * M * P + m0 * P;
        Core::multiply(result + row * width, packedWeights_.get() + row * depth,
                       columns + g * depth * width, static_cast<int32_t>((m1 - m0) * P),
                       static_cast<int32_t>(depth), static_cast<int32_t>(width));
    }
    const int32_t d = rank();
    int32_t* h = ints;
    int32_t* w = ints + d;
    int32_t* o = ints + 2 * d;
    int32_t* scratch = ints + 3 * d;
    for (int32_t slot = 0; slot < blocks; ++slot) {
        const int64_t batch = decodeItem(items[slot], h, w, o);
        scatterBlock(result, slot, batch, o, scratch, first, end);
    }
}

// True when all targets of the block miss the output on at least one axis. An outer axis spans one
// stride from o, the innermost one eight strides.
template <typename Core>
bool TdcIm2ColLogic<Core>::isBlockOutside(const int32_t* o) const {
    const int32_t d = rank();
    for (int32_t i = 0; i < d - 1; ++i) {
        const DeconvDim& dim = dims_[static_cast<size_t>(i)];
        if (int64_t{o[i]} + dim.stride <= 0 || o[i] >= outSpatial(i)) return true;
    }
    const DeconvDim& inner = dims_.back();
    const int64_t first = o[d - 1];
    return first + int64_t{kDeconvBlock} * inner.stride <= 0 || first >= outSpatial(d - 1);
}

// Writes the windows of eight neighbouring grid positions as columns: row t, column j holds the
// input at w + t + j. For w = 5 and three taps the rows are inputs 5 to 12, 6 to 13 and 7 to 14.
// Positions outside the input become zeros.
template <typename Core>
void TdcIm2ColLogic<Core>::gatherBlock(float* columns, int32_t slot, int64_t batch,
                                       const int32_t* w, int32_t* taps, int64_t cBegin,
                                       int64_t cEnd) const {
    const int32_t d = rank();
    const DeconvDim& inner = dims_.back();
    const int32_t q = inner.subKernel;
    const int64_t inExtent = inSpatial(d - 1);
    const int32_t outerTaps = subKernelVolume_ / q;
    // The innermost window of every column lies inside the input.
    const bool innerInside = w[d - 1] >= 0 && int64_t{w[d - 1]} + kDeconvBlock + q - 1 <= inExtent;
    const float* x = input_->getDataAs<float>() + batch * inStride(0);
    const int64_t width = int64_t{panelBlocks_} * kDeconvBlock;
    // Rows are numbered by absolute input channel, even for a slice that needs only some groups,
    // so finishPanel finds group g at g * depth.
    float* row = columns + (cBegin * subKernelVolume_ * width + int64_t{slot} * kDeconvBlock);
    for (int64_t c = cBegin; c < cEnd; ++c) {
        const float* plane = x + c * inStride(1);
        std::fill_n(taps, d, 0);
        for (int32_t u = 0; u < outerTaps; ++u) {
            int64_t offset = 0;
            bool inside = true;
            for (int32_t i = 0; i < d - 1; ++i) {
                const int64_t at = int64_t{w[i]} + taps[i];
                if (at < 0 || at >= inSpatial(i)) inside = false;
                offset += at * inStride(i + 2);
            }
            if (!inside) {
                // The rows must be cleared and not skipped, because the product reads them and the
                // buffer may hold an earlier panel.
                for (int32_t t = 0; t < q; ++t) std::fill_n(row + t * width, kDeconvBlock, 0.0f);
            } else if (innerInside) {
                // Neighbouring taps are the same line shifted by one element, so each row is a
                // single copy.
                const float* source = plane + offset + w[d - 1];
                for (int32_t t = 0; t < q; ++t) {
                    std::memcpy(row + t * width, source + t, kDeconvBlock * sizeof(float));
                }
            } else {
                const float* line = plane + offset;
                for (int32_t t = 0; t < q; ++t) {
                    for (int32_t j = 0; j < kDeconvBlock; ++j) {
                        const int64_t at = int64_t{w[d - 1]} + t + j;
                        // Each position is tested by itself: at the edges, part of a window lies
                        // before or after the input line.
                        row[t * width + j] = at >= 0 && at < inExtent ? line[at] : 0.0f;
                    }
                }
            }
            // Advances for outside taps too, which keeps the rows in step with the packed weight
            // columns.
            row += int64_t{q} * width;
            // Next outer tap vector, dimension d-2 fastest.
            for (int32_t i = d - 2; i >= 0; --i) {
                if (++taps[i] < dims_[static_cast<size_t>(i)].subKernel) break;
                taps[i] = 0;
            }
        }
    }
}

// Stores one slot's results for output channels [coBegin, coEnd), one row per phase. Every output
// value belongs to exactly one pair of grid position and phase, so it is assigned and not
// accumulated, and the jobs need no locking.
template <typename Core>
void TdcIm2ColLogic<Core>::scatterBlock(const float* result, int32_t slot, int64_t batch,
                                        const int32_t* o, int32_t* phases, int64_t coBegin,
                                        int64_t coEnd) const {
    const int32_t d = rank();
    const int32_t s = dims_.back().stride;
    const int64_t outExtent = outSpatial(d - 1);
    const int32_t outerPhases = phaseCount_ / s;
    const int64_t first = o[d - 1];
    // The eight columns times s phases fill a contiguous stretch of the line; when all of it is
    // inside, the bounds test per value can be dropped.
    const bool innerInside = first >= 0 && first + int64_t{kDeconvBlock} * s <= outExtent;
    float* y = output_->getMutableDataAs<float>() + batch * outStride(0);
    const int64_t width = int64_t{panelBlocks_} * kDeconvBlock;
    const float* row = result + (coBegin * phaseCount_ * width + int64_t{slot} * kDeconvBlock);
    for (int64_t co = coBegin; co < coEnd; ++co) {
        const float b = bias_ ? bias_.get()[co] : 0.0f;
        float* plane = y + co * outStride(1);
        std::fill_n(phases, d, 0);
        for (int32_t u = 0; u < outerPhases; ++u) {
            int64_t offset = 0;
            bool inside = true;
            for (int32_t i = 0; i < d - 1; ++i) {
                const int64_t at = int64_t{o[i]} + phases[i];
                if (at < 0 || at >= outSpatial(i)) inside = false;
                offset += at * outStride(i + 2);
            }
            if (inside) {
                float* line = plane + offset + first;
                if (innerInside) {
                    for (int32_t phase = 0; phase < s; ++phase) {
                        const float* r = row + phase * width;
                        // Column j is j strides further on, and the phase fills the places
                        // between. With stride 2, phase 0 writes positions 0, 2, 4 and phase 1
                        // writes 1, 3, 5.
                        for (int32_t j = 0; j < kDeconvBlock; ++j) line[j * s + phase] = b + r[j];
                    }
                } else {
                    for (int32_t phase = 0; phase < s; ++phase) {
                        const float* r = row + phase * width;
                        for (int32_t j = 0; j < kDeconvBlock; ++j) {
                            const int64_t at = first + int64_t{j} * s + phase;
                            // A last block usually extends past the useful positions. With stride
                            // 2, base 0 and 7 outputs, column 3 keeps position 6 from phase 0 and
                            // drops 7 from phase 1; later columns write nothing.
                            if (at >= 0 && at < outExtent) line[int64_t{j} * s + phase] = b + r[j];
                        }
                    }
                }
            }
            // Moves past this outer phase's rows even when they were outside, because the product
            // has a row for every phase.
            row += int64_t{s} * width;
            for (int32_t i = d - 2; i >= 0; --i) {
                if (++phases[i] < dims_[static_cast<size_t>(i)].stride) break;
                phases[i] = 0;
            }
        }
    }
}

// Establishes what the class relies on: at least one axis for dims_.back(), strides of at least 1
// for the divisions, and input channels that divide evenly among the groups. Begin padding is
// unrestricted here and may be negative; prepareJobs bounds its size.
void checkDeconvolutionParameters(int32_t rank, const int32_t* kernelShape, const int32_t* strides,
                                  const int32_t* padsBegin, int32_t group, int32_t weightDim1,
                                  int32_t weightDim0) {
    if (rank < 1 || kernelShape == nullptr || strides == nullptr || padsBegin == nullptr) {
        refuseDeconvolution(util::concatMessage("rank ", rank, " without its parameters."));
    }
    for (int32_t i = 0; i < rank; ++i) {
        if (kernelShape[i] < 1 || strides[i] < 1) {
            refuseDeconvolution(util::concatMessage("kernel ", kernelShape[i], " and stride ",
                                                    strides[i], " must be at least 1."));
        }
    }
    if (group < 1 || weightDim1 < 1 || weightDim0 < 1 || weightDim0 % group != 0) {
        refuseDeconvolution(util::concatMessage("group ", group, " with weight dims ", weightDim0,
                                                " x ", weightDim1, "."));
    }
}

// Entry of the kernel table for one Core. It checks the parameters itself because the table can be
// read through kernelTable() and the entry called without going through create.
template <typename Core>
std::shared_ptr<DeconvolutionND> createTdcIm2Col(KernelContext context, int32_t rank,
                                                 const int32_t* kernelShape, const int32_t* strides,
                                                 const int32_t* padsBegin, int32_t group,
                                                 int32_t weightDim1, int32_t weightDim0) {
    checkDeconvolutionParameters(rank, kernelShape, strides, padsBegin, group, weightDim1,
                                 weightDim0);
    return std::make_shared<TdcIm2ColLogic<Core>>(std::move(context), rank, kernelShape, strides,
                                                  padsBegin, group, weightDim1, weightDim0);
}

}  // namespace

// Built on the first call and shared from then on; initialization of a local static is thread-safe
// in C++.
const KernelTable<DeconvolutionND::Factory>& DeconvolutionND::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::FMA, &createTdcIm2Col<TdcIm2ColAVX2>},
        {IsaLevel::SSE2, &createTdcIm2Col<TdcIm2ColSSE2>},
        {IsaLevel::NOSIMD, &createTdcIm2Col<TdcIm2ColNOSIMD>},
    };
    return table;
}

std::shared_ptr<DeconvolutionND> DeconvolutionND::create(KernelContext context, int32_t rank,
                                                         const int32_t* kernelShape,
                                                         const int32_t* strides,
                                                         const int32_t* padsBegin, int32_t group,
                                                         int32_t weightDim1, int32_t weightDim0) {
    // Checked before a core is chosen, so bad parameters give the same error whichever table entry
    // would be used.
    checkDeconvolutionParameters(rank, kernelShape, strides, padsBegin, group, weightDim1,
                                 weightDim0);
    return createFromTable(kernelTable(), context, rank, kernelShape, strides, padsBegin, group,
                           weightDim1, weightDim0);
}

}  // namespace nodra::core::simd
