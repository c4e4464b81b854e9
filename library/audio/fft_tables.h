// Roots of unity for every transform of the FFT, from the subsystem's own series
// sine (no platform trigonometry): the single twiddle procedure and the table
// builders the implementations call once, at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/fft_impl.h"

namespace nodra::audio::tovani::fft {

using Table = std::vector<Complex>;

// sin(x) by its Taylor series in double precision, rounded to float; accurate for
// |x| within about one turn, which every caller keeps.
float seriesSine(double x);

// e^{-2 pi i * i / P}: the quarter turns exact, every other entry from the
// single-precision angle i * 6.2831855f / P.
Complex twiddleEntry(uint64_t i, uint64_t P);

Table makeTwiddles(uint64_t P);                   // P entries e^{-2 pi i j/P}
Table makeInverseTwiddles(uint64_t P);            // their conjugates
Table makeNormalizedInverseTwiddles(uint64_t P);  // conjugates times 1/P (float)
Table makeHalfTwiddles(uint64_t P);               // the first P/2 of makeTwiddles
Table makeInverseHalfTwiddles(uint64_t P);        // the first P/2 of makeInverseTwiddles
Table makeChirp(uint64_t N);                      // e^{-pi i n^2/N}, n^2 taken mod 2N
Table makeInverseChirp(uint64_t N);               // their conjugates

// a x b, or the standard allocation error when the product overflows 64 bits or
// exceeds what one allocation can hold (`limit` elements).
uint64_t checkedProduct(uint64_t a, uint64_t b, uint64_t limit);

// A buffer of `count` elements of T filled with T(), its size checked first.
template <typename T>
std::vector<T> makeBuffer(uint64_t count) {
    const uint64_t limit = std::vector<T>().max_size();
    return std::vector<T>(static_cast<size_t>(checkedProduct(count, 1, limit)));
}

// The complex product (ac - bd, ad + bc), multiplies and adds apart.
inline Complex multiply(Complex x, Complex y) {
    return {x.real() * y.real() - x.imag() * y.imag(), x.real() * y.imag() + x.imag() * y.real()};
}

inline Complex add(Complex x, Complex y) { return {x.real() + y.real(), x.imag() + y.imag()}; }

inline Complex subtract(Complex x, Complex y) { return {x.real() - y.real(), x.imag() - y.imag()}; }

// The input kinds as complex values: real samples get a zero imaginary part, 16-bit
// samples are converted to float first.
inline Complex toComplex(Complex x) { return x; }
inline Complex toComplex(float x) { return {x, 0.0f}; }
inline Complex toComplex(int16_t x) { return {static_cast<float>(x), 0.0f}; }

}  // namespace nodra::audio::tovani::fft
