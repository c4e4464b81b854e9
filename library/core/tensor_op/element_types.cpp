#include "core/tensor_op/element_types.h"

#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

uint32_t computeElementSize(int32_t datatype) {
    if (datatype == util::kDatatypeFloat32) return 4;
    if (datatype == util::kDatatypeFloat16) return 2;
    throw util::exceptions::NodraInternalLogicError("Unsupported data type");
}

void requireSameDatatype(int32_t a, int32_t b) {
    if (a != b) throw util::exceptions::NodraInternalLogicError("Unsupported datatype");
}

}  // namespace nodra::core::tensor_op
