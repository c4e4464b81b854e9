/*
 * Computes the determinants of a batch of square matrices in float32. checkBlobs admits a single
 * floating-point input whose last two dimensions agree, inferOutputShapes drops those two, and
 * compute copies one matrix after another into a scratch buffer that determinantInPlace
 * overwrites. compute takes its sizes from the input without testing them again, so it depends on
 * checkBlobs having passed.
 */
#include "core/graph/layer/det_layer.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

// Traced for the rows (0, 2, 1), (1, 1, 0), (2, 0, 3): the zero pivot swaps rows 0 and 1 and sets
// the sign to -1. Clearing column 0 turns the last row into (0, -2, 3), and clearing column 1 with
// factor -1 turns it into (0, 0, 4). The diagonal product 1 * 2 * 4 = 8 times the sign gives -8.
float determinantInPlace(float* a, uint64_t n) {
    if (n == 2) {
        const float first = a[0] * a[3];
        const float second = a[1] * a[2];
        return first - second;
    }
    float sign = 1.0f;
    // The last column has nothing below it to clear, so a 1 x 1 matrix skips the loop and yields
    // its single entry.
    for (uint64_t c = 0; c + 1 < n; ++c) {
        float* pivotRow = a + c * n;
        // A NaN pivot counts as not zero: the elimination spreads it.
        bool pivoted = pivotRow[c] != 0.0f;
        // The first non-zero entry is taken without comparing magnitudes; another pivot choice
        // would change the rounding of the results.
        for (uint64_t r = c + 1; !pivoted && r < n; ++r) {
            float* row = a + r * n;
            if (row[c] != 0.0f) {
                std::swap_ranges(pivotRow, pivotRow + n, row);
                sign = -sign;
                pivoted = true;
            }
        }
        // Reached with no pivot when column c is zero from the diagonal down, so a column further
        // right has to supply one.
        for (uint64_t j = c + 1; !pivoted && j < n; ++j) {
            if (pivotRow[j] != 0.0f) {
                for (uint64_t r = 0; r < n; ++r) std::swap(a[r * n + c], a[r * n + j]);
                sign = -sign;
                pivoted = true;
            }
        }
        // Row c and column c are all zero: the determinant is 0 and the zero stays
        // on the diagonal.
        if (!pivoted) continue;
        for (uint64_t r = c + 1; r < n; ++r) {
            float* row = a + r * n;
            // The factor is stored before the inner loop because that loop also rewrites row[c].
            const float f = row[c] / pivotRow[c];
            for (uint64_t j = 0; j < n; ++j) row[j] = row[j] - f * pivotRow[j];
        }
    }
    float product = 1.0f;
    // A zero on the diagonal does not end the product early, so a NaN in another diagonal entry
    // still reaches the result.
    for (uint64_t d = 0; d < n; ++d) product = product * a[d * n + d];
    return sign * product;
}

void DetLayer::checkBlobs() {
    if (inputs_.size() != 1 || !inputs_[0]) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, " input blobs, but ",
                                              getPresentInputs().size(), " blobs specified."));
    }
    const Blob& input = *inputs_[0];
    const int32_t type = input.getDatatype();
    if (type != util::kDatatypeFloat32 && type != util::kDatatypeFloat16 &&
        type != util::kDatatypeFloat64 && type != util::kDatatypeBfloat16) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage(
                "Unexpected input[", 0,
                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                util::datatypeName(type), " ."));
    }
    if (outputs_.size() != 1 || !outputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    if (input.isSequence()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "input blob type should not be Sequence");
    }
    const Shape& shape = input.getShape();
    if (shape.rank() < 2) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("The input must have 2 or more dimensions, but its rank is ",
                          shape.rank(), "."));
    }
    if (shape.dim(-1) != shape.dim(-2)) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("The inner-most 2 dimensions must be suquare matrices. But, actual "
                          "shape is (",
                          shape.dim(-1), ", ", shape.dim(-2), ")."));
    }
}

OutputShapeInfoList DetLayer::inferOutputShapes() {
    // For example [5, 4, 3, 3] gives [5, 4], and a lone [3, 3] matrix gives a scalar.
    const std::vector<uint32_t>& dims = lockBlob(inputs_, 0)->getShape().dims();
    if (dims.size() <= 2) return {Shape::makeScalar()};
    return {Shape(std::vector<uint32_t>(dims.begin(), dims.end() - 2))};
}

DatatypeList DetLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void DetLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    Blob& output = *lockBlob(outputs_, 0);
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> destination = output.getTensorForWrite(util::kDatatypeFloat32);
    // The raw float pointers below are valid for float32 storage alone, so the types obtained are
    // confirmed first.
    if (source->getDatatype() != util::kDatatypeFloat32 ||
        destination->getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Unsupported datatype.");
    }
    const Shape shape = source->getShape();
    const uint64_t n = shape.dim(-1);
    const uint64_t matrices = shape.countTo(-2);
    const uint64_t size = n * n;
    const float* in = source->getDataAs<float>();
    float* out = destination->getMutableDataAs<float>();
    // The source is read-only and the elimination destroys its operand, hence the copy; one buffer
    // serves the whole batch. For an input [2, 3, 3] the size is 9, and matrix 1 is read from
    // elements 9 to 17.
    std::vector<float> work(size);
    for (uint64_t k = 0; k < matrices; ++k) {
        std::copy(in + k * size, in + (k + 1) * size, work.begin());
        out[k] = determinantInPlace(work.data(), n);
    }
}

DetLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 11);
    parseCommonNode(*this, kFormatOnnx, node);
}

std::shared_ptr<LayerBase> DetLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<DetLayer>();
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
