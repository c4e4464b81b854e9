// The Expand handle: the input repeated along its axes of extent 1 to the output's
// logical dims, in NCHW order (the output is NCHW); shapes are read at every run.
#pragma once

#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

class ExpandHandle final : public Handle {};

}  // namespace nodra::dnn::cuda
