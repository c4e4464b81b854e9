// A double-precision reference of the transposed convolution (the deconvolution
// layer, N-dimensional, grouped, with pads and output padding) for the layer harness.
#pragma once

#include <cstdint>
#include <vector>

#include "support/layer_harness.h"

namespace nodra::test {

// The geometry the reference computes with (the layer's resolved attributes).
struct DeconvGeometry {
    std::vector<int64_t> strides, padsBegin, padsEnd, outputPadding;
    int64_t group = 1;
};

inline int64_t deconvCount(const std::vector<int64_t>& dims) {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
}

// y[n, co, o] = bias[co] + sum of x[n, g Cg + ci, i] w[g Cg + ci, m, k] over
// i * stride + k = o + padBegin on every axis; positions no input reaches hold the
// bias.
inline Reference deconvReference(DeconvGeometry g) {
    return [g](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const HarnessTensor& w = in[1];
        const bool bias = in.size() > 2;
        const size_t r = x.dims.size() - 2;
        const int64_t n = x.dims[0], c = x.dims[1], m = w.dims[1], cg = c / g.group;
        const int64_t cout = m * g.group;
        std::vector<int64_t> xs(x.dims.begin() + 2, x.dims.end()),
            ks(w.dims.begin() + 2, w.dims.end()), os;
        for (size_t a = 0; a < r; ++a) {
            os.push_back(g.strides[a] * (xs[a] - 1) + g.outputPadding[a] + ks[a] - g.padsBegin[a] -
                         g.padsEnd[a]);
        }
        HarnessOutput y;
        y.dims = {n, cout};
        y.dims.insert(y.dims.end(), os.begin(), os.end());
        const int64_t inVolume = deconvCount(xs), kVolume = deconvCount(ks),
                      outVolume = deconvCount(os);
        y.values.assign(static_cast<size_t>(n * cout * outVolume), 0.0);
        for (int64_t b = 0; b < n; ++b) {
            for (int64_t co = 0; co < cout; ++co) {
                double* out = &y.values[static_cast<size_t>((b * cout + co) * outVolume)];
                if (bias) {
                    for (int64_t o = 0; o < outVolume; ++o) out[o] = in[2].values[co];
                }
                const int64_t group = co / m, mm = co % m;
                for (int64_t ci = group * cg; ci < (group + 1) * cg; ++ci) {
                    for (int64_t i = 0; i < inVolume; ++i) {
                        for (int64_t k = 0; k < kVolume; ++k) {
                            int64_t restI = i, restK = k, offset = 0, scale = 1;
                            bool inside = true;
                            for (size_t a = r; a-- > 0;) {
                                const int64_t ia = restI % xs[a], ka = restK % ks[a];
                                restI /= xs[a];
                                restK /= ks[a];
                                const int64_t o = ia * g.strides[a] + ka - g.padsBegin[a];
                                inside = inside && o >= 0 && o < os[a];
                                offset += o * scale;
                                scale *= os[a];
                            }
                            if (!inside) continue;
                            out[offset] +=
                                x.values[static_cast<size_t>((b * c + ci) * inVolume + i)] *
                                w.values[static_cast<size_t>((ci * m + mm) * kVolume + k)];
                        }
                    }
                }
            }
        }
        return HarnessOutputs{y};
    };
}

}  // namespace nodra::test
