// A device API header that names a CUDA header: the layering check must refuse it.
#pragma once
#include <cuda_runtime.h>
