// The device of the CUDA plug-in's host-emulation variant (libnodra_cuda.so of the
// cuda_host scenario, never installed): the plug-in's own sources and host launchers
// on the device-API fake, with one device "host emulation" of compute capability
// 8.6. A call fails with the status the probe holds under "cuda.fail.<call>" (for
// example "cuda.fail.cudnnCreate"), so that a test can make any call fail.
#include "api/plugins/plugin_probe.h"
#include "dnn/cuda/device/device_api.h"
#include "support/fake_cuda_device.h"

namespace nodra::dnn::cuda {

namespace {

struct HostEmulationDevice {
    HostEmulationDevice() {
        fake.addDevice(test::FakeCudaDevice::device("host emulation", 8, 6));
        fake.setFailureSource([](const std::string& name) {
            return static_cast<int>(test::probe::get("cuda.fail." + name));
        });
    }
    test::FakeCudaDevice fake;
};

}  // namespace

DeviceApi& pluginDeviceApi() {
    static HostEmulationDevice device;
    return device.fake;
}

}  // namespace nodra::dnn::cuda
