/*
 * Expands values and their positions into a dense tensor in one pass. Types and shapes are checked
 * while dst is still untouched; then dst is cleared and the values are copied as raw bytes to
 * row-major positions. The positions are checked inside the loop, so a bad one raises after
 * earlier values were written.
 */
#include "core/tensor_op/sparse_to_dense.h"

#include <cstring>

#include "core/tensor_op/copy.h"
#include "core/tensor_op/element_types.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraLayerInitializeFailed;

void sparseToDense(Tensor& dst, const ConstTensor& values, const ConstTensor& indices) {
    if (indices.getDatatype() != util::kDatatypeUint32) {
        throw NodraInternalLogicError("Unsupported datatype");
    }
    requireSameDatatype(values.getDatatype(), dst.getDatatype());
    const uint32_t es = computeElementSize(dst.getDatatype());

    const Shape& dstShape = dst.getShape();
    const Shape& indexShape = indices.getShape();
    const uint64_t n = values.getShape().elementCount();
    const uint64_t total = dstShape.elementCount();
    const uint64_t indexCount = indexShape.elementCount();
    const uint32_t rank = dstShape.rank();
    // One axis: n linear positions; two axes: n rows of one coordinate per axis.
    const bool linear = indexShape.rank() == 1;
    // With 5 values and a dst of [2, 3, 4], indices must be [5] or [5, 3]. This keeps the reads of
    // index[] below within its elements.
    if (linear ? indexCount != n
               : indexShape.rank() != 2 || indexShape.dims()[0] != n ||
                     indexShape.dims()[1] != rank) {
        throw NodraLayerInitializeFailed(util::concatMessage(
            "Sparse indices ", indexShape, " do not fit ", n, " values in a tensor ", dstShape,
            "."));
    }

    zero(dst);
    const auto* index = indices.getDataAs<uint32_t>();
    const auto* in = static_cast<const unsigned char*>(values.getData());
    auto* out = static_cast<unsigned char*>(dst.getMutableData());
    const std::vector<uint32_t>& dims = dstShape.dims();
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t k = 0;
        if (linear) {
            k = index[i];
        } else {
            for (uint32_t j = 0; j < rank; ++j) {
                const uint32_t coordinate = index[i * rank + j];
                // The folded position alone could hide an overrun: in [2, 3], row (0, 3) folds to
                // 3, which is below 6 but belongs to element (1, 0).
                if (coordinate >= dims[j]) {
                    throw NodraLayerInitializeFailed("Indices out of range.");
                }
                // In [2, 3, 4], row (1, 2, 3) folds to 1, 5, then 23.
                k = k * dims[j] + coordinate;
            }
        }
        if (k >= total) throw NodraLayerInitializeFailed("Indices out of range.");
        std::memcpy(out + k * es, in + i * es, es);
    }
}

}  // namespace nodra::core::tensor_op
