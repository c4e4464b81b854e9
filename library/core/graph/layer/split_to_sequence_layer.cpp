/*
 * Cuts a tensor along one axis into the elements of a single sequence output. Shape inference
 * turns the optional split input into piece sizes and records one shape per element; compute later
 * reads those recorded shapes back instead of deriving the sizes again, so it depends on inference
 * having run for the same input. Before copying it checks that the shapes still cover the input.
 * Pieces along axis 0 become views of the input, and pieces along other axes are copied.
 */
#include "core/graph/layer/split_to_sequence_layer.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy_region.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

// Any nonzero keepdims counts as true. It matters only without a split input, as inferOutputShapes
// shows.
SplitToSequenceLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 11);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            axis = attribute.getInt("i", 0);
        } else if (name == "keepdims") {
            keepdims = attribute.getInt("i", 0) != 0;
        }
        // Other attributes have no meaning here and are ignored.
    });
}

std::shared_ptr<LayerBase> SplitToSequenceLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<SplitToSequenceLayer>(axis, keepdims);
    initLayer(*layer, instance);
    return layer;
}

SplitToSequenceLayer::~SplitToSequenceLayer() = default;

void SplitToSequenceLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void SplitToSequenceLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    // The data input must be present, since shape inference and compute both lock it; the split
    // input may be left out.
    if (inputs_.empty() || inputs_.size() > 2 || !inputs_[0]) {
        fail(util::concatMessage("Expected ", 1, "-", 2, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    if (outputs_.size() != 1) {
        fail(util::concatMessage("Expected ", 1, " output blobs, but ", outputs_.size(),
                                 " blobs specified."));
    }
}

// Piece sizes depend on the values of split, so shapes have to wait until those are known. A
// sequence passes here because checkBlobs is where it is refused.
bool SplitToSequenceLayer::canInferOutputShape() {
    const std::shared_ptr<Blob> split = getBlobAt(inputs_, 1);
    return !split || split->isSequence() || split->hasStaticData();
}

namespace {

// More pieces than the input has elements are pieces without elements. A shape such
// as [4e9, 0] holds no data at all, so beyond this many such pieces are refused
// rather than made into billions of element blobs.
constexpr uint64_t kMaxSplitToSequenceEmptyPieces = uint64_t{1} << 20;

}  // namespace

// Pieces that hold data are bounded by the elements of the input, so only counts above that need
// the fixed limit. An input of [4, 0] may be cut into 4 empty pieces, while one of [4e9, 0] fails.
void SplitToSequenceLayer::checkPieceCount(uint64_t pieces, uint64_t elements) {
    if (pieces <= elements || pieces <= kMaxSplitToSequenceEmptyPieces) return;
    fail(util::concatMessage("split into ", pieces, " pieces of an input of ", elements,
                             " elements."));
}

std::vector<uint64_t> SplitToSequenceLayer::pieceSizes(uint64_t extent, uint64_t elements) {
    const std::shared_ptr<Blob> split = getBlobAt(inputs_, 1);
    if (!split) {
        // Checked before the vector is allocated, as its length is the extent itself.
        checkPieceCount(extent, elements);
        return std::vector<uint64_t>(extent, 1);
    }
    const uint64_t count = split->getShape().isEmpty() ? 0 : split->getShape().elementCount();
    if (count == 0) fail("split has no value.");
    const std::vector<int64_t> values = readInt64Values(*split, count);
    // Pieces of extent 0 are empty elements; a negative size has no meaning.
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 0)
            fail(util::concatMessage("split[", i, "] is ", values[i], ", negative."));
    }
    std::vector<uint64_t> pieces;
    // A single value is a chunk size, not a list of one size: 3 on an extent of 7 gives 3, 3 and
    // 1. An extent of 0 gives no pieces at all.
    if (values.size() == 1) {
        // A chunk size: the last piece takes what is left.
        if (values[0] == 0) fail("split chunk size is 0.");
        const auto chunk = static_cast<uint64_t>(values[0]);
        // The number of chunks is computed up front, rounded up, so that an excessive count fails
        // before the loop builds the list.
        checkPieceCount(extent / chunk + (extent % chunk != 0 ? 1 : 0), elements);
        for (uint64_t left = extent; left > 0; left -= std::min(left, chunk)) {
            pieces.push_back(std::min(left, chunk));
        }
        return pieces;
    }
    uint64_t total = 0;
    for (int64_t value : values) {
        total += static_cast<uint64_t>(value);
        // Stops before the sum can wrap: every value is below 2^63.
        if (total > extent) break;
        pieces.push_back(static_cast<uint64_t>(value));
    }
    // Also catches the early exit above, where total is already larger than the extent. Sizes 2, 0
    // and 3 pass on an extent of 5, the middle one giving an empty element.
    if (total != extent) {
        fail(util::concatMessage("split sizes do not add up to the axis extent ", extent, "."));
    }
    return pieces;
}

OutputShapeInfoList SplitToSequenceLayer::inferOutputShapes() {
    const Shape& shape = lockBlob(inputs_, 0)->getShape();
    const int64_t rank = shape.rank();
    if (axis_ < -rank || axis_ > rank - 1) {
        fail(util::concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank - 1, ")."));
    }
    const auto k = static_cast<size_t>(axis_ < 0 ? axis_ + rank : axis_);
    const bool hasSplit = getBlobAt(inputs_, 1) != nullptr;
    std::vector<Shape> shapes;
    for (uint64_t piece : pieceSizes(shape.dims()[k], shape.elementCount())) {
        std::vector<int64_t> dims(shape.dims().begin(), shape.dims().end());
        // The axis is dropped only when there is no split input, where each piece has extent 1 and
        // the element count stays the same. [2, 3, 4] on axis 1 gives three [2, 4] elements, or
        // three [2, 1, 4] with keepdims.
        if (!hasSplit && !keepdims_) {
            dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
            dims[k] = static_cast<int64_t>(piece);
        }
        shapes.emplace_back(dims);
    }
    return {std::move(shapes)};
}

DatatypeList SplitToSequenceLayer::inferOutputDatatypes() {
    const std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    return {input ? input->getDatatype() : util::kDatatypeFloat32};
}

void SplitToSequenceLayer::compute() {
    // Drops the elements of the previous run, so that the list holds just those created below.
    elements_.clear();
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const std::vector<Shape> shapes = output->getSequenceShapes();
    const Shape& shape = input->getShape();
    const auto rank = static_cast<int32_t>(shape.rank());
    const int32_t k = axis_ < 0 ? axis_ + rank : axis_;
    // k indexes the dims from here on, so it is checked again against the rank the input has now.
    if (k < 0 || k >= rank)
        throw NodraInternalLogicError("Split axis changed since shape inference.");
    const uint64_t outer = shape.countTo(k);
    const uint64_t inner = shape.countFrom(k + 1);
    const uint64_t extent = shape.dims()[static_cast<size_t>(k)];
    const bool hasSplit = getBlobAt(inputs_, 1) != nullptr;

    // The pieces must tile the input exactly; a recorded list that does not is never
    // read from.
    uint64_t covered = 0;
    for (const Shape& piece : shapes) covered += piece.elementCount();
    // The extent is limited as well because the row offset is narrowed to int32 for the copy.
    if (covered != shape.elementCount() || extent > INT32_MAX) {
        throw NodraInternalLogicError("Sequence element shapes do not tile the split input.");
    }

    // Held for the whole copy: the float32 view may be a conversion the tensor owns.
    std::shared_ptr<ConstTensor> held;
    std::optional<ConstTensor> source;
    // Axis 0 shares the input's data and needs no source. An empty input needs none either:
    // covered is then 0, so every element is empty and leaves the loop before source is used.
    if (k != 0 && !shape.isEmpty()) {
        held = input->getTensorForRead(util::kDatatypeFloat32);
        source.emplace(held->reshaped(Shape(std::vector<uint64_t>{outer, extent, inner})));
    }
    uint64_t offset = 0;  // elements for axis 0, rows of the axis otherwise
    for (size_t i = 0; i < shapes.size(); ++i) {
        auto element = std::make_shared<Blob>(output->getName() + std::to_string(i), instance_);
        element->setShape(shapes[i]);
        element->setDatatype(input->getDatatype());
        elements_.push_back(element);
        output->appendSequenceBlob(element);
        // Skipping the offset is correct here: an empty piece either has no rows or belongs to an
        // input without any data.
        if (shapes[i].isEmpty()) {
            element->finishUpdate();
            continue;
        }
        if (k == 0) {
            element->shareReadonlyAt(*input, offset);
            offset += shapes[i].elementCount();
        } else {
            // Without a split input each piece is one row, and when the axis was dropped,
            // dims()[k] would be the extent of the following axis or lie past the end.
            const uint64_t rows = hasSplit ? shapes[i].dims()[static_cast<size_t>(k)] : 1;
            // Viewing the element as [outer, rows, inner] lets one copy serve both element shapes,
            // with and without the split axis. For [2, 5, 3] cut on axis 1 into 2 and 3, the
            // second box is [2, 3, 3], read from row 2.
            const Shape box(std::vector<uint64_t>{outer, rows, inner});
            Tensor target =
                element->getTensorForWrite(util::kDatatypeFloat32)->reshapedMutable(box);
            tensor_op::copyRegionAlongAxis(target, *source, box, 1, 0, 1,
                                           static_cast<int32_t>(offset));
            offset += rows;
        }
        // Comes after the view or the copy is in place, so the element is marked finished only
        // once it has its data.
        element->finishUpdate();
    }
}

}  // namespace nodra::core
