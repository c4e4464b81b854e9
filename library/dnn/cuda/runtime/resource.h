// The process-wide device registry of the CUDA plug-in: one FP32 and one FP16 record
// per accepted device, their key and display texts, the map from key to device
// ordinal, and the saved convolution-algorithm choices the convolution handles keep.
// Built once, by the first export that needs the records, and kept until unload.
//
// Enumeration: devices in ordinal order. The toolkit's code starts at compute
// capability 7.5, so a device is accepted at 7.5 or at 8.0 and up; the first device
// below that, or whose properties cannot be read, ends the enumeration (later
// devices are not examined). A failing device count lists nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/saved_algorithms.h"
#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::cuda {

// Whether the plug-in offers a device of this compute capability.
bool isAcceptedCapability(int major, int minor);
// The record key: each UUID byte as a sign-extended 32-bit number in lower-case
// hexadecimal without leading zeros (0x0a -> "a", 0x9c -> "ffffff9c"), then ":FP32"
// or ":FP16".
std::string makeDeviceKey(const DeviceProperties& properties, bool fp16);
// "<name> (<major>.<minor>, FP32)" or ", FP16)".
std::string makeDisplayName(const DeviceProperties& properties, bool fp16);

class CudaResource {
public:
    // Enumerates the devices of `api`; never throws for a missing or failing runtime.
    explicit CudaResource(DeviceApi& api);
    virtual ~CudaResource();
    CudaResource(const CudaResource&) = delete;
    CudaResource& operator=(const CudaResource&) = delete;

    virtual const std::vector<std::shared_ptr<_DnnAcceleratorSpec>>& getSpecs() const {
        return specs_;
    }
    virtual const std::map<std::string, int16_t>& getDeviceIndexMap() const {
        return deviceIndexByKey_;
    }
    // Whether a device was accepted.
    bool hasDevices() const { return hasDevices_ != 0; }

    // The convolution algorithms chosen in this process (shared by every module).
    SavedConvolutionAlgorithms& savedAlgorithms() { return savedAlgorithms_; }

private:
    void add(const DeviceProperties& properties, int16_t device, bool fp16);

    std::vector<std::shared_ptr<_DnnAcceleratorSpec>> specs_;
    std::vector<std::string> keys_;
    std::vector<std::string> displayNames_;
    std::map<std::string, int16_t> deviceIndexByKey_;
    SavedConvolutionAlgorithms savedAlgorithms_;
    uint8_t hasDevices_ = 0;
};

}  // namespace nodra::dnn::cuda
