#include "core/simd/pooling_1d_large.h"

#include <cstdint>
#include <utility>

#include "core/simd/pooling_common.h"
#include "core/simd/pooling_large_tables.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core::simd::PoolingInternal1D {

using util::exceptions::NodraInvalidArgument;

namespace {

int64_t asUnsigned(int32_t v) { return static_cast<int64_t>(static_cast<uint32_t>(v)); }

// Same rank, same N and C, and every axis after the pooled one of extent 1.
void checkShapes(const Shape& outputShape, const Shape& inputShape) {
    const uint32_t rank = outputShape.rank();
    if (inputShape.rank() != rank) {
        throw NodraInvalidArgument(util::concatMessage("Pooling input and output ranks differ: ",
                                                       inputShape.rank(), " and ", rank, "."));
    }
    for (uint32_t axis = 0; axis < 2; ++axis) {
        if (outputShape.dims()[axis] != inputShape.dims()[axis]) {
            throw NodraInvalidArgument(util::concatMessage(
                "Pooling input and output differ at axis ", axis, ": ", inputShape.dims()[axis],
                " and ", outputShape.dims()[axis], "."));
        }
    }
    for (uint32_t axis = 3; axis < rank; ++axis) {
        if (outputShape.dims()[axis] != 1 || inputShape.dims()[axis] != 1) {
            throw NodraInvalidArgument(util::concatMessage(
                "Pooling along axis 2 needs extent 1 at axis ", axis, "."));
        }
    }
}

}  // namespace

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
    checkShapes(outputShape, inputShape);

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

template class LargeLogic<LargeAVX2>;
template class LargeLogic<LargeSSE2>;
template class LargeLogic<LargeNOSIMD>;

std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernel, int32_t stride, const int32_t* pads) {
    auto make = [&](auto tag) -> std::shared_ptr<Pooling> {
        using Tag = decltype(tag);
        return std::make_shared<LargeLogic<Tag>>(instance, kind, countIncludePad, kernel, stride,
                                                 pads);
    };
    return createFirstAdmitted<std::shared_ptr<Pooling>>(
        {IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD},
        [&](IsaLevel level) -> std::shared_ptr<Pooling> {
            switch (level) {
                case IsaLevel::AVX2: return make(LargeAVX2());
                case IsaLevel::SSE2: return make(LargeSSE2());
                case IsaLevel::NOSIMD: return make(LargeNOSIMD());
                default:
                    return createNoInternalCore<Pooling>(instance, kind, countIncludePad, kernel,
                                                         stride, pads);
            }
        });
}

}  // namespace nodra::core::simd::PoolingInternal1D
