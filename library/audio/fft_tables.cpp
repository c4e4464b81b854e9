// The series sine, the twiddle procedure and the table builders.
#include "audio/fft_tables.h"

#include <cmath>
#include <new>

namespace nodra::audio::tovani::fft {
namespace {

constexpr float kTwoPi = 6.2831855f;             // the float nearest to 2 pi
constexpr double kHalfPi = 1.5707963267948966;   // pi / 2
constexpr double kStop = 1.1920928955078125e-7;  // 2^-23

// Negating 0.0f gives -0.0f, so entry 0 of an inverse table is (1, -0).
Complex conjugate(Complex x) { return {x.real(), -x.imag()}; }

template <typename Entry>
Table build(uint64_t count, Entry entry) {
    Table table = makeBuffer<Complex>(count);
    for (uint64_t i = 0; i < count; ++i) table[i] = entry(i);
    return table;
}

}  // namespace

float seriesSine(double x) {
    double r = x;
    double t = x;
    int64_t c = 2;
    do {
        // Each term comes from the one before: c = 2 divides by 3 * 2, giving -x^3/6, then c = 4
        // divides by 5 * 4, giving x^5/120. The first term below kStop is still added, and x = 0
        // stops after one pass.
        t = t * (-(x * x)) / static_cast<double>((c + 1) * c);
        c += 2;
        r += t;
    } while (std::fabs(t) >= kStop);
    return static_cast<float>(r);
}

Complex twiddleEntry(uint64_t i, uint64_t P) {
    if (i == 0) return {1.0f, 0.0f};
    // Quarter turns are found by integer products, so no rounding can miss them: for P = 8, i = 4
    // matches here, 2 the next test and 6 the last.
    if (2 * i == P) return {-1.0f, 0.0f};
    if (4 * i == P) return {0.0f, -1.0f};
    // The angle is rounded to float before widening; computing it in double would change the low
    // bits of entries.
    const float angle = static_cast<float>(i) * kTwoPi / static_cast<float>(P);
    const double theta = angle;
    if (4 * i == 3 * P) return {0.0f, 1.0f};
    // The cosine is taken as sin(pi/2 - theta), so one series serves both parts.
    return {seriesSine(kHalfPi - theta), -seriesSine(theta)};
}

Table makeTwiddles(uint64_t P) {
    return build(P, [P](uint64_t i) { return twiddleEntry(i, P); });
}

Table makeInverseTwiddles(uint64_t P) {
    return build(P, [P](uint64_t i) { return conjugate(twiddleEntry(i, P)); });
}

Table makeNormalizedInverseTwiddles(uint64_t P) {
    const float s = 1.0f / static_cast<float>(P);
    return build(P, [P, s](uint64_t i) {
        const Complex w = conjugate(twiddleEntry(i, P));
        return Complex(w.real() * s, w.imag() * s);
    });
}

Table makeHalfTwiddles(uint64_t P) {
    return build(P / 2, [P](uint64_t i) { return twiddleEntry(i, P); });
}

Table makeInverseHalfTwiddles(uint64_t P) {
    return build(P / 2, [P](uint64_t i) { return conjugate(twiddleEntry(i, P)); });
}

Table makeChirp(uint64_t N) {
    const uint64_t period = checkedProduct(N, 2, UINT64_MAX);
    // 2N steps make a full turn, so the reduction keeps the value while holding the index below
    // period: for N = 5, n = 4, 16 becomes 6 of 10.
    return build(N, [period](uint64_t n) { return twiddleEntry(n * n % period, period); });
}

Table makeInverseChirp(uint64_t N) {
    Table chirp = makeChirp(N);
    for (Complex& c : chirp) c = conjugate(c);
    return chirp;
}

uint64_t checkedProduct(uint64_t a, uint64_t b, uint64_t limit) {
    uint64_t product = 0;
    // The overflow test comes first because a wrapped product could pass the limit test. A product
    // equal to limit is accepted.
    if (__builtin_mul_overflow(a, b, &product) || product > limit) throw std::bad_alloc();
    return product;
}

}  // namespace nodra::audio::tovani::fft
