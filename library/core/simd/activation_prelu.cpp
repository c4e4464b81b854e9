#include "core/simd/activation_prelu.h"

#include <utility>

#include "core/simd/activation_create.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

NODRA_DEFINE_ACTIVATION_CREATORS(ActivationPRelu)

std::shared_ptr<Activation> ActivationPRelu::create(KernelContext context, int32_t datatype,
                                                    TensorSource slope) {
    std::shared_ptr<ActivationPRelu> kernel = createBestCore(std::move(context), datatype);
    if (kernel) {
        kernel->slope = std::move(slope);
    }
    return kernel;
}

namespace {

// Pitch and size of the axis `fromEnd` places before the end (1 = last), or 0 and 1
// when the shape has no such axis.
uint32_t pitchFromEnd(const Shape& shape, uint32_t fromEnd) {
    return shape.rank() >= fromEnd
               ? static_cast<uint32_t>(shape.pitch(-static_cast<int32_t>(fromEnd)))
               : 0;
}

int32_t sizeFromEnd(const Shape& shape, uint32_t fromEnd) {
    return shape.rank() >= fromEnd ? static_cast<int32_t>(shape.dim(-static_cast<int32_t>(fromEnd)))
                                   : 1;
}

}  // namespace

void ActivationPRelu::prepare() {
    const std::shared_ptr<ConstTensor> tensor = slope ? slope() : nullptr;
    if (!tensor) {
        throw util::exceptions::NodraInternalLogicError("PRelu: the slope blob no longer exists.");
    }
    const Shape& shape = tensor->getShape();
    slopeData = tensor->getDataAs<float>();
    pitchN = pitchFromEnd(shape, 4);
    pitchC = pitchFromEnd(shape, 3);
    pitchH = pitchFromEnd(shape, 2);
    pitchW = pitchFromEnd(shape, 1);
    slopeHeight = sizeFromEnd(shape, 2);
    slopeWidth = sizeFromEnd(shape, 1);
    slopeBatch = sizeFromEnd(shape, 4);
    slopeChannels = sizeFromEnd(shape, 3);
}

#define NODRA_DEFINE_PRELU_KERNELS(Level, ns)                                                   \
    void ActivationPRelu##Level##Float::applyTile2x4Kernel(float* data, int32_t count,          \
                                                           int32_t n, int32_t c, int32_t y,     \
                                                           int32_t x) const {                   \
        ns::applyPReluTile({data, count, n, c}, layout(), y, x, 2, 4);                          \
    }                                                                                           \
    void ActivationPRelu##Level##Float::applyTile2x8Kernel(float* data, int32_t count,          \
                                                           int32_t n, int32_t c, int32_t y,     \
                                                           int32_t x) const {                   \
        ns::applyPReluTile({data, count, n, c}, layout(), y, x, 2, 8);                          \
    }                                                                                           \
    void ActivationPRelu##Level##Float::applyTwoTiles2x2Kernel(                                 \
        float* data, int32_t count, int32_t n, int32_t c, int32_t yA, int32_t xA, int32_t yB,   \
        int32_t xB) const {                                                                     \
        ns::applyPReluTwoTiles2x2({data, count, n, c}, layout(), yA, xA, yB, xB);               \
    }                                                                                           \
    void ActivationPRelu##Level##Float::applyRow8Kernel(float* data, int32_t count, int32_t n,  \
                                                        int32_t c, int32_t y, int32_t x) const {\
        ns::applyPReluTile({data, count, n, c}, layout(), y, x, 1, 8);                          \
    }                                                                                           \
    void ActivationPRelu##Level##Float::applyTile4x8Kernel(float* data, int32_t count,          \
                                                           int32_t n, int32_t c, int32_t y,     \
                                                           int32_t x) const {                   \
        ns::applyPReluTile({data, count, n, c}, layout(), y, x, 4, 8);                          \
    }                                                                                           \
    void ActivationPRelu##Level##Float::applySpan16Kernel(float* data, int32_t count,           \
                                                          int32_t n, int32_t c, int32_t y,      \
                                                          int32_t x, int32_t width) const {     \
        ns::applyPReluSpan({data, count, n, c}, layout(), y, x, width, 16);                     \
    }                                                                                           \
    void ActivationPRelu##Level##Float::applySpan8Kernel(float* data, int32_t count, int32_t n, \
                                                         int32_t c, int32_t y, int32_t x,       \
                                                         int32_t width) const {                 \
        ns::applyPReluSpan({data, count, n, c}, layout(), y, x, width, 8);                      \
    }                                                                                           \
    void ActivationPRelu##Level##Float::applySpan4Kernel(float* data, int32_t count, int32_t n, \
                                                         int32_t c, int32_t y, int32_t x,       \
                                                         int32_t width) const {                 \
        ns::applyPReluSpan({data, count, n, c}, layout(), y, x, width, 4);                      \
    }

NODRA_DEFINE_PRELU_KERNELS(AVX2, avx2)
NODRA_DEFINE_PRELU_KERNELS(SSE2, sse2)
NODRA_DEFINE_PRELU_KERNELS(NOSIMD, nosimd)

#undef NODRA_DEFINE_PRELU_KERNELS

}  // namespace nodra::core::simd
