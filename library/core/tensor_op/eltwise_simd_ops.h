// The process-wide cache of two-operand element-wise kernels (simd::Eltwise) and
// the loops that run them over tensors: whole ranges when the shapes agree, one
// kernel call per row of a strided loop plan under broadcasting, spread over the
// thread pool of the output's engine instance.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/eltwise.h"
#include "core/tensor_op/kernel_table.h"
#include "core/base/tensor.h"

namespace nodra::core::tensor_op::eltwise {

// Operation indexes (also the kernel-table keys).
constexpr int32_t kOpAdd = 0;
constexpr int32_t kOpSub = 1;
constexpr int32_t kOpDiv = 2;
constexpr int32_t kOpMul = 3;
constexpr int32_t kOpMin = 4;
constexpr int32_t kOpMax = 5;
constexpr int32_t kOpPow = 6;

// Work is split over the pool in grains of this many elements; smaller outputs
// run on the calling thread.
constexpr int32_t kParallelGrain = 65536;

// The portable loops of operation op (0..6) for operands of any strides, as the
// operations run them when the cache has no kernel: float32 only ("Unsupported
// data type" for float16, "unsupported data type" for other types). The operands'
// types and shapes are those the operations have checked.
void runFloat(int32_t op, Tensor& out, const ConstTensor& a, const ConstTensor& b);

class SimdOps {
public:
    static SimdOps& getInstance();
    virtual ~SimdOps();
    SimdOps(const SimdOps&) = delete;
    SimdOps& operator=(const SimdOps&) = delete;

    // Settles the entry (op, datatype): the kernel of operations 0..5 for float32,
    // an empty entry for any other pair.
    void prepare(int32_t op, int32_t datatype, const TensorOwner& owner);
    // prepare() with out's type and owner, then whether the entry has a kernel.
    bool isSupported(int32_t op, const Tensor& out, const ConstTensor& a, const ConstTensor& b);
    // Computes out from a and b with the cached kernel; NodraInternalLogicError
    // "cannot initialize simd implenet" when the pair has none. The operands are
    // read as laid out densely by their own shapes (the callers check that), and
    // out is the broadcast of a and b.
    void run(int32_t op, Tensor& out, const ConstTensor& a, const ConstTensor& b);

    // The kernel settled for (op, datatype), without creating one; empty when the
    // pair is unsettled or has no kernel.
    std::shared_ptr<simd::Eltwise> findKernel(int32_t op, int32_t datatype) const;
    bool isSettled(int32_t op, int32_t datatype) const;

private:
    SimdOps();

    KernelTable<simd::Eltwise> kernels_;
};

}  // namespace nodra::core::tensor_op::eltwise
