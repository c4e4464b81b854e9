// A CUDA module of one element type (float or CudaHalf) on a fake device, and
// windows over buffers of their own size, for the tests of the module's memories and
// operator groups.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "dnn/cuda/runtime/module.h"
#include "support/fake_cuda_device.h"

namespace nodra::test {

template <typename T>
struct FakeCudaModule {
    // A device of that capability (discrete unless `integrated`), of that name, on the
    // registry given (none: the module saves no convolution algorithm).
    explicit FakeCudaModule(int major = 8, int minor = 6, bool integrated = false,
                            const std::shared_ptr<dnn::cuda::CudaResource>& registry = nullptr,
                            const std::string& name = "GPU")
        : FakeCudaModule(deviceOf(name, major, minor, integrated), registry) {}
    // A device of these properties.
    explicit FakeCudaModule(const dnn::cuda::DeviceProperties& properties,
                            const std::shared_ptr<dnn::cuda::CudaResource>& registry = nullptr) {
        fake.addDevice(properties);
        module = std::make_unique<dnn::cuda::CudaModule<T>>(
            fake, std::weak_ptr<dnn::cuda::CudaResource>(registry),
            std::make_shared<dnn::_DnnAcceleratorSpec>(
                dnn::_DnnAcceleratorSpec{"key", sizeof(T) == 2 ? dnn::kDnnSpecFlagFp16 : 0, 0}),
            0);
    }
    static dnn::cuda::DeviceProperties deviceOf(const std::string& name, int major, int minor,
                                                bool integrated) {
        auto properties = FakeCudaDevice::device(name, major, minor);
        properties.integrated = integrated;
        return properties;
    }
    // A window of the engine's record over a buffer of its own size.
    dnn::DnnMemoryRef memory(const dnn::DimXYZW& shape) {
        const dnn::DnnBufferRef buffer = module->createBuffer(size_t(shape.count) * sizeof(T));
        return module->createMemory(buffer, shape, 0);
    }

    FakeCudaDevice fake;
    std::unique_ptr<dnn::cuda::CudaModule<T>> module;
};

// The engine's record of extents (innermost first) and a rank.
inline dnn::DimXYZW recordOf(const std::array<uint32_t, 4>& d, int32_t rank) {
    return {int32_t(d[0]),
            int32_t(d[1]),
            int32_t(d[2]),
            int32_t(d[3]),
            int32_t(uint64_t(d[0]) * d[1] * d[2] * d[3]),
            rank};
}

}  // namespace nodra::test
