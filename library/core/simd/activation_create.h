// The table and cascade shared by every activation operation. For generic
// translation units only (it instantiates templates).
#pragma once

#include <memory>

#include "core/simd/activation.h"
#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

// Defines the table (the rows given, best level first) and the cascade that
// NODRA_ACTIVATION_CREATORS declares.
#define NODRA_DEFINE_ACTIVATION_TABLE(Op, ...)                                        \
    const KernelTable<Op::Factory>& Op::kernelTable() {                               \
        static const KernelTable<Factory> table = {__VA_ARGS__};                      \
        return table;                                                                 \
    }                                                                                 \
    std::shared_ptr<Op> Op::createBestCore(KernelContext context, int32_t datatype) { \
        context.reset();                                                              \
        return createFromTable(kernelTable(), datatype);                              \
    }

// The rows of an operation's AVX2, SSE2 and plain levels.
// clang-format off
#define NODRA_ACTIVATION_ROWS(Op)                                \
    {IsaLevel::AVX2, &createFloatCore<Op, Op##AVX2Float>},       \
    {IsaLevel::SSE2, &createFloatCore<Op, Op##SSE2Float>},       \
    {IsaLevel::NOSIMD, &createFloatCore<Op, Op##NOSIMDFloat>}
// clang-format on

#define NODRA_DEFINE_ACTIVATION_CREATORS(Op) \
    NODRA_DEFINE_ACTIVATION_TABLE(Op, NODRA_ACTIVATION_ROWS(Op))

// The same for an operation with an AVX-512 level class (Op##AVX512Float, whose
// applyKernel the operation's unit defines) ahead of the three others.
#define NODRA_DEFINE_ACTIVATION_CREATORS_AVX512(Op)                                              \
    NODRA_DEFINE_ACTIVATION_TABLE(Op, {IsaLevel::AVX512, &createFloatCore<Op, Op##AVX512Float>}, \
                                  NODRA_ACTIVATION_ROWS(Op))

// Defines the three applyKernel of a plain operation Op as calls of the level's
// loop; the extra arguments (the parameter fields) follow data and count.
#define NODRA_DEFINE_ACTIVATION_KERNELS(Op, function, ...)                                \
    void Op##AVX2Float::applyKernel(float* data, int32_t count) const {                   \
        activation_avx2::function(data, count, ##__VA_ARGS__);                            \
    }                                                                                     \
    void Op##SSE2Float::applyKernel(float* data, int32_t count) const {                   \
        activation_sse2::function(data, count, ##__VA_ARGS__);                            \
    }                                                                                     \
    void Op##NOSIMDFloat::applyKernel(float* data, int32_t count) const {                 \
        activation_nosimd::function(data, count, ##__VA_ARGS__);                          \
    }

}  // namespace nodra::core::simd
