// The block Winograd convolution (conv_block_winograd.h): the kernel's 3x3 blocks
// as stacked weights, the shifted copies of the input, and the Winograd object of
// the level over them.
#include "core/simd/conv_block_winograd.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/compute_scratch.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_winograd.h"
#include "core/simd/job.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

using conv_common::kInt32Max;

// Computes a convolution whose kernel exceeds 3 on a side as one 3x3 Winograd convolution with
// more input channels. The kernel is cut into bh_ x bw_ blocks of 3x3, and each block sees the
// input shifted by its own place in the kernel; the sum over channels then adds the blocks
// together. Weights, bias, activation and addend all live in winograd_, so the activation views
// inherited from ConvolutionImpl stay unused. The order is init, setWeights, then compute.
class BlockWinogradLogic final : public ConvolutionImpl<BlockWinograd, 1> {
public:
    explicit BlockWinogradLogic(std::shared_ptr<Winograd> winograd)
        : winograd_(std::move(winograd)) {}

    void init(KernelContext context, int32_t kh, int32_t kw, int32_t padTop, int32_t padLeft,
              int32_t M, int32_t Cg) override {
        // The kernel sizes are tested before blocksOf uses them, and the stacked channel count is
        // formed in 64 bits because it is handed on below as an int32_t.
        if (kh < 1 || kw < 1 || (kh <= 3 && kw <= 3) || padTop < 0 || padLeft < 0 || M < 1 ||
            Cg < 1 ||
            static_cast<int64_t>(BlockWinograd::blocksOf(kh)) * BlockWinograd::blocksOf(kw) * Cg >
                kInt32Max) {
            throw util::exceptions::NodraInvalidLayer("Invalid block convolution geometry.");
        }
        // Copied here, since the last use below moves the context away and the copy jobs still
        // need it.
        context_ = context;
        kh_ = kh;
        kw_ = kw;
        bh_ = BlockWinograd::blocksOf(kh);
        bw_ = BlockWinograd::blocksOf(kw);
        padTop_ = padTop;
        padLeft_ = padLeft;
        m_ = M;
        cg_ = Cg;
        // The inner object gets no padding of its own: the shifts of the blocks already contain
        // it.
        winograd_->init(std::move(context), 0, 0, 1, M, bh_ * bw_ * Cg);
        weightsSet_ = false;
        // A plan depends on the pads, blocks and channels as well as on the shapes that plan()
        // compares, so new parameters must discard it.
        planned_ = false;
    }

    // [M][Cg][kh][kw] to [M][blocks x Cg][3][3], the taps past the kernel zero.
    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        const std::vector<uint32_t> dims = {static_cast<uint32_t>(m_), static_cast<uint32_t>(cg_),
                                            static_cast<uint32_t>(kh_), static_cast<uint32_t>(kw_)};
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != dims) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        const float* src = weights.getDataAs<float>();
        const int64_t channels = static_cast<int64_t>(bh_) * bw_ * cg_;
        // Zero-filled because the blocks may cover more than the kernel: a 5x5 kernel fills 25 of
        // the 36 taps of its 2 x 2 blocks.
        std::vector<float> blocks(static_cast<size_t>(m_ * channels * 9), 0.0f);
        for (int64_t m = 0; m < m_; ++m) {
            for (int64_t c = 0; c < cg_; ++c) {
                const float* kernel = src + (m * cg_ + c) * kh_ * kw_;
                for (int32_t u = 0; u < kh_; ++u) {
                    for (int32_t v = 0; v < kw_; ++v) {
                        // Tap (4, 1) of a 5x5 kernel with bw_ = 2 falls in block 1 * 2 + 0 = 2, at
                        // place 1 * 3 + 1 = 4 of its nine. With cg_ = 8, channel 3 of that block
                        // is stacked channel 2 * 8 + 3 = 19.
                        const int64_t block = (u / 3) * bw_ + v / 3;
                        blocks[static_cast<size_t>(((m * channels) + block * cg_ + c) * 9 +
                                                   (u % 3) * 3 + v % 3)] = kernel[u * kw_ + v];
                    }
                }
            }
        }
        const Shape stacked(std::vector<int64_t>{m_, channels, 3, 3});
        // The local buffer ends with this call, which works because setWeights packs the values
        // into the inner object's own buffer.
        winograd_->setWeights(ConstTensor(blocks.data(), stacked, util::kDatatypeFloat32, {}));
        weightsSet_ = true;
    }

    // Forwarded unchanged: stacking multiplies the input channels only, and the M output channels
    // stay as they are.
    void setBias(const ConstTensor& bias) override { winograd_->setBias(bias); }

    void setActivation(std::shared_ptr<Activation> activation) override {
        winograd_->setActivation(std::move(activation));
    }
    void clearActivation() override { winograd_->clearActivation(); }

    bool addsAddendBeforeActivation() const override {
        return winograd_->addsAddendBeforeActivation();
    }
    // The inner object writes the final output itself, so the addend is judged against the same
    // output shape.
    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return winograd_->prepare(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        conv_common::checkComputeTensors(weightsSet_, output, input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        plan(outShape, inShape);
        // In place, the inner object reads the input directly and applies the shifts of the blocks
        // itself, so no copy is made.
        if (inPlace_) {
            winograd_->computeBlocks(output, input, copyShape_,
                                     Winograd::Blocks{cg_, bw_, padTop_, padLeft_});
            return;
        }
        // Stays open until the inner compute returns, since that reads the copies. A
        // ComputeScratch opened meanwhile on this thread gets a block of its own.
        const ComputeScratch scratch({copyFloats_});
        float* copies = scratch.area(0);
        const float* src = input.getDataAs<float>();
        runJobs(copyJobs_, context_, [&](int32_t i) { copyPlanes(src, copies, copyJobs_[i]); });
        winograd_->compute(
            output, ConstTensor(copies, copyShape_, util::kDatatypeFloat32, input.getOwner()));
    }

    const char* getAlgorithmName() const override { return "BlockWinograd"; }
    IsaLevel getIsaLevel() const override { return winograd_->getIsaLevel(); }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // Plane p of the copies (image, block, channel): block (a, b) of the input plane,
    // (outH + 2) x (outW + 2) values from row 3a - padTop and column 3b - padLeft on,
    // zero outside the input.
    void copyPlanes(const float* src, float* copies, const JobRecord& record) const {
        const int64_t blocks = static_cast<int64_t>(bh_) * bw_;
        for (int32_t p = record.begin; p < record.end; ++p) {
            // Planes run over images, then blocks, then channels. With 2 x 2 blocks and cg_ = 8,
            // plane 51 is image 1, block 2, channel 3; block 2 is (1, 0), so with both pads 2 its
            // copy starts at row 1, column -2.
            const int64_t n = p / (blocks * cg_);
            const int64_t block = p / cg_ % blocks;
            const int64_t c = p % cg_;
            const int64_t row0 = block / bw_ * 3 - padTop_;
            const int64_t col0 = block % bw_ * 3 - padLeft_;
            const float* plane = src + (n * cg_ + c) * h_ * w_;
            float* dst = copies + static_cast<int64_t>(p) * rows_ * cols_;
            // Columns q of the copy with col0 + q inside the input: [q0, q1).
            const int64_t q0 = std::min<int64_t>(cols_, std::max<int64_t>(0, -col0));
            // The outer max keeps the range empty rather than reversed when the copy lies wholly
            // outside the input. With w_ = 10 and cols_ = 12, col0 = -2 gives [2, 12) and col0 = 1
            // gives [0, 9), leaving three zeros at the end.
            const int64_t q1 = std::max<int64_t>(q0, std::min<int64_t>(cols_, w_ - col0));
            for (int64_t r = 0; r < rows_; ++r, dst += cols_) {
                const int64_t row = row0 + r;
                if (row < 0 || row >= h_) {
                    std::fill(dst, dst + cols_, 0.0f);
                    continue;
                }
                std::fill(dst, dst + q0, 0.0f);
                std::copy(plane + row * w_ + col0 + q0, plane + row * w_ + col0 + q1, dst + q0);
                std::fill(dst + q1, dst + cols_, 0.0f);
            }
        }
    }

    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) return;
        // Cleared before anything changes, so that an exception on the way leaves no half-made
        // plan to be taken as valid by the next compute.
        planned_ = false;
        const std::vector<uint32_t>& in = inShape.dims();
        const std::vector<uint32_t>& out = outShape.dims();
        bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() && outShape.rank() == 4 &&
                  inShape.rank() == 4 && out[0] == in[0] && in[1] == static_cast<uint32_t>(cg_) &&
                  out[2] > 0 && out[3] > 0;
        for (uint32_t d = 0; ok && d < 4; ++d) ok = out[d] <= kInt32Max && in[d] <= kInt32Max;
        const int64_t channels = static_cast<int64_t>(bh_) * bw_ * cg_;
        // Planes are numbered with int32_t in the job records, so their total must fit. The
        // extents were bounded just above, which keeps this product within 64 bits.
        ok = ok && static_cast<int64_t>(in[0]) * channels <= kInt32Max;
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(
                util::concatMessage("Convolution: input ", inShape.toString(), " and output ",
                                    outShape.toString(), " do not match the parameters."));
        }
        h_ = in[2];
        w_ = in[3];
        // A 3x3 kernel at stride 1 without padding shortens each side by 2, so 10 output rows need
        // 12 copied rows.
        rows_ = static_cast<int64_t>(out[2]) + 2;
        cols_ = static_cast<int64_t>(out[3]) + 2;
        copyShape_ = Shape(std::vector<int64_t>{in[0], channels, rows_, cols_});
        inPlace_ = BlockWinograd::readsInPlace(padTop_, padLeft_, h_, w_, out[2], out[3]);
        copyFloats_ = inPlace_ ? 0 : static_cast<uint64_t>(in[0]) * channels * rows_ * cols_;
        copyJobs_.split(inPlace_ ? 0 : static_cast<int32_t>(in[0] * channels),
                        conv_common::poolThreads(context_), 0);
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        ++planCount_;
    }

    // Holds the packed weights, bias, activation and accepted addend; this class keeps no copy of
    // them.
    std::shared_ptr<Winograd> winograd_;
    KernelContext context_;
    int32_t kh_ = 1;
    int32_t kw_ = 1;
    int32_t bh_ = 1;
    int32_t bw_ = 1;
    int32_t padTop_ = 0;
    int32_t padLeft_ = 0;
    int32_t m_ = 1;
    int32_t cg_ = 1;
    bool weightsSet_ = false;
    bool planned_ = false;
    uint64_t planCount_ = 0;
    Shape outShape_;
    Shape inShape_;
    int64_t h_ = 0;
    int64_t w_ = 0;
    int64_t rows_ = 0;
    int64_t cols_ = 0;
    Shape copyShape_;
    uint64_t copyFloats_ = 0;
    Job copyJobs_;
    bool inPlace_ = false;  // the plan's rule: BlockWinograd::readsInPlace
};

}  // namespace

bool BlockWinograd::isSupported(KernelContext context, int32_t datatype, int32_t kh, int32_t kw,
                                int32_t sh, int32_t sw, int32_t group, int32_t Cg) {
    // Strides and group are tested only here: create and init do not take them and assume stride 1
    // and one group.
    if (group != 1 || sh != 1 || sw != 1 || kh < 1 || kw < 1 || (kh <= 3 && kw <= 3)) return false;
    if (static_cast<int64_t>(blocksOf(kh)) * blocksOf(kw) * Cg > kInt32Max) return false;
    return isConvolutionTypeSupported(std::move(context), datatype);
}

// Decides whether reading the input directly gives the same values as the zero-bordered copies.
// Rows past the end of a copy matter only if tiles overhang, and then they agree only if the input
// has ended there too. The first block row decides, as later ones start 3 rows further down and so
// end later.
bool BlockWinograd::readsInPlace(int64_t padTop, int64_t padLeft, int64_t h, int64_t w,
                                 int64_t outH, int64_t outW) {
    // The copies are outH + 2 rows: windows reach past them when the tiles (of 2 or
    // 4 outputs a side) overhang the map, and there the copy of the first block row
    // (from row -padTop) holds zeros where the input may not.
    const bool rows = outH % 4 == 0 || outH + 2 - padTop >= h;
    // With outW = 10 and w = 10, padLeft 2 passes, as 10 + 2 - 2 reaches 10, while padLeft 3
    // reaches only 9 and needs the copies. With outW = 12 the tiles fit exactly and the pad does
    // not matter.
    const bool cols = outW % 4 == 0 || outW + 2 - padLeft >= w;
    return rows && cols;
}

const KernelTable<BlockWinograd::Factory>& BlockWinograd::kernelTable() {
    static const KernelTable<Factory> table =
        overWinogradTable<BlockWinograd, BlockWinogradLogic>();
    return table;
}

std::shared_ptr<Convolution> BlockWinograd::create(KernelContext context, int32_t datatype,
                                                   int32_t kh, int32_t kw, int32_t padTop,
                                                   int32_t padLeft, int32_t M, int32_t Cg) {
    std::shared_ptr<BlockWinograd> object = createFromTable(kernelTable(), datatype);
    // A null object, when the table yields none for the type, is returned as it is, so the caller
    // must test for it. Bad geometry raises from init instead.
    if (object) object->init(std::move(context), kh, kw, padTop, padLeft, M, Cg);
    return object;
}

}  // namespace nodra::core::simd
