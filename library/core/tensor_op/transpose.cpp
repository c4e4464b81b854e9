/*
 * Checks that order, types and element counts agree, then hands the permutation to a
 * simd::Transpose kernel. Empty tensors return early, and a source with one element or one axis is
 * a plain copy, so the kernel path has at least two axes and two elements.
 */
#include "core/tensor_op/transpose.h"

#include "core/simd/transpose.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/element_types.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

using util::exceptions::NodraInternalLogicError;

void transpose(Tensor& dst, const ConstTensor& src, const std::vector<uint32_t>& order) {
    const Shape& shape = src.getShape();
    // simplifyPermutation below gets shape.dims() and perm with one shared length, so the two must
    // match first.
    if (order.size() != shape.rank()) {
        throw NodraInternalLogicError(
            "The specified ordered dimension differs from that of Tensor.");
    }
    std::vector<int32_t> perm(order.begin(), order.end());
    if (!simd::Transpose::isPermutation(perm.data(), static_cast<int32_t>(perm.size()))) {
        throw NodraInternalLogicError(util::concatMessage(
            "The specified order is not a permutation of the axes of Tensor ", shape, "."));
    }
    requireSameDatatype(dst.getDatatype(), src.getDatatype());
    if (dst.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Unsupported data type");
    }
    const uint64_t count = shape.elementCount();
    // Counts are compared, not dimensions: a [2, 3] source with order {1, 0} may go to a [3, 2] or
    // a [6] destination.
    if (dst.getShape().elementCount() != count) {
        throw NodraInternalLogicError(util::concatMessage(
            "Transpose: the destination ", dst.getShape(), " does not hold the elements of ",
            shape, "."));
    }
    if (count == 0) return;
    if (count == 1 || shape.rank() == 1) {
        // src is given dst's shape because the two can still differ here, such as [6] and [2, 3].
        copy(dst, src.reshaped(dst.getShape()));
        return;
    }

    const int32_t datatype = simd::Transpose::isSupported(dst.getOwner(), dst.getDatatype())
                                 ? dst.getDatatype()
                                 : util::kDatatypeFloat32;
    // The kernel is built from the extents and permutation filled in here; dst's own dimensions
    // are not passed on.
    std::vector<int32_t> outExtents, inExtents, reducedPerm;
    simd::Transpose::simplifyPermutation(outExtents, inExtents, reducedPerm, shape.dims().data(),
                                         perm.data(), static_cast<int32_t>(perm.size()));
    std::shared_ptr<simd::Transpose> kernel = simd::Transpose::create(
        dst.getOwner(), Shape(outExtents), Shape(inExtents), datatype, reducedPerm);
    if (!kernel) throw NodraInternalLogicError("Unsupported data type");
    kernel->runData(dst.getMutableData(), src.getData());
}

}  // namespace nodra::core::tensor_op
