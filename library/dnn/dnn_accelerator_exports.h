// The C exports of an accelerator plug-in (libnodra_vulkan.so, libnodra_cuda.so),
// which the engine binds by name. Nine are required; the graphics-interop factory
// and releaseResources are optional. A module made by a plug-in's factory is
// destroyed only by the same plug-in's destroyDnnAcceleratorInstance.
#pragma once

#include <cstdint>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn {

extern "C" {
// The module of the device record whose key equals `key`; null when none does.
using CreateDnnAcceleratorInstanceFn = DnnAcceleratorModule* (*)(const char* key);
// A module on a device the host supplies; null for a descriptor kind it does not take.
using CreateDnnAcceleratorInstanceWithGraphicsInteropFn =
    DnnAcceleratorModule* (*)(const GraphicsInteropDescriptor* descriptor);
// Null is ignored.
using DestroyDnnAcceleratorInstanceFn = void (*)(DnnAcceleratorModule* module);
using GetAcceleratorCountFn = void (*)(int32_t* count);
// Copies record `index`; an index outside the list leaves *spec untouched. The texts
// behind the record stay valid only while the plug-in is loaded.
using GetAcceleratorSpecFn = void (*)(_DnnAcceleratorSpec* spec, int16_t index);
using GetAcceleratorProviderNameFn = void (*)(const char** name);
using GetAcceleratorProviderIDFn = void (*)(int32_t* id);
using GetAcceleratorProviderTypeFn = void (*)(int32_t* type);
// An empty path disables the plug-in's disk cache.
using SetAcceleratorCachePathFn = void (*)(const wchar_t* path);
using ReleaseResourcesFn = void (*)();
// The text of the last failure, or null when there is none.
using CheckAcceleratorErrorFn = void (*)(const char** errorText);
}

inline constexpr char kCreateDnnAcceleratorInstanceName[] = "createDnnAcceleratorInstance";
inline constexpr char kCreateDnnAcceleratorInstanceWithGraphicsInteropName[] =
    "createDnnAcceleratorInstanceWithGraphicsInterop";
inline constexpr char kDestroyDnnAcceleratorInstanceName[] = "destroyDnnAcceleratorInstance";
inline constexpr char kGetAcceleratorCountName[] = "getAcceleratorCount";
inline constexpr char kGetAcceleratorSpecName[] = "getAcceleratorSpec";
inline constexpr char kGetAcceleratorProviderNameName[] = "getAcceleratorProviderName";
inline constexpr char kGetAcceleratorProviderIDName[] = "getAcceleratorProviderID";
inline constexpr char kGetAcceleratorProviderTypeName[] = "getAcceleratorProviderType";
inline constexpr char kSetAcceleratorCachePathName[] = "setAcceleratorCachePath";
inline constexpr char kReleaseResourcesName[] = "releaseResources";
inline constexpr char kCheckAcceleratorErrorName[] = "checkAcceleratorError";

}  // namespace nodra::dnn
