// Inputs and references shared by the kernel tests of the host launchers
// (cuda_kernels_test.cpp and the group tests) and of the device
// (cuda_device_kernels_test.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include "dnn/cuda/kernels/channel.h"

namespace nodra::test::cuda_kernel_cases {

template <typename To, typename From>
inline To bits(From value) {
    static_assert(sizeof(To) == sizeof(From));
    To out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// Float patterns a copy must keep: NaNs with payloads (quiet and signalling),
// signed zeros, denormals, infinities, ordinary values.
inline const uint32_t kFloatPatterns[] = {
    0x7fc00000, 0x7fa00001, 0xffc12345, 0x7f800001, 0xff800fff, 0x80000000, 0x00000000,
    0x00000001, 0x807fffff, 0x00400000, 0x7f800000, 0xff800000, 0x3f800000, 0xc2f6e979};
inline const uint16_t kHalfPatterns[] = {0x7e00, 0x7e01, 0x7c01, 0xfd55, 0x8000, 0x0000,
                                         0x0001, 0x83ff, 0x7c00, 0xfc00, 0x3c00, 0x7bff};

// The value of a binary16 pattern, computed in double.
inline double halfValue(uint16_t h) {
    const int sign = h >> 15, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    const double magnitude = exponent == 0    ? std::ldexp(mantissa, -24)
                             : exponent == 31 ? (mantissa == 0 ? INFINITY : NAN)
                                              : std::ldexp(1024 + mantissa, exponent - 25);
    return sign ? -magnitude : magnitude;
}

// Extents (innermost first) of the transpose cases of each rank 1 to 4: sides that
// are not multiples of the 16-element tile, a 40 x 40 plane (9 tiles), axes of 1.
inline const std::array<uint32_t, 4> kTransposeExtents[] = {
    {37, 1, 1, 1}, {40, 40, 1, 1}, {17, 5, 33, 1}, {19, 3, 18, 2}, {1, 7, 1, 5}};

// Every permutation of the first `rank` axes (the others stay in place).
inline std::vector<std::array<uint32_t, 4>> permutationsOfRank(uint32_t rank) {
    std::array<uint32_t, 4> perm = {0, 1, 2, 3};
    std::vector<std::array<uint32_t, 4>> all;
    do {
        all.push_back(perm);
    } while (std::next_permutation(perm.begin(), perm.begin() + rank));
    return all;
}

// The rank of a case: its last axis of more than one element, plus 1.
inline uint32_t rankOf(const std::array<uint32_t, 4>& extents) {
    uint32_t rank = 1;
    for (uint32_t k = 0; k < 4; ++k)
        if (extents[k] > 1) rank = k + 1;
    return rank;
}

// `input` of `extents` transposed: output axis k runs along input axis perm[k].
template <typename Bits>
std::vector<Bits> referenceTranspose(const std::vector<Bits>& input,
                                     const std::array<uint32_t, 4>& extents,
                                     const std::array<uint32_t, 4>& perm) {
    std::array<uint64_t, 4> inStride = {1, extents[0], uint64_t{extents[0]} * extents[1],
                                        uint64_t{extents[0]} * extents[1] * extents[2]};
    std::array<uint32_t, 4> out{};
    for (int k = 0; k < 4; ++k) out[k] = extents[perm[k]];
    std::vector<Bits> output;
    output.reserve(input.size());
    for (uint32_t c3 = 0; c3 < out[3]; ++c3)
        for (uint32_t c2 = 0; c2 < out[2]; ++c2)
            for (uint32_t c1 = 0; c1 < out[1]; ++c1)
                for (uint32_t c0 = 0; c0 < out[0]; ++c0)
                    output.push_back(input[c0 * inStride[perm[0]] + c1 * inStride[perm[1]] +
                                           c2 * inStride[perm[2]] + c3 * inStride[perm[3]]]);
    return output;
}

// Random bit patterns (NaNs and denormals included: a transpose moves bits).
template <typename Bits>
std::vector<Bits> randomBits(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Bits> values(count);
    for (Bits& v : values) v = static_cast<Bits>(random());
    return values;
}

// Conversions and the unit in the last place of each element type.
inline double toDouble(float v) { return v; }
inline double toDouble(__half v) { return __half2float(v); }
template <typename E>
E fromDouble(double v);
template <>
inline float fromDouble<float>(double v) {
    return static_cast<float>(v);
}
template <>
inline __half fromDouble<__half>(double v) {
    return __float2half(static_cast<float>(v));
}
template <typename E>
double ulpAt(double v) {
    const int mantissa = sizeof(E) == 4 ? 23 : 10, minExponent = sizeof(E) == 4 ? -126 : -14;
    int exponent = 0;
    std::frexp(v, &exponent);
    return std::ldexp(1.0, std::max(exponent - 1, minExponent) - mantissa);
}

// Random elements of [-limit, limit], a tenth of them within [-0.01, 0.01], exact in E.
template <typename E>
std::vector<E> randomElements(size_t count, double limit, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> wide(-limit, limit), small(-0.01, 0.01);
    std::vector<E> values(count);
    for (size_t i = 0; i < count; ++i)
        values[i] = fromDouble<E>(i % 10 == 0 ? small(random) : wide(random));
    return values;
}

// Random multiples of 1/8 in [-limit, limit] (exact in half, and so are sums and
// products of a few of them).
inline std::vector<float> randomEighths(size_t count, uint32_t seed, int limit) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> eighths(-8 * limit, 8 * limit);
    std::vector<float> v(count);
    for (float& x : v) x = float(eighths(random)) / 8;
    return v;
}

// Whether a kernel's result is the expected special value: any NaN for a NaN, else
// the value with its sign (so -0 is not +0).
inline ::testing::AssertionResult sameSpecial(double got, double want) {
    if (std::isnan(want) ? std::isnan(got) : got == want && std::signbit(got) == std::signbit(want))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << ", want " << want;
}

// Four extents, innermost first: their element count, the coordinates of element i
// (in C, signed where a test shifts them) and the offset of coordinates.
using Extents4 = std::array<uint32_t, 4>;
inline uint64_t elementsOf(const Extents4& d) { return uint64_t(d[0]) * d[1] * d[2] * d[3]; }
template <typename C = uint32_t>
std::array<C, 4> coordinatesOf(uint64_t i, const Extents4& d) {
    std::array<C, 4> c{};
    for (size_t a = 0; a < 4; ++a) {
        c[a] = C(i % d[a]);
        i /= d[a];
    }
    return c;
}
template <typename C>
uint64_t offsetOf(const std::array<C, 4>& c, const Extents4& d) {
    return ((uint64_t(c[3]) * d[2] + uint64_t(c[2])) * d[1] + uint64_t(c[1])) * d[0] +
           uint64_t(c[0]);
}

// The bits of the element a kernel test puts past an output: a launch that writes
// beyond its count changes them.
constexpr uint32_t kGuard = 0x5a5a5a5a;

// Runs launch(output) on room for want.size() elements of E and a guard element past
// them: the launch succeeds, the guard stays and the output's bits are `want`.
template <typename E, typename Bits, typename Launch>
void expectGuardedOutput(const std::vector<Bits>& want, Launch launch) {
    static_assert(sizeof(E) == sizeof(Bits));
    std::vector<Bits> got(want.size() + 1, Bits(kGuard));
    ASSERT_EQ(launch(reinterpret_cast<E*>(got.data())), cudaSuccess);
    EXPECT_EQ(got.back(), Bits(kGuard)) << "written past the output";
    got.pop_back();
    EXPECT_EQ(got, want);
}

// ---- the channel family (kernels/channel.h)
// Concat of extents 2 and 4 (inner run 5, 3 outer blocks) and its Split back, the
// three-way Split, Scale with and without bias and in place, and the inner product
// (K 37 and 0), on random data against a double reference. `io` moves the data:
// io.put(values) gives storage the launchers use holding `values`, io.get(storage,
// count) reads it back (host vectors, or device memory).
template <typename E, typename Io>
void checkChannelKernels(Io& io, double tolerance) {
    namespace k = dnn::cuda::kernels;
    const auto random = [](size_t count, uint32_t seed) {
        return randomElements<E>(count, 2.0, seed);
    };
    const uint32_t outer = 3, s = 5, e0 = 2, e1 = 4, block = (e0 + e1) * s;
    const uint32_t total = outer * block;
    const std::vector<E> a = random(outer * e0 * s, 1), b = random(outer * e1 * s, 2);
    E* joined = io.put(std::vector<E>(total));
    ASSERT_EQ(k::launchConcatForward(a.size(), io.put(a), s, e0 * s, block, 0, joined),
              cudaSuccess);
    ASSERT_EQ(k::launchConcatForward(b.size(), io.put(b), s, e1 * s, block, e0, joined),
              cudaSuccess);
    const std::vector<E> j = io.get(joined, total);
    for (uint32_t o = 0; o < outer; ++o)
        for (uint32_t p = 0; p < e0 + e1; ++p)
            for (uint32_t i = 0; i < s; ++i) {
                const E want = p < e0 ? a[(o * e0 + p) * s + i] : b[(o * e1 + p - e0) * s + i];
                ASSERT_EQ(toDouble(j[o * block + p * s + i]), toDouble(want));
            }
    E* back0 = io.put(std::vector<E>(a.size()));
    E* back1 = io.put(std::vector<E>(b.size()));
    ASSERT_EQ(k::launchOnnxSplitForward(a.size(), joined, back0, 0, block, e0 * s), cudaSuccess);
    ASSERT_EQ(k::launchOnnxSplitForward(b.size(), joined, back1, e0 * s, block, e1 * s),
              cudaSuccess);
    const std::vector<E> ga = io.get(back0, a.size()), gb = io.get(back1, b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(toDouble(ga[i]), toDouble(a[i])) << i;
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(toDouble(gb[i]), toDouble(b[i])) << i;
    // Three equal parts of 2 positions out of 6.
    const size_t third = outer * 2 * s;
    E* parts[3] = {io.put(std::vector<E>(third)), io.put(std::vector<E>(third)),
                   io.put(std::vector<E>(third))};
    ASSERT_EQ(k::launchOnnxSplitN3Forward(total, joined, parts[0], parts[1], parts[2], block, 2, s),
              cudaSuccess);
    for (uint32_t part = 0; part < 3; ++part) {
        const std::vector<E> got = io.get(parts[part], third);
        for (uint32_t o = 0; o < outer; ++o)
            for (uint32_t p = 0; p < 2; ++p)
                for (uint32_t i = 0; i < s; ++i)
                    ASSERT_EQ(toDouble(got[(o * 2 + p) * s + i]),
                              toDouble(j[o * block + (part * 2 + p) * s + i]));
    }
    // Scale of 4 channels of inner run 5 over 2 outer blocks.
    const uint32_t channels = 4, inner = 5, n = 2 * channels * inner;
    const std::vector<E> x = random(n, 3), f = random(channels, 4), c = random(channels, 5);
    E* xd = io.put(x);
    const E* fd = io.put(f);
    const E* cd = io.put(c);
    for (const bool bias : {false, true})
        for (const bool inPlace : {false, true}) {
            E* source = inPlace ? io.put(x) : xd;
            E* y = inPlace ? source : io.put(std::vector<E>(n));
            ASSERT_EQ(k::launchScaleForward(n, source, fd, bias ? cd : nullptr, channels, inner, y),
                      cudaSuccess);
            const std::vector<E> got = io.get(y, n);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t ch = i / inner % channels;
                const double want = toDouble(x[i]) * toDouble(f[ch]) + (bias ? toDouble(c[ch]) : 0);
                ASSERT_NEAR(toDouble(got[i]), want, tolerance * (1 + std::fabs(want))) << i;
            }
        }
    // The inner product of M 3 rows and N 4 features.
    for (const uint32_t kk : {37u, 0u}) {
        const uint32_t m = 3, nf = 4;
        const std::vector<E> in = random(m * kk, 6), w = random(nf * kk, 7), bb = random(nf, 8);
        const E* ind = io.put(in);
        const E* wd = io.put(w);
        const E* bd = io.put(bb);
        for (const bool bias : {false, true}) {
            E* out = io.put(std::vector<E>(m * nf));
            ASSERT_EQ(k::launchInnerProductForward(nf, m, kk, ind, wd, bias ? bd : nullptr, out),
                      cudaSuccess);
            const std::vector<E> got = io.get(out, m * nf);
            for (uint32_t r = 0; r < m; ++r)
                for (uint32_t col = 0; col < nf; ++col) {
                    double want = bias ? toDouble(bb[col]) : 0, size = std::fabs(want);
                    for (uint32_t l = 0; l < kk; ++l) {
                        const double p = toDouble(in[r * kk + l]) * toDouble(w[col * kk + l]);
                        want += p;
                        size += std::fabs(p);
                    }
                    ASSERT_NEAR(toDouble(got[r * nf + col]), want, tolerance * (1 + size))
                        << kk << " " << r << " " << col;
                }
        }
    }
}

}  // namespace nodra::test::cuda_kernel_cases
