/*
 * Pools the last two axes of a tensor with a plan and lookup tables that depend on the shapes.
 * Creation only picks an instruction-set level and stores the parameters; run checks the tensors,
 * rebuilds plan and tables if a shape changed, then hands both to the level's loops. That cache
 * lives in the kernel object, so two simultaneous runs on one object would race on it.
 */
#include "core/simd/pooling_2d_large.h"

#include <cstdint>
#include <utility>

#include "util/shape.h"
#include "core/simd/pooling_common.h"
#include "core/simd/pooling_large_tables.h"
#include "core/base/tensor.h"

namespace nodra::core::simd::pooling_2d {

namespace {

// Tag stands for one instruction-set level. It sets the entry type of the column validity table
// and also selects the builder and the loops, so the code that writes the table and the code that
// reads it agree on the entry width.
template <typename Tag>
class LargeLogic final : public Large {
public:
    LargeLogic(KernelContext instance, int32_t kind, bool countIncludePad, int32_t kernelH,
               int32_t kernelW, int32_t strideH, int32_t strideW, const int32_t* padsH,
               const int32_t* padsW);
    ~LargeLogic() override;

    void run(core::Tensor* output, const core::ConstTensor* input) override;

    int32_t outputCount() const override { return tables_.outputCount; }
    int64_t factorRowLength() const override { return geometry_.outputWidth; }
    int64_t columnValidEntries() const override { return tables_.columnValidEntries; }
    // The pointer belongs to tables_. A run with other shapes replaces the tables, so don't keep
    // it across such a run.
    const void* columnValidTable() const override { return tables_.columnValid.get(); }
    const float* averageFactorTable() const override { return tables_.averageFactors.get(); }

private:
    void updateTables(const Shape& outputShape, const Shape& inputShape);

    KernelContext instance_;
    core::Tensor* output_ = nullptr;
    const core::ConstTensor* input_ = nullptr;
    // Column validity, average factors and the work count of the cached shapes.
    LargeTables<typename Tag::ValidEntry> tables_;
    // Together the two shapes are the key of the cache: tables_ and geometry_ are valid for
    // exactly this pair.
    Shape outputShape_;
    Shape inputShape_;
    int32_t kind_ = 0;
    // Handed to the table builder and absent from the plan, so its effect on the divisor is
    // settled before the loops start.
    bool countIncludePad_ = false;
    int32_t kernelH_ = 0;
    int32_t kernelW_ = 0;
    int32_t strideH_ = 0;
    int32_t strideW_ = 0;
    int32_t padTop_ = 0;
    int32_t padBottom_ = 0;
    int32_t padLeft_ = 0;
    int32_t padRight_ = 0;
    // Geometry of the cached shapes (the plan without its pointers).
    Pool2DLargePlan geometry_;
};

// Each pads array is {before, after}, and a null pointer gives zero padding on that axis. The
// values are copied, so the arrays may go away after construction.
template <typename Tag>
LargeLogic<Tag>::LargeLogic(KernelContext instance, int32_t kind, bool countIncludePad,
                            int32_t kernelH, int32_t kernelW, int32_t strideH, int32_t strideW,
                            const int32_t* padsH, const int32_t* padsW)
    : instance_(std::move(instance)),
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
LargeLogic<Tag>::~LargeLogic() = default;

template <typename Tag>
void LargeLogic<Tag>::updateTables(const Shape& outputShape, const Shape& inputShape) {
    // The shapes suffice as key because kind, kernel, strides and pads are set once, in the
    // constructor. Both are compared, since the output extents come from the caller and can differ
    // for the same input.
    if (outputShape == outputShape_ && inputShape == inputShape_) {
        return;
    }
    checkPoolingPlanes(outputShape, inputShape);

    // Everything is computed into locals first: a failure (refusal or allocation)
    // leaves the cached shapes with the tables that were really built for them.
    Pool2DLargePlan g;
    g.kind = kind_;
    // Sizes and strides are read as unsigned: -1 becomes 4294967295, a huge window for the fit
    // check below rather than a negative one.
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
    // Distance in elements between consecutive planes: a 7 by 5 input plane gives 35.
    g.inputPlaneSize = g.inputHeight * g.inputWidth;
    g.outputPlaneSize = g.outputHeight * g.outputWidth;

    // A window larger than the padded input is refused: the layer's size formulas
    // would have wrapped around for it. This also bounds the validity table.
    checkPoolingWindowFits(g.kernelH, g.kernelW, g.inputHeight, g.inputWidth, padTop_,
                           padBottom_, padLeft_, padRight_);

    // The element count is the amount of work: an output of shape (2, 3, 4, 5) has 120 elements.
    // The bottom and right pads are passed separately because the plan holds just the top and left
    // ones.
    tables_ = buildLargeTables<Tag>(g, outputShape.elementCount(), padBottom_, padRight_,
                                    countIncludePad_);
    geometry_ = g;
    outputShape_ = outputShape;
    inputShape_ = inputShape;
}

template <typename Tag>
void LargeLogic<Tag>::run(core::Tensor* output, const core::ConstTensor* input) {
    // These checks come first because the shapes are read through both pointers further down.
    checkPoolingTensor(output, "output", 4);
    checkPoolingTensor(input, "input", 4);
    output_ = output;
    input_ = input;
    // Must precede runLargePlan, which reads geometry_ and tables_ for the current shapes.
    updateTables(output->getShape(), input->getShape());
    runLargePlan<Tag>(instance_, geometry_, tables_, output, input);
}

template <typename Tag>
std::shared_ptr<Pooling> makeLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                   int32_t kernelH, int32_t kernelW, int32_t strideH,
                                   int32_t strideW, const int32_t* padsH, const int32_t* padsW) {
    return std::make_shared<LargeLogic<Tag>>(std::move(instance), kind, countIncludePad, kernelH,
                                             kernelW, strideH, strideW, padsH, padsW);
}

}  // namespace

const KernelTable<Pooling2DFactory>& largeKernelTable() {
    // Row order is preference order, so a new level belongs above every level it should win
    // against. The table is built on the first call, and C++ makes that initialization
    // thread-safe.
    static const KernelTable<Pooling2DFactory> table = {
        {IsaLevel::AVX512, &makeLarge<large_levels::AVX512>},
        {IsaLevel::AVX2, &makeLarge<large_levels::AVX2>},
        {IsaLevel::SSE2, &makeLarge<large_levels::SSE2>},
        {IsaLevel::NOSIMD, &makeLarge<large_levels::NOSIMD>},
    };
    return table;
}

std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernelH, int32_t kernelW, int32_t strideH,
                                     int32_t strideW, const int32_t* padsH, const int32_t* padsW) {
    // No geometry is validated on this path; a window that doesn't fit raises its error in run.
    return createFromTable(largeKernelTable(), std::move(instance), kind, countIncludePad, kernelH,
                           kernelW, strideH, strideW, padsH, padsW);
}

}  // namespace nodra::core::simd::pooling_2d
