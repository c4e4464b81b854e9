// Unary math kernels: every variant the processor admits (this test runs once per
// instruction-set level) against double precision over dense sweeps, their
// special values, the tails, and the SSE control register.
#include "core/simd/function.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/guarded_floats.h"
#include "support/kernel_table.h"

namespace function_test {

namespace simd = nodra::core::simd;
using nodra::test::GuardedFloats;
using simd::FunctionKind;
using simd::IsaLevel;

namespace {

// One row of the family table.
struct Variant {
    std::string name;
    IsaLevel level;
    // Makes a new kernel of the requested function at this row's level; it comes from the kernel
    // table, so the tests name no kernel class here.
    simd::FunctionFactory create;
    // The row's kernel of the function, called as a loop.
    std::function<void(float*, const float*, int32_t)> loop(FunctionKind kind) const {
        // A fresh kernel is created on each call. The returned lambda captures the shared_ptr by
        // value, so the kernel lives as long as the std::function does, even after the Variant is
        // gone.
        std::shared_ptr<simd::Function> kernel = create(kind);
        EXPECT_NE(kernel, nullptr) << name;
        return [kernel](float* out, const float* in, int32_t n) { kernel->apply(out, in, n); };
    }
};

// Builds a row for a level without asking whether that level may run here. Callers check first, or
// take a level already known to be admitted, before they run the kernel.
Variant variantOf(IsaLevel level) {
    return {simd::isaLevelName(level), level,
            nodra::test::tableFactory(simd::functionKernelTable(), level)};
}

// The rows this run checks.
std::vector<Variant> admittedVariants() {
    std::vector<Variant> out;
    for (const auto& row : simd::functionKernelTable()) {
        if (nodra::test::levelRunsHere(row.level)) out.push_back(variantOf(row.level));
    }
    return out;
}

// The portable row is left out because the vector kernels follow rules of their own, such as
// saturating exp instead of returning infinity, which the C library does not share.
std::vector<Variant> admittedVectorVariants() {
    std::vector<Variant> out;
    for (const Variant& v : admittedVariants()) {
        if (v.level != IsaLevel::NOSIMD) out.push_back(v);
    }
    return out;
}

const FunctionKind kKinds[] = {FunctionKind::Exp, FunctionKind::Log, FunctionKind::Sqrt,
                               FunctionKind::Sin, FunctionKind::Cos};
const char* kindName(FunctionKind k) {
    // Indexed by the enumerator's integer value, so the order here has to follow FunctionKind. The
    // table of C library functions in PortableVariantIsTheCLibrary relies on the same order.
    static const char* names[] = {"exp", "log", "sqrt", "sin", "cos"};
    return names[static_cast<int>(k)];
}

// Comparing bit patterns tells -0.0f from 0.0f and lets a NaN equal itself, neither of which float
// equality does.
uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Runs the whole input through one call into a separate output buffer. The size is narrowed to
// int32_t, so the input must stay below 2^31 elements; an empty input gives an empty result.
std::vector<float> evaluate(const Variant& v, FunctionKind kind, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    v.loop(kind)(out.data(), in.data(), static_cast<int32_t>(in.size()));
    return out;
}

// Evenly spaced points with both ends included. The arithmetic is in double and is rounded to
// float once per point. The divisor is count - 1, so count must be at least 2. For example, (0.5,
// 9.5, 19) steps by 9 / 18 = 0.5.
std::vector<float> linspace(double lo, double hi, int count) {
    std::vector<float> x(count);
    for (int i = 0; i < count; ++i) x[i] = static_cast<float>(lo + (hi - lo) * i / (count - 1));
    return x;
}

// Evenly spaced exponents, so both ends must be positive and count at least 2. With lo = 1, hi =
// 1e30 and count = 200001, a is 0 and b is 30, and the middle point i = 100000 is 1e15.
std::vector<float> logspace(double lo, double hi, int count) {
    std::vector<float> x(count);
    const double a = std::log10(lo), b = std::log10(hi);
    for (int i = 0; i < count; ++i)
        x[i] = static_cast<float>(std::pow(10.0, a + (b - a) * i / (count - 1)));
    return x;
}

// Largest error of a vector variant against double precision over a sweep;
// relative (to |f(x)|) or absolute.
double maxError(const Variant& v, FunctionKind kind, const std::vector<float>& x, bool relative) {
    const std::vector<float> y = evaluate(v, kind, x);
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        // Widening the float is exact, so the reference is computed at the very argument the
        // kernel received and the rounding done while building the sweep does not count as kernel
        // error.
        const double d = x[i];
        double want = 0.0;
        switch (kind) {
            case FunctionKind::Exp: want = std::exp(d); break;
            case FunctionKind::Log: want = std::log(d); break;
            case FunctionKind::Sqrt: want = std::sqrt(d); break;
            case FunctionKind::Sin: want = std::sin(d); break;
            case FunctionKind::Cos: want = std::cos(d); break;
        }
        double err = std::fabs(static_cast<double>(y[i]) - want);
        // Needs a nonzero reference. The sweeps that ask for relative error are those of exp,
        // which is never zero on their ranges.
        if (relative) err /= std::fabs(want);
        if (!(err <= worst)) worst = err;  // NaN wins
    }
    return worst;
}

// The bounds the vector exponential and logarithm keep. They are fixed
// approximations (a truncated series after a single range reduction), so the
// figures are theirs, not those of a correctly rounded library. Sine and cosine have
// their own test below.
TEST(FunctionKernels, VectorFormsStayWithinTheirErrorBounds) {
    struct Sweep {
        FunctionKind kind;
        double lo, hi;
        bool relative;
        double bound;
        bool logarithmic = false;  // points spread evenly over the exponents
    };
    // The logarithm is held to an absolute bound because it passes through zero at 1, where a
    // relative error would grow without limit. The wide exp range stops at 80, short of the 85
    // from which VectorSpecialValues expects a constant result.
    const Sweep sweeps[] = {
        {FunctionKind::Exp, -80.0, 80.0, true, 7.5e-6},
        {FunctionKind::Exp, -1.0, 1.0, true, 3.5e-6},
        {FunctionKind::Log, 1e-3, 10.0, false, 2e-6},
        {FunctionKind::Log, 1.0, 1e30, false, 1e-5, true},
    };
    for (const Variant& v : admittedVectorVariants()) {
        for (const Sweep& s : sweeps) {
            SCOPED_TRACE(testing::Message() << v.name << " " << kindName(s.kind) << " on [" << s.lo
                                            << ", " << s.hi << "]");
            // A linear sweep of [1, 1e30] with 1000001 points would step by 1e24 and skip nearly
            // all the smaller exponents, so that range is spaced logarithmically.
            const std::vector<float> x =
                s.logarithmic ? logspace(s.lo, s.hi, 200001) : linspace(s.lo, s.hi, 1000001);
            const double err = maxError(v, s.kind, x, s.relative);
            EXPECT_LE(err, s.bound);
            RecordProperty(std::string(v.name) + "_" + kindName(s.kind), std::to_string(err));
        }
    }
}

// Fills an array of n copies (covering a whole block and a tail for n = 11) and
// checks that every element gives the same bits; returns that value.
float evaluateRepeated(const Variant& v, FunctionKind kind, float x, int32_t n) {
    std::vector<float> in(n, x), out(n);
    v.loop(kind)(out.data(), in.data(), n);
    // Lanes are compared as bits, so equal NaNs pass and zeros of different sign fail. Element 0
    // is the reference, so n must be at least 1.
    for (int32_t i = 1; i < n; ++i) EXPECT_EQ(bits(out[i]), bits(out[0])) << "lane " << i;
    return out[0];
}

// Sine and cosine at every level against double precision: within 2.5 units in the
// last place of the result (so also relative to tiny results near the zeros) over
// [-1e4, 1e4] and for tiny arguments; the portable level is the C library's. The
// worst figures are printed per level for the record.
TEST(FunctionKernels, SineAndCosineWithinTwoAndAHalfUlp) {
    // Spacing of floats around w. frexp returns a fraction in [0.5, 1), so w lies in [2^(e-1),
    // 2^e), where a 24-bit significand steps by 2^(e-24). For w = 1, e is 1 and the unit is 2^-23;
    // for 0.75, e is 0 and it is 2^-24. Below the smallest normal float the spacing stays at
    // 2^-149, which also keeps the divisor nonzero when w is 0.
    auto ulpOf = [](double w) {
        w = std::fabs(w);
        if (w < static_cast<double>(std::numeric_limits<float>::min())) return std::ldexp(1.0, -149);
        int exponent = 0;
        std::frexp(w, &exponent);
        return std::ldexp(1.0, exponent - 24);
    };
    std::vector<float> x = linspace(-1e4, 1e4, 2000001);
    // The linear sweep steps by 0.01 and has nothing between 0 and 0.01, so small magnitudes are
    // added on a logarithmic scale, in both signs.
    for (float t : logspace(1e-30, 1.0, 20001)) {
        x.push_back(t);
        x.push_back(-t);
    }
    for (const Variant& v : admittedVariants()) {
        for (FunctionKind kind : {FunctionKind::Sin, FunctionKind::Cos}) {
            SCOPED_TRACE(testing::Message() << v.name << " " << kindName(kind));
            const std::vector<float> y = evaluate(v, kind, x);
            double worstUlp = 0, worstAbs = 0, worstRel = 0;
            float worstAt = 0;
            for (size_t i = 0; i < x.size(); ++i) {
                const double d = x[i];
                const double want = kind == FunctionKind::Sin ? std::sin(d) : std::cos(d);
                const double err = std::fabs(static_cast<double>(y[i]) - want);
                const double ulps = err / ulpOf(want);
                if (!(ulps <= worstUlp)) {
                    worstUlp = ulps;
                    worstAt = x[i];
                }
                worstAbs = std::max(worstAbs, err);
                // The linear sweep hits 0 exactly at its middle point, where the sine is 0 and a
                // relative error is undefined.
                if (want != 0) worstRel = std::max(worstRel, err / std::fabs(want));
            }
            std::printf("%s %s on [-1e4, 1e4]: max %.3g ulp at %.9g, max abs %.3g, max rel %.3g\n",
                        v.name.c_str(), kindName(kind), worstUlp, worstAt, worstAbs, worstRel);
            EXPECT_LE(worstUlp, 2.5) << "at " << worstAt;
        }
        SCOPED_TRACE(v.name);
        auto one = [&](FunctionKind kind, float value) { return evaluateRepeated(v, kind, value, 11); };
        const float inf = std::numeric_limits<float>::infinity();
        // Float equality would accept either zero, so the sign of the sine's zero is checked
        // through the bits.
        EXPECT_EQ(bits(one(FunctionKind::Sin, 0.0f)), bits(0.0f));
        EXPECT_EQ(bits(one(FunctionKind::Sin, -0.0f)), bits(-0.0f));
        EXPECT_EQ(one(FunctionKind::Cos, -0.0f), 1.0f);
        // For subnormal arguments the cubic term of the sine is far below the last place, so the
        // sine is the argument itself. A kernel that flushed subnormals to zero would fail here.
        for (float sub : {1e-40f, -1e-40f, 1.4e-45f}) {
            EXPECT_EQ(one(FunctionKind::Sin, sub), sub) << sub;
            EXPECT_EQ(one(FunctionKind::Cos, sub), 1.0f) << sub;
        }
        for (FunctionKind k : {FunctionKind::Cos, FunctionKind::Sin}) {
            for (float special : {inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
                EXPECT_TRUE(std::isnan(one(k, special))) << kindName(k) << " " << special;
            }
        }
    }
}

TEST(FunctionKernels, VectorSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Variant& v : admittedVectorVariants()) {
        // One element, one full 128-bit register, and 11, which leaves a remainder of 3 for both
        // four and eight lanes, so different paths must agree on the special values.
        for (int32_t n : {1, 4, 11}) {
            SCOPED_TRACE(testing::Message() << v.name << " n=" << n);
            auto f = [&](FunctionKind kind, float x) { return evaluateRepeated(v, kind, x, n); };

            // The vector exp saturates: large arguments, infinity and NaN all give exactly the
            // value at 85, so it returns neither infinity nor NaN for them. Dividing by the
            // expected value turns the tolerance into a relative one.
            const float expHigh = f(FunctionKind::Exp, 85.0f);
            EXPECT_NEAR(expHigh / 8.223e36f, 1.0f, 1e-4f);
            for (float x : {nan, 100.0f, inf})
                EXPECT_EQ(bits(f(FunctionKind::Exp, x)), bits(expHigh)) << x;
            // The low end saturates too. The value, about 1.2e-37, is still a normal float, so exp
            // of minus infinity is small but not zero.
            const float expLow = f(FunctionKind::Exp, -85.0f);
            EXPECT_NEAR(expLow / 1.216e-37f, 1.0f, 1e-3f);
            for (float x : {-100.0f, -inf})
                EXPECT_EQ(bits(f(FunctionKind::Exp, x)), bits(expLow)) << x;
            EXPECT_EQ(f(FunctionKind::Exp, 0.0f), 1.0f);
            // This pins the approximation's own result, not the nearest float to e. That float is
            // 2.7182817, about 2.3e-6 higher and outside the tolerance.
            EXPECT_NEAR(f(FunctionKind::Exp, 1.0f), 2.7182794f, 3e-7f);

            // Arguments below the smallest normal float give the logarithm of that float, 2^-126:
            // -126 * 0.693147 = -87.3365. Zero, negatives, subnormals and NaN all end there.
            const float logLow = f(FunctionKind::Log, 0.0f);
            EXPECT_NEAR(logLow, -87.33654f, 1e-4f);
            for (float x : {-1.0f, 1e-40f, nan, -inf})
                EXPECT_EQ(bits(f(FunctionKind::Log, x)), bits(logLow)) << x;
            // Infinity gives the logarithm of the largest finite float, about 128 * 0.693147 =
            // 88.7228.
            EXPECT_NEAR(f(FunctionKind::Log, inf), 88.72284f, 1e-4f);
            // The approximation leaves a small positive residue at 1 instead of an exact zero. The
            // window fixes its sign and size, so a more exact kernel would also fail and need new
            // figures here.
            const float log1 = f(FunctionKind::Log, 1.0f);
            EXPECT_GT(log1, 5e-7f);
            EXPECT_LT(log1, 2e-6f);

            EXPECT_EQ(f(FunctionKind::Cos, 0.0f), 1.0f);
            for (float x : {3.1415927f, -3.1415927f}) {
                EXPECT_EQ(f(FunctionKind::Cos, x), -1.0f) << x;
            }
            // Finite arguments too large for the reduction give no sine, but a finite
            // value within [-1, 1].
            for (FunctionKind k : {FunctionKind::Cos, FunctionKind::Sin}) {
                for (float x : {3e9f, -1e20f, std::numeric_limits<float>::max()}) {
                    const float got = f(k, x);
                    // A NaN fails this comparison as well, so the one check covers both being
                    // finite and being in range.
                    EXPECT_LE(std::fabs(got), 1.0f) << kindName(k) << " " << x;
                }
            }

            // The square root does not clamp its argument as exp and log do; it follows IEEE 754
            // for negatives, negative zero and infinity.
            EXPECT_TRUE(std::isnan(f(FunctionKind::Sqrt, -1.0f)));
            EXPECT_EQ(bits(f(FunctionKind::Sqrt, -0.0f)), bits(-0.0f));
            EXPECT_EQ(f(FunctionKind::Sqrt, inf), inf);
        }
    }
}

TEST(FunctionKernels, PortableVariantIsTheCLibrary) {
    if (!simd::isLevelAdmitted(IsaLevel::NOSIMD)) GTEST_SKIP();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-200.0f, 200.0f);
    std::vector<float> x(4099);
    // The range takes in negative arguments for log and sqrt, and arguments above 88.72, where
    // expf overflows to infinity. The fixed seed makes a failure repeatable.
    for (float& e : x) e = dist(rng);
    const float inf = std::numeric_limits<float>::infinity();
    for (float special :
         {0.0f, -0.0f, -1.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1e-40f}) {
        x.push_back(special);
    }
    const Variant nosimd = variantOf(IsaLevel::NOSIMD);
    // Entries stand in FunctionKind order, because the loop below indexes them by the enumerator's
    // value.
    float (*const lib[])(float) = {&expf, &logf, &sqrtf, &sinf, &cosf};
    for (FunctionKind kind : kKinds) {
        SCOPED_TRACE(kindName(kind));
        const std::vector<float> y = evaluate(nosimd, kind, x);
        for (size_t i = 0; i < x.size(); ++i) {
            const float want = lib[static_cast<int>(kind)](x[i]);
            // The sign and payload of a NaN are not compared; other results, infinities and signed
            // zeros included, must match bit for bit.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(y[i])) << x[i];
            } else {
                ASSERT_EQ(bits(y[i]), bits(want)) << x[i];
            }
        }
    }
    EXPECT_TRUE(std::isnan(evaluate(nosimd, FunctionKind::Sqrt, {-1.0f})[0]));
    EXPECT_EQ(bits(evaluate(nosimd, FunctionKind::Sqrt, {-0.0f})[0]), bits(-0.0f));
}

TEST(FunctionKernels, SquareRootIsCorrectlyRounded) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(0.0f, 1e6f);
    std::vector<float> x(10007);
    for (float& e : x) e = dist(rng);
    for (const Variant& v : admittedVariants()) {
        SCOPED_TRACE(v.name);
        const std::vector<float> y = evaluate(v, FunctionKind::Sqrt, x);
        // IEEE 754 requires a correctly rounded square root, so there is a single right answer and
        // no tolerance. A kernel built on a reciprocal estimate could miss the last bit.
        for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(y[i]), bits(sqrtf(x[i]))) << x[i];
    }
}

// Every length gives each element the value it gets alone (one-element call),
// writes nothing past n, reads nothing past n (the input ends at a protected
// page) and may work in place.
TEST(FunctionKernels, TailsAndInPlace) {
    std::mt19937 rng(11);
    // Valid input for all five functions, so no NaN arises. Results stay far from the canary too:
    // the logarithm is the lowest, at about -3.
    std::uniform_real_distribution<float> dist(0.05f, 20.0f);
    const float canary = -4242.0f;
    for (const Variant& v : admittedVariants()) {
        for (FunctionKind kind : kKinds) {
            const auto loop = v.loop(kind);
            // Lengths on, just below and just above multiples of 4, 8 and 16 cover empty blocks,
            // full blocks and different remainders.
            for (int32_t n : {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 1000}) {
                SCOPED_TRACE(testing::Message() << v.name << " " << kindName(kind) << " n=" << n);
                const auto count = static_cast<size_t>(n);
                GuardedFloats in(count);
                for (size_t i = 0; i < count; ++i) in[i] = dist(rng);
                std::vector<float> alone(count);
                for (size_t i = 0; i < count; ++i) loop(&alone[i], &in[i], 1);

                // The 9 spare elements are one more than a 256-bit register holds, so a full-width
                // store in place of a partial one shows up as a changed canary.
                std::vector<float> out(count + 9, canary);
                loop(out.data(), in.data(), n);
                for (size_t i = 0; i < count; ++i) ASSERT_EQ(bits(out[i]), bits(alone[i])) << i;
                for (size_t i = count; i < out.size(); ++i) ASSERT_EQ(out[i], canary) << i;

                GuardedFloats same(count);
                // memcpy must not be given a null pointer even for zero bytes, so the empty case
                // skips it.
                if (count) std::memcpy(same.data(), in.data(), count * sizeof(float));
                loop(same.data(), same.data(), n);
                for (size_t i = 0; i < count; ++i) ASSERT_EQ(bits(same[i]), bits(alone[i])) << i;
            }
            // With a length of zero the kernel must return without touching either pointer.
            loop(nullptr, nullptr, 0);
        }
    }
}

// MXCSR control bits: rounding (13-14), flush-to-zero (15), denormals-are-zero (6)
// and the exception masks (7-12).
constexpr unsigned kMxcsrControl = 0xFFC0u;

// Saves the control register on construction and puts it back on destruction, so a test that
// returns early from a failed ASSERT does not pass its rounding mode on to later tests.
class MxcsrRestore {
public:
    MxcsrRestore() : saved_(_mm_getcsr()) {}
    ~MxcsrRestore() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

TEST(FunctionKernels, ControlRegisterIsLeftAsFound) {
    const MxcsrRestore restore;
    const unsigned base = 0x1F80u;  // all exceptions masked, round to nearest
    // Besides the base these are: toward zero with flush-to-zero and denormals-are-zero, downward,
    // and upward with flush-to-zero. Exceptions stay masked in all four, so the negative arguments
    // given to log and sqrt cannot trap.
    const unsigned settings[] = {base, base | 0x6000u | 0x8000u | 0x0040u, base | 0x2000u,
                                 base | 0x4000u | 0x8000u};
    std::vector<float> x = linspace(-20.0, 20.0, 13);
    for (const Variant& v : admittedVariants()) {
        for (FunctionKind kind : kKinds) {
            for (unsigned csr : settings) {
                SCOPED_TRACE(testing::Message()
                             << v.name << " " << kindName(kind) << " mxcsr=0x" << std::hex << csr);
                std::vector<float> out(x.size());
                _mm_setcsr(csr);
                // An empty call may leave the kernel by a different path, so the register is
                // checked after it separately.
                v.loop(kind)(out.data(), x.data(), 0);
                const unsigned afterEmpty = _mm_getcsr();
                v.loop(kind)(out.data(), x.data(), static_cast<int32_t>(x.size()));
                const unsigned after = _mm_getcsr();
                // Back to the default before the assertions, so that the test framework's own code
                // and formatting do not run under the altered mode.
                _mm_setcsr(base);
                EXPECT_EQ(afterEmpty & kMxcsrControl, csr & kMxcsrControl);
                EXPECT_EQ(after & kMxcsrControl, csr & kMxcsrControl);
            }
        }
    }
}

// The SSE2 exp, cos and sine round their integer conversions to nearest whatever
// rounding the caller has set, and compute the same values under any of them.
TEST(FunctionKernels, Sse2ResultsDoNotDependOnTheCallersRounding) {
    if (!simd::isLevelAdmitted(IsaLevel::SSE2)) GTEST_SKIP();
    const MxcsrRestore restore;
    const Variant sse2 = variantOf(IsaLevel::SSE2);
    const std::vector<float> x = linspace(-30.0, 30.0, 1001);
    for (FunctionKind kind : {FunctionKind::Exp, FunctionKind::Cos, FunctionKind::Sin}) {
        _mm_setcsr(0x1F80u);
        const std::vector<float> nearest = evaluate(sse2, kind, x);
        for (unsigned rc : {0x2000u, 0x4000u, 0x6000u}) {
            SCOPED_TRACE(testing::Message() << kindName(kind) << " rc=0x" << std::hex << rc);
            _mm_setcsr(0x1F80u | rc);
            const std::vector<float> other = evaluate(sse2, kind, x);
            // Reset before comparing, since ASSERT_EQ can leave the test from inside the loop. Bit
            // equality covers more than the integer conversions: an addition or multiplication
            // rounded in the caller's mode would show up too.
            _mm_setcsr(0x1F80u);
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_EQ(bits(other[i]), bits(nearest[i])) << x[i];
        }
    }
}

using CreateFn = std::shared_ptr<simd::Function> (*)(nodra::core::KernelContext);

TEST(FunctionCreate, BestAdmittedVariant) {
    // The name is the middle part of the kernel's class name, and kind is the enumerator that
    // should select the same function in the table.
    struct Creator {
        const char* name;
        CreateFn create;
        FunctionKind kind;
    };
    const Creator creators[] = {
        {"Cos", &simd::FunctionCos::create, FunctionKind::Cos},
        {"Exp", &simd::FunctionExp::create, FunctionKind::Exp},
        {"Log", &simd::FunctionLog::create, FunctionKind::Log},
        {"Sin", &simd::FunctionSin::create, FunctionKind::Sin},
        {"Sqrt", &simd::FunctionSqrt::create, FunctionKind::Sqrt},
    };
    const Variant best =
        variantOf(nodra::test::firstAdmittedLevel(simd::functionKernelTable()));
    // Positive arguments keep log and sqrt away from NaN, which would make the vector comparison
    // below fail even for identical kernels.
    const std::vector<float> x = linspace(0.5, 9.5, 19);
    for (const Creator& c : creators) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<simd::Function> kernel = c.create({});
        ASSERT_NE(kernel, nullptr);
        // Class names are expected to be Function, then the function's name, then the level's
        // name, so renaming a kernel class or a level breaks this check. The string from typeid is
        // implementation-defined and may be mangled, so the name is searched for within it.
        const std::string cls = std::string("Function") + c.name + best.name;
        EXPECT_NE(std::string(typeid(*kernel).name()).find(cls), std::string::npos)
            << typeid(*kernel).name() << " is not " << cls;
        std::vector<float> got(x.size());
        kernel->apply(got.data(), x.data(), static_cast<int32_t>(x.size()));
        // Beyond the class name, the created kernel must give the same values as the one the table
        // supplies for that level.
        EXPECT_EQ(got, evaluate(best, c.kind, x));
    }
}

}  // namespace
}  // namespace function_test
