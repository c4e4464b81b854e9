// Networks whose one layer reads only model constants: the layer is computed from
// the initializers alone, its result is the graph output, and every run reads it back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nodra/nodra.h"
#include "support/proto_bytes.h"
#include "support/temp_dir.h"

namespace constant_graph_test {
namespace {

using nodra::test::ProtoBytes;

// Builds small ONNX models in memory, each with a single node that reads only initializers, and
// checks that the node's result comes back under a range of memory modes and two thread counts.
// Model::bytes joins the tensors, attributes and value records into one serialized model. The test
// opens those bytes in a new network for each combination, runs it three times and reads output
// "y" after each run. kW feeds both the initializer and the Identity case's expected list, so
// changing a value here means working out the other expected lists again.
const std::vector<float> kW = {-1.5f, 0.0f, 2.0f, -3.0f, 4.25f, 7.9f};  // w, [2, 3]

// Initializer "w" = kW, float [2, 3], as float_data or raw_data.
ProtoBytes weightW(bool raw) {
    ProtoBytes tensor;
    // In an ONNX tensor, field 1 repeats once per dimension, so 2 and 3 stay in that order; field
    // 2 is the element type, 1 for float.
    tensor.varint(1, 2).varint(1, 3).varint(2, 1).bytes(8, "w");
    if (raw) {
        std::string bytes(kW.size() * sizeof(float), '\0');
        // The copy keeps the host's byte order, while ONNX defines raw data as little-endian, so
        // this branch presumes a little-endian host.
        std::memcpy(&bytes[0], kW.data(), bytes.size());
        return tensor.bytes(9, bytes);
    }
    return tensor.packedFloats(4, kW);
}

// Initializer "i" = [1, 0], int64.
ProtoBytes indicesI() {
    ProtoBytes tensor;
    return tensor.varint(1, 2).varint(2, 7).packedVarints(7, {1, 0}).bytes(8, "i");
}

// A value record: `name`, float, with those dimensions.
ProtoBytes floatValue(const std::string& name, const std::vector<uint64_t>& dims) {
    ProtoBytes shape;
    // One message per dimension, in order: {2, 3} gives two messages.
    for (uint64_t d : dims) shape.message(1, ProtoBytes().varint(1, d));
    ProtoBytes tensorType;
    tensorType.varint(1, 1).message(2, shape);
    return ProtoBytes().bytes(1, name).message(2, ProtoBytes().message(1, tensorType));
}

ProtoBytes intAttribute(const std::string& name, int64_t value) {
    // Field 20 states which value field counts; 2 means the integer in field 3.
    return ProtoBytes().bytes(1, name).varint(3, static_cast<uint64_t>(value)).varint(20, 2);
}

// The cases fill this struct by position, so the field order matters; the two flags come last and
// may be left out.
struct Model {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<ProtoBytes> attributes;
    std::vector<ProtoBytes> initializers;
    bool withUnusedInput = false;
    bool typedOutput = false;

    // Binary ONNX, opset 13: one node reading `inputs`, writing graph output "y".
    std::string bytes() const {
        ProtoBytes node;
        for (const std::string& input : inputs) node.bytes(1, input);
        node.bytes(2, "y").bytes(3, "n").bytes(4, op);
        for (const ProtoBytes& a : attributes) node.message(5, a);
        ProtoBytes graph;
        graph.message(1, node).bytes(2, "g");
        for (const ProtoBytes& t : initializers) graph.message(5, t);
        // A float input "x" of shape [1] that no layer reads.
        if (withUnusedInput) graph.message(11, floatValue("x", {1}));
        // Without typedOutput the record holds a name alone, so type and shape must be worked out
        // from the node.
        graph.message(12, typedOutput ? floatValue("y", {2, 3}) : ProtoBytes().bytes(1, "y"));
        ProtoBytes model;
        model.varint(1, 8).message(8, ProtoBytes().bytes(1, "").varint(2, 13)).message(7, graph);
        return model.str();
    }
};

TEST(ConstantGraph, LayerOverInitializersOnlyGivesItsOutputEveryRun) {
    // kW with -1.5 and -3 raised to 0.
    const std::vector<float> relu = {0.0f, 0.0f, 2.0f, 0.0f, 4.25f, 7.9f};
    struct Case {
        const char* name;
        Model model;
        std::vector<float> expected;
    };
    // Expected values are floats even for integer results, because nodraGetBlobData fills a float
    // buffer. The int32 cast truncates toward zero: -1.5 gives -1 and 7.9 gives 7. Gather with
    // indices [1, 0] on axis 0 swaps the two rows of w.
    const std::vector<Case> cases = {
        {"Relu", {"Relu", {"w"}, {}, {weightW(false)}}, relu},
        {"Relu over raw data", {"Relu", {"w"}, {}, {weightW(true)}}, relu},
        {"Relu beside an unused input", {"Relu", {"w"}, {}, {weightW(false)}, true}, relu},
        {"Relu, typed output", {"Relu", {"w"}, {}, {weightW(false)}, false, true}, relu},
        {"Relu, typed output, unused input", {"Relu", {"w"}, {}, {weightW(false)}, true, true},
         relu},
        {"Identity", {"Identity", {"w"}, {}, {weightW(false)}}, kW},
        {"Cast to int32",
         {"Cast", {"w"}, {intAttribute("to", 6)}, {weightW(false)}},
         {-1.0f, 0.0f, 2.0f, -3.0f, 4.0f, 7.0f}},
        {"Cast of an int64 initializer",
         {"Cast", {"i"}, {intAttribute("to", 1)}, {indicesI()}},
         {1.0f, 0.0f}},
        {"Shape", {"Shape", {"w"}, {}, {weightW(false)}}, {2.0f, 3.0f}},
        {"Size", {"Size", {"w"}, {}, {weightW(false)}}, {6.0f}},
        {"Gather",
         {"Gather", {"w", "i"}, {intAttribute("axis", 0)}, {weightW(false), indicesI()}},
         {-3.0f, 4.25f, 7.9f, -1.5f, 0.0f, 2.0f}},
    };
    // Memory modes: none, the default, every bit alone and all together. Bit 16 writes
    // weight cache files: into a directory of this test's own.
    const nodra::test::TempDir cache("nodra_constant_graph");
    ASSERT_EQ(nodraSetTemporaryCachePathA(cache.path().c_str()), 0);
    for (const Case& c : cases) {
        for (int mode : {-1, 0, 1, 2, 3, 4, 8, 12, 15, 31}) {
          for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + ", memory mode " + std::to_string(mode) +
                         ", threads " + std::to_string(threads));
            NODRANetwork* net = nullptr;
            ASSERT_EQ(nodraCreate(&net, -1, threads), 0);
            // Mode -1 skips the call, so the network keeps its initial mode, while 0 is set
            // explicitly.
            if (mode >= 0) {
                ASSERT_EQ(nodraSetMemoryMode(net, static_cast<unsigned>(mode)), 0);
            }
            const std::string bytes = c.model.bytes();
            ASSERT_EQ(nodraOpenWeightMem(net, bytes.data(), bytes.size()), 0)
                << nodraGetErrorDetail(net);
            unsigned y = 0;
            ASSERT_EQ(nodraGetBlobIndexByOutputIndex(net, &y, 0), 0);
            const unsigned count = static_cast<unsigned>(c.expected.size());
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE("run " + std::to_string(run));
                // The buffer starts at zero in each run and each expected list has a nonzero
                // value, so a read that writes nothing fails.
                std::vector<float> values(count), src(1, 5.0f);
                if (c.model.withUnusedInput) {
                    ASSERT_EQ(nodraPredict(net, values.data(), count, src.data(), 1), 0)
                        << nodraGetErrorDetail(net);
                    EXPECT_EQ(values, c.expected);
                } else {
                    ASSERT_EQ(nodraUpdate(net), 0) << nodraGetErrorDetail(net);
                }
                ASSERT_EQ(nodraGetBlobData(net, values.data(), count, y), 0)
                    << nodraGetErrorDetail(net);
                EXPECT_EQ(values, c.expected);
            }
            nodraDestroy(net);
          }
        }
    }
    // The path call takes no network, so the setting is not tied to one; it is replaced while
    // `cache` still exists.
    ASSERT_EQ(nodraSetTemporaryCachePathA(nullptr), 0);
}

}  // namespace
}  // namespace constant_graph_test
