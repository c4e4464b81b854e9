#include "core/simd/pooling_1d_large.h"

#include <cstdint>
#include <utility>

#include "util/shape.h"
#include "core/simd/pooling_common.h"
#include "core/simd/pooling_large_tables.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core::simd::pooling_1d {

namespace {

template <typename Tag>
class LargeLogic final : public Large {
public:
    LargeLogic(KernelContext instance, int32_t kind, bool countIncludePad, int32_t kernel,
               int32_t stride, const int32_t* pads);
    ~LargeLogic() override;

    void run(core::Tensor* output, const core::ConstTensor* input) override;

    int32_t outputCount() const override { return tables_.outputCount; }
    int64_t factorRowLength() const override { return geometry_.outputWidth; }
    int64_t columnValidEntries() const override { return tables_.columnValidEntries; }
    const void* columnValidTable() const override { return tables_.columnValid.get(); }
    const float* averageFactorTable() const override { return tables_.averageFactors.get(); }

private:
    void updateTables(const Shape& outputShape, const Shape& inputShape);

    KernelContext instance_;
    core::Tensor* output_ = nullptr;
    const core::ConstTensor* input_ = nullptr;
    // Column validity, average factors and the work count of the cached shapes.
    LargeTables<typename Tag::ValidEntry> tables_;
    Shape outputShape_;
    Shape inputShape_;
    int32_t kind_ = 0;
    bool countIncludePad_ = false;
    int32_t kernel_ = 0;
    int32_t stride_ = 0;
    int32_t padBefore_ = 0;
    int32_t padAfter_ = 0;
    // Geometry of the cached shapes: planes of one row (the plan without pointers).
    Pool2DLargePlan geometry_;
};

template <typename Tag>
LargeLogic<Tag>::LargeLogic(KernelContext instance, int32_t kind, bool countIncludePad,
                            int32_t kernel, int32_t stride, const int32_t* pads)
    : instance_(std::move(instance)),
      kind_(kind),
      countIncludePad_(countIncludePad),
      kernel_(kernel),
      stride_(stride),
      padBefore_(pads != nullptr ? pads[0] : 0),
      padAfter_(pads != nullptr ? pads[1] : 0) {}

template <typename Tag>
LargeLogic<Tag>::~LargeLogic() = default;

template <typename Tag>
void LargeLogic<Tag>::updateTables(const Shape& outputShape, const Shape& inputShape) {
    if (outputShape == outputShape_ && inputShape == inputShape_) {
        return;
    }
    checkPooling1DShapes(outputShape, inputShape);

    // Everything is computed into locals first: a failure (refusal or allocation)
    // leaves the cached shapes with the tables that were really built for them.
    // The planes are one row high: a one-row window at row 0 of a one-row input.
    Pool2DLargePlan g;
    g.kind = kind_;
    g.kernelH = 1;
    g.kernelW = asUnsigned(kernel_);
    g.strideH = 1;
    g.strideW = asUnsigned(stride_);
    g.padTop = 0;
    g.padLeft = padBefore_;
    g.inputHeight = 1;
    g.inputWidth = inputShape.dim(2);
    g.outputHeight = 1;
    g.outputWidth = outputShape.dim(2);
    g.inputPlaneSize = g.inputWidth;
    g.outputPlaneSize = g.outputWidth;

    // A window larger than the padded input is refused: the layer's size formulas
    // would have wrapped around for it. This also bounds the validity table.
    checkPoolingWindowFits(1, g.kernelW, 1, g.inputWidth, 0, 0, padBefore_, padAfter_);

    tables_ = buildLargeTables<Tag>(g, outputShape.elementCount(), 0, padAfter_,
                                    countIncludePad_);
    geometry_ = g;
    outputShape_ = outputShape;
    inputShape_ = inputShape;
}

template <typename Tag>
void LargeLogic<Tag>::run(core::Tensor* output, const core::ConstTensor* input) {
    checkPoolingTensor(output, "output", 3);
    checkPoolingTensor(input, "input", 3);
    output_ = output;
    input_ = input;
    updateTables(output->getShape(), input->getShape());
    runLargePlan<Tag>(instance_, geometry_, tables_, output, input);
}

template <typename Tag>
std::shared_ptr<Pooling> makeLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                   int32_t kernel, int32_t stride, const int32_t* pads) {
    return std::make_shared<LargeLogic<Tag>>(std::move(instance), kind, countIncludePad, kernel,
                                             stride, pads);
}

}  // namespace

const KernelTable<Pooling1DFactory>& largeKernelTable() {
    static const KernelTable<Pooling1DFactory> table = {
        {IsaLevel::AVX512, &makeLarge<large_levels::AVX512>},
        {IsaLevel::AVX2, &makeLarge<large_levels::AVX2>},
        {IsaLevel::SSE2, &makeLarge<large_levels::SSE2>},
        {IsaLevel::NOSIMD, &makeLarge<large_levels::NOSIMD>},
    };
    return table;
}

std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernel, int32_t stride, const int32_t* pads) {
    return createFromTable(largeKernelTable(), std::move(instance), kind, countIncludePad, kernel,
                           stride, pads);
}

}  // namespace nodra::core::simd::pooling_1d
