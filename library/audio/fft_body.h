// The FFT's vector steps over a level's Ops, and their scalar forms that the
// portable level runs and the vector levels use for tails. Each entry of Ops does
// a leading part of the work in whole vectors and returns how much it did:
//   butterflies(lo, hi, t, count) the first butterflies, returning how many
//   scaledButterflies(lo, hi, t, count, s)  likewise with u = lo x (s, 0)
//   stage2(data, n, t2), stage4(data, n, t4)  the first blocks of those stages,
//                                 returning how many values they covered
//   butterflyPairBlocks(data, blocks, h, tb, t2b, scaled, s)  the first blocks of
//                                 the two stages (or none), returning how many
//   butterflyPairs(block, h, tb, t2b, scaled, s)  the first j of one block,
//                                 returning how many
//   directBlocks(in, out, count, L, W, fromZero)  the first blocks, returning
//                                 how many values they covered
//   radixBlocks(data, blocks, m, f, E, scratch)  the first blocks of a stage (or
//                                 none), returning how many
//   radixColumns(block, m, f, E, scratch)  the first columns j of one block,
//                                 returning how many
//   multiply(out, a, b, count)    returns how many products it formed
// Everything here has internal linkage.
#pragma once

#include <cstdint>

#include "audio/fft_kernels.h"
#include "audio/fft_tables.h"

namespace nodra::audio::tovani::fft {
namespace {

inline void butterflyAt(Complex* lo, Complex* hi, Complex t, Complex u) {
    const Complex v = multiply(t, *hi);
    *lo = add(u, v);
    *hi = subtract(u, v);
}

template <typename Ops>
void bodyButterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count) {
    for (uint64_t j = Ops::butterflies(lo, hi, t, count); j < count; ++j) {
        butterflyAt(lo + j, hi + j, t[j], lo[j]);
    }
}

template <typename Ops>
void bodyScaledButterflies(Complex* lo, Complex* hi, const Complex* t, uint64_t count, float s) {
    for (uint64_t j = Ops::scaledButterflies(lo, hi, t, count, s); j < count; ++j) {
        butterflyAt(lo + j, hi + j, t[j], multiply(lo[j], Complex(s, 0.0f)));
    }
}

template <typename Ops>
void bodyStage2(Complex* data, uint64_t n, const Complex* t2) {
    for (uint64_t p = Ops::stage2(data, n, t2); p < n; p += 2) {
        butterflyAt(data + p, data + p + 1, t2[0], data[p]);
    }
}

template <typename Ops>
void bodyStage4(Complex* data, uint64_t n, const Complex* t4) {
    for (uint64_t p = Ops::stage4(data, n, t4); p < n; p += 4) {
        butterflyAt(data + p, data + p + 2, t4[0], data[p]);
        butterflyAt(data + p + 1, data + p + 3, t4[1], data[p + 1]);
    }
}

template <typename Ops>
void bodyButterflyPairs(Complex* data, uint64_t blocks, uint64_t h, const Complex* tb,
                        const Complex* t2b, bool scaled, float s) {
    const Complex scale(s, 0.0f);
    for (uint64_t i = Ops::butterflyPairBlocks(data, blocks, h, tb, t2b, scaled, s); i < blocks;
         ++i) {
        Complex* x = data + i * 4 * h;
        for (uint64_t j = Ops::butterflyPairs(x, h, tb, t2b, scaled, s); j < h; ++j) {
            Complex* a = x + j;
            Complex* b = a + h;
            Complex* c = b + h;
            Complex* d = c + h;
            butterflyAt(a, b, tb[j], *a);
            butterflyAt(c, d, tb[j], *c);
            butterflyAt(a, c, t2b[j], scaled ? multiply(*a, scale) : *a);
            butterflyAt(b, d, t2b[j + h], scaled ? multiply(*b, scale) : *b);
        }
    }
}

// One block of the direct sums (FftKernels::directBlocks), from any input kind.
template <typename T>
void directBlock(const T* x, Complex* out, uint64_t L, const Complex* W, bool fromZero) {
    for (uint64_t k = 0; k < L; ++k) {
        Complex sum = multiply(toComplex(x[0]), W[0]);
        if (fromZero) sum = add(Complex(0.0f, 0.0f), sum);
        uint64_t index = k;  // kn mod L
        for (uint64_t n = 1; n < L; ++n) {
            sum = add(sum, multiply(toComplex(x[n]), W[index]));
            index += k;
            if (index >= L) index -= L;
        }
        out[k] = sum;
    }
}

template <typename Ops>
void bodyDirectBlocks(const Complex* in, Complex* out, uint64_t count, uint64_t L, const Complex* W,
                      bool fromZero) {
    for (uint64_t b = Ops::directBlocks(in, out, count, L, W, fromZero); b + L <= count; b += L) {
        directBlock(in + b, out + b, L, W, fromZero);
    }
}

template <typename Ops>
void bodyRadixStage(Complex* data, uint64_t blocks, uint64_t m, uint64_t f, const Complex* E,
                    Complex* R) {
    for (uint64_t i = Ops::radixBlocks(data, blocks, m, f, E, R); i < blocks; ++i) {
        Complex* x = data + i * m * f;
        for (uint64_t j = Ops::radixColumns(x, m, f, E, R); j < m; ++j) {
            for (uint64_t k = 0; k < f; ++k) {
                Complex sum(0.0f, 0.0f);
                for (uint64_t l = 0; l < f; ++l) {
                    sum = add(sum, multiply(x[l * m + j], E[(k * f + l) * m + j]));
                }
                R[k] = sum;
            }
            for (uint64_t k = 0; k < f; ++k) x[k * m + j] = R[k];
        }
    }
}

template <typename Ops>
void bodyMultiply(Complex* out, const Complex* a, const Complex* b, uint64_t count) {
    for (uint64_t k = Ops::multiply(out, a, b, count); k < count; ++k) {
        out[k] = multiply(a[k], b[k]);
    }
}

template <typename Ops>
const FftKernels* bodyKernels() {
    static const FftKernels kernels = {&bodyButterflies<Ops>,    &bodyScaledButterflies<Ops>,
                                       &bodyStage2<Ops>,         &bodyStage4<Ops>,
                                       &bodyButterflyPairs<Ops>, &bodyDirectBlocks<Ops>,
                                       &bodyRadixStage<Ops>,     &bodyMultiply<Ops>};
    return &kernels;
}

// The portable level's Ops: nothing in vectors, the scalar loops do it all.
struct ScalarOps {
    static uint64_t butterflies(Complex*, Complex*, const Complex*, uint64_t) { return 0; }
    static uint64_t scaledButterflies(Complex*, Complex*, const Complex*, uint64_t, float) {
        return 0;
    }
    static uint64_t stage2(Complex*, uint64_t, const Complex*) { return 0; }
    static uint64_t stage4(Complex*, uint64_t, const Complex*) { return 0; }
    static uint64_t butterflyPairs(Complex*, uint64_t, const Complex*, const Complex*, bool,
                                   float) {
        return 0;
    }
    static uint64_t butterflyPairBlocks(Complex*, uint64_t, uint64_t, const Complex*,
                                        const Complex*, bool, float) {
        return 0;
    }
    static uint64_t directBlocks(const Complex*, Complex*, uint64_t, uint64_t, const Complex*,
                                 bool) {
        return 0;
    }
    static uint64_t radixBlocks(Complex*, uint64_t, uint64_t, uint64_t, const Complex*, Complex*) {
        return 0;
    }
    static uint64_t radixColumns(Complex*, uint64_t, uint64_t, const Complex*, Complex*) {
        return 0;
    }
    static uint64_t multiply(Complex*, const Complex*, const Complex*, uint64_t) { return 0; }
};

}  // namespace
}  // namespace nodra::audio::tovani::fft
