// Shared pieces of the normalization kernel tests: random data, output arrays
// with guard words, and the check against a double-precision reference.
//
// The kernels gather sum and square sum in one pass, so their statistics carry
// rounding errors that grow with the row length and, through cancellation in
// "mean of squares - mean^2", with the offset of the data. The check therefore
// bounds the rounding of every step: from the accumulation error it derives an
// interval for the mean and one for inv = 1 / sqrt(max(var, 0) + epsilon), and a
// result must lie between the extremes of (x - mean) * inv * scale + bias over
// those intervals, widened by a few float32 roundings of the output formula. On
// well-conditioned data the interval is tight (a dropped or doubled element is
// far outside it); on near-constant data it stays finite, so NaN never passes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nodra::test {

constexpr double kFloatUnit = 1.0 / 16777216.0;            // 2^-24
constexpr double kDoubleUnit = 1.0 / 9007199254740992.0;  // 2^-53

// offset + uniform values in [-spread, spread].
inline std::vector<float> randomValues(size_t n, float offset, float spread, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-spread, spread);
    std::vector<float> v(n);
    for (float& x : v) x = offset + (spread > 0 ? dist(gen) : 0.0f);
    return v;
}

// A float array with guard words on both sides; the kernels must not touch them.
// (Not support/guarded_floats.h's GuardedFloats, which ends at a protected page.)
class GuardWordFloats {
public:
    static constexpr uint32_t kGuard = 0x7FC0DEADu;  // a NaN the kernels never produce
    static constexpr size_t kGuardWords = 16;

    explicit GuardWordFloats(size_t n) : words_(n + 2 * kGuardWords, kGuard), size_(n) {}
    float* data() { return reinterpret_cast<float*>(words_.data() + kGuardWords); }
    const float* data() const {
        return reinterpret_cast<const float*>(words_.data() + kGuardWords);
    }
    size_t size() const { return size_; }
    float operator[](size_t i) const { return data()[i]; }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuardWords; ++i) {
            if (words_[i] != kGuard || words_[kGuardWords + size_ + i] != kGuard) return false;
        }
        return true;
    }
    // True when no element was written (every payload word still the guard).
    bool untouched() const {
        return std::all_of(words_.begin(), words_.end(), [](uint32_t w) { return w == kGuard; });
    }
    std::vector<uint32_t> bits() const {
        return {words_.begin() + kGuardWords, words_.begin() + kGuardWords + size_};
    }

private:
    std::vector<uint32_t> words_;
    size_t size_;
};

// Relative accumulation error of a sum of n terms of one sign: float32 lanes, each
// summing about n / lanes terms in order (lanes >= 1), or double accumulators
// (lanes 0) whose terms may be float32 products.
inline double accumulationError(uint64_t n, int lanes) {
    if (lanes == 0) return static_cast<double>(n + 8) * kDoubleUnit + kFloatUnit;
    const uint64_t chain = (n + static_cast<uint64_t>(lanes) - 1) / static_cast<uint64_t>(lanes);
    return static_cast<double>(chain + 8) * kFloatUnit;
}

// What a result may be for the n values at x (consecutive), epsilon as the kernel
// holds it, and the accumulation error gamma.
struct NormBound {
    double mean = 0, meanLo = 0, meanHi = 0;
    double inv = 0, invLo = 0, invHi = 0;
    double meanAbs = 0;

    NormBound(const float* x, uint64_t n, float epsilon, double gamma) {
        double sum = 0, squares = 0, absSum = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const double v = x[i];
            sum += v;
            squares += v * v;
            absSum += std::fabs(v);
        }
        const double count = static_cast<double>(n);
        const double eps = epsilon;
        mean = sum / count;
        meanAbs = absSum / count;
        const double m2 = squares / count;
        // Population variance, computed in two passes for accuracy.
        double dev = 0;
        for (uint64_t i = 0; i < n; ++i) dev += (x[i] - mean) * (x[i] - mean);
        const double var = dev / count;
        inv = 1.0 / std::sqrt(var + eps);

        const double u = kFloatUnit;
        const double dMean = (gamma + 3 * u) * meanAbs;
        const double dVar =
            (gamma + 8 * u) * m2 + 2 * meanAbs * dMean + dMean * dMean + 2 * u * eps;
        meanLo = mean - dMean;
        meanHi = mean + dMean;
        invLo = (1 - 4 * u) / std::sqrt(var + dVar + eps);
        invHi = (1 + 4 * u) / std::sqrt(std::max(var - dVar, 0.0) + eps);
    }

    // Whether got may be the kernel's (x - mean) * inv * s + b.
    bool admits(float got, double x, double s, double b) const {
        if (!std::isfinite(got)) return false;
        double lo = INFINITY, hi = -INFINITY;
        for (double m : {meanLo, meanHi}) {
            for (double r : {invLo, invHi}) {
                const double v = (x - m) * r * s + b;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        const double as = std::fabs(s);
        const double slack =
            8 * kFloatUnit *
                (std::fabs(x) * as * invHi + meanAbs * as * invHi + std::fabs(b) +
                 std::max(std::fabs(lo), std::fabs(hi))) +
            FLT_MIN;
        return got >= lo - slack && got <= hi + slack;
    }

    std::string describe(float got, double x, double s, double b) const {
        std::ostringstream out;
        out.precision(10);
        out << "x " << x << " scale " << s << " bias " << b << " gave " << got << ", reference "
            << (x - mean) * inv * s + b << " (mean " << mean << " in [" << meanLo << ", "
            << meanHi << "], inv " << inv << " in [" << invLo << ", " << invHi << "])";
        return out.str();
    }
};

}  // namespace nodra::test
