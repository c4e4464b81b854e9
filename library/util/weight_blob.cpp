/*
 * Gives both virtual destructors one definition and takes the default element count afresh from
 * getShape.
 */
#include "util/weight_blob.h"

#include "util/shape.h"

namespace nodra::util::protobuf_model {

WeightBlob::~WeightBlob() = default;

uint64_t WeightBlob::getElementCount() { return getShape().elementCount(); }

LayerWeights::~LayerWeights() = default;

}  // namespace nodra::util::protobuf_model
