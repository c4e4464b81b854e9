/*
 * Sends the five element-wise functions through unary(), which checks the element types and
 * settles the kernel before SimdOps::run touches the data. Kernels are made by createKernel, which
 * the table calls on the first request for a pair, and are shared by the whole process from then
 * on. run() works on the raw float arrays and splits them into ranges over the output owner's
 * threads.
 */
#include "core/tensor_op/function.h"

#include "core/tensor_op/parallel_elements.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

namespace {

using util::exceptions::NodraInternalLogicError;

// A null result is a valid answer: the table stores it as an empty entry, so an unsupported pair
// is not tried again. The owner matters at the first request alone, since later owners get the
// entry already stored.
std::shared_ptr<simd::Function> createKernel(int32_t op, int32_t datatype,
                                             const TensorOwner& owner) {
    if (datatype != util::kDatatypeFloat32) {
        return nullptr;
    }
    switch (op) {
        case function::kOpExp: return simd::FunctionExp::create(owner);
        case function::kOpLog: return simd::FunctionLog::create(owner);
        case function::kOpSqrt: return simd::FunctionSqrt::create(owner);
        case function::kOpSin: return simd::FunctionSin::create(owner);
        case function::kOpCos: return simd::FunctionCos::create(owner);
        default: return nullptr;
    }
}

void unary(int32_t op, Tensor& out, const ConstTensor& in) {
    if (in.getDatatype() != out.getDatatype()) {
        throw NodraInternalLogicError("Data type mismatch");
    }
    function::SimdOps& ops = function::SimdOps::getInstance();
    // This check also creates a missing kernel, so run() then finds it in the table.
    if (!ops.isSupported(op, out, in)) {
        throw NodraInternalLogicError("Unsupported data type");
    }
    ops.run(op, out, in);
}

}  // namespace

void cos(Tensor& out, const ConstTensor& in) {
    unary(function::kOpCos, out, in);
}
void exp(Tensor& out, const ConstTensor& in) {
    unary(function::kOpExp, out, in);
}
void log(Tensor& out, const ConstTensor& in) {
    unary(function::kOpLog, out, in);
}
void sin(Tensor& out, const ConstTensor& in) {
    unary(function::kOpSin, out, in);
}
void sqrt(Tensor& out, const ConstTensor& in) {
    unary(function::kOpSqrt, out, in);
}

namespace function {

bool isSupported(int32_t datatype, const KernelContext& owner) {
    return datatype == util::kDatatypeFloat32;
}

SimdOps& SimdOps::getInstance() {
    static SimdOps instance;
    return instance;
}

SimdOps::SimdOps() : kernels_(&createKernel) {}

SimdOps::~SimdOps() = default;

void SimdOps::prepare(int32_t op, int32_t datatype, const TensorOwner& owner) {
    kernels_.get(op, datatype, owner);
}

bool SimdOps::isSupported(int32_t op, const Tensor& out, const ConstTensor& /*in*/) {
    return kernels_.get(op, out.getDatatype(), out.getOwner()) != nullptr;
}

std::shared_ptr<simd::Function> SimdOps::findKernel(int32_t op, int32_t datatype) const {
    return kernels_.find(op, datatype);
}

bool SimdOps::isSettled(int32_t op, int32_t datatype) const {
    return kernels_.contains(op, datatype);
}

void SimdOps::run(int32_t op, Tensor& out, const ConstTensor& in) {
    const TensorOwner owner = out.getOwner();
    const std::shared_ptr<simd::Function> kernel = kernels_.get(op, out.getDatatype(), owner);
    if (!kernel) {
        throw NodraInternalLogicError("cannot initialize simd implenet");
    }
    const uint64_t n = out.getShape().elementCount();
    // Counts are compared, not shapes: a 2 x 3 output accepts an input of 6 elements.
    if (in.getShape().elementCount() != n) {
        throw NodraInternalLogicError("Element count mismatch");
    }
    float* o = out.getMutableDataAs<float>();
    const float* x = in.getDataAs<float>();
    const simd::Function& k = *kernel;

    parallelForElements(owner, n, kParallelGrain, [&k, o, x](uint64_t first, uint64_t last) {
        // Both pointers move by the same offset: the range 1024 to 2048 gives the kernel o + 1024,
        // x + 1024 and a length of 1024.
        k.apply(o + first, x + first, static_cast<int32_t>(last - first));
    });
}

}  // namespace function

}  // namespace nodra::core::tensor_op
