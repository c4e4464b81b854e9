// nodra:isa-test
// nodra:any-level FftTables FftPlans FftDirect FftReference
// The FFT: the tables against their listed values, the choice of implementation and
// the plans, and every transform against a double-precision DFT on random data, at
// every instruction-set level, each level bit for bit equal to the portable level.
#include "audio/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/fft_bluestein.h"
#include "audio/fft_cooley_tukey.h"
#include "audio/fft_direct.h"
#include "audio/fft_kernels.h"
#include "audio/fft_radix2.h"
#include "audio/fft_tables.h"
#include "support/dft_reference.h"
#include "support/kernel_table.h"

namespace nodra::test {
namespace fft_test {
namespace {

using audio::tovani::FFT;
using audio::tovani::fftKind;
using audio::tovani::isPrime;
using core::simd::IsaLevel;
using namespace audio::tovani::fft;

using Values = std::vector<Complex>;

// Bit patterns, so that signed zeros count.
bool sameBits(const Complex* a, const Complex* b, size_t n) {
    // The test for 0 comes first because empty vectors may hand over null pointers, which memcmp
    // must not receive even for a length of 0. Comparing bytes also makes two NaNs with the same
    // pattern equal, unlike the == operator.
    return n == 0 || std::memcmp(a, b, n * sizeof(Complex)) == 0;
}
// Takes its arguments by value, so temporaries and table entries can be passed and still have an
// address to compare.
bool sameBits(Complex a, Complex b) { return sameBits(&a, &b, 1); }

std::string show(Complex c) {
    char text[80];
    // Nine significant digits are enough to tell any two different floats apart, so a mismatch in
    // the last bit shows up in the message.
    std::snprintf(text, sizeof text, "(%.9g, %.9g)", c.real(), c.imag());
    return text;
}

// The kernels without vector instructions. They serve the tests that do not depend on a level, and
// they produce the expected bits for the tests that do.
const FftKernels& portable() { return *fft_nosimd::kernels(); }

// ---------------------------------------------------------------------------
// Tables

struct TableCase {
    // May be larger than the number of entries listed: the case of period 8 gives three of its
    // eight entries.
    uint64_t period;
    std::vector<Complex> entries;  // the leading entries, bit for bit
};

TEST(FftTables, TwiddlesEqualTheirListedValues) {
    // The sine is wrapped in a Complex because sameBits() takes nothing else; this pins the result
    // to positive zero.
    EXPECT_TRUE(sameBits(Complex(seriesSine(0.0), 0.0f), Complex(0.0f, 0.0f)));
    // The argument is pi / 2. The tolerance admits one float step above 1, about 1.19e-7, or two
    // of the smaller steps below it.
    EXPECT_NEAR(seriesSine(1.5707963267948966), 1.0f, 1.2e-7f);
    // Entry k stands for exp(-2 pi i k / period), so entry 1 of period 4 is (0, -1). The listed
    // floats include the rounding of the builder: at period 3 the two real parts are -0.50000006
    // and -0.4999999 although both are -0.5 in exact arithmetic. A more accurate sine or cosine
    // would therefore fail here, and would also change the bits of the transforms that use the
    // tables.
    const std::vector<TableCase> cases = {
        {1, {{1.0f, 0.0f}}},
        {2, {{1.0f, 0.0f}, {-1.0f, 0.0f}}},
        {3, {{1.0f, 0.0f}, {-0.50000006f, -0.8660254f}, {-0.4999999f, 0.86602545f}}},
        {4, {{1.0f, 0.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}}},
        {5,
         {{1.0f, 0.0f},
          {0.30901697f, -0.95105654f},
          {-0.80901706f, -0.5877852f},
          {-0.80901694f, 0.58778536f},
          {0.30901712f, 0.9510565f}}},
        {8, {{1.0f, 0.0f}, {0.70710677f, -0.70710677f}, {0.0f, -1.0f}}},
    };
    for (const TableCase& c : cases) {
        const Table table = makeTwiddles(c.period);
        // Fatal, since the loops below index the table by the listed entries.
        ASSERT_EQ(table.size(), c.period);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_TRUE(sameBits(table[i], c.entries[i]))
                << "period " << c.period << " entry " << i << ": " << show(table[i]);
        }
        const Table inverse = makeInverseTwiddles(c.period);
        for (size_t i = 0; i < table.size(); ++i) {
            // The negation flips the sign bit of a zero too, so entry 0 of an inverse table is (1,
            // -0) and not (1, 0).
            EXPECT_TRUE(sameBits(inverse[i], Complex(table[i].real(), -table[i].imag())))
                << "period " << c.period << " inverse entry " << i;
        }
    }
    // Entry 6 of 8 is three quarters of the way round, exp(-3 pi i / 2) = i, and lies beyond the
    // entries listed above.
    EXPECT_TRUE(sameBits(makeTwiddles(8)[6], Complex(0.0f, 1.0f)));
    // Conjugates of zero imaginary parts are negative zeros.
    EXPECT_TRUE(sameBits(makeInverseTwiddles(2)[1], Complex(-1.0f, -0.0f)));
    // Each entry is the conjugate scaled by 1/4: entry 1 goes from (0, -1) to (0, 1) and then to
    // (0, 0.25). The real zeros stay positive, while the imaginary zeros become negative through
    // the conjugation.
    const Table normalized = makeNormalizedInverseTwiddles(4);
    const Values expected = {{0.25f, -0.0f}, {0.0f, 0.25f}, {-0.25f, -0.0f}, {0.0f, -0.25f}};
    EXPECT_TRUE(sameBits(normalized.data(), expected.data(), 4));
    // A half table has period / 2 entries, rounded down: none for period 1, one for period 2, and
    // for period 16 the first eight entries of the full table.
    EXPECT_TRUE(makeHalfTwiddles(1).empty());
    EXPECT_TRUE(makeInverseHalfTwiddles(1).empty());
    ASSERT_EQ(makeHalfTwiddles(2).size(), 1u);
    EXPECT_TRUE(sameBits(makeHalfTwiddles(2)[0], Complex(1.0f, 0.0f)));
    EXPECT_TRUE(sameBits(makeHalfTwiddles(16).data(), makeTwiddles(16).data(), 8));
}

TEST(FftTables, ChirpsTakeTheirIndexModuloTwiceTheLength) {
    const Table chirp = makeChirp(7);
    ASSERT_EQ(chirp.size(), 7u);
    // Entry n uses the index n * n modulo 14: n = 3 gives 9, and n = 5 gives 25 - 14 = 11.
    EXPECT_TRUE(sameBits(chirp[3], twiddleEntry(9, 14)));
    EXPECT_TRUE(sameBits(chirp[5], twiddleEntry(11, 14)));
    const Table inverse = makeInverseChirp(7);
    for (size_t n = 0; n < 7; ++n) {
        EXPECT_TRUE(sameBits(inverse[n], Complex(chirp[n].real(), -chirp[n].imag())));
    }
    // Checks that the entries stay on the unit circle for primes, powers of two and other lengths.
    // It looks at the magnitude only; the phases are covered by the two entries above and by the
    // transforms further down.
    for (uint64_t N : {1u, 2u, 3u, 17u, 64u, 999u, 1009u, 2048u, 4099u, 5000u}) {
        const Table c = makeChirp(N);
        for (size_t n = 0; n < N; ++n) {
            ASSERT_NEAR(std::abs(std::complex<double>(c[n])), 1.0, 1e-6) << "N " << N << " n " << n;
        }
    }
}

TEST(FftTables, BuiltInCoefficientsEqualTheBuiltTables) {
    // Lengths 1 to 5 have coefficients built into the code. They must agree with the table builder
    // to the bit, or the same length would give different results depending on which source a
    // transform uses.
    for (uint64_t L = 1; L <= 5; ++L) {
        EXPECT_TRUE(
            sameBits(hardCoefficients(L, CoefficientSet::Forward), makeTwiddles(L).data(), L))
            << "forward " << L;
        EXPECT_TRUE(sameBits(hardCoefficients(L, CoefficientSet::Inverse),
                             makeInverseTwiddles(L).data(), L))
            << "inverse " << L;
        // The normalised set is the conjugate table divided by L; the table builder
        // multiplies by the reciprocal instead, which differs in the last bit at L = 5.
        Table divided = makeInverseTwiddles(L);
        for (Complex& c : divided) {
            c = Complex(c.real() / static_cast<float>(L), c.imag() / static_cast<float>(L));
        }
        EXPECT_TRUE(
            sameBits(hardCoefficients(L, CoefficientSet::NormalizedInverse), divided.data(), L))
            << "normalized inverse " << L;
        // For these lengths dividing by L and multiplying by the rounded reciprocal give the same
        // floats, so the built table has to match as well.
        if (L < 5) {
            EXPECT_TRUE(sameBits(divided.data(), makeNormalizedInverseTwiddles(L).data(), L)) << L;
        }
    }
    // Lengths outside 1 to 5 return a null pointer, which a caller has to rule out before reading
    // coefficients.
    EXPECT_EQ(hardCoefficients(0, CoefficientSet::Forward), nullptr);
    EXPECT_EQ(hardCoefficients(6, CoefficientSet::Forward), nullptr);
}

// Sizes that overflow 64 bits, or exceed one allocation, raise the allocation error.
TEST(FftTables, OversizedBuffersRaiseTheAllocationError) {
    // The product is 2^70. With the limit at UINT64_MAX, only the detection of the overflow itself
    // can raise the error.
    EXPECT_THROW(checkedProduct(uint64_t{1} << 40, uint64_t{1} << 30, UINT64_MAX), std::bad_alloc);
    // The limit is inclusive: 100 is refused against 99 and accepted against 100 on the next line.
    EXPECT_THROW(checkedProduct(10, 10, 99), std::bad_alloc);
    EXPECT_EQ(checkedProduct(10, 10, 100), 100u);
    // The count fits 64 bits, but the size in bytes, with 8 bytes to an element, does not.
    EXPECT_THROW(makeBuffer<Complex>(UINT64_MAX / 4), std::bad_alloc);
    // The length is 2^63, so twice the length, the modulus of the chirp index, would wrap to 0.
    EXPECT_THROW(makeChirp(UINT64_MAX / 2 + 1), std::bad_alloc);
}

// ---------------------------------------------------------------------------
// Choice of implementation and plans

template <typename T>
bool holds(FFT& fft) {
    // The pointer form of dynamic_cast gives null on a mismatch instead of throwing. It also
    // accepts derived classes, and CooleyTukeyIFFTImpl derives from CooleyTukeyFFTImpl, so asking
    // for a forward class does not by itself prove the direction.
    return dynamic_cast<T*>(&fft.impl()) != nullptr;
}

TEST(FftPlans, EveryLengthGetsItsKind) {
    // Index = length 0 to 20.
    const int32_t kinds[] = {3, 3, 3, 3, 3, 3, 1, 2, 0, 1, 1, 2, 1, 2, 1, 1, 0, 2, 1, 2, 1};
    // The order of the checks shows in the small lengths: 2 and 4 are powers of two and 3 and 5
    // are primes, yet all of them get kind 3, as do 0 and 1. From 6 on, a power of two gets 0, a
    // prime gets 2 and any other length gets 1.
    for (uint32_t n = 0; n <= 20; ++n) EXPECT_EQ(fftKind(n), kinds[n]) << "length " << n;
    EXPECT_EQ(fftKind(65536), 0);
    EXPECT_EQ(fftKind(4099), 2);
    EXPECT_EQ(fftKind(400), 1);
    // Kind 3 in both directions: the forward object holds the plain class and the inverse object
    // its inverse counterpart.
    for (uint32_t n : {2u, 4u}) {
        FFT forward(n, true, portable());
        FFT inverse(n, false, portable());
        EXPECT_TRUE(holds<DFTHARDImpl>(forward)) << n;
        EXPECT_TRUE(holds<IDFTHARDImpl>(inverse)) << n;
    }
    FFT eight(8, true, portable());
    EXPECT_TRUE(holds<FFT2Impl>(eight));
    FFT eightInverse(8, false, portable());
    EXPECT_TRUE(holds<IFFT2Impl>(eightInverse));
    FFT seven(7, false, portable());
    EXPECT_TRUE(holds<BluesteinIFFTImpl>(seven));
    FFT twelve(12, false, portable());
    EXPECT_TRUE(holds<CooleyTukeyIFFTImpl>(twelve));
    // Indexed by the number itself, so 0 and 1 are covered as non-primes.
    const bool primes[] = {false, false, true, true, false};
    for (uint32_t n = 0; n <= 4; ++n) EXPECT_EQ(isPrime(n), primes[n]) << n;
    EXPECT_TRUE(isPrime(4099));
    EXPECT_TRUE(isPrime(4294967291u));  // the largest 32-bit prime
    // This is 2^32 - 1, divisible by 3. So close to the top of the range, a trial divisor from
    // 65536 on has a square that no longer fits 32 bits, which makes these two values a test of
    // the loop bound as well.
    EXPECT_FALSE(isPrime(4294967295u));
    EXPECT_FALSE(isPrime(65536));
}

// The shape of one stage: blocks of length m are joined f at a time into blocks of length M = m *
// f.
struct StageShape {
    uint32_t m, f, M;
};

struct PlanCase {
    uint32_t N;
    std::vector<StageShape> stages;
    std::vector<uint32_t> permutation;  // empty: not listed
};

TEST(FftPlans, StagesAndPermutations) {
    // A plan starts from blocks as long as the largest prime factor and then applies the remaining
    // factors from large to small: 30 starts at 5, goes to 15 by radix 3 and to 30 by radix 2. The
    // M of one stage is the m of the next, and the last M is N. A permutation lists which input
    // goes to each position: for 12, the base blocks of 3 take inputs 4 apart, beginning at 0, 2,
    // 1 and 3.
    const std::vector<PlanCase> cases = {
        {6, {{3, 2, 6}}, {0, 2, 4, 1, 3, 5}},
        {9, {{3, 3, 9}}, {0, 3, 6, 1, 4, 7, 2, 5, 8}},
        {12, {{3, 2, 6}, {6, 2, 12}}, {0, 4, 8, 2, 6, 10, 1, 5, 9, 3, 7, 11}},
        {18, {{3, 3, 9}, {9, 2, 18}}, {}},
        {30, {{5, 3, 15}, {15, 2, 30}}, {}},
        {400, {{5, 5, 25}, {25, 2, 50}, {50, 2, 100}, {100, 2, 200}, {200, 2, 400}}, {}},
    };
    for (const PlanCase& c : cases) {
        // Both directions share the same stages and differ only in their twiddles, which are
        // checked at the end of this test.
        for (bool inverse : {false, true}) {
            const std::vector<CooleyTukeyStage> plan =
                inverse ? makeInverseCooleyTukeyPlan(c.N) : makeCooleyTukeyPlan(c.N);
            ASSERT_EQ(plan.size(), c.stages.size()) << c.N;
            for (size_t s = 0; s < plan.size(); ++s) {
                const CooleyTukeyStage& st = plan[s];
                EXPECT_EQ(st.m, c.stages[s].m) << c.N << " stage " << s;
                EXPECT_EQ(st.radix, c.stages[s].f) << c.N << " stage " << s;
                EXPECT_EQ(st.M, c.stages[s].M) << c.N << " stage " << s;
                // Entering and leaving are block counts: the first stage of 12 takes in 12 / 3 = 4
                // blocks and leaves 12 / 6 = 2.
                EXPECT_EQ(st.entering, c.N / st.m);
                EXPECT_EQ(st.leaving, c.N / st.M);
                // Radix 2 keeps half a table, since the second half is the first with its sign
                // changed. The other radices keep all M entries: for 400 the stage to 25 has 25
                // entries, and so has the radix-2 stage to 50.
                EXPECT_EQ(st.twiddles.size(), st.radix == 2 ? st.M / 2 : st.M);
            }
        }
        if (!c.permutation.empty()) {
            EXPECT_EQ(makeCooleyTukeyPermutation(c.N, makeCooleyTukeyPlan(c.N)), c.permutation)
                << c.N;
        }
    }
    // The inverse plan's last table carries 1/N, the others are conjugates only.
    const std::vector<CooleyTukeyStage> forward = makeCooleyTukeyPlan(30);
    const std::vector<CooleyTukeyStage> inverse = makeInverseCooleyTukeyPlan(30);
    // The expected factor is the rounded reciprocal, to be multiplied in; dividing by 30 instead
    // could change the last bit and fail the comparison below.
    const float s = 1.0f / 30.0f;
    for (size_t i = 0; i < forward[0].twiddles.size(); ++i) {
        const Complex w = forward[0].twiddles[i];
        EXPECT_TRUE(sameBits(inverse[0].twiddles[i], Complex(w.real(), -w.imag())));
    }
    for (size_t i = 0; i < forward[1].twiddles.size(); ++i) {
        const Complex w = forward[1].twiddles[i];
        EXPECT_TRUE(sameBits(inverse[1].twiddles[i], Complex(w.real() * s, -w.imag() * s)));
    }
    // Zero has to give an empty list, although 0 is divisible by each candidate factor.
    EXPECT_EQ(primeFactors(0), std::vector<uint32_t>{});
    // Factors come in ascending order and are repeated by multiplicity, so the last one is the
    // largest, here 5.
    EXPECT_EQ(primeFactors(360), (std::vector<uint32_t>{2, 2, 2, 3, 3, 5}));
    EXPECT_EQ(primeFactors(4294967291u), std::vector<uint32_t>{4294967291u});
}

TEST(FftPlans, BaseTransformsByLargestPrimeFactor) {
    // The largest prime factor p of N selects the base transform: 3 and 5 have built-in
    // coefficients, 7 and 31 use the direct sum, and 37 goes to Bluestein.
    struct BaseCase {
        uint32_t N, p;
        const char* kind;  // "hard", "direct" or "bluestein"
    };
    for (const BaseCase& c :
         {BaseCase{6, 3, "hard"}, BaseCase{30, 5, "hard"}, BaseCase{14, 7, "direct"},
          BaseCase{62, 31, "direct"}, BaseCase{74, 37, "bluestein"}}) {
        CooleyTukeyFFTImpl forward(c.N, portable());
        CooleyTukeyIFFTImpl inverse(c.N, portable());
        // The cast gives both list elements the same pointer type, without which the braced list
        // has no common type to deduce. The inverse goes through the same checks as the forward
        // object because it inherits the accessors.
        for (const CooleyTukeyFFTImpl* impl :
             {&forward, static_cast<CooleyTukeyFFTImpl*>(&inverse)}) {
            EXPECT_EQ(impl->baseLength(), c.p) << c.N;
            const std::string kind = c.kind;
            if (kind == "bluestein") {
                ASSERT_NE(impl->bluesteinBase(), nullptr) << c.N;
                // Just one of the two bases is set, so code that uses them has to test which one
                // it has.
                EXPECT_EQ(impl->base(), nullptr);
                EXPECT_EQ(impl->bluesteinBase()->count(), c.p);
                // Padding for 37 needs at least 2 * 37 - 1 = 73 elements, and the next power of
                // two is 128. The count is 37, a single block, unlike the other bases, whose count
                // covers all N values.
                EXPECT_EQ(impl->bluesteinBase()->paddedLength(), 128u);
            } else {
                ASSERT_NE(impl->base(), nullptr) << c.N;
                // For N = 6 and p = 3 the base object is made for 6 values, that is, two blocks of
                // 3 in one call.
                EXPECT_EQ(impl->base()->count(), c.N) << "the base runs all blocks at once";
                if (kind == "hard") {
                    // This holds for the inverse object too, because its base class derives from
                    // the forward one. The checks after the loop then ask for the inverse class
                    // itself.
                    EXPECT_NE(dynamic_cast<DFTHARDImpl*>(impl->base().get()), nullptr) << c.N;
                } else {
                    auto* direct = dynamic_cast<DFTImpl*>(impl->base().get());
                    ASSERT_NE(direct, nullptr) << c.N;
                    EXPECT_EQ(direct->length(), c.p);
                }
            }
        }
        // The inverse bases are the unnormalised inverse classes.
        if (inverse.bluesteinBase()) {
            EXPECT_NE(dynamic_cast<BluesteinIFFTImpl*>(inverse.bluesteinBase().get()), nullptr);
        } else if (std::string(c.kind) == "hard") {
            EXPECT_NE(dynamic_cast<IDFTHARDImpl*>(inverse.base().get()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<IDFTImpl*>(inverse.base().get()), nullptr);
        }
    }
    // The expected lengths are the smallest powers of two not below 2N - 1: 1 stays 1, 7 needs 13
    // and gets 16, and 4099 needs 8197, just past 8192, and gets 16384.
    for (auto [N, M] : {std::pair<uint64_t, uint64_t>{1, 1}, {7, 16}, {37, 128}, {4099, 16384}}) {
        EXPECT_EQ(bluesteinLength(N), M) << N;
    }
}

// ---------------------------------------------------------------------------
// The direct kernels' own cases (no vector steps in them)

TEST(FftDirect, SmallKernelsGiveTheirListedOutputs) {
    // Two samples whose sum, 60000, does not fit 16 bits, so the kernel has to convert to float
    // before it adds.
    const int16_t loud[] = {30000, 30000};
    Values out(2);
    DFTHARDImpl(2, 2, portable()).executeInt16(loud, out.data());
    EXPECT_TRUE(sameBits(out[0], Complex(60000.0f, 0.0f)));
    // Compared by value, so either sign of zero is accepted, unlike in the line above.
    EXPECT_EQ(out[1], Complex(0.0f, 0.0f));
    // The third argument asks for normalisation: the sum of 60000 is divided by 2.
    IDFTHARDImpl(2, 2, true, portable()).executeInt16(loud, out.data());
    EXPECT_EQ(out[0], Complex(30000.0f, 0.0f));
    EXPECT_EQ(out[1], Complex(0.0f, 0.0f));

    Values four(4);
    const float impulse[] = {1, 0, 0, 0};
    DFTHARDImpl(4, 4, portable()).executeReal(impulse, four.data());
    for (const Complex& v : four) EXPECT_EQ(v, Complex(1.0f, 0.0f));
    // Moving the impulse by one sample multiplies bin k by exp(-2 pi i k / 4), which walks through
    // 1, -i, -1 and i.
    const float shifted[] = {0, 1, 0, 0};
    DFTHARDImpl(4, 4, portable()).executeReal(shifted, four.data());
    const Values expected = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(four[k], expected[k]) << k;

    const float ones[] = {1, 1, 1};
    Values three(3);
    DFTHARDImpl(3, 3, portable()).executeReal(ones, three.data());
    EXPECT_EQ(three[0], Complex(3.0f, 0.0f));
    // Only close to zero, because the rounded coefficients of length 3 do not cancel exactly: the
    // real parts are 1, -0.50000006 and -0.4999999.
    EXPECT_LT(std::abs(three[1]), 1e-6f);
    EXPECT_LT(std::abs(three[2]), 1e-6f);
}

// The unnormalised inverse kernels give L times the input.
TEST(FftDirect, UnnormalisedInversesGiveLTimesTheInput) {
    std::mt19937 random(8);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    // Lengths 1 to 5 go through the kernels with built-in coefficients, 7 and 31 through the
    // direct sum.
    for (uint64_t L : {1u, 2u, 3u, 4u, 5u, 7u, 31u}) {
        Values in(L), spectrum(L), back(L);
        for (Complex& v : in) v = Complex(uniform(random), uniform(random));
        std::unique_ptr<FFTImpl> forward, inverse;
        if (L <= 5) {
            forward = std::make_unique<DFTHARDImpl>(L, L, portable());
            // The false switches normalisation off, which leaves the factor L in the result of the
            // round trip.
            inverse = std::make_unique<IDFTHARDImpl>(L, L, false, portable());
        } else {
            forward = std::make_unique<DFTImpl>(L, L, portable());
            inverse = std::make_unique<IDFTImpl>(L, L, false, portable());
        }
        forward->executeComplex(in.data(), spectrum.data());
        inverse->executeComplex(spectrum.data(), back.data());
        for (size_t n = 0; n < L; ++n) {
            // The bound grows with L because the compared values do: at L = 31 it is 3.1e-4 for
            // outputs up to 31 times the input.
            EXPECT_LT(std::abs(back[n] - in[n] * static_cast<float>(L)), 1e-5f * L) << L;
        }
    }
}

// ---------------------------------------------------------------------------
// Every transform at every level

enum class Kind { Complex, Real, Int16 };
const char* kindName(Kind kind) {
    return kind == Kind::Complex ? "complex" : kind == Kind::Real ? "float" : "int16";
}

const std::vector<uint32_t>& accuracyLengths() {
    // Built once on first use and shared by the tests that walk over all lengths. The range from 0
    // to 20 reaches each kind of implementation; among the larger ones, 62 has the direct base of
    // 31, 74 has the Bluestein base of 37, and 1009 and 4099 are primes that go to Bluestein as a
    // whole.
    static const std::vector<uint32_t> lengths = [] {
        std::vector<uint32_t> all;
        for (uint32_t n = 0; n <= 20; ++n) all.push_back(n);
        // 120 and 308 add radix-3 and radix-7 stages over more blocks than the lanes.
        for (uint32_t n : {30u, 62u, 64u, 74u, 96u, 120u, 210u, 308u, 384u, 400u, 512u, 1000u,
                           1009u, 3072u, 4096u, 4099u, 65536u}) {
            all.push_back(n);
        }
        return all;
    }();
    return lengths;
}

// Random input of one kind: complex and float uniform in [-1, 1), int16 over its
// whole range.
struct Input {
    // randomInput() fills one of the first three vectors, according to the kind, and asDouble
    // besides. The other two stay empty.
    Values complex;
    std::vector<float> real;
    std::vector<int16_t> int16;
    std::vector<ComplexD> asDouble;
};

Input randomInput(Kind kind, uint32_t N, uint32_t seed) {
    // The generator starts from the given seed, so a test that fails on some length gets the same
    // input when it is run again.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::uniform_int_distribution<int> samples(-32768, 32767);
    Input in;
    for (uint32_t n = 0; n < N; ++n) {
        if (kind == Kind::Complex) {
            // The language does not fix which of the two draws becomes the real part. The next
            // line reads the stored value back instead of drawing again, so the reference sees
            // exactly the numbers the transform gets.
            in.complex.emplace_back(uniform(random), uniform(random));
            in.asDouble.emplace_back(in.complex.back().real(), in.complex.back().imag());
        } else if (kind == Kind::Real) {
            in.real.push_back(uniform(random));
            in.asDouble.emplace_back(in.real.back(), 0.0);
        } else {
            // The bounds of the distribution are inclusive and equal to the range of int16_t, so
            // the cast loses nothing and the extreme samples can occur.
            in.int16.push_back(static_cast<int16_t>(samples(random)));
            in.asDouble.emplace_back(in.int16.back(), 0.0);
        }
    }
    return in;
}

// The kind must be the one the input was made with, since the vectors of the other kinds are
// empty. The output needs room for as many values as the object was built for.
void execute(FFTImpl& impl, Kind kind, const Input& in, Complex* out) {
    switch (kind) {
        case Kind::Complex:
            impl.executeComplex(in.complex.data(), out);
            break;
        case Kind::Real:
            impl.executeReal(in.real.data(), out);
            break;
        case Kind::Int16:
            impl.executeInt16(in.int16.data(), out);
            break;
    }
}

// Relative RMS error within 1e-5 and no bin off by more than 1e-4 x the RMS bin.
void expectClose(const Values& got, const std::vector<ComplexD>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    // Length 0 stops here, before the divisions by the size and by the energy. The reference must
    // otherwise not be all zeros: 0 / 0 gives NaN, and a comparison with NaN fails.
    if (want.empty()) return;
    double error = 0.0, energy = 0.0, worst = 0.0;
    for (size_t k = 0; k < want.size(); ++k) {
        // std::norm is the squared magnitude, so error, energy and worst are all squares until the
        // roots are taken below.
        const double e = std::norm(ComplexD(got[k].real(), got[k].imag()) - want[k]);
        error += e;
        energy += std::norm(want[k]);
        worst = std::max(worst, e);
    }
    // The second bound catches one bad bin that the average would hide: with an RMS bin of 100, no
    // bin may be off by more than 0.01, however good the others are.
    const double rmsBin = std::sqrt(energy / static_cast<double>(want.size()));
    EXPECT_LE(std::sqrt(error / energy), 1e-5) << what;
    EXPECT_LE(std::sqrt(worst), 1e-4 * rmsBin) << what;
}

// The reference itself: its radix-2 form (used above 4096) agrees with the sum.
TEST(FftReference, RadixTwoFormAgreesWithTheSum) {
    // 4096 is the longest length that the plain sum still handles in the reference, so both forms
    // can be compared at the point where one takes over from the other.
    const Input in = randomInput(Kind::Complex, 4096, 9);
    const std::vector<ComplexD> sum = referenceDft(in.asDouble, false);
    const std::vector<ComplexD> radix2 = referenceRadix2(in.asDouble, false);
    double worst = 0.0;
    for (size_t k = 0; k < sum.size(); ++k) worst = std::max(worst, std::abs(sum[k] - radix2[k]));
    // An absolute bound, far below the 1e-5 relative error allowed to the float transforms, so
    // errors of the reference do not blur their results.
    EXPECT_LT(worst, 1e-9);
}

class FftLevelTest : public ::testing::TestWithParam<IsaLevel> {
protected:
    void SetUp() override {
        // Skipping in SetUp() also keeps GoogleTest from running the test body, so kernels() is
        // not called while the pointer is still null.
        if (!rowRunsHere(fftKernelTable(), GetParam())) GTEST_SKIP() << notRunHere(GetParam());
        kernels_ = tableFactory(fftKernelTable(), GetParam())();
    }
    const FftKernels& kernels() const { return *kernels_; }

private:
    const FftKernels* kernels_ = nullptr;
};

TEST_P(FftLevelTest, TransformsMatchTheDoubleDftAndThePortableLevel) {
    // Advanced for each input, so lengths, directions and kinds do not share their random data.
    uint32_t seed = 1;
    for (uint32_t N : accuracyLengths()) {
        for (bool forward : {true, false}) {
            FFT fft(N, forward, kernels());
            // Built from the portable kernels with the same length and direction, so that only the
            // instruction-set level differs between the two objects.
            FFT reference(N, forward, portable());
            for (Kind kind : {Kind::Complex, Kind::Real, Kind::Int16}) {
                const std::string what = "length " + std::to_string(N) + " " + kindName(kind) +
                                         (forward ? " forward" : " inverse");
                const Input in = randomInput(kind, N, seed++);
                Values out(N), portableOut(N);
                execute(fft.impl(), kind, in, out.data());
                // The second argument of the reference means inverse, hence the negation.
                expectClose(out, referenceDft(in.asDouble, !forward), what);
                // At the portable level both objects would run the same kernels, and the
                // comparison would say nothing.
                if (GetParam() != IsaLevel::NOSIMD) {
                    execute(reference.impl(), kind, in, portableOut.data());
                    // Stricter than the tolerance above: a kernel that rounds differently, for
                    // example by fusing a multiplication and an addition that the portable one
                    // keeps apart, fails here even if its error is small.
                    EXPECT_TRUE(sameBits(out.data(), portableOut.data(), N)) << what;
                }
            }
        }
    }
}

TEST_P(FftLevelTest, InverseOfForwardReturnsTheInput) {
    for (uint32_t N : accuracyLengths()) {
        FFT forward(N, true, kernels());
        FFT inverse(N, false, kernels());
        const Input in = randomInput(Kind::Complex, N, 100 + N);
        Values spectrum(N), back(N);
        // Executed twice: an object gives the same results every time.
        for (int round = 0; round < 2; ++round) {
            // The second round finds whatever the first left in the objects' working memory, so a
            // transform that relies on zeroed memory would fail there.
            forward.executeComplex(in.complex.data(), spectrum.data());
            inverse.executeComplex(spectrum.data(), back.data());
            expectClose(back, in.asDouble, "round trip of length " + std::to_string(N));
        }
    }
}

// Real input equals complex input with zero imaginary parts and is conjugate-
// symmetric; 16-bit input equals the float transform of its samples.
TEST_P(FftLevelTest, RealAndInt16InputFollowTheComplexTransform) {
    for (uint32_t N : accuracyLengths()) {
        for (bool forward : {true, false}) {
            FFT fft(N, forward, kernels());
            const Input samples = randomInput(Kind::Int16, N, 200 + N);
            // Every 16-bit sample is exact as a float, which is why the two results can be
            // required to match bit for bit.
            std::vector<float> asFloat(samples.int16.begin(), samples.int16.end());
            const Input real = randomInput(Kind::Real, N, 300 + N);
            Values asComplex;
            for (float x : real.real) asComplex.emplace_back(x, 0.0f);
            Values fromInt16(N), fromFloat(N), fromReal(N), fromComplex(N);
            fft.impl().executeInt16(samples.int16.data(), fromInt16.data());
            fft.executeReal(asFloat.data(), fromFloat.data());
            fft.executeReal(real.real.data(), fromReal.data());
            fft.executeComplex(asComplex.data(), fromComplex.data());
            const std::string what =
                "length " + std::to_string(N) + (forward ? " forward" : " inverse");
            EXPECT_TRUE(sameBits(fromInt16.data(), fromFloat.data(), N)) << what;
            EXPECT_TRUE(sameBits(fromReal.data(), fromComplex.data(), N)) << what;
            double energy = 0.0;
            for (const Complex& v : fromReal) energy += std::norm(std::complex<double>(v));
            // The bound is 1e-5 times the RMS bin. Taking at least 1 as the divisor avoids
            // dividing by zero at length 0.
            const float bound = 1e-5f * static_cast<float>(std::sqrt(energy / std::max(N, 1u)));
            // Bin 0 has no partner, as N - 0 lies past the end. For N = 8, bin 1 is compared with
            // bin 7, and bin 4 with itself. Lengths 0 and 1 skip the loop.
            for (uint32_t k = 1; k < N; ++k) {
                const Complex mirrored = std::conj(fromReal[N - k]);
                ASSERT_LE(std::abs(fromReal[k] - mirrored), bound) << what << " bin " << k;
            }
        }
    }
}

TEST_P(FftLevelTest, LengthZeroWritesNothingAndLengthOneCopies) {
    for (bool forward : {true, false}) {
        const Complex marker(-7.0f, 3.0f);
        // Two elements, although at most one may be written: the second shows whether a transform
        // of length 1 writes past its end.
        Values out(2, marker);
        const Complex in[] = {{0.25f, -0.5f}};
        FFT empty(0, forward, kernels());
        empty.executeComplex(in, out.data());
        const float real[] = {2.5f};
        empty.executeReal(real, out.data());
        EXPECT_TRUE(sameBits(out[0], marker));
        FFT one(1, forward, kernels());
        one.executeComplex(in, out.data());
        // Exact in both directions, as normalising by 1 changes nothing.
        EXPECT_TRUE(sameBits(out[0], in[0]));
        EXPECT_TRUE(sameBits(out[1], marker));
        one.executeReal(real, out.data());
        EXPECT_TRUE(sameBits(out[0], Complex(2.5f, 0.0f)));
        const int16_t sample[] = {-3};
        one.impl().executeInt16(sample, out.data());
        EXPECT_TRUE(sameBits(out[0], Complex(-3.0f, 0.0f)));
    }
}

// Impulses give flat spectra and flat inputs a single bin, through every kind.
TEST_P(FftLevelTest, ImpulsesAndConstants) {
    // 7 and 17 go to Bluestein, 8 to radix 2, 12 to Cooley-Tukey with a built-in base, and 74 to
    // Cooley-Tukey with a Bluestein base.
    for (uint32_t N : {7u, 8u, 12u, 17u, 74u}) {
        Values impulse(N, Complex(0.0f, 0.0f)), flat(N, Complex(1.0f, 0.0f)), out(N);
        impulse[0] = Complex(1.0f, 0.0f);
        FFT forward(N, true, kernels());
        forward.executeComplex(impulse.data(), out.data());
        for (uint32_t k = 0; k < N; ++k) EXPECT_LT(std::abs(out[k] - Complex(1, 0)), 1e-6f) << N;
        FFT inverse(N, false, kernels());
        inverse.executeComplex(flat.data(), out.data());
        // The inverse adds N ones and divides by N, which leaves 1 at index 0; at the other
        // indices the terms cancel.
        EXPECT_LT(std::abs(out[0] - Complex(1, 0)), 1e-6f) << N;
        for (uint32_t k = 1; k < N; ++k) EXPECT_LT(std::abs(out[k]), 1e-6f) << N;
    }
}

// Bluestein's unnormalised inverse (the Cooley-Tukey bases) gives N times the input.
TEST_P(FftLevelTest, UnnormalisedBluesteinGivesNTimesTheInput) {
    for (uint32_t N : {7u, 37u, 101u}) {
        // The classes are built directly, because the FFT objects of the round-trip test above
        // return the input unscaled and so do not expose this form.
        BluesteinFFTImpl forward(N, kernels());
        BluesteinIFFTImpl inverse(N, false, kernels());
        const Input in = randomInput(Kind::Complex, N, 400 + N);
        Values spectrum(N), back(N);
        forward.executeComplex(in.complex.data(), spectrum.data());
        inverse.executeComplex(spectrum.data(), back.data());
        std::vector<ComplexD> scaled;
        // Scaling the reference rather than the result keeps the extra factor in double precision.
        for (const ComplexD& x : in.asDouble) scaled.push_back(x * static_cast<double>(N));
        expectClose(back, scaled, "length " + std::to_string(N));
    }
}

// Two objects executed at the same time on two threads give their one-thread results.
TEST_P(FftLevelTest, ObjectsOnTwoThreadsGiveTheirOneThreadResults) {
    // The two objects differ in kind and direction: 1009 is a prime and runs forward through
    // Bluestein, while 3072 = 3 * 1024 runs inverse through Cooley-Tukey.
    const uint32_t lengths[] = {1009, 3072};
    Values expected[2], got[2];
    Input inputs[2];
    std::unique_ptr<FFT> objects[2];
    for (int i = 0; i < 2; ++i) {
        inputs[i] = randomInput(Kind::Complex, lengths[i], 500 + i);
        objects[i] = std::make_unique<FFT>(lengths[i], i == 0, kernels());
        // All buffers get their size before the second thread starts, so nothing is reallocated
        // while it writes.
        expected[i].resize(lengths[i]);
        got[i].resize(lengths[i]);
        // The expected bits come from the same objects, run before any second thread exists.
        objects[i]->executeComplex(inputs[i].complex.data(), expected[i].data());
    }
    // Each thread uses its own object, input and output. What both share is the kernel table and
    // any state behind it, and a conflict there would show as changed bits.
    std::thread second([&] {
        for (int round = 0; round < 3; ++round) {
            objects[1]->executeComplex(inputs[1].complex.data(), got[1].data());
        }
    });
    for (int round = 0; round < 3; ++round) {
        objects[0]->executeComplex(inputs[0].complex.data(), got[0].data());
    }
    // Has to come before the comparison, which reads what the second thread writes, and before the
    // end of the scope, because destroying a thread that is still joinable ends the program.
    second.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(sameBits(got[i].data(), expected[i].data(), lengths[i])) << lengths[i];
    }
}

// A batch transforms its blocks apart: each block as a transform of its own, for
// every input kind, over block counts with and without a remainder of the lanes.
TEST_P(FftLevelTest, BatchesTransformTheirBlocksApart) {
    struct BatchCase {
        uint64_t L, blocks;
        bool hard;
    };
    uint32_t seed = 600;
    // With 4 lanes, for example, 4 blocks fill one vector pass, while 11 leave a remainder of 3
    // and 9 leave 1, so both the vector loop and the handling of the rest are reached.
    for (const BatchCase& c : {BatchCase{3, 4, true}, BatchCase{3, 11, true}, BatchCase{5, 9, true},
                               BatchCase{2, 7, true}, BatchCase{4, 6, true}, BatchCase{7, 3, false},
                               BatchCase{7, 9, false}, BatchCase{31, 5, false}}) {
        for (bool forward : {true, false}) {
            const uint64_t S = c.L * c.blocks;
            // The count is the total number of values, not of blocks: S for the batch and L for a
            // single block. The flag chooses between built-in coefficients and the direct sum.
            auto make = [&](uint64_t count) -> std::unique_ptr<FFTImpl> {
                if (c.hard && forward) return std::make_unique<DFTHARDImpl>(c.L, count, kernels());
                if (c.hard) return std::make_unique<IDFTHARDImpl>(c.L, count, true, kernels());
                if (forward) return std::make_unique<DFTImpl>(c.L, count, kernels());
                return std::make_unique<IDFTImpl>(c.L, count, true, kernels());
            };
            std::unique_ptr<FFTImpl> batch = make(S), single = make(c.L);
            for (Kind kind : {Kind::Complex, Kind::Real, Kind::Int16}) {
                const Input in = randomInput(kind, static_cast<uint32_t>(S), seed++);
                Values all(S), one(c.L);
                execute(*batch, kind, in, all.data());
                for (uint64_t b = 0; b < c.blocks; ++b) {
                    // Only the vector that execute() reads for this kind is filled, so asDouble
                    // stays empty here.
                    Input block;
                    if (kind == Kind::Complex) {
                        block.complex.assign(in.complex.begin() + b * c.L,
                                             in.complex.begin() + (b + 1) * c.L);
                    } else if (kind == Kind::Real) {
                        block.real.assign(in.real.begin() + b * c.L,
                                          in.real.begin() + (b + 1) * c.L);
                    } else {
                        block.int16.assign(in.int16.begin() + b * c.L,
                                           in.int16.begin() + (b + 1) * c.L);
                    }
                    execute(*single, kind, block, one.data());
                    // A block in the remainder must round like one that ran in a vector lane, so
                    // its place in the batch may not change a single bit.
                    EXPECT_TRUE(sameBits(all.data() + b * c.L, one.data(), c.L))
                        << "L " << c.L << " block " << b << " " << kindName(kind);
                }
                // Only the first block is measured against the reference; the others are tied to
                // the single transform by the bit comparison above.
                std::vector<ComplexD> first(in.asDouble.begin(), in.asDouble.begin() + c.L);
                expectClose(Values(all.begin(), all.begin() + c.L), referenceDft(first, !forward),
                            "L " + std::to_string(c.L));
            }
        }
    }
}

// One instance for each level listed in the kernel table. Those that cannot run on the machine are
// skipped in SetUp(), so they still appear in the report.
INSTANTIATE_TEST_SUITE_P(Levels, FftLevelTest, ::testing::ValuesIn(tableLevels(fftKernelTable())),
                         levelParamName);

}  // namespace
}  // namespace fft_test
}  // namespace nodra::test
