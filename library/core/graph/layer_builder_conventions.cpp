#include "core/graph/layer_builder_conventions.h"

#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::exceptions::NodraLayerInitializeFailed;

void checkOpsetWindow(int32_t opset, int32_t minimum, int32_t maximum) {
    if (opset < minimum || opset > maximum) {
        throw NodraLayerInitializeFailed(
            util::concatMessage("Supported opset is ", minimum, "-", maximum));
    }
}

void failUnknownAttribute(const std::string& name) {
    throw NodraLayerInitializeFailed("Unknown attribute '" + name + "' is found.");
}

}  // namespace nodra::core
