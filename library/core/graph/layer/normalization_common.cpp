#include "core/graph/layer/normalization_common.h"

#include "core/graph/blob.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::normalization {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;

void checkNoSequence(const BlobList& inputs, const std::string& name, const std::string& type) {
    for (const std::shared_ptr<Blob>& input : inputs) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name, type, "input blob type should not be Sequence");
        }
    }
}

void checkSameDatatype(const BlobList& inputs, const std::string& name, const std::string& type) {
    std::shared_ptr<Blob> x = lockBlob(inputs, 0);
    for (size_t i = 1; i < inputs.size(); ++i) {
        std::shared_ptr<Blob> input = getBlobAt(inputs, i);
        if (input && input->getDatatype() != x->getDatatype()) {
            throw NodraInvalidLayer(
                name, type,
                concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                              util::datatypeName(x->getDatatype()), " but actual is ",
                              util::datatypeName(input->getDatatype()), " ."));
        }
    }
}

}  // namespace nodra::core::normalization
