// Reader of network descriptions in protobuf text form (prototxt). The reader knows
// no schema: every field name is accepted and every value stays text.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>

#include <boost/property_tree/ptree_fwd.hpp>

namespace nodra::util::ptree {

// Deepest nesting of blocks (a dotted key counts one level per part) that the reader
// accepts; deeper input raises NodraBroken.
constexpr int kPrototxtMaxDepth = 256;

// The most layers (top-level "layer" and "layers" blocks) a network description may
// hold, the same limit as the nodes of an ONNX graph; more raise NodraBroken "The
// network has more than 1000000 layers." while the text is read.
constexpr size_t kPrototxtMaxLayers = 1000000;

// Reads the stream to its end and returns the tree: every field is a child of the
// root in file order, keyed by its field name; a field with a value is a leaf holding
// the value text, a block is a node with children and empty data. A key containing
// "." is a path: its leading parts name intermediate nodes (the first existing child
// of that name, or a new one). Format errors raise NodraBroken; a stream error ends
// the reading.
boost::property_tree::ptree parsePrototxt(const std::shared_ptr<std::istream>& stream);
boost::property_tree::ptree parsePrototxt(std::istream& stream);
// The same with another layer limit in place of kPrototxtMaxLayers (the message
// names that limit): lets the limit's edges be checked on a small text.
boost::property_tree::ptree parsePrototxt(std::istream& stream, size_t maxLayers);

}  // namespace nodra::util::ptree
