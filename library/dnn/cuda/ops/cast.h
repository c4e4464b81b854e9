// The Cast handle: the output is the input converted to an integer, boolean or
// floating target type (kernels/cast.h) and stored back in the module's element type,
// element by element in the stored order of both memories.
#pragma once

#include <cstdint>

#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

class CastHandle final : public Handle {
public:
    explicit CastHandle(int32_t target) : target(target) {}
    const int32_t target;
};

}  // namespace nodra::dnn::cuda
