// The values of an ONNX test fixture, written by the tools/make_*_fixtures.py scripts
// beside each model: per line "input"/"output", name, ONNX data type, rank, dims,
// values. Outputs are listed in the graph's output order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace nodra::test {

struct FixtureValues {
    std::vector<HarnessTensor> inputs;
    HarnessOutputs outputs;
};

// roundToFloat32: every value rounded to float32 as it is read (the scripts write
// nine significant digits, which give every float32 back exactly); otherwise the
// values stay as written (a float64 reference).
inline FixtureValues readFixtureValues(const std::string& path, bool roundToFloat32) {
    FixtureValues result;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, tensorName;
        int32_t datatype = 0;
        size_t rank = 0;
        fields >> key >> tensorName >> datatype >> rank;
        std::vector<int64_t> dims(rank);
        for (int64_t& d : dims) fields >> d;
        std::vector<double> values;
        double v;
        while (fields >> v) values.push_back(roundToFloat32 ? static_cast<float>(v) : v);
        if (key == "input") {
            result.inputs.push_back(makeTensor(tensorName, dims, std::move(values), datatype));
        } else {
            result.outputs.push_back(HarnessOutput{dims, std::move(values), datatype});
        }
    }
    return result;
}

}  // namespace nodra::test
