// The discrete Fourier transform in double precision, the reference of the FFT
// tests: the plain O(N^2) sum with exact roots, and for powers of two above 4096
// (where the sum takes seconds) a double-precision radix-2 transform, which the
// tests check against the sum at 4096.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace nodra::test {

using ComplexD = std::complex<double>;

// X[k] = sum x[n] e^{-2 pi i kn/N}; inverse: (1/N) sum X[k] e^{+2 pi i kn/N}.
std::vector<ComplexD> referenceDft(const std::vector<ComplexD>& x, bool inverse);

// The same by the radix-2 transform (x.size() a power of two).
std::vector<ComplexD> referenceRadix2(const std::vector<ComplexD>& x, bool inverse);

}  // namespace nodra::test
