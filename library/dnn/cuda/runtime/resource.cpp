// The device enumeration and the record texts of runtime/resource.h.
#include "dnn/cuda/runtime/resource.h"

#include <cstdio>

namespace nodra::dnn::cuda {

// Lists the accepted devices as pairs of records, FP32 then FP16, in parallel vectors where one
// index selects a record, its key and its display text. The constructor reads each device, has add
// append both entries, and links the records to their texts last. A failed count or read stops the
// listing quietly and keeps the records already added.
bool isAcceptedCapability(int major, int minor) { return major >= 8 || (major == 7 && minor >= 5); }

std::string makeDeviceKey(const DeviceProperties& properties, bool fp16) {
    std::string key;
    char digits[12];
    for (const uint8_t byte : properties.uuid) {
        // Bytes from 0x80 up turn negative here and print as eight digits; createModule compares
        // keys exactly, so the rendering must not change.
        const int32_t widened = static_cast<int8_t>(byte);
        std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(widened));
        key += digits;
    }
    return key + (fp16 ? ":FP16" : ":FP32");
}

std::string makeDisplayName(const DeviceProperties& properties, bool fp16) {
    return properties.name + " (" + std::to_string(properties.major) + "." +
           std::to_string(properties.minor) + (fp16 ? ", FP16)" : ", FP32)");
}

CudaResource::CudaResource(DeviceApi& api) {
    int count = 0;
    if (api.getDeviceCount(&count) != kCudaSuccess) return;
    for (int device = 0; device < count && device <= INT16_MAX; ++device) {
        DeviceProperties properties;
        if (api.getDeviceProperties(&properties, device) != kCudaSuccess) break;
        if (!isAcceptedCapability(properties.major, properties.minor)) break;
        add(properties, static_cast<int16_t>(device), false);
        add(properties, static_cast<int16_t>(device), true);
        hasDevices_ = 1;
    }
    // The texts are complete: the records point into them from here on.
    for (size_t i = 0; i < specs_.size(); ++i) {
        // Pointers taken inside add could dangle, since a growing vector moves its strings and
        // short ones may hold their characters inline.
        specs_[i]->name = keys_[i].c_str();
        specs_[i]->value = reinterpret_cast<uint64_t>(displayNames_[i].c_str());
    }
}

CudaResource::~CudaResource() = default;

void CudaResource::add(const DeviceProperties& properties, int16_t device, bool fp16) {
    keys_.push_back(makeDeviceKey(properties, fp16));
    deviceIndexByKey_[keys_.back()] = device;
    displayNames_.push_back(makeDisplayName(properties, fp16));
    auto spec = std::make_shared<_DnnAcceleratorSpec>();
    spec->name = nullptr;
    spec->flags = fp16 ? kDnnSpecFlagFp16 : 0;
    spec->value = 0;
    specs_.push_back(std::move(spec));
}

}  // namespace nodra::dnn::cuda
