// LSTM on the Vulkan module (gates i, o, f, c; sigmoid, tanh, tanh; forward, reverse
// or bidirectional; optional B, initial_h and initial_c). Nothing is recorded at
// creation: the first run records the whole sequence, per step and direction the
// input product x(t) W^T (lstm_gemm or lstm_gemm_small_m), the recurrent product
// h(t-1) R^T (or a zero fill at a pass's first step without initial_h), the fused
// cell (lstm_cell) and a copy of h into Y, in command buffers of at most 32 steps.
// The four one-step work buffers lie in the context's scratch memory; the recording
// is made again once the scratch generation has moved. A sequence of length 0 gives
// Y_h and Y_c the initial states (zeros without them).
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

class VulkanContext;

// The steps one command buffer holds.
constexpr uint32_t kLstmStepsPerCommandBuffer = 32;

// The gate products' kernel for a batch: the blocked one from 16 rows on (rows per
// work group: 16 up to 16 rows, 32 up to 32, else 64; 16 on Mali, 32 on AMD other
// than its first family), else one work group per output element whose `size`
// invocations split the K products: one subgroup, summed by subgroup arithmetic, for
// K up to 32 subgroups' worth when the device has it (never on Adreno), else about 16
// products each, rounded up to a power of two (at most 64 on Adreno 0x500005).
struct LstmGemmPlan {
    bool blocked;
    uint32_t size;
    bool subgroups;
};
LstmGemmPlan lstmGemmPlanOf(const VulkanContext& context, uint32_t batch, uint32_t k);

}  // namespace nodra::dnn::vulkan
