// What the CUDA plug-in's exports do (runtime/exports.cpp forwards to these), on the
// device API the plug-in was linked with (pluginDeviceApi()).
#pragma once

#include <cstdint>
#include <memory>

#include "dnn/cuda/runtime/provider.h"
#include "dnn/cuda/runtime/resource.h"
#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::cuda {

// The registry, enumerated on the first call (under the plug-in mutex).
std::shared_ptr<CudaResource> ensureCudaResource();
// A float module for an FP32 key, a half module for an FP16 key (the comparison is
// exact and case-sensitive); null for a key no record has. A failing construction
// throws NodraDnnError.
DnnAcceleratorModule* createModule(const char* key);
// Destroys the module under the plug-in mutex; null is nothing to do.
void destroyModule(DnnAcceleratorModule* module);
// The number of records (a device counts twice), 0 without devices.
int32_t acceleratorCount();
// Copies record `index` (its low 16 bits, signed) into *spec; an index outside the
// list leaves *spec untouched.
void acceleratorSpec(_DnnAcceleratorSpec* spec, int32_t index);

}  // namespace nodra::dnn::cuda
