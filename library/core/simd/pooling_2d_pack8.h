// Two-dimensional Pack8 pooling: pools the last two axes (rows, columns) of every
// (n, c) plane eight output columns at a time, for windows with both strides 1 or
// 2 x 2 and 3 x 3 windows with both strides 2. Variants: AVX2 (with FMA), SSE2 and
// portable, chosen once at creation.
//
// Tensors: float32, rank 4 or more, dense; axis -1 columns, -2 rows, the axes
// before them are walked as (n, c) planes, which input and output must share. The
// output extents are taken as given; windows past the input only see padding.
#pragma once

#include <cstdint>
#include <memory>

#include "util/shape.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_pack8_kernels.h"

namespace nodra::core::simd::PoolingInternal2D {

class Pack8 : public Pooling {};

// Variant tags: the block loops and the form of the column validity table.
struct Pack8AVX2 {
    using ValidEntry = int32_t;
    static constexpr ValidEntry kValid = -1;
    static void computeRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
        avx2::pool2DPack8Range(plan, begin, end);
    }
};
struct Pack8SSE2 {
    using ValidEntry = uint8_t;
    static constexpr ValidEntry kValid = 1;
    static void computeRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
        sse2::pool2DPack8Range(plan, begin, end);
    }
};
struct Pack8NOSIMD {
    using ValidEntry = uint8_t;
    static constexpr ValidEntry kValid = 1;
    static void computeRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
        nosimd::pool2DPack8Range(plan, begin, end);
    }
};

// 1: strideH = strideW = 1 (any window); 2: 2 x 2 window, both strides 2; 3: 3 x 3
// window, both strides 2; 0: none of these (such a kernel computes nothing).
int32_t pack8WindowCase(int32_t kernelH, int32_t kernelW, int32_t strideH, int32_t strideW);

template <typename Tag>
class Pack8Logic final : public Pack8 {
public:
    // padsH = {top, bottom}, padsW = {left, right}; a null pointer reads as {0, 0}.
    Pack8Logic(KernelContext instance, int32_t kind, bool countIncludePad, int32_t kernelH,
               int32_t kernelW, int32_t strideH, int32_t strideW, const int32_t* padsH,
               const int32_t* padsW);
    ~Pack8Logic() override;

    // Rebuilds the block geometry and tables when the dims of either tensor changed,
    // then computes every block on the instance's thread pool (on the calling thread
    // when the instance is gone). Raises NodraInvalidArgument for a missing or
    // non-float32 tensor, planes that differ between input and output, a window
    // larger than the padded input, or more than 2^31 - 1 blocks; NodraUnsettledShape
    // for an unsettled shape; NodraInternalLogicError "Axis is out of range." below
    // rank 4. After a failure the previous geometry and tables stay as they were.
    void run(core::Tensor* output, const core::ConstTensor* input) override;

    int32_t windowCase() const { return windowCase_; }
    int32_t blockCount() const { return blockCount_; }
    int64_t blocksPerRow() const { return geometry_.blocksPerRow; }
    int64_t fullBlockEnd() const { return geometry_.fullBlockEnd; }
    int64_t factorRowLength() const { return geometry_.factorRowLength; }
    // The tables of the last preparation (null until built; factors for kind 1 only).
    const typename Tag::ValidEntry* columnValidTable() const { return columnValid_.get(); }
    const float* averageFactorTable() const { return averageFactors_.get(); }

private:
    void updateTables(const Shape& outputShape, const Shape& inputShape);
    void computeRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) const;

    KernelContext instance_;
    core::Tensor* output_ = nullptr;
    const core::ConstTensor* input_ = nullptr;
    std::shared_ptr<float> averageFactors_;
    std::shared_ptr<typename Tag::ValidEntry> columnValid_;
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
    // Block geometry of the cached shapes (the plan without its pointers).
    Pool2DPack8Plan geometry_;
    int32_t blockCount_ = 0;
};

extern template class Pack8Logic<Pack8AVX2>;
extern template class Pack8Logic<Pack8SSE2>;
extern template class Pack8Logic<Pack8NOSIMD>;

// The instruction-set cascade: AVX2 (with FMA), else SSE2, else the NEON level
// (no kernels here), else the portable variant; never empty. Nothing is validated.
std::shared_ptr<Pooling> createPack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernelH, int32_t kernelW, int32_t strideH,
                                     int32_t strideW, const int32_t* padsH, const int32_t* padsW);

}  // namespace nodra::core::simd::PoolingInternal2D
