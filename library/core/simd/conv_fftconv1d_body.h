// The packed real FFT and the job body of the one-dimensional FFT convolution,
// over a core's lane vector. Ops provides, for V holding kLanes floats:
//   load(p), store(p, v), set1(x), zero(), add, sub, mul,
//   mulAdd(a, b, c) = a x b + c, mulSub(a, b, c) = c - a x b.
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/activation.h"
#include "core/simd/conv_fftconv1d_kernels.h"

namespace nodra::core::simd {
namespace {

// Complex point p of a lane-interleaved array: real part at vector 2p, imaginary
// part at vector 2p + 1.
template <typename Ops>
struct FftConvPoints {
    float* a;
    typename Ops::V re(int32_t p) const {
        return Ops::load(a + static_cast<size_t>(2 * p) * Ops::kLanes);
    }
    typename Ops::V im(int32_t p) const {
        return Ops::load(a + static_cast<size_t>(2 * p + 1) * Ops::kLanes);
    }
    void set(int32_t p, typename Ops::V r, typename Ops::V i) const {
        Ops::store(a + static_cast<size_t>(2 * p) * Ops::kLanes, r);
        Ops::store(a + static_cast<size_t>(2 * p + 1) * Ops::kLanes, i);
    }
};

// x times the twiddle (c, s) = e^{i theta}, or times its conjugate for the inverse.
template <typename Ops, bool kInverse>
inline void fftConvTwiddle(typename Ops::V& re, typename Ops::V& im, const float* cs) {
    using V = typename Ops::V;
    const V c = Ops::set1(cs[0]);
    const V s = Ops::set1(cs[1]);
    const V rc = Ops::mul(re, c);
    const V ic = Ops::mul(im, c);
    if (kInverse) {
        const V r = Ops::mulAdd(im, s, rc);
        im = Ops::mulSub(re, s, ic);
        re = r;
    } else {
        const V r = Ops::mulSub(im, s, rc);
        im = Ops::mulAdd(re, s, ic);
        re = r;
    }
}

// The complex FFT of the n/2 points after the bit-reversal permutation: forward
// with W = e^{+2 pi i / size}, inverse with its conjugate, unscaled. A radix-4
// stage of span m combines four transforms of m points; in bit-reversed order its
// quarters hold the sub-transforms of the residues 0, 2, 1, 3 modulo 4.
template <typename Ops, bool kInverse>
void fftConvComplex(const FftTables& t, float* data) {
    using V = typename Ops::V;
    const FftConvPoints<Ops> x{data};
    const int32_t points = t.n / 2;
    for (int32_t i = 0; i < t.swapCount; ++i) {
        const int32_t p = t.swaps[2 * i], q = t.swaps[2 * i + 1];
        const V pr = x.re(p), pi = x.im(p);
        x.set(p, x.re(q), x.im(q));
        x.set(q, pr, pi);
    }
    int32_t m = 1;
    if (((31 - __builtin_clz(static_cast<uint32_t>(points))) & 1) != 0) {
        for (int32_t p = 0; p < points; p += 2) {
            const V ar = x.re(p), ai = x.im(p), br = x.re(p + 1), bi = x.im(p + 1);
            x.set(p, Ops::add(ar, br), Ops::add(ai, bi));
            x.set(p + 1, Ops::sub(ar, br), Ops::sub(ai, bi));
        }
        m = 2;
    }
    const float* tw = t.twiddles;
    for (; 4 * m <= points; m *= 4) {
        for (int32_t j0 = 0; j0 < points; j0 += 4 * m) {
            for (int32_t k = 0; k < m; ++k) {
                const int32_t p0 = j0 + k, p1 = p0 + m, p2 = p1 + m, p3 = p2 + m;
                V ar = x.re(p0), ai = x.im(p0);
                V cr = x.re(p1), ci = x.im(p1);  // the residue-2 transform
                V br = x.re(p2), bi = x.im(p2);  // the residue-1 transform
                V dr = x.re(p3), di = x.im(p3);
                if (m > 1) {
                    const float* w = tw + 6 * k;
                    fftConvTwiddle<Ops, kInverse>(br, bi, w);
                    fftConvTwiddle<Ops, kInverse>(cr, ci, w + 2);
                    fftConvTwiddle<Ops, kInverse>(dr, di, w + 4);
                }
                const V t0r = Ops::add(ar, cr), t0i = Ops::add(ai, ci);
                const V t1r = Ops::sub(ar, cr), t1i = Ops::sub(ai, ci);
                const V t2r = Ops::add(br, dr), t2i = Ops::add(bi, di);
                const V t3r = Ops::sub(br, dr), t3i = Ops::sub(bi, di);
                x.set(p0, Ops::add(t0r, t2r), Ops::add(t0i, t2i));
                x.set(p2, Ops::sub(t0r, t2r), Ops::sub(t0i, t2i));
                // W^m = +i forward, -i inverse.
                if (kInverse) {
                    x.set(p1, Ops::add(t1r, t3i), Ops::sub(t1i, t3r));
                    x.set(p3, Ops::sub(t1r, t3i), Ops::add(t1i, t3r));
                } else {
                    x.set(p1, Ops::sub(t1r, t3i), Ops::add(t1i, t3r));
                    x.set(p3, Ops::add(t1r, t3i), Ops::sub(t1i, t3r));
                }
            }
        }
        if (m > 1) tw += 6 * m;
    }
}

// The packed real FFT of kLanes lane-interleaved signals in place (layout in
// conv_fftconv1d_kernels.h). Forward: the complex FFT of z_m = x_2m + i x_2m+1,
// then X_k = E + t O and X_{n/2-k} = conj(E - t O) with E, O the spectra of the even
// and odd samples and t = e^{2 pi i k / N}. Inverse: those steps undone in reverse.
template <typename Ops, bool kInverse>
void fftConvReal(const FftTables& t, float* data) {
    using V = typename Ops::V;
    const FftConvPoints<Ops> x{data};
    const int32_t points = t.n / 2;
    const V half = Ops::set1(0.5f);
    if (kInverse) {
        const V a0 = x.re(0), a1 = x.im(0);
        x.set(0, Ops::mul(half, Ops::add(a0, a1)), Ops::mul(half, Ops::sub(a0, a1)));
        for (int32_t k = 1; k <= points / 2; ++k) {
            const int32_t k2 = points - k;
            const V xr = x.re(k), xi = x.im(k), yr = x.re(k2), yi = x.im(k2);
            const V er = Ops::mul(half, Ops::add(xr, yr)), ei = Ops::mul(half, Ops::sub(xi, yi));
            V ur = Ops::mul(half, Ops::sub(xr, yr)), ui = Ops::mul(half, Ops::add(xi, yi));
            fftConvTwiddle<Ops, true>(ur, ui, t.split + 2 * (k - 1));
            x.set(k, Ops::sub(er, ui), Ops::add(ei, ur));
            if (k2 != k) x.set(k2, Ops::add(er, ui), Ops::sub(ur, ei));
        }
        fftConvComplex<Ops, true>(t, data);
        return;
    }
    fftConvComplex<Ops, false>(t, data);
    const V a0 = x.re(0), a1 = x.im(0);
    x.set(0, Ops::add(a0, a1), Ops::sub(a0, a1));
    for (int32_t k = 1; k <= points / 2; ++k) {
        const int32_t k2 = points - k;
        const V zr = x.re(k), zi = x.im(k), yr = x.re(k2), yi = x.im(k2);
        const V er = Ops::mul(half, Ops::add(zr, yr)), ei = Ops::mul(half, Ops::sub(zi, yi));
        V odr = Ops::mul(half, Ops::add(zi, yi)), odi = Ops::mul(half, Ops::sub(yr, zr));
        fftConvTwiddle<Ops, false>(odr, odi, t.split + 2 * (k - 1));
        x.set(k, Ops::add(er, odr), Ops::add(ei, odi));
        if (k2 != k) x.set(k2, Ops::sub(er, odr), Ops::sub(odi, ei));
    }
}

template <typename Ops>
void fftConvRealSigned(const FftTables& t, int32_t sign, float* data) {
    if (sign < 0) {
        fftConvReal<Ops, true>(t, data);
    } else {
        fftConvReal<Ops, false>(t, data);
    }
}

// The lanes of a tile: lane l is segment s of batch item b, or nothing (b < 0).
struct FftConvLane {
    int32_t b, s;
};

inline FftConvLane fftConvLane(const FftConvJob& j, int32_t lane) {
    if (lane >= j.batch * j.segments) return {-1, 0};
    return {lane / j.segments, lane % j.segments};
}

// Input channel i of the tile's segments into one lane-interleaved row of N samples,
// zero outside the input.
template <typename Ops>
void fftConvGather(const FftConvJob& j, int32_t lane0, int32_t i, float* row) {
    constexpr int32_t L = Ops::kLanes;
    for (int32_t l = 0; l < L; ++l) {
        const FftConvLane lane = fftConvLane(j, lane0 + l);
        int32_t t0 = 0, t1 = 0;
        const float* src = nullptr;
        if (lane.b >= 0) {
            const int32_t start = lane.s * j.step + j.tapStart - j.padBegin;
            src = j.input + (static_cast<size_t>(lane.b) * j.cin + i) * j.lIn;
            t0 = start < 0 ? -start : 0;
            t1 = j.lIn - start < j.n ? j.lIn - start : j.n;
            if (t1 < t0) t1 = t0;
            src += start;
        }
        for (int32_t t = 0; t < t0; ++t) row[static_cast<size_t>(t) * L + l] = 0.0f;
        for (int32_t t = t0; t < t1; ++t) row[static_cast<size_t>(t) * L + l] = src[t];
        for (int32_t t = t1; t < j.n; ++t) row[static_cast<size_t>(t) * L + l] = 0.0f;
    }
}

// Output spectra of R consecutive output channels over one channel block of c
// channels: y_r[k] (+)= sum_i X_i[k] H_{o+r,i}[k], bins 0 and N/2 as real numbers.
// xs: the block's input spectra, bin pair k at float k x c x 2L, channel t's
// real and imaginary vectors next; h: the first channel's kernel spectra of o.
template <typename Ops, int R>
void fftConvProduct(float* y, const float* xs, const float* h, int32_t c, const FftConvJob& j,
                    bool accumulate) {
    using V = typename Ops::V;
    constexpr int32_t L = Ops::kLanes;
    const int32_t pairs = j.n / 2;
    const size_t yStride = static_cast<size_t>(j.n) * L;
    const size_t hStride = static_cast<size_t>(pairs) * j.cin * 2;
    for (int32_t k = 0; k < pairs; ++k) {
        V re[R], im[R];
        for (int r = 0; r < R; ++r) {
            float* yk = y + r * yStride + static_cast<size_t>(2 * k) * L;
            re[r] = accumulate ? Ops::load(yk) : Ops::zero();
            im[r] = accumulate ? Ops::load(yk + L) : Ops::zero();
        }
        const float* xk = xs + static_cast<size_t>(k) * c * 2 * L;
        const float* hk = h + static_cast<size_t>(k) * j.cin * 2;
        if (k == 0) {
            for (int32_t t = 0; t < c; ++t) {
                const V xr = Ops::load(xk + static_cast<size_t>(t) * 2 * L);
                const V xi = Ops::load(xk + static_cast<size_t>(t) * 2 * L + L);
                for (int r = 0; r < R; ++r) {
                    const float* ht = hk + r * hStride + 2 * t;
                    re[r] = Ops::mulAdd(xr, Ops::set1(ht[0]), re[r]);
                    im[r] = Ops::mulAdd(xi, Ops::set1(ht[1]), im[r]);
                }
            }
        } else {
            for (int32_t t = 0; t < c; ++t) {
                const V xr = Ops::load(xk + static_cast<size_t>(t) * 2 * L);
                const V xi = Ops::load(xk + static_cast<size_t>(t) * 2 * L + L);
                for (int r = 0; r < R; ++r) {
                    const float* ht = hk + r * hStride + 2 * t;
                    const V hr = Ops::set1(ht[0]), hi = Ops::set1(ht[1]);
                    re[r] = Ops::mulSub(xi, hi, Ops::mulAdd(xr, hr, re[r]));
                    im[r] = Ops::mulAdd(xi, hr, Ops::mulAdd(xr, hi, im[r]));
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            float* yk = y + r * yStride + static_cast<size_t>(2 * k) * L;
            Ops::store(yk, re[r]);
            Ops::store(yk + L, im[r]);
        }
    }
}

// Output channel o of the tile's segments from its inverse transform y: bias, the
// addend, 2/N times the result, then the fused activation.
template <typename Ops>
void fftConvScatter(const FftConvJob& j, const float* y, int32_t lane0, int32_t o) {
    constexpr int32_t L = Ops::kLanes;
    const float scale = 2.0f / static_cast<float>(j.n);
    const float bias = j.bias != nullptr ? j.bias[o] : 0.0f;
    for (int32_t l = 0; l < L; ++l) {
        const FftConvLane lane = fftConvLane(j, lane0 + l);
        if (lane.b < 0) break;
        const int32_t x0 = lane.s * j.step;
        const int32_t count = j.lOut - x0 < j.step ? j.lOut - x0 : j.step;
        float* dst = j.output + (static_cast<size_t>(lane.b) * j.cout + o) * j.lOut + x0;
        const float* src = y + static_cast<size_t>(j.kEff - 1) * L + l;
        if (j.addend != nullptr) {
            const float* add = j.addend + lane.b * j.addBatch + o * j.addChannel + x0;
            for (int32_t x = 0; x < count; ++x) {
                dst[x] = (bias + add[x]) + scale * src[static_cast<size_t>(x) * L];
            }
        } else {
            for (int32_t x = 0; x < count; ++x)
                dst[x] = bias + scale * src[static_cast<size_t>(x) * L];
        }
        if (j.normal != nullptr) j.normal->apply(dst, count);
    }
}

template <typename Ops>
void fftConvRunJob(const FftConvJob& j, int32_t begin, int32_t end, void* work) {
    constexpr int32_t L = Ops::kLanes;
    const size_t rowFloats = static_cast<size_t>(j.n) * L;
    float* row = static_cast<float*>(work);
    float* xs = row + rowFloats;
    float* ys = xs + rowFloats * j.channelBlock;
    const int32_t pairs = j.n / 2;
    for (int32_t u = begin; u < end; ++u) {
        const int32_t lane0 = (u / j.oBlocks) * L;
        const int32_t o0 = (u % j.oBlocks) * j.oBlock;
        const int32_t o1 = o0 + j.oBlock < j.cout ? o0 + j.oBlock : j.cout;
        for (int32_t i0 = 0; i0 < j.cin; i0 += j.channelBlock) {
            const int32_t c = j.cin - i0 < j.channelBlock ? j.cin - i0 : j.channelBlock;
            for (int32_t t = 0; t < c; ++t) {
                fftConvGather<Ops>(j, lane0, i0 + t, row);
                fftConvReal<Ops, false>(j.tables, row);
                for (int32_t k = 0; k < pairs; ++k) {
                    float* dst = xs + (static_cast<size_t>(k) * c + t) * 2 * L;
                    Ops::store(dst, Ops::load(row + static_cast<size_t>(2 * k) * L));
                    Ops::store(dst + L, Ops::load(row + static_cast<size_t>(2 * k + 1) * L));
                }
            }
            for (int32_t o = o0; o < o1; o += 4) {
                float* y = ys + static_cast<size_t>(o - o0) * rowFloats;
                const float* h = j.spectra + (static_cast<size_t>(o) * pairs * j.cin + i0) * 2;
                const bool acc = i0 > 0;
                switch (o1 - o) {
                    case 1:
                        fftConvProduct<Ops, 1>(y, xs, h, c, j, acc);
                        break;
                    case 2:
                        fftConvProduct<Ops, 2>(y, xs, h, c, j, acc);
                        break;
                    case 3:
                        fftConvProduct<Ops, 3>(y, xs, h, c, j, acc);
                        break;
                    default:
                        fftConvProduct<Ops, 4>(y, xs, h, c, j, acc);
                        break;
                }
            }
        }
        for (int32_t o = o0; o < o1; ++o) {
            float* y = ys + static_cast<size_t>(o - o0) * rowFloats;
            fftConvReal<Ops, true>(j.tables, y);
            fftConvScatter<Ops>(j, y, lane0, o);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
