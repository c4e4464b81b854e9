#include "util/weight_blob.h"

#include "core/graph/shape.h"

namespace nodra::Util::Protobufmodel {

WeightBlob::~WeightBlob() = default;

uint64_t WeightBlob::getElementCount() { return getShape().elementCount(); }

LayerWeights::~LayerWeights() = default;

}  // namespace nodra::Util::Protobufmodel
