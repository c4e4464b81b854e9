// The fake the plug-in's runtime runs on in dnn_cuda_tests (plugin_fake_device.cpp).
#pragma once

#include "support/fake_cuda_device.h"

namespace nodra::test {

FakeCudaDevice& cudaPluginFake();

}  // namespace nodra::test
