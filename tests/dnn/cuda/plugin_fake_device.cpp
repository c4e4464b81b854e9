// The device the plug-in's runtime sees in dnn_cuda_tests: the fake of
// cudaPluginFake(), with an 8.6 device whose UUID has bytes of every width and a
// 7.5 device.
#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/test_plugin_device.h"

#include <algorithm>

namespace nodra::test {

namespace {

struct PluginDevices {
    PluginDevices() {
        dnn::cuda::DeviceProperties first = FakeCudaDevice::device("Example GPU", 8, 6);
        const uint8_t uuid[16] = {0x9c, 0x0a, 0x00, 0x7f, 0x80, 0xff, 0x01, 0x10,
                                  0x2b, 0xc4, 0x05, 0x60, 0x0f, 0xe0, 0x33, 0x44};
        std::copy(uuid, uuid + 16, first.uuid);
        fake.addDevice(first);
        fake.addDevice(FakeCudaDevice::device("Second GPU", 7, 5));
    }
    FakeCudaDevice fake;
};

}  // namespace

FakeCudaDevice& cudaPluginFake() {
    static PluginDevices devices;
    return devices.fake;
}

}  // namespace nodra::test

namespace nodra::dnn::cuda {

DeviceApi& pluginDeviceApi() { return test::cudaPluginFake(); }

}  // namespace nodra::dnn::cuda
