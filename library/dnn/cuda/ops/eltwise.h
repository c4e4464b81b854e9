// The Eltwise and Where handles. Eltwise: a unary math function of one input, or a
// binary operation of two or more inputs with broadcasting folded from the left into
// the output ((in0 op in1) op in2 ...), in the layout most of the input elements are
// stored in (a tie gives NCHW).
#pragma once

#include <cstdint>
#include <vector>

#include "dnn/cuda/runtime/handle.h"
#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::cuda {

// Whether the operation code is one of the binary kernels' (0 to 5, 12, 14 to 18).
bool isBinaryEltwise(int32_t operation);

// Whether the operation code is one of the unary functions' (6 to 11, 13).
bool isUnaryEltwise(int32_t operation);

// The layout of the operation: NHWC only when the NHWC inputs hold strictly more
// elements in all than the NCHW ones.
uint32_t majorityLayout(const std::vector<std::pair<uint32_t, uint64_t>>& layoutCounts);

class EltwiseHandle final : public Handle {
public:
    EltwiseHandle(int32_t operation, uint32_t layout) : operation(operation), layout(layout) {}
    const int32_t operation;
    const uint32_t layout;
};

// The Where handle: x where the condition is above 0.5, else y, the three inputs
// broadcast to the output in NCHW order (the output is NCHW).
class WhereHandle final : public Handle {};

}  // namespace nodra::dnn::cuda
