#include "core/graph/layer/tile_layer.h"

#include <algorithm>
#include <limits>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy_region.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

// copyRegion takes its offsets as int32: no output extent may pass that range.
constexpr uint64_t kMaxTileExtent = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

}  // namespace

TileLayer::TileLayer(int32_t version) : version_(version) {}

bool TileLayer::canInferOutputShape() {
    if (repeatsValid_ && allInputsConstant(inputs_, {1, 2})) return true;
    // Wiring that checkBlobs refuses (it runs next) is not read here: a version-1
    // node without its axes input must fail with the input-count message.
    const size_t expected = version_ == 1 ? 3 : 2;
    if (getPresentInputs().size() != expected || inputs_.size() != expected) return true;
    std::shared_ptr<Blob> counts = getBlobAt(inputs_, 1);
    std::shared_ptr<Blob> axes = version_ == 1 ? getBlobAt(inputs_, 2) : nullptr;
    if (counts->isSequence() || (axes && axes->isSequence())) return true;
    const Shape& countShape = counts->getShape();
    if (countShape.rank() != 1) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Unacceptable input shape. [ inputs:1 ]");
    }
    // No counts (a scalar input) need no data.
    const uint32_t c = countShape.dims()[0];
    if (c != 0 && !counts->hasStaticData()) return false;
    std::vector<int64_t> values = readInt64Values(*counts, c);
    if (axes) {
        if (c != 0 && !axes->hasStaticData()) return false;
        if (axes->getShape() != countShape) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "Unacceptable input shape. [ shape mismatch [1:2] ]");
        }
        const std::vector<int64_t> named = readInt64Values(*axes, c);
        // Axes that no entry names keep their extent.
        std::vector<int64_t> byAxis(c, 1);
        for (uint32_t i = 0; i < c; ++i) {
            if (named[i] < 0 || named[i] >= static_cast<int64_t>(c)) {
                throw NodraInvalidLayer(name_, getDisplayType(),
                                        concatMessage("Invalid axis value ", named[i],
                                                      ". Expected is 0..", int64_t{c} - 1, "."));
            }
            byAxis[static_cast<size_t>(named[i])] = values[i];
        }
        values = std::move(byAxis);
    }
    for (uint32_t i = 0; i < c; ++i) {
        if (values[i] < 0) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Invalid repeat count ", values[i], " for axis ", i, "."));
        }
    }
    repeats_ = std::move(values);
    axisCount_ = c;
    repeatsValid_ = true;
    return true;
}

void TileLayer::checkBlobs() {
    normalization::checkNoSequence(inputs_, name_, getDisplayType());
    const size_t expected = version_ == 1 ? 3 : 2;
    const size_t present = getPresentInputs().size();
    if (present != expected || inputs_.size() != expected || outputs_.size() != 1 || !outputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected ", expected, " input and ", 1, "output blobs, but ", present,
                          " input and ", outputs_.size(), " output blobs specified."));
    }
    for (size_t index = 1; index < expected; ++index) {
        const int32_t type = inputs_[index]->getDatatype();
        if (!isIndexType(type)) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Unexpected input[", index,
                              "] datatype. Expected is int32|int64, but actual is ",
                              util::datatypeName(type), " ."));
        }
    }
    if (lockBlob(inputs_, 0)->getShape().rank() != axisCount_) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Unexpected input shape.");
    }
}

OutputShapeInfoList TileLayer::inferOutputShapes() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    std::vector<int64_t> extents(axisCount_);
    uint64_t total = 1;
    for (uint32_t axis = 0; axis < axisCount_; ++axis) {
        uint64_t extent = 0;
        if (__builtin_mul_overflow(uint64_t{input.dims()[axis]},
                                   static_cast<uint64_t>(repeats_[axis]), &extent) ||
            extent > kMaxTileExtent) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("Output extent of axis ", axis, " is out of range (",
                              input.dims()[axis], " x ", repeats_[axis], ")."));
        }
        if (extent != 0 && __builtin_mul_overflow(total, extent, &total)) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "Output element count is out of range.");
        }
        extents[axis] = static_cast<int64_t>(extent);
    }
    return {Shape(extents)};
}

DatatypeList TileLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

void TileLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    Blob& output = *lockBlob(outputs_, 0);
    const Shape outShape = output.getShape();
    if (outShape.isEmpty()) {
        // A count of 0: nothing to write.
        output.clearShape(outShape);
        return;
    }
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> destination = output.getTensorForWrite(util::kDatatypeFloat32);
    const uint32_t rank = outShape.rank();
    if (rank == 0) {
        destination->getMutableDataAs<float>()[0] = source->getDataAs<float>()[0];
        return;
    }
    std::vector<int64_t> region(input.getShape().dims().begin(), input.getShape().dims().end());
    const std::vector<int32_t> origin(rank, 0);
    tensor_op::copyRegion(*destination, *source, Shape(region), origin, origin);
    // From the innermost axis outward the block written so far is replicated along
    // the axis, doubling at each copy, until it spans the output's extent there.
    for (uint32_t axis = rank; axis-- > 0;) {
        const int64_t full = outShape.dims()[axis];
        int64_t filled = region[axis];
        std::vector<int32_t> offsets(rank, 0);
        while (filled < full) {
            std::vector<int64_t> block = region;
            block[axis] = std::min(filled, full - filled);
            offsets[axis] = static_cast<int32_t>(filled);
            tensor_op::copyRegion(*destination, *destination, Shape(block), offsets, origin);
            filled += block[axis];
        }
        region[axis] = full;
    }
}

TileLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    version_ = opset < 6 ? 1 : 6;
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([](IPTree&, const std::string& name) { failUnknownAttribute(name); });
}

std::shared_ptr<LayerBase> TileLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<TileLayer>(version_);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
