// A double-precision reference of the convolution layer (N-dimensional, grouped,
// dilated, with asymmetric pads), the comparison the layer tests use and a graph
// holding one convolution layer.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/layer/convolution_layer.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace nodra::test::conv {

using Floats = std::vector<float>;
using Ints = std::vector<int32_t>;
using Dims = std::vector<uint32_t>;

// The five per-axis vectors each need one entry per spatial dimension, input.size() - 2 of them,
// since the code below indexes them together with input[i + 2]. `group` must divide both the input
// channels and `m`, because the channels per group come from integer division.
struct Geometry {
    Dims input;  // N, C, spatial...
    uint32_t m;
    int32_t group;
    Ints kernel, strides, padsBegin, padsEnd, dilations;
    bool bias = true;
};

// `what` is a borrowed pointer, so the text must outlive the row, as a string literal does.
struct NamedGeometry {
    const char* what;
    Geometry g;
};

// Each output channel has taps only for the input channels of its own group: 6 input channels, m =
// 4, group = 2 and a 3x3 kernel give {4, 3, 3, 3}.
inline Dims weightDims(const Geometry& g) {
    Dims dims = {g.m, g.input[1] / static_cast<uint32_t>(g.group)};
    for (int32_t k : g.kernel) dims.push_back(static_cast<uint32_t>(k));
    return dims;
}

inline Dims outputDims(const Geometry& g) {
    Dims dims = {g.input[0], g.m};
    for (size_t i = 0; i < g.kernel.size(); ++i) {
        // The dilated kernel's extent, which the padded input must at least cover. With input 7,
        // kernel 3, dilation 2, pads 1 and 1 and stride 2, the span is 5 and the output (7 + 1 + 1
        // - 5) / 2 + 1 = 3.
        const int64_t span = (g.kernel[i] - 1) * static_cast<int64_t>(g.dilations[i]) + 1;
        dims.push_back(static_cast<uint32_t>(
            (g.input[i + 2] + g.padsBegin[i] + g.padsEnd[i] - span) / g.strides[i] + 1));
    }
    return dims;
}

inline uint64_t count(const Dims& dims) {
    uint64_t n = 1;
    for (uint32_t d : dims) n *= d;
    return n;
}

// The same seed gives the same values on each run, so a failure can be repeated.
inline Floats randomFloats(uint64_t n, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Floats values(n);
    for (float& v : values) v = uniform(engine);
    return values;
}

// The convolution in double precision; `magnitude` receives the sum of the absolute
// terms of each output (for the tolerance).
inline Floats reference(const Geometry& g, const Floats& x, const Floats& w, const Floats& b,
                        std::vector<double>* magnitude) {
    const Dims out = outputDims(g);
    const size_t r = g.kernel.size();
    const int64_t n = g.input[0], c = g.input[1], m = g.m;
    const int64_t cg = c / g.group, mg = m / g.group;
    int64_t inPlane = 1, outPlane = 1, kPlane = 1;
    for (size_t i = 0; i < r; ++i) {
        inPlane *= g.input[i + 2];
        outPlane *= out[i + 2];
        kPlane *= g.kernel[i];
    }
    Floats y(count(out));
    magnitude->assign(y.size(), 0.0);
    // The input position of every (output position, tap) pair, -1 in the padding,
    // computed once.
    std::vector<int64_t> source(static_cast<size_t>(outPlane * kPlane));
    std::vector<int64_t> o(r), k(r);
    for (int64_t op = 0; op < outPlane; ++op) {
        // Splits the flat position into coordinates, last axis fastest: in a 3x4 output plane, op
        // = 7 becomes {1, 3}.
        for (int64_t rest = op, i = static_cast<int64_t>(r) - 1; i >= 0; --i) {
            o[i] = rest % out[i + 2];
            rest /= out[i + 2];
        }
        for (int64_t kp = 0; kp < kPlane; ++kp) {
            for (int64_t rest = kp, i = static_cast<int64_t>(r) - 1; i >= 0; --i) {
                k[i] = rest % g.kernel[i];
                rest /= g.kernel[i];
            }
            // Builds the row-major offset within one input channel: in a 5x5 plane, position (2,
            // 3) gives 2 * 5 + 3 = 13. One axis in the padding makes the whole tap -1 and ends the
            // loop.
            int64_t xi = 0;
            for (size_t i = 0; i < r && xi >= 0; ++i) {
                const int64_t p = o[i] * g.strides[i] - g.padsBegin[i] + k[i] * g.dilations[i];
                xi = p < 0 || p >= g.input[i + 2] ? -1 : xi * g.input[i + 2] + p;
            }
            source[op * kPlane + kp] = xi;
        }
    }
    for (int64_t bi = 0; bi < n; ++bi) {
        for (int64_t oc = 0; oc < m; ++oc) {
            // With 6 input channels, m = 4 and group = 2, cg is 3 and mg is 2, so output channel 3
            // belongs to group 1 and reads input channels 3 to 5.
            const int64_t grp = oc / mg;
            for (int64_t op = 0; op < outPlane; ++op) {
                double sum = g.bias ? b[oc] : 0.0;
                double mag = g.bias ? std::fabs(b[oc]) : 0.0;
                for (int64_t ic = 0; ic < cg; ++ic) {
                    const float* plane = &x[(bi * c + grp * cg + ic) * inPlane];
                    const float* taps = &w[(oc * cg + ic) * kPlane];
                    for (int64_t kp = 0; kp < kPlane; ++kp) {
                        const int64_t xi = source[op * kPlane + kp];
                        // Padding counts as zero, so it adds to neither the sum nor the magnitude.
                        if (xi < 0) continue;
                        // The product of two floats is exact in double; rounding comes from the
                        // additions and the final conversion to float.
                        const double term = static_cast<double>(plane[xi]) * taps[kp];
                        sum += term;
                        mag += std::fabs(term);
                    }
                }
                const size_t yi = static_cast<size_t>((bi * m + oc) * outPlane + op);
                y[yi] = static_cast<float>(sum);
                (*magnitude)[yi] = mag;
            }
        }
    }
    return y;
}

inline void expectNear(const Floats& actual, const Floats& expected,
                       const std::vector<double>& mag) {
    ASSERT_EQ(actual.size(), expected.size());
    int reported = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        // Scaled by the sum of absolute terms, not by the result, because terms that cancel leave
        // a small result with the rounding error of the large ones. A magnitude of 20 allows
        // 2.01e-4; the constant covers outputs whose terms are all near zero.
        const double tolerance = 1e-5 * mag[i] + 1e-6;
        // `reported` advances only on a mismatch, so at most five elements are listed.
        if (std::fabs(actual[i] - expected[i]) > tolerance && reported++ < 5) {
            ADD_FAILURE() << "element " << i << ": " << actual[i] << " vs " << expected[i];
        }
    }
}

// ---- a graph of one convolution: input x, weight w (constant, or a graph input),
// bias b (constant), output y

inline std::shared_ptr<core::ConvolutionLayer> makeLayer(const Geometry& g, int32_t autoPad = 0) {
    // The rank is taken from the kernel alone; the other arrays go in as bare pointers and must be
    // as long.
    const uint32_t rank = static_cast<uint32_t>(g.kernel.size());
    return std::make_shared<core::ConvolutionLayer>(0, rank, g.kernel.data(), g.strides.data(),
                                                    g.padsBegin.data(), g.padsEnd.data(),
                                                    g.dilations.data(), g.group, autoPad);
}

// Runs the layer and the reference on the same data: run() gives the graph's output, expected()
// the values to compare it with. A given `instance` is used as it is, and `threads` then has no
// effect.
struct ConvGraph {
    // weightIsInput: the weight is a graph input (not constant), fed on every run.
    ConvGraph(const Geometry& geometry, uint32_t threads, bool weightIsInput = false,
              std::shared_ptr<nodra::NodraInstance> instance = nullptr)
        : g(geometry), b(instance ? instance : std::make_shared<nodra::NodraInstance>(threads)) {
        // Fixed seeds, one per tensor, so two graphs of the same geometry hold equal data and
        // their outputs can be compared across thread counts or weight modes.
        x = randomFloats(count(g.input), 1);
        w = randomFloats(count(weightDims(g)), 2);
        bias = randomFloats(g.m, 3);
        // Declared before "w", as run() feeds x at input index 0 and the weight at index 1.
        b.input("x", core::Shape(g.input));
        if (weightIsInput) {
            b.input("w", core::Shape(weightDims(g)));
        } else {
            b.weight("w", core::Shape(weightDims(g)), w);
        }
        std::vector<std::string> inputs = {"x", "w"};
        if (g.bias) {
            b.weight("b", core::Shape(g.m), bias);
            inputs.push_back("b");
        }
        layer = b.add("conv", makeLayer(g), inputs, {"y"});
        b.output("y");
        graph = b.build();
        // The parameter hides the member of the same name, hence `this->`; run() relies on the
        // member to know whether to feed the weight.
        this->weightIsInput = weightIsInput;
    }

    Floats run() {
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        if (weightIsInput) graph->setInputBlobData(1, w.data(), w.size() * sizeof(float));
        graph->predict();
        return test::readFloats(*graph->getBlobManager().getOutput(0));
    }

    // The bias is filled even when the geometry has none; reference() then ignores it.
    Floats expected(std::vector<double>* magnitude) const {
        return reference(g, x, w, bias, magnitude);
    }

    Geometry g;
    test::TestGraphBuilder b;
    Floats x, w, bias;
    bool weightIsInput = false;
    std::shared_ptr<core::ConvolutionLayer> layer;
    std::unique_ptr<core::Graph> graph;
};

}  // namespace nodra::test::conv
