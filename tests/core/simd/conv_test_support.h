// Shared pieces of the convolution kernel tests: a case description, random data
// in exact-size guarded buffers, and a plain double-precision reference of
// convolution, activation and addend.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/shape.h"
#include "core/simd/conv.h"
#include "core/base/tensor.h"
#include "support/guarded_floats.h"
#include "support/kernel_table.h"

namespace nodra::test {

// A convolution over r = kernel.size() spatial axes of an input [N, C, spatial...].
struct ConvCase {
    std::vector<int32_t> input;  // N, C, spatial...
    int32_t M = 1;
    int32_t group = 1;
    std::vector<int32_t> kernel;
    std::vector<int32_t> strides;
    std::vector<int32_t> padsBegin;
    std::vector<int32_t> padsEnd;
    std::vector<int32_t> dilations;

    int32_t r() const { return static_cast<int32_t>(kernel.size()); }
    int32_t cg() const { return input[1] / group; }

    std::vector<int32_t> outputDims() const {
        std::vector<int32_t> out = {input[0], M};
        for (int32_t d = 0; d < r(); ++d) {
            const int64_t span = static_cast<int64_t>(kernel[d] - 1) * dilations[d] + 1;
            out.push_back(static_cast<int32_t>(
                (input[d + 2] + padsBegin[d] + padsEnd[d] - span) / strides[d] + 1));
        }
        return out;
    }
    std::vector<int32_t> weightDims() const {
        std::vector<int32_t> dims = {M, cg()};
        dims.insert(dims.end(), kernel.begin(), kernel.end());
        return dims;
    }

    std::string describe() const {
        std::ostringstream s;
        auto list = [&s](const char* name, const std::vector<int32_t>& v) {
            s << name << "(";
            for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
            s << ") ";
        };
        list("in", input);
        s << "M" << M << " G" << group << " ";
        list("k", kernel);
        list("s", strides);
        list("pb", padsBegin);
        list("pe", padsEnd);
        list("d", dilations);
        return s.str();
    }
};

// One case as plain numbers, up to four spatial axes (the input's nonzero entries
// give the rank): a table of these rows is constant data, where a table of ConvCase
// braces builds six vectors a row in code, several KB a row unoptimised.
struct ConvRow {
    int32_t input[6];
    int32_t M;
    int32_t group;
    int32_t kernel[4];
    int32_t strides[4];
    int32_t padsBegin[4];
    int32_t padsEnd[4];
    int32_t dilations[4];
};

inline std::vector<ConvCase> convCases(std::initializer_list<ConvRow> rows) {
    std::vector<ConvCase> cases;
    cases.reserve(rows.size());
    for (const ConvRow& row : rows) {
        size_t dims = 0;
        while (dims < 6 && row.input[dims] != 0) ++dims;
        const size_t r = dims - 2;
        auto axes = [r](const int32_t* v) { return std::vector<int32_t>(v, v + r); };
        cases.push_back(ConvCase{std::vector<int32_t>(row.input, row.input + dims), row.M,
                                 row.group, axes(row.kernel), axes(row.strides),
                                 axes(row.padsBegin), axes(row.padsEnd), axes(row.dilations)});
    }
    return cases;
}

inline size_t countOf(const std::vector<int32_t>& dims) {
    size_t n = 1;
    for (int32_t d : dims) n *= static_cast<size_t>(d);
    return n;
}

// Fills a buffer with uniform values in [-1, 1] (in tests/support/conv_reference.cpp,
// compiled optimised: the largest cases' data took a tenth of their time).
void fillRandom(float* data, size_t count, std::mt19937& gen);

// The data of one case, each array in a buffer of exactly its size.
struct ConvData {
    explicit ConvData(const ConvCase& c, uint32_t seed)
        : input(countOf(c.input)),
          weights(countOf(c.weightDims())),
          bias(static_cast<size_t>(c.M)),
          output(countOf(c.outputDims())) {
        std::mt19937 gen(seed);
        fillRandom(input.data(), input.size(), gen);
        fillRandom(weights.data(), weights.size(), gen);
        fillRandom(bias.data(), bias.size(), gen);
        for (size_t i = 0; i < output.size(); ++i) output[i] = std::nanf("");
    }
    GuardedFloats input;
    GuardedFloats weights;
    GuardedFloats bias;
    GuardedFloats output;
};

// The reference result of one output value together with the sum of the
// magnitudes of its terms (for the rounding bound).
struct RefValue {
    double value = 0.0;
    double magnitude = 0.0;
};

// Naive convolution plus bias in double precision, output in row-major order (in
// tests/support/conv_reference.cpp: compiled optimised, as the reference takes most
// of a kernel test's time unoptimised). A process computes the reference of the
// same case on the same data once: the tests check every core of a family, and
// several activations or addends of a case, on the same data.
std::vector<RefValue> referenceConvolution(const ConvCase& c, const float* input,
                                           const float* weights, const float* bias);

// Index of the element of a tensor of `dims` that broadcasts (numpy rules, shapes
// aligned at their last axis) onto flat position `flat` of a tensor of `outDims`.
// (Called for every element of a result: no allocation, the strides of `dims`
// accumulated from the last axis.)
inline size_t broadcastIndex(const std::vector<int32_t>& dims, const std::vector<int32_t>& outDims,
                             size_t flat) {
    const size_t shift = outDims.size() - dims.size();
    size_t index = 0;
    size_t stride = 1;
    for (size_t a = outDims.size(); a-- > 0;) {
        const size_t coord = flat % static_cast<size_t>(outDims[a]);
        flat /= static_cast<size_t>(outDims[a]);
        if (a < shift) continue;
        const size_t size = static_cast<size_t>(dims[a - shift]);
        if (size != 1) index += coord * stride;
        stride *= size;
    }
    return index;
}

// Compares a result with the reference: each value within the rounding bound of
// its sum (k terms), after `post` (activation and addend) applied to both (in
// tests/support/conv_reference.cpp, compiled optimised).
void expectMatches(const float* got, const std::vector<RefValue>& ref, size_t terms,
                   const std::function<double(double, size_t)>& post, const std::string& what);

inline core::Shape shapeOf(const std::vector<int32_t>& dims) { return core::Shape(dims); }

}  // namespace nodra::test
