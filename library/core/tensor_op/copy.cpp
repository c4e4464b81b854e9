#include "core/tensor_op/copy.h"

#include <algorithm>
#include <cstring>

#include "core/tensor_op/element_types.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/half.h"

namespace nodra::core::tensor_op {

using util::exceptions::NodraInternalLogicError;

namespace {

// Work above this many elements is split; chunks are kGrain elements.
constexpr uint64_t kInlineLimit = 0xFFFF;
constexpr uint64_t kGrain = 65536;

template <typename Body>
void forElements(const TensorOwner& owner, uint64_t n, const Body& body) {
    if (n > kInlineLimit) {
        parallelForElements(owner, n, kGrain, body);
    } else if (n > 0) {
        body(uint64_t{0}, n);
    }
}

// True when `src` repeats into `dst` under right-aligned broadcasting.
bool broadcastsTo(const std::vector<uint32_t>& src, const std::vector<uint32_t>& dst) {
    if (src.size() > dst.size()) return false;
    const size_t lead = dst.size() - src.size();
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] != 1 && src[i] != dst[lead + i]) return false;
    }
    return true;
}

// Dense copy of n elements of `es` bytes.
void copyDense(void* dst, const void* src, uint64_t n, uint32_t es, const TensorOwner& owner) {
    if (dst == src) return;  // a tensor copied onto itself
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    forElements(owner, n, [=](uint64_t first, uint64_t last) {
        std::memcpy(d + first * es, s + first * es, (last - first) * es);
    });
}

// Copies along a plan whose input A is the source; Word is the element's size.
template <typename Word>
void copyPlanned(void* dst, const void* src, const StridedLoopPlan& plan, uint64_t n,
                 const TensorOwner& owner) {
    auto* d = static_cast<Word*>(dst);
    const auto* s = static_cast<const Word*>(src);
    forElements(owner, n, [d, s, &plan](uint64_t first, uint64_t last) {
        walkStridedPlan(plan, first, last,
                        [d, s](uint64_t pos, uint64_t offA, uint64_t, uint64_t count,
                               uint64_t strideA, uint64_t) {
                            Word* out = d + pos;
                            const Word* in = s + offA;
                            if (strideA == 1) {
                                std::memcpy(out, in, count * sizeof(Word));
                            } else if (strideA == 0) {
                                std::fill(out, out + count, *in);
                            } else {
                                for (uint64_t j = 0; j < count; ++j) out[j] = in[j * strideA];
                            }
                        });
    });
}

void copyWithPlan(Tensor& dst, const ConstTensor& src, const StridedLoopPlan& plan,
                  uint32_t es) {
    const uint64_t n = stridedPlanElementCount(plan);
    if (es == 4) {
        copyPlanned<uint32_t>(dst.getMutableData(), src.getData(), plan, n, dst.getOwner());
    } else {
        copyPlanned<uint16_t>(dst.getMutableData(), src.getData(), plan, n, dst.getOwner());
    }
}

[[noreturn]] void throwShapeMismatch(const Shape& dst, const std::vector<uint32_t>& src) {
    Shape srcShape(std::vector<int32_t>(src.begin(), src.end()));
    throw NodraInternalLogicError(util::concatMessage(
        "Copy: the source ", srcShape, " does not broadcast to the destination ", dst, "."));
}

}  // namespace

void copy(Tensor& dst, const ConstTensor& src) {
    requireSameDatatype(dst.getDatatype(), src.getDatatype());
    const uint32_t es = computeElementSize(dst.getDatatype());
    const Shape& dstShape = dst.getShape();
    const Shape& srcShape = src.getShape();
    const uint64_t n = dstShape.elementCount();
    const uint64_t srcCount = srcShape.elementCount();
    if (n == 0) return;
    if (dstShape.rank() == 0) {
        if (srcCount == 0) throwShapeMismatch(dstShape, srcShape.dims());
        std::memcpy(dst.getMutableData(), src.getData(), es);
        return;
    }
    if (!broadcastsTo(srcShape.dims(), dstShape.dims())) {
        // Not a broadcast: as many elements is a reshape, anything else an error.
        if (srcCount != n) throwShapeMismatch(dstShape, srcShape.dims());
        copyDense(dst.getMutableData(), src.getData(), n, es, dst.getOwner());
        return;
    }
    if (srcShape.pitches() == dstShape.pitches()) {
        copyDense(dst.getMutableData(), src.getData(), n, es, dst.getOwner());
        return;
    }
    copyWithPlan(dst, src, buildStridedLoopPlan(true, false, dstShape, srcShape, Shape()), es);
}

void copy(Tensor& dst, const ConstTensor& src, const StridedLayout& srcLayout) {
    requireSameDatatype(dst.getDatatype(), src.getDatatype());
    const uint32_t es = computeElementSize(dst.getDatatype());
    const Shape& dstShape = dst.getShape();
    const uint64_t n = dstShape.elementCount();
    const uint64_t storage = src.getShape().elementCount();
    if (srcLayout.strides.size() != srcLayout.dims.size()) {
        throw NodraInternalLogicError("Copy: the source layout has a stride for every axis.");
    }
    if (n == 0) return;
    // The furthest element the layout reaches must lie inside src's storage.
    uint64_t last = 0;
    for (size_t i = 0; i < srcLayout.dims.size(); ++i) {
        if (srcLayout.dims[i] == 0) throwShapeMismatch(dstShape, srcLayout.dims);
        uint64_t reach = 0;
        if (__builtin_mul_overflow(uint64_t{srcLayout.dims[i] - 1}, srcLayout.strides[i], &reach) ||
            __builtin_add_overflow(last, reach, &last)) {
            throw NodraInternalLogicError("Copy: the source layout reaches past its storage.");
        }
    }
    if (last >= storage) {
        throw NodraInternalLogicError("Copy: the source layout reaches past its storage.");
    }
    if (dstShape.rank() == 0) {
        std::memcpy(dst.getMutableData(), src.getData(), es);
        return;
    }
    if (!broadcastsTo(srcLayout.dims, dstShape.dims())) {
        throwShapeMismatch(dstShape, srcLayout.dims);
    }
    StridedLayout layout = srcLayout;
    layout.elementCount = storage;
    copyWithPlan(dst, src,
                 buildStridedLoopPlan(true, false, StridedLayout::of(dstShape), layout,
                                      StridedLayout{}),
                 es);
}

std::unique_ptr<Tensor> copyTensor(const ConstTensor& src) {
    std::unique_ptr<Tensor> result = makeWorkTensor(src.getShape(), src.getDatatype(), src.getOwner());
    if (!result) {
        throw util::exceptions::NodraMemoryInsufficient(
            "Failed to allocate memory for copy tensor");
    }
    copy(*result, src);
    return result;
}

void fill(Tensor& dst, float value) {
    const uint32_t es = computeElementSize(dst.getDatatype());
    const uint64_t n = dst.getShape().elementCount();
    if (es == 4) {
        auto* d = dst.getMutableDataAs<float>();
        forElements(dst.getOwner(), n, [d, value](uint64_t first, uint64_t last) {
            std::fill(d + first, d + last, value);
        });
    } else {
        uint16_t half = 0;
        util::convertFloatToHalf(&half, &value, 1);
        auto* d = dst.getMutableDataAs<uint16_t>();
        forElements(dst.getOwner(), n, [d, half](uint64_t first, uint64_t last) {
            std::fill(d + first, d + last, half);
        });
    }
}

void zero(Tensor& dst) {
    const uint32_t es = computeElementSize(dst.getDatatype());
    const uint64_t n = dst.getShape().elementCount();
    auto* d = static_cast<unsigned char*>(dst.getMutableData());
    forElements(dst.getOwner(), n, [d, es](uint64_t first, uint64_t last) {
        std::memset(d + first * es, 0, (last - first) * es);
    });
}

}  // namespace nodra::core::tensor_op
