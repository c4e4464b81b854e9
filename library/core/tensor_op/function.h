// Element-wise math functions on float32 tensors: out = f(in) for cos, exp, log,
// sin and sqrt, computed by the unary function kernels (the vector approximations
// of the AVX2 and SSE2 variants, the C library without SIMD) over runs of 1,024
// elements spread on the thread pool of the output's engine instance.
//
// out and in hold the same number of elements in the same order; out may be the
// same storage as in. Errors (NodraInternalLogicError, raised before anything is
// written): "Data type mismatch" for operands of different element types,
// "Unsupported data type" for any type but float32, "Element count mismatch" when
// out and in hold different numbers of elements.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/function.h"
#include "core/tensor_op/kernel_table.h"
#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

void cos(Tensor& out, const ConstTensor& in);
void exp(Tensor& out, const ConstTensor& in);
void log(Tensor& out, const ConstTensor& in);
void sin(Tensor& out, const ConstTensor& in);
void sqrt(Tensor& out, const ConstTensor& in);

namespace function {

// Operation indexes (also the kernel-table keys).
constexpr int32_t kOpExp = 0;
constexpr int32_t kOpLog = 1;
constexpr int32_t kOpSqrt = 2;
constexpr int32_t kOpSin = 3;
constexpr int32_t kOpCos = 4;

// Runs of this many elements are the grain of the split over the pool.
constexpr int32_t kParallelGrain = 1024;

// True exactly for float32, whatever the instance and the processor.
bool isSupported(int32_t datatype, const KernelContext& owner);

// The process-wide cache of unary function kernels.
class SimdOps {
public:
    static SimdOps& getInstance();
    virtual ~SimdOps();
    SimdOps(const SimdOps&) = delete;
    SimdOps& operator=(const SimdOps&) = delete;

    // Settles the entry (op, datatype): the kernel of operations 0..4 for float32,
    // an empty entry for any other pair.
    void prepare(int32_t op, int32_t datatype, const TensorOwner& owner);
    // prepare() with out's type and owner, then whether the entry has a kernel.
    bool isSupported(int32_t op, const Tensor& out, const ConstTensor& in);
    // out = f(in) with the cached kernel: NodraInternalLogicError "cannot
    // initialize simd implenet" when the pair has none, "Element count mismatch"
    // when the counts differ. Both are read as flat arrays in memory order.
    void run(int32_t op, Tensor& out, const ConstTensor& in);

    // The kernel settled for (op, datatype), without creating one.
    std::shared_ptr<simd::Function> findKernel(int32_t op, int32_t datatype) const;
    bool isSettled(int32_t op, int32_t datatype) const;

private:
    SimdOps();

    KernelTable<simd::Function> kernels_;
};

}  // namespace function

}  // namespace nodra::core::tensor_op
