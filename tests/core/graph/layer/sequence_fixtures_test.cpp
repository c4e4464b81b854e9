// Sequence models written by tools/make_sequence_fixtures.py: graphs that build
// sequences from tensors (SequenceConstruct, SequenceEmpty with SequenceInsert,
// SplitToSequence), work on them (SequenceAt, SequenceErase, SequenceInsert,
// SequenceLength) and end in tensors (ConcatFromSequence, SequenceAt, SequenceLength),
// against numpy on the same data; the same pieces joined through a sequence and through
// Split and Concat; and the models that must be refused (positions out of range, empty
// sequences, split lists that do not add up, mixed element types). Every model runs
// twice (the second time on other values), on one and on four threads and with the fake
// accelerator module, with and without buffer reuse between layers.
#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/fixture_values.h"
#include "support/layer_harness.h"
#include "util/blob_data_source.h"
#include "util/exceptions.h"
#include "util/model_format/model_reader.h"

namespace sequence_fixtures_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Graph;
using nodra::core::GraphParameter;
using nodra::test::FixtureValues;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::readFixtureValues;
namespace pm = nodra::util::protobuf_model;

std::string fixture(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/sequence/" + name;
}

FixtureValues readFixture(const std::string& name) {
    return readFixtureValues(fixture(name + ".txt"), true);
}

// The float inputs and outputs times two; integer ones (positions, lengths) as they are.
FixtureValues doubled(FixtureValues values) {
    for (HarnessTensor& input : values.inputs) {
        if (input.datatype != 1) continue;
        for (double& v : input.values) v *= 2;
    }
    for (HarnessOutput& output : values.outputs) {
        if (output.datatype != 1) continue;
        for (double& v : output.values) v *= 2;
    }
    return values;
}

// Models whose float outputs also take float initializers: they do not scale with the
// inputs, and run twice on the same values.
bool addsInitializers(const std::string& name) { return name == "construct_of_constants"; }

std::unique_ptr<Graph> buildFixture(const std::string& name,
                                    const std::shared_ptr<NodraInstance>& instance,
                                    std::shared_ptr<GraphParameter> parameter) {
    const std::string path = fixture(name + ".onnx");
    std::ifstream stream(path, std::ios::binary);
    nodra::core::GraphBuilder builder(
        pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
    return builder.build(instance, {}, std::move(parameter));
}

// Default settings, and buffers handed on between layers (reuse between stages and
// in place, in the in-place layer order): elements that alias other blobs must keep
// their data while a sequence holds them.
std::vector<std::shared_ptr<GraphParameter>> parameterSets() {
    auto plain = nodra::core::makeGraphParameter();
    auto reuse = nodra::core::makeGraphParameter();
    reuse->reuseInterstage = 1;
    reuse->reuseInPlace = 1;
    reuse->inPlaceOrder = 1;
    return {plain, reuse};
}

// A CPU instance with one or four threads, or one with the fake accelerator module,
// on which the tensor layers around the sequences run (so elements alias accelerator
// memories).
std::shared_ptr<NodraInstance> makeInstance(const std::string& config) {
    if (config == "fake accelerator") {
        return nodra::test::makeInstanceWithAccelerator(
            nodra::test::FakeAcceleratorModule::create());
    }
    return std::make_shared<NodraInstance>(config == "1 thread" ? 1 : 4);
}

TEST(SequenceFixtures, MatchNumpy) {
    const char* const names[] = {
        // SequenceConstruct then SequenceAt at -1, 0, n - 1, a position fed at run time,
        // and elements of different shapes.
        "at_m1", "at_0", "at_last", "at_position_input", "at_mixed_shapes",
        // SequenceErase at -1, 0 and without position; SequenceInsert at -1, 0, n and
        // without position; inserts into an empty sequence; lengths of an empty and a
        // three-element sequence.
        "erase_m1", "erase_0", "erase_default", "insert_m1", "insert_0", "insert_end",
        "insert_default", "insert_into_empty", "length",
        // Sequences of initializers, folded while the graph is built.
        "construct_of_constants",
        // SplitToSequence with a chunk size, a split list (also with pieces of extent 0),
        // single slices kept or removed, and along the last axis given as -1.
        "split_scalar", "split_list", "split_zero_entry", "split_keepdims", "split_no_keepdims",
        "split_negative_axis",
        // ConcatFromSequence along an axis, along a new axis at 0, 2 and -1, and over an
        // element without values.
        "concat_axis0", "concat_new_axis_0", "concat_new_axis_2", "concat_new_axis_m1",
        "concat_empty_element",
        // A sequence joined again equals Split followed by Concat on the same data.
        "sequence_matches_split_concat"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const FixtureValues values = readFixture(name);
        ASSERT_FALSE(values.outputs.empty());
        for (const std::shared_ptr<GraphParameter>& parameter : parameterSets()) {
            SCOPED_TRACE(parameter->reuseInPlace ? "buffer reuse" : "no buffer reuse");
            for (const char* config : {"1 thread", "4 threads", "fake accelerator"}) {
                SCOPED_TRACE(config);
                auto instance = makeInstance(config);
                std::unique_ptr<Graph> graph;
                try {
                    graph = buildFixture(name, instance, parameter);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "building: " << e.what();
                    continue;
                }
                ASSERT_EQ(graph->outputCount(), values.outputs.size());
                // The second run doubles the float inputs: every float output doubles
                // (the models only move data, add and take Relu), so an element left
                // over from the first run shows.
                const FixtureValues runs[] = {values,
                                              addsInitializers(name) ? values : doubled(values)};
                for (int run = 0; run < 2; ++run) {
                    SCOPED_TRACE(run);
                    const LayerHarness runFeeder(LayerOp::onnx("Identity", 13), runs[run].inputs);
                    try {
                        // Elements are moved, aliased or copied through float32: exact.
                        LayerHarness::expectNear(runs[run].outputs, runFeeder.run(*graph), {0, 0});
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "running: " << e.what();
                    }
                }
            }
        }
    }
}

TEST(SequenceFixtures, RefusedCleanly) {
    struct Case {
        const char* name;
        int32_t status;
        const char* message;
    };
    const Case cases[] = {
        {"refuse_at_3", -10, "position 3 is not in range(-3..2)."},
        {"refuse_at_m4", -10, "position -4 is not in range(-3..2)."},
        {"refuse_erase_3", -10, "position 3 is not in range(-3..2)."},
        {"refuse_erase_m4", -10, "position -4 is not in range(-3..2)."},
        {"refuse_insert_4", -10, "position 4 is not in range(-3..3)."},
        {"refuse_insert_m4", -10, "position -4 is not in range(-3..3)."},
        {"refuse_at_empty", -10, "position 0 is not in range(0..-1)."},
        {"refuse_erase_empty", -10, "cannot erase from an empty sequence."},
        {"refuse_concat_empty", -10, "Sequence has no element to concatenate."},
        {"refuse_split_sum", -10, "split sizes do not add up to the axis extent 6."},
        {"refuse_split_zero", -10, "split chunk size is 0."},
        {"refuse_split_negative", -10, "split[0] is -1, negative."},
        {"refuse_construct_mixed_types", -128, "Blobs in sequence must have same datatype."},
        {"refuse_insert_mixed_types", -128, "Blobs in sequence must have same datatype."},
    };
    // The harness only feeds the graph inputs by name; its op is not built here.
    const std::vector<HarnessTensor> inputs = {nodra::test::randomTensor("a", {2, 3}, -1, 1),
                                               nodra::test::randomTensor("b", {2, 3}, -1, 1),
                                               nodra::test::randomTensor("c", {2, 3}, -1, 1),
                                               nodra::test::randomTensor("x", {2, 6}, -1, 1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Feeds whichever of a, b, c and x the model has.
        const LayerHarness feeder(LayerOp::onnx("Identity", 13), inputs);
        try {
            auto instance = std::make_shared<NodraInstance>(1);
            std::unique_ptr<Graph> graph =
                buildFixture(c.name, instance, nodra::core::makeGraphParameter());
            feeder.run(*graph);
            ADD_FAILURE() << "no error; expected " << c.message;
        } catch (const nodra::util::exceptions::NodraException& e) {
            EXPECT_EQ(e.status(), c.status) << e.text();
            EXPECT_NE(std::string(e.text()).find(c.message), std::string::npos) << e.text();
        }
    }
}

}  // namespace
}  // namespace sequence_fixtures_test
