// The transpose of a tensor of 32-bit words, element by element, for the transpose
// kernel tests.
#pragma once

#include <cstdint>
#include <vector>

namespace nodra::test {

// `src` of extents `inDims` with its axes permuted: output axis k is input axis
// perm[k]. In tests/support/transpose_reference.cpp, compiled optimised (the
// rank-6 cases make it most of a test's time unoptimised).
std::vector<uint32_t> naiveTranspose(const std::vector<uint32_t>& src,
                                     const std::vector<uint32_t>& inDims,
                                     const std::vector<int32_t>& perm);

}  // namespace nodra::test
