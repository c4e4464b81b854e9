/*
 * Scatters update values into a copy of a data tensor at places named by float32 index values, one
 * element at a time along an axis or one slice per index tuple, and replaces, adds to or
 * multiplies what is there. Both entry points keep one order: check types, shapes and mode,
 * resolve the indices while the output is still untouched, make the output equal to data, then
 * apply the updates. Work goes to the output owner's thread pool only in parts that cannot write
 * the same element, so repeated indices take effect in index order whatever the number of threads.
 */
#include "core/tensor_op/scatter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/tensor_op/copy.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::tensor_op {

using util::exceptions::NodraInternalLogicError;

namespace {

// The index value of a float32 index element: truncated toward zero into int32,
// saturating, NaN as 0.
int64_t indexValue(float f) {
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so these three
    // cases are settled before the cast.
    if (std::isnan(f)) return 0;
    // The bound is 2^31 because float32 cannot hold 2^31 - 1; the largest float below it,
    // 2147483520, still converts exactly.
    if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (f <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}

// The position an index value names along an axis of extent d; raises outside
// [-d, d).
uint64_t wrapIndex(float f, uint64_t d) {
    // With d = 5, -1 gives 4 and -5 gives 0, while 5 and -6 raise. An axis of extent 0 rejects
    // every value. The 64-bit signed type keeps the negated extent and the sum from wrapping.
    const int64_t v = indexValue(f);
    const auto extent = static_cast<int64_t>(d);
    if (v < -extent || v >= extent) {
        throw NodraInternalLogicError("Scatter index out of range.");
    }
    return static_cast<uint64_t>(v < 0 ? v + extent : v);
}

// Common entry: element types and mode. Raises before anything is written.
void checkOperands(const Tensor& out, const ConstTensor& data, const ConstTensor& indices,
                   const ConstTensor& updates, int32_t mode) {
    if (out.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Unsupported data type");
    }
    if (mode != kScatterNone && mode != kScatterAdd && mode != kScatterMul) {
        throw NodraInternalLogicError("Unsupported scatter reduction mode");
    }
    if (data.getDatatype() != out.getDatatype() || updates.getDatatype() != out.getDatatype() ||
        indices.getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Data type mismatch");
    }
    // Equal shapes let startFromData copy the tensor whole and let offsets computed from the
    // output's strides hold for the copied values.
    if (data.getShape() != out.getShape()) {
        throw NodraInternalLogicError(util::concatMessage(
            "Scatter: data ", data.getShape(), " and output ", out.getShape(), " differ."));
    }
}

// out becomes data unless it already is data's storage.
void startFromData(Tensor& out, const ConstTensor& data) {
    // When both share storage the operation runs in place and the untouched elements already hold
    // their values.
    if (data.getData() != out.getMutableData()) copy(out, data);
}

// Applies the reduction: o = u, o = u + o or o = u * o.
template <int32_t Mode>
inline void combine(float& o, float u) {
    if constexpr (Mode == kScatterNone) {
        o = u;
    } else if constexpr (Mode == kScatterAdd) {
        o = u + o;
    } else {
        o = u * o;
    }
}

// Turns the run-time mode into a type that fn reads back as a constant, so the reduction is chosen
// once per call and not once per element.
template <typename Fn>
void withMode(int32_t mode, const Fn& fn) {
    switch (mode) {
        case kScatterNone: fn(std::integral_constant<int32_t, kScatterNone>()); break;
        case kScatterAdd: fn(std::integral_constant<int32_t, kScatterAdd>()); break;
        // Stands for kScatterMul alone, because checkOperands has rejected other modes.
        default: fn(std::integral_constant<int32_t, kScatterMul>()); break;
    }
}

}  // namespace

// For three axes and axis 1, updates(i, p, j) goes to out(i, indices(i, p, j), j). A line below is
// the set of elements that differ only in their coordinate p along the axis.
void scatterElements(Tensor& out, const ConstTensor& data, const ConstTensor& indices,
                     const ConstTensor& updates, int32_t mode, int32_t axis) {
    checkOperands(out, data, indices, updates, mode);
    const Shape& outShape = out.getShape();
    const Shape& indexShape = indices.getShape();
    // Nothing to scatter: the output becomes data, and the rank, axis and index checks below are
    // skipped.
    if (indexShape.isEmpty() || updates.getShape().isEmpty()) {
        startFromData(out, data);
        return;
    }

    const uint32_t r = indexShape.rank();
    if (r < 1 || outShape.rank() != r || updates.getShape() != indexShape) {
        throw NodraInternalLogicError(util::concatMessage(
            "ScatterElements: indices ", indexShape, ", updates ", updates.getShape(),
            " and output ", outShape, " do not fit."));
    }
    indexShape.dim(axis);  // raises "Axis is out of range."
    const uint32_t a = axis < 0 ? static_cast<uint32_t>(axis + static_cast<int32_t>(r))
                                : static_cast<uint32_t>(axis);
    const std::vector<uint32_t>& dims = indexShape.dims();
    for (uint32_t k = 0; k < r; ++k) {
        // The scatter axis is exempt: indices may hold more positions than the output has there,
        // since they can repeat. On the other axes the coordinate is used directly as an output
        // coordinate, so it must fit.
        if (k != a && dims[k] > outShape.dims()[k]) {
            throw NodraInternalLogicError(util::concatMessage(
                "ScatterElements: indices ", indexShape, " exceed the output ", outShape,
                " along axis ", k, "."));
        }
    }
    const uint64_t extent = outShape.dims()[a];
    const auto* index = indices.getDataAs<float>();
    const uint64_t count = indexShape.elementCount();
    // Checking pass with the results dropped: a bad index raises here, before startFromData
    // changes the output.
    for (uint64_t e = 0; e < count; ++e) wrapIndex(index[e], extent);

    startFromData(out, data);

    const auto* update = updates.getDataAs<float>();
    float* target = out.getMutableDataAs<float>();
    const std::vector<uint64_t>& outStrides = outShape.strides();
    const uint64_t positions = dims[a];
    const uint64_t inner = indexShape.countFrom(static_cast<int32_t>(a) + 1);
    const uint64_t lines = count / positions;
    const uint64_t axisStride = outStrides[a];

    // Output offset of line l with coordinate 0 along the axis.
    auto lineBase = [&dims, &outStrides, a, r](uint64_t l) {
        // Splits l into coordinates over the axes other than a, last one fastest. With indices
        // [2,3,4], a = 1 and output [2,5,4] (strides 20, 4, 1), l = 6 gives 2 on axis 2 and 1 on
        // axis 0, so the base is 22. Distinct lines get distinct bases, so tasks that split the
        // lines never share an output element.
        uint64_t rest = l;
        uint64_t base = 0;
        for (uint32_t k = r; k-- > 0;) {
            if (k == a) continue;
            base += (rest % dims[k]) * outStrides[k];
            rest /= dims[k];
        }
        return base;
    };

    withMode(mode, [&](auto modeTag) {
        constexpr int32_t kMode = decltype(modeTag)::value;
        auto job = [&](uint64_t first, uint64_t last) {
            // Also holds when the axes after a all have size 1; a line's elements are then
            // contiguous in indices and updates.
            if (inner == 1) {
                // Axis is the last one: line by line, positions in ascending order.
                for (uint64_t l = first; l < last; ++l) {
                    const uint64_t base = lineBase(l);
                    const uint64_t at = l * positions;
                    for (uint64_t p = 0; p < positions; ++p) {
                        const uint64_t v = wrapIndex(index[at + p], extent);
                        combine<kMode>(target[base + v * axisStride], update[at + p]);
                    }
                }
                return;
            }
            // Position by position, the job's lines inside, so that indices and
            // updates are read in memory order.
            std::vector<uint64_t> bases(last - first);
            // Bases are computed once per line, as the loop below visits each line again for every
            // position.
            for (uint64_t l = first; l < last; ++l) bases[l - first] = lineBase(l);
            for (uint64_t p = 0; p < positions; ++p) {
                for (uint64_t l = first; l < last; ++l) {
                    // Rebuilds the element's offset from the block before the axis, the position
                    // and the place after it. With indices [2,3,4] and a = 1, l = 6 and p = 1 give
                    // 1 * 12 + 1 * 4 + 2 = 18. Positions ascend in the outer loop, so duplicates
                    // within a line keep their order.
                    const uint64_t at = (l / inner) * positions * inner + p * inner + l % inner;
                    const uint64_t v = wrapIndex(index[at], extent);
                    combine<kMode>(target[bases[l - first] + v * axisStride], update[at]);
                }
            }
        };
        // A line combines `positions` updates into the output.
        parallelForElements(out.getOwner(), lines, 1, job, std::max<uint64_t>(positions, 1));
    });
}

// The last axis of indices holds tuples of k coordinates for the output's first k axes; each tuple
// selects the slice spanned by the remaining axes. Indices [5,2] on an output [4,6,3] are 5 tuples
// of slices of 3, so updates must hold 15 elements.
void scatterND(Tensor& out, const ConstTensor& data, const ConstTensor& indices,
               const ConstTensor& updates, int32_t mode) {
    checkOperands(out, data, indices, updates, mode);
    const Shape& outShape = out.getShape();
    const Shape& indexShape = indices.getShape();
    if (indexShape.isEmpty() || updates.getShape().isEmpty()) {
        startFromData(out, data);
        return;
    }

    const uint32_t q = indexShape.rank();
    const uint32_t k = q >= 1 ? indexShape.dims()[q - 1] : 0;
    if (q < 1 || k > outShape.rank()) {
        throw NodraInternalLogicError(util::concatMessage(
            "ScatterND: indices ", indexShape, " do not fit the output ", outShape, "."));
    }
    const uint64_t tuples = indexShape.elementCount() / k;
    const uint64_t slice = outShape.countFrom(static_cast<int32_t>(k));
    // Only the element count of updates is compared, not its axes; slices are read from it one
    // after another.
    if (updates.getShape().elementCount() != tuples * slice) {
        throw NodraInternalLogicError(util::concatMessage(
            "ScatterND: updates ", updates.getShape(), " do not hold ", tuples, " slices of ",
            slice, " elements."));
    }
    const auto* index = indices.getDataAs<float>();
    std::vector<uint64_t> offsets(tuples);
    for (uint64_t t = 0; t < tuples; ++t) {
        uint64_t offset = 0;
        for (uint32_t i = 0; i < k; ++i) {
            // For an output [4,6,3] the tuple (1, -2) gives 1 * 18 + 4 * 3 = 30. This loop also
            // finds bad indices before the output is written.
            offset += wrapIndex(index[t * k + i], outShape.dims()[i]) * outShape.strides()[i];
        }
        offsets[t] = offset;
    }
    // Tasks may split the tuples only when no two of them write one slice.
    bool parallel = mode == kScatterNone && tuples > 1;
    // Offsets are multiples of the slice size, so different offsets mean disjoint slices and equal
    // neighbours after sorting reveal every duplicate. The sort works on a copy because offsets
    // must stay in tuple order to match updates.
    if (parallel) {
        std::vector<uint64_t> sorted = offsets;
        std::sort(sorted.begin(), sorted.end());
        parallel = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }

    startFromData(out, data);

    const auto* update = updates.getDataAs<float>();
    float* target = out.getMutableDataAs<float>();
    withMode(mode, [&](auto modeTag) {
        constexpr int32_t kMode = decltype(modeTag)::value;
        auto job = [&](uint64_t first, uint64_t last) {
            for (uint64_t t = first; t < last; ++t) {
                float* dst = target + offsets[t];
                const float* src = update + t * slice;
                if constexpr (kMode == kScatterNone) {
                    std::memcpy(dst, src, slice * sizeof(float));
                } else {
                    for (uint64_t j = 0; j < slice; ++j) combine<kMode>(dst[j], src[j]);
                }
            }
        };
        if (parallel) {
            // A tuple writes one slice of `slice` values.
            parallelForElements(out.getOwner(), tuples, 1, job, std::max<uint64_t>(slice, 1));
        } else {
            // Duplicates, and the add and multiply modes in general, run in tuple order on the
            // calling thread; when replacing, the last duplicate wins.
            job(0, tuples);
        }
    });
}

}  // namespace nodra::core::tensor_op
