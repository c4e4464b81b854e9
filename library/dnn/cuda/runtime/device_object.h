// libnodra_cuda_device.so, the part of the CUDA plug-in that links the CUDA runtime,
// cuBLAS, cuBLASLt and cuDNN (runtime, operators, kernels, exports.cpp), beside
// libnodra_cuda.so. The plug-in opens it only when a CUDA module is made, and lists
// the devices in nodra_cuda_list, a program beside it, so that a process that uses
// no CUDA environment never maps a CUDA library. Both find the object by absolute
// path in their own directory (util::libraryDirectory()), never through a search path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_exports.h"

namespace nodra::dnn::cuda {

constexpr char kDeviceObjectName[] = "libnodra_cuda_device.so";
constexpr char kListerName[] = "nodra_cuda_list";

// The device object's exports that the plug-in forwards to (the index of
// getAcceleratorSpec is taken as a 32-bit word, as runtime/exports.cpp declares it).
struct DeviceObject {
    CreateDnnAcceleratorInstanceFn create = nullptr;
    DestroyDnnAcceleratorInstanceFn destroy = nullptr;
    GetAcceleratorCountFn count = nullptr;
    void (*spec)(_DnnAcceleratorSpec* spec, int32_t index) = nullptr;
    CheckAcceleratorErrorFn checkError = nullptr;
};

// Opens `directory`/libnodra_cuda_device.so (RTLD_NOW | RTLD_LOCAL; it stays loaded)
// and binds its exports. Nothing when the directory is unknown, the file is missing
// or cannot be loaded, or an export is missing; `error` then says which.
std::optional<DeviceObject> openDeviceObject(const std::filesystem::path& directory,
                                             std::string& error);

// One device record as the plug-in keeps it.
struct DeviceRecord {
    std::string key;
    std::string display;
    uint32_t flags = 0;
};

// The records the device object lists in this process.
std::vector<DeviceRecord> listDevices(const DeviceObject& object);
// The lister's answer (dnn/child_program.h words): the record count, then per record
// its key, display text and flags; and its reading, nothing for a malformed answer.
std::string encodeListing(const std::vector<DeviceRecord>& records);
std::optional<std::vector<DeviceRecord>> decodeListing(const std::string& answer);

}  // namespace nodra::dnn::cuda
