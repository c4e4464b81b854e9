// The Transpose handle: the output (always NCHW) is the input's NCHW view permuted
// by the engine's axis masks, with the transposing copy of runtime/transpose.h.
#pragma once

#include <array>
#include <cstdint>

#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// The stored permutation of the engine's masks: entry i of `masks` (outermost output
// axis first) is the bit of the input axis it takes, counted from the innermost
// (1, 2, 4, 8); it becomes perm[rank - 1 - i], and axes from the rank on stay in
// place. False when an entry is not one bit of an axis below the rank, or names an
// axis twice.
bool transposePermutation(const int32_t* masks, int32_t rank, std::array<uint32_t, 4>* perm);

class TransposeHandle final : public Handle {
public:
    explicit TransposeHandle(const std::array<uint32_t, 4>& perm) : perm(perm) {}
    const std::array<uint32_t, 4> perm;
};

}  // namespace nodra::dnn::cuda
