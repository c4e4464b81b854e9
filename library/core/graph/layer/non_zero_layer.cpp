#include "core/graph/layer/non_zero_layer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer/layer_operands.h"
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

void collectNonZero(const int64_t* values, uint64_t count, std::vector<uint64_t>& found) {
    for (uint64_t i = 0; i < count; ++i) {
        if (values[i] != 0) found.push_back(i);
    }
}

// A float is zero when all its bits but the sign are clear. Tested on the bits: the
// pool's threads run with denormals-are-zero, under which a subnormal would compare
// equal to 0.0f. NaN is non-zero, as the operator defines it.
void collectNonZero(const float* values, uint64_t count, std::vector<uint64_t>& found) {
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], sizeof(bits));
        if ((bits & 0x7FFFFFFFu) != 0) found.push_back(i);
    }
}

}  // namespace

NonZeroLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([](IPTree&, const std::string& name) { failUnknownAttribute(name); });
}

std::shared_ptr<LayerBase> NonZeroLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<NonZeroLayer>();
    initLayer(*layer, instance);
    return layer;
}

void NonZeroLayer::checkBlobs() { checkOneToOne(*this); }

void NonZeroLayer::clearCache() { std::vector<uint64_t>().swap(found_); }

bool NonZeroLayer::canInferOutputShape() {
    checkBlobs();
    Blob& input = *lockBlob(inputs_, 0);
    found_.clear();
    if (input.getShape().isEmpty()) return true;
    if (!input.hasStaticData()) return false;
    const uint64_t count = input.getShape().elementCount();
    const int32_t held = heldDatatype(input);
    if (isViewConvertible(held)) {
        const std::vector<float> values = readAsFloats(input);
        collectNonZero(values.data(), count, found_);
    } else {
        // Integer data held in its own type: compared exactly, not through float32.
        const std::vector<int64_t> values = readAsInt64s(input);
        collectNonZero(values.data(), count, found_);
    }
    if (found_.size() > std::numeric_limits<uint32_t>::max()) {
        const size_t found = found_.size();
        clearCache();
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage(found, " non-zero elements do not fit in a shape."));
    }
    return true;
}

OutputShapeInfoList NonZeroLayer::inferOutputShapes() {
    const uint32_t rank = lockBlob(inputs_, 0)->getShape().rank();
    const int64_t rows = std::max<uint32_t>(rank, 1);
    const auto count = static_cast<int64_t>(found_.size());
    return {OutputShapeInfo(Shape(std::vector<int64_t>{rows, count}))};
}

DatatypeList NonZeroLayer::inferOutputDatatypes() { return {util::kDatatypeInt64}; }

void NonZeroLayer::compute() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    const Shape& shape = lockBlob(inputs_, 0)->getShape();
    const uint64_t count = found_.size();
    if (count == 0) {
        output->clearShape(Shape(std::vector<int64_t>{std::max<uint32_t>(shape.rank(), 1), 0}));
        return;
    }
    std::shared_ptr<Tensor> tensor = output->getTensorForWrite(util::kDatatypeFloat32);
    float* out = tensor->getMutableDataAs<float>();
    const std::vector<uint64_t>& strides = shape.strides();
    if (strides.empty()) {
        // A scalar: its one element has coordinate 0 on the single row.
        out[0] = 0.0f;
        return;
    }
    // Coordinates pass through the float32 view and are exact up to 2^24.
    for (uint64_t k = 0; k < count; ++k) {
        uint64_t rest = found_[k];
        for (size_t j = 0; j < strides.size(); ++j) {
            out[j * count + k] = static_cast<float>(rest / strides[j]);
            rest %= strides[j];
        }
    }
}

}  // namespace nodra::core
