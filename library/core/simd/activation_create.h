// The cascade shared by every activation operation. For generic translation units
// only (it instantiates templates).
#pragma once

#include <memory>
#include <utility>

#include "core/simd/activation.h"
#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

// AVX2, SSE2, NEON, NEON_FP16, NOSIMD: the first admitted level whose creator
// builds an object for the type.
template <typename Op>
std::shared_ptr<Op> createActivationCore(int32_t datatype) {
    return createFirstAdmitted<std::shared_ptr<Op>>(
        {IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD},
        [datatype](IsaLevel level) -> std::shared_ptr<Op> {
            switch (level) {
                case IsaLevel::AVX2:
                    return Op::createAVX2Core(datatype);
                case IsaLevel::SSE2:
                    return Op::createSSE2Core(datatype);
                case IsaLevel::NOSIMD:
                    return Op::createNOSIMDCore(datatype);
                default:
                    return nullptr;
            }
        });
}

// Defines the cascade and the level creators that NODRA_ACTIVATION_CREATORS declares.
#define NODRA_DEFINE_ACTIVATION_CREATORS(Op)                                              \
    std::shared_ptr<Op> Op::createBestCore(KernelContext context, int32_t datatype) {     \
        context.reset();                                                                  \
        return createActivationCore<Op>(datatype);                                        \
    }                                                                                     \
    std::shared_ptr<Op> Op::createAVX2Core(int32_t datatype) {                            \
        return createFloatCore<Op, Op##AVX2Float>(datatype);                              \
    }                                                                                     \
    std::shared_ptr<Op> Op::createSSE2Core(int32_t datatype) {                            \
        return createFloatCore<Op, Op##SSE2Float>(datatype);                              \
    }                                                                                     \
    std::shared_ptr<Op> Op::createNOSIMDCore(int32_t datatype) {                          \
        return createFloatCore<Op, Op##NOSIMDFloat>(datatype);                            \
    }

// Defines the three applyKernel of a plain operation Op as calls of the level's
// loop; the extra arguments (the parameter fields) follow data and count.
#define NODRA_DEFINE_ACTIVATION_KERNELS(Op, function, ...)                                \
    void Op##AVX2Float::applyKernel(float* data, int32_t count) const {                   \
        avx2::function(data, count, ##__VA_ARGS__);                                       \
    }                                                                                     \
    void Op##SSE2Float::applyKernel(float* data, int32_t count) const {                   \
        sse2::function(data, count, ##__VA_ARGS__);                                       \
    }                                                                                     \
    void Op##NOSIMDFloat::applyKernel(float* data, int32_t count) const {                 \
        nosimd::function(data, count, ##__VA_ARGS__);                                     \
    }

}  // namespace nodra::core::simd
