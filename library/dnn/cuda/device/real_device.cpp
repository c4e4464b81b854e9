// The plug-in that is installed runs on the CUDA libraries.
#include "dnn/cuda/device/device_api.h"

namespace nodra::dnn::cuda {

DeviceApi& pluginDeviceApi() { return cudaDeviceApi(); }

}  // namespace nodra::dnn::cuda
