// One-dimensional Large pooling: pools axis 2 of an (N, C, L) tensor, possibly
// followed by axes of extent 1, one output element at a time, for windows of at
// least four positions, any stride. It runs the element loops of the
// two-dimensional Large kernel on planes one row high. Variants: AVX2 (with FMA),
// SSE2 and portable, chosen once at creation.
//
// Tensors: float32, rank 3 or more, dense; input and output share N and C. The
// output length is taken as given; window parts outside the input are never read
// and count as the kind's neutral value.
#pragma once

#include <cstdint>
#include <memory>

#include "util/shape.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_large.h"
#include "core/simd/pooling_2d_large_kernels.h"

namespace nodra::core::simd::PoolingInternal1D {

class Large : public Pooling {};

// Variant tags: the element loops and validity table form of the two-dimensional
// variants of the same level.
struct LargeAVX2 : PoolingInternal2D::LargeAVX2 {};
struct LargeSSE2 : PoolingInternal2D::LargeSSE2 {};
struct LargeNOSIMD : PoolingInternal2D::LargeNOSIMD {};

template <typename Tag>
class LargeLogic final : public Large {
public:
    // pads = {before, after}; a null pointer reads as {0, 0}.
    LargeLogic(KernelContext instance, int32_t kind, bool countIncludePad, int32_t kernel,
               int32_t stride, const int32_t* pads);
    ~LargeLogic() override;

    // Rebuilds the tables when the dims of either tensor changed, then computes every
    // output element on the instance's thread pool (on the calling thread when the
    // instance is gone). Raises NodraInvalidArgument for a missing or non-float32
    // tensor, ranks or N, C that differ between input and output, an axis after the
    // pooled one that is not 1, a window larger than the padded input, or more than
    // 2^31 - 1 output elements; NodraUnsettledShape for an unsettled shape;
    // NodraInternalLogicError "Axis is out of range." below rank 3. After a failure
    // the previous tables stay as they were.
    void run(core::Tensor* output, const core::ConstTensor* input) override;

    int32_t outputCount() const { return tables_.outputCount; }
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
    int32_t kernel_ = 0;
    int32_t stride_ = 0;
    int32_t padBefore_ = 0;
    int32_t padAfter_ = 0;
    // Geometry of the cached shapes: planes of one row (the plan without pointers).
    Pool2DLargePlan geometry_;
};

extern template class LargeLogic<LargeAVX2>;
extern template class LargeLogic<LargeSSE2>;
extern template class LargeLogic<LargeNOSIMD>;

// The instruction-set cascade: AVX2 (with FMA), else SSE2, else the portable variant; never empty. Nothing is validated.
std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernel, int32_t stride, const int32_t* pads);

}  // namespace nodra::core::simd::PoolingInternal1D
