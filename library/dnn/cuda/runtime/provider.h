// The CUDA plug-in's provider identity, answered by its exports before any CUDA
// library is loaded.
#pragma once

#include <cstdint>

namespace nodra::dnn::cuda {

constexpr char kProviderName[] = "cuDNN";
constexpr int32_t kProviderId = 2;
constexpr int32_t kProviderType = 2;

}  // namespace nodra::dnn::cuda
