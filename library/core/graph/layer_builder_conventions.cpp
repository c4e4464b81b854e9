/*
 * Raises NodraLayerInitializeFailed with a composed text when a layer builder's check fails.
 */
#include "core/graph/layer_builder_conventions.h"

#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::exceptions::NodraLayerInitializeFailed;

void checkOpsetWindow(int32_t opset, int32_t minimum, int32_t maximum) {
    // Both ends belong to the window: with minimum 7 and the default maximum 24, opsets 7 and 24
    // pass while 6 and 25 throw. The text gives the window, not the refused opset.
    if (opset < minimum || opset > maximum) {
        throw NodraLayerInitializeFailed(
            util::concatMessage("Supported opset is ", minimum, "-", maximum));
    }
}

void failUnknownAttribute(const std::string& name) {
    throw NodraLayerInitializeFailed("Unknown attribute '" + name + "' is found.");
}

void throwUnexpectedAttributeValue(const int32_t& opset, const std::string& name,
                                   const std::string& value) {
    throw NodraLayerInitializeFailed(util::concatMessage("Unexpected attribute(", name,
                                                         ") value [ ", value, " ], opset=", opset));
}

}  // namespace nodra::core
