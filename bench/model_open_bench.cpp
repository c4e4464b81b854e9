// Time to open (parse, build, fuse, sort) ONNX graphs of many small nodes through the
// C interface, at growing node counts, so that the scaling shows: a chain of Relu
// nodes, a fan of Relu nodes that all read the graph input and leave their outputs
// unread, and a fan-out where every Relu reads the output of one head node. The
// models are made in memory; tools/make_relu_chain_model.py writes the chain as a
// file for measurements of memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "nodra/nodra.h"

namespace {

std::string varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

std::string fieldVarint(uint32_t number, uint64_t value) {
    return varint(uint64_t{number} << 3) + varint(value);
}

std::string fieldBytes(uint32_t number, const std::string& payload) {
    return varint((uint64_t{number} << 3) | 2) + varint(payload.size()) + payload;
}

// ValueInfoProto of a float32 [1, 16] tensor.
std::string valueInfo(const std::string& name) {
    std::string shape = fieldBytes(1, fieldVarint(1, 1)) + fieldBytes(1, fieldVarint(1, 16));
    std::string tensorType = fieldVarint(1, 1) + fieldBytes(2, shape);
    return fieldBytes(1, name) + fieldBytes(2, fieldBytes(1, tensorType));
}

std::string reluNode(const std::string& input, const std::string& output, const std::string& name) {
    return fieldBytes(1, fieldBytes(1, input) + fieldBytes(2, output) + fieldBytes(3, name) +
                             fieldBytes(4, "Relu"));
}

enum Shape { kChain = 0, kFan = 1, kFanOut = 2 };

std::string model(Shape shape, int64_t nodes) {
    std::string graph;
    if (shape == kFanOut) graph += reluNode("x", "head", "head");
    for (int64_t i = 0; i < nodes; ++i) {
        const std::string index = std::to_string(i);
        const std::string output = i + 1 == nodes ? "y" : "t" + index;
        std::string input = "x";
        if (shape == kChain && i > 0) input = "t" + std::to_string(i - 1);
        if (shape == kFanOut) input = "head";
        graph += reluNode(input, output, "r" + index);
    }
    graph += fieldBytes(11, valueInfo("x")) + fieldBytes(12, valueInfo("y"));
    const std::string opset = fieldBytes(1, "") + fieldVarint(2, 13);
    return fieldVarint(1, 7) + fieldBytes(8, opset) + fieldBytes(7, graph);
}

// Arguments: graph shape, node count.
void BM_OpenGraph(benchmark::State& state) {
    const auto shape = static_cast<Shape>(state.range(0));
    const std::string bytes = model(shape, state.range(1));
    for (auto _ : state) {
        NODRANetwork* net = nullptr;
        if (nodraCreate(&net, 0, 1) != 0) {
            state.SkipWithError("nodraCreate failed");
            break;
        }
        if (nodraOpenWeightMem(net, bytes.data(), bytes.size()) != 0) {
            state.SkipWithError(nodraGetErrorDetail(net));
            nodraDestroy(net);
            break;
        }
        nodraDestroy(net);
    }
    static const char* const kNames[] = {"chain", "fan", "fan-out"};
    state.SetLabel(kNames[shape]);
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(state.range(1)),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_OpenGraph)
    ->ArgsProduct({{kChain, kFan}, {1000, 4000, 16000}})
    ->ArgNames({"shape", "nodes"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenGraph)
    ->ArgsProduct({{kFanOut}, {250, 500, 1000}})
    ->ArgNames({"shape", "nodes"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
