// Layout questions the tensor operations ask of a Shape before they pick a loop.
#pragma once

#include <cstdint>

#include "util/shape.h"

namespace nodra::core::tensor_op {

// True when the shape's elements lie in row-major order by its own sizes (every
// axis of size above 1 has the stride of a freshly built shape): such data can be
// read as consecutive rows. A transposed shape is not.
inline bool isRowMajorDense(const Shape& shape) {
    uint64_t expected = 1;
    for (uint32_t i = shape.rank(); i-- > 0;) {
        const uint32_t dim = shape.dims()[i];
        if (dim > 1 && shape.strides()[i] != expected) {
            return false;
        }
        expected *= dim;
    }
    return true;
}

// True when two shapes put their elements in the same order (equal pitch lists):
// element i of one lies where element i of the other does.
inline bool sameLayout(const Shape& x, const Shape& y) {
    return x.pitches() == y.pitches();
}

}  // namespace nodra::core::tensor_op
