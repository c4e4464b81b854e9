#include "core/simd/pooling_2d_large.h"

#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "core/simd/aligned_alloc.h"
#include "core/simd/pooling_common.h"
#include "core/tensor_op/parallel_for.h"
#include "core/tensor_op/tensor.h"
#include "util/exceptions.h"

namespace nodra::core::simd::PoolingInternal2D {

using Util::Exceptions::NodraInvalidArgument;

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

    const uint64_t count = outputShape.elementCount();
    if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw NodraInvalidArgument("Pooling output has too many elements.");
    }
    const auto outputCount = static_cast<int32_t>(count);

    std::shared_ptr<typename Tag::ValidEntry> columnValid;
    std::shared_ptr<float> averageFactors;
    int64_t entries = 0;
    if (outputCount > 0) {
        if (Tag::kUsesValidity) {
            // The smallest multiple of 8 above the last window's end. With at most
            // 2^31 - 1 output columns and strides below 2^32 this stays below 2^63.
            entries = ((g.outputWidth - 1) * g.strideW + g.kernelW + 8) & ~int64_t(7);
            if (static_cast<uint64_t>(entries) > (uint64_t(1) << 56)) {
                throw std::bad_alloc();  // the byte count would not even be representable
            }
            std::shared_ptr<unsigned char> bytes;
            allocateAlignedBytes(
                bytes, static_cast<uint64_t>(entries) * sizeof(typename Tag::ValidEntry));
            columnValid = std::shared_ptr<typename Tag::ValidEntry>(
                bytes, reinterpret_cast<typename Tag::ValidEntry*>(bytes.get()));
            fillColumnValidity(columnValid.get(), entries, g.padLeft, g.inputWidth, Tag::kValid);
        }
        if (kind_ == kPoolingAverage) {
            allocateAlignedFloats(averageFactors, static_cast<uint64_t>(g.outputPlaneSize));
            float* row = averageFactors.get();
            for (int64_t y = 0; y < g.outputHeight; ++y, row += g.outputWidth) {
                const int64_t rows = poolingAxisCount(y * g.strideH - g.padTop, g.kernelH,
                                                      g.inputHeight, padBottom_, countIncludePad_);
                for (int64_t x = 0; x < g.outputWidth; ++x) {
                    const int64_t cols =
                        poolingAxisCount(x * g.strideW - g.padLeft, g.kernelW, g.inputWidth,
                                         padRight_, countIncludePad_);
                    row[x] = poolingAverageFactor(static_cast<uint64_t>(rows) *
                                                  static_cast<uint64_t>(cols));
                }
            }
        }
    }

    columnValid_ = std::move(columnValid);
    averageFactors_ = std::move(averageFactors);
    columnValidEntries_ = entries;
    geometry_ = g;
    outputCount_ = outputCount;
    outputShape_ = outputShape;
    inputShape_ = inputShape;
}

template <typename Tag>
void LargeLogic<Tag>::run(tensor_op::Tensor* output, const tensor_op::ConstTensor* input) {
    checkPoolingTensor(output, "output");
    checkPoolingTensor(input, "input");
    output_ = output;
    input_ = input;
    updateTables(output->getShape(), input->getShape());
    if (outputCount_ == 0) {
        return;
    }
    Pool2DLargePlan plan = geometry_;
    plan.input = input->getDataAs<float>();
    plan.output = output->getMutableDataAs<float>();
    plan.columnValid = columnValid_.get();
    plan.averageFactors = averageFactors_.get();
    if (plan.output == nullptr || (plan.input == nullptr && plan.inputPlaneSize != 0)) {
        throw NodraInvalidArgument("Pooling tensor has no data.");
    }
    tensor_op::parallelForOwner(instance_, 0, outputCount_, 1,
                                [&plan](int32_t begin, int32_t end) {
                                    Tag::computeRange(plan, begin, end);
                                });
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
        {IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NEON, IsaLevel::NOSIMD},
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
