// The items of the grid-sample family, shared by the device kernels (grid_sample.cu)
// and the host launchers (host/grid_sample.cpp): ONNX GridSample in two and three
// spatial dimensions, one output element per item. Input (N, C, [D,] H, W), grid
// (N, [D,] H, W, rank) of normalised (x, y[, z]) in [-1, 1], output (N, C, [D,] H, W).
// Template arguments: Align (corners), Mode (0 linear, 1 nearest, 2 cubic: 2-D
// only) and Padding (0 zeros, 1 border, 2 reflection), so that no item branches on
// the attributes. Coordinates and weights are float in both builds; the half build
// widens each read and rounds the sum once. Output indices are unsigned 32-bit,
// input and grid offsets signed 32-bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// A normalised coordinate as a position along an axis of `extent` samples.
template <int Align>
NODRA_HD inline float gridUnnormalize(float u, int extent) {
    if (Align) return ((u + 1.0f) * 0.5f) * (float(extent) - 1.0f);
    return fmaf(float(extent), u + 1.0f, -1.0f) * 0.5f;
}

// A float as a 32-bit integer, truncated, saturating at the limits (NaN gives 0).
NODRA_HD inline int32_t gridToInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

// Integer position i reflected into [lo, hi] (the corner centres with Align, the
// outer edges without) and truncated; an axis of one sample (a span of 0) reads its
// single sample, and the result is kept inside the axis.
template <int Align>
NODRA_HD inline int32_t gridReflect(int32_t i, int32_t extent) {
    const float lo = Align ? 0.0f : -0.5f;
    const float hi = Align ? float(extent - 1) : float(extent) - 0.5f;
    const float span = hi - lo;
    if (!(span > 0.0f)) return 0;
    float v = float(i);
    if (v < lo || v > hi) {
        const float d = v < lo ? lo - v : v - hi;
        const int32_t k = gridToInt(truncf(d / span));
        const float r = d - span * float(k);
        const bool even = k % 2 == 0;
        v = (v < lo) == even ? lo + r : hi - r;
    }
    const int32_t j = gridToInt(truncf(v));
    return j < 0 ? 0 : j >= extent ? extent - 1 : j;
}

// The padding rule for one coordinate: false when the sample is a zero pad.
template <int Padding, int Align>
NODRA_HD inline bool gridPlace(int32_t* i, int32_t extent) {
    if (Padding == 0) return *i >= 0 && *i < extent;
    if (Padding == 1) {
        *i = *i < 0 ? 0 : *i >= extent ? extent - 1 : *i;
        return true;
    }
    *i = gridReflect<Align>(*i, extent);
    return true;
}

// The sample at (z, y, x) of a plane of extents (D, H, W) (z = 0, D = 1 in 2-D).
template <int Padding, int Align, typename E>
NODRA_HD inline float gridFetch(const E* plane, int32_t z, int32_t y, int32_t x, int32_t D,
                                int32_t H, int32_t W) {
    const bool inside = gridPlace<Padding, Align>(&x, W) & gridPlace<Padding, Align>(&y, H) &
                        gridPlace<Padding, Align>(&z, D);
    if (!inside) return 0.0f;
    return toFloat(plane[(z * H + y) * W + x]);
}

// The cubic convolution weight (A = -0.75) at distance d; 0 beyond 2 and for NaN.
NODRA_HD inline float gridCubicWeight(float d) {
    if (d <= 1.0f) return (1.25f * d - 2.25f) * d * d + 1.0f;
    if (d <= 2.0f) return -0.75f * (((d - 5.0f) * d + 8.0f) * d - 4.0f);
    return 0.0f;
}

// The sampled value at position (z, y, x) of a plane by Mode (z and D unused in 2-D:
// 0 and 1).
template <int Mode, int Padding, int Align, bool ThreeD, typename E>
NODRA_HD inline float gridSamplePlane(const E* plane, float z, float y, float x, int32_t D,
                                      int32_t H, int32_t W) {
    if (Mode == 1) {
        return gridFetch<Padding, Align>(plane, ThreeD ? gridToInt(rintf(z)) : 0,
                                         gridToInt(rintf(y)), gridToInt(rintf(x)), D, H, W);
    }
    const int32_t x0 = gridToInt(floorf(x)), y0 = gridToInt(floorf(y));
    if (Mode == 2) {
        const float fx = float(x0), fy = float(y0);
        const float wx[4] = {gridCubicWeight((x + 1.0f) - fx), gridCubicWeight(x - fx),
                             gridCubicWeight((fx + 1.0f) - x), gridCubicWeight((fx + 2.0f) - x)};
        const float wy[4] = {gridCubicWeight((y + 1.0f) - fy), gridCubicWeight(y - fy),
                             gridCubicWeight((fy + 1.0f) - y), gridCubicWeight((fy + 2.0f) - y)};
        float result = 0.0f;
        for (int r = 0; r < 4; ++r) {
            float row = 0.0f;
            for (int j = 0; j < 4; ++j)
                row += wx[j] * gridFetch<Padding, Align>(plane, 0, y0 - 1 + r, x0 - 1 + j, 1, H, W);
            result += wy[r] * row;
        }
        return result;
    }
    const int32_t x1 = x0 + 1, y1 = y0 + 1;
    const float wx0 = float(x1) - x, wx1 = x - float(x0);
    const float wy0 = float(y1) - y, wy1 = y - float(y0);
    if (!ThreeD) {
        const float s00 = gridFetch<Padding, Align>(plane, 0, y0, x0, 1, H, W);
        const float s10 = gridFetch<Padding, Align>(plane, 0, y1, x0, 1, H, W);
        const float s01 = gridFetch<Padding, Align>(plane, 0, y0, x1, 1, H, W);
        const float s11 = gridFetch<Padding, Align>(plane, 0, y1, x1, 1, H, W);
        return wx0 * (wy0 * s00 + wy1 * s10) + wx1 * (wy0 * s01 + wy1 * s11);
    }
    const int32_t z0 = gridToInt(floorf(z)), z1 = z0 + 1;
    const float wz[2] = {float(z1) - z, z - float(z0)};
    const float wy[2] = {wy0, wy1}, wx[2] = {wx0, wx1};
    const int32_t zs[2] = {z0, z1}, ys[2] = {y0, y1}, xs[2] = {x0, x1};
    float sum = 0.0f;
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i)
                sum += wx[i] * (wy[j] * wz[k]) *
                       gridFetch<Padding, Align>(plane, zs[k], ys[j], xs[i], D, H, W);
    return sum;
}

// Output element i of a 2-D sampling.
template <int Align, int Mode, int Padding, typename E>
NODRA_HD inline void gridSample2DItem(uint32_t i, E* output, const E* input, const E* grid, int C,
                                      int Hin, int Win, int Hout, int Wout) {
    const uint32_t plane = uint32_t(Hout) * uint32_t(Wout);
    const uint32_t xo = i % uint32_t(Wout), yo = i % plane / uint32_t(Wout);
    const uint32_t ch = i % (uint32_t(C) * plane) / plane, bn = i / (uint32_t(C) * plane);
    const int32_t o = 2 * int32_t(bn * plane + yo * uint32_t(Wout) + xo);
    const float x = gridUnnormalize<Align>(toFloat(grid[o]), Win);
    const float y = gridUnnormalize<Align>(toFloat(grid[o + 1]), Hin);
    const E* source = input + int32_t((bn * uint32_t(C) + ch) * uint32_t(Hin * Win));
    output[i] =
        fromFloat<E>(gridSamplePlane<Mode, Padding, Align, false>(source, 0.0f, y, x, 1, Hin, Win));
}

// Output element i of a 3-D sampling (Mode 0 or 1).
template <int Align, int Mode, int Padding, typename E>
NODRA_HD inline void gridSample3DItem(uint32_t i, E* output, const E* input, const E* grid, int C,
                                      int Din, int Hin, int Win, int Dout, int Hout, int Wout) {
    const uint32_t area = uint32_t(Hout) * uint32_t(Wout), volume = area * uint32_t(Dout);
    const uint32_t xo = i % uint32_t(Wout), yo = i % area / uint32_t(Wout), zo = i % volume / area;
    const uint32_t ch = i % (uint32_t(C) * volume) / volume, bn = i / (uint32_t(C) * volume);
    const int32_t o = 3 * int32_t(bn * volume + zo * area + yo * uint32_t(Wout) + xo);
    const float x = gridUnnormalize<Align>(toFloat(grid[o]), Win);
    const float y = gridUnnormalize<Align>(toFloat(grid[o + 1]), Hin);
    const float z = gridUnnormalize<Align>(toFloat(grid[o + 2]), Din);
    const E* source = input + int32_t((bn * uint32_t(C) + ch) * uint32_t(Din * Hin * Win));
    output[i] =
        fromFloat<E>(gridSamplePlane<Mode, Padding, Align, true>(source, z, y, x, Din, Hin, Win));
}

// Calls f.template run<Align, Mode, Padding>() for the attributes: Align 1 for any
// non-zero, Mode 2 for any mode above 1 (1 in 3-D: no cubic there), Padding 2 for any
// padding above 1.
template <bool ThreeD, typename F>
void dispatchGridSample(int align, int mode, int padding, F&& f) {
    const auto byPadding = [&](auto a, auto m) {
        constexpr int A = decltype(a)::value, M = decltype(m)::value;
        if (padding == 0)
            f.template run<A, M, 0>();
        else if (padding == 1)
            f.template run<A, M, 1>();
        else
            f.template run<A, M, 2>();
    };
    const auto byMode = [&](auto a) {
        if (mode == 0)
            byPadding(a, std::integral_constant<int, 0>{});
        else if (ThreeD || mode == 1)
            byPadding(a, std::integral_constant<int, 1>{});
        else
            byPadding(a, std::integral_constant < int, ThreeD ? 1 : 2 > {});
    };
    if (align != 0)
        byMode(std::integral_constant<int, 1>{});
    else
        byMode(std::integral_constant<int, 0>{});
}

}  // namespace nodra::dnn::cuda::kernels
