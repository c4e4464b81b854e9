#include "core/graph/layer/layer_operands.h"

#include <cmath>
#include <limits>

#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_base.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;

int32_t saturatingInt32(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

std::vector<int32_t> readInt32Values(Blob& blob, uint64_t count) {
    if (count == 0) return {};
    const Shape& shape = blob.getShape();
    if (count > shape.elementCount()) {
        throw NodraInternalLogicError("Operand has fewer values than requested.");
    }
    std::shared_ptr<core::ConstTensor> tensor = blob.getTensorForRead(util::kDatatypeFloat32);
    const float* values = tensor->getDataAs<float>();
    std::vector<int32_t> result(static_cast<size_t>(count));
    for (size_t i = 0; i < result.size(); ++i) result[i] = saturatingInt32(values[i]);
    return result;
}

std::vector<int64_t> readInt64Values(Blob& blob, uint64_t count) {
    if (count == 0) return {};
    if (count > blob.getShape().elementCount()) {
        throw NodraInternalLogicError("Operand has fewer values than requested.");
    }
    // Integer operands are read from their own element type, so an int64 count or
    // position above 2^24 keeps its exact value.
    std::vector<int64_t> result = readAsInt64s(blob);
    result.resize(static_cast<size_t>(count));
    return result;
}

int32_t accelerationAxisMask(int32_t axis, int32_t rank) {
    const int64_t negative = axis >= 0 ? static_cast<int64_t>(axis) - rank : axis;
    switch (negative) {
        case -1:
            return 1;
        case -2:
            return 2;
        case -3:
            return 4;
        case -4:
            return 8;
        default:
            return 0;
    }
}

void checkOneToOne(LayerBase& layer) {
    for (const std::shared_ptr<Blob>& input : layer.getInputs()) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(layer.getName(), layer.getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (layer.getInputs().size() != 1 || layer.getOutputs().size() != 1) {
        throw NodraInvalidLayer(
            layer.getName(), layer.getDisplayType(),
            util::concatMessage("Expected 1 input and 1 output blobs, but ",
                                layer.getInputs().size(), " input and ", layer.getOutputs().size(),
                                " output blobs specified."));
    }
}

}  // namespace nodra::core
