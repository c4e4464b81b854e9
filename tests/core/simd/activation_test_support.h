// Shared pieces of the activation kernel tests: the level the cascade picks in this
// run, random inputs with special values, and the comparison with a plain
// double-precision reference.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/layer/activation_block_loop.h"
#include "core/simd/activation.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/kernel_family.h"
#include "support/kernel_table.h"
#include "util/thread_pool.h"

namespace nodra::test {

using core::simd::IsaLevel;
using Level = IsaLevel;

// The level the activation cascade settles on in this process: the first admitted
// row of the tables (every operation has the same rows).
inline IsaLevel activeLevel() {
    return firstAdmittedLevel(core::simd::ActivationRelu::kernelTable());
}

inline const char* levelName(IsaLevel level) { return core::simd::isaLevelName(level); }

inline float bitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline uint32_t floatToBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values every kernel must handle: NaN, infinities, signed zeros, subnormals, the
// extremes of the range and large magnitudes.
inline std::vector<float> specialValues() {
    return {kNaN,     -kNaN,     kInf,     -kInf,   0.0f,     -0.0f,    1e-40f,   -1e-40f,
            1.4e-45f, -1.4e-45f, FLT_MIN,  -FLT_MIN, FLT_MAX, -FLT_MAX, 1e30f,    -1e30f,
            1e10f,    -1e10f,    1e-10f,   -1e-10f, 1.0f,     -1.0f,    0.5f,     -0.5f,
            85.0f,    -85.0f,    88.0f,    -88.0f,  20.0f,    -20.0f,   42.5f,    -42.5f};
}

// count values: mostly uniform in [-range, range], some in [-100, 100], and about
// one in eight a special value.
inline std::vector<float> randomInputs(size_t count, float range, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> narrow(-range, range);
    std::uniform_real_distribution<float> wide(-100.0f, 100.0f);
    std::uniform_int_distribution<int> pick(0, 15);
    const std::vector<float> specials = specialValues();
    std::uniform_int_distribution<size_t> special(0, specials.size() - 1);
    std::vector<float> values(count);
    for (float& v : values) {
        const int p = pick(gen);
        v = p < 12 ? narrow(gen) : (p < 14 ? wide(gen) : specials[special(gen)]);
    }
    return values;
}

// What a kernel should give for one input: a value, or NaN for NaN, with an
// absolute and a relative tolerance.
// |got - want| <= absolute + relative * |want| + inputRelative * |x|.
struct Tolerance {
    double absolute = 0.0;
    double relative = 0.0;
    double inputRelative = 0.0;
};

using Reference = std::function<double(double x)>;

// Whether got matches the reference at x. Subnormal inputs may have been read as 0
// and subnormal results written as 0 (the pool's threads flush them), so both
// readings of such an input count, and FLT_MIN is always within tolerance.
inline bool matches(float x, float got, const Reference& reference, Tolerance tol) {
    auto close = [&](double want) {
        if (std::isnan(want)) return std::isnan(got);
        // A reference beyond the float range rounds to infinity.
        if (std::isinf(static_cast<float>(want))) want = static_cast<float>(want);
        if (std::isnan(got)) return false;
        if (std::isinf(want) || std::isinf(got)) return static_cast<double>(got) == want;
        const double diff = std::fabs(static_cast<double>(got) - want);
        const double inputTerm =
            tol.inputRelative > 0 ? tol.inputRelative * std::fabs(static_cast<double>(x)) : 0.0;
        return diff <= tol.absolute + tol.relative * std::fabs(want) + inputTerm + FLT_MIN;
    };
    if (close(reference(x))) return true;
    return std::fpclassify(x) == FP_SUBNORMAL && close(reference(std::copysign(0.0, x)));
}

inline std::string describe(float x, float got, const Reference& reference) {
    std::ostringstream out;
    out.precision(9);
    out << "input " << x << " (0x" << std::hex << floatToBits(x) << std::dec << ") gave " << got
        << " (0x" << std::hex << floatToBits(got) << std::dec << "), reference "
        << reference(x);
    return out.str();
}

// Checks every output against the reference; reports at most a few mismatches.
inline void expectMatches(const std::vector<float>& inputs, const float* outputs,
                          const Reference& reference, Tolerance tol, const std::string& what) {
    int reported = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!matches(inputs[i], outputs[i], reference, tol)) {
            ADD_FAILURE() << what << " [" << core::simd::isaLevelName(activeLevel())
                          << "] element " << i << ": "
                          << describe(inputs[i], outputs[i], reference);
            if (++reported == 5) return;
        }
    }
}

inline std::unique_ptr<util::ThreadPool> makePool(uint32_t threads) {
    auto pool = std::make_unique<util::ThreadPool>(false);
    pool->setThreadNum(threads);
    return pool;
}

// The counts the kernels are run on: every remainder of the 8- and 4-lane loops,
// the edges of whole vectors and of the 8-element step, and longer runs.
// The engine's vector exponential as a plain function: argument clamped to
// [-85, 85], NaN taken as 85.
inline double clampedExp(double u) {
    if (std::isnan(u)) u = 85.0;
    return std::exp(std::min(std::max(u, -85.0), 85.0));
}

inline bool vectorLevel() { return activeLevel() != IsaLevel::NOSIMD; }

inline std::vector<int32_t> testCounts() {
    std::vector<int32_t> counts;
    for (int32_t n = 0; n <= 20; ++n) counts.push_back(n);
    for (int32_t n : {23, 24, 25, 31, 32, 33, 63, 64, 65, 100, 1000, 1027}) counts.push_back(n);
    return counts;
}

// Runs the kernel over random data at every test count, starting one float past an
// aligned address, and checks the results against the reference and that the
// floats around the range keep their values. Then checks that pieces give the same
// bits as one call, and that the block loop on 1 and on 4 threads agrees with the
// reference.
inline void checkKernelAgainstReference(const std::shared_ptr<core::simd::ActivationNormal>& kernel,
                                        const Reference& reference, Tolerance tol, float range,
                                        const std::string& what) {
    ASSERT_TRUE(kernel) << what;
    kernel->prepare();
    constexpr float kGuard = 1234.5f;
    uint32_t seed = 1;
    for (int32_t count : testCounts()) {
        const std::vector<float> inputs = randomInputs(static_cast<size_t>(count), range, seed++);
        std::vector<float> buffer(static_cast<size_t>(count) + 18, kGuard);
        float* data = buffer.data() + 1;
        if (count > 0) std::memcpy(data, inputs.data(), inputs.size() * sizeof(float));
        kernel->apply(data, count);
        expectMatches(inputs, data, reference, tol,
                      what + " count " + std::to_string(count));
        EXPECT_EQ(buffer[0], kGuard) << what << " count " << count;
        for (size_t i = static_cast<size_t>(count) + 1; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], kGuard) << what << " count " << count << " wrote past the end";
        }
    }

    // Pieces of any size give the same bits as one call.
    const std::vector<float> inputs = randomInputs(777, range, 99);
    std::vector<float> whole = inputs;
    kernel->apply(whole.data(), static_cast<int32_t>(whole.size()));
    std::vector<float> pieces = inputs;
    std::mt19937 gen(7);
    std::uniform_int_distribution<int32_t> pieceSize(1, 37);
    for (size_t at = 0; at < pieces.size();) {
        const int32_t n =
            std::min<int32_t>(pieceSize(gen), static_cast<int32_t>(pieces.size() - at));
        kernel->apply(pieces.data() + at, n);
        at += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Subnormal results may differ between calls only by flushing, which both
        // calls here share (same thread).
        ASSERT_EQ(floatToBits(whole[i]), floatToBits(pieces[i]))
            << what << " element " << i << ": " << describe(inputs[i], pieces[i], reference);
    }

    // Through the activation block loop on the pool: 1 and 4 threads.
    const std::vector<float> large = randomInputs(50000, range, 4242);
    for (uint32_t threads : {1u, 4u}) {
        auto pool = makePool(threads);
        std::vector<float> out(large.size(), kGuard);
        core::ActivationBlockLoop loop;
        loop.src = reinterpret_cast<const uint8_t*>(large.data());
        loop.dst = reinterpret_cast<uint8_t*>(out.data());
        loop.activation = kernel;
        loop.run(*pool, static_cast<int64_t>(large.size()));
        expectMatches(large, out.data(), reference, tol,
                      what + " on " + std::to_string(threads) + " threads");
    }
    kernel->finish();
}

inline std::shared_ptr<core::simd::ActivationNormal> asNormal(
    const std::shared_ptr<core::simd::Activation>& kernel) {
    return std::dynamic_pointer_cast<core::simd::ActivationNormal>(kernel);
}

// The kernel's output for each of the inputs (one call).
inline std::vector<float> applyTo(const core::simd::Activation& kernel, std::vector<float> values) {
    const auto& normal = dynamic_cast<const core::simd::ActivationNormal&>(kernel);
    normal.apply(values.data(), static_cast<int32_t>(values.size()));
    return values;
}

// The kernel's output for x, which must be the same whether x sits in a full
// vector block or in the remainder (13 copies: one 8-lane block, then 4 + 1 or a
// masked 5).
inline float applyOne(const core::simd::Activation& kernel, float x) {
    const std::vector<float> out = applyTo(kernel, std::vector<float>(13, x));
    for (float y : out) {
        EXPECT_EQ(floatToBits(y), floatToBits(out[0])) << "input " << x;
    }
    return out[0];
}

// An operation's AVX-512 row, where it runs here: the reference on random data in
// [-range, range] (with wide and special values), then the AVX2 row's bits wherever
// that row runs too, element for element, on every length of the masked tail and
// the two-vector steps (0 to 70 values, from an odd offset, so no load is aligned)
// and on a long run. Skips where the AVX-512 row does not run.
template <typename Op>
void checkAvx512Row(const char* name, const Reference& reference, Tolerance tolerance,
                    float range) {
    const auto& table = Op::kernelTable();
    if (!rowRunsHere(table, IsaLevel::AVX512)) {
        GTEST_SKIP() << name << ": " << notRunHere(IsaLevel::AVX512);
    }
    const auto avx512 = asNormal(tableFactory(table, IsaLevel::AVX512)(1));
    ASSERT_TRUE(avx512) << name;
    checkKernelAgainstReference(avx512, reference, tolerance, range,
                                (std::string(name) + " [AVX512 row]").c_str());
    if (!core::simd::isLevelAdmitted(IsaLevel::AVX2)) return;
    const auto avx2 = asNormal(tableFactory(table, IsaLevel::AVX2)(1));
    ASSERT_TRUE(avx2) << name;
    std::vector<int32_t> counts;
    for (int32_t n = 0; n <= 70; ++n) counts.push_back(n);
    counts.push_back(5003);
    uint32_t seed = 17;
    for (int32_t n : counts) {
        const std::vector<float> inputs = randomInputs(static_cast<size_t>(n) + 2, range, seed++);
        std::vector<float> a = inputs;
        std::vector<float> b = inputs;
        avx512->apply(a.data() + 1, n);
        avx2->apply(b.data() + 1, n);
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(floatToBits(a[i]), floatToBits(b[i]))
                << name << ": " << n << " values, element " << i << ", input " << inputs[i];
        }
    }
}

}  // namespace nodra::test
