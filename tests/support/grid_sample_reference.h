// Double-precision grid sampling, the reference of the GridSample layer tests and
// the host computation of the fake accelerator module's grid-sample runs. Input
// [N, C, spatial...] (one to three spatial axes, outermost first), grid [N, spatial
// out..., rank] with components x, y, z; mode 0 linear, 1 nearest, 2 cubic; padding
// 0 zeros, 1 border, 2 reflection.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace nodra::test {

struct GridSampleShape {
    int64_t n = 0;
    int64_t c = 0;
    std::vector<int64_t> in;   // input spatial extents, outermost first
    std::vector<int64_t> out;  // output spatial extents, outermost first
};

inline double gridCubicKernel(double t) {
    const double a = -0.75;
    t = std::fabs(t);
    if (t <= 1.0) return ((a + 2.0) * t - (a + 3.0)) * t * t + 1.0;
    if (t <= 2.0) return ((a * t - 5.0 * a) * t + 8.0 * a) * t - 4.0 * a;
    return 0.0;
}

// The tap index after padding; false when it reads zero.
inline bool gridPlaceTap(int64_t i, int64_t size, int padding, bool align, int64_t* out) {
    if (i >= 0 && i < size) {
        *out = i;
        return true;
    }
    if (padding == 0) return false;
    if (padding == 1) {
        *out = i < 0 ? 0 : size - 1;
        return true;
    }
    // Mirror step by step at the bounds.
    const double lo = align ? 0.0 : -0.5;
    const double hi = align ? static_cast<double>(size - 1) : static_cast<double>(size) - 0.5;
    double a = static_cast<double>(i);
    if (hi <= lo) {
        *out = 0;
        return true;
    }
    while (a < lo || a > hi) a = a < lo ? 2.0 * lo - a : 2.0 * hi - a;
    *out = static_cast<int64_t>(std::trunc(a));
    if (*out > size - 1) *out = size - 1;
    return true;
}

inline std::vector<double> gridSampleReference(const std::vector<double>& x,
                                               const std::vector<double>& grid,
                                               const GridSampleShape& s, int mode, int padding,
                                               bool align) {
    const size_t rank = s.in.size();
    int64_t inPlane = 1;
    int64_t outPlane = 1;
    for (size_t k = 0; k < rank; ++k) {
        inPlane *= s.in[k];
        outPlane *= s.out[k];
    }
    std::vector<double> y(static_cast<size_t>(s.n * s.c * outPlane));
    for (int64_t n = 0; n < s.n; ++n) {
        for (int64_t c = 0; c < s.c; ++c) {
            const double* image = x.data() + (n * s.c + c) * inPlane;
            for (int64_t o = 0; o < outPlane; ++o) {
                const double* g = grid.data() + (n * outPlane + o) * static_cast<int64_t>(rank);
                std::vector<double> p(rank);
                for (size_t k = 0; k < rank; ++k) {
                    const double size = static_cast<double>(s.in[k]);
                    const double v = g[rank - 1 - k];
                    p[k] = align ? (v + 1.0) / 2.0 * (size - 1.0) : ((v + 1.0) * size - 1.0) / 2.0;
                }
                // Taps per axis with their weights.
                std::vector<std::vector<std::pair<int64_t, double>>> taps(rank);
                for (size_t k = 0; k < rank; ++k) {
                    const double f = std::floor(p[k]);
                    const auto i0 = static_cast<int64_t>(f);
                    if (mode == 1) {
                        taps[k] = {{static_cast<int64_t>(std::nearbyint(p[k])), 1.0}};
                    } else if (mode == 0) {
                        taps[k] = {{i0, 1.0 - (p[k] - f)}, {i0 + 1, p[k] - f}};
                    } else {
                        for (int64_t d = -1; d <= 2; ++d) {
                            taps[k].push_back({i0 + d, gridCubicKernel(p[k] - (f + d))});
                        }
                    }
                }
                // Sum over every combination of the axes' taps.
                double sum = 0.0;
                std::vector<size_t> at(rank, 0);
                for (;;) {
                    double weight = 1.0;
                    int64_t offset = 0;
                    bool inside = true;
                    for (size_t k = 0; k < rank; ++k) {
                        int64_t index = 0;
                        weight *= taps[k][at[k]].second;
                        inside =
                            gridPlaceTap(taps[k][at[k]].first, s.in[k], padding, align, &index) &&
                            inside;
                        offset = offset * s.in[k] + index;
                    }
                    if (inside) sum += weight * image[offset];
                    size_t k = rank;
                    while (k > 0 && ++at[k - 1] == taps[k - 1].size()) at[--k] = 0;
                    if (k == 0) break;
                }
                y[static_cast<size_t>((n * s.c + c) * outPlane + o)] = sum;
            }
        }
    }
    return y;
}

}  // namespace nodra::test
