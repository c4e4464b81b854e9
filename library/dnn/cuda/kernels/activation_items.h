// The items of the activation family, shared by the device kernels (activation.cu)
// and the host launchers (host/activation.cpp): one functor per activation and per
// unary math function, mapping an input element to its output element, in a float
// and a __half form.
//
// The float forms are single-precision arithmetic with IEEE division and the full-
// accuracy expf, logf, erff and tanhf; a * b + c written as fmaf is one fused
// multiply-add. max and min are fmaxf and fminf (a NaN operand gives the other), and
// the tests x < 0, x < 20 and x > alpha are ordered (false for NaN).
//
// The half forms keep products, sums, comparisons and selections in half precision
// (__hmul, __hadd, __hlt, one rounding to nearest even each) and run every
// transcendental function once in float on the widened element, narrowed once with
// __float2half. Half comparisons are ordered, so a NaN takes the second choice.
// __hdiv on the device multiplies by the approximate reciprocal with one correction;
// its host form divides in float and narrows (the tests state the difference).
#pragma once

#include <cmath>

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// A half from its bit pattern.
NODRA_HD inline __half halfFromBits(unsigned short bits) {
    __half_raw raw;
    raw.x = bits;
    return __half(raw);
}
NODRA_HD inline __half halfZero() { return halfFromBits(0x0000); }
NODRA_HD inline __half halfHalf() { return halfFromBits(0x3800); }
NODRA_HD inline __half halfOne() { return halfFromBits(0x3c00); }
NODRA_HD inline float widen(__half x) { return __half2float(x); }
NODRA_HD inline __half narrow(float x) { return __float2half(x); }
NODRA_HD inline bool belowZero(float x) { return x < 0.0f; }
NODRA_HD inline bool belowZero(__half x) { return __hlt(x, halfZero()); }

// max(0, x) + min(0, alpha * (exp(x / alpha) - 1)).
template <typename E>
struct CeluOp {
    E alpha;
    NODRA_HD float operator()(float x) const {
        return fmaxf(0.0f, x) + fminf(0.0f, alpha * (expf(x / alpha) - 1.0f));
    }
    NODRA_HD __half operator()(__half x) const {
        const __half p = __hlt(halfZero(), x) ? x : halfZero();
        const float a = widen(alpha);
        return __hadd(p, narrow(fminf(0.0f, a * (expf(widen(x) / a) - 1.0f))));
    }
};

// min(upper, max(lower, x)); the kernel reads the bounds once per thread.
template <typename E>
struct ClipOp {
    E lower, upper;
    NODRA_HD float operator()(float x) const { return fminf(upper, fmaxf(lower, x)); }
    NODRA_HD __half operator()(__half x) const {
        const __half m = __hlt(lower, x) ? x : lower;
        return __hlt(upper, m) ? upper : m;
    }
};

struct ErfOp {
    NODRA_HD float operator()(float x) const { return erff(x); }
    NODRA_HD __half operator()(__half x) const { return narrow(erff(widen(x))); }
};

// (x * (erf(x / sqrt(2)) + 1)) * 0.5, 1 / sqrt(2) rounded to the element type.
struct GeluOp {
    NODRA_HD float operator()(float x) const { return (x * (erff(x * 0.70710677f) + 1.0f)) * 0.5f; }
    NODRA_HD __half operator()(__half x) const {
        const __half t = __hmul(x, halfFromBits(0x39a8));  // 0.70703125
        const __half e = narrow(erff(widen(t)));
        return __hmul(__hmul(__hadd(e, halfOne()), x), halfHalf());
    }
};

// alpha * x + beta clamped to [0, 1]; a NaN sum gives 0.
template <typename E>
struct HardSigmoidOp {
    E alpha, beta;
    NODRA_HD float operator()(float x) const {
        return fminf(1.0f, fmaxf(0.0f, fmaf(alpha, x, beta)));
    }
    NODRA_HD __half operator()(__half x) const {
        __half v = __hadd(__hmul(alpha, x), beta);
        v = __hlt(halfZero(), v) ? v : halfZero();
        return __hlt(halfOne(), v) ? halfOne() : v;
    }
};

// x * max(0, min(1, x / 6 + 0.5)), 1 / 6 rounded to the element type.
struct HardSwishOp {
    NODRA_HD float operator()(float x) const {
        return x * fmaxf(0.0f, fminf(1.0f, fmaf(0.16666667f, x, 0.5f)));
    }
    NODRA_HD __half operator()(__half x) const {
        const __half v = __hadd(__hmul(halfFromBits(0x3155), x), halfHalf());  // 0.1666259765625
        __half w = __hlt(halfOne(), v) ? halfOne() : v;
        w = __hlt(halfZero(), w) ? w : halfZero();
        return __hmul(x, w);
    }
};

// x * alpha below 0, else x (-0 and NaN pass).
template <typename E>
struct LeakyReluOp {
    E alpha;
    NODRA_HD float operator()(float x) const { return belowZero(x) ? x * alpha : x; }
    NODRA_HD __half operator()(__half x) const { return belowZero(x) ? __hmul(x, alpha) : x; }
};

// Negative-side factor * (exp(x) - 1) below 0, else positive-side factor * x.
template <typename E>
struct SeluOp {
    E negative, positive;
    NODRA_HD float operator()(float x) const {
        return x < 0.0f ? negative * (expf(x) - 1.0f) : positive * x;
    }
    NODRA_HD __half operator()(__half x) const {
        const float f = widen(x);
        return f < 0.0f ? __hmul(negative, narrow(expf(f) - 1.0f)) : __hmul(positive, x);
    }
};

// x * sigmoid(x) as x / (1 + exp(-x)).
struct SigmoidMulOp {
    NODRA_HD float operator()(float x) const { return x / (1.0f + expf(-x)); }
    NODRA_HD __half operator()(__half x) const {
        return __hdiv(x, __hadd(halfOne(), narrow(expf(-widen(x)))));
    }
};

// log(exp(x) + 1) below 20, else x unchanged.
struct SoftplusOp {
    NODRA_HD float operator()(float x) const { return x < 20.0f ? logf(expf(x) + 1.0f) : x; }
    NODRA_HD __half operator()(__half x) const {
        const float f = widen(x);
        return f < 20.0f ? narrow(logf(expf(f) + 1.0f)) : x;
    }
};

// x * tanh(softplus(x)) below 20, else x unchanged.
struct SoftplusTanhMulOp {
    NODRA_HD float operator()(float x) const {
        return x < 20.0f ? x * tanhf(logf(expf(x) + 1.0f)) : x;
    }
    NODRA_HD __half operator()(__half x) const {
        const float f = widen(x);
        return f < 20.0f ? __hmul(x, narrow(tanhf(logf(expf(f) + 1.0f)))) : x;
    }
};

// x / (|x| + 1).
struct SoftsignOp {
    NODRA_HD float operator()(float x) const { return x / (fabsf(x) + 1.0f); }
    NODRA_HD __half operator()(__half x) const {
        const __half a = belowZero(x) ? __hneg(x) : x;
        return __hdiv(x, __hadd(a, halfOne()));
    }
};

// x above alpha, else 0 (NaN gives 0); the half form compares in float.
template <typename E>
struct ThresholdedReluOp {
    E alpha;
    NODRA_HD float operator()(float x) const { return x > alpha ? x : 0.0f; }
    NODRA_HD __half operator()(__half x) const { return widen(x) > widen(alpha) ? x : halfZero(); }
};

// The unary math functions: the float library function, in the half build on the
// widened element and narrowed once (negation flips the sign bit in either build).
#define NODRA_CUDA_UNARY_MATH_OP(Name, f)                                          \
    struct Name##Op {                                                              \
        NODRA_HD float operator()(float x) const { return f(x); }                  \
        NODRA_HD __half operator()(__half x) const { return narrow(f(widen(x))); } \
    };
NODRA_CUDA_UNARY_MATH_OP(Abs, fabsf)
NODRA_CUDA_UNARY_MATH_OP(Cos, cosf)
NODRA_CUDA_UNARY_MATH_OP(Exp, expf)
NODRA_CUDA_UNARY_MATH_OP(Log, logf)
NODRA_CUDA_UNARY_MATH_OP(Sin, sinf)
NODRA_CUDA_UNARY_MATH_OP(Sqrt, sqrtf)
#undef NODRA_CUDA_UNARY_MATH_OP
// 1 / x, a true division in float (the half form on the widened element, narrowed once).
struct ReciprocalOp {
    NODRA_HD float operator()(float x) const { return 1.0f / x; }
    NODRA_HD __half operator()(__half x) const { return narrow(1.0f / widen(x)); }
};
struct NegOp {
    NODRA_HD float operator()(float x) const { return -x; }
    NODRA_HD __half operator()(__half x) const { return __hneg(x); }
};

// Element i of an element-wise activation or unary math function.
template <typename E, typename Op>
NODRA_HD inline void activationItem(uint64_t i, const E* input, E* output, const Op& op) {
    output[i] = op(input[i]);
}

// x * slope[k] below 0, else x, k the slope element broadcast to output element i;
// the slope is read only for negative elements.
template <typename E>
NODRA_HD inline void preluItem(uint64_t i, const E* input, const E* slope, const uint3& extents,
                               const uint4& strides, E* output) {
    const E x = input[i];
    output[i] = belowZero(x) ? LeakyReluOp<E>{slope[broadcastOffset(i, extents, strides)]}(x) : x;
}

}  // namespace nodra::dnn::cuda::kernels
