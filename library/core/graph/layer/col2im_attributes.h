// The attribute table of the Col2Im layer's ONNX builder: each known attribute
// stores its "ints" list (read as unsigned 32-bit values) into the builder field
// of the same meaning; any other attribute is an error.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core {

// The builder fields the attributes fill; empty unless the node has the attribute.
struct Col2ImAttributeFields {
    std::vector<int32_t> dilations;
    std::vector<int32_t> pads;
    std::vector<int32_t> strides;
};

// Stores an attribute's "ints" list into its field. Values above 2147483647 (the
// list reader gives 4294967295 for negative or too large entries) saturate to
// 2147483647 rather than wrapping to negative numbers.
using Col2ImAttributeHandler = void (*)(Col2ImAttributeFields&, const std::vector<uint32_t>&);

// "dilations", "pads", "strides". Read-only after load.
extern const std::map<std::string, Col2ImAttributeHandler> col2ImAttributeHandlers;

// Runs the handler of the attribute `name` on the list tree.getUIntList("ints").
// An unknown name throws NodraLayerInitializeFailed
// "Unknown attribute '<name>' is found." before the tree is read.
template <typename Tree>
void applyCol2ImAttribute(Col2ImAttributeFields& fields, const std::string& name, Tree& tree) {
    const auto it = col2ImAttributeHandlers.find(name);
    if (it == col2ImAttributeHandlers.end()) {
        throw util::exceptions::NodraLayerInitializeFailed(
            util::concatMessage("Unknown attribute '", name, "' is found."));
    }
    const auto ints = tree.getUIntList("ints");
    it->second(fields, std::vector<uint32_t>(ints.begin(), ints.end()));
}

}  // namespace nodra::core
