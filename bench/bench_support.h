// Helpers shared by the layer benchmarks: a graph built from ONNX protobuf text, the
// text of a float32 graph input, the thread count a benchmark argument names, and the
// protobuf wire encoding the model-open benchmarks write their models with.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/build/graph_builder.h"
#include "core/graph/graph.h"
#include "core/graph/graph_parameter.h"
#include "runtime/nodra_instance.h"
#include "support/proto_bytes.h"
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

// Protobuf wire encoding of a varint field and a length-delimited field.
inline std::string fieldVarint(uint32_t number, uint64_t value) {
    return test::varintBytes(uint64_t{number} << 3) + test::varintBytes(value);
}

inline std::string fieldBytes(uint32_t number, const std::string& payload) {
    return test::varintBytes((uint64_t{number} << 3) | 2) + test::varintBytes(payload.size()) +
           payload;
}

}  // namespace nodra::bench
