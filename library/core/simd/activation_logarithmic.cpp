#include "core/simd/activation_logarithmic.h"

#include <utility>

#include "core/simd/activation_create.h"
#include "core/simd/activation_kernels.h"

namespace nodra::core::simd {

NODRA_DEFINE_ACTIVATION_CREATORS(ActivationSoftplus)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationMish)
NODRA_DEFINE_ACTIVATION_CREATORS(ActivationErf)

// Gelu's table has an AVX-512 row ahead of the others.
const KernelTable<ActivationGelu::Factory>& ActivationGelu::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX512, &createFloatCore<ActivationGelu, ActivationGeluAVX512Float>},
        {IsaLevel::AVX2, &createFloatCore<ActivationGelu, ActivationGeluAVX2Float>},
        {IsaLevel::SSE2, &createFloatCore<ActivationGelu, ActivationGeluSSE2Float>},
        {IsaLevel::NOSIMD, &createFloatCore<ActivationGelu, ActivationGeluNOSIMDFloat>},
    };
    return table;
}

std::shared_ptr<ActivationGelu> ActivationGelu::createBestCore(KernelContext context,
                                                               int32_t datatype) {
    context.reset();
    return createFromTable(kernelTable(), datatype);
}

NODRA_DEFINE_ACTIVATION_KERNELS(ActivationSoftplus, applySoftplus)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationMish, applyMish)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationErf, applyErf)
NODRA_DEFINE_ACTIVATION_KERNELS(ActivationGelu, applyGelu)
void ActivationGeluAVX512Float::applyKernel(float* data, int32_t count) const {
    activation_avx512::applyGelu(data, count);
}

std::shared_ptr<Activation> ActivationSoftplus::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationMish::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationErf::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

std::shared_ptr<Activation> ActivationGelu::create(KernelContext context, int32_t datatype) {
    return createBestCore(std::move(context), datatype);
}

}  // namespace nodra::core::simd
