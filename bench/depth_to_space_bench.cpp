// The DepthToSpace layer against the plain Transpose layer doing the same permutation
// (the 6-D form of the operator: [N, b, b, C', H, W] with (0, 3, 4, 1, 5, 2) for DCR,
// [N, C', b, b, H, W] with (0, 1, 4, 2, 5, 3) for CRD), each a one-node model built
// through the graph builder and predicted. Bytes counted: the tensor read once and
// written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "runtime/nodra_instance.h"
#include "util/model_format/model_reader.h"

namespace {

constexpr int64_t kChannels = 256;
constexpr int64_t kSide = 64;
constexpr int64_t kBlock = 2;

std::string dimsText(const std::vector<int64_t>& dims) {
    std::string text;
    for (int64_t d : dims) text += " dim { dim_value: " + std::to_string(d) + " }";
    return text;
}

// A one-node ONNX model in protobuf text form: x -> op -> y.
std::string oneNodeModel(const std::string& op, const std::string& attributes,
                         const std::vector<int64_t>& input) {
    return "ir_version: 8\nopset_import { domain: \"\" version: 13 }\ngraph {\n"
           "  node { input: \"x\" output: \"y\" op_type: \"" +
           op + "\" " + attributes +
           " }\n"
           "  input { name: \"x\" type { tensor_type { elem_type: 1 shape {" +
           dimsText(input) + " } } } }\n  output { name: \"y\" }\n}\n";
}

std::string modelFor(bool depthToSpace, bool dcr) {
    const int64_t cq = kChannels / (kBlock * kBlock);
    if (depthToSpace) {
        return oneNodeModel(
            "DepthToSpace",
            "attribute { name: \"blocksize\" type: INT i: " + std::to_string(kBlock) +
                " } attribute { name: \"mode\" type: "
                "STRING s: \"" +
                (dcr ? "DCR" : "CRD") + "\" }",
            {1, kChannels, kSide, kSide});
    }
    const std::string perm = dcr ? "ints: 0 ints: 3 ints: 4 ints: 1 ints: 5 ints: 2"
                                 : "ints: 0 ints: 1 ints: 4 ints: 2 ints: 5 ints: 3";
    const std::vector<int64_t> input =
        dcr ? std::vector<int64_t>{1, kBlock, kBlock, cq, kSide, kSide}
            : std::vector<int64_t>{1, cq, kBlock, kBlock, kSide, kSide};
    return oneNodeModel("Transpose", "attribute { name: \"perm\" type: INTS " + perm + " }", input);
}

// Args: layer (1 DepthToSpace, 0 Transpose), order (1 DCR, 0 CRD), threads.
void BM_DepthToSpaceBesideTranspose(benchmark::State& state) {
    const bool depthToSpace = state.range(0) != 0;
    const bool dcr = state.range(1) != 0;
    auto instance = std::make_shared<nodra::NodraInstance>(static_cast<uint32_t>(state.range(2)));
    auto stream = std::make_shared<std::istringstream>(modelFor(depthToSpace, dcr));
    nodra::core::GraphBuilder builder(nodra::util::protobuf_model::openModelStream(stream));
    std::unique_ptr<nodra::core::Graph> graph =
        builder.build(instance, {}, nodra::core::makeGraphParameter());
    std::vector<float> input(static_cast<size_t>(kChannels * kSide * kSide));
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 1021);
    for (auto _ : state) {
        // Fresh input data every time, or the graph would keep the last result; the
        // copy into the input blob is left out of the time.
        state.PauseTiming();
        graph->setInputBlobData(0, input.data(), input.size() * sizeof(float));
        state.ResumeTiming();
        graph->predict();
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(depthToSpace ? "DepthToSpace " : "Transpose ") +
                   (dcr ? "DCR" : "CRD"));
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(input.size() * sizeof(float)));
}

BENCHMARK(BM_DepthToSpaceBesideTranspose)
    ->ArgNames({"d2s", "dcr", "threads"})
    ->ArgsProduct({{1, 0}, {1, 0}, {1, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
