// nodra:isa-test
// LSTM models written by tools/make_lstm_fixtures.py: torch.nn.LSTM exported to ONNX
// (forward and bidirectional, batch 1 and 5, initial h and c as graph inputs) against
// torch's own outputs, and single-node graphs for what torch does not export (reverse,
// sequence_lens with a short entry, clip, input_forget, peepholes, no initial state,
// only Y_h or only Y_c requested) against a float64 reference of the operator's
// equations. Every model runs twice on one and on four threads.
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
#include "support/fixture_values.h"
#include "support/layer_harness.h"
#include "util/blob_data_source.h"
#include "util/model_format/model_reader.h"

namespace lstm_fixtures_test {
namespace {

using nodra::NodraInstance;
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
    return std::string(NODRA_TEST_DATA_DIR) + "/onnx/lstm/" + name;
}

FixtureValues readFixture(const std::string& name) {
    return readFixtureValues(fixture(name + ".txt"), false);
}

TEST(LstmFixtures, MatchTheirReference) {
    const char* const names[] = {
        // torch.nn.LSTM exports: the reference is torch's output.
        "torch_forward_b1", "torch_forward_b5", "torch_bidirectional_b1", "torch_bidirectional_b5",
        // Only the last hidden state asked for: sequence_lens and Y left out together.
        "torch_last_hidden_only",
        // Single LSTM nodes against the float64 equations.
        "forward_b1", "forward_b5", "forward_seq_lens", "reverse_b1", "reverse_b5",
        "reverse_seq_lens", "bidirectional_b1", "bidirectional_b5", "bidirectional_seq_lens",
        "clip", "input_forget", "peepholes", "no_initial_state", "everything", "only_y_h",
        "only_y_c", "only_y_h_seq_lens"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const FixtureValues values = readFixture(name);
        ASSERT_FALSE(values.inputs.empty());
        ASSERT_FALSE(values.outputs.empty());
        // The harness only feeds the graph inputs by name; its op is not built here.
        const LayerHarness feeder(LayerOp::onnx("LSTM", 14), values.inputs);
        for (uint32_t threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            auto instance = std::make_shared<NodraInstance>(threads);
            const std::string path = fixture(std::string(name) + ".onnx");
            std::unique_ptr<nodra::core::Graph> graph;
            try {
                std::ifstream stream(path, std::ios::binary);
                nodra::core::GraphBuilder builder(
                    pm::readOnnxModel(stream, pm::makeMappedDataSource(path, true)));
                graph = builder.build(instance, {}, nodra::core::makeGraphParameter());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "building " << name << ": " << e.what();
                continue;
            }
            ASSERT_EQ(graph->outputCount(), values.outputs.size());
            // Twice: the second run must not start from the first run's final state.
            for (int run = 0; run < 2; ++run) {
                SCOPED_TRACE(run);
                // float32 arithmetic over at most five steps against float64 (torch:
                // float32) references stored with 9 significant digits: the differences
                // stay below 5e-6 on every instruction-set level.
                LayerHarness::expectNear(values.outputs, feeder.run(*graph), {1e-5, 1e-5});
            }
        }
    }
}

}  // namespace
}  // namespace lstm_fixtures_test
