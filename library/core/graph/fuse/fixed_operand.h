// Operand blobs (axes, indices) whose values a fusion pass may read once and bake into
// the layers it creates: the values must be known now and stay the same for every
// later run and every later input shape.
#pragma once

#include <memory>
#include <optional>
#include <vector>

namespace nodra::core {
class Graph;
class Blob;
}  // namespace nodra::core

namespace nodra::core::fuse {

// The blob is a graph constant with static data computed from graph constants alone:
// every blob upstream without a producing layer is a graph constant, and no layer
// upstream reads only shapes (those are folded anew whenever an input shape changes)
// or holds a subgraph. Values derived from an input shape are therefore not fixed.
bool isFixedOperand(const Graph& graph, const std::shared_ptr<Blob>& blob);

// The values of a fixed rank-1 operand, read as float32 (as the layers read them);
// nothing for a null, variable, sequence, unsettled or non-rank-1 blob.
std::optional<std::vector<float>> readFixedVector(const Graph& graph,
                                                  const std::shared_ptr<Blob>& blob);

}  // namespace nodra::core::fuse
