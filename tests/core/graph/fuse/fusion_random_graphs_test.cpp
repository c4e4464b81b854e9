// nodra:isa-test
// The whole fusion table on random graphs (tools/make_random_fusion_graphs.py): small
// models chained from the patterns the passes look for and near-misses of them, with
// second readers of intermediate results and graph outputs in the middle, plus the
// kept_*.onnx models that once showed a fault. Every model is built with fusion on
// and off on one and four threads and on the fake accelerator; the outputs must
// agree (float32 rounding of folded weights and reordered arithmetic aside), and
// every graph output must still be a blob written by a layer of the fused graph. The
// fused layers run their own kernels, hence the runs per instruction-set level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "support/fusion_fixture.h"

namespace fusion_random_graphs_test {
namespace {

namespace fs = std::filesystem;

using nodra::test::allFusionPaths;
using nodra::test::expectFusionKeepsOutputs;
using nodra::test::FusionFixture;
using nodra::test::FusionPath;
using nodra::test::fusionPathName;

// Folding constants into weights and merging layers reorders float32 arithmetic.
constexpr double kTolerance = 1e-4;
constexpr const char* kDirectory = "random_fusion";

std::vector<std::string> modelFiles() {
    std::vector<std::string> files;
    const fs::path directory = fs::path(NODRA_TEST_DATA_DIR) / "onnx" / kDirectory;
    std::error_code error;  // a missing directory leaves the list empty
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        if (entry.path().extension() == ".onnx") {
            files.push_back(std::string(kDirectory) + "/" + entry.path().filename().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> outputNames(const FusionFixture& fixture) {
    std::vector<std::string> names;
    for (const auto& output : fixture.graph->getBlobManager().getOutputs()) {
        names.push_back(output->getName());
    }
    return names;
}

// Each graph output of the fused graph is the blob of that name and is written by a
// layer still in the graph, or is a graph input.
void expectOutputsWritten(const FusionFixture& fused) {
    auto& blobs = fused.graph->getBlobManager();
    const auto& inputs = blobs.getInputs();
    for (const auto& output : blobs.getOutputs()) {
        SCOPED_TRACE(output->getName());
        ASSERT_TRUE(blobs.hasBlob(output->getName()));
        EXPECT_EQ(blobs.getBlob(output->getName()), output);
        if (std::find(inputs.begin(), inputs.end(), output) != inputs.end()) continue;
        const std::string writer = fused.writerOf(output->getName());
        EXPECT_FALSE(writer.empty());
        EXPECT_TRUE(fused.layer(writer)) << "writer " << writer;
    }
}

// The models keep their values finite: the kernels' NaN rules differ between layers
// that compute the same function on numbers (Clip maps NaN to its lower bound, the
// Min/Max pair it replaces may not), so a NaN would only test those rules.
void expectFinite(const std::vector<std::vector<float>>& outputs) {
    for (size_t o = 0; o < outputs.size(); ++o) {
        const auto bad = std::find_if(outputs[o].begin(), outputs[o].end(),
                                      [](float v) { return !std::isfinite(v); });
        EXPECT_TRUE(bad == outputs[o].end()) << "output " << o << " holds " << *bad;
    }
}

class FusionRandomGraphs : public ::testing::TestWithParam<std::string> {};

// The models are found (an empty list would instantiate no case and pass silently).
TEST(FusionRandomGraphsSet, FindsTheModels) { EXPECT_FALSE(modelFiles().empty()); }

TEST_P(FusionRandomGraphs, FusionKeepsOutputs) {
    const std::string& file = GetParam();
    expectFusionKeepsOutputs(file, kTolerance);
    for (FusionPath path : allFusionPaths()) {
        SCOPED_TRACE(fusionPathName(path));
        FusionFixture plain(file, path, false);
        const FusionFixture fused(file, path, true);
        EXPECT_EQ(outputNames(fused), outputNames(plain));
        expectOutputsWritten(fused);
        expectFinite(plain.run());
    }
}

std::string caseName(const ::testing::TestParamInfo<std::string>& info) {
    return fs::path(info.param).stem().string();
}

INSTANTIATE_TEST_SUITE_P(Models, FusionRandomGraphs, ::testing::ValuesIn(modelFiles()), caseName);

}  // namespace
}  // namespace fusion_random_graphs_test
