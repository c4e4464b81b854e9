// Blob checks shared by the normalization layers (GroupNorm, InstanceNormalization,
// LayerNormalization). Each raises NodraInvalidLayer with the layer's name and
// display type.
#pragma once

#include <string>

#include "core/graph/layer_base.h"

namespace nodra::core::normalization {

// "input blob type should not be Sequence" for any present input that is a sequence.
void checkNoSequence(const BlobList& inputs, const std::string& name, const std::string& type);

// Every present input from 1 on must share input 0's element type: "Unexpected
// input[i] datatype. Expected is <X type> but actual is <type> .".
void checkSameDatatype(const BlobList& inputs, const std::string& name, const std::string& type);

}  // namespace nodra::core::normalization
