// Operands and checks for matrix-product tests: random operands whose stride
// padding holds NaN (a kernel that reads it poisons its result), a C buffer with
// canary words before, after and between the rows, and a double-precision
// reference with an error bound scaled by K.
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

struct GemmCase {
    bool transA;
    bool transB;
    int32_t M;
    int32_t N;
    int32_t K;
    int32_t lda;
    int32_t ldb;
    int32_t ldc;
    float alpha;
    float beta;

    std::string describe() const {
        std::ostringstream out;
        out << (transA ? 'T' : 'N') << (transB ? 'T' : 'N') << " M=" << M << " N=" << N
            << " K=" << K << " lda=" << lda << " ldb=" << ldb << " ldc=" << ldc
            << " alpha=" << alpha << " beta=" << beta;
        return out.str();
    }
};

// A case with dense strides plus the given paddings.
inline GemmCase makeGemmCase(bool transA, bool transB, int32_t M, int32_t N, int32_t K,
                             float alpha = 1.0f, float beta = 0.0f, int32_t padA = 0,
                             int32_t padB = 0, int32_t padC = 0) {
    const int32_t colsA = transA ? M : K;
    const int32_t colsB = transB ? K : N;
    return GemmCase{transA, transB, M, N, K, colsA + padA, colsB + padB, N + padC, alpha, beta};
}

inline uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float bitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

class GemmOperands {
public:
    static constexpr size_t kGuard = 16;
    static constexpr uint32_t kCanary = 0x7fc5a5a5u;  // a quiet NaN

    // Random operands from `seed`, and their reference (tests/support/gemm_reference.cpp:
    // compiled optimised, with the reference, as the largest cases take most of a
    // kernel test's time unoptimised).
    GemmOperands(const GemmCase& c, uint32_t seed);

    const float* A() const { return a_.data(); }
    const float* B() const { return b_.data(); }
    float* C() { return cBuf_.data() + kGuard; }
    const std::vector<float>& cBuffer() const { return cBuf_; }
    void resetC() { cBuf_ = cInit_; }
    const GemmCase& gemmCase() const { return c_; }

    // Every product element within the K-scaled bound of the double reference,
    // every other word of the C buffer unchanged.
    ::testing::AssertionResult check() const;

private:
    // Rows of ld words, the last one at least cols long (ld may be below cols for a
    // single row); at least one word, so that an empty operand has an address.
    static void fill(std::vector<float>& m, int32_t rows, int32_t cols, int32_t ld,
                     std::mt19937& rng);

    size_t idx(int32_t i, int32_t j) const { return static_cast<size_t>(i) * c_.ldc + j; }

    bool isProductWord(size_t w) const {
        if (w < kGuard || w >= kGuard + static_cast<size_t>(c_.M) * c_.ldc) return false;
        const size_t at = w - kGuard;
        return static_cast<int32_t>(at % static_cast<size_t>(c_.ldc)) < c_.N;
    }

    double opA(int32_t i, int32_t k) const {
        return c_.transA ? a_[static_cast<size_t>(k) * c_.lda + i]
                         : a_[static_cast<size_t>(i) * c_.lda + k];
    }
    double opB(int32_t k, int32_t j) const {
        return c_.transB ? b_[static_cast<size_t>(j) * c_.ldb + k]
                         : b_[static_cast<size_t>(k) * c_.ldb + j];
    }

    // The double-precision product and the sum of its terms' magnitudes (the bound).
    void computeReference();

    GemmCase c_;
    std::vector<float> a_;
    std::vector<float> b_;
    std::vector<float> cInit_;
    std::vector<float> cBuf_;
    std::vector<double> ref_;
    std::vector<double> bound_;
};

// Bitwise equality of two C buffers.
inline bool sameBits(const std::vector<float>& x, const std::vector<float>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

}  // namespace nodra::test
