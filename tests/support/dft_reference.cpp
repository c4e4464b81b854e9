// The double-precision DFT references of the FFT tests.
#include "support/dft_reference.h"

#include <cmath>
#include <cstdint>

namespace nodra::test {
namespace {

// Both transforms take their twiddle factors from one table of N points on the unit circle, whose
// sign alone tells forward from inverse. The direct sum walks that table modulo N for each output,
// while the radix-2 path reorders its input and then merges blocks in place. Each path divides by
// N itself when inverse, so a caller must not scale again.
std::vector<ComplexD> roots(size_t N, bool inverse) {
    std::vector<ComplexD> w(N);
    const double sign = inverse ? 1.0 : -1.0;
    for (size_t i = 0; i < N; ++i) {
        const double angle = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(N);
        w[i] = ComplexD(std::cos(angle), sign * std::sin(angle));
    }
    return w;
}

void scale(std::vector<ComplexD>& x) {
    const double s = 1.0 / static_cast<double>(x.size());
    for (ComplexD& v : x) v *= s;
}

}  // namespace

std::vector<ComplexD> referenceDft(const std::vector<ComplexD>& x, bool inverse) {
    const size_t N = x.size();
    // The bit test holds for powers of two only, so a length such as 5000 still takes the direct
    // sum.
    if (N > 4096 && (N & (N - 1)) == 0) return referenceRadix2(x, inverse);
    const std::vector<ComplexD> w = roots(N, inverse);
    std::vector<ComplexD> out(N);
    for (size_t k = 0; k < N; ++k) {
        double re = 0.0, im = 0.0;
        size_t index = 0;  // k n mod N
        for (size_t n = 0; n < N; ++n) {
            re += x[n].real() * w[index].real() - x[n].imag() * w[index].imag();
            im += x[n].real() * w[index].imag() + x[n].imag() * w[index].real();
            index += k;
            // Both index and k are below N before the addition, so one subtraction is enough to
            // wrap.
            if (index >= N) index -= N;
        }
        out[k] = ComplexD(re, im);
    }
    if (inverse) scale(out);
    return out;
}

std::vector<ComplexD> referenceRadix2(const std::vector<ComplexD>& x, bool inverse) {
    const size_t N = x.size();
    std::vector<ComplexD> out(N);
    size_t bits = 0;
    while ((size_t{1} << bits) < N) ++bits;
    for (size_t i = 0; i < N; ++i) {
        size_t r = 0;
        // Reverses the low bits of i: with N = 8, input 3 (011) lands at 6 (110).
        for (size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        out[r] = x[i];
    }
    const std::vector<ComplexD> w = roots(N, inverse);
    for (size_t size = 2; size <= N; size *= 2) {
        const size_t stride = N / size;
        for (size_t p = 0; p < N; p += size) {
            for (size_t j = 0; j < size / 2; ++j) {
                // Copies, because the next two stores overwrite both inputs of the butterfly.
                const ComplexD u = out[p + j];
                const ComplexD v = out[p + j + size / 2] * w[j * stride];
                out[p + j] = u + v;
                out[p + j + size / 2] = u - v;
            }
        }
    }
    if (inverse) scale(out);
    return out;
}

}  // namespace nodra::test
