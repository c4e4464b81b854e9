// Portable loops of the two-operand element-wise kernels: one element at a time,
// in increasing order. Minimum and maximum keep the first operand when the
// comparison fails (NaN in either operand, or equal operands such as +0 and -0).
#include "core/simd/eltwise_kernels.h"

namespace nodra::core::simd::eltwise_nosimd {
namespace {

struct Add {
    static float op(float x, float y) { return x + y; }
};
struct Sub {
    static float op(float x, float y) { return x - y; }
};
struct Div {
    static float op(float x, float y) { return x / y; }
};
struct Mul {
    static float op(float x, float y) { return x * y; }
};
struct Min {
    static float op(float x, float y) { return y < x ? y : x; }
};
struct Max {
    static float op(float x, float y) { return y > x ? y : x; }
};

// Each element is read before it is written, so out may alias a or b.
template <typename Op>
void applyArrays(float* out, const float* a, const float* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        out[i] = Op::op(a[i], b[i]);
    }
}

template <typename Op>
void applyScalarFirst(float* out, float s, const float* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        out[i] = Op::op(s, b[i]);
    }
}

template <typename Op>
void applyScalarSecond(float* out, const float* a, float s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        out[i] = Op::op(a[i], s);
    }
}

template <typename Op>
constexpr EltwiseLoops loopsOf() {
    return EltwiseLoops{&applyArrays<Op>, &applyScalarFirst<Op>, &applyScalarSecond<Op>,
                        &planesScalarFirstByRows<applyScalarFirst<Op>>,
                        &planesScalarSecondByRows<applyScalarSecond<Op>>};
}

// Indexed by EltwiseKind.
constexpr EltwiseLoops kLoops[] = {loopsOf<Add>(), loopsOf<Sub>(), loopsOf<Div>(),
                                   loopsOf<Mul>(), loopsOf<Min>(), loopsOf<Max>()};

}  // namespace

const EltwiseLoops& eltwiseLoops(EltwiseKind kind) {
    return kLoops[static_cast<int32_t>(kind)];
}

}  // namespace nodra::core::simd::eltwise_nosimd
