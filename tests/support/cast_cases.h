// The cases of the Cast layer's placement and value tests on the CPU, the fake module
// and the plug-in records: every source type to every integer and bool target over
// negative, fractional, out-of-range and (float source) NaN and infinite values, the
// targets a module is offered (`offered`), and the reference, the CPU's cast.
//
// A module sees float data only and converts it as the CPU converts a floating-point
// source; the CPU reads an integer or bool source in its own type and wraps it into
// the target. So a cast from an integer or bool source goes to a module only where no
// value can wrap; the others run on the CPU beside the module.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/cast_reference.h"
#include "support/layer_harness.h"
#include "util/half.h"

namespace nodra::test {

struct CastCase {
    int32_t source;
    int32_t target;
    bool offered;
    std::vector<double> values;
    // The values the FP16 records hold exactly (integers up to 2048 and a few more;
    // float values come rounded to half by the harness).
    std::vector<double> halfValues;

    // The one-node Cast over these values as an input of the source type.
    LayerHarness harness(const std::vector<double>& x) const {
        return LayerHarness(LayerOp::onnx("Cast", 13, intAttribute("to", target)),
                            {makeTensor("x", {static_cast<int64_t>(x.size())}, x, source)});
    }
};

inline double roundedToHalf(double v) {
    const float f = static_cast<float>(v);
    uint16_t h = 0;
    util::convertFloatToHalf(&h, &f, 1);
    return util::halfToFloat(h);
}

// The CPU's cast of the input, the result rounded to half where an FP16 module
// computes it.
inline Reference castReference(int32_t source, int32_t target, bool halfResult) {
    return [source, target, halfResult](const std::vector<HarnessTensor>& in) {
        HarnessOutputs out{{in[0].dims, {}, target}};
        for (double v : in[0].values) {
            const double r = cpuCast(target, static_cast<float>(v), source);
            out[0].values.push_back(halfResult ? roundedToHalf(r) : r);
        }
        return out;
    };
}

inline std::vector<CastCase> castCases() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double two63 = std::ldexp(1.0, 63), two64 = std::ldexp(1.0, 64);
    const std::vector<int32_t> targets = {2, 3, 4, 5, 6, 7, 9, 12, 13};
    struct Source {
        int32_t code;
        std::vector<int32_t> offered;
        double low, high;  // the values of the type
    };
    const Source sources[] = {
        {1, targets, -inf, inf},
        {3, {3, 5, 6, 7, 9}, -128, 127},
        {2, {2, 4, 5, 6, 7, 9, 12, 13}, 0, 255},
        {5, {5, 6, 7, 9}, -32768, 32767},
        {4, {4, 6, 7, 9, 12, 13}, 0, 65535},
        {6, {6, 9}, -2147483648.0, 2147483647.0},
        // uint32's largest values are held as the float 2^32, which the CPU reads as 0.
        {12, {12}, 0, 4294967295.0},
        {7, {7, 9}, -two63, two63 - 1},
        {13, {13, 9}, 0, two64 - 1},
        {9, targets, 0, 1},
    };
    const std::vector<double> floats = {-27.5, -1.5, -0.0, 0.7, 300.7, 40000.5, -40000.0,
                                        70000, 3e9,  -3e9, 5e9, 1e19,  2e19,    -1e20,
                                        65504, 2.5,  nan,  inf, -inf};
    const std::vector<double> integers = {-27,  -1,  0,          1,          127,    -128,
                                          255,  300, 40000,      -40000,     65535,  3e9,
                                          -3e9, 5e9, 2147483647, 4294967295, -two63, two64 - 1};
    std::vector<CastCase> cases;
    for (const Source& source : sources) {
        std::vector<double> values;
        if (source.code == 9) {
            values = {0, 1, 1, 0};
        } else {
            for (double v : source.code == 1 ? floats : integers) {
                if (source.code == 1 || (v >= source.low && v <= source.high)) values.push_back(v);
            }
        }
        std::vector<double> halfValues;
        for (double v : values) {
            if (source.code == 1 || roundedToHalf(v) == v) halfValues.push_back(v);
        }
        for (const int32_t target : targets) {
            bool offered = false;
            for (const int32_t t : source.offered) offered = offered || t == target;
            cases.push_back({source.code, target, offered, values, halfValues});
        }
    }
    return cases;
}

}  // namespace nodra::test
