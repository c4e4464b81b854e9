/*
 * Pools the last two axes of float32 tensors in blocks of output columns, with one class template
 * instantiated once per instruction-set level. The constructor fixes the window case and
 * parameters. Each run() checks its tensors, lets updateTables() bring the block geometry and
 * lookup tables in line with the two shapes, then passes both to runPack8Plan() with the level's
 * tag. While the shapes stay the same, the tables are reused. run() changes this cached state
 * without a lock, so runs of one object must not overlap.
 */
#include "core/simd/pooling_2d_pack8.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "core/base/tensor.h"
#include "core/simd/pooling_2d_pack8_kernels.h"
#include "core/simd/pooling_common.h"
#include "core/simd/pooling_pack8_tables.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/shape.h"

namespace nodra::core::simd::pooling_2d {

// The order of tests matters: column stride 1 wins whatever the window size, so 3 x 3 at strides 2
// x 1 is case 1, while 3 x 3 at strides 2 x 2 is case 3 and 3 x 2 at strides 2 x 2 is case 0.
int32_t pack8WindowCase(int32_t kernelH, int32_t kernelW, int32_t strideH, int32_t strideW) {
    // Lanes are adjacent input columns: any row stride (a text recogniser's 2 x 2
    // window at strides 2 x 1) walks the rows like unit strides do.
    if (strideW == 1) {
        return strideH >= 1 ? 1 : 0;
    }
    if (strideH == 2 && strideW == 2) {
        // The stride-2 loops read a fixed column span, hence the exact sizes: with 8 lanes, 2 x 2
        // covers 7 * 2 + 2 = 16 columns and 3 x 3 covers 7 * 2 + 3 = 17.
        if (kernelH == 2 && kernelW == 2) return 2;
        if (kernelH == 3 && kernelW == 3) return 3;
    }
    return 0;
}

namespace {

template <typename Tag>
class Pack8Logic final : public Pack8 {
public:
    Pack8Logic(KernelContext instance, int32_t kind, bool countIncludePad, int32_t kernelH,
               int32_t kernelW, int32_t strideH, int32_t strideW, const int32_t* padsH,
               const int32_t* padsW);
    ~Pack8Logic() override;

    void run(core::Tensor* output, const core::ConstTensor* input) override;

    int32_t windowCase() const override { return windowCase_; }
    int32_t blockWidth() const override { return Tag::kBlockWidth; }
    int32_t blockCount() const override { return tables_.blockCount; }
    int64_t blocksPerRow() const override { return geometry_.blocksPerRow; }
    // Blocks starting before this output column fill all their lanes; a later one has outputWidth
    // - x0. With width 20 and 8 lanes, the block at column 16 has 4.
    int64_t fullBlockEnd() const override { return geometry_.fullBlockEnd; }
    // Can exceed the output width: the vector loops load a whole block of factors even for a
    // partial block, so width 20 with 8 lanes needs entries up to column 23.
    int64_t factorRowLength() const override { return geometry_.factorRowLength; }
    // The pointer belongs to tables_ and lasts only until a run with other shapes replaces them.
    const void* columnValidTable() const override { return tables_.columnValid.get(); }
    const float* averageFactorTable() const override { return tables_.averageFactors.get(); }

private:
    void updateTables(const Shape& outputShape, const Shape& inputShape);

    KernelContext instance_;
    // Not owned; these hold the tensors of the latest run that passed the checks.
    core::Tensor* output_ = nullptr;
    const core::ConstTensor* input_ = nullptr;
    Shape outputShape_;
    Shape inputShape_;
    int32_t windowCase_ = 0;
    int32_t kind_ = 0;
    bool countIncludePad_ = false;
    int32_t kernelH_ = 0;
    int32_t kernelW_ = 0;
    int32_t strideH_ = 0;
    int32_t strideW_ = 0;
    int32_t padTop_ = 0;
    int32_t padBottom_ = 0;
    int32_t padLeft_ = 0;
    int32_t padRight_ = 0;
    // Block geometry and tables of the cached shapes (the plan without its pointers).
    Pool2DPack8Plan geometry_;
    Pack8Tables<Tag> tables_;
};

// The pad arrays are read only here, two entries each, so the caller need not keep them.
template <typename Tag>
Pack8Logic<Tag>::Pack8Logic(KernelContext instance, int32_t kind, bool countIncludePad,
                            int32_t kernelH, int32_t kernelW, int32_t strideH, int32_t strideW,
                            const int32_t* padsH, const int32_t* padsW)
    : instance_(std::move(instance)),
      windowCase_(pack8WindowCase(kernelH, kernelW, strideH, strideW)),
      kind_(kind),
      countIncludePad_(countIncludePad),
      kernelH_(kernelH),
      kernelW_(kernelW),
      strideH_(strideH),
      strideW_(strideW),
      padTop_(padsH != nullptr ? padsH[0] : 0),
      padBottom_(padsH != nullptr ? padsH[1] : 0),
      padLeft_(padsW != nullptr ? padsW[0] : 0),
      padRight_(padsW != nullptr ? padsW[1] : 0) {}

template <typename Tag>
Pack8Logic<Tag>::~Pack8Logic() = default;

template <typename Tag>
void Pack8Logic<Tag>::updateTables(const Shape& outputShape, const Shape& inputShape) {
    // The shapes alone are a sufficient key, because kind, window, strides and pads never change
    // after construction.
    if (outputShape == outputShape_ && inputShape == inputShape_) {
        return;
    }
    checkPoolingPlanes(outputShape, inputShape);
    const uint32_t outRank = outputShape.rank();

    // Everything is computed into locals first: a failure (refusal or allocation)
    // leaves the cached shapes with the tables that were really built for them.
    Pool2DPack8Plan g;
    g.kind = kind_;
    g.windowCase = windowCase_;
    g.kernelH = asUnsigned(kernelH_);
    g.kernelW = asUnsigned(kernelW_);
    g.strideH = asUnsigned(strideH_);
    g.strideW = asUnsigned(strideW_);
    g.padTop = padTop_;
    g.padLeft = padLeft_;
    g.inputHeight = inputShape.dim(-2);
    g.inputWidth = inputShape.dim(-1);
    g.outputHeight = outputShape.dim(-2);
    g.outputWidth = outputShape.dim(-1);
    g.inputPlaneSize = g.inputHeight * g.inputWidth;
    g.outputPlaneSize = g.outputHeight * g.outputWidth;

    // A window larger than the padded input is refused: the layer's size formulas
    // would have wrapped around for it.
    checkPoolingWindowFits(g.kernelH, g.kernelW, g.inputHeight, g.inputWidth, padTop_,
                           padBottom_, padLeft_, padRight_);

    const uint64_t planes = outputShape.countTo(static_cast<int32_t>(outRank) - 2);
    // The bottom and right pads are passed separately because g holds only the top and left ones,
    // which place the windows.
    Pack8Tables<Tag> tables =
        buildPack8Tables<Tag>(g, planes, padBottom_, padRight_, countIncludePad_);
    // Decides whether the walk prefetches input rows: 6 planes of 8 x 8 give 6 * 64 * 4 = 1536
    // bytes. A product that turns negative in the cast selects the walk without prefetching.
    g.inputBytes =
        static_cast<int64_t>(planes * static_cast<uint64_t>(g.inputPlaneSize) * sizeof(float));

    tables_ = std::move(tables);
    geometry_ = g;
    outputShape_ = outputShape;
    inputShape_ = inputShape;
}

template <typename Tag>
void Pack8Logic<Tag>::run(core::Tensor* output, const core::ConstTensor* input) {
    // Both checks must precede the getShape() calls below, which dereference the pointers.
    checkPoolingTensor(output, "output", 4);
    checkPoolingTensor(input, "input", 4);
    output_ = output;
    input_ = input;
    // Must precede the dispatch, which reads geometry_ and tables_. For 8 lanes and a 3 x 3 window
    // the per-block work passed below is 8 * 3 * 3 = 72.
    updateTables(output->getShape(), input->getShape());
    // A block is blockWidth outputs of kernelH x kernelW inputs each.
    runPack8Plan<Tag>(
        instance_, geometry_, tables_,
        static_cast<uint64_t>(Tag::kBlockWidth * geometry_.kernelH * geometry_.kernelW), output,
        input);
}

template <typename Tag>
std::shared_ptr<Pooling> makePack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                   int32_t kernelH, int32_t kernelW, int32_t strideH,
                                   int32_t strideW, const int32_t* padsH, const int32_t* padsW) {
    return std::make_shared<Pack8Logic<Tag>>(std::move(instance), kind, countIncludePad, kernelH,
                                             kernelW, strideH, strideW, padsH, padsW);
}

}  // namespace

const KernelTable<Pooling2DFactory>& pack8KernelTable() {
    // Row order is the preference, since the first admitted row wins; the portable row has to stay
    // last or it would hide those after it.
    static const KernelTable<Pooling2DFactory> table = {
        {IsaLevel::AVX512, &makePack8<NODRA_PACK8_LEVEL(pooling_2d_pack8_avx512)>},
        {IsaLevel::AVX2, &makePack8<NODRA_PACK8_LEVEL(pooling_2d_pack8_avx2)>},
        {IsaLevel::SSE2, &makePack8<NODRA_PACK8_LEVEL(pooling_2d_pack8_sse2)>},
        {IsaLevel::NOSIMD, &makePack8<NODRA_PACK8_LEVEL(pooling_2d_pack8_nosimd)>},
    };
    return table;
}

std::shared_ptr<Pooling> createPack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernelH, int32_t kernelW, int32_t strideH,
                                     int32_t strideW, const int32_t* padsH, const int32_t* padsW) {
    return createFromTable(pack8KernelTable(), std::move(instance), kind, countIncludePad, kernelH,
                           kernelW, strideH, strideW, padsH, padsW);
}

}  // namespace nodra::core::simd::pooling_2d
