// The activation kinds of the accelerator interface for the Vulkan and CUDA tests:
// how to make each kind's arguments on a module and its double-precision reference.
// Operators that take an activation in (the activation operator, convolutions)
// share it.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::test {

// The PRelu slopes: element c is the slope of channel c.
inline constexpr float kSlopes[] = {0.25f, -0.5f, 1.5f, 0.0f, 2.0f};

// One activation kind: how to make its arguments on a module, and its reference.
// `channel` is the z coordinate of the element (the PRelu slope index).
struct Kind {
    const char* name;
    int code;
    bool transcendental;
    std::function<nodra::dnn::DnnActivationArgsRef(
        nodra::dnn::DnnAcceleratorModule&, nodra::dnn::DnnMemoryRef, nodra::dnn::DnnMemoryRef,
        nodra::dnn::DnnMemoryRef)>
        make;
    std::function<double(double, int)> reference;
};

inline double erfRef(double v) { return std::erf(v); }

inline std::vector<Kind> kinds() {
    using M = nodra::dnn::DnnAcceleratorModule&;
    using R = nodra::dnn::DnnMemoryRef;
    return {
        {"Relu", 1, false, [](M m, R, R, R) { return m.createReluArgs(); },
         [](double v, int) { return std::max(v, 0.0); }},
        {"LeakyRelu", 2, false, [](M m, R, R, R) { return m.createLeakyReluArgs(0.1f); },
         [](double v, int) { return v < 0 ? v * double(0.1f) : v; }},
        {"TanH", 3, true, [](M m, R, R, R) { return m.createTanHArgs(); },
         [](double v, int) { return std::tanh(v); }},
        {"Sigmoid", 4, true, [](M m, R, R, R) { return m.createSigmoidArgs(); },
         [](double v, int) { return 1 / (1 + std::exp(-v)); }},
        {"PRelu", 5, false, [](M m, R slope, R, R) { return m.createParameterizedReluArgs(slope); },
         [](double v, int c) { return v < 0 ? v * double(kSlopes[c]) : v; }},
        {"Elu", 6, true, [](M m, R, R, R) { return m.createEluArgs(0.7f); },
         [](double v, int) { return v < 0 ? 0.7 * (std::exp(v) - 1) : v; }},
        {"Clip", 7, false, [](M m, R, R lo, R hi) { return m.createClipArgs(lo, hi); },
         [](double v, int) { return std::min(std::max(v, -1.5), 2.0); }},
        {"Erf", 8, true, [](M m, R, R, R) { return m.createErfArgs(); },
         [](double v, int) { return erfRef(v); }},
        {"Softplus", 9, true, [](M m, R, R, R) { return m.createSoftplusArgs(); },
         [](double v, int) { return std::log1p(std::exp(v)); }},
        {"Selu", 10, true, [](M m, R, R, R) { return m.createSeluArgs(1.67326f, 1.0507f); },
         [](double v, int) {
             return v < 0 ? double(1.67326f * 1.0507f) * (std::exp(v) - 1) : v * 1.0507;
         }},
        {"HardSigmoid", 11, false, [](M m, R, R, R) { return m.createHardSigmoidArgs(0.2f, 0.5f); },
         [](double v, int) { return std::min(std::max(v * 0.2 + 0.5, 0.0), 1.0); }},
        {"Softsign", 12, false, [](M m, R, R, R) { return m.createSoftsignArgs(); },
         [](double v, int) { return v / (std::fabs(v) + 1); }},
        {"Celu", 13, true, [](M m, R, R, R) { return m.createCeluArgs(0.5f); },
         [](double v, int) {
             return std::max(v, 0.0) + std::min(0.5 * (std::exp(v / 0.5) - 1), 0.0);
         }},
        {"HardSwish", 14, false, [](M m, R, R, R) { return m.createHardSwishArgs(); },
         [](double v, int) { return v * std::min(std::max(v / 6 + 0.5, 0.0), 1.0); }},
        {"ThresholdedRelu", 15, false,
         [](M m, R, R, R) { return m.createThresholdedReluArgs(1.0f); },
         [](double v, int) { return v > 1.0 ? v : 0.0; }},
        {"Gelu", 16, true, [](M m, R, R, R) { return m.createGeluArgs(); },
         [](double v, int) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
        {"Swish", 17, true, [](M m, R, R, R) { return m.createSwishArgs(); },
         [](double v, int) { return v / (1 + std::exp(-v)); }},
        {"Mish", 18, true, [](M m, R, R, R) { return m.createMishArgs(); },
         [](double v, int) { return v * std::tanh(std::log1p(std::exp(v))); }},
    };
}

}  // namespace nodra::test
