// nodra:isa-test
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"

namespace gelu_mish_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Graph;
using nodra::core::GraphBuilder;
using nodra::test::FakeAcceleratorModule;
using nodra::test::HarnessOutputs;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::util::exceptions::NodraException;
namespace pm = nodra::util::protobuf_model;

// The name carries its own extension, so one stem serves both files of a fixture: callers append
// ".txt" for the values and ".onnx" for the model.
std::string fixture(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/activation/" + name;
}

// The "x" and "y" lines of a fixture's text file.
std::vector<double> readValues(const std::string& name, const std::string& key) {
    // A file that can't be opened gets no message of its own: getline fails at once and the
    // function ends at the failure below.
    std::ifstream in(fixture(name + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        // The whole first word must equal the key. `first` is new for each line, so a blank line
        // leaves it empty and is skipped.
        if (first != key) continue;
        std::vector<double> values;
        // Reading stops at the first word that is not a number and drops the rest of the line
        // without a message. The caller's check for 42 values catches a line cut short this way.
        double v;
        while (fields >> v) values.push_back(v);
        return values;
    }
    // ADD_FAILURE records the failure but lets the function go on to return an empty vector, which
    // then stops the caller at its size check.
    ADD_FAILURE() << "no " << key << " in " << name;
    return {};
}

std::unique_ptr<Graph> loadFixture(const std::string& name,
                                   const std::shared_ptr<NodraInstance>& instance) {
    const std::string path = fixture(name + ".onnx");
    // Binary mode keeps the protobuf bytes unchanged on platforms that translate line ends in text
    // mode.
    std::ifstream stream(path, std::ios::binary);
    GraphBuilder builder(pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    auto parameter = nodra::core::makeGraphParameter();
    parameter->fusion = 0;
    return builder.build(instance, {}, parameter);
}

// Models written by the onnx package (tools/make_activation_fixtures.py) against
// numpy's double-precision results, on 1 and 4 threads and on the fake accelerator
// (the tanh form of Gelu stays on the CPU there).
TEST(GeluMishLayers, OnnxFixturesMatchTheirReference) {
    struct Case {
        const char* name;
        // Serves twice: as the operator type given to the harness and as the start of the expected
        // display type.
        const char* type;
        double tolerance;
    };
    const Case cases[] = {
        {"mish_opset18", "Mish", 3e-6},     {"mish_opset20", "Mish", 3e-6},
        {"gelu_opset18", "Gelu", 3e-6},     {"gelu_opset20", "Gelu", 3e-6},
        {"gelu_none_opset20", "Gelu", 3e-6}, {"gelu_tanh_opset20", "Gelu", 3e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> x = readValues(c.name, "x");
        const std::vector<double> y = readValues(c.name, "y");
        // 42 is 2 * 3 * 7, the element count of the input shape below. These checks abort the
        // whole test, so y[0] and y[1] are read only when they exist.
        ASSERT_EQ(x.size(), 42u);
        ASSERT_EQ(y.size(), x.size());
        // x[0] = 25, x[1] = -25.
        if (std::string(c.type) == "Mish") {
            // Mish is x * tanh(ln(1 + e^x)). At 25 the tanh rounds to 1 in double precision, which
            // gives exactly 25; at -25 the result is about -25 * 1.4e-11 = -3.5e-10, inside the
            // 1e-9 bound.
            EXPECT_EQ(y[0], 25.0);
            EXPECT_NEAR(y[1], 0.0, 1e-9);
        }
        // This harness feeds x to the graph loaded from the fixture and never builds its own
        // operator, so the opset 20 here does not replace the fixture's opset.
        LayerHarness values(LayerOp::onnx(c.type, 20), {makeTensor("x", {2, 3, 7}, x)});
        const HarnessOutputs expected{{{2, 3, 7}, y, 1}};

        for (int variant = 0; variant < 3; ++variant) {
            SCOPED_TRACE(variant);
            std::shared_ptr<FakeAcceleratorModule> module;
            std::shared_ptr<NodraInstance> instance;
            if (variant == 2) {
                module = FakeAcceleratorModule::create();
                instance = makeInstanceWithAccelerator(module);
            } else {
                instance = std::make_shared<NodraInstance>(variant == 0 ? 1 : 4);
            }
            auto graph = loadFixture(c.name, instance);
            LayerHarness::expectNear(expected, values.run(*graph), {c.tolerance, 1e-5});
            const std::string type = graph->getLayerManager().getLayer("y")->getDisplayType();
            const bool tanhForm = std::string(c.name) == "gelu_tanh_opset20";
            // On the accelerator "gelu_opset20" must show "Gelu_DNN" and "gelu_tanh_opset20" plain
            // "Gelu". The type is read after the run, so it describes the path the layer ended on.
            EXPECT_EQ(type, std::string(c.type) + (variant == 2 && !tanhForm ? "_DNN" : ""));
        }
    }
}

TEST(GeluMishLayers, Builders) {
    struct Case {
        const char* what;
        LayerOp op;
        int32_t status;  // 0: builds
        std::string message;
    };
    // Opsets 17 and 25 lie directly outside the window 18-24. The same "alpha" attribute is
    // refused by Gelu and accepted by Mish, so the two builders must not share one strict
    // attribute check.
    const Case cases[] = {
        {"Gelu below its window", LayerOp::onnx("Gelu", 17), -10, "Supported opset is 18-24"},
        {"Gelu past its window", LayerOp::onnx("Gelu", 25), -10, "Supported opset is 18-24"},
        {"Mish below its window", LayerOp::onnx("Mish", 17), -10, "Supported opset is 18-24"},
        {"Gelu unknown attribute", LayerOp::onnx("Gelu", 20, R"(attribute { name: "alpha" f: 1 })"),
         -10, "Unknown attribute 'alpha' is found."},
        {"Gelu unknown form",
         LayerOp::onnx("Gelu", 20, R"(attribute { name: "approximate" s: "cubic" })"), -10,
         "Unsupported approximate value 'cubic'."},
        {"Mish any attribute", LayerOp::onnx("Mish", 18, R"(attribute { name: "alpha" f: 1 })"), 0,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, {makeTensor("x", {2}, {1.0, -1.0})});
        auto instance = std::make_shared<NodraInstance>(1);
        // Either way out is checked against the status: a refused case that builds fails because
        // -10 is not 0, and an accepted case that throws fails on its status. Building is enough
        // here, so the graph is not run.
        try {
            harness.build(instance);
            EXPECT_EQ(c.status, 0) << "built";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(std::string(e.text()), c.message);
        }
    }
}

}  // namespace
}  // namespace gelu_mish_layer_test
