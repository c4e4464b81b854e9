// Helpers shared by the benchmarks: a graph built from ONNX protobuf text, the text of
// a float32 graph input, the thread count a benchmark argument names, aligned float
// buffers with the memcpy baseline the memory-bound kernels are read against, and
// the protobuf wire encoding the model-open benchmarks write their models with.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "runtime/nodra_instance.h"
#include "support/proto_bytes.h"
#include "util/aligned_buffer.h"
#include "util/model_format/model_reader.h"

namespace nodra::bench {

// The graph of an ONNX model given as protobuf text, built for `instance`.
inline std::unique_ptr<core::Graph> buildModel(const std::string& text,
                                               const std::shared_ptr<NodraInstance>& instance) {
    auto stream = std::make_shared<std::istringstream>(text);
    core::GraphBuilder builder(util::protobuf_model::openModelStream(stream));
    return builder.build(instance, {}, core::makeGraphParameter());
}

// The protobuf text of a float32 graph input of fixed dimensions.
inline std::string inputText(const std::string& name, const std::vector<int64_t>& dims) {
    std::string t = "  input { name: \"" + name + "\" type { tensor_type { elem_type: 1 shape {";
    for (int64_t d : dims) t += " dim { dim_value: " + std::to_string(d) + " }";
    return t + " } } } }\n";
}

// `arg` threads; 0: the cores this process may run on (taskset), not every core of
// the machine.
inline uint32_t threadsOf(int64_t arg) {
    if (arg != 0) return static_cast<uint32_t>(arg);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return static_cast<uint32_t>(std::max(1, CPU_COUNT(&set)));
}

// n floats in an aligned buffer: value plus a small repeating ramp, so that no two
// neighbours are equal.
inline std::shared_ptr<float> alignedFloats(size_t n, float value) {
    std::shared_ptr<void> raw = util::allocateAlignedBuffer(n * sizeof(float));
    auto* p = static_cast<float*>(raw.get());
    for (size_t i = 0; i < n; ++i) p[i] = value + static_cast<float>(i % 13) * 0.125f;
    return std::shared_ptr<float>(raw, p);
}

// Bytes of one pass that reads and writes `elements` floats, per iteration: what
// memcpy moves.
inline void setReadWriteBytes(benchmark::State& state, size_t elements) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                            static_cast<int64_t>(elements * sizeof(float)));
}

// The memory-bound baseline: memcpy of `elements` floats (argument 0).
inline void memcpyBaseline(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    auto src = alignedFloats(n, 1.0f), dst = alignedFloats(n, 0.0f);
    for (auto _ : state) {
        std::memcpy(dst.get(), src.get(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    setReadWriteBytes(state, n);
}

// Protobuf wire encoding of a varint field and a length-delimited field.
inline std::string fieldVarint(uint32_t number, uint64_t value) {
    return test::varintBytes(uint64_t{number} << 3) + test::varintBytes(value);
}

inline std::string fieldBytes(uint32_t number, const std::string& payload) {
    return test::varintBytes((uint64_t{number} << 3) | 2) + test::varintBytes(payload.size()) +
           payload;
}

}  // namespace nodra::bench
