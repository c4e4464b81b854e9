/*
 * Finds the distinct elements of a tensor, or its distinct slices along an axis, by sorting slice
 * indices and grouping equal neighbours. The builder turns the node's attributes into the axis,
 * sorted and flatten settings. canInferOutputShape then rewrites a negative axis as a non-negative
 * one, which inferOutputShapes and compute rely on when they index dims with it. inferOutputShapes
 * also records which optional outputs are requested; compute reads those flags, so it has to run
 * afterwards. Extents that depend on the values are set by compute just before it writes the blob
 * concerned.
 */
#include "core/graph/layer/unique_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

// -1, 0 or 1: a before, equal to or after b; NaN equals NaN and follows every number.
int compareValues(float a, float b) {
    // Without the NaN branch both comparisons below would be false for a NaN, it would equal every
    // number, and std::sort would lose the strict weak ordering it requires.
    const bool aNan = std::isnan(a);
    const bool bNan = std::isnan(b);
    if (aNan || bNan) return aNan == bNan ? 0 : (aNan ? 1 : -1);
    if (a < b) return -1;
    return a > b ? 1 : 0;  // -0 and 0 compare equal
}

// Lexicographic: the first differing position decides, so {1, 5} comes before {2, 0}. A length of
// 0 returns 0, which makes zero-length slices equal to each other.
int compareSlices(const float* a, const float* b, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        const int c = compareValues(a[i], b[i]);
        if (c != 0) return c;
    }
    return 0;
}

// Goes through a float32 view although the index and count blobs are declared int64. The blob's
// shape must already hold values.size() elements, because the loop writes that many.
void writeValues(Blob& blob, const std::vector<uint64_t>& values) {
    std::shared_ptr<Tensor> tensor = blob.getTensorForWrite(util::kDatatypeFloat32);
    float* out = tensor->getMutableDataAs<float>();
    for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
}

}  // namespace

UniqueLayer::UniqueLayer(int32_t axis, int32_t sorted, bool flatten)
    : axis_(axis), sorted_(sorted), flatten_(flatten) {}

// The bounds test comes first, so an index past the end of a short output list counts as not
// requested instead of being read.
bool UniqueLayer::requested(size_t index) const {
    return index < outputs_.size() && outputs_[index] && !outputs_[index]->getName().empty();
}

// Besides answering true it normalises the axis: with rank 3, -1 becomes 2. A repeated call
// changes nothing, since the axis is then non-negative. An axis below -rank is left alone for
// checkAxis to reject.
bool UniqueLayer::canInferOutputShape() {
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    if (!input || input->isSequence() || flatten_) return true;
    const int64_t rank = input->getShape().rank();
    if (axis_ < 0 && axis_ >= -rank) axis_ += static_cast<int32_t>(rank);
    return true;
}

// For rank 3 the accepted axes are -3 to 2. Rank 0 leaves no valid axis, so a scalar passes only
// when the layer flattens.
void UniqueLayer::checkAxis(int64_t rank) {
    if (!flatten_ && (axis_ < -rank || axis_ > rank - 1)) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank - 1, ")."));
    }
}

void UniqueLayer::checkBlobs() {
    normalization::checkNoSequence(inputs_, name_, getDisplayType());
    const size_t present = getPresentInputs().size();
    // The two conditions together leave inputs_[0] as the one connected input, which the axis
    // check at the end dereferences.
    if (present != 1 || inputs_.size() != 1) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", 1, " input blobs, but ", present, " blobs specified."));
    }
    if (outputs_.empty() || outputs_.size() > 4) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, "-", 4, " output blobs, but ",
                                              outputs_.size(), " blobs specified."));
    }
    checkAxis(inputs_[0]->getShape().rank());
}

OutputShapeInfoList UniqueLayer::inferOutputShapes() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    checkAxis(input.rank());
    hasIndices_ = requested(1);
    hasInverseIndices_ = requested(2);
    hasCounts_ = requested(3);
    OutputShapeInfoList infos(outputs_.size());
    // Output 0, and outputs 1 and 3 when requested, stay unsettled until the run.
    if (outputs_.size() > 1 && !hasIndices_) infos[1] = Shape::makeEmpty();
    if (outputs_.size() > 2) {
        // The inverse indices have one entry per input slice, so their extent is known before the
        // run: an input of {2, 3} gives 6 when flattened and 3 along axis 1.
        const uint64_t slices = flatten_ ? input.elementCount() : input.dims()[axis_];
        infos[2] = hasInverseIndices_ ? Shape(std::vector<uint64_t>{slices}) : Shape::makeEmpty();
    }
    if (outputs_.size() > 3 && !hasCounts_) infos[3] = Shape::makeEmpty();
    return infos;
}

DatatypeList UniqueLayer::inferOutputDatatypes() {
    DatatypeList types(outputs_.size(), util::kDatatypeInt64);
    types[0] = lockBlob(inputs_, 0)->getDatatype();
    return types;
}

void UniqueLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(util::kDatatypeFloat32);
    const Shape& shape = source->getShape();
    const float* x = source->getDataAs<float>();
    // Slices: N of `length` values; with an axis a slice is X at one index of the
    // axis, its (outer, inner) values in row-major order.
    uint64_t slices = shape.elementCount();
    uint64_t outer = 1;
    uint64_t inner = 1;
    // For shape {2, 3, 4} and axis 1 this gives slices 3, outer 2, inner 4 and so length 8. When
    // flattened, outer and inner stay 1 and each element is a slice of its own.
    if (!flatten_) {
        slices = shape.dims()[axis_];
        outer = shape.countTo(axis_);
        inner = shape.countFrom(axis_ + 1);
    }
    const uint64_t length = outer * inner;
    // The copy makes each slice contiguous, so compareSlices can walk it with a plain pointer. In
    // the {2, 3, 4} case slice 1 is x[4..7] followed by x[16..19], stored at data[8..15].
    std::vector<float> data(static_cast<size_t>(slices * length));
    for (uint64_t j = 0; j < outer; ++j) {
        for (uint64_t i = 0; i < slices; ++i) {
            std::copy(x + (j * slices + i) * inner, x + (j * slices + i + 1) * inner,
                      data.begin() + static_cast<ptrdiff_t>(i * length + j * inner));
        }
    }
    auto slice = [&](uint64_t i) { return data.data() + i * length; };

    // Slices in ascending order, equal slices by first occurrence: each run of equal
    // slices is one distinct entry whose first member is its first occurrence.
    std::vector<uint64_t> order(static_cast<size_t>(slices));
    std::iota(order.begin(), order.end(), uint64_t{0});
    // std::sort is not stable; the tie-break on the index is what puts the earliest occurrence
    // first in each run.
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        const int c = compareSlices(slice(a), slice(b), length);
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<uint64_t> firstIndex;
    std::vector<uint64_t> counts;
    std::vector<uint64_t> entryOf(static_cast<size_t>(slices));
    // Flattened input {3, 1, 3, 2} has order {1, 3, 0, 2}, and the runs give firstIndex {1, 3, 0},
    // counts {1, 1, 2} and entryOf {2, 0, 2, 1}.
    for (size_t r = 0; r < order.size(); ++r) {
        if (r == 0 || compareSlices(slice(order[r - 1]), slice(order[r]), length) != 0) {
            firstIndex.push_back(order[r]);
            counts.push_back(0);
        }
        entryOf[order[r]] = firstIndex.size() - 1;
        ++counts.back();
    }
    const uint64_t unique = firstIndex.size();
    // Unsorted output: the entries by first occurrence.
    std::vector<uint64_t> position(static_cast<size_t>(unique));
    // position maps an entry's rank in sorted order to its place in the output; it stays the
    // identity when the output is sorted.
    std::iota(position.begin(), position.end(), uint64_t{0});
    if (sorted_ == 0) {
        // In the same example byFirst is {2, 0, 1}, so position becomes {1, 2, 0}, firstIndex {0,
        // 1, 3} and counts {2, 1, 1}. All three must change together, or the outputs would number
        // the entries differently.
        std::vector<uint64_t> byFirst(position);
        std::sort(byFirst.begin(), byFirst.end(),
                  [&](uint64_t a, uint64_t b) { return firstIndex[a] < firstIndex[b]; });
        std::vector<uint64_t> reorderedFirst(unique), reorderedCounts(unique);
        for (uint64_t u = 0; u < unique; ++u) {
            position[byFirst[u]] = u;
            reorderedFirst[u] = firstIndex[byFirst[u]];
            reorderedCounts[u] = counts[byFirst[u]];
        }
        firstIndex.swap(reorderedFirst);
        counts.swap(reorderedCounts);
    }

    Blob& y = *lockBlob(outputs_, 0);
    std::vector<uint64_t> dims{unique};
    if (!flatten_) {
        dims.assign(shape.dims().begin(), shape.dims().end());
        dims[axis_] = unique;
    }
    y.setShape(Shape(std::vector<int64_t>(dims.begin(), dims.end())));
    y.setDatatype(input.getDatatype());
    if (unique > 0) {
        std::shared_ptr<Tensor> yTensor = y.getTensorForWrite(util::kDatatypeFloat32);
        float* out = yTensor->getMutableDataAs<float>();
        for (uint64_t u = 0; u < unique; ++u) {
            const float* values = slice(firstIndex[u]);
            // Reverses the gathering copy: the layout is the input's with the axis extent replaced
            // by unique, hence j * unique + u where the input used j * slices + i.
            for (uint64_t j = 0; j < outer; ++j) {
                std::copy(values + j * inner, values + (j + 1) * inner,
                          out + (j * unique + u) * inner);
            }
        }
    }
    const Shape entries(std::vector<int64_t>{static_cast<int64_t>(unique)});
    if (hasIndices_) {
        Blob& indices = *outputs_[1];
        indices.setShape(entries);
        indices.setDatatype(util::kDatatypeInt64);
        if (unique > 0) writeValues(indices, firstIndex);
    }
    if (hasInverseIndices_ && slices > 0) {
        std::vector<uint64_t> inverse(static_cast<size_t>(slices));
        // Two steps: input slice to sorted entry, then to output place. The example gives {2, 0,
        // 2, 1} when sorted and {0, 1, 0, 2} by first occurrence.
        for (uint64_t i = 0; i < slices; ++i) inverse[i] = position[entryOf[i]];
        writeValues(*outputs_[2], inverse);
    }
    if (hasCounts_) {
        Blob& countBlob = *outputs_[3];
        countBlob.setShape(entries);
        countBlob.setDatatype(util::kDatatypeInt64);
        if (unique > 0) writeValues(countBlob, counts);
    }
}

UniqueLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 11);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        // The presence of the attribute, whatever its value, turns flattening off, so axis 0 is
        // not the same as no axis.
        if (name == "axis") {
            axis_ = attribute.getInt("i", 0);
            flatten_ = false;
        } else if (name == "sorted") {
            sorted_ = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> UniqueLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<UniqueLayer>(axis_, sorted_, flatten_);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
