#include "core/simd/pooling_1d_pack8.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "core/base/parallel_for.h"
#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/pooling_2d_pack8_kernels.h"
#include "core/simd/pooling_common.h"
#include "util/exceptions.h"
#include "util/shape.h"

namespace nodra::core::simd::pooling_1d {

using util::exceptions::NodraInvalidArgument;

int32_t pack8WindowCase(int32_t kernel, int32_t stride) {
    if (asUnsigned(stride) == 1) return 1;
    if (asUnsigned(stride) == 2 && (asUnsigned(kernel) == 2 || asUnsigned(kernel) == 3)) {
        return kernel;
    }
    return 0;
}

namespace {

using pooling_2d::kPack8MinTaskElements;
using pooling_2d::Pack8Level;

template <typename Tag>
class Pack8Logic final : public Pack8 {
public:
    Pack8Logic(KernelContext instance, int32_t kind, bool countIncludePad, int32_t kernel,
               int32_t stride, const int32_t* pads)
        : instance_(std::move(instance)),
          windowCase_(pack8WindowCase(kernel, stride)),
          kind_(kind),
          countIncludePad_(countIncludePad),
          kernel_(kernel),
          stride_(stride),
          padBefore_(pads != nullptr ? pads[0] : 0),
          padAfter_(pads != nullptr ? pads[1] : 0) {}

    void run(core::Tensor* output, const core::ConstTensor* input) override;

    int32_t windowCase() const override { return windowCase_; }
    int32_t blockWidth() const override { return Tag::kBlockWidth; }
    int32_t blockCount() const override { return blockCount_; }
    int64_t blocksPerRow() const override { return geometry_.blocksPerRow; }
    int64_t fullBlockEnd() const override { return geometry_.fullBlockEnd; }
    int64_t factorRowLength() const override { return geometry_.factorRowLength; }
    const void* columnValidTable() const override { return columnValid_.get(); }
    const float* averageFactorTable() const override { return averageFactors_.get(); }

private:
    void updateTables(const Shape& outputShape, const Shape& inputShape);

    KernelContext instance_;
    std::shared_ptr<float> averageFactors_;
    std::shared_ptr<typename Tag::ValidEntry> columnValid_;
    Shape outputShape_;
    Shape inputShape_;
    int32_t windowCase_ = 0;
    int32_t kind_ = 0;
    bool countIncludePad_ = false;
    int32_t kernel_ = 0;
    int32_t stride_ = 0;
    int32_t padBefore_ = 0;
    int32_t padAfter_ = 0;
    // Block geometry of the cached shapes (the plan without its pointers).
    Pool2DPack8Plan geometry_;
    int32_t blockCount_ = 0;
};

template <typename Tag>
void Pack8Logic<Tag>::updateTables(const Shape& outputShape, const Shape& inputShape) {
    if (outputShape == outputShape_ && inputShape == inputShape_) {
        return;
    }
    checkPooling1DShapes(outputShape, inputShape);

    // Everything is computed into locals first: a failure (refusal or allocation)
    // leaves the cached shapes with the tables that were really built for them.
    // Planes one row high. A stride-2 window is as many rows high as it is wide
    // (the block loops of those windows are square), and its rows past the first
    // lie outside the plane: they are never read and the divisor counts one row.
    Pool2DPack8Plan g;
    g.kind = kind_;
    g.windowCase = windowCase_;
    g.kernelH = windowCase_ == 1 ? 1 : asUnsigned(kernel_);
    g.kernelW = asUnsigned(kernel_);
    g.strideH = windowCase_ == 1 ? 1 : 2;
    g.strideW = asUnsigned(stride_);
    g.padTop = 0;
    g.padLeft = padBefore_;
    g.inputHeight = 1;
    g.inputWidth = inputShape.dim(2);
    g.outputHeight = 1;
    g.outputWidth = outputShape.dim(2);
    g.inputPlaneSize = g.inputWidth;
    g.outputPlaneSize = g.outputWidth;
    g.inputBytes = -1;  // the rows are read one after the other: no row requests

    checkPoolingWindowFits(1, g.kernelW, 1, g.inputWidth, 0, 0, padBefore_, padAfter_);

    constexpr int64_t W = Tag::kBlockWidth;
    g.blockWidth = Tag::kBlockWidth;
    g.fullBlockEnd = g.outputWidth / W * W;
    g.blocksPerRow = (g.outputWidth + W - 1) / W;
    g.blocksPerPlane = g.blocksPerRow;
    g.factorRowLength = g.blocksPerRow * W;
    const uint64_t planes = outputShape.countTo(2);
    const uint64_t maxBlocks = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (g.blocksPerRow != 0 && planes > maxBlocks / static_cast<uint64_t>(g.blocksPerRow)) {
        throw NodraInvalidArgument("Pooling output has too many blocks.");
    }
    const auto blockCount = static_cast<int32_t>(planes * static_cast<uint64_t>(g.blocksPerRow));

    std::shared_ptr<typename Tag::ValidEntry> columnValid;
    std::shared_ptr<float> averageFactors;
    if (blockCount > 0) {
        const int64_t entries = (g.factorRowLength - 1) * g.strideW + g.kernelW;
        std::shared_ptr<unsigned char> bytes;
        allocateAlignedBytes(bytes,
                             static_cast<uint64_t>(entries) * sizeof(typename Tag::ValidEntry));
        columnValid = std::shared_ptr<typename Tag::ValidEntry>(
            bytes, reinterpret_cast<typename Tag::ValidEntry*>(bytes.get()));
        fillColumnValidity(columnValid.get(), entries, g.padLeft, g.inputWidth, Tag::kValid);
        if (kind_ == kPoolingAverage) {
            allocateAlignedFloats(averageFactors, static_cast<uint64_t>(g.factorRowLength));
            for (int64_t x = 0; x < g.factorRowLength; ++x) {
                averageFactors.get()[x] = poolingAverageFactor(static_cast<uint64_t>(
                    poolingAxisCount(x * g.strideW - g.padLeft, g.kernelW, g.inputWidth, padAfter_,
                                     countIncludePad_)));
            }
        }
    }

    columnValid_ = std::move(columnValid);
    averageFactors_ = std::move(averageFactors);
    geometry_ = g;
    blockCount_ = blockCount;
    outputShape_ = outputShape;
    inputShape_ = inputShape;
}

template <typename Tag>
void Pack8Logic<Tag>::run(core::Tensor* output, const core::ConstTensor* input) {
    checkPoolingTensor(output, "output", 3);
    checkPoolingTensor(input, "input", 3);
    updateTables(output->getShape(), input->getShape());
    if (blockCount_ == 0) {
        return;
    }
    Pool2DPack8Plan plan = geometry_;
    plan.input = input->getDataAs<float>();
    plan.output = output->getMutableDataAs<float>();
    plan.columnValid = columnValid_.get();
    plan.averageFactors = averageFactors_.get();
    if (plan.output == nullptr || (plan.input == nullptr && plan.inputPlaneSize != 0)) {
        throw NodraInvalidArgument("Pooling tensor has no data.");
    }
    const auto range = [&plan](int64_t begin, int64_t end) {
        Tag::computeRange(plan, static_cast<int32_t>(begin), static_cast<int32_t>(end));
    };
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance_);
    if (!pool) {
        range(0, blockCount_);
        return;
    }
    const auto blockWork = static_cast<uint64_t>(Tag::kBlockWidth * plan.kernelW);
    util::parallelForWork(*pool, 0, blockCount_, 1, blockWork, kPack8MinTaskElements, range);
}

template <typename Tag>
std::shared_ptr<Pooling> makePack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                   int32_t kernel, int32_t stride, const int32_t* pads) {
    return std::make_shared<Pack8Logic<Tag>>(std::move(instance), kind, countIncludePad, kernel,
                                             stride, pads);
}

}  // namespace

const KernelTable<Pooling1DFactory>& pack8KernelTable() {
    static const KernelTable<Pooling1DFactory> table = {
        {IsaLevel::AVX512, &makePack8<NODRA_PACK8_LEVEL(pooling_2d_pack8_avx512)>},
        {IsaLevel::AVX2, &makePack8<NODRA_PACK8_LEVEL(pooling_2d_pack8_avx2)>},
        {IsaLevel::SSE2, &makePack8<NODRA_PACK8_LEVEL(pooling_2d_pack8_sse2)>},
        {IsaLevel::NOSIMD, &makePack8<NODRA_PACK8_LEVEL(pooling_2d_pack8_nosimd)>},
    };
    return table;
}

std::shared_ptr<Pooling> createPack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernel, int32_t stride, const int32_t* pads) {
    return createFromTable(pack8KernelTable(), std::move(instance), kind, countIncludePad, kernel,
                           stride, pads);
}

}  // namespace nodra::core::simd::pooling_1d
