// The items of the binary element-wise family, shared by the device kernels
// (eltwise.cu) and the host launchers (host/eltwise.cpp): one functor per operation
// in a float and a __half form, the four access forms of an output element, and
// Where's selection with broadcasting of its three inputs.
//
// Float: IEEE single-precision arithmetic, subnormals kept, the full-accuracy powf.
// Half: native half sums, differences and products (one rounding each), __hdiv,
// and powf in float on the widened operands, narrowed once. Comparisons are ordered
// (false for NaN) and store 1 or +0 in the element type; Max and Min select one of
// the stored operands, the second on a tie or a NaN comparison.
#pragma once

#include <cmath>

#include "dnn/cuda/kernels/activation_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// The access form of a launch, from the operands' stride records.
enum class EltwiseForm { Elementwise, ScalarVector, VectorScalar, BroadCast };

inline EltwiseForm eltwiseForm(const uint4& a, const uint4& b) {
    const auto zero = [](const uint4& s) { return s.x == 0 && s.y == 0 && s.z == 0 && s.w == 0; };
    if (a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w) return EltwiseForm::Elementwise;
    if (zero(a)) return EltwiseForm::ScalarVector;
    if (zero(b)) return EltwiseForm::VectorScalar;
    return EltwiseForm::BroadCast;
}

NODRA_HD inline float truth(bool value, float) { return value ? 1.0f : 0.0f; }
NODRA_HD inline __half truth(bool value, __half) { return value ? halfOne() : halfZero(); }

struct SumOp {
    NODRA_HD float operator()(float u, float v) const { return u + v; }
    NODRA_HD __half operator()(__half u, __half v) const { return __hadd(u, v); }
};
struct SubOp {
    NODRA_HD float operator()(float u, float v) const { return u - v; }
    NODRA_HD __half operator()(__half u, __half v) const { return __hsub(u, v); }
};
struct ProdOp {
    NODRA_HD float operator()(float u, float v) const { return u * v; }
    NODRA_HD __half operator()(__half u, __half v) const { return __hmul(u, v); }
};
struct DivOp {
    NODRA_HD float operator()(float u, float v) const { return u / v; }
    NODRA_HD __half operator()(__half u, __half v) const { return __hdiv(u, v); }
};
struct MaxOp {
    NODRA_HD float operator()(float u, float v) const { return u > v ? u : v; }
    NODRA_HD __half operator()(__half u, __half v) const { return __hgt(u, v) ? u : v; }
};
struct MinOp {
    NODRA_HD float operator()(float u, float v) const { return u < v ? u : v; }
    NODRA_HD __half operator()(__half u, __half v) const { return __hlt(u, v) ? u : v; }
};
struct PowOp {
    NODRA_HD float operator()(float u, float v) const { return powf(u, v); }
    NODRA_HD __half operator()(__half u, __half v) const {
        return narrow(powf(widen(u), widen(v)));
    }
};
struct EqualOp {
    NODRA_HD float operator()(float u, float v) const { return truth(u == v, u); }
    NODRA_HD __half operator()(__half u, __half v) const { return truth(__heq(u, v), u); }
};
struct GreaterOp {
    NODRA_HD float operator()(float u, float v) const { return truth(u > v, u); }
    NODRA_HD __half operator()(__half u, __half v) const { return truth(__hgt(u, v), u); }
};
struct GreaterOrEqualOp {
    NODRA_HD float operator()(float u, float v) const { return truth(u >= v, u); }
    NODRA_HD __half operator()(__half u, __half v) const { return truth(__hge(u, v), u); }
};
struct LessOp {
    NODRA_HD float operator()(float u, float v) const { return truth(u < v, u); }
    NODRA_HD __half operator()(__half u, __half v) const { return truth(__hlt(u, v), u); }
};
struct LessOrEqualOp {
    NODRA_HD float operator()(float u, float v) const { return truth(u <= v, u); }
    NODRA_HD __half operator()(__half u, __half v) const { return truth(__hle(u, v), u); }
};

// Output element i in each form. The output may be operand a's buffer when a is read
// at i (the full-size forms, or BroadCast with the output's own stride record).
template <EltwiseForm Form, typename E, typename Op>
NODRA_HD inline void eltwiseItem(uint64_t i, E* output, const E* a, const E* b,
                                 const uint3& extents, const uint4& as, const uint4& bs,
                                 const Op& op) {
    if constexpr (Form == EltwiseForm::Elementwise) {
        output[i] = op(a[i], b[i]);
    } else if constexpr (Form == EltwiseForm::ScalarVector) {
        output[i] = op(a[0], b[i]);
    } else if constexpr (Form == EltwiseForm::VectorScalar) {
        output[i] = op(a[i], b[0]);
    } else {
        output[i] = op(a[broadcastOffset(i, extents, as)], b[broadcastOffset(i, extents, bs)]);
    }
}

NODRA_HD inline bool whereTrue(float c) { return c > 0.5f; }
NODRA_HD inline bool whereTrue(__half c) { return __hgt(c, halfHalf()); }

// Output element i of Where: x where the condition element is above 0.5 (NaN is not),
// else y, each input read at its broadcast offset; the element is copied unchanged.
template <typename E>
NODRA_HD inline void whereItem(uint64_t i, E* output, const E* condition, const E* x, const E* y,
                               const uint3& extents, const uint4& cs, const uint4& xs,
                               const uint4& ys) {
    output[i] = whereTrue(condition[broadcastOffset(i, extents, cs)])
                    ? x[broadcastOffset(i, extents, xs)]
                    : y[broadcastOffset(i, extents, ys)];
}

}  // namespace nodra::dnn::cuda::kernels
