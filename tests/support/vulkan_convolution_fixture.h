// The operands of one convolution on a Vulkan module for the convolution tests: the
// memories made from a geometry with random values (stored as the device stores
// them), the handle of the create slot of its rank, a run and the comparison with
// the double reference. Only for programs linked with the plug-in core.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dnn/vulkan/runtime/module.h"
#include "support/convolution_reference.h"
#include "support/vulkan_module_fixture.h"

namespace nodra::test::vulkan_conv {

using nodra::dnn::DimXYZW;
using nodra::dnn::DnnActivationArgsRef;
using nodra::dnn::DnnHandleRef;
using nodra::dnn::DnnMemoryRef;
using nodra::dnn::vulkan::VulkanModule;

// The memory records the engine gives a tensor of these dimensions (N, C, spatial...).
inline DimXYZW recordOf(const conv::Dims& d) {
    int32_t x = 1, y = 1, z = 1, w = 1;
    const size_t r = d.size();
    const auto at = [&](size_t i) { return static_cast<int32_t>(d[i]); };
    if (r == 1) {
        x = at(0);
    } else if (r == 3) {
        x = at(2), y = at(1), z = at(0);
    } else if (r == 4) {
        x = at(3), y = at(2), z = at(1), w = at(0);
    } else {
        x = at(4), y = at(3), z = at(2), w = at(0) * at(1);
    }
    return DimXYZW{x, y, z, w, x * y * z * w, static_cast<int32_t>(std::min<size_t>(r, 4))};
}

template <typename T>
DnnMemoryRef uploaded(VulkanModule<T>& module, const conv::Dims& d, const conv::Floats& values) {
    return uploadedMemory(module, recordOf(d), values);
}

// The operands of one convolution on a module, made from a geometry with random
// values, with the handle of the create slot of its rank.
template <typename T>
struct DeviceConvolution {
    DeviceConvolution(VulkanModule<T>& m, const conv::Geometry& geometry, uint32_t seed)
        : module(m), g(geometry) {
        x = deviceStored<T>(conv::randomFloats(conv::count(g.input), seed));
        w = deviceStored<T>(conv::randomFloats(conv::count(conv::weightDims(g)), seed + 1));
        b = deviceStored<T>(conv::randomFloats(g.m, seed + 2));
        input = uploaded(m, g.input, x);
        weight = uploaded(m, conv::weightDims(g), w);
        if (g.bias) bias = uploaded(m, {g.m}, b);
        output = uploaded(m, conv::outputDims(g), conv::Floats(conv::count(conv::outputDims(g))));
    }
    ~DeviceConvolution() {
        for (const DnnMemoryRef& memory : {input, weight, bias, output})
            if (!memory.expired()) module.destroyMemory(memory);
    }

    DnnHandleRef create(DnnActivationArgsRef args = {}) {
        const size_t r = g.kernel.size();
        if (r == 1) {
            return module.createConvolution1dHandle(output, input, weight, bias, g.padsBegin[0],
                                                    g.padsEnd[0], g.strides[0], g.dilations[0],
                                                    g.group, args);
        }
        if (r == 2) {
            return module.createConvolution2dHandle(output, input, weight, bias, g.padsBegin.data(),
                                                    g.padsEnd.data(), g.strides.data(),
                                                    g.dilations.data(), g.group, args);
        }
        return module.createConvolution3dHandle(
            output, input, weight, bias, static_cast<int32_t>(g.input[0]),
            static_cast<int32_t>(g.input[1]), static_cast<int32_t>(g.m), g.padsBegin.data(),
            g.padsEnd.data(), g.strides.data(), g.dilations.data(), g.group, args);
    }

    conv::Floats run(const DnnHandleRef& handle) {
        module.runConvolution(handle);
        conv::Floats y(conv::count(conv::outputDims(g)));
        module.downloadMemory(y.data(), output, y.size());
        return y;
    }

    // FP32 within 1e-4 and FP16 within 1e-2 of sum |w * x| (+ |bias|) per output,
    // times `scale` (2 for Winograd, whose transforms add and halve); an activation
    // after the sum may stretch the error by its slope (at most 2 here).
    void expectMatches(const conv::Floats& actual, const std::function<double(double, int)>& f,
                       const std::string& what, double scale = 1.0) {
        if (expected.empty()) expected = conv::reference(g, x, w, b, &magnitude);
        const bool fp16 = std::is_same<T, unsigned short>::value;
        const double relative = (fp16 ? 1e-2 : 1e-4) * (f ? 2.0 : 1.0) * scale;
        const uint64_t plane = conv::count(conv::outputDims(g)) / (g.input[0] * g.m);
        int reported = 0;
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i) {
            const int channel = static_cast<int>(i / plane % g.m);
            const double want = f ? f(expected[i], channel) : double(expected[i]);
            const double tolerance = relative * magnitude[i] + (fp16 ? 2e-3 : 1e-6);
            if (!(std::fabs(actual[i] - want) <= tolerance) && reported++ < 5)
                ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", want "
                              << want << " within " << tolerance;
        }
    }

    VulkanModule<T>& module;
    conv::Geometry g;
    conv::Floats x, w, b;
    // The reference, computed at the first comparison.
    conv::Floats expected;
    std::vector<double> magnitude;
    DnnMemoryRef input, weight, bias, output;
};

inline conv::Geometry geometry(conv::Dims input, uint32_t m, int32_t group, conv::Ints kernel,
                               conv::Ints strides, conv::Ints padsBegin, conv::Ints padsEnd,
                               conv::Ints dilations, bool bias = true) {
    return conv::Geometry{std::move(input),
                          m,
                          group,
                          std::move(kernel),
                          std::move(strides),
                          std::move(padsBegin),
                          std::move(padsEnd),
                          std::move(dilations),
                          bias};
}

}  // namespace nodra::test::vulkan_conv
