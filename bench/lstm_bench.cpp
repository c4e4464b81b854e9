// LSTM layer over X [T, B, I] with hidden size H (forward or bidirectional, biases,
// no other optional input; Y, Y_h and Y_c requested), one thread and every thread
// the process may run on, beside its floor: the same matrix products alone, one
// input projection [T*B, I] x [I, 4H] and T recurrent products [B, H] x [H, 4H] per
// direction, through the same instance's BLAS module. Shapes (T, B, I, H): (100, 1,
// 256, 256), (100, 16, 512, 512), a speech-like (500, 1, 80, 320), and the text
// recogniser's bidirectional (81, 1, 512, 96).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "core/tensor_op/matmul.h"
#include "runtime/nodra_instance.h"
#include "util/datatype.h"
#include "util/model_format/model_reader.h"
#include "util/shape.h"

#include "bench_support.h"

namespace {

using nodra::bench::buildModel;
using nodra::bench::inputText;
using nodra::bench::threadsOf;

using nodra::NodraInstance;
using nodra::core::Shape;

// Fills a repeating ramp with a period of 101 values from -scale to +scale, so every run gets the
// same data. With scale 0.05, index 0 gives -0.05, index 50 gives 0, index 100 gives 0.05 and
// index 101 starts again at -0.05.
std::vector<float> values(size_t count, float scale) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = scale * (static_cast<float>(i % 101) / 50.0f - 1.0f);
    return v;
}

struct Sizes {
    int64_t T, B, I, H, directions;
};

// Skips range(4), the thread argument, which the callers read themselves; the indices must follow
// the order in which shapes() pushes the arguments.
Sizes sizesOf(const benchmark::State& state) {
    return {state.range(0), state.range(1), state.range(2), state.range(3), state.range(5)};
}

// Args: T, B, I, H, threads (0: all), directions (1 forward, 2 bidirectional).
void BM_Lstm(benchmark::State& state) {
    const Sizes s = sizesOf(state);
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(4)));
    // The node is written as model text with all four tensors as graph inputs. Without a direction
    // attribute the operator runs forward. For H = 96, I = 512 and two directions, w is [2, 384,
    // 512], r is [2, 384, 96] and b is [2, 768], since b holds separate input and recurrent biases
    // for four gates.
    const std::string text =
        std::string("ir_version: 8\nopset_import { domain: \"\" version: 14 }\ngraph {\n") +
        "  node { input: \"x\" input: \"w\" input: \"r\" input: \"b\" output: \"y\" output: "
        "\"y_h\" output: \"y_c\" op_type: \"LSTM\" attribute { name: \"hidden_size\" i: " +
        std::to_string(s.H) + " type: INT }" +
        (s.directions == 2 ? " attribute { name: \"direction\" s: \"bidirectional\" type: STRING }"
                           : "") +
        " }\n" + inputText("x", {s.T, s.B, s.I}) + inputText("w", {s.directions, 4 * s.H, s.I}) +
        inputText("r", {s.directions, 4 * s.H, s.H}) + inputText("b", {s.directions, 8 * s.H}) +
        "  output { name: \"y\" }\n  output { name: \"y_h\" }\n" +
        "  output { name: \"y_c\" }\n}\n";
    auto graph = buildModel(text, instance);
    const std::vector<float> x = values(static_cast<size_t>(s.T * s.B * s.I), 1.0f);
    const std::vector<float> w = values(static_cast<size_t>(s.directions * 4 * s.H * s.I), 0.05f);
    const std::vector<float> r = values(static_cast<size_t>(s.directions * 4 * s.H * s.H), 0.05f);
    const std::vector<float> b = values(static_cast<size_t>(s.directions * 8 * s.H), 0.1f);
    // The blob index follows the order in which the inputs are declared in the model text. Weights
    // and biases are set once here, outside the timing.
    graph->setInputBlobData(1, w.data(), w.size() * sizeof(float));
    graph->setInputBlobData(2, r.data(), r.size() * sizeof(float));
    graph->setInputBlobData(3, b.data(), b.size() * sizeof(float));
    for (auto _ : state) {
        // Setting x is part of the timed work, so it counts towards the layer's time but has no
        // counterpart in the floor.
        graph->setInputBlobData(0, x.data(), x.size() * sizeof(float));
        graph->predict();
        benchmark::ClobberMemory();
    }
}

// The floor: the layer's matrix products alone, on the same kind of instance.
void BM_LstmGemmFloor(benchmark::State& state) {
    const Sizes s = sizesOf(state);
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(4)));
    const nodra::core::KernelContext context = nodra::kernelContextOf(instance);
    const int32_t G = static_cast<int32_t>(4 * s.H);
    const int32_t I = static_cast<int32_t>(s.I);
    const int32_t H = static_cast<int32_t>(s.H);
    // Time and batch are folded into one row dimension, which turns the input projection of all
    // steps into a single product.
    const int32_t rows = static_cast<int32_t>(s.T * s.B);
    std::vector<float> x = values(static_cast<size_t>(rows) * I, 1.0f);
    std::vector<float> w = values(static_cast<size_t>(G) * I, 0.05f);
    std::vector<float> r = values(static_cast<size_t>(G) * H, 0.05f);
    // One constant hidden state stands in for every step's, because the floor computes no
    // activations and feeds nothing back.
    std::vector<float> h = values(static_cast<size_t>(s.B) * H, 0.5f);
    std::vector<float> gates(static_cast<size_t>(rows) * G);
    const int32_t f = nodra::util::kDatatypeFloat32;
    const nodra::core::ConstTensor xt(x.data(), Shape(std::vector<int64_t>{rows, I}), f, context);
    const nodra::core::ConstTensor wt(w.data(), Shape(std::vector<int64_t>{G, I}), f, context);
    const nodra::core::ConstTensor rt(r.data(), Shape(std::vector<int64_t>{G, H}), f, context);
    const nodra::core::ConstTensor ht(h.data(), Shape(std::vector<int64_t>{s.B, H}), f, context);
    nodra::core::Tensor gt(gates.data(), Shape(std::vector<int64_t>{rows, G}), f, context);
    for (auto _ : state) {
        // Both directions reuse the same matrices and output buffer; a second direction only
        // doubles the work.
        for (int64_t d = 0; d < s.directions; ++d) {
            // The weights are stored as [G, I], hence the transposed second operand. Beta 0
            // overwrites the results of the previous direction or iteration, so nothing
            // accumulates.
            nodra::core::tensor_op::gemm(false, true, rows, G, I, 1.0f, xt, I, wt, I, 0.0f, gt, G);
            for (int64_t t = 0; t < s.T; ++t) {
                // A view of the rows of step t inside the projection's output. For B = 16 and H =
                // 512, G is 2048 and step 3 starts at float 3 * 16 * 2048 = 98304.
                nodra::core::Tensor step(gates.data() + t * s.B * G,
                                         Shape(std::vector<int64_t>{s.B, G}), f, context);
                // Beta 1 adds the recurrent part to the projection already there. The products
                // stay separate per step, since a real recurrence cannot fold them into one.
                nodra::core::tensor_op::gemm(false, true, static_cast<int32_t>(s.B), G, H, 1.0f, ht,
                                             H, rt, H, 1.0f, step, G);
            }
        }
        benchmark::ClobberMemory();
    }
}

// Each row of sizes ends with the directions, but the benchmarks expect the threads before them:
// {81, 1, 512, 96, 2} with threads 0 becomes {81, 1, 512, 96, 0, 2}.
void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"T", "B", "I", "H", "threads", "directions"});
    const std::vector<std::vector<int64_t>> sizes = {
        {100, 1, 256, 256, 1}, {100, 16, 512, 512, 1}, {500, 1, 80, 320, 1}, {81, 1, 512, 96, 2}};
    for (const auto& size : sizes) {
        for (int64_t threads : {1, 0}) {
            std::vector<int64_t> args(size.begin(), size.end() - 1);
            args.push_back(threads);
            args.push_back(size.back());
            b->Args(args);
        }
    }
}

// Both benchmarks take the same argument lists, so each layer time has a floor to compare with.
// Wall-clock time is used because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_Lstm)->Apply(shapes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LstmGemmFloor)->Apply(shapes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
