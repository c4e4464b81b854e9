// The Random handle: uniform or normal pseudo-random values into the output (NCHW)
// on the random kernels (kernels/random.h), with a running seed advanced by the
// element count after every successful run, so that consecutive runs draw fresh
// values. The element count is that of creation; the update answers false when the
// output's dims changed (Handle::isBoundTo). Bernoulli runs on the CPU.
#pragma once

#include <cstdint>

#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// Distribution codes: 0 uniform, 1 normal (2, Bernoulli, is refused).
bool isRandomSupportedBy(int32_t distribution);

// Bound memory: the output.
class RandomHandle final : public Handle {
public:
    uint64_t elementCount = 0;
    float low = 0.0f, high = 1.0f;    // uniform
    float mean = 0.0f, scale = 1.0f;  // normal
    int32_t seed = 1;
    uint32_t distribution = 0;
};

}  // namespace nodra::dnn::cuda
