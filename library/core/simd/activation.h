// Base of the CPU activation kernels whose result depends on each value alone.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

class ActivationNormal {
public:
    virtual ~ActivationNormal() = default;

    // Replaces each of the count values at data by the kernel's function of it.
    // data must be aligned to 16 bytes. Only reads the kernel's parameters, so
    // one kernel may be applied from several threads at once.
    virtual void apply(float* data, int32_t count) const = 0;
};

}  // namespace nodra::core::simd
