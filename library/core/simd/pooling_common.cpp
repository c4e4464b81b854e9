/*
 * Works out the divisors and factors of average pooling, fills the column validity tables, and
 * rejects tensors and shapes the pooling kernels cannot walk. The functions keep no state: results
 * go to the return value or the caller's table, and a failed check throws. Not every check guards
 * its own indexing, so checkPoolingTensor, with a large enough minRank, belongs before the shape
 * comparisons.
 */
#include "core/simd/pooling_common.h"

#include <algorithm>

#include "util/shape.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

int64_t poolingAxisCount(int64_t start, int64_t kernel, int64_t inputLength, int64_t padAfter,
                         bool countIncludePad) {
    // An empty window covers nothing; its count of 0 later becomes a factor of 0.
    if (kernel < 1) {
        return 0;
    }
    if (countIncludePad) {
        // Padding before the input counts too: with length 5, padAfter 1 and kernel 3, start -1
        // gives min(7, 3) = 3, while start 4 gives min(2, 3) = 2.
        return std::max<int64_t>(0, std::min(inputLength + padAfter - start, kernel));
    }
    const int64_t first = std::max<int64_t>(start, 0);
    const int64_t last = std::min(start + kernel, inputLength);
    // A window wholly in the padding makes last smaller than first, hence the clamp. With length 5
    // and kernel 3, start -1 covers [0, 2) and counts 2; start 6 gives 5 - 6, raised to 0.
    return std::max<int64_t>(0, last - first);
}

float poolingAverageFactor(uint64_t count) {
    // The zero case keeps an infinite factor out of the tables.
    return count == 0 ? 0.0f : 1.0f / static_cast<float>(count);
}

namespace {

// Entry is deduced from both table and valid, so their types must match exactly.
template <typename Entry>
void fillValidity(Entry* table, int64_t entries, int64_t padBefore, int64_t inputLength,
                  Entry valid) {
    for (int64_t i = 0; i < entries; ++i) {
        const int64_t position = i - padBefore;
        // With padBefore 1, length 3 and 6 entries, the table reads 0, valid, valid, valid, 0, 0.
        table[i] = position >= 0 && position < inputLength ? valid : Entry(0);
    }
}

}  // namespace

void fillColumnValidity(int32_t* table, int64_t entries, int64_t padBefore,
                        int64_t inputLength, int32_t valid) {
    fillValidity(table, entries, padBefore, inputLength, valid);
}

void checkPoolingTensor(const core::ConstTensor* tensor, const char* role,
                        uint32_t minRank) {
    using util::exceptions::NodraInternalLogicError;
    using util::exceptions::NodraInvalidArgument;
    if (tensor == nullptr) {
        throw NodraInvalidArgument(util::concatMessage("Pooling ", role, " tensor is missing."));
    }
    if (tensor->getDatatype() != util::kDatatypeFloat32) {
        throw NodraInvalidArgument(util::concatMessage(
            "Pooling ", role, " must be float32, not ",
            util::datatypeName(tensor->getDatatype()), "."));
    }
    const Shape& shape = tensor->getShape();
    // Called only for its exception; the count itself is dropped.
    shape.elementCount();  // NodraUnsettledShape for an unsettled shape
    if (shape.rank() < minRank) {
        throw NodraInternalLogicError("Axis is out of range.");
    }
}

void checkPoolingPlanes(const Shape& outputShape, const Shape& inputShape) {
    using util::exceptions::NodraInvalidArgument;
    const uint32_t outRank = outputShape.rank();
    const uint32_t inRank = inputShape.rank();
    if (outRank != inRank) {
        throw NodraInvalidArgument(util::concatMessage(
            "Pooling input and output ranks differ: ", inRank, " and ", outRank, "."));
    }
    // Written as axis + 2 because outRank - 2 would wrap around for unsigned ranks below 2.
    for (uint32_t axis = 0; axis + 2 < outRank; ++axis) {
        if (outputShape.dims()[axis] != inputShape.dims()[axis]) {
            throw NodraInvalidArgument(util::concatMessage(
                "Pooling input and output differ at axis ", axis, ": ", inputShape.dims()[axis],
                " and ", outputShape.dims()[axis], "."));
        }
    }
}

void checkPoolingWindowFits(int64_t kernelH, int64_t kernelW, int64_t inputHeight,
                            int64_t inputWidth, int64_t padTop, int64_t padBottom,
                            int64_t padLeft, int64_t padRight) {
    const int64_t paddedH = inputHeight + padTop + padBottom;
    const int64_t paddedW = inputWidth + padLeft + padRight;
    // An exact fit passes: height 3 padded by 1 and 1 takes a kernel of 5, but not 6.
    if (kernelH > paddedH || kernelW > paddedW) {
        throw util::exceptions::NodraInvalidArgument(util::concatMessage(
            "Pooling window ", kernelH, "x", kernelW, " is larger than the padded input ",
            paddedH, "x", paddedW, "."));
    }
}

// Same rank, same N and C, and every axis after the pooled one of extent 1.
void checkPooling1DShapes(const Shape& outputShape, const Shape& inputShape) {
    const uint32_t rank = outputShape.rank();
    if (inputShape.rank() != rank) {
        throw util::exceptions::NodraInvalidArgument(util::concatMessage(
            "Pooling input and output ranks differ: ", inputShape.rank(), " and ", rank, "."));
    }
    // Reads axes 0 and 1 unconditionally, so the rank must already be at least 2.
    for (uint32_t axis = 0; axis < 2; ++axis) {
        if (outputShape.dims()[axis] != inputShape.dims()[axis]) {
            throw util::exceptions::NodraInvalidArgument(util::concatMessage(
                "Pooling input and output differ at axis ", axis, ": ", inputShape.dims()[axis],
                " and ", outputShape.dims()[axis], "."));
        }
    }
    // Axis 2 is left out since pooling may change its extent; at rank 3 the loop does nothing.
    for (uint32_t axis = 3; axis < rank; ++axis) {
        if (outputShape.dims()[axis] != 1 || inputShape.dims()[axis] != 1) {
            throw util::exceptions::NodraInvalidArgument(
                util::concatMessage("Pooling along axis 2 needs extent 1 at axis ", axis, "."));
        }
    }
}

void fillColumnValidity(uint8_t* table, int64_t entries, int64_t padBefore,
                        int64_t inputLength, uint8_t valid) {
    fillValidity(table, entries, padBefore, inputLength, valid);
}

}  // namespace nodra::core::simd
