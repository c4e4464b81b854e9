// Uniform and normal random numbers on the Vulkan module. Generation is counter-based:
// element i of a run is a function of i, of a seed word kept in a device buffer of the
// handle and (normal) of the element count n. The first run writes the caller's seed
// into the word; every run generates from the word and then advances it on the device,
// by n for uniform and by 2n for normal numbers (whose second stream reads word + n),
// so runs never share hash inputs and no run moves data between host and device.
// Bernoulli (distribution code 2) stays on the engine's CPU layer.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// The hash of the generators (PCG step and RXS-M-XS permutation) and the value in
// (0, 1) a hash maps to: (h' + 0.5) / 2^23 with h' the 23 high bits of h, exact in
// 32-bit floats.
uint32_t randomHash(uint32_t value);
float randomUnitOpen(uint32_t hash);

// Distribution 0 or 1 and an output within one storage-buffer binding (an empty one
// included).
template <typename T>
bool isVulkanRandomSupported(const VulkanModule<T>& module, const DnnShapeDescriptor& output,
                             int32_t distribution);
// Records the seed write and the run (generation, then the seed's advance); an empty
// output records nothing. `normal`: first = mean and second = standard deviation, else
// first = low and second = high.
template <typename T>
DnnHandleRef createVulkanRandomHandle(VulkanModule<T>& module, DnnMemoryRef output, bool normal,
                                      float first, float second, int32_t seed);
template <typename T>
void runVulkanRandom(VulkanModule<T>& module, DnnHandleRef handle);

}  // namespace nodra::dnn::vulkan
