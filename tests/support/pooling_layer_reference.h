// Plain double-precision N-dimensional pooling of the pooling layers, as a layer
// harness reference (poolReference): the CPU layer tests and the accelerator
// modules' pooling tests compare with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/layer_harness.h"

namespace nodra::test::pooling {

// Pooling of the spatial axes in double precision into the given output extents.
struct PoolSpec {
    // 0 takes the maximum, 1 the average, 2 the sum of absolute values, 3 the square root of the
    // sum of squares.
    int32_t mode = 0;
    std::vector<int64_t> kernel = {};  // empty: the whole input (global pooling)
    // Left empty, strides become 1 and pads 0 on each axis; with an empty kernel all three are
    // overwritten, whatever they hold.
    std::vector<int64_t> strides = {}, padsBegin = {}, padsEnd = {};
    bool countIncludePad = false;
};

// The output extents come from the caller, one per spatial axis, and are not checked against the
// geometry. The closure holds copies, so it may outlive the arguments.
inline nodra::test::Reference poolReference(PoolSpec p, std::vector<int64_t> outSpatial) {
    return [p, outSpatial](const std::vector<HarnessTensor>& inputs) {
        const HarnessTensor& x = inputs.at(0);
        // Axes 0 and 1 are batch and channel, so the input needs at least two dimensions; with
        // fewer this unsigned difference would wrap.
        const size_t r = x.dims.size() - 2;
        PoolSpec g = p;
        if (g.kernel.empty()) {
            g.kernel.assign(x.dims.begin() + 2, x.dims.end());
            g.strides.assign(r, 1);
            g.padsBegin.assign(r, 0);
            g.padsEnd.assign(r, 0);
        }
        if (g.strides.empty()) g.strides.assign(r, 1);
        if (g.padsBegin.empty()) g.padsBegin.assign(r, 0);
        if (g.padsEnd.empty()) g.padsEnd.assign(r, 0);
        std::vector<int64_t> inStride(r + 2, 1);
        // Row-major steps, filled from the last axis: dims {2, 3, 4, 5} give {60, 20, 5, 1}.
        for (size_t a = r + 2; a-- > 1;) inStride[a - 1] = inStride[a] * x.dims[a];
        HarnessOutput values;
        values.dims = {x.dims[0], x.dims[1]};
        values.dims.insert(values.dims.end(), outSpatial.begin(), outSpatial.end());
        int64_t positions = 1, window = 1;
        for (size_t j = 0; j < r; ++j) {
            positions *= outSpatial[j];
            window *= g.kernel[j];
        }
        for (int64_t n = 0; n < x.dims[0]; ++n) {
            for (int64_t c = 0; c < x.dims[1]; ++c) {
                for (int64_t f = 0; f < positions; ++f) {
                    std::vector<int64_t> start(r);
                    // Splits the flat position into coordinates, last axis fastest. With output
                    // extents {2, 3}, strides 2 and begin pads 1, position 3 is (1, 0) and its
                    // window starts at {1, -1}.
                    for (int64_t rest = f, j = static_cast<int64_t>(r); j-- > 0;) {
                        start[j] = rest % outSpatial[j] * g.strides[j] - g.padsBegin[j];
                        rest /= outSpatial[j];
                    }
                    // Negative infinity loses to any finite value, so an all-negative window keeps
                    // its true maximum.
                    double acc = p.mode == 0 ? -INFINITY : 0.0;
                    int64_t count = 0;
                    for (int64_t w = 0; w < window; ++w) {
                        bool inside = true, padded = true;
                        int64_t offset = n * inStride[0] + c * inStride[1];
                        for (int64_t rest = w, j = static_cast<int64_t>(r); j-- > 0;) {
                            const int64_t q = start[j] + rest % g.kernel[j];
                            rest /= g.kernel[j];
                            const int64_t d = x.dims[j + 2];
                            if (q < 0 || q >= d) {
                                inside = false;
                                // A cell counts as padding only if each coordinate outside the
                                // input lies within the declared pads. With extent 4 and end pad
                                // 1, coordinate 4 is padding but 5, reached by an overhanging
                                // window, is not.
                                padded = padded && q >= -g.padsBegin[j] && q < d + g.padsEnd[j];
                            } else {
                                offset += q * inStride[j + 2];
                            }
                        }
                        if (!inside) {
                            // Padding enters the divisor but never the sum: a 2x2 window with one
                            // cell inside and three in the pads divides by 4 with the flag, by 1
                            // without.
                            if (padded && g.countIncludePad) ++count;
                            continue;
                        }
                        const double v = x.values[static_cast<size_t>(offset)];
                        ++count;
                        if (p.mode == 0) acc = std::max(acc, v);
                        if (p.mode == 1) acc += v;
                        if (p.mode == 2) acc += std::fabs(v);
                        if (p.mode == 3) acc += v * v;
                    }
                    if (p.mode == 1) acc /= static_cast<double>(count);
                    if (p.mode == 3) acc = std::sqrt(acc);
                    // The loops run in row-major order of the output dims, so appending puts each
                    // value in its place.
                    values.values.push_back(acc);
                }
            }
        }
        return HarnessOutputs{values};
    };
}

}  // namespace nodra::test::pooling
