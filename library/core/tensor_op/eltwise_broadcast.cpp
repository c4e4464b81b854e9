/*
 * Applies one two-operand operation to float arrays by looking up a set of function pointers once
 * and then running the loop that fits the memory layout. Each operation is a stateless struct with
 * a static apply, and the loop templates are instantiated per struct, so the operation is chosen
 * once per call and not once per element. findLoops is the single place where an operation and an
 * element type become loops; the entry points that compute or report support go through it.
 * dispatch then picks between one element, the flat loop and the strided loop, whole or in ranges.
 */
#include "core/tensor_op/eltwise_broadcast.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/tensor_op/parallel_elements.h"

namespace nodra::core::tensor_op::eltwise_broadcast {

namespace {

// ---- conversions (no undefined behaviour: out-of-range values saturate, NaN is 0)

int64_t toInt64(float x) {
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(x)) return 0;
    // The bound is 2^63, which a float holds exactly, whereas INT64_MAX would round up to it.
    // Hence >= here, and a strict < for -2^63, which itself fits in int64.
    if (x >= 9223372036854775808.0f) return std::numeric_limits<int64_t>::max();
    if (x < -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

// Same scheme with the bounds of int32: 3e9 becomes 2147483647.
int32_t toInt32(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (x < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// Values of 2^63 and above keep their magnitude as unsigned; smaller ones (negative
// ones included) take the two's-complement bits of their int64.
uint64_t toUint64(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 18446744073709551616.0f) return std::numeric_limits<uint64_t>::max();
    // From 2^63 up the value no longer fits int64, so 2^63 is subtracted, the rest is cast and the
    // top bit is put back. The subtraction loses nothing, because floats in this range are
    // multiples of 2^40.
    if (x >= 9223372036854775808.0f) {
        return static_cast<uint64_t>(static_cast<int64_t>(x - 9223372036854775808.0f)) |
               (uint64_t{1} << 63);
    }
    // A negative value wraps: -1.0 gives 2^64 - 1.
    return static_cast<uint64_t>(toInt64(x));
}

// An operand as integer type T: the 8-, 16- and 32-bit signed types and the small
// unsigned ones take the low bits of the int32 value (200.0 as int8 is -56), uint32
// the low bits of the int64 value.
template <typename T>
T toInteger(float x) {
    if constexpr (std::is_same_v<T, uint64_t>) {
        return toUint64(x);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return toInt64(x);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        // Going through int64 keeps values from 2^31 to 2^32 - 1 intact, which toInt32 would
        // saturate.
        return static_cast<uint32_t>(static_cast<uint64_t>(toInt64(x)));
    } else {
        // Saturation to int32 comes first, then the cut to the low bits: 300.0 as uint8 is 44, but
        // 3e9 as int8 is -1.
        return static_cast<T>(toInt32(x));
    }
}

// Values within FLT_EPSILON of zero count as false, and so does NaN, since both comparisons fail
// for it.
bool truth(float x) { return x < -FLT_EPSILON || x > FLT_EPSILON; }

float flag(bool value) { return value ? 1.0f : 0.0f; }

// ---- element operations

struct OpEqual {
    static float apply(float a, float b, uint64_t) { return flag(a == b); }
};
struct OpLess {
    static float apply(float a, float b, uint64_t) { return flag(a < b); }
};
struct OpGreater {
    static float apply(float a, float b, uint64_t) { return flag(a > b); }
};
struct OpGreaterOrEqual {
    static float apply(float a, float b, uint64_t) { return flag(a >= b); }
};
struct OpLessOrEqual {
    static float apply(float a, float b, uint64_t) { return flag(a <= b); }
};
struct OpAnd {
    static float apply(float a, float b, uint64_t) { return flag(truth(a) && truth(b)); }
};
struct OpOr {
    static float apply(float a, float b, uint64_t) { return flag(truth(a) || truth(b)); }
};
struct OpXor {
    // Compares truth values, not numbers: 2 and 3 are both true and give 0.
    static float apply(float a, float b, uint64_t) { return flag(truth(a) != truth(b)); }
};
struct OpMod {
    static float apply(float a, float b, uint64_t) {
        const int64_t x = toInt64(a);
        const int64_t y = toInt64(b);
        // x mod -1 is 0 for every x; testing it also avoids INT64_MIN % -1.
        if (y == 0 || y == -1) return 0.0f;
        int64_t r = x % y;
        // C++ gives the remainder the sign of the dividend; adding the divisor moves it to the
        // divisor's side. For -7 and 3, r is -1 and becomes 2; for 7 and -3, r is 1 and becomes
        // -2. The signs differ, so the sum cannot overflow.
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return static_cast<float>(r);
    }
};
struct OpFmod {
    static float apply(float a, float b, uint64_t) { return std::fmod(a, b); }
};
struct OpFmodInteger {
    static float apply(float a, float b, uint64_t) {
        // The operands are not truncated here: 5.5 and 2 give 1.5. The test also catches -0.0.
        return b == 0.0f ? 0.0f : std::fmod(a, b);
    }
};
struct OpIntegerDiv {
    static float apply(float a, float b, uint64_t) {
        const int64_t x = toInt64(a);
        const int64_t y = toInt64(b);
        if (y == 0) return 0.0f;
        // The quotient 2^63 does not fit int64. Every dividend at or below -2^63 saturates to this
        // minimum, so -1e30 over -1 is 0 too.
        if (y == -1 && x == std::numeric_limits<int64_t>::min()) return 0.0f;
        return static_cast<float>(x / y);
    }
};
struct OpShiftLeft {
    static float apply(float a, float b, uint64_t mask) {
        const int64_t n = toInt64(b);
        // Shifting a 64-bit value by 64 or more, or by a negative count, is undefined in C++.
        if (n < 0 || n >= 64) return 0.0f;
        // The shift runs in 64 bits and the mask then drops what overflows the element type: 200
        // shifted by 1 as uint8 is 400, masked to 144. A mask of 0 makes every result 0.
        return static_cast<float>((toUint64(a) << n) & mask);
    }
};
struct OpShiftRight {
    static float apply(float a, float b, uint64_t) {
        const int64_t n = toInt64(b);
        if (n < 0 || n >= 64) return 0.0f;
        // No mask is needed, as the result never exceeds the shifted value.
        return static_cast<float>(toUint64(a) >> n);
    }
};
// T decides how the operands are read: 200.0 and 15.0 as int8 are -56 and 15, whose AND is 8.
template <typename T>
struct OpBitAnd {
    static float apply(float a, float b, uint64_t) {
        return static_cast<float>(static_cast<T>(toInteger<T>(a) & toInteger<T>(b)));
    }
};
template <typename T>
struct OpBitOr {
    static float apply(float a, float b, uint64_t) {
        // Results beyond 2^24 may round on the way back to float: 16777216 | 1 is stored as
        // 16777216.
        return static_cast<float>(static_cast<T>(toInteger<T>(a) | toInteger<T>(b)));
    }
};
template <typename T>
struct OpBitXor {
    static float apply(float a, float b, uint64_t) {
        return static_cast<float>(static_cast<T>(toInteger<T>(a) ^ toInteger<T>(b)));
    }
};

// ---- loops

template <typename Op>
void flatLoop(float* result, const float* first, const float* second, uint64_t begin,
              uint64_t end, uint64_t mask) {
    // The pointers are the array starts and i is an absolute index, so ranges that do not overlap
    // can run side by side.
    for (uint64_t i = begin; i < end; ++i) result[i] = Op::apply(first[i], second[i], mask);
}

template <typename Op>
void stridedLoop(float* result, const float* first, const float* second,
                 const StridedLoopPlan& plan, uint64_t begin, uint64_t end, uint64_t mask) {
    // The walk hands over one row piece at a time: its result position, both operand offsets, its
    // length and a stride per operand, where 0 repeats one element.
    walkStridedPlan(plan, begin, end,
                    [&](uint64_t pos, uint64_t offA, uint64_t offB, uint64_t n, uint64_t sa,
                        uint64_t sb) {
                        float* out = result + pos;
                        const float* a = first + offA;
                        const float* b = second + offB;
                        if (sa == 1 && sb == 1) {
                            for (uint64_t j = 0; j < n; ++j) out[j] = Op::apply(a[j], b[j], mask);
                        } else if (sa == 1 && sb == 0) {
                            // Copied once before the loop, so stores through out cannot force a
                            // reload of the repeated element.
                            const float v = *b;
                            for (uint64_t j = 0; j < n; ++j) out[j] = Op::apply(a[j], v, mask);
                        } else if (sa == 0 && sb == 1) {
                            const float v = *a;
                            for (uint64_t j = 0; j < n; ++j) out[j] = Op::apply(v, b[j], mask);
                        } else {
                            // Covers the stride pairs left over, including both operands repeated.
                            for (uint64_t j = 0; j < n; ++j) {
                                out[j] = Op::apply(a[j * sa], b[j * sb], mask);
                            }
                        }
                    });
}

// The three forms of one operation. The integer type is absent from the signatures because the
// template argument has already fixed it.
struct Loops {
    float (*element)(float, float, uint64_t);
    void (*flat)(float*, const float*, const float*, uint64_t, uint64_t, uint64_t);
    void (*strided)(float*, const float*, const float*, const StridedLoopPlan&, uint64_t,
                    uint64_t, uint64_t);
};

template <typename Op>
Loops loopsOf() {
    return {&Op::apply, &flatLoop<Op>, &stridedLoop<Op>};
}

// Op is itself a template, so one switch serves AND, OR and XOR. On false, loops is left as it
// was.
template <template <typename> class Op>
bool bitwiseLoops(int32_t datatype, Loops& loops) {
    switch (datatype) {
        case 2: loops = loopsOf<Op<uint8_t>>(); return true;
        case 3: loops = loopsOf<Op<int8_t>>(); return true;
        case 4: loops = loopsOf<Op<uint16_t>>(); return true;
        case 5: loops = loopsOf<Op<int16_t>>(); return true;
        case 6: loops = loopsOf<Op<int32_t>>(); return true;
        case 7: loops = loopsOf<Op<int64_t>>(); return true;
        case 12: loops = loopsOf<Op<uint32_t>>(); return true;
        case 13: loops = loopsOf<Op<uint64_t>>(); return true;
        default: return false;
    }
}

// datatype matters only to the three bitwise operations; the others return true for any value.
bool findLoops(Operation op, int32_t datatype, Loops& loops) {
    switch (op) {
        case Operation::Equal: loops = loopsOf<OpEqual>(); return true;
        case Operation::Less: loops = loopsOf<OpLess>(); return true;
        case Operation::Greater: loops = loopsOf<OpGreater>(); return true;
        case Operation::GreaterOrEqual: loops = loopsOf<OpGreaterOrEqual>(); return true;
        case Operation::LessOrEqual: loops = loopsOf<OpLessOrEqual>(); return true;
        case Operation::And: loops = loopsOf<OpAnd>(); return true;
        case Operation::Or: loops = loopsOf<OpOr>(); return true;
        case Operation::Xor: loops = loopsOf<OpXor>(); return true;
        case Operation::Mod: loops = loopsOf<OpMod>(); return true;
        case Operation::Fmod: loops = loopsOf<OpFmod>(); return true;
        case Operation::FmodInteger: loops = loopsOf<OpFmodInteger>(); return true;
        case Operation::IntegerDiv: loops = loopsOf<OpIntegerDiv>(); return true;
        case Operation::BitShiftLeft: loops = loopsOf<OpShiftLeft>(); return true;
        case Operation::BitShiftRight: loops = loopsOf<OpShiftRight>(); return true;
        case Operation::BitwiseAnd: return bitwiseLoops<OpBitAnd>(datatype, loops);
        case Operation::BitwiseOr: return bitwiseLoops<OpBitOr>(datatype, loops);
        case Operation::BitwiseXor: return bitwiseLoops<OpBitXor>(datatype, loops);
    }
    // Reached only by a value that is no enumerator, since every enumerator returns above.
    return false;
}

}  // namespace

bool hasKernel(Operation op, int32_t datatype) {
    Loops loops{};
    return findLoops(op, datatype, loops);
}

uint64_t shiftMaskFor(int32_t datatype) {
    switch (datatype) {
        case 2: return 0xFFu;
        case 4: return 0xFFFFu;
        case 12: return 0xFFFFFFFFu;
        case 13: return ~uint64_t{0};
        // With this mask BitShiftLeft yields 0 for every element.
        default: return 0;
    }
}

float applyElement(Operation op, int32_t datatype, float a, float b, uint64_t shiftMask) {
    Loops loops{};
    // The lookup is repeated on each call, so long runs are better served by flatKernel, which
    // looks up once.
    if (!findLoops(op, datatype, loops)) return 0.0f;
    return loops.element(a, b, shiftMask);
}

void flatKernel(Operation op, int32_t datatype, float* result, const float* first,
                const float* second, uint64_t begin, uint64_t end, uint64_t shiftMask) {
    Loops loops{};
    // An empty range returns before any array is touched.
    if (!findLoops(op, datatype, loops) || begin >= end) return;
    loops.flat(result, first, second, begin, end, shiftMask);
}

void stridedKernel(Operation op, int32_t datatype, float* result, const float* first,
                   const float* second, const StridedLoopPlan& plan, uint64_t begin,
                   uint64_t end, uint64_t shiftMask) {
    Loops loops{};
    if (!findLoops(op, datatype, loops) || begin >= end) return;
    loops.strided(result, first, second, plan, begin, end, shiftMask);
}

void dispatch(Operation op, int32_t datatype, float* result, const float* first,
              const float* second, const Shape& resultShape, const Shape& firstShape,
              const Shape& secondShape, bool parallel, const TensorOwner& owner) {
    Loops loops{};
    if (!findLoops(op, datatype, loops)) return;
    const uint64_t mask = op == Operation::BitShiftLeft ? shiftMaskFor(datatype) : 0;

    if (resultShape.rank() == 0) {
        result[0] = loops.element(first[0], second[0], mask);
        return;
    }
    const uint64_t n = resultShape.elementCount();
    if (n == 0) return;
    // 65,536 elements is the smallest result that is split.
    const bool split = parallel && n > kSplitThreshold;

    // With equal pitches one index addresses matching elements in all three arrays, so no plan is
    // needed.
    if (resultShape.pitches() == firstShape.pitches() &&
        resultShape.pitches() == secondShape.pitches()) {
        if (!split) {
            loops.flat(result, first, second, 0, n, mask);
            return;
        }
        // The lambda captures locals by reference, so all pieces must have finished by the time
        // this call returns.
        parallelForElements(owner, n, kSplitGrain, [&](uint64_t from, uint64_t to) {
            loops.flat(result, first, second, from, to, mask);
        });
        return;
    }

    // Built once and only read afterwards, so all pieces share it, each walking its own range.
    const StridedLoopPlan plan =
        buildStridedLoopPlan(true, true, resultShape, firstShape, secondShape);
    if (!split) {
        loops.strided(result, first, second, plan, 0, n, mask);
        return;
    }
    parallelForElements(owner, n, kSplitGrain, [&](uint64_t from, uint64_t to) {
        loops.strided(result, first, second, plan, from, to, mask);
    });
}

}  // namespace nodra::core::tensor_op::eltwise_broadcast
