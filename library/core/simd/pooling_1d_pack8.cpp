#include "core/simd/pooling_1d_pack8.h"

#include <cstdint>
#include <utility>

#include "core/base/tensor.h"
#include "core/simd/pooling_2d_pack8_kernels.h"
#include "core/simd/pooling_common.h"
#include "core/simd/pooling_pack8_tables.h"
#include "util/shape.h"

namespace nodra::core::simd::pooling_1d {

int32_t pack8WindowCase(int32_t kernel, int32_t stride) {
    if (asUnsigned(stride) == 1) return 1;
    if (asUnsigned(stride) == 2 && (asUnsigned(kernel) == 2 || asUnsigned(kernel) == 3)) {
        return kernel;
    }
    return 0;
}

namespace {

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
    int32_t blockCount() const override { return tables_.blockCount; }
    int64_t blocksPerRow() const override { return geometry_.blocksPerRow; }
    int64_t fullBlockEnd() const override { return geometry_.fullBlockEnd; }
    int64_t factorRowLength() const override { return geometry_.factorRowLength; }
    const void* columnValidTable() const override { return tables_.columnValid.get(); }
    const float* averageFactorTable() const override { return tables_.averageFactors.get(); }

private:
    void updateTables(const Shape& outputShape, const Shape& inputShape);

    KernelContext instance_;
    Shape outputShape_;
    Shape inputShape_;
    int32_t windowCase_ = 0;
    int32_t kind_ = 0;
    bool countIncludePad_ = false;
    int32_t kernel_ = 0;
    int32_t stride_ = 0;
    int32_t padBefore_ = 0;
    int32_t padAfter_ = 0;
    // Block geometry and tables of the cached shapes (the plan without its pointers).
    Pool2DPack8Plan geometry_;
    Pack8Tables<Tag> tables_;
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

    Pack8Tables<Tag> tables =
        buildPack8Tables<Tag>(g, outputShape.countTo(2), 0, padAfter_, countIncludePad_);

    tables_ = std::move(tables);
    geometry_ = g;
    outputShape_ = outputShape;
    inputShape_ = inputShape;
}

template <typename Tag>
void Pack8Logic<Tag>::run(core::Tensor* output, const core::ConstTensor* input) {
    checkPoolingTensor(output, "output", 3);
    checkPoolingTensor(input, "input", 3);
    updateTables(output->getShape(), input->getShape());
    // A block is blockWidth outputs of kernel inputs each.
    runPack8Plan<Tag>(instance_, geometry_, tables_,
                      static_cast<uint64_t>(Tag::kBlockWidth * geometry_.kernelW), output, input);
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
