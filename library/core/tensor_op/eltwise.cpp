#include "core/tensor_op/eltwise.h"

#include <cmath>

#include "core/tensor_op/eltwise_simd_ops.h"
#include "core/tensor_op/layout.h"
#include "core/tensor_op/parallel_elements.h"
#include "core/tensor_op/strided_loop_plan.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

namespace {

using util::exceptions::NodraInternalLogicError;

void checkSameType(const ConstTensor& out, const ConstTensor& in) {
    if (in.getDatatype() != out.getDatatype()) {
        throw NodraInternalLogicError("Data type mismatch");
    }
}

[[noreturn]] void throwUnsupported(int32_t datatype) {
    if (datatype == util::kDatatypeFloat16) {
        throw NodraInternalLogicError("Unsupported data type");
    }
    throw NodraInternalLogicError("unsupported data type");
}

// The input must repeat into the output by right-aligned broadcasting: each of
// its axes (counted from the last) has the output's size or 1, and axes beyond
// the output's rank have size 1. A rank-0 output takes the first element of
// inputs that hold exactly one. Unsettled shapes raise NodraUnsettledShape.
void checkBroadcastsInto(const Shape& out, const Shape& in) {
    const uint64_t inCount = in.elementCount();
    const uint64_t outCount = out.elementCount();
    bool ok = true;
    if (out.rank() == 0) {
        ok = outCount == 0 || inCount == 1;
    } else {
        const uint32_t outRank = out.rank();
        const uint32_t inRank = in.rank();
        for (uint32_t k = 1; k <= inRank && ok; ++k) {
            const uint32_t d = in.dims()[inRank - k];
            const uint32_t o = k <= outRank ? out.dims()[outRank - k] : 1;
            ok = d == o || d == 1;
        }
    }
    if (!ok) {
        throw NodraInternalLogicError("Input shape does not broadcast to the output shape");
    }
}

// One operand of the portable loops: a tensor's float data and shape, or a
// scalar (data null).
struct FloatOperand {
    const float* data;
    const Shape* shape;
    float value;
};

FloatOperand tensorOperand(const ConstTensor& t) {
    return {t.getDataAs<float>(), &t.getShape(), 0.0f};
}

FloatOperand scalarOperand(float s) {
    return {nullptr, nullptr, s};
}

template <typename F>
void denseRange(float* o, const FloatOperand& x, const FloatOperand& y, uint64_t first,
                uint64_t last, const F& f) {
    const float* xd = x.data;
    const float* yd = y.data;
    if (xd == nullptr) {
        const float xv = x.value;
        for (uint64_t i = first; i < last; ++i) o[i] = f(xv, yd[i]);
    } else if (yd == nullptr) {
        const float yv = y.value;
        for (uint64_t i = first; i < last; ++i) o[i] = f(xd[i], yv);
    } else {
        for (uint64_t i = first; i < last; ++i) o[i] = f(xd[i], yd[i]);
    }
}

// Runs job(first, last) over [0, total): on the calling thread below one grain,
// otherwise over the pool of the output's instance.
template <typename Job>
void splitOverPool(const Tensor& out, uint64_t total, const Job& job) {
    if (total < static_cast<uint64_t>(eltwise::kParallelGrain)) {
        job(0, total);
    } else {
        parallelForElements(out.getOwner(), total, eltwise::kParallelGrain, job);
    }
}

// The portable loops of every operation: f(x element, y element) per output
// element, following the strides of every operand.
template <typename F>
void floatPath(Tensor& out, const FloatOperand& x, const FloatOperand& y, const F& f) {
    const Shape& so = out.getShape();
    float* o = out.getMutableDataAs<float>();
    const uint64_t count = so.elementCount();
    if (count == 0) {
        return;
    }
    if (so.rank() == 0) {
        o[0] = f(x.data ? x.data[0] : x.value, y.data ? y.data[0] : y.value);
        return;
    }
    const bool sameOrder = (x.shape == nullptr || sameLayout(*x.shape, so)) &&
                           (y.shape == nullptr || sameLayout(*y.shape, so));
    if (sameOrder) {
        splitOverPool(out, count, [o, &x, &y, &f](uint64_t first, uint64_t last) {
            denseRange(o, x, y, first, last, f);
        });
        return;
    }

    // Broadcast or differently strided operands: the strided walk. With one
    // scalar operand the tensor operand is the plan's A.
    const bool xIsTensor = x.data != nullptr;
    const bool yIsTensor = y.data != nullptr;
    const Shape none = Shape::makeEmpty();
    const StridedLoopPlan plan =
        xIsTensor ? buildStridedLoopPlan(true, yIsTensor, so, *x.shape, yIsTensor ? *y.shape : none)
                  : buildStridedLoopPlan(true, false, so, *y.shape, none);
    const uint64_t total = so.countFrom(0);
    splitOverPool(out, total, [&](uint64_t first, uint64_t last) {
        walkStridedPlan(
            plan, first, last,
            [&](uint64_t pos, uint64_t offA, uint64_t offB, uint64_t n, uint64_t sa, uint64_t sb) {
                float* row = o + pos;
                if (!xIsTensor) {
                    const float* yd = y.data + offA;
                    for (uint64_t j = 0; j < n; ++j) row[j] = f(x.value, yd[j * sa]);
                } else if (!yIsTensor) {
                    const float* xd = x.data + offA;
                    for (uint64_t j = 0; j < n; ++j) row[j] = f(xd[j * sa], y.value);
                } else {
                    const float* xd = x.data + offA;
                    const float* yd = y.data + offB;
                    for (uint64_t j = 0; j < n; ++j) row[j] = f(xd[j * sa], yd[j * sb]);
                }
            });
    });
}

// The element formulas of the portable loops.
struct Add {
    float operator()(float x, float y) const { return x + y; }
};
struct Sub {
    float operator()(float x, float y) const { return x - y; }
};
struct Div {
    float operator()(float x, float y) const { return x / y; }
};
struct Mul {
    float operator()(float x, float y) const { return x * y; }
};
struct Min {
    float operator()(float x, float y) const { return x > y ? y : x; }
};
struct Max {
    float operator()(float x, float y) const { return y > x ? y : x; }
};
struct Pow {
    float operator()(float x, float y) const { return powf(x, y); }
};

void checkOperands(const Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    checkSameType(out, a);
    checkSameType(out, b);
    checkBroadcastsInto(out.getShape(), a.getShape());
    checkBroadcastsInto(out.getShape(), b.getShape());
}

// The two-tensor operations: type and shape checks, then the kernel cache when
// every operand is laid out densely, else the portable loops.
void binary(int32_t op, Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    checkOperands(out, a, b);
    if (isRowMajorDense(out.getShape()) && isRowMajorDense(a.getShape()) &&
        isRowMajorDense(b.getShape())) {
        eltwise::SimdOps& ops = eltwise::SimdOps::getInstance();
        if (ops.isSupported(op, out, a, b)) {
            ops.run(op, out, a, b);
            return;
        }
    }
    eltwise::runFloat(op, out, a, b);
}

// The scalar forms: the portable loops with the scalar as one operand.
template <typename F>
void withScalar(Tensor& out, const ConstTensor& t, float s, bool scalarFirst, const F& f) {
    checkSameType(out, t);
    checkBroadcastsInto(out.getShape(), t.getShape());
    if (out.getDatatype() != util::kDatatypeFloat32) {
        throwUnsupported(out.getDatatype());
    }
    if (scalarFirst) {
        floatPath(out, scalarOperand(s), tensorOperand(t), f);
    } else {
        floatPath(out, tensorOperand(t), scalarOperand(s), f);
    }
}

}  // namespace

void add(Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    binary(eltwise::kOpAdd, out, a, b);
}

void sub(Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    binary(eltwise::kOpSub, out, a, b);
}

void div(Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    binary(eltwise::kOpDiv, out, a, b);
}

void mul(Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    binary(eltwise::kOpMul, out, a, b);
}

void min(Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    binary(eltwise::kOpMin, out, a, b);
}

void max(Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    binary(eltwise::kOpMax, out, a, b);
}

void pow(Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    checkOperands(out, a, b);
    if (out.getDatatype() == util::kDatatypeFloat32 && b.getShape().elementCount() == 1) {
        // Squaring is common enough to take the multiplication (and its kernel).
        const float diff = b.getDataAs<float>()[0] - 2.0f;
        if (std::fabs(static_cast<double>(diff)) < 1e-6) {
            mul(out, a, a);
            return;
        }
    }
    binary(eltwise::kOpPow, out, a, b);
}

void addScalar(Tensor& out, const ConstTensor& a, float s) {
    withScalar(out, a, s, false, Add{});
}

void mulScalar(Tensor& out, const ConstTensor& a, float s) {
    withScalar(out, a, s, false, Mul{});
}

void divScalar(Tensor& out, const ConstTensor& a, float s) {
    withScalar(out, a, s, false, Div{});
}

void scalarDiv(Tensor& out, float s, const ConstTensor& b) {
    withScalar(out, b, s, true, Div{});
}

namespace eltwise {

void runFloat(int32_t op, Tensor& out, const ConstTensor& a, const ConstTensor& b) {
    if (out.getDatatype() != util::kDatatypeFloat32) {
        throwUnsupported(out.getDatatype());
    }
    const FloatOperand x = tensorOperand(a);
    const FloatOperand y = tensorOperand(b);
    switch (op) {
        case kOpAdd: floatPath(out, x, y, Add{}); return;
        case kOpSub: floatPath(out, x, y, Sub{}); return;
        case kOpDiv: floatPath(out, x, y, Div{}); return;
        case kOpMul: floatPath(out, x, y, Mul{}); return;
        case kOpMin: floatPath(out, x, y, Min{}); return;
        case kOpMax: floatPath(out, x, y, Max{}); return;
        case kOpPow: floatPath(out, x, y, Pow{}); return;
        default: throw NodraInternalLogicError("unknown element-wise operation");
    }
}

bool isSupported(int32_t datatype, const KernelContext& instance) {
    return (datatype == util::kDatatypeFloat32 || datatype == util::kDatatypeFloat16) &&
           util::isComputeDataType(datatype);
}

}  // namespace eltwise

}  // namespace nodra::core::tensor_op
