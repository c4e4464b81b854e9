// Failing CUDA, cuDNN and cuBLAS(Lt) statuses as the engine's accelerator error
// (NodraDnnError, status -14), on which the engine's layer falls back to the CPU.
// Each check returns for status 0 and otherwise throws with the library's text:
//   "Cuda failure(" cudaGetErrorString ")"
//   "cuDNN failure(" cudnnGetErrorString ")"
//   "cuBLAS failure(" cublasStatusName ")"   (cuBLASLt statuses too)
#pragma once

#include "dnn/cuda/device/device_api.h"

namespace nodra::dnn::cuda {

void checkCudaError(DeviceApi& api, int status);
void checkCudnnError(DeviceApi& api, int status);
void checkCublasError(int status);

// The enumerator name of a cuBLAS status; "unknown error (cublasGetErrorString)" for a
// status outside the table.
const char* cublasStatusName(int status);

}  // namespace nodra::dnn::cuda
