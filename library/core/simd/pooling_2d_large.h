// Two-dimensional Large pooling: pools the last two axes (rows, columns) of every
// (n, c) plane one output element at a time, for windows at least four columns
// wide (global pooling included), any strides. Variants: AVX2 (with FMA), SSE2 and
// portable, chosen once at creation.
//
// Tensors: float32, rank 4 or more, dense; axis -1 columns, -2 rows, the axes
// before them are walked as (n, c) planes, which input and output must share. The
// output extents are taken as given; window parts outside the input are never
// read and count as the kind's neutral value.
#pragma once

#include <cstdint>
#include <memory>

#include "util/shape.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_large_kernels.h"

namespace nodra::core::simd::PoolingInternal2D {

class Large : public Pooling {};

// Variant tags: the element loops and the form of the column validity table
// (none for the portable loops, which clip every window).
struct LargeAVX2 {
    using ValidEntry = int32_t;
    static constexpr ValidEntry kValid = -1;
    static constexpr bool kUsesValidity = true;
    static void computeRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
        avx2::pool2DLargeRange(plan, begin, end);
    }
};
struct LargeSSE2 {
    using ValidEntry = uint8_t;
    static constexpr ValidEntry kValid = 1;
    static constexpr bool kUsesValidity = true;
    static void computeRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
        sse2::pool2DLargeRange(plan, begin, end);
    }
};
struct LargeNOSIMD {
    using ValidEntry = uint8_t;
    static constexpr ValidEntry kValid = 1;
    static constexpr bool kUsesValidity = false;
    static void computeRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
        nosimd::pool2DLargeRange(plan, begin, end);
    }
};

template <typename Tag>
class LargeLogic final : public Large {
public:
    // padsH = {top, bottom}, padsW = {left, right}; a null pointer reads as {0, 0}.
    LargeLogic(KernelContext instance, int32_t kind, bool countIncludePad, int32_t kernelH,
               int32_t kernelW, int32_t strideH, int32_t strideW, const int32_t* padsH,
               const int32_t* padsW);
    ~LargeLogic() override;

    // Rebuilds the tables when the dims of either tensor changed, then computes every
    // output element on the instance's thread pool (on the calling thread when the
    // instance is gone). Raises NodraInvalidArgument for a missing or non-float32
    // tensor, planes that differ between input and output, a window larger than the
    // padded input, or more than 2^31 - 1 output elements; NodraUnsettledShape for
    // an unsettled shape; NodraInternalLogicError "Axis is out of range." below
    // rank 4. After a failure the previous tables stay as they were.
    void run(core::Tensor* output, const core::ConstTensor* input) override;

    int32_t outputCount() const { return tables_.outputCount; }
    int64_t factorRowLength() const { return geometry_.outputWidth; }
    int64_t columnValidEntries() const { return tables_.columnValidEntries; }
    // The tables of the last preparation (null until built; the validity table only
    // for the SIMD variants, the factors for kind 1 only).
    const typename Tag::ValidEntry* columnValidTable() const {
        return tables_.columnValid.get();
    }
    const float* averageFactorTable() const { return tables_.averageFactors.get(); }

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

extern template class LargeLogic<LargeAVX2>;
extern template class LargeLogic<LargeSSE2>;
extern template class LargeLogic<LargeNOSIMD>;

// The instruction-set cascade: AVX2 (with FMA), else SSE2, else the portable variant; never empty. Nothing is validated.
std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernelH, int32_t kernelW, int32_t strideH,
                                     int32_t strideW, const int32_t* padsH, const int32_t* padsW);

}  // namespace nodra::core::simd::PoolingInternal2D
