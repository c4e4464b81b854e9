#include "core/tensor_op/copy_region.h"

#include <algorithm>
#include <cstring>

#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

using util::exceptions::NodraInternalLogicError;

namespace {

constexpr uint64_t kChunkElements = 16384;
constexpr uint64_t kLongRow = 8192;

// Byte offset of the box's first element; raises when the box leaves the tensor.
uint64_t boxStart(const Shape& tensor, const Shape& region, const std::vector<int32_t>& offsets,
                  uint64_t es, const char* which) {
    uint64_t start = 0;
    for (uint32_t i = 0; i < tensor.rank(); ++i) {
        const int64_t offset = offsets[i];
        if (offset < 0 || static_cast<uint64_t>(offset) + region.dims()[i] > tensor.dims()[i]) {
            throw NodraInternalLogicError(util::concatMessage(
                "copyRegion: the region ", region, " at offset ", offset, " of axis ", i,
                " lies outside the ", which, " ", tensor, "."));
        }
        start += static_cast<uint64_t>(offset) * tensor.strides()[i];
    }
    return start * es;
}

}  // namespace

void copyRegion(Tensor& dst, const ConstTensor& src, const Shape& region,
                const std::vector<int32_t>& dstOffsets, const std::vector<int32_t>& srcOffsets) {
    const Shape& dstShape = dst.getShape();
    const Shape& srcShape = src.getShape();
    const uint32_t r = dstShape.rank();
    if (srcShape.rank() != r || region.rank() != r || dstOffsets.size() != r ||
        srcOffsets.size() != r) {
        throw NodraInternalLogicError(util::concatMessage(
            "copyRegion: ranks differ: destination ", dstShape, ", source ", srcShape,
            ", region ", region, ", offsets ", dstOffsets.size(), " and ", srcOffsets.size(),
            "."));
    }
    const uint64_t es = util::datatypeByteSize(dst.getDatatype());
    if (es == 0 || util::datatypeByteSize(src.getDatatype()) != es) {
        throw NodraInternalLogicError(util::concatMessage(
            "copyRegion: element types ", util::datatypeName(dst.getDatatype()), " and ",
            util::datatypeName(src.getDatatype()), " do not move as one element size."));
    }
    const uint64_t elements = region.elementCount();
    // Raise for an unsettled tensor shape even when the region is empty.
    dstShape.elementCount();
    srcShape.elementCount();
    if (elements == 0) return;  // nothing to move, wherever the box would lie
    const uint64_t dstStart = boxStart(dstShape, region, dstOffsets, es, "destination");
    const uint64_t srcStart = boxStart(srcShape, region, srcOffsets, es, "source");

    auto* dstBase = static_cast<unsigned char*>(dst.getMutableData()) + dstStart;
    const auto* srcBase = static_cast<const unsigned char*>(src.getData()) + srcStart;
    if (r == 0) {
        std::memmove(dstBase, srcBase, es);
        return;
    }

    const std::vector<uint32_t>& dims = region.dims();
    const std::vector<uint64_t>& dstStrides = dstShape.strides();
    const std::vector<uint64_t>& srcStrides = srcShape.strides();
    const uint64_t inner = dims[r - 1];
    const uint64_t rows = elements / inner;
    const uint64_t rowBytes = inner * es;
    const uint64_t grain = inner >= kLongRow ? 1 : kChunkElements / inner;

    auto job = [&, dstBase, srcBase](uint64_t first, uint64_t last) {
        // Index of the chunk's first row over the axes before the last.
        std::vector<uint64_t> index(r, 0);
        uint64_t rest = first;
        unsigned char* d = dstBase;
        const unsigned char* s = srcBase;
        for (uint32_t i = r - 1; i-- > 0;) {
            index[i] = rest % dims[i];
            rest /= dims[i];
            d += index[i] * dstStrides[i] * es;
            s += index[i] * srcStrides[i] * es;
        }
        for (uint64_t row = first; row < last; ++row) {
            std::memmove(d, s, rowBytes);
            if (row + 1 == last) break;
            // Next row: carry the index from the axis before the last outwards.
            for (uint32_t i = r - 1; i-- > 0;) {
                d += dstStrides[i] * es;
                s += srcStrides[i] * es;
                if (++index[i] < dims[i]) break;
                d -= dims[i] * dstStrides[i] * es;
                s -= dims[i] * srcStrides[i] * es;
                index[i] = 0;
            }
        }
    };
    parallelForElements(dst.getOwner(), rows, grain, job, inner);
}

std::vector<int32_t> axisOffsets(const ConstTensor& t, int32_t axis, int32_t offset) {
    const Shape& shape = t.getShape();
    shape.dim(axis);  // raises "Axis is out of range."
    const auto rank = static_cast<int32_t>(shape.rank());
    std::vector<int32_t> offsets(static_cast<size_t>(rank), 0);
    offsets[static_cast<size_t>(axis < 0 ? axis + rank : axis)] = offset;
    return offsets;
}

void copyRegionAlongAxis(Tensor& dst, const ConstTensor& src, const Shape& region,
                         int32_t dstAxis, int32_t dstOffset, int32_t srcAxis, int32_t srcOffset) {
    copyRegion(dst, src, region, axisOffsets(dst, dstAxis, dstOffset),
               axisOffsets(src, srcAxis, srcOffset));
}

}  // namespace nodra::core::tensor_op
