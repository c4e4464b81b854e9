/*
 * Answers whether an activation kernel exists for an element type.
 */
#include "core/simd/activation.h"

#include <utility>

#include "util/datatype.h"

namespace nodra::core::simd {

bool Activation::isSupported(KernelContext context, int32_t datatype) {
    return isTypeSupportedByCores(std::move(context), datatype);
}

bool Activation::isTypeSupportedByCores(KernelContext context, int32_t datatype) {
    // The context is released unread; the answer rests on the element type and the admitted
    // levels.
    context.reset();
    return anyAdmittedLevelAccepts(
        {IsaLevel::AVX2, IsaLevel::SSE2, IsaLevel::NOSIMD},
        [datatype](IsaLevel level) {
            switch (level) {
                case IsaLevel::AVX2:
                case IsaLevel::SSE2:
                case IsaLevel::NOSIMD:
                    // The three listed levels give the same answer, so one admitted level is
                    // enough for float32.
                    return datatype == util::kDatatypeFloat32;
                default:
                    return false;
            }
        });
}

}  // namespace nodra::core::simd
