// A CUDA module of one element type (float or CudaHalf) on a fake device, and
// windows over buffers of their own size, for the tests of the module's memories and
// operator groups.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "dnn/cuda/runtime/module.h"
#include "support/fake_cuda_device.h"
#include "util/half.h"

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

// `count` floats uniform in [low, high) from a fixed seed.
inline std::vector<float> randomFloats(size_t count, uint32_t seed, float low, float high) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(low, high);
    std::vector<float> v(count);
    for (float& x : v) x = u(random);
    return v;
}

// The values as a module of element type T holds them (rounded to half in the FP16
// module), for references computed from what the module computes on.
template <typename T>
std::vector<float> heldByModule(std::vector<float> values) {
    if constexpr (std::is_same_v<T, dnn::cuda::CudaHalf>) {
        for (float& x : values) {
            uint16_t h = 0;
            util::convertFloatToHalf(&h, &x, 1);
            x = util::halfToFloat(h);
        }
    }
    return values;
}

}  // namespace nodra::test
