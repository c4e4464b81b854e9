#include "core/simd/pooling_2d_large.h"

#include <cstdint>
#include <utility>

#include "core/simd/pooling_common.h"
#include "core/simd/pooling_large_tables.h"
#include "core/base/tensor.h"

namespace nodra::core::simd::PoolingInternal2D {

namespace {

int64_t asUnsigned(int32_t v) { return static_cast<int64_t>(static_cast<uint32_t>(v)); }

}  // namespace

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
    if (outputShape == outputShape_ && inputShape == inputShape_) {
        return;
    }
    checkPoolingPlanes(outputShape, inputShape);

    // Everything is computed into locals first: a failure (refusal or allocation)
    // leaves the cached shapes with the tables that were really built for them.
    Pool2DLargePlan g;
    g.kind = kind_;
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
    // would have wrapped around for it. This also bounds the validity table.
    checkPoolingWindowFits(g.kernelH, g.kernelW, g.inputHeight, g.inputWidth, padTop_,
                           padBottom_, padLeft_, padRight_);

    tables_ = buildLargeTables<Tag>(g, outputShape.elementCount(), padBottom_, padRight_,
                                    countIncludePad_);
    geometry_ = g;
    outputShape_ = outputShape;
    inputShape_ = inputShape;
}

template <typename Tag>
void LargeLogic<Tag>::run(core::Tensor* output, const core::ConstTensor* input) {
    checkPoolingTensor(output, "output", 4);
    checkPoolingTensor(input, "input", 4);
    output_ = output;
    input_ = input;
    updateTables(output->getShape(), input->getShape());
    runLargePlan<Tag>(instance_, geometry_, tables_, output, input);
}

template class LargeLogic<LargeAVX2>;
template class LargeLogic<LargeSSE2>;
template class LargeLogic<LargeNOSIMD>;

std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernelH, int32_t kernelW, int32_t strideH,
                                     int32_t strideW, const int32_t* padsH, const int32_t* padsW) {
    auto make = [&](auto tag) -> std::shared_ptr<Pooling> {
        using Tag = decltype(tag);
        return std::make_shared<LargeLogic<Tag>>(instance, kind, countIncludePad, kernelH,
                                                 kernelW, strideH, strideW, padsH, padsW);
    };
    return createFirstAdmitted<std::shared_ptr<Pooling>>(
        {IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD},
        [&](IsaLevel level) -> std::shared_ptr<Pooling> {
            switch (level) {
                case IsaLevel::AVX2: return make(LargeAVX2());
                case IsaLevel::SSE2: return make(LargeSSE2());
                case IsaLevel::NOSIMD: return make(LargeNOSIMD());
                default:
                    return createNoInternalCore<Pooling>(instance, kind, countIncludePad, kernelH,
                                                         kernelW, strideH, strideW, padsH, padsW);
            }
        });
}

}  // namespace nodra::core::simd::PoolingInternal2D
