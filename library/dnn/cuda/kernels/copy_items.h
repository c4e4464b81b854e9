// The items of the copy family (one element each), shared by the device kernels
// (copy.cu) and the host launchers (host/copy.cpp).
#pragma once

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

template <typename E>
NODRA_HD inline void memcpyItem(uint64_t i, const E* source, E* destination) {
    destination[i] = source[i];
}

NODRA_HD inline void half2FloatItem(uint64_t i, const __half* source, float* destination) {
    destination[i] = __half2float(source[i]);
}

}  // namespace nodra::dnn::cuda::kernels
