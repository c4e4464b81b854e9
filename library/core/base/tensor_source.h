// A tensor a kernel reads each time it prepares (a bound of Clip, the slope of
// PRelu) whose data the graph computes or rebinds between runs. The source returns
// the tensor as float32, or null once what it reads from is gone.
#pragma once

#include <functional>
#include <memory>

#include "core/base/tensor.h"

namespace nodra::core {

using TensorSource = std::function<std::shared_ptr<ConstTensor>()>;

}  // namespace nodra::core
